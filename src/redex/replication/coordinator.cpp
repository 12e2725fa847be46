#include "redex/replication/coordinator.hpp"

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/le_bytes.hpp"

namespace qel::redex::replication {

using R = ReplicationRole;
using C = TransitionCause;

const char* to_string(ReplicationRole role) noexcept {
    switch (role) {
        case R::Leader: return "Leader";
        case R::Replica: return "Replica";
        case R::Candidate: return "Candidate";
        case R::Idle: return "Idle";
    }
    return "?";
}

const char* to_string(TransitionCause cause) noexcept {
    switch (cause) {
        case C::Join: return "Join";
        case C::LeaderTimeout: return "LeaderTimeout";
        case C::WonElection: return "WonElection";
        case C::LostElection: return "LostElection";
        case C::LeaderWithdraw: return "LeaderWithdraw";
        case C::ReplicaWithdraw: return "ReplicaWithdraw";
        case C::UnderCapacity: return "UnderCapacity";
        case C::CandidateWithdraw: return "CandidateWithdraw";
        case C::Shutdown: return "Shutdown";
        case C::StepDown: return "StepDown";
    }
    return "?";
}

bool transition_allowed(R from, R to, C cause) noexcept {
    switch (cause) {
        case C::Join: return from == R::Idle && to == R::Replica;
        case C::LeaderTimeout: return from == R::Replica && to == R::Candidate;
        case C::WonElection: return from == R::Candidate && to == R::Leader;
        case C::LostElection: return from == R::Candidate && to == R::Replica;
        case C::LeaderWithdraw: return from == R::Leader && to == R::Idle;
        case C::ReplicaWithdraw: return from == R::Replica && to == R::Idle;
        case C::UnderCapacity: return from == R::Leader && to == R::Idle;
        case C::CandidateWithdraw: return from == R::Candidate && to == R::Idle;
        case C::Shutdown: return to == R::Idle;
        case C::StepDown: return from == R::Leader && to == R::Replica;
    }
    return false;
}

std::string causal_tag(uint64_t chain_id, uint64_t seq) { return fmt::format("causal:{:016x}:{}", chain_id, seq); }

bool is_causal_tag_of(std::string_view tag, uint64_t chain_id) noexcept {
    const std::string prefix = fmt::format("causal:{:016x}", chain_id);
    if (!tag.starts_with(prefix)) return false;
    if (tag.size() == prefix.size()) return true;
    const char next = tag[prefix.size()];
    return next == '[' || next == ':';
}

uint64_t chain_id_of(const ChannelId& channel_id) noexcept { return le::get64(channel_id.data()); }

ReplicationCoordinator::ReplicationCoordinator(uint64_t chain_id, UnderCapacityPolicy policy,
                                               std::shared_ptr<ChainAnnouncer> announcer,
                                               std::shared_ptr<ReplicationMetrics> metrics,
                                               std::function<uint64_t()> now_ns)
    : chain_id_(chain_id),
      policy_(policy),
      announcer_(std::move(announcer)),
      metrics_(metrics ? std::move(metrics) : std::make_shared<ReplicationMetrics>()),
      now_ns_(now_ns ? std::move(now_ns) : std::function<uint64_t()>([] { return qel::wall_ns(); })) {}

ReplicationRole ReplicationCoordinator::role() const {
    std::lock_guard g(role_lock_);
    return role_;
}

void ReplicationCoordinator::raise_announced_seq(uint64_t seq) noexcept {
    uint64_t cur = announced_seq_.load(std::memory_order_relaxed);
    while (cur < seq && !announced_seq_.compare_exchange_weak(cur, seq, std::memory_order_acq_rel)) {
    }
}

void ReplicationCoordinator::set_role_hook(std::function<void(ReplicationRole)> hook) {
    std::lock_guard g(role_lock_);
    role_hook_ = std::move(hook);
    if (role_hook_) role_hook_(role_);
}

void ReplicationCoordinator::set_listener(RoleListener listener) {
    std::lock_guard g(listener_lock_);
    listener_ = std::move(listener);
}

rt::Task<TransitionResult> ReplicationCoordinator::transition(R to, C cause) {
    auto guard = co_await transition_lock_.lock();
    R from;
    {
        std::lock_guard g(role_lock_);
        if (role_ == R::Idle && to == R::Idle && cause == C::Shutdown) co_return TransitionAlreadyIdle{};
        if (!transition_allowed(role_, to, cause)) co_return TransitionRefused{role_, to, cause};
        from = role_;
        role_ = to;
        if (role_hook_) role_hook_(to);
    }
    if (to == R::Leader) metrics_->leader_changes_total.fetch_add(1, std::memory_order_relaxed);
    if (cause == C::LeaderTimeout) metrics_->election_thrash_total.fetch_add(1, std::memory_order_relaxed);

    std::optional<Result<void, ReplicationError>> call;
    if (announcer_) {
        if ((from == R::Candidate && to == R::Leader) || (from == R::Idle && to == R::Replica))
            call = co_await announcer_->announce_chain(chain_id_, announced_seq());
        else if (to == R::Idle)
            call = co_await announcer_->withdraw_chain(chain_id_);
    }
    if (call && !*call) {
        if (to == R::Idle) metrics_->announce_divergence_total.fetch_add(1, std::memory_order_relaxed);
        co_return std::move(call->error());
    }
    int event = -1;
    if (from == R::Idle && to == R::Replica)
        event = 0;
    else if ((from == R::Replica || from == R::Candidate) && to == R::Idle)
        event = 1;
    else if (from == R::Candidate && to == R::Leader)
        event = 2;
    else if (from == R::Leader && to == R::Replica)
        event = 3;
    else if (from == R::Leader && to == R::Idle)
        event = 4;
    if (event >= 0) {
        RoleListener l;
        {
            std::lock_guard g(listener_lock_);
            l = listener_;
        }
        if (l) l(static_cast<uint8_t>(event), chain_id_, now_ns_());
    }
    co_return TransitionApplied{};
}

void ReplicationCoordinator::report(uint8_t event) {
    RoleListener l;
    {
        std::lock_guard g(listener_lock_);
        l = listener_;
    }
    if (l) l(event, chain_id_, now_ns_ ? now_ns_() : 0);
}

}  // namespace qel::redex::replication

#include "zere/islands/chain_tags.hpp"

namespace qel::redex::replication {

rt::Task<Result<void, ReplicationError>> NodeChainAnnouncer::announce_chain(uint64_t chain_id, uint64_t seq) {
    auto r = co_await chains_->announce_chain(chain_id, seq);
    if (!r) co_return std::unexpected(ReplicationError::announce(r.error().to_string()));
    co_return Result<void, ReplicationError>{};
}

rt::Task<Result<void, ReplicationError>> NodeChainAnnouncer::withdraw_chain(uint64_t chain_id) {
    auto r = co_await chains_->retract_chain(chain_id);
    if (!r) co_return std::unexpected(ReplicationError::announce(r.error().to_string()));
    co_return Result<void, ReplicationError>{};
}

}  // namespace qel::redex::replication
