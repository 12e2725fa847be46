#include "compute/groups/replica.hpp"

#include <fmt/format.h>

namespace qel::compute::groups {

ReplicaGroup::ReplicaGroup(std::shared_ptr<DaemonRuntime> runtime, std::string kind, const GroupSeed& seed,
                           balance::LbStrategy strategy, DaemonHostConfig config)
    : MemberGroup(std::move(runtime), std::move(kind), strategy, config), seed_(seed), group_id_(group_id_of(seed)) {}

Result<void, GroupError> ReplicaGroup::create_member(uint8_t index, const DaemonFactory& factory,
                                                     const zere::capability::CapabilityFilter& requirements,
                                                     std::unordered_set<uint64_t>& excluded) {
    auto kp = derive_replica_keypair(seed_, index);
    auto node = place_with_spread(requirements, *runtime_->placement_view(), excluded);
    if (!node) return std::unexpected(GroupError::placement_failed(node.error()));
    excluded.insert(*node);
    const EntityId id = kp.entity_id();
    const uint64_t origin = kp.origin_hash();
    if (auto r = runtime_->registry()->register_host(DaemonHost(factory(), kp, config_)); !r)
        return std::unexpected(GroupError::registry_failed(r.error().to_string()));
    members_.insert(GroupMember{id, origin, *node, index, true});
    return {};
}

std::optional<zere::EntityKeypair> ReplicaGroup::identity_of(uint8_t index) const {
    return derive_replica_keypair(seed_, index);
}

Result<DaemonHost, GroupError> ReplicaGroup::rebuild_host(uint8_t, const DaemonFactory& factory,
                                                          zere::EntityKeypair keypair) const {
    return DaemonHost(factory(), keypair, config_);
}

Result<std::shared_ptr<ReplicaGroup>, GroupError> ReplicaGroup::spawn(std::shared_ptr<DaemonRuntime> runtime,
                                                                      std::string kind, uint8_t replica_count,
                                                                      const GroupSeed& group_seed,
                                                                      balance::LbStrategy strategy,
                                                                      DaemonHostConfig config) {
    auto factory = checked_group_factory(*runtime, kind, replica_count, "replica_count must be > 0");
    if (!factory) return std::unexpected(factory.error());
    std::shared_ptr<ReplicaGroup> group(
        new ReplicaGroup(std::move(runtime), std::move(kind), group_seed, strategy, config));
    if (auto r = populate(group, replica_count, **factory); !r) return std::unexpected(r.error());
    return group;
}

std::string ReplicaGroup::describe() const {
    const uint8_t n = replica_count();
    const uint8_t h = healthy_count();
    return fmt::format("ReplicaGroup(group_id={:#x}, replicas={}, healthy={})", group_id_, n, h);
}

}  // namespace qel::compute::groups
