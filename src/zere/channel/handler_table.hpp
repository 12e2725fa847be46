#pragma once
// The node's local frame handlers by channel, and the delivery of received channel frames to them.
//
// ChannelHandlerTable: a sharded map from the channel hint (low 16 bits of the channel hash) to a
// bucket, an ordered list of registrations (full channel hash, handler id, handler). No two
// registrations of a bucket share a full hash, so (hash, id) names at most one. Ids come from a
// per-table counter starting at 1; the registrant keeps its id to remove the registration later.
//
// ChannelFrameDelivery fills the receive path's channel-frame hook: a frame on a channel stream is
// looked up by hint, then by full hash. An RPC frame (first byte 0x10-0x16) names its channel's full
// hash in bytes 24-31: it goes only to the registration of exactly that hash, and is dropped when it
// is shorter than 32 bytes or names another channel than the stream it came on. The sender is named
// to the handler by the entity id bound to its node id and by the origin hash derived from that entity
// id - never by the origin field of the packet header, which the sender writes itself. A frame that matches a handler
// while its sender has no bound entity id is not handed over: it is counted and dropped.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/keyed_hash.hpp"
#include "base/sharded_map.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/node/tables.hpp"
#include "zere/peers/peers.hpp"

namespace qel::zere::channel {

class GreedyFeed;

// One received frame as a handler sees it.
struct ChannelFrame {
    const node::InboundEvent& event;  // the frame bytes, packet fields and sending node
    uint64_t channel_hash = 0;
    peers::EntityId sender_entity{};  // bound to event.from_node
    uint64_t sender_origin_hash = 0;  // derived from sender_entity
};

// A local frame handler. Called on the receive task: it must not wait.
class ChannelFrameSink {
public:
    virtual ~ChannelFrameSink() = default;
    virtual void on_frame(const ChannelFrame& frame) = 0;
};

class ChannelHandlerTable {
public:
    ChannelHandlerTable() = default;
    ChannelHandlerTable(const ChannelHandlerTable&) = delete;
    ChannelHandlerTable& operator=(const ChannelHandlerTable&) = delete;

    // Appends a registration and returns its id; nothing (the handler is dropped) when the bucket
    // already holds one for the same full hash.
    std::optional<uint64_t> register_handler(uint64_t channel_hash, std::shared_ptr<ChannelFrameSink> handler);
    // Takes the registration (channel_hash, handler_id) out and hands its handler back; nothing when no
    // registration matches. An emptied bucket goes too.
    std::shared_ptr<ChannelFrameSink> remove(uint64_t channel_hash, uint64_t handler_id);
    // The same as remove, by the name callers of the RPC layer know it.
    std::shared_ptr<ChannelFrameSink> unregister(uint64_t channel_hash, uint64_t handler_id) {
        return remove(channel_hash, handler_id);
    }
    // The handler registered for the full hash.
    std::shared_ptr<ChannelFrameSink> find(uint64_t channel_hash) const;
    // Whether a handler is registered for exactly this hash.
    bool contains(uint64_t channel_hash) const { return find(channel_hash) != nullptr; }
    // The registration a channel stream's frames belong to. The stream id is the channel hash with bit
    // 48 set, so a receiver cannot tell whether the hash had that bit: it is left out of the comparison
    // (the first such registration of the bucket wins). The registered hash and its handler.
    std::optional<std::pair<uint64_t, std::shared_ptr<ChannelFrameSink>>> find_for_stream(uint64_t stream_id) const;
    // Whether a bucket exists for the hint.
    bool has_bucket(uint16_t hint) const { return buckets_.contains(hint); }

private:
    struct Registration {
        uint64_t channel_hash = 0;
        uint64_t handler_id = 0;
        std::shared_ptr<ChannelFrameSink> handler;
    };
    ShardedMap<uint16_t, std::vector<Registration>, KeyedHash<uint16_t>> buckets_;
    std::atomic<uint64_t> next_id_{1};
};

// The channel-frame hook of the receive path over a handler table.
class ChannelFrameDelivery final : public receive::ChannelFrameHandler {
public:
    ChannelFrameDelivery(std::shared_ptr<ChannelHandlerTable> table,
                         std::shared_ptr<const peers::PeerEntityMap> entities,
                         std::shared_ptr<GreedyFeed> greedy = nullptr)
        : table_(std::move(table)), entities_(std::move(entities)), greedy_(std::move(greedy)) {}

    // False when no handler is registered for the hash (the frame then goes to the inbound shards);
    // true when a handler took it, or when it was dropped for want of a bound sender.
    bool deliver(const node::InboundEvent& event, uint64_t channel_hash) override;
    bool awaits_binding(std::span<const uint8_t> frame, uint64_t channel_hash, uint64_t from_node) const override;

    // Frames that matched a handler but came from a node without a bound entity id.
    uint64_t unbound_dropped() const noexcept { return unbound_dropped_.load(std::memory_order_relaxed); }
    // RPC frames dropped for naming no registered channel of their stream (or being too short).
    uint64_t unmatched_rpc_dropped() const noexcept { return unmatched_rpc_dropped_.load(std::memory_order_relaxed); }

private:
    using Registration = std::optional<std::pair<uint64_t, std::shared_ptr<ChannelFrameSink>>>;
    // The registration `frame` of the channel stream of `stream_channel_hash` goes to, if any; an
    // RPC-kind frame too short or naming another stream's channel sets `unmatched`.
    Registration registration_of(std::span<const uint8_t> frame, uint64_t stream_channel_hash, bool& unmatched) const;

    std::shared_ptr<ChannelHandlerTable> table_;
    std::shared_ptr<const peers::PeerEntityMap> entities_;
    std::shared_ptr<GreedyFeed> greedy_;
    std::atomic<uint64_t> unbound_dropped_{0};
    std::atomic<uint64_t> unmatched_rpc_dropped_{0};
};

// Installs the delivery over `table` into the receive path's hook; returns it (for its counter).
// `greedy`: the feed of the node's greedy observer slot; none reports nothing.
std::shared_ptr<ChannelFrameDelivery> install_channel_frame_delivery(
    receive::ReceiveComponent& receive, std::shared_ptr<ChannelHandlerTable> table,
    std::shared_ptr<const peers::PeerEntityMap> entities, std::shared_ptr<GreedyFeed> greedy = nullptr);

}  // namespace qel::zere::channel
