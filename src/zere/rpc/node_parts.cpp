#include "zere/rpc/node_parts.hpp"

#include "zere/announce/state.hpp"
#include "zere/channel/channel_component.hpp"
#include "zere/channel/membership_arm.hpp"
#include "zere/channel/publish.hpp"
#include "zere/folds/folds.hpp"
#include "zere/identity/node_id.hpp"
#include "zere/node/node.hpp"
#include "zere/org/component.hpp"

namespace qel::zere::rpc {

RpcNodeParts RpcNodeParts::of(const node::ZereNode& node) {
    RpcNodeParts p;
    p.rpc = node.rpc();
    p.runtime = node.runtime();
    p.clock = node.clock();
    p.shutdown = node.lifecycle()->shutdown();
    p.peers = node.peers();
    p.send = channel::PublishSendContext::from_node(node);
    const auto& channels = node.channel();
    if (channels->registry) p.publish = channel::publish_state_of(node, *channels, channels->token_chains);
    p.membership = channel::membership_client_context(node, *channels);
    p.announce = node.announce();
    p.capability_index = node.folds()->capability_index;
    p.signed_capabilities = node.config().require_signed_capabilities;
    p.traversal = node.traversal();
    if (const auto& org = node.org(); org && org->authority) p.installed_authority = org->state().installed_authority;
    return p;
}

std::optional<std::array<uint8_t, 32>> peer_entity_id(const peers::PeersComponent& peers, uint64_t node_id) {
    if (!peers.peer_entity_ids) return std::nullopt;
    return peers.peer_entity_ids->get(node_id);
}

std::optional<uint64_t> peer_origin_hash(const peers::PeersComponent& peers, uint64_t node_id) {
    auto entity = peer_entity_id(peers, node_id);
    if (!entity) return std::nullopt;
    return derive_origin_hash(std::span<const uint8_t, 32>(*entity));
}

uint64_t peer_session_marker(const peers::PeersComponent& peers, uint64_t node_id) {
    auto marker = peers.peers->with(node_id, [](const peers::PeerInfo& p) { return p.session_id(); });
    return marker.value_or(0);
}

}  // namespace qel::zere::rpc
