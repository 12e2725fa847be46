// Repairing a member's damaged entries from the others (runtime.hpp, Repair).
//
// The file names the entries it numbers but cannot serve (RedexFile::unreadable_seqs: records that
// failed their checksum at open, entries that failed it at a read, and what the scrub finds). At every
// tick a member whose log is the leader's (a verified replica, or the leader itself) asks one member
// that holds the lowest such entry verified for it: a replica its leader first and then, in turn, the
// members following that leader in its epoch that reported holding it; a leader the members following
// it. The answer's entries from that seq on that are still unreadable here are written back in place
// (RedexFile::repair_entry) and counted. Only one repair request is outstanding; one unanswered for 2
// intervals is given up and the next member is asked.

#include <fmt/format.h>

#include "redex/replication/runtime.hpp"

namespace qel::redex::replication {

rt::Task<void> ReplicationRuntime::repair_tick() {
    const uint64_t now = parts_.clock->monotonic_ns();
    {
        std::lock_guard f(flow_lock_);
        if (repair_ && now - repair_->sent_ns < 2 * interval_ns()) co_return;
        if (repair_) {
            ++repair_attempt_;
            repair_.reset();
        }
    }
    // The scrub: a slice of the log checked against its checksums per tick, round and round.
    {
        auto [next, found] = parts_.file->scrub(scrub_cursor_, kScrubEntriesPerTick);
        scrub_cursor_ = next;
        parts_.metrics->scrub_found_total.fetch_add(found, std::memory_order_relaxed);
    }
    const auto bad = parts_.file->unreadable_seqs(0, UINT64_MAX);
    if (bad.empty()) co_return;
    const uint64_t seq = bad.front();
    const ReplicationRole role = coordinator_->role();
    std::vector<uint64_t> helpers;
    uint64_t leader = 0, epoch = 0;
    {
        std::lock_guard g(peers_lock_);
        if (role == ReplicationRole::Leader) {
            std::lock_guard e(epoch_lock_);
            leader = parts_.self;
            epoch = epochs_.log_epoch;
        } else if (role == ReplicationRole::Replica) {
            const auto f = follow_locked();
            if (!f) co_return;
            std::lock_guard fl(flow_lock_);
            if (!verified_flow_locked(f->first, f->second)) co_return;
            leader = f->first;
            epoch = f->second;
            if (auto it = peers_.find(leader); it != peers_.end() && live(it->second, now) && it->second.next_seq > seq)
                helpers.push_back(leader);
        } else {
            co_return;
        }
        for (const auto& [id, p] : peers_)
            if (id != parts_.self && id != leader && is_member(id) && live(p, now) && p.following == leader &&
                p.following_epoch == epoch && p.next_seq > seq)
                helpers.push_back(id);
    }
    if (helpers.empty()) co_return;
    SyncRequest rq;
    rq.channel_id = parts_.channel_id;
    rq.budget_class = parts_.config.budget_class;
    rq.from_seq = seq;
    rq.max_bytes = kRepairMaxBytes;
    rq.nonce = parts_.random();
    uint64_t peer = 0;
    {
        std::lock_guard f(flow_lock_);
        peer = helpers[repair_attempt_ % helpers.size()];
        repair_ = RepairFetch{peer, rq.nonce, seq, leader, epoch, now};
    }
    if (peer != leader) {
        rq.via_leader = leader;
        rq.via_epoch = epoch;
    }
    pending_.record(peer, rq.nonce, now);
    (void)co_await out_->send_sync_request(peer, rq);
}

bool ReplicationRuntime::take_repair_reject(uint64_t from, const SyncReject& m) {
    std::lock_guard f(flow_lock_);
    if (!repair_ || repair_->peer != from || repair_->nonce != m.nonce) return false;
    (void)pending_.take(from, m.nonce, parts_.clock->monotonic_ns());
    repair_.reset();
    ++repair_attempt_;
    return true;
}

rt::Task<bool> ReplicationRuntime::take_repair_response(uint64_t from, const SyncResponse& m) {
    std::optional<RepairFetch> fetch;
    {
        std::lock_guard f(flow_lock_);
        if (!repair_ || repair_->peer != from || repair_->nonce != m.nonce) co_return false;
        fetch = repair_;
        repair_.reset();
    }
    // Only from the log it asked for: the leader's own, or a member's that follows that leader in
    // that epoch, below what that member holds as the leader's.
    {
        std::lock_guard g(peers_lock_);
        const ReplicationRole role = coordinator_->role();
        if (role == ReplicationRole::Leader) {
            std::lock_guard e(epoch_lock_);
            if (fetch->leader != parts_.self || epochs_.log_epoch != fetch->epoch) co_return true;
        } else {
            const auto f = follow_locked();
            if (role != ReplicationRole::Replica || !f || f->first != fetch->leader || f->second != fetch->epoch)
                co_return true;
        }
    }
    uint64_t held = UINT64_MAX;
    if (from != fetch->leader) {
        if (!m.epochs || m.epochs->leader_epoch != fetch->epoch) co_return true;
        held = m.epochs->next_seq;
    }
    if (m.entries.empty() || m.entries.front().seq != fetch->seq) {
        std::lock_guard f(flow_lock_);
        ++repair_attempt_;
        co_return true;
    }
    std::vector<SyncEntry> entries;
    for (const auto& e : m.entries) {
        if (e.seq >= held) break;
        entries.push_back(e);
    }
    auto [written, error] = co_await repair_entries_async(parts_.runtime, parts_.file, std::move(entries));
    parts_.metrics->repaired_total.fetch_add(written, std::memory_order_relaxed);
    if (!error.empty()) {
        std::lock_guard f(flow_lock_);
        ++repair_attempt_;
        last_repair_error_ = error;
    }
    // The servable prefix may have grown: say so at once (acknowledgements count it).
    if (written > 0) {
        if (coordinator_->role() == ReplicationRole::Leader) note_synced(parts_.file->next_seq());
        co_await send_heartbeats();
    }
    co_return true;
}

}  // namespace qel::redex::replication
