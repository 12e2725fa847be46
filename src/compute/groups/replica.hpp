#pragma once
// ReplicaGroup: N interchangeable copies of one daemon kind with deterministic per-member identities
// (derive_replica_keypair of the group seed and the index), one node each, load-balanced routing, and
// re-creation under the same identity when a node fails. All steps run under the group's lock on the
// calling thread; the runtime, its registry and its factories are shared with everyone else.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compute/groups/members.hpp"
#include "compute/runtime.hpp"

namespace qel::compute::groups {

class ReplicaGroup {
public:
    // Creates members 0 .. replica_count - 1 (NotReady, FactoryNotFound, InvalidConfig "replica_count must
    // be > 0", PlacementFailed, RegistryFailed). Daemons registered before a failure stay registered.
    static Result<std::shared_ptr<ReplicaGroup>, GroupError> spawn(std::shared_ptr<DaemonRuntime> runtime,
                                                                   std::string kind, uint8_t replica_count,
                                                                   const GroupSeed& group_seed,
                                                                   zere::balance::LbStrategy strategy,
                                                                   DaemonHostConfig config = {});

    // Grows with new members (same seed, next indices) or pops the last ones (their daemons leave the
    // registry). A growth failure keeps the members added before it.
    Result<void, GroupError> scale_to(uint8_t n);
    // The origin of the member the router picks; NoHealthyMember when none can take the event.
    Result<uint64_t, GroupError> route_event(const zere::balance::RoutingRequest& request = {});
    // Re-creates the members of the failed node elsewhere under their identities; the re-created indices.
    Result<std::vector<uint8_t>, GroupError> on_node_failure(uint64_t failed_node);
    // Members of that node whose daemon is still registered become healthy again.
    void on_node_recovery(uint64_t recovered_node);

    GroupHealth health() const;
    uint32_t group_id() const noexcept { return group_id_; }
    std::vector<GroupMember> replicas() const;
    uint8_t replica_count() const;
    uint8_t healthy_count() const;
    const std::string& kind() const noexcept { return kind_; }
    // "ReplicaGroup(group_id=0x.., replicas=n, healthy=h)"
    std::string describe() const;

private:
    ReplicaGroup(std::shared_ptr<DaemonRuntime> runtime, std::string kind, const GroupSeed& seed,
                 zere::balance::LbStrategy strategy, DaemonHostConfig config);
    // Creates member `index` on a node outside `excluded` (added to it), under the group's lock.
    Result<void, GroupError> create_member(uint8_t index, const DaemonFactory& factory,
                                           const zere::capability::CapabilityFilter& requirements,
                                           std::unordered_set<uint64_t>& excluded);

    const std::shared_ptr<DaemonRuntime> runtime_;
    const std::string kind_;
    const GroupSeed seed_;
    const uint32_t group_id_;
    const DaemonHostConfig config_;
    mutable std::mutex mu_;
    GroupMembers members_;
};

}  // namespace qel::compute::groups
