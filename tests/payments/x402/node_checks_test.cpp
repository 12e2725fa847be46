// Our scheme documents against the JavaScript libraries that real wallets use (pinned in
// tests/payments/node): ethers and viem hash our EIP-712 typed data alike and a viem account's
// signature over it recovers the payer; @solana/kit and xrpl.js transactions built from our intents
// pass our payload checks. A missing node or node_modules fails these tests, never skips them.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.hpp"
#include "payments/registry/asset_registry.hpp"
#include "payments/x402/replay_identity.hpp"
#include "payments/x402/schemes/exact_evm.hpp"
#include "payments/x402/schemes/exact_ledger.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qel::payments::x402 {
namespace node_checks_tests {

const std::filesystem::path kNodeDir = std::filesystem::path(QEL_SOURCE_DIR) / "tests/payments/node";

// Runs `node <script> <input file> <args>` and reads its one JSON line; an empty value (with a test
// failure) when node, the packages or the script fail.
nlohmann::json run_script(const std::string& script, const std::string& input, const std::string& args = "") {
    int status = -1;
    const std::string node = test::run_capture("command -v node", &status);
    if (status != 0 || node.empty()) {
        ADD_FAILURE() << "node is not installed: run scripts/deps.sh";
        return {};
    }
    if (!std::filesystem::exists(kNodeDir / "node_modules")) {
        ADD_FAILURE() << "tests/payments/node/node_modules is missing: run scripts/deps.sh (npm ci)";
        return {};
    }
    test::TempDir dir("qel-x402-node");
    const auto in = dir.path / "input.json";
    std::ofstream(in) << input;
    const std::string out =
        test::run_capture("node " + (kNodeDir / script).string() + " " + in.string() + " " + args + " 2>&1", &status);
    if (status != 0) {
        ADD_FAILURE() << script << " failed: " << out;
        return {};
    }
    auto v = nlohmann::json::parse(out, nullptr, false);
    if (v.is_discarded()) ADD_FAILURE() << script << " printed no JSON: " << out;
    return v;
}

const zere::EntityId kZero{};

// Every EVM asset of the built-in registry signs under the EIP-712 domain (name, version) and counts
// the decimals that the ecosystem's EVM package carries for that token contract: a domain that
// differs would make every offer for the asset refused, and signatures that never verify on chain.
TEST(NodeChecks, RegistryAgreesWithTheEvmPackagesAssets) {
    const auto table = run_script("default_assets.mjs", "{}");
    ASSERT_TRUE(table.is_object());
    int checked = 0;
    for (const auto& a : registry::AssetRegistry::builtin_default(kZero).assets) {
        if (a.id.chain().chain_namespace() != "eip155") continue;
        const std::string network = "eip155:" + std::string(a.id.chain().reference());
        ASSERT_TRUE(table.contains(network)) << network << " is not a network of the EVM package";
        const nlohmann::json* row = nullptr;
        for (const auto& r : table[network])
            if (r["asset"].get<std::string>() == a.x402_asset) row = &r;
        ASSERT_NE(row, nullptr) << a.id.text() << " is not an asset of the EVM package";
        EXPECT_EQ(a.eip712_name.value_or(""), (*row)["name"].get<std::string>()) << a.id.text();
        EXPECT_EQ(a.eip712_version.value_or(""), (*row)["version"].get<std::string>()) << a.id.text();
        EXPECT_EQ(a.decimals, (*row)["decimals"].get<int>()) << a.id.text();
        ++checked;
    }
    EXPECT_EQ(checked, 2);
}

TEST(NodeChecks, TypedDataHashesAgreeAndTheSignatureRecoversThePayer) {
    const std::string from = "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf";  // the address of private key 1
    const PaymentRequirements req{"exact",
                                  "eip155:8453",
                                  "1000",
                                  "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913",
                                  "0x0000000000000000000000000000000000000001",
                                  60,
                                  nlohmann::json{{"name", "USD Coin"}, {"version", "2"}}};
    ASSERT_TRUE(registry::AssetRegistry::builtin_production(kZero).validate_requirements(req).has_value());
    const auto auth =
        exact_evm_authorization_params("q-node", req, 1'700'000'000'000'000'000ULL, 1'700'000'600'000'000'000ULL, from);
    auto td = exact_evm_author(req, auth);
    ASSERT_TRUE(td.has_value()) << td.error().render();

    const auto r = run_script("typed_data_check.mjs", json_write_compact(*td),
                              "0x0000000000000000000000000000000000000000000000000000000000000001");
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["ethers_hash"], r["viem_hash"]);
    EXPECT_EQ(r["type_hash"], "0x7c7c6cdb67a18743f49ec6fa9b35f50d52ed05cbed4cc592e13b44501c1a2267");
    EXPECT_EQ(r["address"], from);
    EXPECT_EQ(r["recovered"], from);

