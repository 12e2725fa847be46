#include "compute/groups/replica.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qel::compute::groups {

ReplicaGroup::ReplicaGroup(std::shared_ptr<DaemonRuntime> runtime, std::string kind, const GroupSeed& seed,
                           zere::balance::LbStrategy strategy, DaemonHostConfig config)
    : runtime_(std::move(runtime)), kind_(std::move(kind)), seed_(seed), group_id_(group_id_of(seed)),
      config_(config), members_(strategy) {}

Result<void, GroupError> ReplicaGroup::create_member(uint8_t index, const DaemonFactory& factory,
                                                     const zere::capability::CapabilityFilter& requirements,
                                                     std::unordered_set<uint64_t>& excluded) {
    auto kp = derive_replica_keypair(seed_, index);
    auto node = place_with_spread(requirements, *runtime_->placement_view(), excluded);
    if (!node) return std::unexpected(GroupError::placement_failed(node.error()));
    excluded.insert(*node);
    const EntityId id = kp.entity_id();
    const uint64_t origin = kp.origin_hash();
    if (auto r = runtime_->registry()->register_host(DaemonHost(factory(), std::move(kp), config_)); !r)
        return std::unexpected(GroupError::registry_failed(r.error().to_string()));
    members_.insert(GroupMember{id, origin, *node, index, true});
    return {};
}

Result<std::shared_ptr<ReplicaGroup>, GroupError> ReplicaGroup::spawn(std::shared_ptr<DaemonRuntime> runtime,
                                                                      std::string kind, uint8_t replica_count,
                                                                      const GroupSeed& group_seed,
                                                                      zere::balance::LbStrategy strategy,
                                                                      DaemonHostConfig config) {
    if (auto r = require_ready(*runtime); !r) return std::unexpected(r.error());
    auto factory = group_factory(*runtime, kind);
    if (!factory) return std::unexpected(factory.error());
    if (replica_count == 0) return std::unexpected(GroupError::invalid_config("replica_count must be > 0"));
    std::shared_ptr<ReplicaGroup> group(new ReplicaGroup(std::move(runtime), std::move(kind), group_seed, strategy, config));
    auto requirements = probe_requirements(**factory);
    std::unordered_set<uint64_t> excluded;
    std::lock_guard lock(group->mu_);
    for (unsigned i = 0; i < replica_count; ++i)
        if (auto r = group->create_member(static_cast<uint8_t>(i), **factory, requirements, excluded); !r)
            return std::unexpected(r.error());
    return group;
}

Result<void, GroupError> ReplicaGroup::scale_to(uint8_t n) {
    auto factory = group_factory(*runtime_, kind_);
    if (!factory) return std::unexpected(factory.error());
    std::lock_guard lock(mu_);
    if (n == 0) return std::unexpected(GroupError::invalid_config("replica_count must be > 0"));
    const size_t current = std::min<size_t>(members_.size(), 255);
    if (current < n) {
        auto requirements = probe_requirements(**factory);
        std::unordered_set<uint64_t> excluded;
        for (const auto& m : members_.members()) excluded.insert(m.node_id);
        for (size_t i = current; i < n; ++i)
            if (auto r = create_member(static_cast<uint8_t>(i), **factory, requirements, excluded); !r)
                return std::unexpected(r.error());
    } else {
        while (members_.size() > n)
            if (auto m = members_.pop_member()) (void)runtime_->registry()->unregister(m->origin_hash);
    }
    return {};
}

Result<uint64_t, GroupError> ReplicaGroup::route_event(const zere::balance::RoutingRequest& request) {
    std::lock_guard lock(mu_);
    auto origin = members_.route(request);
    if (!origin) return std::unexpected(GroupError::no_healthy_member());
    return *origin;
}

Result<std::vector<uint8_t>, GroupError> ReplicaGroup::on_node_failure(uint64_t failed_node) {
    auto factory = group_factory(*runtime_, kind_);
    if (!factory) return std::unexpected(factory.error());
    std::lock_guard lock(mu_);
    auto requirements = probe_requirements(**factory);
    std::unordered_set<uint64_t> excluded{failed_node};
    std::vector<uint8_t> recreated;
    for (uint8_t i : members_.indices_on_node(failed_node)) {
        members_.mark_failed(i);
        auto kp = derive_replica_keypair(seed_, i);
        auto node = place_with_spread(requirements, *runtime_->placement_view(), excluded);
        if (!node) continue;  // stays marked failed
        const EntityId id = kp.entity_id();
        runtime_->registry()->register_or_replace(DaemonHost((**factory)(), std::move(kp), config_));
        members_.replace_member(i, *node, id);
        excluded.insert(*node);
        recreated.push_back(i);
    }
    return recreated;
}

void ReplicaGroup::on_node_recovery(uint64_t recovered_node) {
    std::lock_guard lock(mu_);
    for (const auto& m : std::vector<GroupMember>(members_.members()))
        if (m.node_id == recovered_node && !m.healthy && runtime_->registry()->contains(m.origin_hash))
            members_.mark_healthy(m.index);
}

GroupHealth ReplicaGroup::health() const {
    std::lock_guard lock(mu_);
    return members_.health();
}

std::vector<GroupMember> ReplicaGroup::replicas() const {
    std::lock_guard lock(mu_);
    return members_.members();
}

uint8_t ReplicaGroup::replica_count() const {
    std::lock_guard lock(mu_);
    return static_cast<uint8_t>(std::min<size_t>(members_.size(), 255));
}

uint8_t ReplicaGroup::healthy_count() const {
    std::lock_guard lock(mu_);
    return static_cast<uint8_t>(std::min<size_t>(members_.healthy_count(), 255));
}

std::string ReplicaGroup::describe() const {
    const uint8_t n = replica_count();
    const uint8_t h = healthy_count();
    return fmt::format("ReplicaGroup(group_id={:#x}, replicas={}, healthy={})", group_id_, n, h);
}

}  // namespace qel::compute::groups
