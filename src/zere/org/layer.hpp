#pragma once
// The node's organisation-scoped layer as the assembly builds it: the index with its generation
// watch, the grant audiences this node can open, the 0x0C04 receiver, and the organisation routing
// entries with the routing task's shared state. Revocation drops index entries through `index`
// (under the generation watch's publish lock, then the index mutex) and tells routing through `work`.

#include <atomic>
#include <cstdint>
#include <memory>

#include "zere/node/lifecycle.hpp"
#include "zere/org/audience.hpp"
#include "zere/org/index.hpp"
#include "zere/org/provisioning.hpp"
#include "zere/org/routing_handler.hpp"
#include "zere/org/routing_task.hpp"
#include "zere/org/scoped_receive.hpp"

namespace qel::zere::org {

struct OrgScopedLayer {
    std::shared_ptr<OrgScopedIndex> index;
    std::shared_ptr<node::GenerationWatch> generation;  // the index's main generation
    std::shared_ptr<GrantAudienceRegistry> grant_audiences;
    std::shared_ptr<OrgScopedReceiver> receiver;
    std::shared_ptr<OrgRoutingEntries> routing;
    std::shared_ptr<OrgRoutingWork> work;
    std::shared_ptr<std::atomic<uint64_t>> routing_runs = std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<OrgRoutingStats> routing_stats = std::make_shared<OrgRoutingStats>();
    std::shared_ptr<std::atomic<OrgRoutingMode>> routing_mode =
        std::make_shared<std::atomic<OrgRoutingMode>>(OrgRoutingMode::Incremental);
    std::shared_ptr<std::atomic<OrgRoutingStatus>> routing_status =
        std::make_shared<std::atomic<OrgRoutingStatus>>(OrgRoutingStatus::Running);
    // What bound organisation clients and subnet gateway provisioning keep on the node.
    std::shared_ptr<AudienceLeaseTable> audience_leases = std::make_shared<AudienceLeaseTable>();
    std::shared_ptr<GatewayProvisioning> gateway_provisioning = std::make_shared<GatewayProvisioning>();
};

// Drops what an index holds of a revoked member (every audience) and publishes the new generation;
// the number of entries removed. Lock order: publish lock, index mutex.
size_t drop_org_entity(OrgScopedLayer& layer, const Id32& entity_id);
// The same for a whole audience (a grant audience removed from this node, say).
size_t drop_org_audience(OrgScopedLayer& layer, const OrgAudienceKey& audience);

}  // namespace qel::zere::org
