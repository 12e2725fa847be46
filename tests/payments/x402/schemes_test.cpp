// The exact-EVM, exact-SVM and exact-XRPL schemes: authorization parameters, typed data, intents,
// payload checks, and every refusal in its order.

#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "payments/x402/schemes/exact_evm.hpp"
#include "payments/x402/schemes/exact_ledger.hpp"

namespace qel::payments::x402 {
namespace schemes_tests {

constexpr uint64_t kSec = 1'000'000'000;

PaymentRequirements evm_req(std::string network = "eip155:8453",
                            std::optional<nlohmann::json> extra = nlohmann::json{{"name", "USDC"}, {"version", "2"}}) {
    return PaymentRequirements{
        "exact", std::move(network), "1000", "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913", "0xPay",
        60,      std::move(extra)};
}

TEST(ExactEvm, AuthorizationParameters) {
    const auto req = evm_req();
    auto a = exact_evm_authorization_params("q1", req, 1000 * kSec + 999, 5000 * kSec, "0xFrom");
    EXPECT_EQ(a.valid_after, 940u);
    EXPECT_EQ(a.valid_before, 940u + 3600);
    EXPECT_EQ(a.from, "0xFrom");
    EXPECT_EQ(a.to, "0xPay");
    EXPECT_EQ(a.value, "1000");
    ASSERT_EQ(a.nonce.size(), 66u);
    EXPECT_EQ(a.nonce.substr(0, 2), "0x");
    // Issued at second 30: validAfter floors at 0. An early expiry caps validBefore.
    EXPECT_EQ(exact_evm_authorization_params("q1", req, 30 * kSec, 100 * kSec, "a").valid_after, 0u);
    EXPECT_EQ(exact_evm_authorization_params("q1", req, 1000 * kSec, 1500 * kSec + 7, "a").valid_before, 1500u);
    // The nonce: same quote and address, same nonce; another quote or letter case, another one.
    EXPECT_EQ(exact_evm_authorization_params("q1", req, 0, 0, "0xFrom").nonce, a.nonce);
    EXPECT_NE(exact_evm_authorization_params("q2", req, 0, 0, "0xFrom").nonce, a.nonce);
    EXPECT_NE(exact_evm_authorization_params("q1", req, 0, 0, "0xfrom").nonce, a.nonce);
}

TEST(ExactEvm, TypedDataShape) {
    const auto req = evm_req("eip155:+8453");
    const auto a = exact_evm_authorization_params("q1", req, 1000 * kSec, 5000 * kSec, "0xFrom");
    auto td = exact_evm_author(req, a);
    ASSERT_TRUE(td.has_value()) << td.error().render();
    const std::string text = json_write_compact(*td);
    EXPECT_EQ(
        text,
        R"({"domain":{"chainId":8453,"name":"USDC","verifyingContract":"0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913","version":"2"},)"
        R"("message":{"from":"0xFrom","nonce":")" +
            a.nonce +
            R"(","to":"0xPay","validAfter":"940","validBefore":"4540","value":"1000"},)"
            R"("primaryType":"TransferWithAuthorization","types":{"EIP712Domain":[{"name":"name","type":"string"},{"name":"version","type":"string"},)"
            R"({"name":"chainId","type":"uint256"},{"name":"verifyingContract","type":"address"}],"TransferWithAuthorization":[)"
            R"({"name":"from","type":"address"},{"name":"to","type":"address"},{"name":"value","type":"uint256"},)"
            R"({"name":"validAfter","type":"uint256"},{"name":"validBefore","type":"uint256"},{"name":"nonce","type":"bytes32"}]}})");
    EXPECT_TRUE((*td)["domain"]["chainId"].is_number_unsigned());
    auto payload = exact_evm_payload(a, "0xsig");
    EXPECT_EQ(json_write_compact(payload),
              R"({"authorization":{"from":"0xFrom","nonce":")" + a.nonce +
                  R"(","to":"0xPay","validAfter":"940","validBefore":"4540","value":"1000"},"signature":"0xsig"})");
}

