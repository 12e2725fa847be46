// Serving the log: a leader answering its replicas' requests (paced), heartbeating the members
// behind, and a member serving the log it verified against a leader (runtime.hpp, Flow).

#include "redex/replication/runtime.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qel::redex::replication {

namespace {

// Moves the events below `end` into `resp` as its entries; what the response costs the serving
// budget so far (47 bytes besides the entries, each its payload and 12).
uint64_t take_entries(SyncResponse& resp, std::vector<RedexEvent>& events, uint64_t end = UINT64_MAX) {
    uint64_t cost = 47;
    for (auto& ev : events) {
        if (ev.seq() >= end) break;
        cost += ev.payload.size() + 12;
        resp.entries.push_back({ev.seq(), std::move(ev.payload)});
    }
    return cost;
}

}  // namespace

Result<ReplicationRuntime::AppendOnce, RedexError> ReplicationRuntime::append_once(const DedupId& id,
                                                                                   std::span<const Bytes> payloads) {
    if (payloads.empty()) return std::unexpected(RedexError::channel("append_once: a write of no entries"));
    std::lock_guard g(append_once_lock_);
    // Leading first: a member takes entries from another leader only while it does not lead, so
    // what the table holds now stays what it holds until the append below.
    if (auto lead = parts_.file->await_leadership(); !lead) return std::unexpected(lead.error());
    if (auto seq = dedup_ids_.find(id); seq && *seq < parts_.file->next_seq()) return AppendOnce{*seq, true};
    // Set before the entries can be read, cleared once their id is recorded: serve() reads it after
    // reading the entries, so a response either stops short of them or carries their id.
    unmarked_from_.store(parts_.file->next_seq(), std::memory_order_seq_cst);
    auto first = parts_.file->append_batch(payloads);
    if (first && after_append_for_test_) after_append_for_test_(**first);
    if (first) (void)dedup_ids_.record(**first, id);
    unmarked_from_.store(UINT64_MAX, std::memory_order_seq_cst);
    if (!first) return std::unexpected(first.error());
    return AppendOnce{**first, false};
}

rt::Task<void> ReplicationRuntime::heartbeat_behind() {
    if (coordinator_->role() != ReplicationRole::Leader) co_return;
    // A copy in memory counts at once. A persistent one waits for the tick: an acknowledged append
    // syncs it itself, and a sync per growth besides would double the fsyncs of every such append.
    count_own_copy_in_memory();
    const uint64_t n = parts_.file->next_seq();
    std::vector<uint64_t> behind;
    Heartbeat hb;
    {
        std::lock_guard g(peers_lock_);
        std::lock_guard e(epoch_lock_);
        for (uint64_t m : parts_.members)
            if (m != parts_.self)
                if (auto it = peers_.find(m); it != peers_.end() && it->second.next_seq < n) behind.push_back(m);
        hb = heartbeat_locked(n, ReplicationRole::Leader);
    }
    for (uint64_t m : behind) (void)co_await out_->send_heartbeat(m, hb);
}

std::vector<DedupMark> ReplicationRuntime::marks_for(uint64_t member, uint64_t from_seq, uint64_t end) {
    // Also those of the previous response to this member: a response whose tail was lost is applied
    // from its head, which carries no ids.
    uint64_t lo = from_seq;
    {
        std::lock_guard g(serving_lock_);
        if (auto it = serving_.find(member);
            it != serving_.end() && it->second.last_from_seq && *it->second.last_from_seq < from_seq)
            lo = *it->second.last_from_seq;
    }
    return dedup_ids_.between(lo, end, kMaxDedupMarks);
}

