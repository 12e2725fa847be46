#include "zere/rpc/server/response_send.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/unordered/unordered_flat_map.hpp>

#include "base/keyed_hash.hpp"
#include "runtime/sync.hpp"
#include "zere/channel/publish.hpp"
#include "zere/channel/publish_frame.hpp"
#include "zere/identity/node_id.hpp"
#include "zere/rpc/local_delivery.hpp"
#include "zere/rpc/node_parts.hpp"
#include "zere/rpc/rpc_component.hpp"
#include "zere/rpc_wire/fragment.hpp"
#include "zere/rpc_wire/frame.hpp"

namespace qel::zere::rpc {

namespace {

class NodeResponseSender final : public ResponseSender {
public:
    NodeResponseSender(channel::PublishSendContext send, std::optional<channel::ChannelPublishState> publish,
                       std::shared_ptr<const peers::PeersComponent> peers, uint64_t own_origin,
                       std::shared_ptr<rt::Semaphore> in_pieces, std::shared_ptr<channel::ChannelHandlerTable> handlers,
                       OwnNode self)
        : send_(std::move(send)),
          publish_(std::move(publish)),
          peers_(std::move(peers)),
          own_origin_(own_origin),
          in_pieces_(std::move(in_pieces)),
          handlers_(std::move(handlers)),
          self_(self) {}

    rt::Task<Result<void, AdapterError>> send_response(ResponseSendRequest r) override {
        // This node's own call: straight to its own reply handler (no session leads to itself).
        // A call of this node itself may come without the caller's node id (this node is not among its
        // own peers): its reply channel, named after this node's own origin, says so as well.
        const bool own_call =
            r.caller_node_id ? *r.caller_node_id == self_.node_id : r.caller_origin_hash == self_.origin_hash;
        if (handlers_ && own_call) return send_to_self(handlers_, self_, std::move(r));
        return send(send_, publish_, peers_, in_pieces_, std::move(r));
    }

    uint64_t own_origin_hash() const noexcept override { return own_origin_; }

    std::optional<uint64_t> peer_origin_hash(uint64_t node_id) const override {
        if (!peers_ || !peers_->peer_entity_ids) return std::nullopt;
        auto entity = peers_->peer_entity_ids->get(node_id);
        if (!entity) return std::nullopt;
        return derive_origin_hash(*entity);
    }

private:
    static rt::Task<Result<void, AdapterError>> send_to_self(std::shared_ptr<channel::ChannelHandlerTable> handlers,
                                                             OwnNode self, ResponseSendRequest r) {
        Bytes whole = insert_channel_hash(r.whole_frame(), r.reply_channel_hash);
        co_return deliver_to_self(*handlers, self, r.reply_channel_hash, r.reply_stream_id, std::move(whole));
    }

