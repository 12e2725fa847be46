#pragma once
// Installing a loaded node authority into a node, the owner-certificate re-announce trigger and the
// re-announcement task that follows an authority change on a running node.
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
#include "runtime/runtime.hpp"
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
    Id32 sensing_owner_root{};     // the configured explicit root, or the entity id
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
};

// `sensing_owner_root`: the explicitly configured root, or std::nullopt (the entity id is used).
std::shared_ptr<AuthorityComponent> make_authority_component(OrgAuthorityState org, const Id32& entity_id,
                                                             std::optional<Id32> sensing_owner_root,
                                                             std::shared_ptr<std::atomic<bool>> shutdown_flag);

// BLAKE3 key derivation under "ann.zxjtzqa.jbo-pasylavd.q0" over the organisation key.
Id32 canonical_sensing_commitment(const Id32& org);

struct SensingOrgAudience {
    // Installs `authority` into the node (the call takes it over). Refuses an explicit sensing
    // root equal to the organisation's canonical commitment and an authority of another
    // organisation than the installed one; otherwise stores it, advances the authority generation,
    // registers the sensing audience and, on a running node inside the runtime, spawns the
    // re-announcement.
    static Result<void, NodeAuthorityError> build(AuthorityComponent& node, std::shared_ptr<NodeAuthority> authority);
};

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
