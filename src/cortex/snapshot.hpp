#pragma once
// Model snapshots: the state encodings of the three models and the envelope around them (the event
// counter as a varint, then the state encoding as a byte string). Decoding failures are RedEX encode
// errors: "{model} snapshot unwrap: {}" for the envelope, "deserialize snapshot: {}" for the state.
// A key that occurs twice in a state encoding keeps its last entry.

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "cortex/memories/state.hpp"
#include "cortex/record.hpp"
#include "cortex/tasks/state.hpp"
#include "cortex/workflow/state.hpp"
#include "redex/error.hpp"

namespace qel::cortex {

struct SnapshotEnvelope {
    uint64_t event_seq = 0;
    std::vector<uint8_t> state;
};

std::vector<uint8_t> wrap_snapshot(uint64_t event_seq, std::span<const uint8_t> state);
Result<SnapshotEnvelope, redex::RedexError> unwrap_snapshot(Model m, std::span<const uint8_t> bytes);

std::vector<uint8_t> encode_state(const TasksState& s);
std::vector<uint8_t> encode_state(const MemoriesState& s);
std::vector<uint8_t> encode_state(const WorkflowState& s);

Result<TasksState, redex::RedexError> decode_tasks_state(std::span<const uint8_t> bytes);
Result<MemoriesState, redex::RedexError> decode_memories_state(std::span<const uint8_t> bytes);
Result<WorkflowState, redex::RedexError> decode_workflow_state(std::span<const uint8_t> bytes);

}  // namespace qel::cortex
