// The spend policy file's text: what reads, what is refused with which words, what is written.

#include <gtest/gtest.h>

#include "payments/spend/policy_file.hpp"

namespace qel::payments {
namespace {

constexpr std::string_view kEmptyWritten =
    R"({"defaults":{"allowed_networks":[],"allowed_assets":[]},"per_capability":{},"counters":{},"approvals":{},"reservations":{}})";

TEST(SpendPolicyFileText, EmptyFormsReadAsTheEmptyDocumentWhichWritesCompactly) {
    for (std::string_view text : {"{}", "[]", " {} \n", R"({"defaults":null})"}) {
        auto f = SpendPolicyFile::decode(text);
        if (text == R"({"defaults":null})") {
            EXPECT_FALSE(f) << text;  // a record field is not nullable
            continue;
        }
        ASSERT_TRUE(f) << text << ": " << f.error().message;
        EXPECT_EQ(*f, SpendPolicyFile{});
    }
    EXPECT_EQ(SpendPolicyFile{}.encode(), kEmptyWritten);
}

TEST(SpendPolicyFileText, ReadsAndWritesEveryRecordBackTheSame) {
    const std::string text =
        R"({"defaults":{"max_per_call":"0","max_per_day":"100","allowed_networks":["eip155:8453","eip155:8453"],"allowed_assets":["a"]},)"
        R"("per_capability":{"B/x":{"allowed_networks":[],"allowed_assets":[]},"a/y":{"max_per_day":"5","allowed_networks":["mock:qel"],"allowed_assets":[]}},)"
        R"("counters":{"20802|mock:qel|musd":"abc"},)"
        R"("approvals":{"q1":{"state":"approved","capability":"","quote_b64":""},"q2":{"state":"pending","capability":"c","quote_b64":"eA=="}},)"
        R"("reservations":{"q1":{"day":20802,"network":"mock:qel","asset":"musd","amount":"340282366920938463463374607431768211455","holders":1}}})";
    auto f = SpendPolicyFile::decode(text);
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ(f->encode(), text);                             // keys already in byte order: "B/x" before "a/y"
    EXPECT_EQ(f->counters.at("20802|mock:qel|musd"), "abc");  // counters stay text
    EXPECT_EQ(*f->defaults.max_per_call, u128{0});
}

TEST(SpendPolicyFileText, TolerancesAndDefaults) {
    // unknown members anywhere, array forms, null limits, the one-member state object, a map key twice
    auto f = SpendPolicyFile::decode(
        R"({"x":{"deep":[1,{"y":2}]},"defaults":[null,"7"],"approvals":{"q":{"state":{"approved":null}},"q":["pending","c"]},)"
        R"("reservations":{"r":[3,"n","a","9"]},"counters":{"k":"1","k":"2"}} )");
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_FALSE(f->defaults.max_per_call);
    EXPECT_EQ(*f->defaults.max_per_day, u128{7});
    EXPECT_EQ(f->approvals.at("q"), (ApprovalRecord{ApprovalState::Pending, "c", ""}));
    EXPECT_EQ(f->reservations.at("r"), (Reservation{3, "n", "a", 9, 1}));
    EXPECT_EQ(f->counters.at("k"), "2");
    auto only_state = SpendPolicyFile::decode(R"({"approvals":{"q":{"state":"approved"}}})");
    ASSERT_TRUE(only_state);
    EXPECT_EQ(only_state->approvals.at("q"), (ApprovalRecord{ApprovalState::Approved, "", ""}));
    auto no_holders =
        SpendPolicyFile::decode(R"({"reservations":{"r":{"day":1,"network":"n","asset":"a","amount":"1"}}})");
    ASSERT_TRUE(no_holders);
    EXPECT_NE(no_holders->encode().find(R"("holders":1)"), std::string::npos);
}

TEST(SpendPolicyFileText, RefusalsNameTheirCauseAndPlace) {
    struct Row {
        std::string_view text;
        std::string_view error;
    };
    const Row rows[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({} {})", "trailing characters at line 1 column 4"},
        {R"({"defaults":{"max_per_day":100}})", "invalid type: integer `100`, expected a string at line 1 column 30"},
        {R"({"defaults":{"max_per_call":"007"}})",
         "amount `007` is not an atomic-unit string: leading zero at line 1 column 33"},
        {R"({"defaults":{"max_per_call":"340282366920938463463374607431768211456"}})",
         "amount `340282366920938463463374607431768211456` is not an atomic-unit string: exceeds u128 at line 1 column "
         "69"},
        {R"({"approvals":{"q":{"state":"Approved"}}})",
         "unknown variant `Approved`, expected `pending` or `approved` at line 1 column 37"},
        {R"({"approvals":{"q":{"capability":"c"}}})", "missing field `state` at line 1 column 36"},
        {R"({"approvals":{"q":[]}})",
         "invalid length 0, expected struct ApprovalRecord with 3 elements at line 1 column 20"},
        {R"({"reservations":{"r":["1","n"]}})", "invalid type: string \"1\", expected u64 at line 1 column 25"},
        {R"({"reservations":{"r":[1,"n","a"]}})",
         "invalid length 3, expected struct Reservation with 5 elements at line 1 column 32"},
        {R"({"reservations":{"r":{"day":1.5,"network":"n","asset":"a","amount":"1"}}})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 31"},
        {R"({"reservations":{"r":{"day":1,"network":"n","asset":"a","amount":"1","holders":4294967296}}})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 89"},
        {R"({"counters":{},"counters":{}})", "duplicate field `counters` at line 1 column 25"},
    };
    for (const auto& row : rows) {
        auto f = SpendPolicyFile::decode(row.text);
        ASSERT_FALSE(f) << row.text;
        EXPECT_EQ(f.error().message, row.error) << row.text;
    }
    std::string deep = R"({"x":)" + std::string(128, '[') + std::string(128, ']') + "}";
    auto f = SpendPolicyFile::decode(deep);
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().message.starts_with("recursion limit exceeded")) << f.error().message;
}

TEST(SpendPolicyFileText, CounterKeysAndTheirDays) {
    EXPECT_EQ(counter_key(20802, "mock:qel", "musd"), "20802|mock:qel|musd");
    EXPECT_EQ(day_index(86'400'000'000'000ULL * 20802 + 5), 20802u);
    struct Row {
        std::string_view key;
        std::optional<uint64_t> day;
    };
    const Row rows[] = {{"20802|mock:qel|musd", 20802},
                        {"+20802", 20802},
                        {"|x", std::nullopt},
                        {"-1|x", std::nullopt},
                        {"+|x", std::nullopt},
                        {"18446744073709551615|a", UINT64_MAX},
                        {"18446744073709551616|a", std::nullopt},
                        {"1a|x", std::nullopt}};
    for (const auto& row : rows) EXPECT_EQ(parse_decimal_suffix(row.key), row.day) << row.key;
}

}  // namespace
}  // namespace qel::payments
