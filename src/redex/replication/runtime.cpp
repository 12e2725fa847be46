#include "redex/replication/runtime.hpp"

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "base/le_bytes.hpp"
#include "base/random.hpp"
#include "base/xxh3.hpp"
#include "platform/fs.hpp"
#include "redex/replication/catchup.hpp"

namespace qel::redex::replication {

namespace fs = std::filesystem;

// ---- epochs file -----------------------------------------------------------------------------------

namespace {

void put64(std::vector<uint8_t>& out, uint64_t v) { le::put(out, v); }
uint64_t get64(const uint8_t* p) { return le::get64(p); }

}  // namespace

std::optional<EpochRecord> read_epochs(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

Result<void, std::string> write_epochs(const fs::path& path, const EpochRecord& rec) {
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
                return std::unexpected(fmt::format("epochs: open {}: {}", e.temp.string(), e.os.message));
            case platform::ReplaceStep::Rename:
                return std::unexpected(fmt::format("epochs: rename {}: {}", path.string(), e.os.message));
            default: return std::unexpected(fmt::format("epochs: write {}: {}", e.temp.string(), e.os.message));
        }
    }
    return {};
}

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
    // Nothing is reported as held before the log was checked against a leader.
    synced_next_ = 0;
    // What recovery found is what the disk holds.
    local_synced_next_.store(parts_.file->next_seq(), std::memory_order_release);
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

bool ReplicationRuntime::live(const PeerInfo& p, uint64_t now) const noexcept {
    return now >= p.last_ns && now - p.last_ns < kLivenessMultiplier * interval_ns();
}

std::optional<uint64_t> ReplicationRuntime::leader() const {
    std::lock_guard g(peers_lock_);
    return leader_;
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
    // Before any follower's heartbeat it has no such majority: the count starts when it took office.
    const uint64_t window = kLivenessMultiplier * interval_ns();
    uint64_t lost = led_since_ns_;
    if (heard.size() >= need) {
        std::nth_element(heard.begin(), heard.begin() + (need - 1), heard.end(), std::greater<>());
        lost = std::max(lost, heard[need - 1] > UINT64_MAX - window ? UINT64_MAX - window : heard[need - 1] + window);
    }
    return lost > UINT64_MAX - 1 - window ? UINT64_MAX - 1 : lost + window;
}

void ReplicationRuntime::refresh_lease_locked() {
    parts_.file->set_writer_lease(parts_.clock, lease_until_locked());
}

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

bool ReplicationRuntime::committed(uint64_t seq) const {
    if (coordinator_->role() != ReplicationRole::Leader) return false;
    uint64_t epoch, start;
    {
        std::lock_guard e(epoch_lock_);
        epoch = epochs_.log_epoch;
        start = own_epoch_start_;
    }
    // Its own copy counts only as far as it is on disk: a leader killed before its sync loses the
    // rest, and a majority counted with it would not hold the entry.
    std::vector<uint64_t> held{std::min(parts_.file->next_seq(), local_synced_next_.load(std::memory_order_acquire))};
    {
        std::lock_guard g(peers_lock_);
        for (const auto& [id, p] : peers_)
            if (id != parts_.self && is_member(id) && p.following == parts_.self && p.following_epoch == epoch)
                held.push_back(p.next_seq);
    }
    if (held.size() < majority()) return false;
    std::sort(held.begin(), held.end(), std::greater<>());
    // Entries below `on_majority` are on a majority; they commit once one of this epoch is among them.
    const uint64_t on_majority = held[majority() - 1];
    return seq < on_majority && on_majority > start;
}

void ReplicationRuntime::note_synced(uint64_t next_seq) noexcept {
    uint64_t cur = local_synced_next_.load(std::memory_order_acquire);
    while (cur < next_seq && !local_synced_next_.compare_exchange_weak(cur, next_seq, std::memory_order_acq_rel)) {
    }
    ack_notify_.notify_all();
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
            const bool ok = follow && verified_flow_locked(follow->first, follow->second) &&
                            follow->second >= epochs_.voted_epoch;
            hb = heartbeat_locked(ok ? synced_next_ : 0, role);
            if (ok) {
                hb.following = follow->first;
                hb.following_epoch = follow->second;
            }
        }
    }
    for (uint64_t m : parts_.members)
        if (m != parts_.self) (void)co_await parts_.transport->send_heartbeat(m, hb);
}

