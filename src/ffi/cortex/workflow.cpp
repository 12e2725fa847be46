// The workflow store: open (fresh or from a snapshot blob), snapshot, free, the task operations, the
// reads and the sequence wait. Only the opens and the wait use the cortex runtime; everything else
// runs on the calling thread. No JSON and no strings cross here: ids, statuses and counts travel as
// integers, the snapshot as bytes copied into the caller's buffer (full length always reported).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "cortex/workflow/adapter.hpp"
#include "ffi/cortex/handles.hpp"
#include "ffi/redex/handles.hpp"
#include "ffi/utility.hpp"
#include "qel.h"
#include "runtime/time.hpp"

using qel::cortex::WorkflowAdapter;
using qel::cortex::WorkflowStatus;
using qel::ffi::admit_tagged;
using qel::ffi::guarded;
using qel::ffi::has_kind;
using qel::ffi::kHandleClosed;
using qel::ffi::kInternal;
using qel::ffi::kNullPointer;
using qel::ffi::kOk;
namespace fc = qel::ffi::cortex;

struct WorkflowHandle final : qel::ffi::TaggedHandle<qel::ffi::HandleKind::Workflow, WorkflowAdapter> {
    using TaggedHandle::TaggedHandle;
};

namespace qel::ffi::cortex {

// The adapter of a live workflow handle, for the trigger engine's constructor; nullopt for NULL, a
// block of another kind (-1) or a closed handle (-8, through `closed`).
std::optional<WorkflowAdapter> workflow_adapter(WorkflowHandle* h, bool& closed) {
    closed = false;
    if (!has_kind(h, WorkflowHandle::kKind)) return std::nullopt;
    auto call = admit_tagged(h);
    if (!call) {
        closed = true;
        return std::nullopt;
    }
    return *h->state;
}

}  // namespace qel::ffi::cortex

namespace {

int32_t open_workflow(RedexHandle* redex, uint64_t origin_hash, int32_t persistent,
                      std::optional<std::vector<uint8_t>> blob, std::optional<uint64_t> last_seq,
                      WorkflowHandle** out) {
    auto call = admit_tagged(redex);
    if (!call) return kHandleClosed;
    std::shared_ptr<qel::redex::Redex> manager = *redex->state;
    std::optional<qel::Result<WorkflowAdapter, qel::cortex::CortexAdapterError>> opened;
    if (blob) {
        opened = fc::block_on(WorkflowAdapter::open_from_snapshot(std::move(manager), origin_hash, std::move(*blob),
                                                                  last_seq, persistent != 0));
    } else {
        opened = fc::block_on(WorkflowAdapter::open(std::move(manager), origin_hash, persistent != 0));
    }
    if (!opened || !*opened) return fc::kAdapter;
    *out = qel::ffi::new_tagged<WorkflowHandle>(std::move(**opened));
    return kOk;
}

// The frame of the single-handle exports: NULL or another kind -1, closed -8, then the body.
template <class Body>
int32_t on_workflow(WorkflowHandle* h, Body&& body) {
    if (!has_kind(h, WorkflowHandle::kKind)) return kNullPointer;
    return guarded<int32_t>(kInternal, [&]() -> int32_t {
        auto call = admit_tagged(h);
        if (!call) return kHandleClosed;
        return body(*h->state);
    });
}

template <class Op>
int32_t write_op(WorkflowHandle* h, uint64_t* out_seq, Op&& op) {
    if (out_seq == nullptr) return kNullPointer;
    return on_workflow(h, [&](const WorkflowAdapter& wf) -> int32_t {
        auto seq = op(wf);
        if (!seq) return fc::kAdapter;
        *out_seq = *seq;
        return kOk;
    });
}

// Enters a shard group: -1 for NULL or another kind, -8 for a freed group.
template <class Body>
int32_t with_group(ShardGroup* group, Body&& body) {
    if (!has_kind(group, ShardGroup::kKind)) return kNullPointer;
    auto call = admit_tagged(group);
    if (!call) return kHandleClosed;
    return body(*group->state);
}

qel::rt::Task<int32_t> timed_wait(WorkflowAdapter wf, uint64_t seq, uint32_t timeout_ms) {
    auto waited = co_await qel::rt::timeout(std::chrono::milliseconds(timeout_ms), wf.wait_for_seq(seq));
    if (!waited) {
        // A fold that reached the sequence at the deadline still counts.
        auto folded = wf.adapter()->folded_through();
        if (seq < wf.adapter()->start_seq() || (folded && *folded >= seq)) co_return kOk;
        co_return fc::kTimedOut;
    }
    co_return waited->reached ? kOk : fc::kFoldStopped;
}

void copy_ids(const std::vector<uint64_t>& ids, uint64_t* buf, size_t cap) {
    if (buf == nullptr) return;
    const size_t n = std::min(cap, ids.size());
    if (n != 0) std::memcpy(buf, ids.data(), n * sizeof(uint64_t));
}

}  // namespace

