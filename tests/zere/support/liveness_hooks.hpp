#pragma once
// A liveness record over a node's real failure and recovery hooks, for the tests that drive the peer
// tables without a node: the hooks work on `peers` (its tables, its route lookup) on `clock` and
// `runtime`, with no sensing parts, as a node's assembly wires them.

#include <cstdint>
#include <memory>
#include <utility>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/peers/liveness.hpp"
#include "zere/peers/peers.hpp"

namespace qel::zere::peers::test {

inline std::shared_ptr<PeerLiveness> hooked_liveness(uint64_t self, const std::shared_ptr<PeersComponent>& peers,
                                                     const std::shared_ptr<rt::NodeClock>& clock,
                                                     rt::RuntimeHandle runtime, PeerLivenessSettings settings = {},
                                                     std::shared_ptr<PeerLives> lives = nullptr) {
    PeerFailureHook::Parts f;
    f.own_node_id = self;
    f.clock = clock;
    f.peers = peers;
    PeerRecoveryHook::Parts r;
    r.route_lookup = peers->route_lookup;
    r.session_refresh_cell = std::make_shared<SessionRefreshCell>();
    r.session_refresh = std::make_shared<SessionRefresh>();
    r.clock = clock;
    r.runtime = std::move(runtime);
    r.peers = peers;
    return build_peer_liveness(std::move(settings), std::make_shared<const PeerFailureHook>(std::move(f)),
                               std::make_shared<const PeerRecoveryHook>(std::move(r)), 0, *peers->route_lookup,
                               std::move(lives));
}

}  // namespace qel::zere::peers::test
