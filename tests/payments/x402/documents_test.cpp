// x402 documents: the reader rules, the checks in their order, the writers and the base64 carry.

#include <gtest/gtest.h>

#include <string>

#include "base/json_record_text.hpp"
#include "payments/x402/documents.hpp"

namespace qel::payments::x402 {
namespace documents_tests {

const std::string kEntry =
    R"({"scheme":"exact","network":"eip155:8453","amount":"1000","asset":"0xA","payTo":"0xB","maxTimeoutSeconds":60})";

std::string entry_with(const std::string& member, const std::string& value) {
    // kEntry with one member set to `value` (a JSON text), the others kept in their order.
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(kEntry);
    j[member] = nlohmann::ordered_json::parse(value);
    return j.dump();
}

TEST(PaymentRequirements, ReadsWritesAndKeepsTheRawText) {
    auto v = PaymentRequirements::parse_validated(kEntry);
    ASSERT_TRUE(v.has_value()) << v.error().render();
    EXPECT_EQ(v->raw, kEntry);
    EXPECT_EQ(v->requirements.to_json(), kEntry);
    EXPECT_EQ(v->requirements.max_timeout_seconds, 60u);

    // "extra" comes back with sorted keys; null is absent and stays out when written.
    auto sorted = read_requirements_text(entry_with("extra", R"({"b":1,"a":2})"));
    ASSERT_TRUE(sorted.has_value());
    EXPECT_NE(sorted->to_json().find(R"("extra":{"a":2,"b":1})"), std::string::npos);
    auto null_extra = read_requirements_text(entry_with("extra", "null"));
    ASSERT_TRUE(null_extra.has_value());
    EXPECT_FALSE(null_extra->extra.has_value());
    EXPECT_EQ(null_extra->to_json(), kEntry);

    // "maxAmountRequired" is read as the amount and written back as "amount".
    auto legacy = read_requirements_text(
        R"({"scheme":"exact","network":"eip155:8453","maxAmountRequired":"1000","asset":"0xA","payTo":"0xB","maxTimeoutSeconds":60,"description":"x"})");
    ASSERT_TRUE(legacy.has_value()) << legacy.error().message;
    EXPECT_EQ(legacy->to_json(), kEntry);

    // The array form, stopping after the last required member.
    auto array = read_requirements_text(R"(["exact","eip155:8453","1000","0xA","0xB",60])");
    ASSERT_TRUE(array.has_value()) << array.error().message;
    EXPECT_EQ(array->to_json(), kEntry);
}

TEST(PaymentRequirements, ReadingFailures) {
    struct Case {
        std::string text;
        const char* starts;  // the start of the reader's message
    };
    const Case cases[] = {
        {R"({"scheme":"exact","network":"eip155:8453","amount":"1","asset":"a","maxTimeoutSeconds":1})",
         "missing field `payTo`"},
        {R"({"scheme":"exact","network":"n:1","amount":"1","maxAmountRequired":"1","asset":"a","payTo":"p","maxTimeoutSeconds":1})",
         "duplicate field `amount`"},
        {R"({"scheme":"exact","network":"n:1","maxAmountRequired":"1","maxAmountRequired":"1","asset":"a","payTo":"p","maxTimeoutSeconds":1})",
         "duplicate field `amount`"},
        {R"({"scheme":"exact","network":"n:1","asset":"a","payTo":"p","maxTimeoutSeconds":1})",
         "missing field `amount`"},
        {entry_with("maxTimeoutSeconds", "-1"), "invalid value: integer `-1`"},
        {entry_with("maxTimeoutSeconds", "1.5"), "invalid type: floating point"},
        {entry_with("maxTimeoutSeconds", "1e3"), "invalid type: floating point"},
        {entry_with("maxTimeoutSeconds", R"("60")"), "invalid type: string"},
        {entry_with("amount", "1000"), "invalid type: integer `1000`"},
        {kEntry + " x", "trailing characters"},
        {kEntry + " {}", "trailing characters"},
        {"[\"exact\",\"n:1\"]", "invalid length 2"},
        {"{\"scheme\":\"\xff\"}", "invalid unicode code point"},
        // A number beyond the double range has no value to keep (it would come back as null).
        {kEntry.substr(0, kEntry.size() - 1) + ",\"extra\":[1e400]}", "number out of range"},
    };
    for (const Case& c : cases) {
        auto r = PaymentRequirements::parse_validated(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().kind, X402DocumentError::Kind::Json) << c.text;
        const std::string prefix = std::string("PaymentRequirements: ") + c.starts;
        EXPECT_EQ(r.error().message.substr(0, prefix.size()), prefix) << r.error().message;
        EXPECT_NE(r.error().message.find(" at line "), std::string::npos) << r.error().message;
    }
    EXPECT_EQ(X402DocumentError::json("m").render(), "x402 document is not UTF-8 JSON: m");
    // White space after the document is allowed.
    EXPECT_TRUE(PaymentRequirements::parse_validated(kEntry + " \t\r\n").has_value());
}

TEST(PaymentRequirements, NestingStopsAtTheHundredAndTwentyEighthLevel) {
    auto nested = [](std::size_t levels) {  // the document's own object is level 1
        const std::string extra = std::string(levels - 1, '[') + std::string(levels - 1, ']');
        return kEntry.substr(0, kEntry.size() - 1) + ",\"extra\":" + extra + "}";
    };
    EXPECT_TRUE(read_requirements_text(nested(127)).has_value());
    auto deep = read_requirements_text(nested(128));
    ASSERT_FALSE(deep.has_value());
    EXPECT_NE(deep.error().message.find("recursion limit exceeded"), std::string::npos);
}

TEST(PaymentRequirements, ValidationOrder) {
    struct Case {
        std::string member, value;
        const char* message;
    };
    const Case cases[] = {
        {"scheme", R"("")", "PaymentRequirements.scheme is empty"},
        {"network", R"("base")", "PaymentRequirements.network: CAIP-2 chain id `base` is malformed: missing `:`"},
        {"amount", R"("1.5")",
         "PaymentRequirements.amount: amount `1.5` is not an atomic-unit string: non-digit character"},
        {"amount", R"("00")", "PaymentRequirements.amount: amount `00` is not an atomic-unit string: leading zero"},
        {"amount", R"("+5")",
         "PaymentRequirements.amount: amount `+5` is not an atomic-unit string: non-digit character"},
        {"amount", R"("")", "PaymentRequirements.amount: amount `` is not an atomic-unit string: empty"},
        {"asset", R"("")", "PaymentRequirements.asset is empty"},
        {"payTo", R"("")", "PaymentRequirements.payTo is empty"},
        {"maxTimeoutSeconds", "0", "PaymentRequirements.maxTimeoutSeconds must be positive"},
    };
    for (const Case& c : cases) {
        auto r = PaymentRequirements::parse_validated(entry_with(c.member, c.value));
        ASSERT_FALSE(r.has_value()) << c.member;
        EXPECT_EQ(r.error().render(), std::string("x402 document failed validation: ") + c.message);
    }
    // The first failing check wins: an empty scheme beside an empty asset.
    auto both = read_requirements_text(entry_with("asset", R"("")"));
    both->scheme.clear();
    EXPECT_EQ(both->validate().error().message, "PaymentRequirements.scheme is empty");
    // Blanks are not empty, and "0" is a valid amount.
    EXPECT_TRUE(PaymentRequirements::parse_validated(entry_with("payTo", R"(" ")")).has_value());
    EXPECT_TRUE(PaymentRequirements::parse_validated(entry_with("amount", R"("0")")).has_value());
}

TEST(PaymentRequired, VersionBeforeEntriesAndEntriesInOrder) {
    auto decode = [](std::string text) { return PaymentRequired::decode(std::move(text)); };
    EXPECT_EQ(decode(R"({"x402Version":1,"accepts":[]})").error(),
              PaymentError::unsupported("unsupported x402Version 1 (this build speaks 2)"));
    EXPECT_EQ(decode(R"({"x402Version":2,"accepts":[]})").error(),
              PaymentError::invalid(
                  "x402 document failed validation: PaymentRequired with an empty accepts[] demands nothing payable"));
    const std::string bad = entry_with("payTo", R"("")");
    EXPECT_EQ(decode(R"({"x402Version":2,"accepts":[)" + kEntry + "," + bad + "]}").error(),
              PaymentError::invalid("x402 document failed validation: PaymentRequirements.payTo is empty"));
    auto ok = decode(R"({"x402Version":2,"error":"pay","resource":{"url":"u"},"accepts":[)" + kEntry +
                     R"(],"extensions":null,"description":7})");
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(*ok->document.error, "pay");
    EXPECT_FALSE(ok->document.extensions.has_value());
    EXPECT_EQ(ok->document.accepts.size(), 1u);
    // A carrying failure passes through unchanged; a reading failure is prefixed with the document.
    EXPECT_EQ(PaymentRequired::decode(std::unexpected(PaymentError::malformed("carry broke"))).error(),
              PaymentError::malformed("carry broke"));
    EXPECT_EQ(decode("{}").error().kind, PaymentError::Kind::Malformed);
    EXPECT_EQ(decode("{}").error().message.rfind(
                  "x402 document is not UTF-8 JSON: PaymentRequired: missing field `x402Version`", 0),
              0u);
}

TEST(PaymentPayload, DecodeChecksAndWriter) {
    const std::string head = R"({"x402Version":2,"accepted":)" + kEntry + R"(,"payload":)";
    auto decoded = PaymentPayload::decode(head + R"({"z":1,"a":[1,-2]},"resource":"r","extensions":{"e":1}})");
    ASSERT_TRUE(decoded.has_value()) << decoded.error().render();
    // Written with exactly three members, the payload's keys sorted.
    EXPECT_EQ(decoded->document.to_json(), head + R"({"a":[1,-2],"z":1}})");
    for (const char* payload : {"[1]", R"("s")", "null"}) {
        auto r = PaymentPayload::decode(head + payload + "}");
        ASSERT_FALSE(r.has_value()) << payload;
        EXPECT_EQ(r.error().render(),
                  "x402 document failed validation: PaymentPayload.payload must be a scheme-specific object");
    }
    auto missing = PaymentPayload::decode(R"({"x402Version":2,"accepted":)" + kEntry + "}");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message.rfind("PaymentPayload: missing field `payload`", 0), 0u);
    auto v3 = PaymentPayload::decode(R"({"x402Version":3,"accepted":)" + kEntry + R"(,"payload":{}})");
    EXPECT_EQ(v3.error().render(), "unsupported x402Version 3 (this build speaks 2)");
    auto bad_accepted =
        PaymentPayload::decode(R"({"x402Version":2,"accepted":)" + entry_with("scheme", R"("")") + R"(,"payload":{}})");
    EXPECT_EQ(bad_accepted.error().message, "PaymentRequirements.scheme is empty");
}

TEST(SettlementCheck, NetworkTransactionAmount) {
    EXPECT_TRUE(validate_settlement("eip155:8453", false, "", std::nullopt).has_value());
    EXPECT_EQ(validate_settlement("eip155:8453", true, "", std::nullopt).error().message,
              "SettlementResponse.transaction is empty on a successful settle");
    EXPECT_EQ(validate_settlement("base", true, "0x1", std::nullopt).error().message,
              "SettlementResponse.network: CAIP-2 chain id `base` is malformed: missing `:`");
    EXPECT_EQ(validate_settlement("eip155:8453", true, "0x1", std::string("01")).error().message,
              "SettlementResponse.amount: amount `01` is not an atomic-unit string: leading zero");
    EXPECT_TRUE(validate_settlement("eip155:8453", true, "0x1", std::string("10")).has_value());
}

TEST(Carry, CanonicalBase64Only) {
    EXPECT_EQ(encode_carry(kEntry).size() % 4, 0u);
    EXPECT_EQ(*decode_carry(encode_carry(kEntry)), kEntry);
    EXPECT_EQ(*decode_carry("YQ=="), "a");
    for (const char* bad : {"YQ", "YQ=", "Y Q==", "YQ==\n", "YR==", "Y-8=", "YQ==YQ=="}) {
        EXPECT_FALSE(decode_carry(bad).has_value()) << bad;
    }
}

TEST(Carry, RequirementsMemberOfAStoredRecord) {
    auto read_member = [](const std::string& member) {
        const std::string doc = R"({"r":)" + member + "}";
        json_record::TextReader rd(doc);
        (void)rd.begin_record("struct Quote");
        (void)rd.next_key();
        return read_requirements_b64(rd);
    };
    auto ok = read_member("\"" + encode_carry(kEntry) + "\"");
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    EXPECT_EQ(ok->raw, kEntry);
    auto bad = read_member(R"("YQ")");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message.rfind("x402 carry is not valid base64: ", 0), 0u) << bad.error().message;
    auto invalid = read_member("\"" + encode_carry(entry_with("asset", R"("")")) + "\"");
    EXPECT_EQ(invalid.error().message.rfind("x402 document failed validation: PaymentRequirements.asset is empty", 0),
              0u);
}

}  // namespace documents_tests
}  // namespace qel::payments::x402
