#pragma once
// What the compute groups (replica, standby, fork) share: deterministic member identities, the member
// table with its router endpoints, group failures and health, the choice of a node under the spread
// constraint, the watch on the liveness of the members' nodes, the base of replica and fork groups,
// and the observer slot a standby group re-points on promotion.
//
// A member's router endpoint is keyed by its entity id (weight 100); its ring positions are those of
// the group's load balancer (FNV-1a 64 of "[b0, ..., b31]-i", linear probing past other members'
// positions). A replaced member keeps its index and origin hash.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.hpp"
#include "compute/balance/load_balancer.hpp"
#include "compute/groups/placement.hpp"
#include "compute/registry.hpp"
#include "compute/runtime.hpp"
#include "zere/capability/filter.hpp"
#include "zere/identity/entity_keypair.hpp"

namespace qel::compute::groups {

using GroupSeed = std::array<uint8_t, 32>;

// The seed of member `index`: keyed BLAKE2s-256 under "yqv-blvrvwf-l4" over group_seed ‖ index.
std::array<uint8_t, 32> derive_member_seed(const GroupSeed& group_seed, uint8_t index) noexcept;
// The member's keypair from that seed: the same seed and index always give the same identity.
zere::EntityKeypair derive_replica_keypair(const GroupSeed& group_seed, uint8_t index);
// The low 32 bits of XXH3-64 of the group seed.
uint32_t group_id_of(const GroupSeed& group_seed) noexcept;

struct GroupError {
    enum class Kind : uint8_t {
        NotReady,
        FactoryNotFound,
        NoHealthyMember,
        PlacementFailed,
        RegistryFailed,
        InvalidConfig,
        Daemon
    };
    Kind kind = Kind::NotReady;
    std::string detail;  // the kind, reason or runtime error text

    static GroupError not_ready() { return {Kind::NotReady, {}}; }
    static GroupError factory_not_found(std::string kind) { return {Kind::FactoryNotFound, std::move(kind)}; }
    static GroupError no_healthy_member() { return {Kind::NoHealthyMember, {}}; }
    static GroupError placement_failed(std::string reason) { return {Kind::PlacementFailed, std::move(reason)}; }
    static GroupError registry_failed(std::string reason) { return {Kind::RegistryFailed, std::move(reason)}; }
    static GroupError invalid_config(std::string reason) { return {Kind::InvalidConfig, std::move(reason)}; }

    // "group: <kind>[: <detail>]" with the kinds not-ready, factory-not-found, no-healthy-member,
    // placement-failed, registry-failed, invalid-config, daemon.
    std::string to_string() const;
    friend bool operator==(const GroupError&, const GroupError&) = default;
};

struct GroupMember {
    EntityId entity_id{};
    uint64_t origin_hash = 0;
    uint64_t node_id = 0;
    uint8_t index = 0;
    bool healthy = true;
    friend bool operator==(const GroupMember&, const GroupMember&) = default;
};

struct GroupHealth {
    enum class State : uint8_t { Healthy, Degraded, Dead };
    State state = State::Dead;
    uint8_t healthy = 0;  // saturated at 255
    uint8_t total = 0;
    friend bool operator==(const GroupHealth&, const GroupHealth&) = default;
};

// The member table of one group and its router. Called with the group's lock held.
class GroupMembers {
public:
    explicit GroupMembers(balance::LbStrategy strategy);

    const std::vector<GroupMember>& members() const noexcept { return members_; }
    size_t size() const noexcept { return members_.size(); }
    balance::LoadBalancer& router() noexcept { return *router_; }
    const balance::LoadBalancer& router() const noexcept { return *router_; }
    // The origin of the member with this entity id.
    std::optional<uint64_t> origin_of(const EntityId& id) const;

    // Appends the member and its endpoint (weight 100, healthy).
    void insert(const GroupMember& member);
    // For an index below the count whose member carries that index: not healthy, endpoint failed.
    void mark_failed(uint8_t index);
    // For an index whose member carries that index and is not healthy: healthy again, endpoint healthy.
    void mark_healthy(uint8_t index);
    std::vector<uint8_t> indices_on_node(uint64_t node_id) const;
    // Same guard as mark_failed: the old endpoint goes, the member moves to `node_id` under `entity_id`
    // (origin kept), healthy, with a fresh endpoint.
    void replace_member(uint8_t index, uint64_t node_id, const EntityId& entity_id);
    // The last member taken out with its endpoint, or nothing for an empty group.
    std::optional<GroupMember> pop_member();

    GroupHealth health() const noexcept;
    size_t healthy_count() const noexcept;
    // The origin of an endpoint the router picks for `request`, or nothing.
    std::optional<uint64_t> route(const balance::RoutingRequest& request);

private:
    bool guard(uint8_t index) const noexcept { return index < members_.size() && members_[index].index == index; }
    void add_endpoint(const GroupMember& m);

