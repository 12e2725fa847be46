// Atomic amounts and CAIP identifiers: the accepted forms, the order of the checks and the texts.

#include <gtest/gtest.h>

#include <string>

#include "payments/x402/amount.hpp"
#include "payments/x402/caip.hpp"

namespace qel::payments::x402 {
namespace amount_caip_tests {

TEST(AtomicAmount, ParsesCanonicalDecimalsAndRefusesEverythingElseInCheckOrder) {
    struct Case {
        const char* text;
        const char* reason;  // nullptr: parses
    };
    const Case cases[] = {
        {"0", nullptr},
        {"1", nullptr},
        {"340282366920938463463374607431768211455", nullptr},
        {"", "empty"},
        {"00", "leading zero"},
        {"007", "leading zero"},
        {" 1", "non-digit character"},
        {"1.0", "non-digit character"},
        {"+1", "non-digit character"},
        {"-0", "non-digit character"},
        {"1e6", "non-digit character"},
        // The digit check runs over the whole text before the leading-zero check.
        {"0x10", "non-digit character"},
        {"01a", "non-digit character"},
        {"\xc3\xa9", "non-digit character"},
        {"340282366920938463463374607431768211456", "exceeds u128"},
        {"999999999999999999999999999999999999999", "exceeds u128"},
        {"100000000000000000000000000000000000000000000000000000000000", "exceeds u128"},
    };
    for (const Case& c : cases) {
        auto a = AtomicAmount::parse(c.text);
        if (!c.reason) {
            ASSERT_TRUE(a.has_value()) << c.text;
            EXPECT_EQ(a->to_string(), c.text);
        } else {
            ASSERT_FALSE(a.has_value()) << c.text;
            EXPECT_EQ(a.error().reason, c.reason) << c.text;
            EXPECT_EQ(a.error().input, c.text);
        }
    }
    EXPECT_EQ(AtomicAmount::parse("12a").error().to_string(), "amount `12a` is not an atomic-unit string: non-digit character");
}

TEST(AtomicAmount, ArithmeticReportsOverflowAndFormatsWithoutLeadingZeros) {
    const AtomicAmount max{kU128Max};
    EXPECT_FALSE(max.checked_add(AtomicAmount{1}).has_value());
    EXPECT_EQ(max.checked_add(AtomicAmount{1}).error().to_string(), "amount arithmetic overflowed");
    EXPECT_FALSE(AtomicAmount{1}.checked_sub(AtomicAmount{2}).has_value());
    EXPECT_EQ(AtomicAmount{5}.checked_sub(AtomicAmount{5})->to_string(), "0");
    EXPECT_EQ(format_atomic_amount(0), "0");
    EXPECT_EQ(format_atomic_amount(kU128Max), "340282366920938463463374607431768211455");
    EXPECT_EQ(format_atomic_amount(static_cast<u128>(UINT64_MAX) + 1), "18446744073709551616");
}

TEST(ChainId, GrammarReasonsInOrder) {
    struct Case {
        std::string text;
        const char* reason;
    };
    const Case cases[] = {
        {"eip155:8453", nullptr},
        {"mock:qel", nullptr},
        {"abc:" + std::string(32, 'x'), nullptr},
        {"eip155", "missing `:`"},
        {"ab:1", "namespace must be 3-8 chars"},
        {"abcdefghi:1", "namespace must be 3-8 chars"},
        {"EIP155:1", "namespace chars must be [-a-z0-9]"},
        {"eip155:", "reference must be 1-32 chars"},
        {"eip155:1:2", "reference chars must be [-_a-zA-Z0-9]"},
        {"eip155:" + std::string(33, '1'), "reference must be 1-32 chars"},
        {"eip155:1 ", "reference chars must be [-_a-zA-Z0-9]"},
    };
    for (const Case& c : cases) {
        auto id = ChainId::parse(c.text);
        if (!c.reason) {
            ASSERT_TRUE(id.has_value()) << c.text;
            EXPECT_EQ(id->text(), c.text);
        } else {
            ASSERT_FALSE(id.has_value()) << c.text;
            EXPECT_EQ(id.error().reason, c.reason) << c.text;
        }
    }
    auto base = ChainId::parse("eip155:8453");
    EXPECT_EQ(base->chain_namespace(), "eip155");
    EXPECT_EQ(base->reference(), "8453");
    EXPECT_EQ(ChainId::parse("eip155").error().to_string(), "CAIP-2 chain id `eip155` is malformed: missing `:`");
}

TEST(AssetId, GrammarReasonsAndParts) {
    struct Case {
        const char* text;
        const char* reason;
    };
    const Case cases[] = {
        {"mock:qel/token:musd", nullptr},
        {"eip155:1/erc20:abc/7", nullptr},
        {"eip155:1/erc20:a%2F.b-c", nullptr},
        {"eip155:8453", "missing `/` between chain and asset"},
        {"eip155:8453/", "missing `:` in asset segment"},
        {"x:1/erc20:abc", "chain segment is not valid CAIP-2"},
        {"eip155:1/ab:abc", "asset namespace must be 3-8 chars"},
        {"eip155:1/ERC20:abc", "asset namespace chars must be [-a-z0-9]"},
        {"eip155:1/erc20:", "asset reference must be 1-128 chars"},
        {"eip155:1/erc20:a_b", "asset reference chars must be [-.%a-zA-Z0-9]"},
        {"eip155:1/erc20:abc/", "token id must be 1-78 chars"},
        {"eip155:1/erc20:abc/7/8", "token id chars must be [-.%a-zA-Z0-9]"},
    };
    for (const Case& c : cases) {
        auto id = AssetId::parse(c.text);
        if (!c.reason) {
            ASSERT_TRUE(id.has_value()) << c.text;
        } else {
            ASSERT_FALSE(id.has_value()) << c.text;
            EXPECT_EQ(id.error().reason, c.reason) << c.text;
            EXPECT_EQ(id.error().input, c.text);
        }
    }
    auto musd = AssetId::parse("mock:qel/token:musd");
    EXPECT_EQ(musd->chain().text(), "mock:qel");
    EXPECT_EQ(musd->asset_namespace(), "token");
    EXPECT_EQ(musd->asset_reference(), "musd");
    EXPECT_FALSE(musd->token_id().has_value());
    auto nft = AssetId::parse("eip155:1/erc20:abc/7");
    EXPECT_EQ(*nft->token_id(), "7");
    EXPECT_EQ(AssetId::parse("x:1/erc20:abc").error().to_string(),
              "CAIP-19 asset id `x:1/erc20:abc` is malformed: chain segment is not valid CAIP-2");
}

}  // namespace amount_caip_tests
}  // namespace qel::payments::x402
