#pragma once
// WorkflowAdapter: the workflow model over "cortex/workflow": task lifecycles, lineage and
// cancellation requests. Writes append and return at once; reads see what the fold has applied.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "cortex/model.hpp"
#include "cortex/workflow/shards.hpp"
#include "cortex/workflow/state.hpp"

namespace qel::cortex {

class WorkflowAdapter : public ModelHandle<WorkflowState> {
public:
    WorkflowAdapter() = default;
    explicit WorkflowAdapter(ModelHandle<WorkflowState> h)
        : ModelHandle<WorkflowState>(std::move(h)), joins_(std::make_shared<JoinLedger>()) {}

    static rt::Task<Result<WorkflowAdapter, CortexAdapterError>> open(std::shared_ptr<redex::Redex> redex,
                                                                      uint64_t origin_hash, bool persistent = false);
    static rt::Task<Result<WorkflowAdapter, CortexAdapterError>> open_from_snapshot(std::shared_ptr<redex::Redex> redex,
                                                                                    uint64_t origin_hash,
                                                                                    std::vector<uint8_t> state_bytes,
                                                                                    std::optional<uint64_t> last_seq,
                                                                                    bool persistent = false);
    static Result<WorkflowAdapter, CortexAdapterError> open_blocking(const std::shared_ptr<redex::Redex>& redex,
                                                                     uint64_t origin_hash, bool persistent = false);
    static Result<WorkflowAdapter, CortexAdapterError> open_from_snapshot_blocking(
        const std::shared_ptr<redex::Redex>& redex, uint64_t origin_hash, std::span<const uint8_t> state_bytes,
        std::optional<uint64_t> last_seq, bool persistent = false);

    Result<uint64_t, CortexAdapterError> submit(uint64_t id) const;
    Result<uint64_t, CortexAdapterError> transition(uint64_t id, WorkflowStatus status) const;
    Result<uint64_t, CortexAdapterError> start(uint64_t id) const { return transition(id, WorkflowStatus::Running); }
    Result<uint64_t, CortexAdapterError> wait(uint64_t id) const { return transition(id, WorkflowStatus::Waiting); }
    Result<uint64_t, CortexAdapterError> block(uint64_t id) const { return transition(id, WorkflowStatus::Blocked); }
    Result<uint64_t, CortexAdapterError> complete(uint64_t id) const { return transition(id, WorkflowStatus::Done); }
    Result<uint64_t, CortexAdapterError> fail(uint64_t id) const { return transition(id, WorkflowStatus::Failed); }
    Result<uint64_t, CortexAdapterError> advance(uint64_t id) const;
    Result<uint64_t, CortexAdapterError> retry(uint64_t id) const;
    Result<uint64_t, CortexAdapterError> remove(uint64_t id) const;
    Result<uint64_t, CortexAdapterError> request_cancel(uint64_t id) const;
    Result<uint64_t, CortexAdapterError> link(uint64_t parent, uint64_t child) const;

    std::optional<WorkflowTaskState> get(uint64_t id) const;
    bool is_cancel_requested(uint64_t id) const;
    std::vector<uint64_t> subtree(uint64_t id) const;
    WorkflowStatusCounts status_counts() const;

    // Submits every shard in the group's order and returns the last submit's sequence (0 for no
    // shards, nothing written). Stops at the first failed append; earlier records stay.
    Result<uint64_t, CortexAdapterError> fan_out(const ShardGroup& group) const;
    // First match wins: the reduce known to the state, or submitted by an earlier join and not yet
    // consumed by the fold -> AlreadySubmitted; a shard failed -> Failed; every shard done (or none)
    // -> the reduce is submitted; else Pending. Fails only when the reduce's append fails.
    Result<JoinOutcome, CortexAdapterError> try_join(const ShardGroup& group) const;

private:
    // Shared by every copy of this adapter.
    std::shared_ptr<JoinLedger> joins_;
};

}  // namespace qel::cortex
