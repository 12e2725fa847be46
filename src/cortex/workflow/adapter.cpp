#include "cortex/workflow/adapter.hpp"

namespace qel::cortex {

namespace {

rt::Task<Result<WorkflowAdapter, CortexAdapterError>> open_workflow(std::shared_ptr<redex::Redex> redex,
                                                                    uint64_t origin, bool persistent,
                                                                    WorkflowState state, uint64_t counter,
                                                                    StartPosition start) {
    auto opening = open_model<WorkflowState>(std::move(redex), Model::Workflow, origin, persistent, std::move(state),
                                             counter, start, fold_workflow);
    auto h = co_await std::move(opening);
    if (!h) co_return std::unexpected(std::move(h.error()));
    co_return WorkflowAdapter(std::move(*h));
}

}  // namespace

rt::Task<Result<WorkflowAdapter, CortexAdapterError>> WorkflowAdapter::open(std::shared_ptr<redex::Redex> redex,
                                                                            uint64_t origin_hash, bool persistent) {
    return open_workflow(std::move(redex), origin_hash, persistent, WorkflowState{}, 0,
                         StartPosition::from_beginning());
}

rt::Task<Result<WorkflowAdapter, CortexAdapterError>> WorkflowAdapter::open_from_snapshot(
    std::shared_ptr<redex::Redex> redex, uint64_t origin_hash, std::vector<uint8_t> state_bytes,
    std::optional<uint64_t> last_seq, bool persistent) {
    auto restored = restore_model<WorkflowState>(Model::Workflow, state_bytes, last_seq, decode_workflow_state);
    if (!restored) co_return std::unexpected(std::move(restored.error()));
    auto opening = open_workflow(std::move(redex), origin_hash, persistent, std::move(restored->state),
                                 restored->counter, restored->start);
    co_return co_await std::move(opening);
}

Result<WorkflowAdapter, CortexAdapterError> WorkflowAdapter::open_blocking(const std::shared_ptr<redex::Redex>& redex,
                                                                           uint64_t origin_hash, bool persistent) {
    return block_on_open(redex, open(redex, origin_hash, persistent));
}

Result<WorkflowAdapter, CortexAdapterError> WorkflowAdapter::open_from_snapshot_blocking(
    const std::shared_ptr<redex::Redex>& redex, uint64_t origin_hash, std::span<const uint8_t> state_bytes,
    std::optional<uint64_t> last_seq, bool persistent) {
    return block_on_open(
        redex, open_from_snapshot(redex, origin_hash, std::vector<uint8_t>(state_bytes.begin(), state_bytes.end()),
                                  last_seq, persistent));
}

Result<uint64_t, CortexAdapterError> WorkflowAdapter::submit(uint64_t id) const {
    return write(workflow::Event{workflow::Submit{id}});
}
Result<uint64_t, CortexAdapterError> WorkflowAdapter::transition(uint64_t id, WorkflowStatus status) const {
    return write(workflow::Event{workflow::Transition{id, status}});
}
Result<uint64_t, CortexAdapterError> WorkflowAdapter::advance(uint64_t id) const {
    return write(workflow::Event{workflow::Advance{id}});
}
Result<uint64_t, CortexAdapterError> WorkflowAdapter::retry(uint64_t id) const {
    return write(workflow::Event{workflow::Retry{id}});
}
Result<uint64_t, CortexAdapterError> WorkflowAdapter::remove(uint64_t id) const {
    return write(workflow::Event{workflow::Delete{id}});
}
Result<uint64_t, CortexAdapterError> WorkflowAdapter::request_cancel(uint64_t id) const {
    return write(workflow::Event{workflow::RequestCancel{id}});
}
Result<uint64_t, CortexAdapterError> WorkflowAdapter::link(uint64_t parent, uint64_t child) const {
    return write(workflow::Event{workflow::Link{parent, child}});
}

std::optional<WorkflowTaskState> WorkflowAdapter::get(uint64_t id) const {
    return adapter_->with_read([id](const WorkflowState& s, std::optional<uint64_t>) { return s.get(id); });
}

bool WorkflowAdapter::is_cancel_requested(uint64_t id) const {
    return adapter_->with_read(
        [id](const WorkflowState& s, std::optional<uint64_t>) { return s.is_cancel_requested(id); });
}

std::vector<uint64_t> WorkflowAdapter::subtree(uint64_t id) const {
    return adapter_->with_read([id](const WorkflowState& s, std::optional<uint64_t>) { return s.subtree(id); });
}

WorkflowStatusCounts WorkflowAdapter::status_counts() const {
    return adapter_->with_read([](const WorkflowState& s, std::optional<uint64_t>) { return s.status_counts(); });
}

}  // namespace qel::cortex
