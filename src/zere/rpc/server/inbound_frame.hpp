#pragma once
// One RPC frame as a serve loop receives it from the node's channel hand-over and passes it to the
// capability gate and the RPC server's landings.

#include <cstdint>
#include <memory>

#include "base/bytes.hpp"

namespace qel::zere::rpc {

struct InboundFrame {
    Bytes payload;                    // the whole frame: 24-byte header, channel hash, body
    uint64_t sender_node_id = 0;      // the delivering peer; 0 when the mesh named none
    uint64_t sender_origin_hash = 0;  // derived from the delivering peer's entity id
    // The stream credit of a frame taken from the channel hand-over: counted as consumed when this is
    // dropped (the serve loop drops it as it takes the frame from its queue).
    std::shared_ptr<void> consumption;
};

}  // namespace qel::zere::rpc
