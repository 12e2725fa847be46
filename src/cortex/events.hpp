#pragma once
// The events of the three Cortex models: their dispatch codes, body encodings and decoding.
// Codes are per channel: 1 is a tasks create and a workflow submit.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/record_codec.hpp"
#include "base/result.hpp"
#include "cortex/record.hpp"
#include "redex/error.hpp"

namespace qel::cortex {

namespace tasks {

struct Create {
    uint64_t id = 0;
    std::string title;
    uint64_t now_ns = 0;
    friend bool operator==(const Create&, const Create&) = default;
};
struct Rename {
    uint64_t id = 0;
    std::string title;
    uint64_t now_ns = 0;
    friend bool operator==(const Rename&, const Rename&) = default;
};
struct Complete {
    uint64_t id = 0;
    uint64_t now_ns = 0;
    friend bool operator==(const Complete&, const Complete&) = default;
};
struct Delete {
    uint64_t id = 0;
    friend bool operator==(const Delete&, const Delete&) = default;
};
using Event = std::variant<Create, Rename, Complete, Delete>;

// A task event as read from its record, the title pointing into the record's bytes: what the fold
// applies without building an event (and its title string) first. `code` is the dispatch code (1-4);
// `title` is set for create and rename, `now_ns` for all but delete.
struct EventView {
    uint8_t code = 0;
    uint64_t id = 0;
    std::string_view title;
    uint64_t now_ns = 0;
};

}  // namespace tasks

namespace memories {

struct Store {
    uint64_t id = 0;
    std::string content;
    std::vector<std::string> tags;
    std::string source;
    uint64_t now_ns = 0;
    friend bool operator==(const Store&, const Store&) = default;
};
struct Retag {
    uint64_t id = 0;
    std::vector<std::string> tags;
    uint64_t now_ns = 0;
    friend bool operator==(const Retag&, const Retag&) = default;
};
struct Pin {
    uint64_t id = 0;
    uint64_t now_ns = 0;
    friend bool operator==(const Pin&, const Pin&) = default;
};
struct Unpin {
    uint64_t id = 0;
    uint64_t now_ns = 0;
    friend bool operator==(const Unpin&, const Unpin&) = default;
};
struct Delete {
    uint64_t id = 0;
    friend bool operator==(const Delete&, const Delete&) = default;
};
using Event = std::variant<Store, Retag, Pin, Unpin, Delete>;

}  // namespace memories

enum class WorkflowStatus : uint8_t { Submitted = 0, Running = 1, Waiting = 2, Blocked = 3, Done = 4, Failed = 5 };

namespace workflow {

struct Submit {
    uint64_t id = 0;
    friend bool operator==(const Submit&, const Submit&) = default;
};
struct Transition {
    uint64_t id = 0;
    WorkflowStatus status = WorkflowStatus::Submitted;
    friend bool operator==(const Transition&, const Transition&) = default;
};
struct Advance {
    uint64_t id = 0;
    friend bool operator==(const Advance&, const Advance&) = default;
};
struct Retry {
    uint64_t id = 0;
    friend bool operator==(const Retry&, const Retry&) = default;
};
struct Delete {
    uint64_t id = 0;
    friend bool operator==(const Delete&, const Delete&) = default;
};
struct RequestCancel {
    uint64_t id = 0;
    friend bool operator==(const RequestCancel&, const RequestCancel&) = default;
};
struct Link {
    uint64_t parent = 0;
    uint64_t child = 0;
    friend bool operator==(const Link&, const Link&) = default;
};
using Event = std::variant<Submit, Transition, Advance, Retry, Delete, RequestCancel, Link>;

}  // namespace workflow

// The dispatch code of an event.
uint8_t event_code(const tasks::Event& e) noexcept;
uint8_t event_code(const memories::Event& e) noexcept;
uint8_t event_code(const workflow::Event& e) noexcept;

// Appends the event's body fields to `w`.
void encode_body(RecordWriter& w, const tasks::Event& e);
void encode_body(RecordWriter& w, const memories::Event& e);
void encode_body(RecordWriter& w, const workflow::Event& e);

// The whole record of an event (header with origin and seq, v2 checksum, body) in one buffer.
std::vector<uint8_t> encode_record(const tasks::Event& e, uint64_t origin, uint64_t seq);
std::vector<uint8_t> encode_record(const memories::Event& e, uint64_t origin, uint64_t seq);
std::vector<uint8_t> encode_record(const workflow::Event& e, uint64_t origin, uint64_t seq);

// Decodes the body of a known code; every field is read before anything is returned and bytes after
// the last field are ignored. Failures are RedEX decode errors carrying the codec's message.
Result<tasks::Event, redex::RedexError> decode_tasks_body(uint8_t code, std::span<const uint8_t> body);
Result<memories::Event, redex::RedexError> decode_memories_body(uint8_t code, std::span<const uint8_t> body);
Result<workflow::Event, redex::RedexError> decode_workflow_body(uint8_t code, std::span<const uint8_t> body);

// The body of a tasks record read in place: every field checked as decode_tasks_body checks it, the
// title left in `body`.
Result<tasks::EventView, redex::RedexError> decode_tasks_view(uint8_t code, std::span<const uint8_t> body);

// The record check and the body decode together: nullopt for a record the model skips (an unknown
// code), the event otherwise.
Result<std::optional<tasks::Event>, redex::RedexError> read_tasks_record(uint64_t redex_seq,
                                                                         std::span<const uint8_t> payload);
Result<std::optional<tasks::EventView>, redex::RedexError> read_tasks_record_view(uint64_t redex_seq,
                                                                                  std::span<const uint8_t> payload,
                                                                                  Checksum checksum = Checksum::Verify);
Result<std::optional<memories::Event>, redex::RedexError> read_memories_record(uint64_t redex_seq,
                                                                               std::span<const uint8_t> payload,
                                                                               Checksum checksum = Checksum::Verify);
Result<std::optional<workflow::Event>, redex::RedexError> read_workflow_record(uint64_t redex_seq,
                                                                               std::span<const uint8_t> payload,
                                                                               Checksum checksum = Checksum::Verify);

}  // namespace qel::cortex
