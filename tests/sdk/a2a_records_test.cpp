// The A2A task records: written forms, both read forms with their defaults, and the readers' texts
// with positions.

#include <gtest/gtest.h>

#include <string>

#include "sdk/a2a/records.hpp"
#include "sdk/json_call.hpp"

namespace qel::sdk::a2a {
namespace records_tests {

TEST(A2aRecords, WrittenAndReadBack) {
    auto b = parse_brief(R"({"task_id":"t","prompt":"p"})");
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(to_json(*b), R"({"task_id":"t","prompt":"p","context_refs":[],"tags":[]})");
    auto arr = parse_brief(R"(["t","p",["r"]])");
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->context_refs, std::vector<std::string>{"r"});

    auto ack = parse_ack(R"({"task_id":"t","accepted":false,"reason":null})");
    ASSERT_TRUE(ack);
    EXPECT_FALSE(ack->reason);
    EXPECT_EQ(to_json(*ack), R"({"task_id":"t","accepted":false})");
    EXPECT_EQ(to_json(TaskAck{"", false, "no \"x\""}), R"({"task_id":"","accepted":false,"reason":"no \"x\""})");

    const struct {
        const char* text;
        TaskState state;
    } states[] = {
        {R"({"result_ref":"r","state":"completed"})", TaskState::completed("r")},
        {R"({"state":"running","error":"x"})", TaskState{TaskState::Kind::Running}},
        {R"(["completed","r1"])", TaskState::completed("r1")},
        {R"(["cancelled",1,2])", TaskState{TaskState::Kind::Cancelled}},
        {R"({"state":"failed","x":[{}],"error":"e"})", TaskState::failed("e")},
    };
    for (const auto& row : states) {
        auto s = parse_state(row.text);
        ASSERT_TRUE(s) << row.text << ": " << s.error().message;
        EXPECT_EQ(*s, row.state) << row.text;
    }
    EXPECT_EQ(to_json(TaskState::completed("r1")), R"({"state":"completed","result_ref":"r1"})");
    TaskRecord rec{*b, TaskState::failed("e1"), 5};
    EXPECT_EQ(to_json(rec), R"({"brief":{"task_id":"t","prompt":"p","context_refs":[],"tags":[]},)"
                            R"("state":{"state":"failed","error":"e1"},"updated_at":5})");
    auto back = parse_record(to_json(rec));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, rec);
    auto zero = parse_record(R"({"brief":["t","p"],"state":["running"],"updated_at":0})");
    ASSERT_TRUE(zero) << zero.error().message;

    // The inner documents as the typed call carries them.
    EXPECT_EQ(json_encode(std::vector<uint8_t>{'"', 'a', 'b', '"'}, false),
              (std::vector<uint8_t>{'[', '3', '4', ',', '9', '7', ',', '9', '8', ',', '3', '4', ']'}));
}

TEST(A2aRecords, RefusalTexts) {
    const std::string six = "`requested`, `accepted`, `running`, `completed`, `failed`, `cancelled`";
    const struct {
        std::string text;
        std::string message;
    } rows[] = {
        {R"(["t"])", "invalid length 1, expected struct TaskBrief with 4 elements at line 1 column 5"},
        {R"({"state":"completed"})", "missing field `result_ref` at line 1 column 21"},
        {R"({"state":"Completed","result_ref":"r"})",
         "unknown variant `Completed`, expected one of " + six + " at line 1 column 20"},
        {R"({"state":"running","state":"running"})", "duplicate field `state` at line 1 column 26"},
        {R"({"error":"e"})", "missing field `state` at line 1 column 13"},
        {R"({"state":"failed","error":5})", "invalid type: integer `5`, expected a string at line 1 column 28"},
        {R"(["completed"])",
         "invalid length 0, expected struct variant TaskState::Completed with 1 element at line 1 "
         "column 13"},
        {"7", "invalid type: integer `7`, expected internally tagged enum TaskState at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& row : rows) {
        // The first row is a brief; the others states.
        std::optional<TextError> e;
        if (row.text == R"(["t"])") {
            auto b = parse_brief(row.text);
            if (!b) e = b.error();
        } else {
            auto st = parse_state(row.text);
            if (!st) e = st.error();
        }
        ASSERT_TRUE(e) << row.text;
        EXPECT_EQ(e->message, row.message) << row.text;
    }
    const struct {
        std::string text;
        std::string message;
    } records[] = {
        {R"({"brief":["t","p"],"state":["running"],"updated_at":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 54"},
        {R"({"brief":["t","p"],"state":["running"],"updated_at":1.5})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 55"},
        {R"({"brief":["t","p"],"state":["running"]})", "missing field `updated_at` at line 1 column 39"},
        {"[]", "invalid length 0, expected struct TaskRecord with 3 elements at line 1 column 2"},
    };
    for (const auto& row : records) {
        auto r = parse_record(row.text);
        ASSERT_FALSE(r) << row.text;
        EXPECT_EQ(r.error().message, row.message) << row.text;
    }
    auto null = parse_status_reply(" null ");
    ASSERT_TRUE(null);
    EXPECT_FALSE(null->has_value());
    auto trailing = parse_status_reply("null x");
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().message, "trailing characters at line 1 column 6");
    auto ack = parse_ack(R"({"task_id":"t","accepted":1})");
    ASSERT_FALSE(ack);
    EXPECT_EQ(ack.error().message, "invalid type: integer `1`, expected a boolean at line 1 column 27");
}

}  // namespace records_tests
}  // namespace qel::sdk::a2a
