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
    auto clock = parts_.clock;
    coordinator_ = std::make_shared<ReplicationCoordinator>(chain_id_of(parts_.channel_id),
                                                            parts_.config.on_under_capacity, parts_.announcer,
                                                            parts_.metrics, [clock] { return clock->wall_ns(); });
    budget_ = std::make_shared<BudgetGate>(parts_.budget, parts_.config.background_fraction);
    // One writer: a member appends only while it leads the channel.
    if (is_member(parts_.self)) {
        std::weak_ptr<RedexFile> file = parts_.file;
        coordinator_->set_role_hook([file, grown = grown_](ReplicationRole role) {
            if (auto f = file.lock()) {
                f->set_writer_fence(role != ReplicationRole::Leader);
                f->set_growth_signal(role == ReplicationRole::Leader ? grown : nullptr);
            }
        });
    }
    if (parts_.epochs_path)
        if (auto rec = read_epochs(*parts_.epochs_path)) epochs_ = *rec;
    synced_next_ = parts_.file->next_seq();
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

void ReplicationRuntime::record_epochs_locked() {
    if (!parts_.epochs_path) return;
    (void)write_epochs(*parts_.epochs_path, epochs_);
}

std::optional<uint64_t> ReplicationRuntime::reported_next_seq(uint64_t member) const {
    std::lock_guard g(peers_lock_);
    auto it = peers_.find(member);
    if (it == peers_.end()) return std::nullopt;
    return it->second.next_seq;
}

size_t ReplicationRuntime::acknowledgements(uint64_t seq) const {
    std::lock_guard g(peers_lock_);
    size_t n = 0;
    for (const auto& [id, p] : peers_)
        if (id != parts_.self && is_member(id) && p.following == parts_.self && p.next_seq > seq) ++n;
    return n;
}