uint64_t ReplicationRuntime::serving_pause(uint64_t from, uint64_t from_seq, size_t response_bytes) {
    const size_t fragments =
        response_bytes <= kMaxEventBytes ? 1 : (response_bytes + kMaxFragmentChunk - 1) / kMaxFragmentChunk;
    std::lock_guard g(serving_lock_);
    Serving& s = serving_[from];
    if (s.last_from_seq == from_seq && s.last_fragmented)
        s.slowness = std::min(s.slowness + 1, kMaxSlowness);
    else if (s.last_from_seq && from_seq > *s.last_from_seq && s.slowness > 0)
        --s.slowness;
    s.last_from_seq = from_seq;
    s.last_fragmented = fragments > 1;
    const size_t pauses = fragments > 1 ? (fragments - 1) / kFragmentBurst : 0;
    uint64_t pause = kBurstPauseNs << s.slowness;
    // The member served hears no heartbeat while its response leaves (nothing may come between the
    // fragments of one message): keep the pauses within an interval.
    if (pauses > 0) pause = std::max<uint64_t>(std::min<uint64_t>(pause, interval_ns() / pauses), kBurstPauseNs / 4);
    return pause;
}

rt::Task<void> ReplicationRuntime::on_request(uint64_t from, const SyncRequest& m) {
    if (coordinator_->role() != ReplicationRole::Leader && m.via_leader != 0) {
        co_await serve_as_member(from, m);
        co_return;
    }
    co_await serve_log(from, m, UINT64_MAX, true);
}

rt::Task<void> ReplicationRuntime::serve_log(uint64_t from, const SyncRequest& m, uint64_t end, bool as_leader) {
    auto reject = [&](RejectReason reason, std::string text, uint64_t resume) {
        SyncReject r;
        r.channel_id = parts_.channel_id;
        r.from_seq = m.from_seq;
        r.reason = reason;
        r.resume_seq = resume;
        r.nonce = m.nonce;
        r.text = std::move(text);
        return r;
    };
    // A refusal is named, not a temporary of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
    SyncReject refusal;
    if (as_leader && coordinator_->role() != ReplicationRole::Leader) {
        refusal = reject(RejectReason::NotLeader, "", 0);
        (void)co_await out_->send_sync_reject(from, std::move(refusal));
        co_return;
    }
    CatchupRequest req{m.channel_id, m.from_seq, m.max_bytes, m.nonce, m.budget_class};
    auto read = parts_.file->read_since(req, parts_.channel_id);
    // An entry this leader holds but cannot read (its checksum fails, or it is missing inside the
    // retained range) is not a reason to skip: the replica keeps its log and asks again later.
    std::optional<std::string> unservable;
    if (!read && (read.error().kind == CatchupError::Kind::ChecksumMismatch ||
                  read.error().kind == CatchupError::Kind::HardCeiling))
        unservable = read.error().message;
    else if (read && !read->events.empty() && read->events.front().seq() != m.from_seq &&
             m.from_seq >= read->first_retained)
        unservable = "not held";
    if (unservable) {
        parts_.metrics->unservable_total.fetch_add(1, std::memory_order_relaxed);
        refusal =
            reject(RejectReason::Unservable, fmt::format("leader cannot serve seq {}: {}", m.from_seq, *unservable), 0);
        (void)co_await out_->send_sync_reject(from, std::move(refusal));
        co_return;
    }
    if (!read) {
        const auto reason = read.error().kind == CatchupError::Kind::ChannelMismatch ? RejectReason::ChannelMismatch
                                                                                     : RejectReason::SkipAhead;
        refusal = reject(reason, read.error().message, parts_.file->first_retained_seq());
        (void)co_await out_->send_sync_reject(from, std::move(refusal));
        co_return;
    }
    // Entries of a write whose id is being recorded right now go with a later response.
    if (const uint64_t unmarked = unmarked_from_.load(std::memory_order_seq_cst); unmarked != UINT64_MAX)
        std::erase_if(read->events, [unmarked](const auto& ev) { return ev.seq() >= unmarked; });
    SyncResponse resp;
    resp.channel_id = parts_.channel_id;
    resp.first_seq = read->events.empty() ? m.from_seq : read->events.front().seq();
    resp.first_retained = read->first_retained;
    resp.nonce = m.nonce;
    {
        std::lock_guard e(epoch_lock_);
        resp.epochs = EpochRanges{epochs_.log_epoch, parts_.file->next_seq(), entry_epochs_.pairs()};
    }
    const uint64_t cost = take_entries(resp, read->events, end);
    if (as_leader && coordinator_->role() != ReplicationRole::Leader) {
        refusal = reject(RejectReason::NotLeader, "", 0);
        (void)co_await out_->send_sync_reject(from, std::move(refusal));
        co_return;
    }
    refusal = reject(RejectReason::Throttled, "", 0);
    co_await send_served(from, m, std::move(resp), cost, std::move(refusal));
}

