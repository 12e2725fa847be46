// Outside readers of a channel placed "standard" (runtime.hpp, Outside readers): a node outside the
// list it holds follows the members' log, and what answers it.
#include <algorithm>

#include <fmt/format.h>

#include "redex/replication/runtime.hpp"

namespace qel::redex::replication {

std::vector<uint64_t> ReplicationRuntime::outside_sources() const {
    std::vector<uint64_t> out;
    for (uint64_t m : parts_.members)
        if (m != parts_.self && std::ranges::find(out, m) == out.end()) out.push_back(m);
    for (uint64_t a : parts_.audience)
        if (a != parts_.self && std::ranges::find(out, a) == out.end()) out.push_back(a);
    return out;
}

rt::Task<void> ReplicationRuntime::read_outside(uint64_t now) {
    if (!outside_.stopped.empty()) co_return;
    if (outside_.nonce != 0) {
        if (now - std::min(now, outside_.sent_ns) < 2 * interval_ns()) co_return;
        // Unanswered: the source is gone or does not hold the channel; the next one is asked.
        outside_.nonce = 0;
        ++outside_.source;
    }
    co_await ask_outside(now);
}

rt::Task<void> ReplicationRuntime::ask_outside(uint64_t now) {
    const auto sources = outside_sources();
    if (sources.empty()) co_return;
    const uint64_t n = parts_.file->next_seq();
    if (!outside_.verified && n == 0) outside_.verified = true;  // nothing to compare
    // The first answer is checked against what this node already holds (its last entry): a log kept
    // from an earlier open, or taken under a list that lost since, must be the one the members hold.
    outside_.verify_seq = outside_.verified ? std::nullopt : std::optional<uint64_t>(n - 1);
    SyncRequest rq;
    rq.channel_id = parts_.channel_id;
    rq.budget_class = parts_.config.budget_class;
    rq.max_bytes = kInitialMaxBytes;
    rq.from_seq = outside_.verify_seq.value_or(n);
    // A source it holds no session with fails at once: the next is tried in the same tick.
    for (size_t tried = 0; tried < sources.size(); ++tried, ++outside_.source) {
        const uint64_t peer = sources[outside_.source % sources.size()];
        rq.nonce = parts_.random() | 1;
        outside_.nonce = rq.nonce;
        outside_.peer = peer;
        outside_.sent_ns = now;
        if (co_await out_->send_sync_request(peer, rq)) co_return;
    }
    outside_.nonce = 0;
}

rt::Task<void> ReplicationRuntime::on_outside_answer(uint64_t from, const MessageBody& message) {
    const auto* rs = std::get_if<SyncResponse>(&message);
    const auto* rj = std::get_if<SyncReject>(&message);
    if ((!rs && !rj) || outside_.nonce == 0 || from != outside_.peer) co_return;
    if ((rs ? rs->nonce : rj->nonce) != outside_.nonce) co_return;
    outside_.nonce = 0;
    const uint64_t now = parts_.clock->monotonic_ns();
    if (rj) {
        if (rj->reason == RejectReason::SkipAhead && rj->resume_seq > parts_.file->next_seq()) {
            // The source keeps nothing below `resume_seq`: the log goes on from there.
            if (!skip_replica_to(*parts_.file, rj->resume_seq)) co_return;
            outside_.verified = true;
            co_await ask_outside(now);
            co_return;
        }
        // Not the leader, or too busy now: the next source at the next tick.
        ++outside_.source;
        co_return;
    }
    if (outside_.verify_seq && (rs->entries.empty() || rs->entries.front().seq < *outside_.verify_seq)) {
        // Nothing to compare with (the source holds, or has committed, no more than this node).
        ++outside_.source;
        co_return;
    }
    // A source that no longer keeps the entry compared is trusted, as a replica trusts its leader.
    if (outside_.verify_seq && rs->entries.front().seq > *outside_.verify_seq) outside_.verify_seq.reset();
    auto resp = std::make_shared<const SyncResponse>(*rs);
    auto o =
        co_await apply_sync_response_async(parts_.runtime, parts_.file, resp, parts_.channel_id, outside_.verify_seq);
    if (o.kind == ApplyKind::Behind && rs->first_seq == rs->first_retained) {
        // The source keeps nothing below its first retained entry: the log goes on from there.
        if (!skip_replica_to(*parts_.file, o.skip_to)) co_return;
        outside_.verified = true;
        outside_.verify_seq.reset();
        o = co_await apply_sync_response_async(parts_.runtime, parts_.file, resp, parts_.channel_id);
    }
    switch (o.kind) {
        case ApplyKind::Applied: {
            const size_t checked = outside_.verify_seq ? 1 : 0;
            if (outside_.verify_seq) outside_.verified = true;
            if (rs->entries.size() > checked)
                co_await ask_outside(now);  // more may wait
            else
                ++outside_.source;  // nothing more here now: another source may have more
            break;
        }
        case ApplyKind::Diverged:
            outside_.stopped = fmt::format(
                "this node's copy of '{}' differs from the log of its members {} at seq {}: it reads no more",
                parts_.channel, members_text(parts_.members), o.diverged_seq);
            outside_stop_text_.store(std::make_shared<const std::string>(outside_.stopped), std::memory_order_release);
            parts_.metrics->outside_stopped_total.fetch_add(1, std::memory_order_relaxed);
            break;
        default: ++outside_.source; break;
    }
}

bool ReplicationRuntime::admit_outside_reader(uint64_t from, uint64_t now) {
    std::lock_guard g(serving_lock_);
    const uint64_t window = kOutsideReaderWindowIntervals * interval_ns();
    std::erase_if(outside_served_, [&](const auto& kv) {
        if (now - std::min(now, kv.second) < window || kv.first == from) return false;
        serving_.erase(kv.first);
        return true;
    });
    if (!outside_served_.contains(from) && outside_served_.size() >= kMaxOutsideReaders) return false;
    outside_served_[from] = now;
    return true;
}

rt::Task<void> ReplicationRuntime::on_outside_request(uint64_t from, const SyncRequest& m) {
    SyncReject refusal;
    refusal.channel_id = parts_.channel_id;
    refusal.from_seq = m.from_seq;
    refusal.nonce = m.nonce;
    refusal.reason = RejectReason::NotLeader;
    // Only what is committed (a leader's tail above its commit, or a replica's, may yet be dropped):
    // a leader's own commit point, a replica's as its leader last said it; an outside reader serves
    // what it took in, which was committed when it came.
    const bool member = is_member(parts_.self);
    uint64_t end = 0;
    if (!member) {
        if (outside_.stopped.empty()) end = parts_.file->next_seq();
    } else if (!members_agreed()) {
    } else if (coordinator_->role() == ReplicationRole::Leader) {
        end = committed_end();
    } else {
        end = replica_committed_end();
    }
    if (end == 0 || m.via_leader != 0) {
        (void)co_await out_->send_sync_reject(from, std::move(refusal));
        co_return;
    }
    if (!admit_outside_reader(from, parts_.clock->monotonic_ns())) {
        refusal.reason = RejectReason::Throttled;
        (void)co_await out_->send_sync_reject(from, std::move(refusal));
        co_return;
    }
    co_await serve_log(from, m, end, member && coordinator_->role() == ReplicationRole::Leader);
}

uint64_t ReplicationRuntime::replica_committed_end() {
    std::lock_guard g(peers_lock_);
    const auto f = follow_locked();
    std::lock_guard fl(flow_lock_);
    if (coordinator_->role() != ReplicationRole::Replica || !f || !verified_flow_locked(f->first, f->second)) return 0;
    auto it = peers_.find(f->first);
    if (it == peers_.end() || it->second.log_epoch != f->second) return 0;
    return std::min(synced_next_, it->second.committed);
}

}  // namespace qel::redex::replication