rt::Task<void> ReplicationRuntime::heartbeat_behind() {
    if (coordinator_->role() != ReplicationRole::Leader) co_return;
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
    for (uint64_t m : behind) (void)co_await parts_.transport->send_heartbeat(m, hb);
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
    // A leader busy sending one response heartbeats nobody meanwhile: keep it within an interval.
    if (pauses > 0) pause = std::max<uint64_t>(std::min<uint64_t>(pause, interval_ns() / pauses), kBurstPauseNs / 4);
    return pause;
}

rt::Task<void> ReplicationRuntime::tick() {
    const uint64_t now = parts_.clock->monotonic_ns();
    {
        std::lock_guard g(stall_lock_);
        std::erase_if(stalls_, [&](const auto& kv) {
            return kv.second.not_before_ns && now >= *kv.second.not_before_ns &&
                   now - *kv.second.not_before_ns >= 60'000'000'000ull;
        });
    }
    const uint64_t n = parts_.file->next_seq();
    auto role = coordinator_->role();
    bool timeout = false, step_down = false, lost = false;
    std::optional<uint64_t> follow;
    {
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
        // The live leader that ranks first. Never one of an epoch older than a vote this member
        // gave (the winner of that epoch may lack what such a leader would have it acknowledge), nor
        // older than its own last entry (checked against it, that newer entry would read as a
        // divergence and be cut, though the leader of its epoch may count it as held).
        uint64_t oldest_followed = 0;
        {
            std::lock_guard e(epoch_lock_);
            oldest_followed = std::max(epochs_.voted_epoch, entry_epochs_.last_epoch(n));
        }
        std::optional<uint64_t> best_leader;
        Rank best_rank{};
        for (const auto& [id, p] : peers_) {
            if (id == parts_.self || !is_member(id) || p.role != 0 || !live(p, now)) continue;
            if (p.log_epoch < oldest_followed) continue;
            Rank r{p.log_epoch, p.next_seq, parts_.config.leader_pinned == id, id};
            if (!best_leader || ranks_before(r, best_rank)) {
                best_leader = id;
                best_rank = r;
            }
        }
        if (role == ReplicationRole::Replica) {
            if (best_leader) {
                if (leader_ != best_leader) {
                    leader_ = best_leader;
                    follow = best_leader;
                }
            } else {
                uint64_t since = leader_ ? peers_[*leader_].last_ns : joined_ns_;
                {
                    // A vote given restarts the wait: the one voted for may have won, and standing
                    // for a later epoch now would depose it before its heartbeat arrives.
                    std::lock_guard e(epoch_lock_);
                    since = std::max(since, last_grant_ns_);
                }
                if (now >= since && now - since >= kLivenessMultiplier * interval_ns()) timeout = true;
            }
        } else if (role == ReplicationRole::Candidate) {
            if (best_leader) {
                lost = true;
                leader_ = best_leader;
                follow = best_leader;
            }
        } else if (role == ReplicationRole::Leader) {
            // Only members that follow this leader in its epoch count toward its majority; its lease
            // (which the file checks at every append) ends 3 intervals after that majority's last
            // heartbeats left the liveness window.
            std::lock_guard e(epoch_lock_);
            const uint64_t until = lease_until_locked();
            parts_.file->set_writer_lease(parts_.clock, until);
            if (now >= until) step_down = true;
        }
        // Lag gauges.
        auto lag = [&](uint64_t last) {
            return std::min<uint64_t>(now >= last ? (now - last) / 1000 : 0, kLagSaturation);
        };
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
    if (follow) {
        // A new leader to follow: its check starts afresh (verification is keyed by leader, epoch
        // and role, so the old one no longer counts).
        std::lock_guard f(flow_lock_);
        outstanding_ = false;
        max_bytes_ = kInitialMaxBytes;
    }
    if (lost) (void)co_await coordinator_->transition(ReplicationRole::Replica, TransitionCause::LostElection);
    if (step_down) {
        (void)co_await coordinator_->transition(ReplicationRole::Replica, TransitionCause::StepDown);
        std::lock_guard g(peers_lock_);
        leader_.reset();
        joined_ns_ = now;
    }
    role = coordinator_->role();
    co_await send_heartbeats();
    if (role == ReplicationRole::Replica) {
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
    if (timeout) {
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
        if (transition_ok(r)) co_await start_election();
    } else if (role == ReplicationRole::Candidate && !lost) {
        // Re-run with the next epoch, pausing at random so two candidates do not split every epoch.
        // Not within the liveness window of a vote given to another: that one may have won, and a
        // later epoch would depose it before its heartbeat arrives.
        bool granted_recently = false;
        {
            std::lock_guard e(epoch_lock_);
            granted_recently = last_grant_ns_ != 0 && now >= last_grant_ns_ &&
                               now - last_grant_ns_ < kLivenessMultiplier * interval_ns();
        }
        if (!granted_recently && (parts_.random() & 1) == 0) co_await start_election();
    }
}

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
        verify_seq_ = verify ? std::optional<uint64_t>(n - 1) : std::nullopt;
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
    }
    (void)co_await parts_.transport->send_sync_request(*leader, rq);
}

