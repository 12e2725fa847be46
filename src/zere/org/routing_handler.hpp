#pragma once
// The node's organisation routing entries: for every capability id, the providers (node id and
// entity) that announced it in an organisation-scoped announcement this node could open, and that
// this node reaches, directly or over a route; each with the expiry of its index entry as its
// deadline, sorted by route metric (then node id). The routing task drives it: a batch recomputes the
// ids it names, a resynchronisation (or a dirty flag) everything. A computation is kept only when
// the organisation authority did not change meanwhile (`OrgAuthorityView::revalidate`); otherwise the
// handler answers Retry and the task tries again.
//
// Producers: every index change queues its capability ids (the index's change listener); a change of
// the peer view (a peer gained or lost) and of the authority generation request a resynchronisation
// (`org_routing_producers`); revocation marks the work dirty or requests a resynchronisation itself.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/authority/org_state.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/org/index.hpp"
#include "zere/org/routing_task.hpp"

namespace qel::zere::org {

struct OrgProvider {
    uint64_t node_id = 0;
    Id32 entity_id{};
    uint32_t metric = 0;      // 0 for a connected peer, else the route's hop count
    uint64_t expires_at = 0;  // unix seconds
    friend bool operator==(const OrgProvider&, const OrgProvider&) = default;
};

// How this node reaches a node: the metric of a connected peer or of its best route; none when
// it does not reach it.
using OrgRouteMetric = std::function<std::optional<uint32_t>(uint64_t node_id)>;

class OrgRoutingEntries final : public OrgRoutingHandler {
public:
    // `view` may be empty (no authority state: every computation is kept).
    OrgRoutingEntries(std::shared_ptr<OrgScopedIndex> index, OrgRouteMetric metric,
                      std::shared_ptr<authority::OrgAuthorityView> view, std::shared_ptr<rt::NodeClock> clock,
                      uint64_t own_node_id);

    std::optional<uint64_t> next_deadline() override;
    bool expire_due(uint64_t now_unix_secs) override;
    Result<OrgRoutingOutcome, OrgRoutingFatal> process(OrgRoutingBatch batch, bool dirty) override;

    // The providers of a capability, best route first.
    std::vector<OrgProvider> providers(const CapabilityId& id) const;
    size_t entry_count() const;

private:
    std::vector<OrgProvider> compute(const CapabilityId& id, uint64_t now) const;  // index mutex held

    std::shared_ptr<OrgScopedIndex> index_;
    OrgRouteMetric metric_;
    std::shared_ptr<authority::OrgAuthorityView> view_;
    std::shared_ptr<rt::NodeClock> clock_;
    uint64_t own_node_id_;

    mutable std::mutex mu_;
    std::map<CapabilityId, std::vector<OrgProvider>> table_;
    std::multiset<uint64_t> deadlines_;
};

// The providers of a service ("qrpc:<name>") or of a capability id, best route first.
std::vector<OrgProvider> find_org_providers(const OrgRoutingEntries& entries, std::string_view service_name);
std::vector<OrgProvider> find_org_providers(const OrgRoutingEntries& entries, const CapabilityId& capability_id);

// Requests a resynchronisation whenever the peer view or the authority generation changes, until
// shutdown or until both watches close.
rt::Task<void> org_routing_producers(node::NodeShutdown shutdown, rt::watch::Receiver<uint64_t> peer_view,
                                     rt::watch::Receiver<uint64_t> authority, std::shared_ptr<OrgRoutingWork> work);

}  // namespace qel::zere::org