    static rt::Task<Result<void, AdapterError>> send(channel::PublishSendContext ctx,
                                                     std::optional<channel::ChannelPublishState> publish,
                                                     std::shared_ptr<const peers::PeersComponent> peers,
                                                     std::shared_ptr<rt::Semaphore> budget, ResponseSendRequest r) {
        // A frame too large for one packet goes as its FRAGMENT pieces, in order, the same way; they are
        // cut straight from the frame as built (the hash put in on the way) and framed for sealing.
        const bool in_pieces = r.frame.size() + r.frame_tail.size() + 8 > kMaxFrameInPacket;
        // A body kept apart from a frame of one packet, or from a head too short to cut from, joins it.
        if (!r.frame_tail.empty() && (!in_pieces || r.frame.size() < kFrameHeaderLen)) {
            r.frame = r.whole_frame();
            r.frame_tail = Bytes();
        }
        // At most kFramesInPiecesAtOnce answers of the node in pieces at once, held until this one is
        // through: the caller gathers only so many messages from one node (rpc_component.hpp).
        std::optional<rt::SemaphorePermit> permit;
        if (in_pieces && budget) {
            auto taken = co_await budget->acquire();
            if (!taken) co_return std::unexpected(AdapterError::connection("rpc: response sender closed"));
            permit.emplace(std::move(*taken));
        }
        std::vector<FramedPayload> framed;  // in pieces: each piece framed as its packet's one event
        Bytes whole;                        // otherwise: the frame with its hash
        if (in_pieces) {
            // The body, kept apart, stays where it lies: the pieces are sealed from it.
            framed = split_frame_framed(r.frame.span().first(kFrameHeaderLen), r.reply_channel_hash,
                                        r.frame.span().subspan(kFrameHeaderLen), next_fragment_message_id(),
                                        kMaxFrameInPacket, r.frame_tail);
        } else {
            whole = insert_channel_hash(r.frame, r.reply_channel_hash);
        }
        r.frame = Bytes();
        r.frame_tail = Bytes();
        // Without a registry the reply channel is not bound to the caller's origin: publishing could
        // reach whoever subscribed it, so such a node answers only a caller node it knows.
        const bool direct_only = r.direct_only || !publish || publish->registry == nullptr;

        std::optional<uint64_t> target = r.caller_node_id;
        if (!target && !direct_only && peers && peers->origin_nodes)
            target = peers->origin_nodes->get(r.caller_origin_hash);

        if (target) {
            // A reply stream short of credit waits for the caller's grant: refused at once, the
            // response would be lost and the call left to time out.
            // Two statements, not one conditional of two co_awaits (see the g++ 12 note in runtime/runtime.hpp).
            Result<channel::FrameOutcome, AdapterError> sent{channel::FrameOutcome::Sent};
            if (in_pieces)
                sent = co_await channel::send_framed_frames_awaiting_credit(ctx, framed, *target, r.reply_channel_hash,
                                                                            r.reply_stream_id, true);
            else
                sent = co_await channel::send_publish_frame_awaiting_credit(
                    ctx, std::span(&whole, 1), *target, r.reply_channel_hash, r.reply_stream_id, true);
            if (!sent) co_return std::unexpected(std::move(sent.error()));
            // No session (before anything left): the frame may take the other way.
            if (*sent == channel::FrameOutcome::Sent || direct_only) co_return Result<void, AdapterError>{};
        } else if (direct_only) {
            co_return Result<void, AdapterError>{};
        }

        channel::PublishOptions options;  // fire-and-forget, best effort, 32 in flight
        std::vector<Bytes> pieces;
        if (in_pieces) {
            pieces.reserve(framed.size());
            for (const FramedPayload& f : framed)  // the event without its length, in one buffer
                pieces.push_back(f.tail.empty() ? f.framed.slice(4) : FrameParts(f.framed.slice(4), f.tail).joined());
        } else {
            pieces.push_back(std::move(whole));
        }
        for (const Bytes& piece : pieces) {
            // Named, not a temporary of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
            channel::ChannelId reply(r.reply_channel);
            auto published = co_await channel::publish_one(*publish, std::move(reply), options, piece);
            if (!published) co_return std::unexpected(std::move(published.error()));
        }
        co_return Result<void, AdapterError>{};
    }

