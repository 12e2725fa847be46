#pragma once
// The role of this node for one replicated channel (Leader, Replica, Candidate, Idle), the rule of
// which role changes are allowed and why, and the advertisement of the channel's chain in the node's
// capability tags while the node leads or replicates it.
//
// Transitions are serialised by an asynchronous lock held across the mesh call, so a second
// transition sees the role the first one left. The role itself sits under a short lock that is never
// held across a wait; a caller holding the runtime's peer table lock may take it, never the reverse.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/result.hpp"
#include "redex/replication/error.hpp"
#include "redex/replication_slot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace qel::redex::replication {

enum class ReplicationRole : uint8_t { Leader = 0, Replica = 1, Candidate = 2, Idle = 3 };

enum class TransitionCause : uint8_t {
    Join = 0,
    LeaderTimeout = 1,
    WonElection = 2,
    LostElection = 3,
    LeaderWithdraw = 4,
    ReplicaWithdraw = 5,
    UnderCapacity = 6,
    CandidateWithdraw = 7,
    Shutdown = 8,
    StepDown = 9,
};

const char* to_string(ReplicationRole role) noexcept;
const char* to_string(TransitionCause cause) noexcept;

// True when (from, to, cause) is one of the allowed transitions.
bool transition_allowed(ReplicationRole from, ReplicationRole to, TransitionCause cause) noexcept;

// The mesh side of the chain advertisement (the node implements it; tests use a fake).
class ChainAnnouncer {
public:
    virtual ~ChainAnnouncer() = default;
    // Replaces the node's "causal:<chain id>" tags by "causal:<16 hex digits>:<seq>" and announces.
    virtual rt::Task<Result<void, ReplicationError>> announce_chain(uint64_t chain_id, uint64_t seq) = 0;
    // Removes them and announces.
    virtual rt::Task<Result<void, ReplicationError>> withdraw_chain(uint64_t chain_id) = 0;
};

// "causal:" + the chain id as 16 lower-case hex digits + ":" + seq.
std::string causal_tag(uint64_t chain_id, uint64_t seq);
// True when `tag` is "causal:<16 digits of chain_id>" followed by the end, "[" or ":".
bool is_causal_tag_of(std::string_view tag, uint64_t chain_id) noexcept;
// The chain id of a channel: the first 8 bytes of its replication channel id, little-endian, so every
// node derives the same one from the name.
uint64_t chain_id_of(const ChannelId& channel_id) noexcept;

struct TransitionApplied {};
struct TransitionAlreadyIdle {};
struct TransitionRefused {
    ReplicationRole current;
    ReplicationRole target;
    TransitionCause cause;
};
// Applied and AlreadyIdle are the same success to every caller; Refused changed nothing; an error (of
// kind Announce) is the chain announcer's after the role has changed.
using TransitionResult = std::variant<TransitionApplied, TransitionAlreadyIdle, TransitionRefused, ReplicationError>;

inline bool transition_ok(const TransitionResult& r) noexcept {
    return std::holds_alternative<TransitionApplied>(r) || std::holds_alternative<TransitionAlreadyIdle>(r);
}

// Role-change events: Idle -> Replica 0; Replica or Candidate -> Idle 1; Candidate -> Leader 2;
// Leader -> Replica 3; Leader -> Idle 4. Not a role change: 5, the member's log disagreed with its
// leader's (its tail went to quarantine; kEventDiverged).
inline constexpr uint8_t kEventDiverged = 5;
using RoleListener = std::function<void(uint8_t event, uint64_t chain_id, uint64_t now_ns)>;

class ReplicationCoordinator {
public:
    ReplicationCoordinator(uint64_t chain_id, UnderCapacityPolicy policy, std::shared_ptr<ChainAnnouncer> announcer,
                           std::shared_ptr<ReplicationMetrics> metrics, std::function<uint64_t()> now_ns = {});

    ReplicationRole role() const;
    rt::Task<TransitionResult> transition(ReplicationRole to, TransitionCause cause);
    void raise_announced_seq(uint64_t seq) noexcept;
    uint64_t announced_seq() const noexcept { return announced_seq_.load(std::memory_order_acquire); }
    uint64_t chain_id() const noexcept { return chain_id_; }
    UnderCapacityPolicy policy() const noexcept { return policy_; }
    void set_listener(RoleListener listener);
    // Reports `event` to the listener (events that are not role changes).
    void report(uint8_t event);
    // Called with every new role as it is set, under the role lock (keep it to an atomic store).
    void set_role_hook(std::function<void(ReplicationRole)> hook);

private:
    const uint64_t chain_id_;
    const UnderCapacityPolicy policy_;
    const std::shared_ptr<ChainAnnouncer> announcer_;
    const std::shared_ptr<ReplicationMetrics> metrics_;
    const std::function<uint64_t()> now_ns_;
    rt::AsyncMutex transition_lock_;
    mutable std::mutex role_lock_;
    ReplicationRole role_ = ReplicationRole::Idle;
    std::atomic<uint64_t> announced_seq_{0};
    std::mutex listener_lock_;
    RoleListener listener_;
    std::function<void(ReplicationRole)> role_hook_;
};

}  // namespace qel::redex::replication

namespace qel::zere::islands {
class ChainTagSink;
}

namespace qel::redex::replication {

// The node's chain operations: its chain tags (zere/islands/chain_tags.hpp), the one editor of the
// node's "causal:" tags, which edits them one at a time under the node's tag-edit lock (shared with
// greedy placement's chain tags and data gravity's heat tags), so that no two edits overwrite each
// other.
class NodeChainAnnouncer final : public ChainAnnouncer {
public:
    explicit NodeChainAnnouncer(std::shared_ptr<zere::islands::ChainTagSink> chains) : chains_(std::move(chains)) {}
    rt::Task<Result<void, ReplicationError>> announce_chain(uint64_t chain_id, uint64_t seq) override;
    rt::Task<Result<void, ReplicationError>> withdraw_chain(uint64_t chain_id) override;

private:
    std::shared_ptr<zere::islands::ChainTagSink> chains_;
};

}  // namespace qel::redex::replication
