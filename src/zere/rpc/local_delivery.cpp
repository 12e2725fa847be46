#include "zere/rpc/local_delivery.hpp"

#include <fmt/format.h>

#include "zere/channel/handler_table.hpp"
#include "zere/node/tables.hpp"

namespace qel::zere::rpc {

Result<void, AdapterError> deliver_to_self(const channel::ChannelHandlerTable& handlers, const OwnNode& self,
                                           uint64_t channel_hash, uint64_t stream_id, Bytes frame) {
    auto handler = handlers.find(channel_hash);
    if (!handler)
        return std::unexpected(AdapterError::no_session(
            fmt::format("rpc: nothing on this node ({:#x}) reads channel {:#x}", self.node_id, channel_hash)));
    node::InboundEvent event;
    event.from_node = self.node_id;
    event.sender_entity = self.entity_id;
    event.buffer = frame;
    event.bytes = event.buffer.span();
    event.stream_id = stream_id;
    event.channel_hint = static_cast<uint16_t>(channel_hash & 0xFFFF);
    event.origin_hash = self.origin_hash;
    event.event_count = 1;
    const channel::ChannelFrame delivered{event, channel_hash, self.entity_id, self.origin_hash};
    handler->on_frame(delivered);
    return {};
}

}  // namespace qel::zere::rpc