extern "C" {

QEL_EXPORT int32_t qel_workflow_adapter_open(RedexHandle* redex, uint64_t origin_hash, int32_t persistent,
                                             WorkflowHandle** out) {
    if (!has_kind(redex, RedexHandle::kKind) || out == nullptr) return kNullPointer;
    return guarded<int32_t>(
        kInternal, [&] { return open_workflow(redex, origin_hash, persistent, std::nullopt, std::nullopt, out); });
}

QEL_EXPORT int32_t qel_workflow_open_from_snapshot(RedexHandle* redex, uint64_t origin_hash, int32_t persistent,
                                                   const uint8_t* state_bytes, size_t state_len, uint64_t last_seq,
                                                   int32_t has_last_seq, WorkflowHandle** out) {
    if (!has_kind(redex, RedexHandle::kKind) || out == nullptr) return kNullPointer;
    if (state_bytes == nullptr && state_len != 0) return kNullPointer;
    return guarded<int32_t>(kInternal, [&]() -> int32_t {
        if (state_len > static_cast<size_t>(INT64_MAX)) return fc::kAdapter;
        // The blob is copied before the runtime is entered: the caller's buffer is not read afterwards.
        std::vector<uint8_t> blob(state_bytes, state_bytes + state_len);
        std::optional<uint64_t> last;
        if (has_last_seq != 0) last = last_seq;
        return open_workflow(redex, origin_hash, persistent, std::move(blob), last, out);
    });
}

QEL_EXPORT int32_t qel_workflow_snapshot(WorkflowHandle* handle, uint8_t* buf, size_t cap, size_t* out_len,
                                         uint64_t* out_last_seq, int32_t* out_has_last_seq) {
    if (out_len == nullptr || out_last_seq == nullptr || out_has_last_seq == nullptr) return kNullPointer;
    return on_workflow(handle, [&](const WorkflowAdapter& wf) -> int32_t {
        const auto snap = wf.snapshot();
        *out_len = snap.bytes.size();
        *out_last_seq = snap.last_seq.value_or(0);
        *out_has_last_seq = snap.last_seq ? 1 : 0;
        if (buf != nullptr) {
            const size_t n = std::min(cap, snap.bytes.size());
            if (n != 0) std::memcpy(buf, snap.bytes.data(), n);
        }
        return kOk;
    });
}

QEL_EXPORT void qel_workflow_adapter_free(WorkflowHandle* handle) { qel::ffi::release_tagged(handle); }

#define QEL_WORKFLOW_ONE(name, call)                                                                 \
    QEL_EXPORT int32_t qel_workflow_##name(WorkflowHandle* handle, uint64_t id, uint64_t* out_seq) { \
        return write_op(handle, out_seq, [&](const WorkflowAdapter& wf) { return wf.call; });        \
    }

QEL_WORKFLOW_ONE(submit, submit(id))
QEL_WORKFLOW_ONE(start, start(id))
QEL_WORKFLOW_ONE(wait, wait(id))
QEL_WORKFLOW_ONE(block, block(id))
QEL_WORKFLOW_ONE(complete, complete(id))
QEL_WORKFLOW_ONE(fail, fail(id))
QEL_WORKFLOW_ONE(advance, advance(id))
QEL_WORKFLOW_ONE(retry, retry(id))
QEL_WORKFLOW_ONE(delete, remove(id))
QEL_WORKFLOW_ONE(request_cancel, request_cancel(id))

#undef QEL_WORKFLOW_ONE

QEL_EXPORT int32_t qel_workflow_link(WorkflowHandle* handle, uint64_t parent, uint64_t child, uint64_t* out_seq) {
    return write_op(handle, out_seq, [&](const WorkflowAdapter& wf) { return wf.link(parent, child); });
}

QEL_EXPORT int32_t qel_workflow_fan_out(WorkflowHandle* handle, ShardGroup* group, uint64_t* out_seq) {
    if (group == nullptr || out_seq == nullptr) return kNullPointer;
    return on_workflow(handle, [&](const WorkflowAdapter& wf) -> int32_t {
        return with_group(group, [&](const ShardGroupIds& ids) -> int32_t {
            auto last = wf.fan_out(qel::cortex::ShardGroup{ids.shards, ids.reduce});
            if (!last) return fc::kAdapter;
            *out_seq = *last;
            return kOk;
        });
    });
}

