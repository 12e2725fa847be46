#pragma once
// Peer observations from a mesh node: the round trip the proximity graph estimates to each peer the
// node keeps liveness for, and that peer's liveness state as the health byte (0 alive/healthy,
// 1 suspected/degraded, 2 failed/unreachable). The sources hold the two components they read, not
// the node.

#include <memory>

#include "zere/node/proximity_graph.hpp"
#include "zere/peers/liveness.hpp"
#include "zereos/bookkeeping.hpp"

namespace qel::zereos {

class MeshRttSource final : public PeerRttSource {
public:
    MeshRttSource(std::shared_ptr<const zere::proximity::ProximityGraph> graph,
                  std::shared_ptr<const zere::peers::PeerLiveness> liveness)
        : graph_(std::move(graph)), liveness_(std::move(liveness)) {}
    Result<std::vector<std::pair<uint64_t, uint64_t>>, TextError> observe() override;

private:
    std::shared_ptr<const zere::proximity::ProximityGraph> graph_;
    std::shared_ptr<const zere::peers::PeerLiveness> liveness_;
};

class MeshStatusSource final : public PeerStatusSource {
public:
    explicit MeshStatusSource(std::shared_ptr<const zere::peers::PeerLiveness> liveness)
        : liveness_(std::move(liveness)) {}
    Result<std::vector<std::pair<uint64_t, uint8_t>>, TextError> observe() override;

private:
    std::shared_ptr<const zere::peers::PeerLiveness> liveness_;
};

// Both sources, registered with a runtime.
void install_mesh_peer_sources(SourceRegistry& registry, std::shared_ptr<const zere::proximity::ProximityGraph> graph,
                               std::shared_ptr<const zere::peers::PeerLiveness> liveness);

}  // namespace qel::zereos
