#include "redex/replication/acks.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "redex/manager.hpp"
#include "redex/replication/engine.hpp"
#include "redex/replication/runtime.hpp"

namespace qel::redex::replication {

namespace {

// An unplaced channel (no member list) is a local log: no member can acknowledge its entries, so
// asking for acknowledgements fails at once, before anything is appended.
std::optional<RedexError> unplaced_refusal(const ReplicationRuntime& runtime, size_t acks) {
    if (acks == 0 || !runtime.parts().members.empty()) return std::nullopt;
    return RedexError::channel(
        fmt::format("replication: '{}' is unplaced; no member can acknowledge its entries", runtime.parts().channel));
}

}  // namespace

std::shared_ptr<ReplicationRuntime> runtime_for(const Redex& redex, const RedexFile& file) {
    auto wiring = redex.replication_wiring();
    if (!wiring) return nullptr;
    auto h = wiring->runtimes->get(replication_channel_id(file.name()));
    return h ? runtime_of(**h) : nullptr;
}

rt::Task<Result<void, RedexError>> wait_acknowledged(std::shared_ptr<ReplicationRuntime> runtime, uint64_t seq,
                                                     size_t acks, uint64_t timeout_ms) {
    if (acks == 0) co_return Result<void, RedexError>{};
    if (auto refused = unplaced_refusal(*runtime, acks)) co_return std::unexpected(std::move(*refused));
    const uint64_t timeout_ns = timeout_ms > UINT64_MAX / 1'000'000 ? UINT64_MAX : timeout_ms * 1'000'000;
    if (co_await runtime->wait_acknowledged(seq, acks, timeout_ns)) co_return Result<void, RedexError>{};
    co_return std::unexpected(
        RedexError::channel(fmt::format("replication: {} of {} acknowledgements for seq {} within {} ms",
                                        runtime->acknowledgements(seq), acks, seq, timeout_ms)));
}

rt::Task<Result<std::optional<uint64_t>, RedexError>> append_batch_acked(std::shared_ptr<ReplicationRuntime> runtime,
                                                                         std::span<const Bytes> payloads, size_t acks,
                                                                         uint64_t timeout_ms) {
    if (auto refused = unplaced_refusal(*runtime, acks)) co_return std::unexpected(std::move(*refused));
    auto first = runtime->parts().file->append_batch(payloads);
    if (!first || !*first) co_return first;
    auto acked = co_await wait_acknowledged(runtime, **first + payloads.size() - 1, acks, timeout_ms);
    if (!acked) co_return std::unexpected(acked.error());
    co_return first;
}

rt::Task<Result<uint64_t, RedexError>> append_acked(std::shared_ptr<ReplicationRuntime> runtime, Bytes payload,
                                                    size_t acks, uint64_t timeout_ms) {
    if (auto refused = unplaced_refusal(*runtime, acks)) co_return std::unexpected(std::move(*refused));
    auto seq = runtime->parts().file->append(payload.span());
    if (!seq) co_return seq;
    auto acked = co_await wait_acknowledged(runtime, *seq, acks, timeout_ms);
    if (!acked) co_return std::unexpected(acked.error());
    co_return seq;
}

// ---- a leader's acknowledgements -------------------------------------------------------------------

bool ReplicationRuntime::committed(uint64_t seq) const { return seq < committed_end(); }

uint64_t ReplicationRuntime::committed_end() const {
    std::lock_guard g(peers_lock_);
    std::lock_guard e(epoch_lock_);
    return committed_end_locked();
}

uint64_t ReplicationRuntime::committed_end_locked() const {
    if (coordinator_->role() != ReplicationRole::Leader) return 0;
    const uint64_t epoch = epochs_.log_epoch;
    const uint64_t start = own_epoch_start_;
    // Its own copy counts only as far as it is on disk: a leader killed before its sync loses the
    // rest, and a majority counted with it would not hold the entry.
    std::vector<uint64_t> held{std::min(parts_.file->next_seq(), local_synced_next_.load(std::memory_order_acquire))};
    for (const auto& [id, p] : peers_)
        if (id != parts_.self && is_member(id) && p.following == parts_.self && p.following_epoch == epoch)
            held.push_back(p.next_seq);
    if (held.size() < majority()) return 0;
    std::sort(held.begin(), held.end(), std::greater<>());
    // Entries below `on_majority` are on a majority; they commit once one of this epoch is among them.
    const uint64_t on_majority = held[majority() - 1];
    return on_majority > start ? on_majority : 0;
}

void ReplicationRuntime::note_synced(uint64_t next_seq) noexcept {
    // What it cannot serve is not held.
    next_seq = std::min(next_seq, parts_.file->servable_next_seq());
    uint64_t cur = local_synced_next_.load(std::memory_order_acquire);
    while (cur < next_seq && !local_synced_next_.compare_exchange_weak(cur, next_seq, std::memory_order_acq_rel)) {
    }
    ack_notify_.notify_all();
}

void ReplicationRuntime::count_own_copy_in_memory() noexcept {
    // A file held in memory has no disk to wait for: what it holds is as kept as it gets.
    if (!parts_.file->is_persistent()) note_synced(parts_.file->next_seq());
}

rt::Task<void> ReplicationRuntime::sync_own_copy() {
    const uint64_t n = parts_.file->next_seq();
    if (local_synced_next_.load(std::memory_order_acquire) >= n) co_return;
    if (!parts_.file->is_persistent()) {
        note_synced(n);
        co_return;
    }
    // Inside the tick, not a task of its own: a task that outlived this runtime would keep its file,
    // and with it the channel directory, open after the runtime is gone.
    auto synced = co_await parts_.file->sync_async();
    if (synced) note_synced(n);
}

rt::Task<bool> ReplicationRuntime::wait_acknowledged(uint64_t seq, size_t acks, uint64_t timeout_ns) {
    const uint64_t deadline =
        rt::NodeClock::deadline_after(parts_.clock->monotonic_ns(), std::chrono::nanoseconds(timeout_ns));
    if (local_synced_next_.load(std::memory_order_acquire) <= seq) {
        // This node's own copy first: it counts toward the majority only once on disk.
        const uint64_t n = parts_.file->next_seq();
        auto synced = co_await parts_.file->sync_async();
        if (synced) note_synced(n);
    }
    for (;;) {
        auto notified = ack_notify_.notified();
        if (acknowledgements(seq) >= acks && committed(seq)) co_return true;
        if (parts_.clock->monotonic_ns() >= deadline) co_return false;
        // Woken by the next heartbeat, or after a short slice so the deadline is seen.
        const uint64_t slice = std::min<uint64_t>(deadline, parts_.clock->monotonic_ns() + interval_ns());
        auto self = shared_from_this();
        auto timer =
            rt::spawn(parts_.runtime, [](std::shared_ptr<ReplicationRuntime> s, uint64_t at) -> rt::Task<void> {
                co_await s->parts_.clock->sleep_until(at);
                s->ack_notify_.notify_all();
            }(self, slice));
        co_await notified.wait();
        timer.abort();
    }
}

}  // namespace qel::redex::replication
