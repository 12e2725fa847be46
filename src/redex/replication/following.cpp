// A replica following its leader: asking for what it lacks, checking its log against the leader's,
// applying responses, repairing a divergence and fetching from another member what the leader
// could not serve (runtime.hpp, Flow and Log matching).

#include "redex/replication/runtime.hpp"

#include <algorithm>

#include "redex/replication/catchup.hpp"

namespace qel::redex::replication {

rt::Task<void> ReplicationRuntime::send_request_now() {
    std::optional<uint64_t> leader;
    uint64_t leader_next = 0, leader_epoch = 0;
    {
        std::lock_guard g(peers_lock_);
        const uint64_t now = parts_.clock->monotonic_ns();
        if (leader_ && *leader_ != parts_.self)
            if (auto it = peers_.find(*leader_); it != peers_.end() && live(it->second, now)) {
                leader = leader_;
                leader_next = it->second.next_seq;
                leader_epoch = it->second.log_epoch;
            }
    }
    if (!leader || coordinator_->role() != ReplicationRole::Replica) co_return;
    {
        std::lock_guard e(epoch_lock_);
        if (leader_epoch < epochs_.voted_epoch) co_return;  // nothing is taken from it (on_response)
    }
    const uint64_t n = parts_.file->next_seq();
    uint64_t check_seq = 0;
    {
        // Its last entry, or the last below labels it cannot vouch for (compared from there on).
        std::lock_guard e(epoch_lock_);
        check_seq = entry_epochs_.check_seq(n);
    }
    SyncRequest rq;
    rq.channel_id = parts_.channel_id;
    rq.budget_class = parts_.config.budget_class;
    {
        std::lock_guard f(flow_lock_);
        if (outstanding_) co_return;
        const Verified key{*leader, leader_epoch, role_gen_->load(std::memory_order_acquire)};
        bool verify = !verified_flow_locked(*leader, leader_epoch);
        if (verify && n == 0) {
            verified_ = key;  // an empty log has nothing to compare
            synced_next_ = 0;
            unverified_after_divergence_ = false;
            verify = false;
        }
        // A log to verify is asked for even when the leader reports no more: a longer log than the
        // leader's is a divergence too.
        if (!verify && leader_next <= n) co_return;
        verify_seq_ = verify ? std::optional<uint64_t>(check_seq) : std::nullopt;
        verifying_ = verify ? std::optional<Verified>(key) : std::nullopt;
        rq.from_seq = verify_seq_ ? *verify_seq_ : n;
        rq.max_bytes = max_bytes_;
    }
    {
        std::lock_guard s(stall_lock_);
        if (auto it = stalls_.find(*leader);
            it != stalls_.end() && it->second.not_before_ns && *it->second.not_before_ns > parts_.clock->monotonic_ns())
            co_return;
    }
    rq.nonce = parts_.random();
    const uint64_t sent = parts_.clock->monotonic_ns();
    pending_.record(*leader, rq.nonce, sent);
    {
        std::lock_guard f(flow_lock_);
        outstanding_ = true;
        outstanding_ns_ = sent;
        outstanding_nonce_ = rq.nonce;
    }
    (void)co_await out_->send_sync_request(*leader, rq);
}

rt::Task<void> ReplicationRuntime::fetch_from_member(uint64_t leader, uint64_t from_seq) {
    std::optional<uint64_t> helper;
    uint64_t epoch = 0;
    const uint64_t now = parts_.clock->monotonic_ns();
    {
        std::lock_guard g(peers_lock_);
        const auto f = follow_locked();
        if (!f || f->first != leader) co_return;
        epoch = f->second;
        uint64_t best = 0;
        for (const auto& [id, p] : peers_)
            if (id != parts_.self && id != leader && is_member(id) && live(p, now) && p.following == leader &&
                p.following_epoch == epoch && p.next_seq > from_seq && p.next_seq > best) {
                helper = id;
                best = p.next_seq;
            }
    }
    if (!helper || coordinator_->role() != ReplicationRole::Replica) co_return;
    SyncRequest rq;
    rq.channel_id = parts_.channel_id;
    rq.budget_class = parts_.config.budget_class;
    rq.from_seq = from_seq;
    rq.via_leader = leader;
    rq.via_epoch = epoch;
    rq.nonce = parts_.random();
    {
        std::lock_guard f(flow_lock_);
        // Only on a verified log, for the very next entry.
        if (!verified_flow_locked(leader, epoch) || parts_.file->next_seq() != from_seq) co_return;
        rq.max_bytes = max_bytes_;
        member_fetch_ = MemberFetch{*helper, rq.nonce, leader, epoch, role_gen_->load(std::memory_order_acquire)};
    }
    pending_.record(*helper, rq.nonce, now);
    (void)co_await out_->send_sync_request(*helper, rq);
}

rt::Task<void> ReplicationRuntime::on_member_response(MemberFetch fetch, const SyncResponse& m) {
    {
        std::lock_guard g(peers_lock_);
        const auto f = follow_locked();
        if (!f || f->first != fetch.leader || f->second != fetch.epoch) co_return;
    }
    if (coordinator_->role() != ReplicationRole::Replica) co_return;
    {
        std::lock_guard f(flow_lock_);
        if (!verified_flow_locked(fetch.leader, fetch.epoch) ||
            role_gen_->load(std::memory_order_acquire) != fetch.role_gen)
            co_return;
    }
    if (!m.epochs || m.epochs->leader_epoch != fetch.epoch) co_return;
    {
        std::lock_guard e(epoch_lock_);
        if (fetch.epoch < epochs_.voted_epoch) co_return;
    }
    const uint64_t before = parts_.file->next_seq();
    if (m.entries.empty() || m.first_seq != before || m.entries.front().seq != before) co_return;
    auto resp = std::make_shared<SyncResponse>(m);
    // Nothing beyond what that member holds as the leader's.
    while (!resp->entries.empty() && resp->entries.back().seq >= m.epochs->next_seq) resp->entries.pop_back();
    if (resp->entries.empty()) co_return;
    const std::vector<EpochPair>& ranges = m.epochs->pairs;
    {
        const uint64_t lo = before, hi = resp->entries.back().seq;
        std::lock_guard e(epoch_lock_);
        auto marked = entry_epochs_.mark(lo, epoch_at(ranges, lo));
        for (const auto& pr : ranges)
            if (marked && pr.first_seq > lo && pr.first_seq <= hi) marked = entry_epochs_.mark(pr.first_seq, pr.epoch);
        if (!marked) co_return;
    }
    auto o = co_await apply_sync_response_async(parts_.runtime, parts_.file, resp, parts_.channel_id);
    if (o.kind == ApplyKind::Error) {
        co_await under_capacity();
        co_return;
    }
    if (o.kind != ApplyKind::Applied) co_return;
    parts_.metrics->member_fetch_total.fetch_add(1, std::memory_order_relaxed);
    (void)dedup_ids_.record_all(m.dedup, o.next_seq);
    coordinator_->raise_announced_seq(o.next_seq);
    note_synced(o.next_seq);
    {
        std::lock_guard f(flow_lock_);
        if (verified_flow_locked(fetch.leader, fetch.epoch)) synced_next_ = o.next_seq;
    }
    if (o.next_seq > before) {
        // Past the entry it could not serve: the leader is asked again at once.
        std::lock_guard s(stall_lock_);
        stalls_.erase(fetch.leader);
    }
    co_await send_heartbeats();
    co_await send_request_now();
}

// Whether a response from `from` is its leader's answer to this replica's request, and what it is
// taken with.
std::optional<ReplicationRuntime::LeaderResponse> ReplicationRuntime::admit_leader_response(uint64_t from,
                                                                                            const SyncResponse& m) {
    LeaderResponse r;
    {
        std::lock_guard g(peers_lock_);
        if (leader_ != from) return std::nullopt;
        auto f = follow_locked();
        if (!f) return std::nullopt;
        r.epoch = f->second;
    }
    if (coordinator_->role() != ReplicationRole::Replica) return std::nullopt;
    {
        // A member that voted for a later epoch takes nothing more from an older leader: the winner
        // was elected on its log as it was then.
        std::lock_guard e(epoch_lock_);
        if (r.epoch < epochs_.voted_epoch) {
            std::lock_guard f(flow_lock_);
            outstanding_ = false;
            return std::nullopt;
        }
    }
    r.role_gen = role_gen_->load(std::memory_order_acquire);
    {
        std::lock_guard f(flow_lock_);
        if (m.nonce == outstanding_nonce_) outstanding_ = false;
        r.need_verify = !verified_flow_locked(from, r.epoch);
        if (r.need_verify) {
            // Only the answer to the check made for this leader, epoch and role counts.
            if (!verifying_ || verifying_->leader != from || verifying_->epoch != r.epoch ||
                verifying_->role_gen != r.role_gen || !verify_seq_)
                return std::nullopt;
            r.verify = verify_seq_;
        }
    }
    // The leader's ranges label what is appended; a response without them (the head of one whose
    // tail was lost) uses those of the last whole response of this leader in this epoch.
    if (m.epochs) {
        if (m.epochs->leader_epoch != r.epoch) return std::nullopt;  // from another of its epochs
        r.ranges = m.epochs->pairs;
        std::lock_guard f(flow_lock_);
        leader_ranges_ = LeaderRanges{from, r.epoch, r.ranges};
    } else {
        std::lock_guard f(flow_lock_);
        if (!leader_ranges_ || leader_ranges_->leader != from || leader_ranges_->epoch != r.epoch || r.need_verify)
            return std::nullopt;
        r.ranges = leader_ranges_->pairs;
    }
    return r;
}

// A leader's entries applied up to `o.next_seq` (from `before`): acknowledged at once, and more asked for.
rt::Task<void> ReplicationRuntime::took_from_leader(uint64_t from, const SyncResponse& m, uint64_t leader_epoch,
                                                    uint64_t before, ApplyOutcome o) {
    // The write ids of what it now holds as the leader's, for when it leads.
    (void)dedup_ids_.record_all(m.dedup, o.next_seq);
    coordinator_->raise_announced_seq(o.next_seq);
    uint64_t leader_next = 0;
    bool leader_live = false;
    {
        std::lock_guard g(peers_lock_);
        if (auto it = peers_.find(from); it != peers_.end()) {
            leader_next = it->second.next_seq;
            leader_live = live(it->second, parts_.clock->monotonic_ns());
        }
    }
    note_synced(o.next_seq);
    {
        std::lock_guard f(flow_lock_);
        if (verified_flow_locked(from, leader_epoch)) synced_next_ = o.next_seq;
        if (o.next_seq > before) {
            max_bytes_ = static_cast<uint32_t>(std::min<uint64_t>(max_bytes_ * 2ull, kMaxRequestBytes));
            // Whatever is outstanding asks for entries it now holds: the next asks past them.
            outstanding_ = false;
        }
    }
    if (o.next_seq > before) {
        std::lock_guard s(stall_lock_);
        stalls_.erase(from);
    } else if (leader_live && leader_next > o.next_seq) {
        count_stall(from);
    }
    // Report the synced next_seq at once (acknowledgements), then ask for more.
    co_await send_heartbeats();
    if (o.next_seq > before) co_await send_request_now();
}

rt::Task<void> ReplicationRuntime::on_response(uint64_t from, const SyncResponse& m) {
    if (!pending_.take(from, m.nonce, parts_.clock->monotonic_ns())) co_return;
    if (co_await take_repair_response(from, m)) co_return;
    std::optional<MemberFetch> fetch;
    {
        std::lock_guard f(flow_lock_);
        if (member_fetch_ && member_fetch_->peer == from && member_fetch_->nonce == m.nonce) {
            fetch = member_fetch_;
            member_fetch_.reset();
        }
    }
    if (fetch) {
        co_await on_member_response(*fetch, m);
        co_return;
    }
    auto admitted = admit_leader_response(from, m);
    if (!admitted) co_return;
    const uint64_t leader_epoch = admitted->epoch, gen = admitted->role_gen;
    const bool need_verify = admitted->need_verify;
    const std::optional<uint64_t> verify = admitted->verify;
    const std::vector<EpochPair> ranges = std::move(admitted->ranges);
    const uint64_t before = parts_.file->next_seq();
    if (verify && m.first_retained <= *verify) {
        // Log matching: the last local entry must carry the leader's epoch for that seq (and its
        // bytes, checked by the apply).
        const bool held = !m.entries.empty() && m.entries.front().seq == *verify;
        uint64_t mine = 0;
        bool vouched = true;
        {
            std::lock_guard e(epoch_lock_);
            mine = entry_epochs_.epoch_of(*verify);
            vouched = entry_epochs_.vouches(*verify);
        }
        // An unvouched label (the check starts at seq 0 below it) is no test: the bytes are.
        if (!held || (vouched && epoch_at(ranges, *verify) != mine)) {
            co_await diverged(from, *verify, ranges, m.epochs ? m.epochs->next_seq : 0);
            co_return;
        }
    }
    // Labels first (durable), then the entries they describe.
    if (!m.entries.empty() && m.entries.back().seq >= before) {
        const uint64_t lo = std::max(before, m.entries.front().seq), hi = m.entries.back().seq;
        std::lock_guard e(epoch_lock_);
        auto marked = entry_epochs_.mark(lo, epoch_at(ranges, lo));
        for (const auto& pr : ranges)
            if (marked && pr.first_seq > lo && pr.first_seq <= hi) marked = entry_epochs_.mark(pr.first_seq, pr.epoch);
        if (!marked) co_return;
    }
    auto resp = std::make_shared<SyncResponse>(m);
    auto o = co_await apply_sync_response_async(parts_.runtime, parts_.file, resp, parts_.channel_id, verify);
    if (need_verify && o.compared_to > 0) {
        // Its log is the leader's up to the checked entry, and byte for byte past it as far as it
        // was compared: labels it could not vouch for there take the leader's.
        std::lock_guard e(epoch_lock_);
        const uint64_t known_from = ranges.size() >= kMaxEpochPairs ? ranges.front().first_seq : 0;
        (void)entry_epochs_.vouch(ranges, *verify + 1, known_from);
        (void)entry_epochs_.vouch_compared(ranges, *verify, o.compared_to, known_from);
    }
    if (need_verify && o.kind == ApplyKind::Overlap && !o.verified && o.compared_to > 0) {
        // Compared as far as this response reached: the next request goes on from there (at once
        // when it got anywhere, else at the next tick).
        if (o.compared_to > *verify + 1) co_await send_request_now();
        co_return;
    }
    if (o.kind == ApplyKind::Diverged) {
        co_await diverged(from, o.diverged_seq, ranges, m.epochs ? m.epochs->next_seq : 0);
        co_return;
    }
    if (need_verify && o.verified) {
        {
            // Its log is the leader's up to here: labels it could not vouch for take the leader's.
            std::lock_guard e(epoch_lock_);
            const uint64_t known_from = ranges.size() >= kMaxEpochPairs ? ranges.front().first_seq : 0;
            (void)entry_epochs_.vouch(ranges, before, known_from);
        }
        std::lock_guard f(flow_lock_);
        verified_ = Verified{from, leader_epoch, gen};
        verifying_.reset();
        synced_next_ = before;
        unverified_after_divergence_ = false;
    }
    if (o.kind == ApplyKind::Behind) {
        // Skipping is only for entries below the leader's first retained seq; a response that
        // starts above the asked seq otherwise is a leader that could not serve it.
        if (m.first_seq != m.first_retained) {
            count_stall(from);
            co_return;
        }
        parts_.metrics->skip_ahead_total.fetch_add(1, std::memory_order_relaxed);
        if (!skip_replica_to(*parts_.file, o.skip_to)) co_return;
        {
            std::lock_guard f(flow_lock_);
            verified_ = Verified{from, leader_epoch, gen};
            verifying_.reset();
        }
        {
            std::lock_guard e(epoch_lock_);
            (void)entry_epochs_.mark(o.skip_to, epoch_at(ranges, o.skip_to));
        }
        o = co_await apply_sync_response_async(parts_.runtime, parts_.file, resp, parts_.channel_id);
    }
    switch (o.kind) {
        case ApplyKind::Applied: co_await took_from_leader(from, m, leader_epoch, before, o); break;
        case ApplyKind::Error: co_await under_capacity(); break;
        default: break;
    }
}

void ReplicationRuntime::count_stall(uint64_t leader) {
    std::lock_guard s(stall_lock_);
    auto& st = stalls_[leader];
    if (st.count < UINT32_MAX) ++st.count;
    if (st.count > 3) {
        const uint64_t secs = st.count - 4 >= 5 ? 30 : std::min<uint64_t>(1ull << (st.count - 4), 30);
        st.not_before_ns = parts_.clock->monotonic_ns() + secs * 1'000'000'000ull;
    }
}

rt::Task<void> ReplicationRuntime::diverged(uint64_t leader, uint64_t seq, std::vector<EpochPair> ranges,
                                            uint64_t leader_next) {
    parts_.metrics->diverged_total.fetch_add(1, std::memory_order_relaxed);
    coordinator_->report(kEventDiverged);
    if (leader_next == 0) {
        std::lock_guard g(peers_lock_);
        if (auto it = peers_.find(leader); it != peers_.end()) leader_next = it->second.next_seq;
    }
    const uint64_t n = parts_.file->next_seq();
    uint64_t keep = 0;
    {
        // The last seq where both logs' epoch ranges agree; never above the entry that failed.
        std::lock_guard e(epoch_lock_);
        const uint64_t known_from = ranges.size() >= kMaxEpochPairs ? ranges.front().first_seq : 0;
        keep = std::min(entry_epochs_.keep_after_divergence(
                            agreed_prefix(entry_epochs_.pairs(), n, ranges, leader_next, known_from)),
                        seq);
    }
    {
        std::lock_guard f(flow_lock_);
        diverged_ = seq;
        unverified_after_divergence_ = true;
        verified_.reset();
        verifying_.reset();
        outstanding_ = false;
        synced_next_ = 0;
    }
    // Its tail was never on a majority: it goes to quarantine (kept), the log is cut to the agreed
    // prefix and catches up from there on the next request.
    auto file = parts_.file;
    auto root = parts_.quarantine_dir;
    const uint64_t now_ms = parts_.clock->wall_ns() / 1'000'000;
    auto job = [file, keep, root, now_ms] { return quarantine_tail(*file, keep, root, now_ms); };
    Result<QuarantineMove, ReplicationError> moved = std::unexpected(ReplicationError::aborted("not run"));
    try {
        auto pending = rt::spawn_blocking(parts_.runtime, std::move(job));
        moved = co_await std::move(pending);
    } catch (const std::exception& e) {
        moved = std::unexpected(ReplicationError::aborted(e.what()));
    }
    if (moved && moved->tail.file) {
        std::lock_guard q(quarantine_lock_);
        heap_quarantine_.push_back(std::move(moved->tail));
        if (heap_quarantine_.size() > kMaxHeapQuarantineTails) heap_quarantine_.erase(heap_quarantine_.begin());
    }
    if (moved) {
        std::lock_guard e(epoch_lock_);
        (void)entry_epochs_.truncate(keep);
        (void)dedup_ids_.truncate(keep);
        uint64_t cur = local_synced_next_.load(std::memory_order_acquire);
        while (cur > keep && !local_synced_next_.compare_exchange_weak(cur, keep, std::memory_order_acq_rel)) {
        }
    }
    // A repair that failed leaves the log as it was; the next check finds the disagreement again.
}

rt::Task<void> ReplicationRuntime::under_capacity() {
    parts_.metrics->under_capacity_total.fetch_add(1, std::memory_order_relaxed);
    if (coordinator_->policy() == UnderCapacityPolicy::EvictOldest) {
        (void)parts_.file->apply_retention();
        co_return;
    }
    const auto role = coordinator_->role();
    const auto cause = role == ReplicationRole::Leader      ? TransitionCause::UnderCapacity
                       : role == ReplicationRole::Candidate ? TransitionCause::CandidateWithdraw
                                                            : TransitionCause::Shutdown;
    (void)co_await coordinator_->transition(ReplicationRole::Idle, cause);
}

rt::Task<void> ReplicationRuntime::on_reject(uint64_t from, const SyncReject& m) {
    if (take_repair_reject(from, m)) co_return;
    {
        std::lock_guard g(peers_lock_);
        if (leader_ != from) co_return;
    }
    if (!pending_.take(from, m.nonce, parts_.clock->monotonic_ns())) co_return;
    {
        std::lock_guard f(flow_lock_);
        if (m.nonce == outstanding_nonce_) outstanding_ = false;
    }
    switch (m.reason) {
        case RejectReason::NotLeader: {
            std::lock_guard g(peers_lock_);
            leader_.reset();
            joined_ns_ = parts_.clock->monotonic_ns();
            pending_.purge_peer(from);
            break;
        }
        case RejectReason::SkipAhead: {
            parts_.metrics->skip_ahead_total.fetch_add(1, std::memory_order_relaxed);
            const uint64_t target = m.resume_seq != 0          ? m.resume_seq
                                    : m.from_seq == UINT64_MAX ? UINT64_MAX
                                                               : m.from_seq + 1;
            if (!skip_replica_to(*parts_.file, target)) break;
            // Below the leader's retention nothing can be compared: after the skip the log holds
            // nothing the leader does not, and the leader is trusted.
            std::optional<std::pair<uint64_t, uint64_t>> f;
            {
                std::lock_guard g(peers_lock_);
                f = follow_locked();
            }
            if (f && f->first == from) {
                std::lock_guard fl(flow_lock_);
                verified_ = Verified{from, f->second, role_gen_->load(std::memory_order_acquire)};
                verifying_.reset();
                synced_next_ = parts_.file->next_seq();
            }
            break;
        }
        case RejectReason::Throttled: break;
        case RejectReason::Unservable:
            // The leader holds the entry but cannot read it: keep the log, ask again after the
            // stall back-off, and meanwhile ask a member that holds it.
            count_stall(from);
            co_await fetch_from_member(from, m.from_seq);
            break;
        case RejectReason::ChannelMismatch:
            (void)co_await coordinator_->transition(ReplicationRole::Idle, TransitionCause::Shutdown);
            break;
    }
}

}  // namespace qel::redex::replication