TEST(ExactEvm, RefusalsInOrder) {
    const auto good = evm_req();
    const auto a = exact_evm_authorization_params("q", good, 1000 * kSec, 5000 * kSec, "0xFrom");
    struct Case {
        PaymentRequirements req;
        ExactEvmAuthorization auth;
        std::string message;
    };
    auto with = [&](auto change) {
        auto r = good;
        change(r);
        return r;
    };
    auto auth_with = [&](auto change) {
        auto x = a;
        change(x);
        return x;
    };
    const Case cases[] = {
        {with([](auto& r) { r.scheme = "upto"; }), a, "exact-EVM authoring got scheme `upto`"},
        {evm_req("eip155"), a, "network `eip155` is not CAIP-2"},
        {evm_req("eip1555:1"), a, "exact-EVM authoring needs an eip155 network, got `eip1555:1`"},
        {evm_req("eip155:"), a, "eip155 reference `` is not a chain id"},
        {evm_req("eip155:+"), a, "eip155 reference `+` is not a chain id"},
        {evm_req("eip155:-1"), a, "eip155 reference `-1` is not a chain id"},
        {evm_req("eip155:18446744073709551616"), a, "eip155 reference `18446744073709551616` is not a chain id"},
        {evm_req("eip155:1", std::nullopt), a,
         "exact-EVM requirements carry no `extra` — the EIP-712 domain needs the token's {name, version}"},
        {evm_req("eip155:1", nlohmann::json::array()), a, "requirements.extra.name (EIP-712 domain name) missing"},
        {evm_req("eip155:1", nlohmann::json::object()), a, "requirements.extra.name (EIP-712 domain name) missing"},
        {evm_req("eip155:1", nlohmann::json{{"name", 1}, {"version", "2"}}), a,
         "requirements.extra.name (EIP-712 domain name) missing"},
        {evm_req("eip155:1", nlohmann::json{{"name", "USDC"}}), a,
         "requirements.extra.version (EIP-712 domain version) missing"},
        {good, auth_with([](auto& x) { x.to = "0xpay"; }), "authorization recipient differs from requirements.payTo"},
        {good, auth_with([](auto& x) { x.value = "1001"; }), "authorization value differs from requirements.amount"},
        {good, exact_evm_authorization_params("q", good, 1000 * kSec, 940 * kSec, "f"),
         "authorization validity window is empty: validAfter (940) >= validBefore (940)"},
    };
    for (const Case& c : cases) {
        auto r = exact_evm_author(c.req, c.auth);
        ASSERT_FALSE(r.has_value()) << c.message;
        EXPECT_EQ(r.error().render(), "x402 document failed validation: " + c.message);
    }
    // An empty name is accepted; a one-second window too.
    EXPECT_TRUE(exact_evm_author(evm_req("eip155:1", nlohmann::json{{"name", ""}, {"version", ""}}), a).has_value());
    EXPECT_TRUE(exact_evm_author(good, exact_evm_authorization_params("q", good, 1000 * kSec, 941 * kSec, "0xFrom"))
                    .has_value());
}

PaymentRequirements svm_req(std::optional<nlohmann::json> extra = nlohmann::json{{"feePayer", "Fee1"}},
                            std::string network = "solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp") {
    return PaymentRequirements{"exact", std::move(network), "500", "Mint1", "Dest1", 60, std::move(extra)};
}

TEST(ExactSvm, IntentAndRefusals) {
    auto intent = exact_svm_requirements(svm_req());
    ASSERT_TRUE(intent.has_value());
    EXPECT_EQ(
        intent->to_json(),
        R"({"network":"solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp","mint":"Mint1","pay_to":"Dest1","amount":"500","fee_payer":"Fee1","memo":null})");
    std::string m256;
    for (int i = 0; i < 128; ++i) m256 += "\xc3\xa9";
    EXPECT_EQ(*exact_svm_requirements(svm_req(nlohmann::json{{"feePayer", "F"}, {"memo", m256}}))->memo, m256);
    struct Case {
        PaymentRequirements req;
        std::string message;
    };
    auto scheme = svm_req();
    scheme.scheme = "Exact";
    const Case cases[] = {
        {scheme, "exact-SVM authoring got scheme `Exact`"},
        {svm_req(nlohmann::json{{"feePayer", "F"}}, "solana:"),
         "exact-SVM authoring needs a CAIP-2 solana network (`solana:<reference>`), got `solana:`"},
        {svm_req(nlohmann::json{{"feePayer", "F"}}, "solanb:x"),
         "exact-SVM authoring needs a CAIP-2 solana network (`solana:<reference>`), got `solanb:x`"},
        {svm_req(std::nullopt),
         "exact-SVM requirements carry no `extra` — the scheme requires extra.feePayer (the facilitator account "
         "sponsoring transaction fees)"},
        {svm_req(nlohmann::json{{"feePayer", ""}}),
         "requirements.extra.feePayer (the scheme's required fee sponsor) missing"},
        {svm_req(nlohmann::json::array()), "requirements.extra.feePayer (the scheme's required fee sponsor) missing"},
        {svm_req(nlohmann::json{{"feePayer", "F"}, {"memo", nullptr}}), "requirements.extra.memo must be a string"},
        {svm_req(nlohmann::json{{"feePayer", "F"}, {"memo", m256 + "x"}}),
         "requirements.extra.memo is 257 bytes; the scheme caps it at 256"},
    };
    for (const Case& c : cases) {
        auto r = exact_svm_requirements(c.req);
        ASSERT_FALSE(r.has_value()) << c.message;
        EXPECT_EQ(r.error().render(), "x402 document failed validation: " + c.message);
    }
    EXPECT_EQ(exact_svm_payload("").error().message, "exact-SVM wallet returned an empty transaction");
    for (const char* bad : {"AQI", "AQID=", "AQ==="}) {
        auto r = exact_svm_payload(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().message.rfind("exact-SVM wallet returned a non-base64 transaction: ", 0), 0u);
    }
    EXPECT_EQ(*exact_svm_payload("AQID"), nlohmann::json({{"transaction", "AQID"}}));
}