rt::Task<bool> ReplicationRuntime::wait_acknowledged(uint64_t seq, size_t acks, uint64_t timeout_ns) {
    const uint64_t deadline =
        rt::NodeClock::deadline_after(parts_.clock->monotonic_ns(), std::chrono::nanoseconds(timeout_ns));
    for (;;) {
        auto notified = ack_notify_.notified();
        if (acknowledgements(seq) >= acks) co_return true;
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
    hb.log_epoch = epochs_.log_epoch;
    hb.following = leader_.value_or(0);
    return hb;
}

rt::Task<void> ReplicationRuntime::join() {
    if (!is_member(parts_.self)) co_return;
    {
        std::lock_guard g(peers_lock_);
        joined_ns_ = parts_.clock->monotonic_ns();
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
        hb = heartbeat_locked(role == ReplicationRole::Leader ? parts_.file->next_seq() : synced_next_, role);
        if (role == ReplicationRole::Leader) hb.following = parts_.self;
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
        hb.following = parts_.self;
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
        // The live leader that ranks first.
        std::optional<uint64_t> best_leader;
        Rank best_rank{};
        for (const auto& [id, p] : peers_) {
            if (id == parts_.self || !is_member(id) || p.role != 0 || !live(p, now)) continue;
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
                const uint64_t since = leader_ ? peers_[*leader_].last_ns : joined_ns_;
                if (now >= since && now - since >= kLivenessMultiplier * interval_ns()) timeout = true;
            }
        } else if (role == ReplicationRole::Candidate) {
            if (best_leader) {
                lost = true;
                leader_ = best_leader;
                follow = best_leader;
            }
        } else if (role == ReplicationRole::Leader) {
            size_t live_members = is_member(parts_.self) ? 1 : 0;
            for (const auto& [id, p] : peers_)
                if (id != parts_.self && is_member(id) && live(p, now)) ++live_members;
            std::lock_guard e(epoch_lock_);
            if (live_members >= majority())
                no_majority_since_ns_ = 0;
            else if (no_majority_since_ns_ == 0)
                no_majority_since_ns_ = now;
            else if (now - no_majority_since_ns_ >= kLivenessMultiplier * interval_ns())
                step_down = true;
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
        std::lock_guard f(flow_lock_);
        if (verified_leader_ != follow) {
            verified_leader_.reset();
            outstanding_ = false;
            max_bytes_ = kInitialMaxBytes;
        }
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
        if (transition_ok(r)) co_await start_election();
    } else if (role == ReplicationRole::Candidate && !lost) {
        // Re-run with the next epoch, pausing at random so two candidates do not split every epoch.
        if ((random_u64() & 1) == 0) co_await start_election();
    }
}

rt::Task<void> ReplicationRuntime::send_request_now() {
    std::optional<uint64_t> leader;
    uint64_t leader_next = 0;
    {
        std::lock_guard g(peers_lock_);
        const uint64_t now = parts_.clock->monotonic_ns();
        if (leader_ && *leader_ != parts_.self)
            if (auto it = peers_.find(*leader_); it != peers_.end() && live(it->second, now)) {
                leader = leader_;
                leader_next = it->second.next_seq;
            }
    }
    if (!leader || coordinator_->role() != ReplicationRole::Replica) co_return;
    const uint64_t n = parts_.file->next_seq();
    SyncRequest rq;
    rq.channel_id = parts_.channel_id;
    rq.budget_class = parts_.config.budget_class;
    {
        std::lock_guard f(flow_lock_);
        if (diverged_ || outstanding_) co_return;
        bool verify = verified_leader_ != leader;
        if (verify && n == 0) {
            verified_leader_ = leader;  // an empty log has nothing to compare
            verify = false;
        }
        // A log to verify is asked for even when the leader reports no more: a longer log than the
        // leader's is a divergence too.
        if (!verify && leader_next <= n) co_return;
        verify_seq_ = verify ? std::optional<uint64_t>(n - 1) : std::nullopt;
        rq.from_seq = verify_seq_ ? *verify_seq_ : n;
        rq.max_bytes = max_bytes_;
    }
    {
        std::lock_guard s(stall_lock_);
        if (auto it = stalls_.find(*leader);
            it != stalls_.end() && it->second.not_before_ns && *it->second.not_before_ns > parts_.clock->monotonic_ns())
            co_return;
    }
    rq.nonce = random_u64();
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
        more = leader_ == from && m.next_seq > parts_.file->next_seq();
        is_leader_now = m.role == 0;
    }
    {
        std::lock_guard e(epoch_lock_);
        if (m.log_epoch > epochs_.highest) epochs_.highest = m.log_epoch;
    }
    ack_notify_.notify_all();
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
    if (coordinator_->role() != ReplicationRole::Leader) {
        refusal = reject(RejectReason::NotLeader, "", 0);
        (void)co_await parts_.transport->send_sync_reject(from, std::move(refusal));
        co_return;
    }
    CatchupRequest req{m.channel_id, m.from_seq, m.max_bytes, m.nonce, m.budget_class};
    auto read = parts_.file->read_since(req, parts_.channel_id);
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

rt::Task<void> ReplicationRuntime::on_response(uint64_t from, const SyncResponse& m) {
    if (!pending_.take(from, m.nonce, parts_.clock->monotonic_ns())) co_return;
    {
        std::lock_guard g(peers_lock_);
        if (leader_ != from) co_return;
    }
    if (coordinator_->role() != ReplicationRole::Replica) co_return;
    std::optional<uint64_t> verify;
    {
        std::lock_guard f(flow_lock_);
        outstanding_ = false;
        if (verified_leader_ != from) verify = verify_seq_;
    }
    const uint64_t before = parts_.file->next_seq();
    auto resp = std::make_shared<SyncResponse>(m);
    auto o = co_await apply_sync_response_async(parts_.runtime, parts_.file, resp, parts_.channel_id, verify);
    if (o.verified) {
        std::lock_guard f(flow_lock_);
        verified_leader_ = from;
    }
    if (o.kind == ApplyKind::Behind) {
        parts_.metrics->skip_ahead_total.fetch_add(1, std::memory_order_relaxed);
        if (!skip_replica_to(*parts_.file, o.skip_to)) co_return;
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
            {
                std::lock_guard g(peers_lock_);
                std::lock_guard e(epoch_lock_);
                if (auto it = peers_.find(from);
                    it != peers_.end() && it->second.log_epoch > epochs_.log_epoch && o.next_seq > before) {
                    epochs_.log_epoch = it->second.log_epoch;
                    epochs_.highest = std::max(epochs_.highest, epochs_.log_epoch);
                    record_epochs_locked();
                }
            }
            {
                std::lock_guard f(flow_lock_);
                synced_next_ = o.next_seq;
                if (o.next_seq > before)
                    max_bytes_ = static_cast<uint32_t>(std::min<uint64_t>(max_bytes_ * 2ull, kMaxRequestBytes));
            }
            {
                std::lock_guard s(stall_lock_);
                if (o.next_seq > before) {
                    stalls_.erase(from);
                } else if (leader_live && leader_next > o.next_seq) {
                    auto& st = stalls_[from];
                    if (st.count < UINT32_MAX) ++st.count;
                    if (st.count > 3) {
                        const uint64_t secs = st.count - 4 >= 5 ? 30 : std::min<uint64_t>(1ull << (st.count - 4), 30);
                        st.not_before_ns = parts_.clock->monotonic_ns() + secs * 1'000'000'000ull;
                    }
                }
            }
            // Report the synced next_seq at once (acknowledgements), then ask for more.
            co_await send_heartbeats();
            if (o.next_seq > before) co_await send_request_now();
            break;
        }
        case ApplyKind::Diverged: {
            {
                std::lock_guard f(flow_lock_);
                diverged_ = o.diverged_seq;
            }
            (void)co_await coordinator_->transition(ReplicationRole::Idle, TransitionCause::Shutdown);
            break;
        }
        case ApplyKind::Error: co_await under_capacity(); break;
        default: break;
    }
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
            {
                // Below the leader's retention nothing can be compared: the leader is trusted.
                std::lock_guard f(flow_lock_);
                verified_leader_ = from;
            }
            const uint64_t target = m.resume_seq != 0          ? m.resume_seq
                                    : m.from_seq == UINT64_MAX ? UINT64_MAX
                                                               : m.from_seq + 1;
            (void)skip_replica_to(*parts_.file, target);
            break;
        }
        case RejectReason::Throttled: break;
        case RejectReason::ChannelMismatch:
            (void)co_await coordinator_->transition(ReplicationRole::Idle, TransitionCause::Shutdown);
            break;
    }
}

