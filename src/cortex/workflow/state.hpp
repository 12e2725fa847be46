#pragma once
// The workflow model's state and its fold: task lifecycles (status, step cursor, attempts), lineage
// edges and cancellation requests. Only transition, advance and retry need an existing record; link,
// request_cancel and delete act on ids whether or not a record exists.

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.hpp"
#include "cortex/events.hpp"
#include "redex/error.hpp"

namespace qel::cortex {

struct WorkflowTaskState {
    uint32_t step = 0;
    WorkflowStatus status = WorkflowStatus::Submitted;
    uint32_t attempts = 0;
    friend bool operator==(const WorkflowTaskState&, const WorkflowTaskState&) = default;
};

struct WorkflowStatusCounts {
    uint64_t submitted = 0;
    uint64_t running = 0;
    uint64_t waiting = 0;
    uint64_t blocked = 0;
    uint64_t done = 0;
    uint64_t failed = 0;
    friend bool operator==(const WorkflowStatusCounts&, const WorkflowStatusCounts&) = default;
};

// Done and failed: a transition no longer changes the status.
constexpr bool is_terminal(WorkflowStatus s) noexcept {
    return s == WorkflowStatus::Done || s == WorkflowStatus::Failed;
}

struct WorkflowState {
    std::unordered_map<uint64_t, WorkflowTaskState> records;
    std::unordered_set<uint64_t> cancel_requested;
    // Parent -> children in link order, without duplicates; a list may be empty.
    std::unordered_map<uint64_t, std::vector<uint64_t>> children;
    // Child -> the parent of the latest link that named it.
    std::unordered_map<uint64_t, uint64_t> parent_of;

    void apply(const workflow::Event& e);

    std::optional<WorkflowTaskState> get(uint64_t id) const;
    bool is_cancel_requested(uint64_t id) const { return cancel_requested.contains(id); }
    // `id`, then its descendants breadth-first in order of discovery, each once. `id` itself is not
    // marked visited, so a cycle back to it lists it again (1 <-> 2 gives [1, 2, 1]).
    std::vector<uint64_t> subtree(uint64_t id) const;
    WorkflowStatusCounts status_counts() const;
};

// One entry of "cortex/workflow": the record check, then the event applied; a refused record
// changes nothing.
// `checksum` Sealed: a record this process built itself (see check_record).
Result<void, redex::RedexError> fold_workflow(WorkflowState& state, uint64_t redex_seq,
                                              std::span<const uint8_t> payload, Checksum checksum = Checksum::Verify);

}  // namespace qel::cortex
