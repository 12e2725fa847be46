#pragma once
// The tasks model's state and its fold: what each task event does to the set of tasks. Pure: the
// fold applies records in sequence order under the write side of the state lock.

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>

#include "base/result.hpp"
#include "cortex/events.hpp"
#include "cortex/inline_text.hpp"
#include "cortex/node_arena.hpp"
#include "redex/error.hpp"

namespace qel::cortex {

enum class TaskStatus : uint8_t { Pending = 0, Completed = 1 };

struct Task {
    uint64_t id = 0;
    InlineText title;  // a title of up to InlineText::kInline bytes takes no allocation
    TaskStatus status = TaskStatus::Pending;
    uint64_t created_ns = 0;
    uint64_t updated_ns = 0;
    friend bool operator==(const Task&, const Task&) = default;
};

struct TasksState {
    using Map = std::unordered_map<uint64_t, Task, std::hash<uint64_t>, std::equal_to<uint64_t>,
                                   NodeAllocator<std::pair<const uint64_t, Task>>>;
    // The nodes come from the state's own arena (see NodeAllocator).
    Map tasks;

    // Applies one decoded event. A create replaces a task of the same id whole; rename and complete
    // of an unknown id, and delete of an absent one, change nothing.
    void apply(const tasks::Event& e);
    void apply(tasks::Event&& e);
    // The same from a record read in place: a create or rename copies the title straight into the
    // stored task (reusing its buffer when the task exists).
    void apply(const tasks::EventView& e);
};

// One entry of "cortex/tasks": the record check, then the event applied. A skipped record (unknown
// code) succeeds and changes nothing; a refused one fails with the decode error and changes nothing.
// `checksum` Sealed: a record this process built itself (see check_record).
Result<void, redex::RedexError> fold_tasks(TasksState& state, uint64_t redex_seq, std::span<const uint8_t> payload,
                                           Checksum checksum = Checksum::Verify);

}  // namespace qel::cortex
