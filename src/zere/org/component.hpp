#pragma once
// The node's organisation component. Made at construction: the authority state records with their view
// and routing component, the installation and re-announcement state, and the admission guards. Filled
// by the node's assembly once the node exists (assembly::install_org_scoped): the organisation-scoped index with
// its generation watch, the grant audiences this node can open, the 0x0C04 receiver, and the
// organisation routing entries with the routing task's shared state; a node built with another index
// leaves these empty (`scoped()` is false). Revocation drops index entries through `index` (under the
// generation watch's publish lock, then the index mutex) and tells routing through `work`.
//
// Ownership: the node holds the component; the start slots of the index expiry loop and of the
// organisation routing task hold it weakly.

#include <atomic>
#include <cstdint>
#include <memory>

#include "zere/authority/admission.hpp"
#include "zere/authority/install.hpp"
#include "zere/authority/node_authority.hpp"
#include "zere/authority/org_state.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/org/audience.hpp"
#include "zere/org/index.hpp"
#include "zere/org/provisioning.hpp"
#include "zere/org/routing_handler.hpp"
#include "zere/org/routing_task.hpp"
#include "zere/org/scoped_receive.hpp"

namespace qel::zere::org {

struct OrgComponent {
    // The authority side, made at construction.
    std::shared_ptr<authority::AuthorityComponent> authority;
    std::shared_ptr<authority::AdmissionRateLimiter> admission_rate_limiter;
    std::shared_ptr<authority::OrgAdmissionReplay> admission_replay_set;

    // The organisation-scoped side, made by install_org_scoped (all empty before, and on a node built
    // with another index).
    std::shared_ptr<OrgScopedIndex> index;
    std::shared_ptr<node::GenerationWatch> generation;  // the index's main generation
    std::shared_ptr<GrantAudienceRegistry> grant_audiences;
    std::shared_ptr<OrgScopedReceiver> receiver;
    std::shared_ptr<OrgRoutingEntries> routing;
    std::shared_ptr<OrgRoutingWork> work;
    std::shared_ptr<std::atomic<uint64_t>> routing_runs;
    std::shared_ptr<OrgRoutingStats> routing_stats;
    std::shared_ptr<std::atomic<OrgRoutingMode>> routing_mode;      // Incremental at first
    std::shared_ptr<std::atomic<OrgRoutingStatus>> routing_status;  // Running at first
    // What bound organisation clients and subnet gateway provisioning keep on the node.
    std::shared_ptr<AudienceLeaseTable> audience_leases;
    std::shared_ptr<GatewayProvisioning> gateway_provisioning;

    const authority::OrgAuthorityState& state() const noexcept { return authority->org; }
    // Whether the organisation-scoped side is there.
    bool scoped() const noexcept { return index != nullptr; }
};

// Drops what an index holds of a revoked member (every audience) and publishes the new generation;
// the number of entries removed. Lock order: publish lock, index mutex.
size_t drop_org_entity(OrgComponent& org, const Id32& entity_id);
// The same for a whole audience (a grant audience removed from this node, say).
size_t drop_org_audience(OrgComponent& org, const OrgAudienceKey& audience);

}  // namespace qel::zere::org
