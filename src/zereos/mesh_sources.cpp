#include "zereos/mesh_sources.hpp"

namespace qel::zereos {

Result<std::vector<std::pair<uint64_t, uint64_t>>, TextError> MeshRttSource::observe() {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    liveness_->entries().for_each(
        [&](const uint64_t& node, const zere::peers::PeerLivenessEntry&) { out.emplace_back(node, 0); });
    // Read outside the liveness shard locks: the graph has locks of its own.
    for (auto& [node, rtt] : out) rtt = static_cast<uint64_t>(graph_->rtt_between(node).count()) * 1000;
    return out;
}

Result<std::vector<std::pair<uint64_t, uint8_t>>, TextError> MeshStatusSource::observe() {
    std::vector<std::pair<uint64_t, uint8_t>> out;
    liveness_->entries().for_each(
        [&](const uint64_t& node, const zere::peers::PeerLivenessEntry&) { out.emplace_back(node, 0); });
    // The state is the peers' record's (0 alive, 1 suspected, 2 failed, 3 evicted: an entry whose eviction
    // came between the two reads), read outside the shard locks.
    for (auto& [node, state] : out) state = static_cast<uint8_t>(liveness_->state_of(node));
    return out;
}

void install_mesh_peer_sources(SourceRegistry& registry, std::shared_ptr<const zere::proximity::ProximityGraph> graph,
                               std::shared_ptr<const zere::peers::PeerLiveness> liveness) {
    registry.add_rtt(std::make_shared<MeshRttSource>(std::move(graph), liveness));
    registry.add_status(std::make_shared<MeshStatusSource>(std::move(liveness)));
}

}  // namespace qel::zereos
