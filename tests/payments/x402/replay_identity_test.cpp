// The replay identity: only what the payer's signature binds counts, EVM networks and addresses are
// normalised, and schemes without defined parts are refused.

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "base/hex.hpp"
#include "crypto/blake3.hpp"
#include "payments/x402/replay_identity.hpp"

namespace qel::payments::x402 {
namespace replay_identity_tests {

PaymentPayload payment(std::string scheme, std::string network, std::string asset, nlohmann::json payload) {
    PaymentPayload p;
    p.accepted =
        PaymentRequirements{std::move(scheme), std::move(network), "1", std::move(asset), "to", 60, std::nullopt};
    p.payload = std::move(payload);
    return p;
}

nlohmann::json evm(std::string from, std::string nonce, std::string value = "1", std::string sig = "0xs") {
    return {{"authorization",
             {{"from", from},
              {"nonce", nonce},
              {"to", "0xt"},
              {"value", value},
              {"validAfter", "0"},
              {"validBefore", "9"}}},
            {"signature", sig}};
}

const std::string kUsdc = "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913";

std::string id(const PaymentPayload& p) {
    auto r = payment_replay_identity(p);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or("");
}

TEST(ReplayIdentity, EvmBindsOnlyFromAndNonceAndNormalises) {
    const std::string base = id(payment("exact", "eip155:8453", kUsdc, evm("0xAbC", "0x01")));
    EXPECT_EQ(base.size(), 64u);
    // The unsigned wrapper and the other authorization members do not count.
    EXPECT_EQ(id(payment("exact", "eip155:8453", kUsdc, evm("0xAbC", "0x01", "2", "0xother"))), base);
    EXPECT_EQ(id(payment("exact", "eip155:8453", kUsdc, evm("abc", "0X01"))), base);
    EXPECT_EQ(id(payment("exact", "eip155:8453", kUsdc, evm("0XABC", "01"))), base);
    // Network references in any decimal form, and the asset in any letter case, with or without "0x".
    for (const char* net : {"eip155:+8453", "eip155:08453"}) {
        EXPECT_EQ(id(payment("exact", net, kUsdc, evm("0xabc", "0x01"))), base) << net;
    }
    EXPECT_EQ(id(payment("exact", "eip155:8453", "0x833589FCD6EDB6E08F4C7C32D4F71B54BDA02913", evm("0xabc", "0x01"))),
              base);
    EXPECT_EQ(id(payment("exact", "eip155:8453", "833589fcd6edb6e08f4c7c32d4f71b54bda02913", evm("0xabc", "0x01"))),
              base);
    EXPECT_NE(id(payment("exact", "eip155:1", kUsdc, evm("0xabc", "0x01"))), base);
    EXPECT_NE(id(payment("exact", "eip155:8453", kUsdc, evm("0xabc", "0x02"))), base);
    // Length prefixes keep the parts apart.
    EXPECT_NE(id(payment("exact", "eip155:1", "a", evm("ab", "c"))),
              id(payment("exact", "eip155:1", "a", evm("a", "bc"))));
}

TEST(ReplayIdentity, DigestLayout) {
    // BLAKE3(tag || (u64 LE len || part)...) with scheme, canonical network, canonical asset, from, nonce.
    std::string in = "qel.payments.replay_identity@2";
    for (std::string part : {"exact", "eip155:8453", "abcd", "ff", "01"}) {
        for (int i = 0; i < 8; ++i) in.push_back(static_cast<char>(i == 0 ? part.size() : 0));
        in += part;
    }
    const auto digest = crypto::blake3_hash({reinterpret_cast<const uint8_t*>(in.data()), in.size()});
    EXPECT_EQ(id(payment("exact", "eip155:+08453", "0xABCD", evm("0xFF", "0x01"))), hex_encode(digest));
    // "eip155:abc" enters unchanged while its asset is still normalised.
    std::string in2 = "qel.payments.replay_identity@2";
    for (std::string part : {"exact", "eip155:abc", "abcd", "ff", "01"}) {
        for (int i = 0; i < 8; ++i) in2.push_back(static_cast<char>(i == 0 ? part.size() : 0));
        in2 += part;
    }
    EXPECT_EQ(id(payment("exact", "eip155:abc", "0xABCD", evm("0xFF", "0x01"))),
              hex_encode(crypto::blake3_hash({reinterpret_cast<const uint8_t*>(in2.data()), in2.size()})));
}

TEST(ReplayIdentity, LedgerAndMockSchemes) {
    // XRPL: the decoded blob, any letter case.
    EXPECT_EQ(id(payment("exact", "xrpl:0", "XRP", {{"signedTxBlob", "ABCD"}})),
              id(payment("exact", "xrpl:0", "XRP", {{"signedTxBlob", "abcd"}, {"extra", 1}})));
    // Solana: the decoded transaction; the asset keeps its letter case.
    const std::string mint = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";
    std::string lower = mint;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(id(payment("exact", "solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp", mint, {{"transaction", "AQID"}})),
              id(payment("exact", "solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp", lower, {{"transaction", "AQID"}})));
    // Mock: the whole payload in canonical form.
    EXPECT_EQ(id(payment("mock", "mock:qel", "musd", nlohmann::json::parse(R"({"b":1,"a":2})"))),
              id(payment("mock", "mock:qel", "musd", nlohmann::json::parse(R"({"a":2,"b":1})"))));
    EXPECT_EQ(id(payment("mock", "mock:qel", "musd", "not an object")).size(), 64u);
}

TEST(ReplayIdentity, Refusals) {
    const std::string none_tail =
        " — refusing to fall back to hashing the payload wrapper, which would let an unsigned field mint a fresh "
        "identity "
        "for one authorization";
    struct Case {
        PaymentPayload p;
        std::string error;
    };
    const Case cases[] = {
        {payment("upto", "eip155:8453", kUsdc, evm("a", "b")),
         "no replay identity defined for scheme `upto` on `eip155:8453`" + none_tail},
        {payment("exact", "mock:1", "musd", {}),
         "no replay identity defined for scheme `exact` on `mock:1`" + none_tail},
        {payment("mock", "eip155:8453", kUsdc, {}),
         "no replay identity defined for scheme `mock` on `eip155:8453`" + none_tail},
        {payment("mock", "mock:qel", "musd", {{"x", 2.5}}),
         "mock payload not canonicalizable: floats are not representable in payment envelopes (got 2.5)"},
        {payment("exact", "eip155:8453", kUsdc, {{"sig", 1}}),
         "exact-eip155 payload carries no `authorization` — no replay identity"},
        {payment("exact", "eip155:8453", kUsdc, "x"),
         "exact-eip155 payload carries no `authorization` — no replay identity"},
        {payment("exact", "eip155:8453", kUsdc, {{"authorization", {{"nonce", "1"}}}}),
         "exact-eip155 authorization carries no `from`"},
        {payment("exact", "eip155:8453", kUsdc, {{"authorization", {{"from", 1}, {"nonce", 1}}}}),
         "exact-eip155 authorization carries no `from`"},
        {payment("exact", "eip155:8453", kUsdc, {{"authorization", {{"from", "a"}}}}),
         "exact-eip155 authorization carries no `nonce`"},
        {payment("exact", "xrpl:0", "XRP", {{"blob", "ab"}}),
         "exact-xrpl payload carries no `signedTxBlob` — no replay identity"},
        {payment("exact", "xrpl:0", "XRP", {{"signedTxBlob", "abc"}}),
         "exact-xrpl signedTxBlob is not hex: Odd number of digits"},
        {payment("exact", "xrpl:0", "XRP", {{"signedTxBlob", "0g"}}),
         "exact-xrpl signedTxBlob is not hex: Invalid character 'g' at position 1"},
        {payment("exact", "solana:x", "m", {{"transaction", 5}}),
         "exact-solana payload carries no `transaction` — no replay identity"},
        {payment("exact", "solana:x", "m", {{"transaction", "AQI"}}), "exact-solana transaction is not base64: "},
    };
    for (const Case& c : cases) {
        auto r = payment_replay_identity(c.p);
        ASSERT_FALSE(r.has_value()) << c.error;
        EXPECT_EQ(r.error().message.substr(0, c.error.size()), c.error);
    }
}

}  // namespace replay_identity_tests
}  // namespace qel::payments::x402
