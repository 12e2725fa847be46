#pragma once
// The liveness observers' remaining wiring and the node lookup callables of the connection layer.
//
//   - install_observers(node): fills the session refresh of the peer liveness hooks with the node's
//     pingwave burst, so that a bring-up (1 extra round), a recovered peer and the capability
//     re-announcement (0 extra rounds) each send a debounced burst to the direct peers. The recovery
//     hook already re-admits the peer's routes and advances the peer-change counter when that signal
//     is enabled. Called once, when the node is built; a second call changes nothing.
//   - PeerStaticKeyLookup: the static public key recorded for a peer, handed to the daemon runtime
//     of the application layer each time it starts.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "zere/peers/peers.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::zere::connect {

// True when this call installed the burst (false: one was already installed).
bool install_observers(const node::ZereNode& node);

class PeerStaticKeyLookup {
public:
    explicit PeerStaticKeyLookup(std::shared_ptr<const peers::PeerMap> peers) : peers_(std::move(peers)) {}
    // None when the node is not a peer or its recorded key is all zero (this node was the responder).
    std::optional<std::array<uint8_t, 32>> operator()(uint64_t node_id) const;

private:
    std::shared_ptr<const peers::PeerMap> peers_;
};

}  // namespace qel::zere::connect
