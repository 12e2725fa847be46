#pragma once
// A peer's failure as this node holds it: the peer, the cause of its failure and the failure's whole
// text ("peer 0x... failed: <cause>"). Every error that can end at a peer's death (a send, a call, a
// fetch, a stream, a gateway call) carries this one value in its `peer_failure`, so each layer and
// each face reads the same fact the same way and none parses it back from a text.

#include <cstdint>
#include <string>

namespace qel {

struct PeerFailure {
    uint64_t peer = 0;
    std::string cause;
    std::string text;

    friend bool operator==(const PeerFailure&, const PeerFailure&) = default;
};

}  // namespace qel
