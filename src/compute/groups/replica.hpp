#pragma once
// ReplicaGroup: N interchangeable copies of one daemon kind with deterministic per-member identities
// (derive_replica_keypair of the group seed and the index), one node each, load-balanced routing, and
// re-creation under the same identity when a node fails. All steps run under the group's lock on the
// calling thread; the runtime, its registry and its factories are shared with everyone else. On a mesh
// node (a runtime with a migration link) the failures of the members' nodes arrive by themselves,
// from the node's liveness; on_node_failure stays open to callers that learn of failures otherwise.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compute/groups/members.hpp"
#include "compute/runtime.hpp"

namespace qel::compute::groups {

class ReplicaGroup final : public MemberGroup {
public:
    // Creates members 0 .. replica_count - 1 (NotReady, FactoryNotFound, InvalidConfig "replica_count must
    // be > 0", PlacementFailed, RegistryFailed). A failure unregisters the members made before it.
    static Result<std::shared_ptr<ReplicaGroup>, GroupError> spawn(std::shared_ptr<DaemonRuntime> runtime,
                                                                   std::string kind, uint8_t replica_count,
                                                                   const GroupSeed& group_seed,
                                                                   balance::LbStrategy strategy,
                                                                   DaemonHostConfig config = {});

    // Grows with new members (same seed, next indices) or pops the last ones (their daemons leave the
    // registry). A growth failure takes back the members it added.
    Result<void, GroupError> scale_to(uint8_t n) { return scale(n, "replica_count must be > 0"); }

    uint32_t group_id() const noexcept { return group_id_; }
    std::vector<GroupMember> replicas() const { return members(); }
    uint8_t replica_count() const { return member_count(); }
    // "ReplicaGroup(group_id=0x.., replicas=n, healthy=h)"
    std::string describe() const;

private:
    ReplicaGroup(std::shared_ptr<DaemonRuntime> runtime, std::string kind, const GroupSeed& seed,
                 balance::LbStrategy strategy, DaemonHostConfig config);
    Result<void, GroupError> create_member(uint8_t index, const DaemonFactory& factory,
                                           const zere::capability::CapabilityFilter& requirements,
                                           std::unordered_set<uint64_t>& excluded) override;
    std::optional<zere::EntityKeypair> identity_of(uint8_t index) const override;
    Result<DaemonHost, GroupError> rebuild_host(uint8_t index, const DaemonFactory& factory,
                                                zere::EntityKeypair keypair) const override;

    const GroupSeed seed_;
    const uint32_t group_id_;
};

}  // namespace qel::compute::groups
