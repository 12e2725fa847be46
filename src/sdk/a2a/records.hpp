#pragma once
// The records of agent-to-agent tasks: what is asked (TaskBrief), the answer to a submission
// (TaskAck), where a task stands (TaskState) and what the serving node reports (TaskRecord).
//
// Written compact, keys in declaration order:
//   {"task_id":"t1","prompt":"p1","context_refs":[],"tags":["gpu"]}
//   {"task_id":"t1","accepted":true}   {"task_id":"","accepted":false,"reason":"..."}
//   {"state":"running"}  {"state":"completed","result_ref":"r1"}  {"state":"failed","error":"e1"}
//   {"brief":{...},"state":{"state":"cancelled"},"updated_at":5}
// Read in object form (any key order, unknown keys skipped, a key twice refused) or array form (the
// values in order; a state as ["completed","r1"]), with the record reader's texts and positions.
//
// Between the client and the server a record travels as its compact text's bytes inside a typed JSON
// call, so the payload of "ab" (with its quotes) is [34,97,98,34].

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record_text.hpp"
#include "base/result.hpp"

namespace qel::sdk::a2a {

struct TaskBrief {
    std::string task_id;
    std::string prompt;
    std::vector<std::string> context_refs;
    std::vector<std::string> tags;

    // Byte-equal fields, lists of the same length and order.
    friend bool operator==(const TaskBrief&, const TaskBrief&) = default;
};

struct TaskAck {
    std::string task_id;
    bool accepted = false;
    std::optional<std::string> reason;
    friend bool operator==(const TaskAck&, const TaskAck&) = default;
};

struct TaskState {
    enum class Kind : uint8_t { Requested = 0, Accepted = 1, Running = 2, Completed = 3, Failed = 4, Cancelled = 5 };
    Kind kind = Kind::Requested;
    std::string text;  // Completed: result_ref; Failed: error

    bool in_flight() const noexcept { return static_cast<uint8_t>(kind) < 3; }
    static TaskState completed(std::string result_ref) { return {Kind::Completed, std::move(result_ref)}; }
    static TaskState failed(std::string error) { return {Kind::Failed, std::move(error)}; }
    friend bool operator==(const TaskState&, const TaskState&) = default;
};
std::string_view task_state_tag(TaskState::Kind k) noexcept;

struct TaskRecord {
    TaskBrief brief;
    TaskState state;
    uint64_t updated_at = 0;
    friend bool operator==(const TaskRecord&, const TaskRecord&) = default;
};

std::string to_json(const TaskBrief& b);
std::string to_json(const TaskAck& a);
std::string to_json(const TaskState& s);
std::string to_json(const TaskRecord& r);

// The readers at the reader's position (nested) and of a whole text (white space around it only).
Result<TaskBrief, TextError> read_brief(json_record::TextReader& rd);
Result<TaskAck, TextError> read_ack(json_record::TextReader& rd);
Result<TaskState, TextError> read_state(json_record::TextReader& rd);
Result<TaskRecord, TextError> read_record(json_record::TextReader& rd);

Result<TaskBrief, TextError> parse_brief(std::string_view text);
Result<TaskAck, TextError> parse_ack(std::string_view text);
Result<TaskState, TextError> parse_state(std::string_view text);
Result<TaskRecord, TextError> parse_record(std::string_view text);
// A status reply: a record, or null when the caller has no such task.
Result<std::optional<TaskRecord>, TextError> parse_status_reply(std::string_view text);

}  // namespace qel::sdk::a2a
