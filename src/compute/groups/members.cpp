#include "compute/groups/members.hpp"

#include <algorithm>

#include "base/xxh3.hpp"
#include "crypto/blake2s.hpp"

namespace qel::compute::groups {

std::array<uint8_t, 32> derive_member_seed(const GroupSeed& group_seed, uint8_t index) noexcept {
    std::array<uint8_t, 33> input{};
    std::copy(group_seed.begin(), group_seed.end(), input.begin());
    input[32] = index;
    return crypto::keyed_blake2s_256("yqv-blvrvwf-l4", input);
}

zere::EntityKeypair derive_replica_keypair(const GroupSeed& group_seed, uint8_t index) {
    auto seed = derive_member_seed(group_seed, index);
    auto kp = zere::EntityKeypair::from_seed(seed);
    std::fill(seed.begin(), seed.end(), uint8_t{0});
    return kp;
}

uint32_t group_id_of(const GroupSeed& group_seed) noexcept {
    return static_cast<uint32_t>(xxh3_64(std::span<const uint8_t>(group_seed)));
}

std::string GroupError::to_string() const {
    auto with = [&](const char* kind) { return detail.empty() ? std::string("group: ") + kind
                                                              : std::string("group: ") + kind + ": " + detail; };
    switch (kind) {
        case Kind::NotReady: return "group: not-ready";
        case Kind::FactoryNotFound: return with("factory-not-found");
        case Kind::NoHealthyMember: return "group: no-healthy-member";
        case Kind::PlacementFailed: return with("placement-failed");
        case Kind::RegistryFailed: return with("registry-failed");
        case Kind::InvalidConfig: return with("invalid-config");
        case Kind::Daemon: return with("daemon");
    }
    return {};
}

GroupMembers::GroupMembers(zere::balance::LbStrategy strategy)
    : router_(std::make_unique<zere::balance::LoadBalancer>(strategy)) {}

std::optional<uint64_t> GroupMembers::origin_of(const EntityId& id) const {
    auto it = by_entity_.find(id);
    if (it == by_entity_.end()) return std::nullopt;
    return it->second;
}

void GroupMembers::add_endpoint(const GroupMember& m) {
    router_->add_member(m.entity_id);
    router_->set_origin(m.entity_id, m.origin_hash);
    by_entity_[m.entity_id] = m.origin_hash;
}

void GroupMembers::insert(const GroupMember& member) {
    members_.push_back(member);
    add_endpoint(member);
    if (!member.healthy) router_->set_healthy(member.entity_id, false);
}

void GroupMembers::mark_failed(uint8_t index) {
    if (!guard(index)) return;
    auto& m = members_[index];
    m.healthy = false;
    router_->set_healthy(m.entity_id, false);
}

void GroupMembers::mark_healthy(uint8_t index) {
    if (!guard(index)) return;
    auto& m = members_[index];
    m.healthy = true;
    router_->set_healthy(m.entity_id, true);
}

std::vector<uint8_t> GroupMembers::indices_on_node(uint64_t node_id) const {
    std::vector<uint8_t> out;
    for (const auto& m : members_)
        if (m.node_id == node_id) out.push_back(m.index);
    return out;
}

void GroupMembers::replace_member(uint8_t index, uint64_t node_id, const EntityId& entity_id) {
    if (!guard(index)) return;
    auto& m = members_[index];
    router_->remove_member(m.entity_id);
    by_entity_.erase(m.entity_id);
    m.entity_id = entity_id;
    m.node_id = node_id;
    m.healthy = true;
    add_endpoint(m);
}

std::optional<GroupMember> GroupMembers::pop_member() {
    if (members_.empty()) return std::nullopt;
    GroupMember m = members_.back();
    members_.pop_back();
    router_->remove_member(m.entity_id);
    by_entity_.erase(m.entity_id);
    return m;
}

size_t GroupMembers::healthy_count() const noexcept {
    return static_cast<size_t>(std::count_if(members_.begin(), members_.end(), [](const GroupMember& m) { return m.healthy; }));
}

GroupHealth GroupMembers::health() const noexcept {
    const size_t healthy = healthy_count();
    const size_t total = members_.size();
    GroupHealth h;
    h.healthy = static_cast<uint8_t>(std::min<size_t>(healthy, 255));
    h.total = static_cast<uint8_t>(std::min<size_t>(total, 255));
    if (healthy == 0)
        h.state = GroupHealth::State::Dead;
    else if (healthy == total)
        h.state = GroupHealth::State::Healthy;
    else
        h.state = GroupHealth::State::Degraded;
    return h;
}

std::optional<uint64_t> GroupMembers::route(const zere::balance::RoutingRequest& request) {
    return router_->pick(request);
}

Result<std::shared_ptr<const DaemonFactory>, GroupError> group_factory(const DaemonRuntime& runtime,
                                                                       const std::string& kind) {
    auto f = runtime.factory_for(kind);
    if (!f) return std::unexpected(GroupError::factory_not_found(kind));
    return *f;
}

zere::capability::CapabilityFilter probe_requirements(const DaemonFactory& factory) {
    auto probe = factory();
    if (!probe) return {};
    return probe->placement();
}

Result<void, GroupError> require_ready(const DaemonRuntime& runtime) {
    if (runtime.state() != DaemonRuntimeState::Ready) return std::unexpected(GroupError::not_ready());
    return {};
}

void rebind_event_observer(ObserverSlot& slot, EventObserverRegistry& observers, uint64_t origin,
                           EventCallback callback) {
    ObserverSubscription fresh = observers.observe(origin, std::move(callback));
    ObserverSubscription old;
    {
        std::lock_guard lock(slot.mutex);
        old = std::exchange(slot.subscription, std::move(fresh));
    }
    // `old` unregisters here, outside the slot's mutex.
}

}  // namespace qel::compute::groups