    channel::PublishSendContext send_;
    std::optional<channel::ChannelPublishState> publish_;
    std::shared_ptr<const peers::PeersComponent> peers_;
    uint64_t own_origin_;
    std::shared_ptr<rt::Semaphore> in_pieces_;
    std::shared_ptr<channel::ChannelHandlerTable> handlers_;
    OwnNode self_;
};

// One batch's per-call sums, in the order the calls first appeared.
struct GrantKey {
    uint64_t node = 0;
    uint64_t origin = 0;
    uint64_t call = 0;
    friend bool operator==(const GrantKey&, const GrantKey&) = default;
};
struct GrantKeyHash {
    KeyedHash<std::pair<uint64_t, std::pair<uint64_t, uint64_t>>> h;
    size_t operator()(const GrantKey& k) const noexcept { return h({k.node, {k.origin, k.call}}); }
};

uint32_t saturating_add(uint32_t a, uint32_t b) noexcept {
    uint32_t out = 0;
    return __builtin_add_overflow(a, b, &out) ? 0xFFFF'FFFFu : out;
}

}  // namespace

std::shared_ptr<ResponseSender> node_response_sender(const RpcNodeParts& parts) {
    auto budget = parts.rpc && parts.rpc->responses_in_pieces ? parts.rpc->responses_in_pieces
                                                              : std::make_shared<rt::Semaphore>(kFramesInPiecesAtOnce);
    const OwnNode self{parts.rpc->node_id, parts.rpc->entity_id, parts.rpc->origin_hash};
    return std::make_shared<NodeResponseSender>(parts.send, parts.publish, parts.peers, parts.origin_hash(),
                                                std::move(budget), parts.rpc->handlers, self);
}

Bytes ResponseSendRequest::whole_frame() const { return FrameParts(frame, frame_tail).joined(); }

std::string reply_channel_text(std::string_view service, uint64_t origin_hash) {
    return fmt::format("{}.replies.{:016x}", service, origin_hash);
}

Bytes insert_channel_hash(const Bytes& frame, uint64_t channel_hash) {
    if (frame.size() < kFrameHeaderLen) return frame;
    return Bytes(insert_frame_channel_hash(frame.span(), channel_hash));
}

std::optional<ResponseSendRequest> reply_request(std::string_view service, std::optional<uint64_t> caller_node_id,
                                                 uint64_t caller_origin_hash, Bytes frame, bool direct_only) {
    auto name = channel::ChannelName::make(reply_channel_text(service, caller_origin_hash));
    if (!name) return std::nullopt;
    const uint64_t hash = channel::channel_hash(*name);
    return ResponseSendRequest{
        caller_node_id, std::move(*name), std::move(frame), caller_origin_hash, hash, channel::publish_stream_id(hash),
        direct_only};
}

// ---- upload credit -----------------------------------------------------------------------------

rt::Task<void> upload_credit_task(std::shared_ptr<UploadGrantQueue> queue, std::shared_ptr<ResponseSender> sender,
                                  std::string service, std::string label) {
    (void)label;  // names the task in traces; the engine keeps no per-label state
    for (;;) {
        std::optional<UploadGrant> first = co_await queue->next();
        if (!first) co_return;
        std::vector<GrantKey> order;
        boost::unordered_flat_map<GrantKey, uint32_t, GrantKeyHash> batch;
        auto add = [&](const UploadGrant& g) {
            GrantKey k{g.sender_node_id, g.origin_hash, g.call_id};
            auto [it, fresh] = batch.try_emplace(k, 0u);
            if (fresh) order.push_back(k);
            it->second = saturating_add(it->second, g.credits);
        };
        add(*first);
        while (auto more = queue->try_next()) add(*more);

        for (const GrantKey& k : order) {
            const uint32_t credits = batch[k];
            if (credits == 0) continue;  // a grant of 0 would be ignored by the caller
            Bytes frame(build_request_grant_frame_unhashed(sender->own_origin_hash(), k.call, credits));
            std::optional<uint64_t> node = k.node != 0 ? std::optional<uint64_t>(k.node) : std::nullopt;
            auto request = reply_request(service, node, k.origin, std::move(frame), /*direct_only=*/k.node != 0);
            if (!request) continue;
            auto sent = co_await sender->send_response(std::move(*request));
            (void)sent;  // best effort: a grant that cannot be sent is lost
        }
    }
}

std::shared_ptr<UploadCreditGranter> start_upload_credit_granter(rt::RuntimeHandle runtime,
                                                                 std::shared_ptr<ResponseSender> sender,
                                                                 std::string service, std::string label) {
    auto queue = std::make_shared<UploadGrantQueue>();
    if (!runtime) {
        if (auto current = rt::RuntimeHandle::current()) runtime = *current;
    }
    if (runtime) {
        rt::spawn(runtime, upload_credit_task(queue, std::move(sender), std::move(service), std::move(label))).detach();
    } else {
        queue->close();  // no runtime: grants are discarded
    }
    return std::make_shared<UploadCreditGranter>(std::move(queue));
}

}  // namespace qel::zere::rpc
