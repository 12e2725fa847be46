#include "zere/connect/observers.hpp"

#include <algorithm>

#include "zere/node/node.hpp"
#include "zere/proximity/burst.hpp"

namespace qel::zere::connect {

bool install_observers(const node::ZereNode& node) {
    // The refresh lives in the liveness component, which outlives the node's socket when the node is
    // released; it holds the socket and tables weakly so that it never keeps them open.
    std::weak_ptr<proximity::ProximityGraph> graph = node.peers()->proximity_graph;
    std::weak_ptr<Transport> transport = node.routing()->transport;
    std::weak_ptr<const peers::PeerMap> peer_map = node.peers()->peers;
    std::weak_ptr<receive::ReceiveComponent> receive = node.receive();
    std::shared_ptr<rt::NodeClock> clock = node.clock();
    rt::RuntimeHandle runtime = node.runtime();
    return node.liveness()->session_refresh->install([=](uint8_t rounds) {
        proximity::PingwaveBurstInputs inputs;
        inputs.graph = graph.lock();
        inputs.transport = transport.lock();
        inputs.peers = peer_map.lock();
        auto r = receive.lock();
        if (!inputs.graph || !inputs.transport || !inputs.peers || !r) return;  // the node is gone
        inputs.partitioned = std::shared_ptr<const PartitionSet>(r, &r->suppressed_addrs);
        inputs.clock = clock;
        proximity::make_pingwave_burst(std::move(inputs), runtime)(rounds);
    });
}

std::optional<std::array<uint8_t, 32>> PeerStaticKeyLookup::operator()(uint64_t node_id) const {
    auto key = peers_->with(node_id, [](const peers::PeerInfo& p) { return p.static_key; });
    if (!key) return std::nullopt;
    if (std::all_of(key->begin(), key->end(), [](uint8_t b) { return b == 0; })) return std::nullopt;
    return key;
}

}  // namespace qel::zere::connect