rt::Task<void> ReplicationRuntime::start_election() {
    if (coordinator_->role() != ReplicationRole::Candidate) co_return;
    Vote req;
    req.channel_id = parts_.channel_id;
    req.kind = Vote::Kind::Request;
    req.next_seq = parts_.file->next_seq();
    bool won = false;
    {
        std::lock_guard e(epoch_lock_);
        election_epoch_ = std::max(epochs_.highest, election_epoch_) + 1;
        epochs_.highest = election_epoch_;
        grants_.clear();
        if (is_member(parts_.self)) {
            epochs_.voted_epoch = election_epoch_;
            epochs_.voted_for = parts_.self;
            grants_.insert(parts_.self);
        }
        record_epochs_locked();
        req.epoch = election_epoch_;
        req.log_epoch = epochs_.log_epoch;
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
        // The epoch is on disk before the leader accepts an append.
        epochs_.log_epoch = election_epoch_;
        epochs_.highest = std::max(epochs_.highest, election_epoch_);
        record_epochs_locked();
    }
    coordinator_->raise_announced_seq(parts_.file->next_seq());
    auto r = co_await coordinator_->transition(ReplicationRole::Leader, TransitionCause::WonElection);
    if (transition_ok(r)) {
        {
            std::lock_guard g(peers_lock_);
            leader_ = parts_.self;
        }
        {
            std::lock_guard e(epoch_lock_);
            no_majority_since_ns_ = 0;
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
            const bool log_ok =
                m.log_epoch > epochs_.log_epoch || (m.log_epoch == epochs_.log_epoch && m.next_seq >= own_next);
            const bool free =
                m.epoch > epochs_.voted_epoch || (m.epoch == epochs_.voted_epoch && epochs_.voted_for == from);
            if (log_ok && free) {
                epochs_.voted_epoch = m.epoch;
                epochs_.voted_for = from;
                epochs_.highest = std::max(epochs_.highest, m.epoch);
                record_epochs_locked();  // before the answer leaves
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