rt::Task<void> ReplicationRuntime::send_served(uint64_t from, const SyncRequest& m, SyncResponse resp, uint64_t cost,
                                               SyncReject throttled) {
    resp.dedup = marks_for(from, m.from_seq, resp.entries.empty() ? m.from_seq : resp.entries.back().seq + 1);
    cost += resp.dedup.size() * 24;
    // A member whose lane already holds responses (one on the wire, one waiting) is asked to wait as
    // the budget would ask it, rather than have responses pile up behind a slow path.
    if (!out_->has_room(from) || !budget_->admit(cost, m.budget_class, parts_.clock->monotonic_ns())) {
        (void)co_await out_->send_sync_reject(from, std::move(throttled));
        co_return;
    }
    parts_.metrics->sync_bytes_total.fetch_add(cost, std::memory_order_relaxed);
    const uint64_t pause = serving_pause(from, m.from_seq, static_cast<size_t>(cost) + 16);
    // Sent by the member's lane (outbox.hpp): the loop goes on ticking, and heartbeating the other members, while the
    // response leaves. The refund is named, not a temporary of the co_await expression (see the g++ 12 note in
    // runtime/runtime.hpp).
    Outbox::Done refund = [budget = budget_, cost](const SendResult& sent) {
        if (!sent) budget->refund(cost);
    };
    co_await out_->send_sync_response(from, std::move(resp), pause, std::move(refund));
}

rt::Task<void> ReplicationRuntime::serve_as_member(uint64_t from, const SyncRequest& m) {
    SyncReject refusal;
    refusal.channel_id = parts_.channel_id;
    refusal.from_seq = m.from_seq;
    refusal.reason = RejectReason::NotLeader;
    refusal.nonce = m.nonce;
    uint64_t held = 0;
    bool ok = false;
    {
        std::lock_guard g(peers_lock_);
        const auto f = follow_locked();
        std::lock_guard fl(flow_lock_);
        ok = coordinator_->role() == ReplicationRole::Replica && f && f->first == m.via_leader &&
             f->second == m.via_epoch && verified_flow_locked(f->first, f->second);
        held = synced_next_;
    }
    CatchupRequest req{m.channel_id, m.from_seq, m.max_bytes, m.nonce, m.budget_class};
    std::optional<Result<CatchupResponse, CatchupError>> read;
    if (ok && m.from_seq < held) read = parts_.file->read_since(req, parts_.channel_id);
    if (!read || !*read || (*read)->events.empty() || (*read)->events.front().seq() != m.from_seq) {
        (void)co_await out_->send_sync_reject(from, std::move(refusal));
        co_return;
    }
    // Only what it holds as the leader's: below its verified, synced next_seq.
    SyncResponse resp;
    resp.channel_id = parts_.channel_id;
    resp.first_seq = m.from_seq;
    resp.first_retained = (*read)->first_retained;
    resp.nonce = m.nonce;
    const uint64_t cost = take_entries(resp, (*read)->events, held);
    {
        std::lock_guard e(epoch_lock_);
        std::vector<EpochPair> pairs = entry_epochs_.pairs();
        std::erase_if(pairs, [&](const EpochPair& p) { return p.first_seq >= held; });
        resp.epochs = EpochRanges{m.via_epoch, held, std::move(pairs)};
    }
    refusal.reason = RejectReason::Throttled;
    co_await send_served(from, m, std::move(resp), cost, std::move(refusal));
}

}  // namespace qel::redex::replication
