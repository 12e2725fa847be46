// The facilitator's answer documents: reader rules and checks, as tables.

#include <gtest/gtest.h>

#include "payments/facilitator/responses.hpp"
#include "payments/x402/documents.hpp"

namespace qel::payments::facilitator {
namespace {

// Expected failures: the rendered error's beginning.
struct Case {
    const char* text;
    const char* error_prefix;  // nullptr: reads
};

TEST(FacilitatorResponses, VerifyResponseTable) {
    const Case cases[] = {
        {R"({"isValid":true})", nullptr},
        {R"({"isValid":false,"invalidReason":""})", nullptr},
        {R"( {"isValid":true,"note":[1,2,{"a":null}]} )", nullptr},
        {R"([false,"expired"])", nullptr},
        {R"({"isValid":false})", "x402 document failed validation: VerifyResponse invalid without an invalidReason"},
        {R"({"isValid":false,"invalidReason":null})",
         "x402 document failed validation: VerifyResponse invalid without an invalidReason"},
        {R"({"isValid":true,"isValid":false})",
         "x402 document is not UTF-8 JSON: VerifyResponse: duplicate field `isValid` at line 1 column "},
        {R"([])", "x402 document is not UTF-8 JSON: VerifyResponse: invalid length 0"},
        {R"([true,null,null,null,1])", "x402 document is not UTF-8 JSON: VerifyResponse: trailing characters"},
        {R"({"isValid":"true"})", "x402 document is not UTF-8 JSON: VerifyResponse: invalid type: string \"true\""},
        {R"({"isValid":true}x)", "x402 document is not UTF-8 JSON: VerifyResponse: trailing characters"},
        {R"({"isValid":true} {})", "x402 document is not UTF-8 JSON: VerifyResponse: trailing characters"},
        {R"({})", "x402 document is not UTF-8 JSON: VerifyResponse: missing field `isValid` at line 1 column 2"},
        {"{\"isValid\":true,\"payer\":\"\xff\"}", "x402 document is not UTF-8 JSON: VerifyResponse: "},
        {"", "x402 document is not UTF-8 JSON: VerifyResponse: EOF while parsing a value at line 1 column 0"},
    };
    for (const Case& c : cases) {
        auto r = VerifyResponse::decode(c.text);
        if (c.error_prefix == nullptr) {
            EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().render();
            if (r) {
                EXPECT_EQ(r->raw, c.text);
            }
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_TRUE(r.error().render().starts_with(c.error_prefix)) << c.text << " -> " << r.error().render();
        }
    }
    auto v =
        VerifyResponse::decode(R"({"isValid":false,"invalidReason":"expired","payer":"0xabc","extra":{"b":1,"a":[2]}})")
            .value();
    EXPECT_FALSE(v.is_valid);
    EXPECT_EQ(v.invalid_reason, "expired");
    EXPECT_EQ(v.payer, "0xabc");
    EXPECT_EQ(v.extra->dump(), R"({"a":[2],"b":1})");
    auto a = VerifyResponse::decode(R"([false,"expired"])").value();
    EXPECT_EQ(a.invalid_reason, "expired");
    EXPECT_FALSE(VerifyResponse::decode(R"({"isValid":true})").value().invalid_reason.has_value());
}

TEST(FacilitatorResponses, NestingStopsAtTheDocumentLimit) {
    auto nested = [](std::size_t levels) {
        std::string extra(levels - 1, '[');
        extra += std::string(levels - 1, ']');
        return R"({"isValid":true,"extra":)" + extra + "}";
    };
    EXPECT_TRUE(VerifyResponse::decode(nested(127)).has_value());
    auto deep = VerifyResponse::decode(nested(128));
    ASSERT_FALSE(deep.has_value());
    EXPECT_NE(deep.error().render().find("recursion limit exceeded"), std::string::npos) << deep.error().render();
}

TEST(FacilitatorResponses, SettlementResponseTable) {
    const Case cases[] = {
        {R"({"success":true,"transaction":"0xabc","network":"eip155:84532"})", nullptr},
        {R"({"success":true,"transaction":"0xabc","network":"eip155:84532","amount":null})", nullptr},
        {R"({"success":false,"transaction":"","network":"eip155:84532","errorReason":"expired"})", nullptr},
        {R"([true,null,"0xp","0xabc","eip155:1"])", nullptr},
        {R"({"success":true,"transaction":"0xabc"})",
         "x402 document is not UTF-8 JSON: SettlementResponse: missing field `network`"},
        {R"({"errorReason":"x","network":"eip155:1"})",
         "x402 document is not UTF-8 JSON: SettlementResponse: missing field `success`"},
        {R"({"success":true,"transaction":"","network":"eip155:84532","errorReason":"expired"})",
         "x402 document failed validation: SettlementResponse.transaction is empty on a successful settle"},
        {R"({"success":true,"transaction":"0x1","network":"base"})",
         "x402 document failed validation: SettlementResponse.network: "},
        {R"({"success":true,"transaction":"0x1","network":"eip155:1","amount":"1.5"})",
         "x402 document failed validation: SettlementResponse.amount: "},
        {R"([true,null,null,"0xabc"])", "x402 document is not UTF-8 JSON: SettlementResponse: invalid length 4"},
    };
    for (const Case& c : cases) {
        auto r = SettlementResponse::decode(c.text);
        if (c.error_prefix == nullptr) {
            EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().render();
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_TRUE(r.error().render().starts_with(c.error_prefix)) << c.text << " -> " << r.error().render();
        }
    }
    auto s =
        SettlementResponse::decode(
            R"({"success":true,"payer":"0xp","transaction":"0xabc","network":"eip155:8453","amount":"10","extensions":{"z":1,"z":2}})")
            .value();
    EXPECT_TRUE(s.success);
    EXPECT_EQ(s.payer, "0xp");
    EXPECT_EQ(s.amount, "10");
    EXPECT_EQ(s.extensions->dump(), R"({"z":2})");
    EXPECT_FALSE(SettlementResponse::decode(R"({"success":true,"transaction":"t","network":"eip155:1","amount":null})")
                     .value()
                     .amount.has_value());
}

TEST(FacilitatorResponses, SupportedResponseTable) {
    const Case cases[] = {
        {R"({"kinds":[{"x402Version":2,"scheme":"exact","network":"eip155:84532","extra":{"name":"USDC"}}]})", nullptr},
        {R"({"kinds":[]})", nullptr},
        {R"({"kinds":[{"x402Version":1,"scheme":"exact","network":"anything"}],"extensions":["bazaar"]})", nullptr},
        {R"({"extensions":[]})", "missing field `kinds`"},
        {R"({"kinds":[],"extensions":null})", "invalid type: null"},
        {R"({"kinds":[],"signers":null})", "invalid type: null"},
        {R"({"kinds":[],"signers":[]})", "invalid type: sequence"},
        {R"({"kinds":[{"x402Version":-1,"scheme":"exact","network":"n"}]})", "invalid value: integer `-1`"},
        {R"({"kinds":[{"x402Version":2.0,"scheme":"exact","network":"n"}]})", "invalid type: floating point"},
        {"", "EOF while parsing a value"},
    };
    for (const Case& c : cases) {
        auto r = SupportedResponse::read(c.text);
        if (c.error_prefix == nullptr) {
            EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_TRUE(r.error().message.starts_with(c.error_prefix)) << c.text << " -> " << r.error().message;
        }
    }
    auto one = SupportedResponse::read(cases[0].text).value();
    ASSERT_EQ(one.kinds.size(), 1u);
    EXPECT_EQ(one.kinds[0], (SupportedKind{2, "exact", "eip155:84532"}));
    EXPECT_TRUE(one.extensions.empty());
    EXPECT_TRUE(one.signers.empty());
    EXPECT_EQ(SupportedResponse::read(cases[2].text).value().kinds[0].x402_version, 1u);
    auto signers = SupportedResponse::read(R"({"kinds":[],"signers":{"eip155:*":["0x1"],"eip155:*":["0x2"]}})").value();
    EXPECT_EQ(signers.signers.at("eip155:*"), std::vector<std::string>{"0x2"});
}

}  // namespace
}  // namespace qel::payments::facilitator
