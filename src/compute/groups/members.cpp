#include "compute/groups/members.hpp"

#include <algorithm>

#include "base/xxh3.hpp"
#include "compute/migration_handle.hpp"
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
    auto with = [&](const char* kind) {
        return detail.empty() ? std::string("group: ") + kind : std::string("group: ") + kind + ": " + detail;
    };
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

GroupMembers::GroupMembers(balance::LbStrategy strategy) : router_(std::make_unique<balance::LoadBalancer>(strategy)) {}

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
    return static_cast<size_t>(
        std::count_if(members_.begin(), members_.end(), [](const GroupMember& m) { return m.healthy; }));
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

std::optional<uint64_t> GroupMembers::route(const balance::RoutingRequest& request) { return router_->pick(request); }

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

Result<std::shared_ptr<const DaemonFactory>, GroupError> checked_group_factory(const DaemonRuntime& runtime,
                                                                               const std::string& kind, size_t count,
                                                                               const char* zero_text) {
    if (auto r = require_ready(runtime); !r) return std::unexpected(r.error());
    auto factory = group_factory(runtime, kind);
    if (!factory) return std::unexpected(factory.error());
    if (count == 0) return std::unexpected(GroupError::invalid_config(zero_text));
    return factory;
}

void recover_members(GroupMembers& members, const DaemonRegistry& registry, uint64_t recovered_node) {
    for (const auto& m : std::vector<GroupMember>(members.members()))
        if (m.node_id == recovered_node && !m.healthy && registry.contains(m.origin_hash))
            members.mark_healthy(m.index);
}

bool has_member_on(const std::vector<GroupMember>& members, uint64_t node) {
    return std::any_of(members.begin(), members.end(), [&](const GroupMember& m) { return m.node_id == node; });
}

MemberNodeWatch::MemberNodeWatch(const DaemonRuntime& runtime, std::function<void(uint64_t node)> on_failure)
    : link_(runtime.migration_link()), local_(runtime.local_node()) {
    if (link_) subscription_ = link_->subscribe_node_failures(std::move(on_failure));
}

MemberNodeWatch::~MemberNodeWatch() {
    subscription_.reset();
    if (!link_) return;
    std::lock_guard lock(mu_);
    for (uint64_t n : nodes_) link_->unwatch_node(n);
}

void MemberNodeWatch::track(const std::vector<GroupMember>& members) {
    if (!link_) return;
    std::unordered_set<uint64_t> now;
    for (const auto& m : members)
        if (m.node_id != local_) now.insert(m.node_id);  // the local node's liveness is its own
    std::lock_guard lock(mu_);
    for (uint64_t n : now)
        if (!nodes_.contains(n)) link_->watch_node(n);
    for (uint64_t n : nodes_)
        if (!now.contains(n)) link_->unwatch_node(n);
    nodes_ = std::move(now);
}

MemberGroup::MemberGroup(std::shared_ptr<DaemonRuntime> runtime, std::string kind, balance::LbStrategy strategy,
                         DaemonHostConfig config)
    : runtime_(std::move(runtime)), kind_(std::move(kind)), config_(config), members_(strategy) {}

Result<void, GroupError> MemberGroup::grow_locked(size_t n, const DaemonFactory& factory) {
    const size_t current = std::min<size_t>(members_.size(), 255);
    if (current >= n) return {};
    auto requirements = probe_requirements(factory);
    std::unordered_set<uint64_t> excluded;
    for (const auto& m : members_.members()) excluded.insert(m.node_id);
    for (size_t i = current; i < n; ++i)
        if (auto r = create_member(static_cast<uint8_t>(i), factory, requirements, excluded); !r) {
            // A failed growth takes back the members it made: none of them is left running unowned.
            while (members_.size() > current) {
                if (auto m = members_.pop_member()) (void)runtime_->registry()->unregister(m->origin_hash);
                member_popped();
            }
            return std::unexpected(r.error());
        }
    return {};
}

void MemberGroup::track_locked() {
    if (watch_) watch_->track(members_.members());
}

Result<void, GroupError> MemberGroup::populate(const std::shared_ptr<MemberGroup>& group, size_t count,
                                               const DaemonFactory& factory) {
    {
        std::lock_guard lock(group->mu_);
        if (auto r = group->grow_locked(count, factory); !r) return r;
    }
    std::weak_ptr<MemberGroup> weak = group;
    auto watch = std::make_unique<MemberNodeWatch>(*group->runtime_, [weak](uint64_t node) {
        auto g = weak.lock();
        if (g && has_member_on(g->members(), node)) (void)g->on_node_failure(node);
    });
    std::lock_guard lock(group->mu_);
    group->watch_ = std::move(watch);
    group->track_locked();
    return {};
}

Result<void, GroupError> MemberGroup::scale(uint8_t n, const char* zero_text) {
    auto factory = group_factory(*runtime_, kind_);
    if (!factory) return std::unexpected(factory.error());
    std::lock_guard lock(mu_);
    if (n == 0) return std::unexpected(GroupError::invalid_config(zero_text));
    Result<void, GroupError> r;
    if (std::min<size_t>(members_.size(), 255) < n) {
        r = grow_locked(n, **factory);
    } else {
        while (members_.size() > n) {
            if (auto m = members_.pop_member()) (void)runtime_->registry()->unregister(m->origin_hash);
            member_popped();
        }
    }
    track_locked();
    return r;
}

Result<uint64_t, GroupError> MemberGroup::route_event(const balance::RoutingRequest& request) {
    std::lock_guard lock(mu_);
    auto origin = members_.route(request);
    if (!origin) return std::unexpected(GroupError::no_healthy_member());
    return *origin;
}

Result<std::vector<uint8_t>, GroupError> MemberGroup::on_node_failure(uint64_t failed_node) {
    auto factory = group_factory(*runtime_, kind_);
    if (!factory) return std::unexpected(factory.error());
    std::lock_guard lock(mu_);
    auto requirements = probe_requirements(**factory);
    std::unordered_set<uint64_t> excluded{failed_node};
    std::vector<uint8_t> recreated;
    for (uint8_t i : members_.indices_on_node(failed_node)) {
        members_.mark_failed(i);
        auto kp = identity_of(i);
        if (!kp) continue;
        auto node = place_with_spread(requirements, *runtime_->placement_view(), excluded);
        if (!node) continue;  // stays marked failed
        const EntityId id = kp->entity_id();
        auto host = rebuild_host(i, **factory, *kp);
        if (!host) {
            track_locked();
            return std::unexpected(host.error());
        }
        runtime_->registry()->register_or_replace(std::move(*host));
        members_.replace_member(i, *node, id);
        excluded.insert(*node);
        recreated.push_back(i);
    }
    track_locked();
    return recreated;
}

void MemberGroup::on_node_recovery(uint64_t recovered_node) {
    std::lock_guard lock(mu_);
    recover_members(members_, *runtime_->registry(), recovered_node);
}

GroupHealth MemberGroup::health() const {
    std::lock_guard lock(mu_);
    return members_.health();
}

std::vector<GroupMember> MemberGroup::members() const {
    std::lock_guard lock(mu_);
    return members_.members();
}

uint8_t MemberGroup::member_count() const {
    std::lock_guard lock(mu_);
    return static_cast<uint8_t>(std::min<size_t>(members_.size(), 255));
}

uint8_t MemberGroup::healthy_count() const {
    std::lock_guard lock(mu_);
    return static_cast<uint8_t>(std::min<size_t>(members_.healthy_count(), 255));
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