rt::Task<void> ReplicationRuntime::handle(uint64_t from, const MessageBody& message) {
    if (!is_member(from)) co_return;
    if (std::visit([&](const auto& m) { return m.channel_id != parts_.channel_id; }, message)) co_return;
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
        p.last_ns = now;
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

rt::Task<void> ReplicationRuntime::on_request(uint64_t from, const SyncRequest& m) {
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
    // A refusal is named, not a temporary of the co_await expression: g++ 12 may destroy such
    // temporaries twice.
    SyncReject refusal;
    if (coordinator_->role() != ReplicationRole::Leader && m.via_leader != 0) {
        co_await serve_as_member(from, m);
        co_return;
    }
    if (coordinator_->role() != ReplicationRole::Leader) {
        refusal = reject(RejectReason::NotLeader, "", 0);
        (void)co_await parts_.transport->send_sync_reject(from, std::move(refusal));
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
        (void)co_await parts_.transport->send_sync_reject(from, std::move(refusal));
        co_return;
    }
    if (!read) {
        const auto reason = read.error().kind == CatchupError::Kind::ChannelMismatch ? RejectReason::ChannelMismatch
                                                                                     : RejectReason::SkipAhead;
        refusal = reject(reason, read.error().message, parts_.file->first_retained_seq());
        (void)co_await parts_.transport->send_sync_reject(from, std::move(refusal));
        co_return;
    }
    SyncResponse resp;
    resp.channel_id = parts_.channel_id;
    resp.first_seq = read->events.empty() ? m.from_seq : read->events.front().seq();
    resp.first_retained = read->first_retained;
    resp.nonce = m.nonce;
    {
        std::lock_guard e(epoch_lock_);
        resp.epochs = EpochRanges{epochs_.log_epoch, parts_.file->next_seq(), entry_epochs_.pairs()};
    }
    uint64_t cost = 47;
    for (auto& ev : read->events) {
        cost += ev.payload.size() + 12;
        resp.entries.push_back({ev.seq(), std::move(ev.payload)});
    }
    if (!budget_->admit(cost, m.budget_class, parts_.clock->monotonic_ns())) {
        refusal = reject(RejectReason::Throttled, "", 0);
        (void)co_await parts_.transport->send_sync_reject(from, std::move(refusal));
        co_return;
    }
    if (coordinator_->role() != ReplicationRole::Leader) {
        refusal = reject(RejectReason::NotLeader, "", 0);
        (void)co_await parts_.transport->send_sync_reject(from, std::move(refusal));
        co_return;
    }
    parts_.metrics->sync_bytes_total.fetch_add(cost, std::memory_order_relaxed);
    const uint64_t pause = serving_pause(from, m.from_seq, static_cast<size_t>(cost) + 16);
    auto sent = co_await parts_.transport->send_sync_response(from, std::move(resp), pause);
    if (!sent) budget_->refund(cost);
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
        (void)co_await parts_.transport->send_sync_reject(from, std::move(refusal));
        co_return;
    }
    // Only what it holds as the leader's: below its verified, synced next_seq.
    SyncResponse resp;
    resp.channel_id = parts_.channel_id;
    resp.first_seq = m.from_seq;
    resp.first_retained = (*read)->first_retained;
    resp.nonce = m.nonce;
    uint64_t cost = 47;
    for (auto& ev : (*read)->events) {
        if (ev.seq() >= held) break;
        cost += ev.payload.size() + 12;
        resp.entries.push_back({ev.seq(), std::move(ev.payload)});
    }
    {
        std::lock_guard e(epoch_lock_);
        std::vector<EpochPair> pairs = entry_epochs_.pairs();
        std::erase_if(pairs, [&](const EpochPair& p) { return p.first_seq >= held; });
        resp.epochs = EpochRanges{m.via_epoch, held, std::move(pairs)};
    }
    if (!budget_->admit(cost, m.budget_class, parts_.clock->monotonic_ns())) {
        refusal.reason = RejectReason::Throttled;
        (void)co_await parts_.transport->send_sync_reject(from, std::move(refusal));
        co_return;
    }
    parts_.metrics->sync_bytes_total.fetch_add(cost, std::memory_order_relaxed);
    const uint64_t pause = serving_pause(from, m.from_seq, static_cast<size_t>(cost) + 16);
    auto sent = co_await parts_.transport->send_sync_response(from, std::move(resp), pause);
    if (!sent) budget_->refund(cost);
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
    (void)co_await parts_.transport->send_sync_request(*helper, rq);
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

rt::Task<void> ReplicationRuntime::on_response(uint64_t from, const SyncResponse& m) {
    if (!pending_.take(from, m.nonce, parts_.clock->monotonic_ns())) co_return;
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
    uint64_t leader_epoch = 0;
    {
        std::lock_guard g(peers_lock_);
        if (leader_ != from) co_return;
        auto f = follow_locked();
        if (!f) co_return;
        leader_epoch = f->second;
    }
    if (coordinator_->role() != ReplicationRole::Replica) co_return;
    {
        // A member that voted for a later epoch takes nothing more from an older leader: the winner
        // was elected on its log as it was then.
        std::lock_guard e(epoch_lock_);
        if (leader_epoch < epochs_.voted_epoch) {
            std::lock_guard f(flow_lock_);
            outstanding_ = false;
            co_return;
        }
    }
    const uint64_t gen = role_gen_->load(std::memory_order_acquire);
    std::optional<uint64_t> verify;
    bool need_verify = false;
    {
        std::lock_guard f(flow_lock_);
        outstanding_ = false;
        need_verify = !verified_flow_locked(from, leader_epoch);
        if (need_verify) {
            // Only the answer to the check made for this leader, epoch and role counts.
            if (!verifying_ || verifying_->leader != from || verifying_->epoch != leader_epoch ||
                verifying_->role_gen != gen || !verify_seq_)
                co_return;
            verify = verify_seq_;
        }
    }
    // The leader's ranges label what is appended; a response without them (the head of one whose
    // tail was lost) uses those of the last whole response of this leader in this epoch.
    std::vector<EpochPair> ranges;
    if (m.epochs) {
        if (m.epochs->leader_epoch != leader_epoch) co_return;  // from another of its epochs
        ranges = m.epochs->pairs;
        std::lock_guard f(flow_lock_);
        leader_ranges_ = LeaderRanges{from, leader_epoch, ranges};
    } else {
        std::lock_guard f(flow_lock_);
        if (!leader_ranges_ || leader_ranges_->leader != from || leader_ranges_->epoch != leader_epoch || need_verify)
            co_return;
        ranges = leader_ranges_->pairs;
    }
    const uint64_t before = parts_.file->next_seq();
    if (verify && m.first_retained <= *verify) {
        // Log matching: the last local entry must carry the leader's epoch for that seq (and its
        // bytes, checked by the apply).
        const bool held = !m.entries.empty() && m.entries.front().seq == *verify;
        uint64_t mine = 0;
        {
            std::lock_guard e(epoch_lock_);
            mine = entry_epochs_.epoch_of(*verify);
        }
        if (!held || epoch_at(ranges, *verify) != mine) {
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
    if (o.kind == ApplyKind::Diverged) {
        co_await diverged(from, o.diverged_seq, ranges, m.epochs ? m.epochs->next_seq : 0);
        co_return;
    }
    if (need_verify && o.verified) {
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
        case ApplyKind::Applied: {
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
                if (o.next_seq > before)
                    max_bytes_ = static_cast<uint32_t>(std::min<uint64_t>(max_bytes_ * 2ull, kMaxRequestBytes));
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
            break;
        }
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
        keep = std::min(agreed_prefix(entry_epochs_.pairs(), n, ranges, leader_next, known_from), seq);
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
    Result<QuarantineMove, std::string> moved = std::unexpected(std::string("not run"));
    try {
        auto pending = rt::spawn_blocking(parts_.runtime, std::move(job));
        moved = co_await std::move(pending);
    } catch (const std::exception& e) {
        moved = std::unexpected(std::string(e.what()));
    }
    if (moved && moved->tail.file) {
        std::lock_guard q(quarantine_lock_);
        heap_quarantine_.push_back(std::move(moved->tail));
        if (heap_quarantine_.size() > kMaxHeapQuarantineTails) heap_quarantine_.erase(heap_quarantine_.begin());
    }
    if (moved) {
        std::lock_guard e(epoch_lock_);
        (void)entry_epochs_.truncate(keep);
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
    {
        std::lock_guard g(peers_lock_);
        if (leader_ != from) co_return;
    }
    if (!pending_.take(from, m.nonce, parts_.clock->monotonic_ns())) co_return;
    {
        std::lock_guard f(flow_lock_);
        outstanding_ = false;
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

rt::Task<void> ReplicationRuntime::start_election() {
    if (coordinator_->role() != ReplicationRole::Candidate) co_return;
    const uint64_t now = parts_.clock->monotonic_ns();
    Vote req;
    req.channel_id = parts_.channel_id;
    req.kind = Vote::Kind::Request;
    req.next_seq = parts_.file->next_seq();
    bool won = false;
    {
        std::lock_guard f(flow_lock_);
        if (unverified_after_divergence_) co_return;  // not before its repaired log was checked
    }
    {
        std::lock_guard e(epoch_lock_);
        if (sitting_out(now)) co_return;
        const EpochRecord before = epochs_;
        election_epoch_ = std::max(epochs_.highest, election_epoch_) + 1;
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
    }
    if (won) {
        co_await become_leader();
        co_return;
    }
    for (uint64_t m : parts_.members)
        if (m != parts_.self) (void)co_await parts_.transport->send_vote(m, req);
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
    if (m.kind == Vote::Kind::Request) {
        Vote answer;
        answer.channel_id = parts_.channel_id;
        answer.kind = Vote::Kind::Answer;
        answer.epoch = m.epoch;
        // A member that follows (or is) a live leader refuses, and so does one that voted for another
        // candidate within the liveness window (that candidate may have just won and its heartbeat
        // be on its way): a candidate that has not heard the winner yet would otherwise depose it one
        // epoch later and cost it its unacknowledged entries. Refusing is always safe; once the leader
        // falls silent for 3 intervals, votes are granted again.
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
            (void)co_await parts_.transport->send_vote(from, answer);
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
            if (last_grant_ns_ != 0 && last_grant_to_ != from && now >= last_grant_ns_ &&
                now - last_grant_ns_ < kLivenessMultiplier * interval_ns())
                leader_live = true;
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
                last_grant_ns_ = now;
                last_grant_to_ = from;
            }
        }
        (void)co_await parts_.transport->send_vote(from, answer);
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

namespace {

struct Tick {};
struct Stop {};
struct Grown {};
using Item = std::variant<ReplicationEvent, Tick, Stop, Grown>;

rt::Task<void> forward(ReplicationQueueReceiver from, rt::mpsc::Sender<Item> to) {
    for (;;) {
        auto v = co_await from.recv();
        if (!v || std::holds_alternative<ReplicationShutdown>(*v)) {
            // Named, not a temporary of the co_await expression: g++ 12 may destroy such temporaries twice.
            Item stop = Stop{};
            (void)co_await to.send(std::move(stop));
            co_return;
        }
        Item event = std::get<ReplicationEvent>(std::move(*v));
        if (!co_await to.send(std::move(event))) co_return;
    }
}

rt::Task<void> ticker(std::shared_ptr<rt::NodeClock> clock, uint64_t period_ns, rt::mpsc::Sender<Item> to) {
    uint64_t next = clock->monotonic_ns();
    for (;;) {
        co_await clock->sleep_until(next);
        (void)to.try_send(Tick{});
        next = std::max(next + period_ns, clock->monotonic_ns());
    }
}

// One Grown per wake-up of the file's growth signal: appends made while one waits are coalesced.
rt::Task<void> watch_growth(std::shared_ptr<rt::Notify> grown, rt::mpsc::Sender<Item> to) {
    for (;;) {
        // Named, not temporaries of the co_await expressions (g++ 12 coroutine faults).
        auto notified = grown->notified();
        co_await notified.wait();
        Item item{Grown{}};
        auto sent = co_await to.send(std::move(item));
        if (!sent) co_return;
    }
}

rt::Task<void> watch_stop(std::shared_ptr<rt::Notify> stop, rt::mpsc::Sender<Item> to) {
    auto notified = stop->notified();
    co_await notified.wait();
    Item item{Stop{}};
    auto sent = co_await to.send(std::move(item));
    (void)sent;
}

}  // namespace

rt::Task<void> ReplicationRuntime::run(ReplicationQueueReceiver primary, ReplicationQueueReceiver responses) {
    auto [tx, rx] = rt::mpsc::channel<Item>(64);
    std::vector<rt::JoinHandle<void>> helpers;
    helpers.push_back(rt::spawn(parts_.runtime, forward(std::move(primary), tx)));
    helpers.push_back(rt::spawn(parts_.runtime, forward(std::move(responses), tx)));
    helpers.push_back(rt::spawn(parts_.runtime, ticker(parts_.clock, interval_ns(), tx)));
    helpers.push_back(rt::spawn(parts_.runtime, watch_growth(grown_, tx)));
    helpers.push_back(rt::spawn(parts_.runtime, watch_stop(stop_, tx)));
    co_await join();
    for (;;) {
        auto item = co_await rx.recv();
        if (!item || std::holds_alternative<Stop>(*item)) break;
        if (std::holds_alternative<Tick>(*item)) {
            co_await tick();
            continue;
        }
        if (std::holds_alternative<Grown>(*item)) {
            co_await heartbeat_behind();
            continue;
        }
        auto& ev = std::get<ReplicationEvent>(*item);
        if (auto msg = std::static_pointer_cast<const ReplicationMessage>(ev.decoded))
            co_await handle(ev.from, msg->body);
        else if (auto decoded = decode_message(ev.bytes.span()))
            co_await handle(ev.from, *decoded);
    }
    for (auto& h : helpers) h.abort();
    (void)co_await coordinator_->transition(ReplicationRole::Idle, TransitionCause::Shutdown);
    ended_->notify_all();
}

}  // namespace qel::redex::replication
