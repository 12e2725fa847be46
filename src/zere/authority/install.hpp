#pragma once
// Installing a loaded node authority into a node, the owner-certificate re-announce trigger and the
// re-announcement task that follows an authority change on a running node.
//
// An installation checks the candidate (sensing root collision, owner membership against the
// candidate store's floors at the node clock's wall time, one owner per node, a poisoned store, and a
// replacement store that would lower an installed floor) before it changes anything. When the store
// changes, the node's floor listener moves to the new store and the new store's floors are applied to
// the capability index (ownership retraction) and to the scoped organisation index. Lock order:
// `authority_install_lock`, then the install locks of the stores involved in ascending path order,
// then (briefly, for snapshots) a store's snapshot lock; the index locks are taken while the store
// install locks are held, never under a snapshot lock.
//
// Node construction builds one AuthorityComponent (make_authority_component) with the organisation
// state of org_state.hpp, the node's entity id, its sensing owner root (and whether it was configured
// explicitly) and the node's shutdown flag. At the end of construction, when a directory was loaded,
// it calls SensingOrgAudience::build(component, authority) (failure: "node authority install: {}"),
// then flag_authority_reannounce(component). Lifecycle stores the node's self handle
// (`self_handle.set(...)`) on the first start through the shared handle; until then an installation
// starts no re-announcement.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/result.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/authority/floor_listener.hpp"
#include "zere/authority/org_state.hpp"
#include "zere/node/self_handle.hpp"

namespace qel::zere::authority {

// The node's sensing audience, registered for the installed authority.
struct SensingAudienceRegistration {
    std::weak_ptr<NodeAuthority> authority;
    Id32 org{};
    Id32 audience_id{};
};

struct AuthorityComponent {
    OrgAuthorityState org;
    Id32 entity_id{};
    Id32 sensing_owner_root{};  // the configured explicit root, or the entity id
    bool sensing_root_explicit = false;

    std::mutex authority_install_lock;  // serialises installations on one node
    // The owner-certificate flag (checked before the owner certificate is attached to an
    // announcement) and the announce generation; the capability side holds clones.
    std::shared_ptr<std::atomic<bool>> reannounce_flag = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<uint64_t>> announce_generation = std::make_shared<std::atomic<uint64_t>>(0);
    // The audience registration slot.
    std::mutex audience_lock;
    std::optional<SensingAudienceRegistration> audience_registration;

    std::shared_ptr<node::SelfHandleCell> self_handle = std::make_shared<node::SelfHandleCell>();
    std::shared_ptr<std::atomic<bool>> shutdown_flag;

    // The node's revocation store (the installed authority's, once one is installed).
    std::shared_ptr<std::atomic<std::shared_ptr<RevocationStateCore>>> revocation_store =
        std::make_shared<std::atomic<std::shared_ptr<RevocationStateCore>>>();
    // The node's one listener registration, on its current store.
    std::mutex store_registration_lock;
    std::unique_ptr<ListenerHandle> store_registration;
    // The index side of floors; set by node assembly (empty: only the authority records move).
    std::shared_ptr<OrgFloorHooksSlot> floor_hooks = std::make_shared<OrgFloorHooksSlot>();
    // Wall time of the owner-membership check.
    std::shared_ptr<rt::NodeClock> clock;
};

// `sensing_owner_root`: the explicitly configured root, or std::nullopt (the entity id is used).
// Without `clock` the system clock is used.
std::shared_ptr<AuthorityComponent> make_authority_component(OrgAuthorityState org, const Id32& entity_id,
                                                             std::optional<Id32> sensing_owner_root,
                                                             std::shared_ptr<std::atomic<bool>> shutdown_flag,
                                                             std::shared_ptr<rt::NodeClock> clock = nullptr);

// BLAKE3 key derivation under "ann.zxjtzqa.jbo-pasylavd.q0" over the organisation key.
Id32 canonical_sensing_commitment(const Id32& org);

struct SensingOrgAudience {
    // Installs `authority` into the node (the call takes it over), in this order: sensing root
    // collision; the store install locks; owner membership; already owned; poisoned store; when the
    // store changes, floor-would-lower, the listener moved to the new store; publication (authority
    // watch advanced, waiters woken); when the store changed, the new floors retracted from the
    // capability index and applied to the scoped index; the change count; the re-announcement on a
    // running node inside the runtime. Every refusal leaves the node as it was. Synchronous: locks,
    // no I/O, no waiting on the runtime.
    static Result<void, NodeAuthorityError> build(AuthorityComponent& node, std::shared_ptr<NodeAuthority> authority);
};

// Retracts every floor of `floors` from the capability index and applies them to the scoped index,
// through the node's hooks (nothing without hooks).
void apply_store_floors(const AuthorityComponent& node, const FloorSnapshot& floors);

// Marks the node for a fresh announcement carrying the owner certificate: sets the re-announce flag
// and raises the announce generation (saturating). Without an installed authority:
// NoInstalledAuthority (status 12), and nothing changes.
Result<void, NodeAuthorityError> flag_authority_reannounce(AuthorityComponent& node);

// The detached task: upgrade the node, give up when it is gone or shutting down, announce once,
// drop the outcome.
rt::Task<void> reannounce_after_authority_change(std::weak_ptr<node::ReannounceTarget> node,
                                                 std::shared_ptr<std::atomic<bool>> shutdown_flag);

// Spawns the re-announcement when the node's self handle is set and the caller runs inside a
// runtime; true when a task was started.
bool spawn_reannounce_if_running(const AuthorityComponent& node);

}  // namespace qel::zere::authority
