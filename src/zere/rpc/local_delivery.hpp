#pragma once
// Frames a node addresses to itself. The mesh holds no session from a node to itself, so a call to
// this node's own id (a service it serves and calls, or a caller that picked itself among the
// providers) is handed straight to the node's own channel handler for the frame's channel, as the
// receive path would hand over a frame that came over a session: the same bytes, this node named as
// the sender by its own entity id and origin hash. A frame given here is whole (never in pieces):
// nothing in between bounds its size.

#include <array>
#include <cstdint>

#include "base/adapter_error.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"

namespace qel::zere::channel {
class ChannelHandlerTable;
}

namespace qel::zere::rpc {

struct OwnNode {
    uint64_t node_id = 0;
    std::array<uint8_t, 32> entity_id{};
    uint64_t origin_hash = 0;
};

// Hands `frame` (the whole frame, its channel hash at offset 24) to the handler registered for
// `channel_hash`; NoSession when none is (nothing on this node reads that channel).
Result<void, AdapterError> deliver_to_self(const channel::ChannelHandlerTable& handlers, const OwnNode& self,
                                           uint64_t channel_hash, uint64_t stream_id, Bytes frame);

}  // namespace qel::zere::rpc
