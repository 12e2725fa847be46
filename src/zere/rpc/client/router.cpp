#include "zere/rpc/client/router.hpp"

#include "zere/rpc_wire/fragment.hpp"
#include "zere/rpc_wire/frame.hpp"

namespace qel::zere::rpc {

void RpcClient::on_inbound_frame(const Bytes& payload, uint64_t sender_node_id) {
    auto header = read_frame_header(payload.span());
    if (!header) return;
    if (header->kind == static_cast<uint8_t>(RpcFrameKind::Response)) {
        // A response that overtook an earlier one of its call still being put together waits for it.
        if (!reassembly_) {
            on_response(payload, header->call_id, sender_node_id);
            return;
        }
        for (const Bytes& frame : reassembly_->pass(FragmentDirection::ToCaller, sender_node_id, header->origin_hash,
                                                    header->call_id, payload))
            on_response(frame, header->call_id, sender_node_id);
    } else if (header->kind == static_cast<uint8_t>(RpcFrameKind::RequestGrant))
        on_request_grant(payload, header->call_id, sender_node_id);
    else if (header->kind == kFragmentKind)
        on_fragment(payload, header->origin_hash, header->call_id, sender_node_id);
}

void RpcClient::on_fragment(const Bytes& payload, uint64_t origin_hash, uint64_t call_id, uint64_t sender_node_id) {
    if (!reassembly_) return;
    // Only pieces for an open call, from the node it was sent to, are gathered; the call's end (or a
    // piece from anyone else) drops what was under way for it.
    const bool open = pending_->map()
                          .with(call_id, [&](const PendingCall& c) { return c.accepts_from(sender_node_id); })
                          .value_or(false);
    if (!open) {
        reassembly_->discard_call(FragmentDirection::ToCaller, sender_node_id, origin_hash, call_id);
        return;
    }
    for (const Bytes& whole : reassembly_->add(FragmentDirection::ToCaller, sender_node_id, payload))
        if (read_frame_header(whole.span())->kind == static_cast<uint8_t>(RpcFrameKind::Response))
            on_response(whole, call_id, sender_node_id);
}

void RpcClient::on_request_grant(const Bytes& payload, uint64_t call_id, uint64_t sender_node_id) {
    auto credits = read_request_grant(payload.span());
    if (!credits) return;
    // Only the queue's sending end is taken under the shard lock; the push happens after.
    auto sender = pending_->map().with(call_id, [&](const PendingCall& c) -> std::optional<CreditSender> {
        if (!c.accepts_from(sender_node_id)) return std::nullopt;
        if (c.shape != CallShape::ClientStreaming && c.shape != CallShape::Duplex) return std::nullopt;
        return c.credits;
    });
    if (!sender || !*sender) return;
    (void)(*sender)->try_send(*credits);  // a gone receiver drops the credit
}

namespace {

bool is_continue_chunk(const RpcResponse& r) {
    const RpcHeader* h = find_header(r.headers, kHeaderStreaming);
    return h && h->value_text() == kStreamingContinue;
}

}  // namespace

void RpcClient::on_response(const Bytes& payload, uint64_t call_id, uint64_t sender_node_id) {
    if (payload.size() < kFramePrefixLen) return;
    auto decoded = RpcResponse::decode(payload.slice(kFramePrefixLen));
    if (!decoded) return;  // the call waits on as if nothing had arrived
    RpcResponse& response = *decoded;

    struct Found {
        CallShape shape;
        std::optional<ItemSender> items;
    };
    auto found = pending_->map().with(call_id, [&](const PendingCall& c) -> std::optional<Found> {
        if (!c.accepts_from(sender_node_id)) return std::nullopt;
        Found f{c.shape, std::nullopt};
        if (c.shape == CallShape::ServerStreaming || c.shape == CallShape::Duplex) f.items = c.items;
        return f;
    });
    if (!found || !*found) return;
    const CallShape shape = (*found)->shape;

    if (shape == CallShape::Unary || shape == CallShape::ClientStreaming) {
        // Removed in one step with the checks, so a different entry stored meanwhile under the same
        // call id is left alone.
        auto removed = pending_->map().erase_if_match(
            call_id, [&](const PendingCall& c) { return c.shape == shape && c.accepts_from(sender_node_id); });
        if (removed && removed->terminal) (void)removed->terminal->send(std::move(response));  // a gone waiter drops it
        return;
    }

    std::optional<ItemSender> items = std::move((*found)->items);
    if (!items) return;
    if (response.status.is_ok()) {
        if (is_continue_chunk(response)) {
            (void)items->try_send(ResponseItem::make_chunk(std::move(response.body)));
            return;
        }
        if (!response.body.empty()) (void)items->try_send(ResponseItem::make_chunk(std::move(response.body)));
        (void)items->try_send(ResponseItem::make_end());
    } else {
        (void)items->try_send(ResponseItem::make_error(std::move(response)));
    }
    auto removed = pending_->map().erase_if_match(
        call_id, [&](const PendingCall& c) { return c.shape == shape && c.accepts_from(sender_node_id); });
    removed.reset();
}

void ReplyChannelHandler::on_frame(const channel::ChannelFrame& frame) {
    std::lock_guard lock(mu_);
    client_.on_inbound_frame(frame.event.buffer, frame.event.from_node);
}

}  // namespace qel::zere::rpc
