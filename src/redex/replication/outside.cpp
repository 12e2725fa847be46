// Outside readers of a channel placed "standard" (runtime.hpp, Outside readers): a node outside the
// list it holds follows the members' log, and what answers it.
#include <algorithm>

#include <fmt/format.h>

#include "redex/replication/runtime.hpp"

namespace qel::redex::replication {

std::vector<uint64_t> ReplicationRuntime::outside_sources() const {
    std::vector<uint64_t> out;
    auto add = [&](uint64_t node) {
        if (node != parts_.self && std::ranges::find(out, node) == out.end()) out.push_back(node);
    };
    for (uint64_t m : parts_.members) add(m);
    for (uint64_t a : parts_.audience) add(a);
    // And the peers it holds a session with now: a relay that came after the open.
    if (parts_.connected)
        for (uint64_t c : parts_.connected()) add(c);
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
    const uint64_t checked = outside_checked_end();
    SyncRequest rq;
    rq.channel_id = parts_.channel_id;
    rq.budget_class = parts_.config.budget_class;
    rq.max_bytes = kInitialMaxBytes;
    // A source it holds no session with fails at once: the next is tried in the same tick.
    for (size_t tried = 0; tried < sources.size(); ++tried, ++outside_.source) {
        const uint64_t peer = sources[outside_.source % sources.size()];
        // Every request but an empty copy's starts at an entry it holds, which the answer must carry
        // with the same bytes: what it takes goes on the source's log where its own copy ends. A
        // source whose answer checks this copy is asked from its last checked entry (its first one
        // when none is), so that every entry it holds past its checked prefix is compared with the
        // source's, byte for byte, on the way: one entry alike at the end does not make two logs alike.
        if (n == 0)
            outside_.verify_seq.reset();
        else if (vouches(peer) && checked < n)
            outside_.verify_seq = checked == 0 ? 0 : checked - 1;
        else
            outside_.verify_seq = n - 1;
        rq.from_seq = outside_.verify_seq.value_or(0);
        rq.nonce = parts_.random() | 1;
        outside_.nonce = rq.nonce;
        outside_.peer = peer;
        outside_.sent_ns = now;
        const bool sent = bool(co_await out_->send_sync_request(peer, rq));
        if (is_member(peer)) {
            if (sent)
                outside_.unreached.erase(peer);
            else
                outside_.unreached.insert(peer);
        }
        if (sent) co_return;
    }
    outside_.nonce = 0;
}

bool ReplicationRuntime::vouches(uint64_t source) const {
    // Only a member's log checks this copy; a reader that reaches no member at all (behind another
    // reader) takes another reader's checked prefix as checked.
    return is_member(source) || std::ranges::all_of(parts_.members, [&](uint64_t m) {
               return m == parts_.self || outside_.unreached.contains(m);
           });
}

rt::Task<void> ReplicationRuntime::on_outside_answer(uint64_t from, const MessageBody& message) {
    const auto* rs = std::get_if<SyncResponse>(&message);
    const auto* rj = std::get_if<SyncReject>(&message);
    if ((!rs && !rj) || outside_.nonce == 0 || from != outside_.peer) co_return;
    if ((rs ? rs->nonce : rj->nonce) != outside_.nonce) co_return;
    outside_.nonce = 0;
    const uint64_t now = parts_.clock->monotonic_ns();
    // Only a source that vouches for its log may have this copy skip what it holds.
    const bool member = is_member(from);
    const bool vouched = vouches(from);
    // What is checked goes out to the file's tails too, which are given nothing past it.
    auto mark_checked = [&](uint64_t end) {
        if (!vouched) return;
        outside_checked_end_.store(end, std::memory_order_release);
        parts_.file->release_checked_tails();
    };
    // A skip leaves what it holds below the source's first entry unread there: only a copy checked
    // to its end (an empty one included) may skip, or an unchecked entry would count as checked.
    const bool may_skip = vouched && outside_checked_end() == parts_.file->next_seq();
    if (rj) {
        if (may_skip && rj->reason == RejectReason::SkipAhead && rj->resume_seq > parts_.file->next_seq()) {
            // The source keeps nothing below `resume_seq`: the log goes on from there.
            if (!skip_replica_to(*parts_.file, rj->resume_seq)) co_return;
            mark_checked(parts_.file->next_seq());
            co_await ask_outside(now);
            co_return;
        }
        // Not the leader, or too busy now: the next source at the next tick.
        ++outside_.source;
        co_return;
    }
    if (outside_.verify_seq && (rs->entries.empty() || rs->entries.front().seq != *outside_.verify_seq)) {
        // Nothing to compare with (the source holds, or has committed, no more than this node, or no
        // longer keeps the entry asked for).
        ++outside_.source;
        co_return;
    }
    auto resp = std::make_shared<const SyncResponse>(*rs);
    auto o =
        co_await apply_sync_response_async(parts_.runtime, parts_.file, resp, parts_.channel_id, outside_.verify_seq);
    if (o.kind == ApplyKind::Behind && may_skip && rs->first_seq == rs->first_retained) {
        // The source keeps nothing below its first retained entry: the log goes on from there.
        if (!skip_replica_to(*parts_.file, o.skip_to)) co_return;
        o = co_await apply_sync_response_async(parts_.runtime, parts_.file, resp, parts_.channel_id);
    }
    switch (o.kind) {
        case ApplyKind::Applied: {
            // Every entry it held past the one asked for was compared on the way, and what follows
            // went on after them.
            mark_checked(parts_.file->next_seq());
            if (rs->entries.size() > (outside_.verify_seq ? 1 : 0))
                co_await ask_outside(now);  // more may wait
            else
                ++outside_.source;  // nothing more here now: another source may have more
            break;
        }
        case ApplyKind::Overlap:
            // A member's answer ended before this copy does: alike so far, the rest is compared next.
            if (vouched && o.compared_to > outside_checked_end()) {
                mark_checked(o.compared_to);
                co_await ask_outside(now);
            } else {
                ++outside_.source;
            }
            break;
        case ApplyKind::Diverged:
            if (!member) {
                // Another log than this copy follows: nothing of it is taken, and only a member's log
                // says what the channel holds.
                ++outside_.source;
                break;
            }
            outside_.stopped = fmt::format(
                "this node's copy of '{}' differs from the log of its members {} at seq {}: it reads no more",
                parts_.channel, members_text(parts_.members), o.diverged_seq);
            outside_stop_text_.store(std::make_shared<const std::string>(outside_.stopped), std::memory_order_release);
            parts_.file->release_checked_tails();  // its tails end with the stop text
            parts_.metrics->outside_stopped_total.fetch_add(1, std::memory_order_relaxed);
            break;
        default: ++outside_.source; break;
    }
}

bool ReplicationRuntime::admit_outside_reader(uint64_t from, uint64_t now, uint64_t from_seq, uint64_t end) {
    const std::string source = parts_.reader_source ? parts_.reader_source(from) : std::string();
    std::lock_guard g(serving_lock_);
    const uint64_t window = kOutsideReaderWindowIntervals * interval_ns();
    std::erase_if(outside_served_, [&](const auto& kv) {
        if (now - std::min(now, kv.second.last_ns) < window || kv.first == from) return false;
        serving_.erase(kv.first);
        return true;
    });
    auto it = outside_served_.find(from);
    if (it == outside_served_.end()) {
        const bool share_full = !source.empty() && std::ranges::count_if(outside_served_, [&](const auto& kv) {
                                                       return kv.second.source == source;
                                                   }) >= static_cast<std::ptrdiff_t>(kMaxOutsideReadersPerSource);
        if (share_full || outside_served_.size() >= kMaxOutsideReaders) {
            // No room: the place of the reader caught up longest (of its own source, when that share
            // is what is full) goes to this one; none caught up, and it asks again later.
            auto give = outside_served_.end();
            for (auto p = outside_served_.begin(); p != outside_served_.end(); ++p) {
                if (!p->second.caught_up_ns || (share_full && p->second.source != source)) continue;
                if (give == outside_served_.end() || *p->second.caught_up_ns < *give->second.caught_up_ns) give = p;
            }
            if (give == outside_served_.end()) return false;
            serving_.erase(give->first);
            outside_served_.erase(give);
        }
        it = outside_served_.emplace(from, OutsidePlace{now, std::nullopt, source, end}).first;
    }
    // Caught up: it holds all this node served when it asked last (entries appended since do not
    // count, or a steady writer would keep every reader that holds a place behind for good).
    const bool caught_up = from_seq + 1 >= it->second.end;
    it->second.last_ns = now;
    it->second.end = end;
    if (!caught_up)
        it->second.caught_up_ns.reset();
    else if (!it->second.caught_up_ns)
        it->second.caught_up_ns = now;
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
    // only the prefix it checked against a member's log.
    const bool member = is_member(parts_.self);
    uint64_t end = 0;
    if (!member) {
        if (outside_.stopped.empty()) end = outside_checked_end();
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
    if (!admit_outside_reader(from, parts_.clock->monotonic_ns(), m.from_seq, end)) {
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
