// Elections of a replicated channel: the durable vote record, standing for an epoch, granting votes
// and taking or leaving office (runtime.hpp, Leadership).

#include "redex/replication/runtime.hpp"

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "base/le_bytes.hpp"
#include "base/xxh3.hpp"
#include "platform/fs.hpp"

namespace qel::redex::replication {

namespace fs = std::filesystem;

namespace {

void put64(std::vector<uint8_t>& out, uint64_t v) { le::put(out, v); }
uint64_t get64(const uint8_t* p) { return le::get64(p); }

}  // namespace

std::optional<EpochRecord> read_epochs(const fs::path& path) {
    auto read = platform::read_state_file(path, 4096);
    if (!read) return std::nullopt;
    const std::vector<uint8_t>& b = *read;
    if (b.size() != 40) return std::nullopt;
    if (xxh3_64(std::span<const uint8_t>(b.data(), 32)) != get64(b.data() + 32)) return std::nullopt;
    return EpochRecord{get64(b.data()), get64(b.data() + 8), get64(b.data() + 16), get64(b.data() + 24)};
}

bool epochs_missing(const fs::path& path) {
    // symlink_status reports a missing path both as its type and as ENOENT in `ec`; any other
    // failure (a directory that cannot be searched) leaves the record unknown.
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

Result<void, ReplicationError> write_epochs(const fs::path& path, const EpochRecord& rec) {
    std::vector<uint8_t> b;
    put64(b, rec.log_epoch);
    put64(b, rec.highest);
    put64(b, rec.voted_epoch);
    put64(b, rec.voted_for);
    put64(b, xxh3_64(std::span<const uint8_t>(b.data(), 32)));
    // A unique temporary beside the target (two writers of one path never share it); the mode is what
    // open(2) makes of 0600 under the umask, and a directory that cannot be flushed is no failure.
    auto done =
        platform::replace_file(path, b, {.mode = 0600, .exact_mode = false, .dir_sync = platform::DirSync::BestEffort});
    if (!done) {
        const platform::ReplaceError& e = done.error();
        switch (e.step) {
            case platform::ReplaceStep::Create:
                return std::unexpected(
                    ReplicationError::state_file(fmt::format("epochs: open {}: {}", e.temp.string(), e.os.message)));
            case platform::ReplaceStep::Rename:
                return std::unexpected(
                    ReplicationError::state_file(fmt::format("epochs: rename {}: {}", path.string(), e.os.message)));
            default:
                return std::unexpected(
                    ReplicationError::state_file(fmt::format("epochs: write {}: {}", e.temp.string(), e.os.message)));
        }
    }
    return {};
}

rt::Task<void> ReplicationRuntime::step_down_if_later(uint64_t epoch) {
    if (coordinator_->role() != ReplicationRole::Leader) co_return;
    {
        std::lock_guard e(epoch_lock_);
        if (epoch <= epochs_.log_epoch) co_return;
    }
    auto r = co_await coordinator_->transition(ReplicationRole::Replica, TransitionCause::StepDown);
    if (!transition_ok(r)) co_return;
    std::lock_guard g(peers_lock_);
    leader_.reset();
    joined_ns_ = parts_.clock->monotonic_ns();
}

void ReplicationRuntime::heard_epoch_locked(uint64_t epoch, uint64_t now) {
    if (!sitting_out(now) || epoch <= epochs_.voted_epoch) return;
    // Whatever this member may have voted in that epoch before it lost its record, it votes in none
    // up to it now.
    epochs_.voted_epoch = epoch;
    epochs_.voted_for = 0;
}

uint64_t ReplicationRuntime::lease_until() const {
    std::lock_guard g(peers_lock_);
    std::lock_guard e(epoch_lock_);
    return lease_until_locked();
}

uint64_t ReplicationRuntime::lease_until_locked() const {
    // The majority holds while `need` other members' last heartbeats following this leader in its
    // epoch are within the liveness window; it ends when the need-th latest of them expires.
    const size_t need = majority() - (is_member(parts_.self) ? 1 : 0);
    if (need == 0) return UINT64_MAX;
    std::vector<uint64_t> heard;
    for (const auto& [id, p] : peers_)
        if (id != parts_.self && is_member(id) && p.following == parts_.self && p.following_epoch == epochs_.log_epoch)
            heard.push_back(p.last_ns);
    // Before any follower's heartbeat it has no such majority: its lease runs one election timeout
    // from taking office.
    const uint64_t window = kLivenessMultiplier * interval_ns();
    auto plus_window = [&](uint64_t at) { return at > UINT64_MAX - 1 - window ? UINT64_MAX - 1 : at + window; };
    uint64_t until = plus_window(led_since_ns_);
    if (heard.size() >= need) {
        std::nth_element(heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(need - 1), heard.end(),
                         std::greater<>());
        until = std::max(until, plus_window(heard[need - 1]));
    }
    return until;
}

void ReplicationRuntime::refresh_lease_locked() { parts_.file->set_writer_lease(parts_.clock, lease_until_locked()); }

size_t ReplicationRuntime::acknowledgements(uint64_t seq) const {
    const uint64_t epoch = log_epoch();
    std::lock_guard g(peers_lock_);
    size_t n = 0;
    for (const auto& [id, p] : peers_)
        if (id != parts_.self && is_member(id) && p.following == parts_.self && p.following_epoch == epoch &&
            p.next_seq > seq)
            ++n;
    return n;
}

bool ReplicationRuntime::last_label_unknown_locked() const {
    const uint64_t n = parts_.file->next_seq();
    return parts_.members.size() > 1 && n > 0 && !entry_epochs_.vouches(n - 1);
}

rt::Task<void> ReplicationRuntime::stand_for_election() {
    auto r = co_await coordinator_->transition(ReplicationRole::Candidate, TransitionCause::LeaderTimeout);
    {
        std::lock_guard g(peers_lock_);
        if (leader_) pending_.purge_peer(*leader_);
        leader_.reset();
    }
    {
        // The leader it disagreed with is gone: its repaired log (a prefix of that leader's)
        // may stand and vote again.
        std::lock_guard f(flow_lock_);
        unverified_after_divergence_ = false;
    }
    {
        std::lock_guard e(epoch_lock_);
        unwon_election_ = false;
    }
    if (transition_ok(r)) co_await start_prevote();
}

std::optional<Vote> ReplicationRuntime::candidacy_request(Vote::Kind kind) {
    if (coordinator_->role() != ReplicationRole::Candidate) return std::nullopt;
    {
        std::lock_guard f(flow_lock_);
        if (unverified_after_divergence_) return std::nullopt;  // not before its repaired log was checked
    }
    Vote req;
    req.channel_id = parts_.channel_id;
    req.kind = kind;
    req.next_seq = parts_.file->next_seq();
    return req;
}

rt::Task<void> ReplicationRuntime::stand_after_pause() {
    if (!candidacy_pending_) co_return;
    candidacy_pending_ = false;
    if (coordinator_->role() != ReplicationRole::Candidate) co_return;
    const uint64_t now = parts_.clock->monotonic_ns();
    {
        std::lock_guard g(peers_lock_);
        // A leader heard meanwhile: the next tick follows it.
        if (best_leader_locked(parts_.file->next_seq(), now)) co_return;
    }
    {
        std::lock_guard e(epoch_lock_);
        if (granted_within_interval_locked(now)) co_return;
    }
    co_await start_prevote();
}

rt::Task<void> ReplicationRuntime::start_prevote() {
    const uint64_t now = parts_.clock->monotonic_ns();
    auto asked = candidacy_request(Vote::Kind::PreRequest);
    if (!asked) co_return;
    Vote req = std::move(*asked);
    bool alone = false;
    {
        std::lock_guard e(epoch_lock_);
        if (sitting_out(now) || last_label_unknown_locked()) co_return;
        prevote_epoch_ = std::max(epochs_.highest, election_epoch_) + 1;
        prevotes_.clear();
        if (is_member(parts_.self)) prevotes_.insert(parts_.self);
        req.epoch = prevote_epoch_;
        req.log_epoch = entry_epochs_.last_epoch(req.next_seq);
        alone = prevotes_.size() >= majority() && is_member(parts_.self);
        if (alone) prevote_epoch_ = 0;
    }
    if (alone) {
        co_await start_election(req.epoch);
        co_return;
    }
    for (uint64_t m : parts_.members)
        if (m != parts_.self) (void)co_await out_->send_vote(m, req);
}

rt::Task<void> ReplicationRuntime::on_prevote(uint64_t from, const Vote& m) {
    const uint64_t now = parts_.clock->monotonic_ns();
    if (m.kind == Vote::Kind::PreAnswer) {
        bool won = false;
        const uint64_t approved = m.epoch;
        {
            std::lock_guard e(epoch_lock_);
            // A member's answer tells the highest epoch it heard: a candidate behind it stands above.
            epochs_.highest = std::max(epochs_.highest, m.log_epoch);
            if (prevote_epoch_ == 0 || m.epoch != prevote_epoch_ || !m.granted) co_return;
            prevotes_.insert(from);
            won = prevotes_.size() >= majority();
            if (won) prevote_epoch_ = 0;
            // A vote it gave meanwhile to another candidate, which may be winning: it stands aside.
            if (last_grant_to_ != parts_.self && granted_within_interval_locked(now)) won = false;
        }
        if (won && coordinator_->role() == ReplicationRole::Candidate) co_await start_election(approved);
        co_return;
    }
    // Would this member vote for `from` in `m.epoch`? Nothing is recorded either way: no epoch is
    // raised, no leader steps down, no wait restarts.
    Vote answer;
    answer.channel_id = parts_.channel_id;
    answer.kind = Vote::Kind::PreAnswer;
    answer.epoch = m.epoch;
    bool yes = coordinator_->role() != ReplicationRole::Leader;
    if (yes) {
        std::lock_guard f(flow_lock_);
        if (unverified_after_divergence_) yes = false;
    }
    if (yes) {
        bool leader_live = false;
        {
            std::lock_guard g(peers_lock_);
            for (const auto& [id, p] : peers_)
                if (id != from && id != parts_.self && is_member(id) && p.role == 0 && live(p, now)) leader_live = true;
        }
        if (leader_live) {
            yes = false;
            std::lock_guard e(epoch_lock_);
            refused_prevote_ = RefusedPrevote{from, now, m};
        }
    }
    if (yes) {
        std::lock_guard e(epoch_lock_);
        const uint64_t own_next = parts_.file->next_seq();
        const uint64_t own_last = entry_epochs_.last_epoch(own_next);
        const bool log_ok = m.log_epoch > own_last || (m.log_epoch == own_last && m.next_seq >= own_next);
        const bool granted_other = last_grant_to_ != from && granted_within_interval_locked(now);
        yes = log_ok && !granted_other && !sitting_out(now) && !last_label_unknown_locked() &&
              m.epoch > epochs_.voted_epoch;
    }
    {
        std::lock_guard e(epoch_lock_);
        answer.log_epoch = std::max(epochs_.highest, epochs_.voted_epoch);
    }
    answer.granted = yes;
    (void)co_await out_->send_vote(from, answer);
}

rt::Task<void> ReplicationRuntime::reconsider_prevote() {
    std::optional<RefusedPrevote> again;
    {
        std::lock_guard e(epoch_lock_);
        const uint64_t now = parts_.clock->monotonic_ns();
        if (refused_prevote_ && now >= refused_prevote_->at_ns && now - refused_prevote_->at_ns < interval_ns())
            again = refused_prevote_;
        refused_prevote_.reset();
    }
    if (again) co_await on_prevote(again->from, again->vote);
}

rt::Task<void> ReplicationRuntime::start_election(uint64_t approved_epoch) {
    const uint64_t now = parts_.clock->monotonic_ns();
    auto asked = candidacy_request(Vote::Kind::Request);
    if (!asked) co_return;
    Vote req = std::move(*asked);
    bool won = false;
    bool ask_again = false;
    {
        std::lock_guard e(epoch_lock_);
        if (sitting_out(now) || last_label_unknown_locked()) co_return;
        const uint64_t next = std::max(epochs_.highest, election_epoch_) + 1;
        // The majority said yes to `approved_epoch` only. An answer (or a request) that told of it
        // as taken meanwhile means another candidate asked for it and may hold it now, elected by
        // members of this very majority; standing above it at once would depose that leader a moment
        // after it took office. The pre-vote is asked again above it, which its majority refuses
        // while it hears the new leader.
        ask_again = next != approved_epoch;
    }
    if (ask_again) {
        co_await start_prevote();
        co_return;
    }
    {
        std::lock_guard e(epoch_lock_);
        const EpochRecord before = epochs_;
        election_epoch_ = approved_epoch;
        epochs_.highest = election_epoch_;
        grants_.clear();
        if (is_member(parts_.self)) {
            epochs_.voted_epoch = election_epoch_;
            epochs_.voted_for = parts_.self;
            grants_.insert(parts_.self);
        }
        // Its own vote is on disk before it asks for others'; without that it does not stand.
        if (!record_epochs_locked()) {
            epochs_ = before;
            election_epoch_ = 0;
            grants_.clear();
            co_return;
        }
        req.epoch = election_epoch_;
        req.log_epoch = entry_epochs_.last_epoch(req.next_seq);
        won = grants_.size() >= majority() && is_member(parts_.self);
        unwon_election_ = !won;
    }
    if (won) {
        co_await become_leader();
        co_return;
    }
    for (uint64_t m : parts_.members)
        if (m != parts_.self) (void)co_await out_->send_vote(m, req);
}

rt::Task<void> ReplicationRuntime::become_leader() {
    {
        std::lock_guard e(epoch_lock_);
        if (election_epoch_ == 0) co_return;
        // The epoch, and the first seq its entries get, are on disk before the leader accepts an
        // append; a record that cannot be written refuses the leadership.
        const EpochRecord before = epochs_;
        epochs_.log_epoch = election_epoch_;
        epochs_.highest = std::max(epochs_.highest, election_epoch_);
        if (!record_epochs_locked()) {
            epochs_ = before;
            co_return;
        }
        const uint64_t n = parts_.file->next_seq();
        if (!entry_epochs_.mark(n, election_epoch_)) co_return;
        own_epoch_start_ = n;
    }
    {
        // Its lease runs from taking office until followers' heartbeats extend it. Set while the
        // file is still fenced, so the first append it takes already sees it.
        std::lock_guard g(peers_lock_);
        std::lock_guard e(epoch_lock_);
        led_since_ns_ = parts_.clock->monotonic_ns();
        refresh_lease_locked();
    }
    coordinator_->raise_announced_seq(parts_.file->next_seq());
    auto r = co_await coordinator_->transition(ReplicationRole::Leader, TransitionCause::WonElection);
    if (transition_ok(r)) {
        {
            std::lock_guard g(peers_lock_);
            leader_ = parts_.self;
        }
        // send_heartbeats takes the peer and epoch locks itself: none may be held across it.
        co_await send_heartbeats();
    }
}

rt::Task<void> ReplicationRuntime::on_vote(uint64_t from, const Vote& m) {
    if (m.kind == Vote::Kind::PreRequest || m.kind == Vote::Kind::PreAnswer) {
        co_await on_prevote(from, m);
        co_return;
    }
    if (m.kind == Vote::Kind::Request) {
        Vote answer;
        answer.channel_id = parts_.channel_id;
        answer.kind = Vote::Kind::Answer;
        answer.epoch = m.epoch;
        // A member that follows (or is) a live leader refuses, and so does one that voted for another
        // candidate within the last interval (that candidate may have just won and its heartbeat be
        // on its way: a winner heartbeats as it takes office): a candidate that has not heard the
        // winner yet would otherwise depose it one epoch later and cost it its unacknowledged
        // entries. Refusing is always safe; once the leader falls silent for 3 intervals, votes are
        // granted again.
        const uint64_t now = parts_.clock->monotonic_ns();
        // A candidate for a later epoch ends this node's leadership, granted or not.
        co_await step_down_if_later(m.epoch);
        bool refuse = false;
        {
            std::lock_guard e(epoch_lock_);
            if (sitting_out(now)) {
                heard_epoch_locked(m.epoch, now);
                refuse = true;
            }
            if (last_label_unknown_locked()) refuse = true;
        }
        {
            // A member whose log disagreed with its leader's answers no vote until it checked its
            // repaired log against a leader.
            std::lock_guard f(flow_lock_);
            if (unverified_after_divergence_) refuse = true;
        }
        if (refuse) {
            {
                std::lock_guard e(epoch_lock_);
                epochs_.highest = std::max(epochs_.highest, m.epoch);
            }
            (void)co_await out_->send_vote(from, answer);
            co_return;
        }
        bool leader_live = coordinator_->role() == ReplicationRole::Leader;
        {
            std::lock_guard g(peers_lock_);
            for (const auto& [id, p] : peers_)
                if (id != from && id != parts_.self && is_member(id) && p.role == 0 && live(p, now)) leader_live = true;
        }
        if (!leader_live) {
            std::lock_guard e(epoch_lock_);
            if (last_grant_to_ != from && granted_within_interval_locked(now)) leader_live = true;
        }
        {
            // Any request tells of a later epoch, granted or not: this node's next election starts
            // above it, so a candidate that lagged behind others' failed elections catches up.
            std::lock_guard e(epoch_lock_);
            epochs_.highest = std::max(epochs_.highest, m.epoch);
        }
        if (!leader_live) {
            std::lock_guard e(epoch_lock_);
            const uint64_t own_next = parts_.file->next_seq();
            const uint64_t own_last = entry_epochs_.last_epoch(own_next);
            const bool log_ok = m.log_epoch > own_last || (m.log_epoch == own_last && m.next_seq >= own_next);
            const bool free =
                m.epoch > epochs_.voted_epoch || (m.epoch == epochs_.voted_epoch && epochs_.voted_for == from);
            const EpochRecord before = epochs_;
            if (log_ok && free) {
                epochs_.voted_epoch = m.epoch;
                epochs_.voted_for = from;
                epochs_.highest = std::max(epochs_.highest, m.epoch);
            }
            // The grant is on disk before the answer leaves; one that cannot be written is refused.
            if (log_ok && free && !record_epochs_locked()) {
                epochs_ = before;
                epochs_.highest = std::max(epochs_.highest, m.epoch);
            } else if (log_ok && free) {
                answer.granted = true;
                // A candidate that votes for a later epoch gives up its own election: a grant for
                // it arriving late would make a leader that the one voted for deposes at once.
                if (election_epoch_ < m.epoch) {
                    election_epoch_ = 0;
                    grants_.clear();
                }
                prevote_epoch_ = 0;  // nor does its pre-vote round go on to an election
                last_grant_ns_ = now;
                last_grant_to_ = from;
            }
        }
        (void)co_await out_->send_vote(from, answer);
        co_return;
    }
    {
        std::lock_guard e(epoch_lock_);
        epochs_.highest = std::max(epochs_.highest, m.epoch);
    }
    co_await step_down_if_later(m.epoch);
    bool won = false;
    {
        std::lock_guard e(epoch_lock_);
        if (m.epoch != election_epoch_ || !m.granted) co_return;
        grants_.insert(from);
        won = grants_.size() >= majority();
    }
    if (won && coordinator_->role() == ReplicationRole::Candidate) co_await become_leader();
}

}  // namespace qel::redex::replication