QEL_EXPORT int32_t qel_workflow_get(WorkflowHandle* handle, uint64_t id, int32_t* out_found, uint32_t* out_step,
                                    int32_t* out_status, uint32_t* out_attempts) {
    if (out_found == nullptr || out_step == nullptr || out_status == nullptr || out_attempts == nullptr)
        return kNullPointer;
    return on_workflow(handle, [&](const WorkflowAdapter& wf) -> int32_t {
        auto task = wf.get(id);
        if (!task) {
            *out_found = 0;
            return kOk;
        }
        *out_found = 1;
        *out_step = task->step;
        *out_status = static_cast<int32_t>(task->status);
        *out_attempts = task->attempts;
        return kOk;
    });
}

QEL_EXPORT int32_t qel_workflow_is_cancel_requested(WorkflowHandle* handle, uint64_t id, int32_t* out) {
    if (out == nullptr) return kNullPointer;
    return on_workflow(handle, [&](const WorkflowAdapter& wf) -> int32_t {
        *out = wf.is_cancel_requested(id) ? 1 : 0;
        return kOk;
    });
}

QEL_EXPORT int32_t qel_workflow_status_counts(WorkflowHandle* handle, WorkflowStatusCounts* out) {
    if (out == nullptr) return kNullPointer;
    return on_workflow(handle, [&](const WorkflowAdapter& wf) -> int32_t {
        const auto c = wf.status_counts();
        *out = WorkflowStatusCounts{c.submitted, c.running, c.waiting, c.blocked, c.done, c.failed};
        return kOk;
    });
}

QEL_EXPORT int32_t qel_workflow_subtree(WorkflowHandle* handle, uint64_t id, uint64_t* buf, size_t cap,
                                        size_t* out_count) {
    if (out_count == nullptr) return kNullPointer;
    return on_workflow(handle, [&](const WorkflowAdapter& wf) -> int32_t {
        const auto ids = wf.subtree(id);
        *out_count = ids.size();
        copy_ids(ids, buf, cap);
        return kOk;
    });
}

QEL_EXPORT int32_t qel_workflow_try_join(WorkflowHandle* handle, ShardGroup* group, int32_t* out_kind,
                                         uint64_t* out_seq, uint64_t* failed_buf, size_t failed_cap,
                                         size_t* out_failed_count) {
    if (group == nullptr || out_kind == nullptr || out_seq == nullptr || out_failed_count == nullptr)
        return kNullPointer;
    return on_workflow(handle, [&](const WorkflowAdapter& wf) -> int32_t {
        return with_group(group, [&](const ShardGroupIds& ids) -> int32_t {
            auto joined = wf.try_join(qel::cortex::ShardGroup{ids.shards, ids.reduce});
            if (!joined) return fc::kAdapter;
            using Kind = qel::cortex::JoinOutcome::Kind;
            int32_t kind = QEL_JOIN_PENDING;
            switch (joined->kind) {
                case Kind::Submitted: kind = QEL_JOIN_SUBMITTED; break;
                case Kind::AlreadySubmitted: kind = QEL_JOIN_ALREADY_SUBMITTED; break;
                case Kind::Failed: kind = QEL_JOIN_FAILED; break;
                case Kind::Pending: kind = QEL_JOIN_PENDING; break;
            }
            const uint64_t seq = joined->seq;
            const std::vector<uint64_t>& failed = joined->failed;
            *out_seq = 0;
            *out_failed_count = 0;
            *out_kind = kind;
            if (kind == QEL_JOIN_SUBMITTED) *out_seq = seq;
            if (kind == QEL_JOIN_FAILED) {
                *out_failed_count = failed.size();
                copy_ids(failed, failed_buf, failed_cap);
            }
            return kOk;
        });
    });
}

QEL_EXPORT int32_t qel_workflow_wait_for_seq(WorkflowHandle* handle, uint64_t seq, uint32_t timeout_ms) {
    return on_workflow(handle, [&](const WorkflowAdapter& wf) -> int32_t {
        if (timeout_ms == 0) {
            qel::ffi::require_outside_runtime(qel::ffi::Family::Cortex);
            return wf.wait_for_seq_blocking(seq).reached ? kOk : fc::kFoldStopped;
        }
        auto r = fc::block_on(timed_wait(wf, seq, timeout_ms));
        return r ? *r : kInternal;
    });
}

}  // extern "C"
