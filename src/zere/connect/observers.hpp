#pragma once
// The node lookup callables of the connection layer (the liveness observers' pingwave burst is wired by
// the node's assembly).
//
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

class PeerStaticKeyLookup {
public:
    explicit PeerStaticKeyLookup(std::shared_ptr<const peers::PeerMap> peers) : peers_(std::move(peers)) {}
    // None when the node is not a peer or its recorded key is all zero (this node was the responder).
    std::optional<std::array<uint8_t, 32>> operator()(uint64_t node_id) const;

private:
    std::shared_ptr<const peers::PeerMap> peers_;
};

}  // namespace qel::zere::connect