    std::vector<GroupMember> members_;
    std::unique_ptr<balance::LoadBalancer> router_;
    std::unordered_map<EntityId, uint64_t, boost::hash<EntityId>> by_entity_;
};

// The kind's factory from the runtime's table (FactoryNotFound with the kind when absent).
Result<std::shared_ptr<const DaemonFactory>, GroupError> group_factory(const DaemonRuntime& runtime,
                                                                       const std::string& kind);
// The placement requirements of the kind: one probe daemon is made, read and dropped (never registered).
zere::capability::CapabilityFilter probe_requirements(const DaemonFactory& factory);
// NotReady unless the runtime is Ready.
Result<void, GroupError> require_ready(const DaemonRuntime& runtime);

// The start of a new replica or fork group: the runtime is Ready, the kind has a factory, `count` is
// above 0 (else InvalidConfig with `zero_text`). The kind's factory.
Result<std::shared_ptr<const DaemonFactory>, GroupError> checked_group_factory(const DaemonRuntime& runtime,
                                                                               const std::string& kind, size_t count,
                                                                               const char* zero_text);
// Members of that node whose daemon is still registered become healthy again. Under the group's lock.
void recover_members(GroupMembers& members, const DaemonRegistry& registry, uint64_t recovered_node);

// The liveness feed of a group: the nodes its members run on (the local node aside) are watched through
// the runtime's migration link, and the failure of one of them reaches `on_failure`, from the link's
// watcher task, while this lives. Without a migration link (a runtime off the mesh) nothing is watched
// and failures are the caller's to report.
class MemberNodeWatch {
public:
    MemberNodeWatch(const DaemonRuntime& runtime, std::function<void(uint64_t node)> on_failure);
    ~MemberNodeWatch();
    MemberNodeWatch(const MemberNodeWatch&) = delete;
    MemberNodeWatch& operator=(const MemberNodeWatch&) = delete;

    // Watches exactly the nodes of these members from now on.
    void track(const std::vector<GroupMember>& members);

private:
    std::shared_ptr<MigrationLink> link_;
    uint64_t local_ = 0;
    std::shared_ptr<void> subscription_;
    std::mutex mu_;
    std::unordered_set<uint64_t> nodes_;
};

// True when one of the members runs on `node`.
bool has_member_on(const std::vector<GroupMember>& members, uint64_t node);

// What replica and fork groups share: the runtime and kind, the member table and its router under one
// lock, the liveness watch of the members' nodes, routing, scaling and the handling of a failed or
// recovered node. They differ only in how a member is made and made again.
class MemberGroup {
public:
    virtual ~MemberGroup() = default;
    MemberGroup(const MemberGroup&) = delete;
    MemberGroup& operator=(const MemberGroup&) = delete;

    // The origin of the member the router picks; NoHealthyMember when none can take the event.
    Result<uint64_t, GroupError> route_event(const balance::RoutingRequest& request = {});
    // Re-creates the members of the failed node elsewhere under their identities; the re-created indices
    // (a member whose placement fails stays marked failed and is not among them).
    Result<std::vector<uint8_t>, GroupError> on_node_failure(uint64_t failed_node);
    // Members of that node whose daemon is still registered become healthy again.
    void on_node_recovery(uint64_t recovered_node);

    GroupHealth health() const;
    std::vector<GroupMember> members() const;
    uint8_t member_count() const;
    uint8_t healthy_count() const;
    const std::string& kind() const noexcept { return kind_; }

protected:
    MemberGroup(std::shared_ptr<DaemonRuntime> runtime, std::string kind, balance::LbStrategy strategy,
                DaemonHostConfig config);

    // Makes member `index` (its daemon registered, its row inserted) on a node outside `excluded`, and
    // adds that node to `excluded`. Under the group's lock.
    virtual Result<void, GroupError> create_member(uint8_t index, const DaemonFactory& factory,
                                                   const zere::capability::CapabilityFilter& requirements,
                                                   std::unordered_set<uint64_t>& excluded) = 0;
    // The identity member `index` is made again with after a node failure; none: it is not re-created.
    virtual std::optional<zere::EntityKeypair> identity_of(uint8_t index) const = 0;
    // The daemon host of member `index` made again under `keypair`.
    virtual Result<DaemonHost, GroupError> rebuild_host(uint8_t index, const DaemonFactory& factory,
                                                        zere::EntityKeypair keypair) const = 0;
    // Runs after each member a shrinking scale took out.
    virtual void member_popped() {}

    // The first `count` members of a new group, then its liveness watch. A failure unregisters the
    // members made before it.
    static Result<void, GroupError> populate(const std::shared_ptr<MemberGroup>& group, size_t count,
                                             const DaemonFactory& factory);
    // scale_to: n = 0 is InvalidConfig with `zero_text`; a larger n adds members (next indices) on nodes
    // the group does not use yet (a failure takes back those it added); a smaller one pops the last
    // members, whose daemons leave the registry.
    Result<void, GroupError> scale(uint8_t n, const char* zero_text);

    const std::shared_ptr<DaemonRuntime> runtime_;
    const std::string kind_;
    const DaemonHostConfig config_;
    mutable std::mutex mu_;
    GroupMembers members_;

private:
    // Grows the table to `n` members, under the group's lock.
    Result<void, GroupError> grow_locked(size_t n, const DaemonFactory& factory);
    void track_locked();

    std::unique_ptr<MemberNodeWatch> watch_;  // set once, right after the first members
};

// The observation a standby group holds on its active member.
struct ObserverSlot {
    std::mutex mutex;
    ObserverSubscription subscription;
};

// Observes `origin` with `callback` first, then under the slot's mutex drops the old subscription and
// keeps the new one, so the group is never without an observer.
void rebind_event_observer(ObserverSlot& slot, EventObserverRegistry& observers, uint64_t origin,
                           EventCallback callback);

}  // namespace qel::compute::groups
