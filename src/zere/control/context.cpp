#include "zere/control/context.hpp"

#include "zere/connect/redial.hpp"
#include "zere/folds/folds.hpp"
#include "zere/maintenance/liveness_component.hpp"
#include "zere/node/node.hpp"
#include "zere/node/routing.hpp"
#include "zere/org/component.hpp"
#include "zere/subnet/component.hpp"
#include "zere/traversal/component.hpp"

namespace qel::zere::control {

ControlContext ControlContext::from_node(const node::ZereNode& node) {
    ControlContext c;
    c.node_id = node.node_id();
    c.require_signed = node.config().require_signed_capabilities;
    c.peers = node.peers();
    c.routing = node.routing()->routing_table;
    c.send = node::SubprotocolSendContext::from_node(node);
    c.runtime = node.runtime();
    c.clock = node.clock();
    c.index = node.folds()->capability_index;
    c.departures_seen = node.liveness()->departures_seen;
    c.relay_tasks = node.liveness()->departure_tasks;
    c.liveness = node.liveness()->peer_liveness;
    c.state = std::make_shared<ControlState>();
    c.state->repair.configure(node.config().heartbeat_interval.as_nanos_saturating());
    c.subnet_policy = node.subnet()->subnet_policy;
    if (node.org() && node.org()->authority) c.installed_authority = node.org()->authority->org.installed_authority;
    // Held weakly: the re-dials live with the node's liveness component, which outlives no arm. Where
    // the first relay saw the origin is also where the direct-path upgrade dials an origin that
    // advertises no reflexive address.
    c.signed_indexed = [redials = std::weak_ptr<connect::Redials>(node.liveness()->redials),
                        traversal = std::weak_ptr<traversal::TraversalComponent>(node.traversal())](
                           uint64_t origin, const connect::AnnouncedPlace& place) {
        if (auto t = traversal.lock(); t && place.seen_at) t->adverts.observe(origin, *place.seen_at);
        if (auto r = redials.lock()) r->announced(origin, place);
    };
    return c;
}

}  // namespace qel::zere::control
