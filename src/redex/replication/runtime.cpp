#include "redex/replication/runtime.hpp"
#include "redex/replication/unopened.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/random.hpp"
#include "redex/replication/members.hpp"

namespace qel::redex::replication {

// ---- runtime ---------------------------------------------------------------------------------------

ReplicationRuntime::ReplicationRuntime(RuntimeParts parts) : parts_(std::move(parts)) {
    std::vector<uint64_t> unique;
    for (uint64_t m : parts_.members)
        if (std::find(unique.begin(), unique.end(), m) == unique.end()) unique.push_back(m);
    parts_.members = std::move(unique);
    if (!parts_.metrics) parts_.metrics = std::make_shared<ReplicationMetrics>();
    if (!parts_.budget) parts_.budget = std::make_shared<SyncBudget>(SyncBudget::from_fraction(0.5f, 0));
    if (!parts_.clock) parts_.clock = rt::system_node_clock();
    if (!parts_.random) parts_.random = [] { return random_u64(); };
    auto clock = parts_.clock;
    coordinator_ = std::make_shared<ReplicationCoordinator>(chain_id_of(parts_.channel_id),
                                                            parts_.config.on_under_capacity, parts_.announcer,
                                                            parts_.metrics, [clock] { return clock->wall_ns(); });
    budget_ = std::make_shared<BudgetGate>(parts_.budget, parts_.config.background_fraction);
    out_ = std::make_shared<Outbox>(parts_.transport, parts_.runtime);
    // One writer: a member appends only while it leads the channel.
    if (is_member(parts_.self)) {
        std::weak_ptr<RedexFile> file = parts_.file;
        coordinator_->set_role_hook([file, grown = grown_, gen = role_gen_](ReplicationRole role) {
            // Any change of role voids the check of this member's log against its leader.
            gen->fetch_add(1, std::memory_order_acq_rel);
            if (auto f = file.lock()) {
                f->set_writer_fence(role != ReplicationRole::Leader);
                f->set_growth_signal(role == ReplicationRole::Leader ? grown : nullptr);
            }
        });
    }
    if (parts_.epochs_path) {
        if (auto rec = read_epochs(*parts_.epochs_path))
            epochs_ = *rec;
        else
            lost_votes_ = !epochs_missing(*parts_.epochs_path);  // a broken record: its votes are unknown
    } else {
        lost_votes_ = true;  // heap-only: votes are not kept across a restart
    }
    if (parts_.entry_epochs_path) {
        auto opened = EntryEpochs::open(*parts_.entry_epochs_path, parts_.file->next_seq());
        if (opened) entry_epochs_ = std::move(*opened);
        // Unreadable labels: the log cannot be checked by them; it reads as epoch 0 and a leader's
        // ranges then show where it disagrees.
    }
    if (parts_.dedup_path) {
        auto opened = DedupIds::open(*parts_.dedup_path, parts_.file->next_seq());
        if (opened) dedup_ids_ = std::move(*opened);
        // Unreadable ids: retries of the writes they named are appended again.
    }
    if (parts_.agree_members) start_agreement();
    // Nothing is reported as held before the log was checked against a leader.
    synced_next_ = 0;
    // What recovery found is what the disk holds, up to the first entry it cannot serve.
    local_synced_next_.store(parts_.file->servable_next_seq(), std::memory_order_release);
}

bool ReplicationRuntime::ranks_before(const Rank& a, const Rank& b) noexcept {
    if (a.log_epoch != b.log_epoch) return a.log_epoch > b.log_epoch;
    if (a.next_seq != b.next_seq) return a.next_seq > b.next_seq;
    if (a.pinned != b.pinned) return a.pinned;
    return a.node < b.node;
}

ReplicationRuntime::Rank ReplicationRuntime::own_rank() const {
    return Rank{log_epoch(), parts_.file->next_seq(), parts_.config.leader_pinned == parts_.self, parts_.self};
}

bool ReplicationRuntime::is_member(uint64_t node) const noexcept {
    return std::find(parts_.members.begin(), parts_.members.end(), node) != parts_.members.end();
}

bool ReplicationRuntime::live(const MemberView& p, uint64_t now) const noexcept {
    return now >= p.last_ns && now - p.last_ns < kLivenessMultiplier * interval_ns();
}

std::optional<uint64_t> ReplicationRuntime::leader() const {
    std::lock_guard g(peers_lock_);
    return leader_;
}

std::vector<uint64_t> ReplicationRuntime::silent_members() const {
    const uint64_t now = parts_.clock->monotonic_ns();
    std::vector<uint64_t> silent;
    std::lock_guard g(peers_lock_);
    for (uint64_t m : parts_.members) {
        if (m == parts_.self) continue;
        // Before the list is agreed, heartbeats carry only the proposals: a member is silent while none
        // came from it.
        auto it = peers_.find(m);
        const bool unheard = agreed_.load(std::memory_order_acquire) ? it == peers_.end() || !live(it->second, now)
                                                                     : !views_.contains(m);
        if (unheard) silent.push_back(m);
    }
    return silent;
}

uint64_t ReplicationRuntime::epoch() const {
    std::lock_guard g(epoch_lock_);
    return epochs_.highest;
}

uint64_t ReplicationRuntime::log_epoch() const {
    std::lock_guard g(epoch_lock_);
    return epochs_.log_epoch;
}

std::optional<uint64_t> ReplicationRuntime::diverged_at() const {
    auto* self = const_cast<ReplicationRuntime*>(this);
    std::lock_guard g(self->flow_lock_);
    return diverged_;
}

bool ReplicationRuntime::record_epochs_locked() {
    if (!parts_.epochs_path) return true;
    return bool(write_epochs(*parts_.epochs_path, epochs_));
}

std::optional<uint64_t> ReplicationRuntime::reported_next_seq(uint64_t member) const {
    std::lock_guard g(peers_lock_);
    auto it = peers_.find(member);
    if (it == peers_.end()) return std::nullopt;
    return it->second.next_seq;
}

std::optional<uint64_t> ReplicationRuntime::following_next_seq(uint64_t member) const {
    const uint64_t epoch = log_epoch();
    std::lock_guard g(peers_lock_);
    auto it = peers_.find(member);
    if (it == peers_.end() || it->second.following != parts_.self || it->second.following_epoch != epoch)
        return std::nullopt;
    return it->second.next_seq;
}

std::vector<EpochPair> ReplicationRuntime::entry_epochs() const {
    std::lock_guard e(epoch_lock_);
    return entry_epochs_.pairs();
}

std::vector<QuarantinedTail> ReplicationRuntime::quarantined() const {
    std::lock_guard q(quarantine_lock_);
    return heap_quarantine_;
}

bool ReplicationRuntime::verified() const {
    std::optional<std::pair<uint64_t, uint64_t>> f;
    {
        std::lock_guard g(peers_lock_);
        f = follow_locked();
    }
    auto* self = const_cast<ReplicationRuntime*>(this);
    std::lock_guard fl(self->flow_lock_);
    return f && verified_flow_locked(f->first, f->second);
}

std::optional<std::pair<uint64_t, uint64_t>> ReplicationRuntime::follow_locked() const {
    if (!leader_ || *leader_ == parts_.self) return std::nullopt;
    auto it = peers_.find(*leader_);
    if (it == peers_.end()) return std::nullopt;
    return std::pair{*leader_, it->second.log_epoch};
}

bool ReplicationRuntime::verified_flow_locked(uint64_t leader, uint64_t epoch) const {
    return verified_ && verified_->leader == leader && verified_->epoch == epoch &&
           verified_->role_gen == role_gen_->load(std::memory_order_acquire);
}

Heartbeat ReplicationRuntime::heartbeat_locked(uint64_t n, ReplicationRole role) const {
    Heartbeat hb;
    hb.channel_id = parts_.channel_id;
    hb.next_seq = n;
    hb.role = static_cast<uint8_t>(role);
    hb.clock_ms = parts_.clock->wall_ns() / 1'000'000;
    if (role == ReplicationRole::Leader) {
        hb.log_epoch = epochs_.log_epoch;
        hb.following = parts_.self;
        hb.following_epoch = epochs_.log_epoch;
    } else {
        hb.log_epoch = entry_epochs_.last_epoch(parts_.file->next_seq());
    }
    if (parts_.agree_members) {
        hb.members = parts_.members;
        hb.proposer = held_.proposer;
        hb.agreed = held_.agreed || agreed_.load(std::memory_order_acquire);
        if (role == ReplicationRole::Leader) hb.committed = committed_end_locked();
        if (!hb.agreed) hb.backers = backers_for_wire(backers_);
    }
    return hb;
}

rt::Task<void> ReplicationRuntime::join() {
    if (!is_member(parts_.self)) co_return;
    const uint64_t now = parts_.clock->monotonic_ns();
    {
        std::lock_guard g(peers_lock_);
        joined_ns_ = now;
    }
    {
        // Without a vote record to trust, it neither votes nor stands for one election timeout.
        std::lock_guard e(epoch_lock_);
        if (lost_votes_) sit_out_until_ns_ = now + kLivenessMultiplier * interval_ns();
    }
    coordinator_->raise_announced_seq(parts_.file->next_seq());
    (void)co_await coordinator_->transition(ReplicationRole::Replica, TransitionCause::Join);
}

rt::Task<void> ReplicationRuntime::send_heartbeats() {
    const auto role = coordinator_->role();
    if (role == ReplicationRole::Idle) co_return;
    Heartbeat hb;
    {
        std::lock_guard g(peers_lock_);
        std::lock_guard e(epoch_lock_);
        std::lock_guard f(flow_lock_);
        if (role == ReplicationRole::Leader) {
            hb = heartbeat_locked(parts_.file->next_seq(), role);
        } else {
            // Only a log checked against the followed leader in its epoch counts as held.
            // Nor once it voted for a later epoch than that leader's.
            auto follow = follow_locked();
            const bool ok =
                follow && verified_flow_locked(follow->first, follow->second) && follow->second >= epochs_.voted_epoch;
            hb = heartbeat_locked(ok ? std::min(synced_next_, parts_.file->servable_next_seq()) : 0, role);
            if (ok) {
                hb.following = follow->first;
                hb.following_epoch = follow->second;
            }
        }
    }
    for (uint64_t m : parts_.members)
        if (m != parts_.self) (void)co_await out_->send_heartbeat(m, hb);
}

std::optional<uint64_t> ReplicationRuntime::best_leader_locked(uint64_t n, uint64_t now) const {
    // Never one of an epoch older than a vote this member gave (the winner of that epoch may lack
    // what such a leader would have it acknowledge), nor older than its own last entry (checked
    // against it, that newer entry would read as a divergence and be cut, though the leader of its
    // epoch may count it as held).
    uint64_t oldest_followed = 0;
    {
        std::lock_guard e(epoch_lock_);
        oldest_followed = std::max(epochs_.voted_epoch, entry_epochs_.last_epoch(n));
    }
    std::optional<uint64_t> best;
    Rank best_rank{};
    for (const auto& [id, p] : peers_) {
        if (id == parts_.self || !is_member(id) || p.role != 0 || !live(p, now)) continue;
        if (p.log_epoch < oldest_followed) continue;
        Rank r{p.log_epoch, p.next_seq, parts_.config.leader_pinned == id, id};
        if (!best || ranks_before(r, best_rank)) {
            best = id;
            best_rank = r;
        }
    }
    return best;
}

rt::Task<void> ReplicationRuntime::tick() {
    const uint64_t now = parts_.clock->monotonic_ns();
    // A member heard over no session of its own is reached through the mesh.
    if (parts_.reach && is_member(parts_.self))
        for (uint64_t m : parts_.members)
            if (m != parts_.self) parts_.reach(m);
    if (!members_agreed() && !try_agree(now)) {
        // Until its list is agreed a member only tells the others which list it holds; a node outside
        // it reads the members' log.
        co_await announce_list();
        if (parts_.agree_members && !is_member(parts_.self)) co_await read_outside(now);
        co_return;
    }
    expire_stalls(now);
    const TickVerdict verdict = judge_tick(now);
    co_await apply_verdict(verdict, now);
    const auto role = coordinator_->role();
    // A sync of its own copy that failed, or growth not signalled, is taken up here.
    if (role == ReplicationRole::Leader) co_await sync_own_copy();
    co_await send_heartbeats();
    if (role == ReplicationRole::Replica) co_await request_if_unanswered(now);
    co_await repair_tick();
    if (verdict.timeout) {
        co_await reconsider_prevote();
        co_await stand_for_election();
    } else if (role == ReplicationRole::Candidate && !verdict.lost) {
        co_await retry_candidacy(now);
    }
}

void ReplicationRuntime::expire_stalls(uint64_t now) {
    std::lock_guard g(stall_lock_);
    std::erase_if(stalls_, [&](const auto& kv) {
        return kv.second.not_before_ns && now >= *kv.second.not_before_ns &&
               now - *kv.second.not_before_ns >= 60'000'000'000ull;
    });
}

ReplicationRuntime::TickVerdict ReplicationRuntime::judge_tick(uint64_t now) {
    const uint64_t n = parts_.file->next_seq();
    const auto role = coordinator_->role();
    TickVerdict v;
    std::lock_guard g(peers_lock_);
    // Announced seq: a leader announces what the others have too.
    if (role == ReplicationRole::Leader) {
        std::optional<uint64_t> best;
        for (const auto& [id, p] : peers_)
            if (id != parts_.self) best = std::max(best.value_or(0), p.next_seq);
        coordinator_->raise_announced_seq(best ? std::min(n, *best) : n);
    } else {
        coordinator_->raise_announced_seq(n);
    }
    const std::optional<uint64_t> best_leader = best_leader_locked(n, now);
    if (role == ReplicationRole::Replica) {
        if (best_leader) {
            if (leader_ != best_leader) {
                leader_ = best_leader;
                v.follow = best_leader;
            }
        } else {
            v.timeout = leader_silent_locked(now);
        }
    } else if (role == ReplicationRole::Candidate) {
        if (best_leader) {
            v.lost = true;
            leader_ = best_leader;
            v.follow = best_leader;
        }
    } else if (role == ReplicationRole::Leader) {
        // Only members that follow this leader in its epoch count toward its majority; its lease
        // (which the file checks at every append) ends 3 intervals after that majority's last
        // heartbeats left the liveness window.
        std::lock_guard e(epoch_lock_);
        const uint64_t until = lease_until_locked();
        parts_.file->set_writer_lease(parts_.clock, until);
        if (now >= until) v.step_down = true;
    }
    record_lag_locked(role, now);
    return v;
}

bool ReplicationRuntime::leader_silent_locked(uint64_t now) {
    const uint64_t timeout_ns = kLivenessMultiplier * interval_ns();
    const uint64_t since = leader_ ? peers_[*leader_].last_ns : joined_ns_;
    // The leader it follows said it stepped down: no need to wait for its silence. The member whose
    // log ranks first stood at once (on_heartbeat); the others give it one interval.
    const bool stepped_down =
        leader_ && peers_[*leader_].role != 0 && now - std::min(now, peers_[*leader_].stepped_down_ns) >= interval_ns();
    bool expired = stepped_down || (now >= since && now - since >= timeout_ns);
    // A vote just given holds off its own candidacy for one interval, the time the winner's first
    // heartbeat takes, but never past two election timeouts.
    std::lock_guard e(epoch_lock_);
    const bool fresh_grant = granted_within_interval_locked(now);
    if (fresh_grant && !(now >= since && now - since >= 2 * timeout_ns)) expired = false;
    return expired;
}

void ReplicationRuntime::record_lag_locked(ReplicationRole role, uint64_t now) {
    auto lag = [&](uint64_t last) { return std::min<uint64_t>(now >= last ? (now - last) / 1000 : 0, kLagSaturation); };
    if (role == ReplicationRole::Replica && leader_ && peers_.contains(*leader_))
        parts_.metrics->replica_lag_us.store(lag(peers_[*leader_].last_ns));
    if (role == ReplicationRole::Leader) {
        std::optional<uint64_t> worst;
        for (uint64_t m : parts_.members)
            if (m != parts_.self)
                if (auto it = peers_.find(m); it != peers_.end())
                    worst = std::max(worst.value_or(0), lag(it->second.last_ns));
        if (worst) parts_.metrics->leader_lag_us.store(*worst);
    }
}

rt::Task<void> ReplicationRuntime::apply_verdict(const TickVerdict& v, uint64_t now) {
    if (v.follow) {
        // A new leader to follow: its check starts afresh (verification is keyed by leader, epoch
        // and role, so the old one no longer counts).
        std::lock_guard f(flow_lock_);
        outstanding_ = false;
        max_bytes_ = kInitialMaxBytes;
    }
    if (v.lost) (void)co_await coordinator_->transition(ReplicationRole::Replica, TransitionCause::LostElection);
    if (v.step_down) {
        (void)co_await coordinator_->transition(ReplicationRole::Replica, TransitionCause::StepDown);
        std::lock_guard g(peers_lock_);
        leader_.reset();
        joined_ns_ = now;
    }
}

rt::Task<void> ReplicationRuntime::request_if_unanswered(uint64_t now) {
    bool resend = false;
    {
        std::lock_guard f(flow_lock_);
        // A request unanswered for 2 intervals is given up; the next asks for half as much.
        if (outstanding_ && now - outstanding_ns_ >= 2 * interval_ns()) {
            outstanding_ = false;
            max_bytes_ = std::max(kMinMaxBytes, max_bytes_ / 2);
        }
        resend = !outstanding_;
    }
    if (resend) co_await send_request_now();
}

rt::Task<void> ReplicationRuntime::retry_candidacy(uint64_t now) {
    // Re-run from the pre-vote at every tick (a pre-vote that fails disturbs nobody, and the member with
    // the longest log gets through at its first), pausing at random within the interval after a real
    // election that was not won, so two candidates do not split every epoch: the one whose pause ends
    // first asks, and the other grants before its own ends. Not within an interval of a vote given to
    // another: that one may have won, and its heartbeat is on its way.
    bool granted_recently = false, split = false;
    {
        std::lock_guard e(epoch_lock_);
        granted_recently = granted_within_interval_locked(now);
        split = unwon_election_;
    }
    if (granted_recently) co_return;
    if (!split) {
        co_await start_prevote();
    } else if (!wake_loop_at_) {
        // Ticked by hand, with no loop to wake at an instant: a coin flip per tick instead.
        if ((parts_.random() & 1) == 0) co_await start_prevote();
    } else if (!candidacy_pending_) {
        candidacy_pending_ = true;
        wake_loop_at_(now + parts_.random() % interval_ns());
    }
}

rt::Task<void> ReplicationRuntime::handle(uint64_t from, const MessageBody& message) {
    if (std::visit([&](const auto& m) { return m.channel_id != parts_.channel_id; }, message)) co_return;
    if (parts_.agree_members) {
        // Nothing but the lists is taken in before the list is agreed (from any node: nodes outside
        // every list pass them on), and nothing at all from a member heard holding another list: it
        // counts toward no vote, leadership or acknowledgement.
        // An outside reader's requests, and the answers to this node's own as one, go their own way
        // (outside.cpp).
        if (auto* hb = std::get_if<Heartbeat>(&message)) {
            if (!co_await take_proposal(from, *hb)) co_return;
        } else if (auto* rq = std::get_if<SyncRequest>(&message); rq && !is_member(from)) {
            co_await on_outside_request(from, *rq);
            co_return;
        } else if (!is_member(parts_.self)) {
            co_await on_outside_answer(from, message);
            co_return;
        } else if (!is_member(from) || !members_agreed() || holds_other_list(from)) {
            co_return;
        }
    } else if (!is_member(from)) {
        co_return;
    }
    if (auto* hb = std::get_if<Heartbeat>(&message))
        co_await on_heartbeat(from, *hb);
    else if (auto* rq = std::get_if<SyncRequest>(&message))
        co_await on_request(from, *rq);
    else if (auto* rs = std::get_if<SyncResponse>(&message))
        co_await on_response(from, *rs);
    else if (auto* rj = std::get_if<SyncReject>(&message))
        co_await on_reject(from, *rj);
    else if (auto* v = std::get_if<Vote>(&message))
        co_await on_vote(from, *v);
}

rt::Task<void> ReplicationRuntime::on_heartbeat(uint64_t from, const Heartbeat& m) {
    const uint64_t now = parts_.clock->monotonic_ns();
    bool more = false;
    bool is_leader_now = false;
    {
        std::lock_guard g(peers_lock_);
        auto& p = peers_[from];
        if (p.role == 0 && m.role != 0) p.stepped_down_ns = now;
        p.last_ns = now;
        p.committed = m.committed;
        p.role = m.role;
        p.next_seq = m.next_seq;
        p.log_epoch = m.log_epoch;
        p.following = m.following;
        p.following_epoch = m.following_epoch;
        more = leader_ == from && m.next_seq > parts_.file->next_seq();
        is_leader_now = m.role == 0;
    }
    const uint64_t heard = std::max(m.log_epoch, m.following_epoch);
    {
        std::lock_guard g(peers_lock_);
        std::lock_guard e(epoch_lock_);
        if (heard > epochs_.highest) epochs_.highest = heard;
        heard_epoch_locked(heard, now);
        // A follower's heartbeat extends this leader's lease; one that no longer follows it may end it.
        if (coordinator_->role() == ReplicationRole::Leader) refresh_lease_locked();
    }
    ack_notify_.notify_all();
    co_await step_down_if_later(heard);
    if (m.role != 0) {
        bool was_leader = false;
        {
            std::lock_guard g(peers_lock_);
            was_leader = leader_ == from;
        }
        if (was_leader) co_await reconsider_prevote();
    }
    if (m.role != 0 && coordinator_->role() == ReplicationRole::Replica) {
        // The leader this member follows stepped down: it stands at once (the pre-vote finds out
        // whether another leader is live), unless it just gave a vote, whose winner's heartbeat is
        // on its way (its tick then decides).
        // Only the member whose log ranks first among the live ones stands at once, so that they
        // do not all split the next epoch; the others stand at their next tick if it has not won.
        bool stand = false;
        {
            std::lock_guard g(peers_lock_);
            stand = leader_ == from;
            Rank mine{};
            {
                std::lock_guard e(epoch_lock_);
                const uint64_t n = parts_.file->next_seq();
                mine = Rank{entry_epochs_.last_epoch(n), n, parts_.config.leader_pinned == parts_.self, parts_.self};
            }
            for (const auto& [id, p] : peers_) {
                if (id == from || id == parts_.self || !is_member(id) || !live(p, now)) continue;
                if (p.role == 0) stand = false;
                if (ranks_before(Rank{p.log_epoch, p.next_seq, parts_.config.leader_pinned == id, id}, mine))
                    stand = false;
            }
        }
        if (stand) {
            std::lock_guard e(epoch_lock_);
            if (granted_within_interval_locked(now)) stand = false;
        }
        if (stand) co_await stand_for_election();
    }
    if (is_leader_now && coordinator_->role() == ReplicationRole::Replica) {
        // A replica with no live leader to follow (it granted the vote that elected this one, or its
        // leader stepped down) follows the one that ranks first at once, not at its next tick: the
        // new leader's first writes are acknowledged only once a majority follows it.
        bool follow = false;
        {
            std::lock_guard g(peers_lock_);
            const bool current_live =
                leader_ && peers_.contains(*leader_) && peers_[*leader_].role == 0 && live(peers_[*leader_], now);
            if (!current_live && leader_ != from && best_leader_locked(parts_.file->next_seq(), now) == from) {
                leader_ = from;
                follow = true;
            }
        }
        if (follow) {
            {
                std::lock_guard f(flow_lock_);
                outstanding_ = false;
                max_bytes_ = kInitialMaxBytes;
            }
            // Its log is checked against the new leader first, whatever that one reports.
            co_await send_request_now();
            more = false;
        }
    }
    if (is_leader_now && coordinator_->role() == ReplicationRole::Candidate) {
        // A live leader this member may follow ends its candidacy at once, not at its next tick.
        bool follow = false;
        {
            std::lock_guard g(peers_lock_);
            std::lock_guard e(epoch_lock_);
            follow = m.log_epoch >= std::max(epochs_.voted_epoch, entry_epochs_.last_epoch(parts_.file->next_seq()));
            if (follow) leader_ = from;
        }
        if (follow) {
            {
                std::lock_guard f(flow_lock_);
                outstanding_ = false;
                max_bytes_ = kInitialMaxBytes;
            }
            (void)co_await coordinator_->transition(ReplicationRole::Replica, TransitionCause::LostElection);
            more = m.next_seq > parts_.file->next_seq();
        }
    }
    if (is_leader_now && from != parts_.self && coordinator_->role() == ReplicationRole::Leader) {
        // Two leaders: the one that ranks first stays.
        Rank theirs{m.log_epoch, m.next_seq, parts_.config.leader_pinned == from, from};
        if (ranks_before(theirs, own_rank())) {
            (void)co_await coordinator_->transition(ReplicationRole::Replica, TransitionCause::StepDown);
            std::lock_guard g(peers_lock_);
            leader_ = from;
        }
    }
    if (more) co_await send_request_now();
}

}  // namespace qel::redex::replication