    // The signed payload is a payment that reads back, and its identity ignores the signature's form.
    PaymentPayload p;
    p.accepted = req;
    p.payload = exact_evm_payload(auth, r["signature"].get<std::string>());
    auto decoded = PaymentPayload::decode(p.to_json());
    ASSERT_TRUE(decoded.has_value()) << decoded.error().render();
    auto id = payment_replay_identity(decoded->document);
    ASSERT_TRUE(id.has_value()) << id.error();
    p.payload["signature"] = "0x00";
    EXPECT_EQ(*payment_replay_identity(p), *id);
}

TEST(NodeChecks, SolanaKitTransactionPassesThePayloadChecks) {
    const PaymentRequirements req{
        "exact",
        "solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp",
        "500",
        "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v",
        "9WzDXwBbmkg8ZTbNMqUxvQRAyrZzDsGYdLVL9zYtAWWM",
        60,
        nlohmann::json{{"feePayer", "2wmVCSfPxGPjrnMMn7rchp4uaeoTqN39mXFC2zhPdri9"}, {"memo", "quote q1"}}};
    ASSERT_TRUE(registry::AssetRegistry::builtin_production(kZero).validate_requirements(req).has_value());
    auto intent = exact_svm_requirements(req);
    ASSERT_TRUE(intent.has_value()) << intent.error().render();
    const auto r = run_script("solana_tx.mjs", intent->to_json());
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["signatures"], 2);  // the fee payer's slot left for the facilitator, and the payer's
    const std::string tx = r["transaction"].get<std::string>();
    auto payload = exact_svm_payload(tx);
    ASSERT_TRUE(payload.has_value()) << payload.error().render();
    EXPECT_EQ((*payload)["transaction"], tx);
    PaymentPayload p;
    p.accepted = req;
    p.payload = *payload;
    auto decoded = PaymentPayload::decode(p.to_json());
    ASSERT_TRUE(decoded.has_value()) << decoded.error().render();
    EXPECT_TRUE(payment_replay_identity(decoded->document).has_value());
}

TEST(NodeChecks, XrplTransactionPassesThePayloadChecks) {
    const std::string invoice(64, 'A');
    const PaymentRequirements req{"exact",
                                  "xrpl:0",
                                  "1000000",
                                  "XRP",
                                  "rPT1Sjq2YGrBMTttX4GZHjKu9dyfzbpAYe",
                                  60,
                                  nlohmann::json{{"invoiceId", invoice}, {"destinationTag", 4294967295u}}};
    ASSERT_TRUE(registry::AssetRegistry::builtin_production(kZero).validate_requirements(req).has_value());
    auto intent = exact_xrpl_author(req);
    ASSERT_TRUE(intent.has_value()) << intent.error().render();
    const auto r = run_script("xrpl_tx.mjs", intent->to_json());
    ASSERT_TRUE(r.is_object());
    const std::string blob = r["tx_blob"].get<std::string>();
    auto payload = exact_xrpl_payload(blob);
    ASSERT_TRUE(payload.has_value()) << payload.error().render();
    EXPECT_EQ((*payload)["signedTxBlob"], blob);  // upper-case hex carried as the wallet wrote it
    EXPECT_EQ(r["decoded"]["Destination"], req.pay_to);
    EXPECT_EQ(r["decoded"]["Amount"], req.amount);
    EXPECT_EQ(r["decoded"]["InvoiceID"], invoice);
    EXPECT_EQ(r["decoded"]["DestinationTag"], 4294967295u);
    PaymentPayload p;
    p.accepted = req;
    p.payload = *payload;
    auto decoded = PaymentPayload::decode(p.to_json());
    ASSERT_TRUE(decoded.has_value()) << decoded.error().render();
    auto id = payment_replay_identity(decoded->document);
    ASSERT_TRUE(id.has_value()) << id.error();
    std::string lower = blob;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    p.payload["signedTxBlob"] = lower;
    EXPECT_EQ(*payment_replay_identity(p), *id);
}

}  // namespace node_checks_tests
}  // namespace qel::payments::x402
