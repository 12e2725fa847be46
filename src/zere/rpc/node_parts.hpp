#pragma once
// What RPC code reaches of a node, as clones taken once: the node's RPC part and the parts for sending
// to one node, publishing on a channel, membership requests, peer identities and the node's own
// announcement. Serve loops and call handles keep an RpcNodeParts instead of the node.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/channel/membership_client.hpp"
#include "zere/channel/publish_check.hpp"
#include "zere/channel/publish_frame.hpp"
#include "zere/folds/capability_index.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/peers/peers.hpp"
#include "zere/rpc/rpc_component.hpp"

namespace qel::zere::node {
class ZereNode;
}
namespace qel::zere::announce {
struct AnnounceComponent;
}
namespace qel::zere::authority {
class NodeAuthority;
}
namespace qel::zere::traversal {
struct TraversalComponent;
}

namespace qel::zere::rpc {

struct RpcNodeParts {
    std::shared_ptr<RpcComponent> rpc;
    rt::RuntimeHandle runtime;
    std::shared_ptr<rt::NodeClock> clock;
    node::NodeShutdown shutdown;
    std::shared_ptr<peers::PeersComponent> peers;
    // Straight to one node over its session.
    channel::PublishSendContext send;
    // Publishing on a channel; none when the node keeps no channel registry (its reply channels are
    // then not origin-bound, so it never publishes replies or grants).
    std::optional<channel::ChannelPublishState> publish;
    channel::MembershipClientContext membership;
    std::shared_ptr<announce::AnnounceComponent> announce;
    std::shared_ptr<folds::CapabilityFold> capability_index;
    // Set when the index takes only signed announcements: only then may one name a peer's key.
    bool signed_capabilities = false;
    // Opens sessions a call needs (connect_direct_auto); none: a call without a session fails at once.
    std::shared_ptr<traversal::TraversalComponent> traversal;
    // The node's installed node authority (empty inside until one is adopted); none: a node without
    // an organisation side.
    std::shared_ptr<std::atomic<std::shared_ptr<authority::NodeAuthority>>> installed_authority;

    static RpcNodeParts of(const node::ZereNode& node);

    uint64_t node_id() const noexcept { return rpc->node_id; }
    uint64_t origin_hash() const noexcept { return rpc->origin_hash; }
};

// The entity id bound to a peer's node id (pinned from its verified announcement), if any.
std::optional<std::array<uint8_t, 32>> peer_entity_id(const peers::PeersComponent& peers, uint64_t node_id);
// The origin hash derived from the peer's bound entity id, if any.
std::optional<uint64_t> peer_origin_hash(const peers::PeersComponent& peers, uint64_t node_id);
// Changes whenever this node's session with the peer is replaced: the id of the peer's current
// session, 0 when it has none. The reply subscription compares it before and after a membership
// exchange (a replaced session has dropped the subscriptions held there).
uint64_t peer_session_marker(const peers::PeersComponent& peers, uint64_t node_id);

}  // namespace qel::zere::rpc