PaymentRequirements xrpl_req(std::optional<nlohmann::json> extra = nlohmann::json{{"invoiceId", "INV"}},
                             std::string asset = "XRP", std::string amount = "1000000",
                             std::string network = "xrpl:0") {
    return PaymentRequirements{"exact", std::move(network), std::move(amount), std::move(asset), "rDest",
                               60,      std::move(extra)};
}

TEST(ExactXrpl, IntentTagsAndRefusals) {
    auto intent = exact_xrpl_author(
        xrpl_req(nlohmann::json{{"invoiceId", "INV"}, {"destinationTag", 4294967295u}, {"sourceTag", nullptr}}));
    ASSERT_TRUE(intent.has_value()) << intent.error().render();
    EXPECT_EQ(
        intent->to_json(),
        R"({"network":"xrpl:0","asset":"XRP","pay_to":"rDest","amount":"1000000","invoice_id":"INV","destination_tag":4294967295,"source_tag":null})");
    struct Case {
        PaymentRequirements req;
        std::string message;
    };
    auto scheme = xrpl_req();
    scheme.scheme = "mock";
    const Case cases[] = {
        {scheme, "exact-XRPL authoring got scheme `mock`"},
        {xrpl_req(nlohmann::json{{"invoiceId", "I"}}, "XRP", "1", "xrpl:"),
         "exact-XRPL authoring needs a CAIP-2 xrpl network (`xrpl:<reference>`), got `xrpl:`"},
        {xrpl_req(nlohmann::json{{"invoiceId", "I"}}, "XRP", "1", "xrplx:0"),
         "exact-XRPL authoring needs a CAIP-2 xrpl network (`xrpl:<reference>`), got `xrplx:0`"},
        {xrpl_req(std::nullopt),
         "exact-XRPL requirements carry no `extra` — the pinned scheme requires extra.invoiceId (the quote-binding "
         "invoice)"},
        {xrpl_req(nlohmann::json{{"invoiceId", "I"}}, "xrp"),
         "exact-XRPL is XRP-only pending the IOU amount-domain review (asset `xrp`)"},
        {xrpl_req(nlohmann::json{{"invoiceId", "I"}, {"issuer", nullptr}}),
         "exact-XRPL is XRP-only pending the IOU amount-domain review (asset `XRP`, issuer present)"},
        // The amount is checked before the invoice.
        {xrpl_req(nlohmann::json::object(), "XRP", "01"),
         "exact-XRPL amount (drops): amount `01` is not an atomic-unit string: leading zero"},
        {xrpl_req(nlohmann::json::object(), "XRP", "1x"),
         "exact-XRPL amount (drops): amount `1x` is not an atomic-unit string: non-digit character"},
        {xrpl_req(nlohmann::json::object()),
         "requirements.extra.invoiceId (the scheme's required quote binding) missing"},
        {xrpl_req(nlohmann::json{{"invoiceId", ""}}),
         "requirements.extra.invoiceId (the scheme's required quote binding) missing"},
        {xrpl_req(nlohmann::json::array()),
         "requirements.extra.invoiceId (the scheme's required quote binding) missing"},
        {xrpl_req(nlohmann::json{{"invoiceId", "I"}, {"destinationTag", 4294967296u}}),
         "requirements.extra.destinationTag must be a u32 tag"},
        {xrpl_req(nlohmann::json{{"invoiceId", "I"}, {"destinationTag", -1}}),
         "requirements.extra.destinationTag must be a u32 tag"},
        {xrpl_req(nlohmann::json{{"invoiceId", "I"}, {"destinationTag", 1.0}}),
         "requirements.extra.destinationTag must be a u32 tag"},
        {xrpl_req(nlohmann::json{{"invoiceId", "I"}, {"destinationTag", "1"}}),
         "requirements.extra.destinationTag must be a u32 tag"},
        {xrpl_req(nlohmann::json{{"invoiceId", "I"}, {"sourceTag", true}}),
         "requirements.extra.sourceTag must be a u32 tag"},
    };
    for (const Case& c : cases) {
        auto r = exact_xrpl_author(c.req);
        ASSERT_FALSE(r.has_value()) << c.message;
        EXPECT_EQ(r.error().render(), "x402 document failed validation: " + c.message);
    }
    EXPECT_EQ(exact_xrpl_payload("").error().message, "exact-XRPL wallet returned an empty transaction blob");
    EXPECT_EQ(exact_xrpl_payload("abc").error().message,
              "exact-XRPL wallet returned a non-hex transaction blob: Odd number of digits");
    EXPECT_EQ(exact_xrpl_payload("0g").error().message,
              "exact-XRPL wallet returned a non-hex transaction blob: Invalid character 'g' at position 1");
    EXPECT_EQ(*exact_xrpl_payload("ABCD"), nlohmann::json({{"signedTxBlob", "ABCD"}}));
}

}  // namespace schemes_tests
}  // namespace qel::payments::x402
