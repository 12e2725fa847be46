// The built-in asset registries: rows, references (pinned hashes for the zero signer), and the checks
// of a payment requirement against a registry.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include <string>

#include "base/hex.hpp"
#include "crypto/blake3.hpp"
#include "payments/envelope/canonical_json.hpp"
#include "payments/registry/asset_registry.hpp"

namespace qel::payments::registry {
namespace registry_tests {

const zere::EntityId kZero{};
const std::string kBaseUsdc = "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913";
const std::string kBaseSepoliaUsdc = "0x036CbD53842c5426634e7929541eC2318f3dCF7e";

x402::PaymentRequirements req(std::string network, std::string asset, std::optional<nlohmann::json> extra) {
    return x402::PaymentRequirements{"exact", std::move(network), "1000", std::move(asset), "0xpay",
                                     60,      std::move(extra)};
}

nlohmann::json usdc_domain() { return nlohmann::json{{"name", "USDC"}, {"version", "2"}}; }
nlohmann::json base_domain() { return nlohmann::json{{"name", "USD Coin"}, {"version", "2"}}; }

TEST(AssetRegistry, BuiltinRowsAndPinnedHashes) {
    const auto def = AssetRegistry::builtin_default(kZero);
    ASSERT_EQ(def.assets.size(), 5u);
    EXPECT_EQ(def.version, "qel-default-1");
    EXPECT_EQ(def.assets[0].id.text(), "mock:qel/token:musd");
    EXPECT_EQ(def.assets[4].x402_asset, "XRP");
    const auto prod = AssetRegistry::builtin_production(kZero);
    ASSERT_EQ(prod.assets.size(), 3u);
    EXPECT_EQ(prod.version, "qel-production-1");
    EXPECT_EQ(prod.assets[0].x402_asset, kBaseUsdc);
    EXPECT_EQ(prod.assets[1].symbol, "USDC");
    EXPECT_EQ(prod.assets[2].symbol, "XRP");

    const std::string prod_doc = *envelope::canonical_json(prod.document());
    EXPECT_EQ(
        prod_doc,
        R"j({"assets":[{"decimals":6,"display_name":"USDC (Base)","eip712_name":"USD Coin","eip712_version":"2","id":"eip155:8453/erc20:0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913","symbol":"USDC","x402_asset":"0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913"},{"decimals":6,"display_name":"USDC (Solana SPL)","id":"solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp/token:EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v","symbol":"USDC","x402_asset":"EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v"},{"decimals":6,"display_name":"XRP (XRP Ledger)","id":"xrpl:0/slip44:144","symbol":"XRP","x402_asset":"XRP"}],"signer":"0000000000000000000000000000000000000000000000000000000000000000","version":"qel-production-1"})j");
    EXPECT_EQ(prod_doc.size(), 681u);
    EXPECT_EQ(prod.registry_ref()->hash, "db7e5f80e237710e10be53c543257247e68dc7ee26c997348341915700ea7d9b");
    EXPECT_EQ(prod.registry_ref()->version, "qel-production-1");
    EXPECT_EQ(envelope::canonical_json(def.document())->size(), 1050u);
    EXPECT_EQ(def.registry_ref()->hash, "4c4b02fdfe13fc4b4f7a888163d4f559e61c41ef0cd789aa959acf544aa4c3bb");

    // The signer is part of the identity.
    zere::EntityId other{};
    other[0] = 1;
    EXPECT_NE(AssetRegistry::builtin_default(other).registry_ref()->hash, def.registry_ref()->hash);
    // A float among the extra members cannot be hashed.
    auto odd = def;
    odd.extra["f"] = 0.5;
    EXPECT_EQ(odd.registry_ref().error().to_string(),
              "registry canonicalization failed: floats are not representable in payment envelopes (got 0.5)");
}

TEST(AssetRegistry, ValidateRequirements) {
    const auto def = AssetRegistry::builtin_default(kZero);
    const auto prod = AssetRegistry::builtin_production(kZero);
    struct Case {
        const AssetRegistry* reg;
        x402::PaymentRequirements r;
        const char* error;  // nullptr: admitted
    };
    const Case cases[] = {
        {&prod, req("eip155:8453", kBaseUsdc, base_domain()), nullptr},
        {&prod, req("eip155:8453", kBaseUsdc, usdc_domain()),
         "EIP-712 domain name mismatch for `eip155:8453/erc20:0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913`: declared "
         "`USDC`, registry qel-production-1 pins `USD Coin` — the signing domain must be one this registry vouched "
         "for"},
        // An address in one case carries no checksum and names the registered contract; a mixed-case one
        // must carry the right checksum.
        {&prod, req("eip155:8453", "0x833589fcd6edb6e08f4c7c32d4f71b54bda02913", base_domain()), nullptr},
        {&prod, req("eip155:8453", "0x833589FCD6EDB6E08F4C7C32D4F71B54BDA02913", base_domain()), nullptr},
        {&prod, req("eip155:8453", "0x833589FCD6eDb6E08f4c7C32D4f71b54bdA02913", base_domain()),
         "asset `0x833589FCD6eDb6E08f4c7C32D4f71b54bdA02913` on `eip155:8453` is not in registry qel-production-1 — "
         "unregistered assets are hard-rejected on the money path"},
        {&def, req("eip155:84532", kBaseSepoliaUsdc, usdc_domain()), nullptr},
        {&prod, req("eip155:84532", kBaseSepoliaUsdc, usdc_domain()),
         "asset `0x036CbD53842c5426634e7929541eC2318f3dCF7e` on `eip155:84532` is not in registry qel-production-1 — "
         "unregistered assets are hard-rejected on the money path"},
        {&prod, req("eip155:8453", kBaseUsdc, nlohmann::json{{"name", "USD Coin"}, {"version", "2"}, {"decimals", 18}}),
         "decimals mismatch for `eip155:8453/erc20:0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913`: declared 18, registry "
         "qel-production-1 says 6 — present-and-mismatched hard-rejects"},
        {&prod,
         req("eip155:8453", kBaseUsdc, nlohmann::json{{"name", "USD Coin"}, {"version", "2"}, {"decimals", 300}}),
         "decimals mismatch for `eip155:8453/erc20:0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913`: declared 255, registry "
         "qel-production-1 says 6 — present-and-mismatched hard-rejects"},
        {&prod, req("eip155:8453", kBaseUsdc, nlohmann::json{{"name", "USD Coin"}, {"version", "2"}, {"decimals", 6}}),
         nullptr},
        {&prod,
         req("eip155:8453", kBaseUsdc, nlohmann::json{{"name", "USD Coin"}, {"version", "2"}, {"decimals", "18"}}),
         nullptr},
        {&prod, req("eip155:8453", kBaseUsdc, nlohmann::json{{"name", "USD Coin"}, {"version", "2"}, {"decimals", -1}}),
         nullptr},
        {&prod,
         req("eip155:8453", kBaseUsdc, nlohmann::json{{"name", "USD Coin"}, {"version", "2"}, {"decimals", 6.5}}),
         nullptr},
        {&prod, req("eip155:8453", kBaseUsdc, std::nullopt),
         "EIP-712 domain name mismatch for `eip155:8453/erc20:0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913`: declared "
         "`<absent>`, registry qel-production-1 pins `USD Coin` — the signing domain must be one this registry vouched "
         "for"},
        {&prod, req("eip155:8453", kBaseUsdc, nlohmann::json{{"version", "2"}}),
         "EIP-712 domain name mismatch for `eip155:8453/erc20:0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913`: declared "
         "`<absent>`, registry qel-production-1 pins `USD Coin` — the signing domain must be one this registry vouched "
         "for"},
        {&prod, req("eip155:8453", kBaseUsdc, nlohmann::json{{"name", "Other"}, {"version", "2"}}),
         "EIP-712 domain name mismatch for `eip155:8453/erc20:0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913`: declared "
         "`Other`, registry qel-production-1 pins `USD Coin` — the signing domain must be one this registry vouched "
         "for"},
        {&prod, req("eip155:8453", kBaseUsdc, nlohmann::json{{"name", "USD Coin"}}),
         "EIP-712 domain version mismatch for `eip155:8453/erc20:0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913`: declared "
         "`<absent>`, registry qel-production-1 pins `2` — the signing domain must be one this registry vouched for"},
        {&prod,
         req("solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp", "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v",
             nlohmann::json::array()),
         nullptr},
        {&prod, req("xrpl:0", "XRP", std::nullopt), nullptr},
        {&def, req("mock:qel", "musd", nlohmann::json{{"name", "anything"}}), nullptr},
        {&prod, req("eip155", kBaseUsdc, usdc_domain()),
         "registry canonicalization failed: x402 document failed validation: PaymentRequirements.network: CAIP-2 chain "
         "id "
         "`eip155` is malformed: missing `:`"},
    };
    for (const Case& c : cases) {
        auto r = c.reg->validate_requirements(c.r);
        if (!c.error) {
            ASSERT_TRUE(r.has_value()) << c.r.to_json() << ": " << r.error().to_string();
            EXPECT_TRUE(std::equal((*r)->x402_asset.begin(), (*r)->x402_asset.end(), c.r.asset.begin(), c.r.asset.end(),
                                   [](char a, char b) {
                return std::tolower(a) == std::tolower(b);
            })) << c.r.asset;
        } else {
            ASSERT_FALSE(r.has_value()) << c.r.to_json();
            EXPECT_EQ(r.error().to_string(), c.error);
        }
    }
}

TEST(RegistryRef, ReaderForms) {
    const std::string hash(64, 'a');
    auto r = RegistryRef::parse(R"({"hash":")" + hash + R"(","version":"v","note":1})");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->version, "v");
    EXPECT_EQ(r->hash, hash);
    EXPECT_EQ(*RegistryRef::parse(R"(["v",")" + hash + R"("])"), *r);
    EXPECT_EQ(RegistryRef::parse(R"({"version":"v"})").error().message.rfind("missing field `hash`", 0), 0u);
    EXPECT_EQ(RegistryRef::parse(R"({"version":"v","version":"w","hash":"h"})")
                  .error()
                  .message.rfind("duplicate field `version`", 0),
              0u);
    EXPECT_EQ(r->to_value(), nlohmann::json({{"version", "v"}, {"hash", hash}}));
    // A version that is not UTF-8 would not be written back as it was read.
    EXPECT_FALSE(RegistryRef::parse("[\"\xc8v\",\"h\"]").has_value());
}

}  // namespace registry_tests
}  // namespace qel::payments::registry
