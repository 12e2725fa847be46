#pragma once
// The client frame router: every frame that arrives on one of this node's reply channels is matched to
// its pending call by call id and accepted only from the node the call was sent to. A RESPONSE
// completes a unary or client-streaming call, or becomes chunks, an end or a terminal error of a
// server-streaming or duplex call; a REQUEST_GRANT adds upload credit. A RESPONSE too large for one
// packet comes as FRAGMENT pieces: they are gathered (reassembly.hpp) only for an open call and only
// from its target, and the frame they complete is routed like any other. Everything else, and every
// frame that does not fit, is dropped silently. Nothing is ever sent from here.

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/bytes.hpp"
#include "zere/channel/handler_table.hpp"
#include "zere/rpc/client/pending_calls.hpp"
#include "zere/rpc/reassembly.hpp"

namespace qel::zere::rpc {

class RpcClient {
public:
    explicit RpcClient(std::shared_ptr<PendingCalls> pending, std::shared_ptr<FragmentReassembly> reassembly = nullptr)
        : pending_(std::move(pending)), reassembly_(std::move(reassembly)) {}

    // One inbound frame (the whole payload) from `sender_node_id` (0 when unknown).
    void on_inbound_frame(const Bytes& payload, uint64_t sender_node_id);

    const std::shared_ptr<PendingCalls>& pending() const noexcept { return pending_; }

private:
    void on_response(const Bytes& payload, uint64_t call_id, uint64_t sender_node_id);
    void on_request_grant(const Bytes& payload, uint64_t call_id, uint64_t sender_node_id);
    void on_fragment(const Bytes& payload, uint64_t origin_hash, uint64_t call_id, uint64_t sender_node_id);

    std::shared_ptr<PendingCalls> pending_;
    std::shared_ptr<FragmentReassembly> reassembly_;
};

// The frame handler of one reply channel: routes its frames one at a time.
class ReplyChannelHandler final : public channel::ChannelFrameSink {
public:
    explicit ReplyChannelHandler(std::shared_ptr<PendingCalls> pending,
                                 std::shared_ptr<FragmentReassembly> reassembly = nullptr)
        : client_(std::move(pending), std::move(reassembly)) {}
    void on_frame(const channel::ChannelFrame& frame) override;

private:
    std::mutex mu_;
    RpcClient client_;
};

}  // namespace qel::zere::rpc
