#pragma once
// The per-subscriber send of a channel publish: the batch of events as one sealed packet on the
// subscriber's session, on the channel's stream (stream data, subprotocol 0x0000), with the low 16
// bits of the channel hash as the header's channel hint and this node's origin hash in its origin
// field. One datagram is handed to the socket; nothing waits for an acknowledgement. The reliable mode
// flags the frame 0x01, opens the stream reliably and keeps the frame in flight for the stream's
// resends. A reliable frame whose datagram the socket refuses gives its sequence back and fails,
// unless a later frame took the next sequence meanwhile: it then stays in flight as a lost packet
// (the receiver delivers in order and would wait on the gap for good) and counts as sent.
//
// Three layers, each in a file of its own over the shared steps (publish_frame_steps.hpp):
//   the one-frame send (publish_frame.cpp)
//     send_publish_frame     the work: peer lookup, partition check, stream open (first open wins,
//                            window 65536), credit (84 + sum(4 + len), refused at once when short),
//                            packet build, destination, datagram send;
//     send_to_subscriber     the no-session outcome as an error;
//   the batched framed send (publish_framed.cpp): send_framed_frames_awaiting_credit;
//   the fan-out (publish_fan_out.cpp): fan_out_frame, and send_subscriber_frame, one permit of the
//     publish's in-flight limiter around the send.
//
// Destination: the routing table's next hop for the subscriber when it has one, else the peer's own
// address. A relayed peer's session wraps its datagrams itself; otherwise, when the next hop is not
// the peer's own address the frame goes inside a route header (ttl 16) naming the subscriber, never
// bare to the node in between.
//
// A batch whose payload exceeds one packet (8108 bytes) is refused before anything happens: no
// receiver would accept it.

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/adapter_error.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "zere/peers/peers.hpp"

namespace qel::rt {
class NodeClock;
}

namespace qel::zere {
struct FramedPayload;
class PartitionSet;
class RoutingTable;
class Transport;
}  // namespace qel::zere

namespace qel::zere::node {
class ZereNode;
}

namespace qel::zere::channel {

// What a publish send uses of the node.
struct PublishSendContext {
    std::shared_ptr<peers::PeersComponent> peers;
    std::shared_ptr<Transport> transport;
    std::shared_ptr<const PartitionSet> partitioned;  // the node's suppressed addresses; none: nothing cut off
    std::shared_ptr<RoutingTable> routing_table;      // none: always the peer's own address
    std::shared_ptr<rt::NodeClock> clock;
    uint64_t own_node_id = 0;
    peers::EntityId own_entity{};
    // The origin hash of the entity it was derived from (from_node fills it): a frame's header takes
    // it without a keyed hash per publish.
    std::pair<peers::EntityId, uint64_t> own_origin_hash{};
    // Told when a reliable stream goes from nothing to something in flight (the retransmit loop);
    // none: nobody is told.
    std::shared_ptr<rt::Notify> in_flight_wake;

    static PublishSendContext from_node(const node::ZereNode& node);
    // The origin hash of own_entity: the stored one when it was derived from own_entity, else derived now.
    uint64_t origin_hash() const noexcept;
};

// The credit one frame takes: 84 + sum over the events of 4 + length, capped at 2^32 - 1.
uint32_t publish_frame_cost(std::span<const Bytes> events) noexcept;
// The frame's payload length: sum over the events of 4 + length.
uint64_t publish_frame_payload(std::span<const Bytes> events) noexcept;

enum class FrameOutcome { Sent, NoSession };

rt::Task<Result<FrameOutcome, AdapterError>> send_publish_frame(const PublishSendContext& ctx,
                                                                std::span<const Bytes> events, uint64_t subscriber,
                                                                uint64_t channel_hash, uint64_t stream_id,
                                                                bool reliable);

rt::Task<Result<void, AdapterError>> send_to_subscriber(const PublishSendContext& ctx, std::span<const Bytes> events,
                                                        uint64_t subscriber, uint64_t channel_hash, uint64_t stream_id,
                                                        bool reliable);

// The same sends for senders that must not lose a frame to a momentary lack of credit (RPC frames):
// a stream short of credit waits for room - a grant or acknowledgement on the session wakes it, with a
// back-off from 5 ms to 200 ms between looks - for at most 30 s, and not past `not_after_ns` (node
// clock, monotonic), then fails as above.
rt::Task<Result<FrameOutcome, AdapterError>> send_publish_frame_awaiting_credit(
    const PublishSendContext& ctx, std::span<const Bytes> events, uint64_t subscriber, uint64_t channel_hash,
    uint64_t stream_id, bool reliable, uint64_t not_after_ns = std::numeric_limits<uint64_t>::max());
rt::Task<Result<void, AdapterError>> send_to_subscriber_awaiting_credit(
    const PublishSendContext& ctx, std::span<const Bytes> events, uint64_t subscriber, uint64_t channel_hash,
    uint64_t stream_id, bool reliable, uint64_t not_after_ns = std::numeric_limits<uint64_t>::max());

// Several frames to one subscriber, each already framed as the one event of its packet (u32 length
// LE, then the frame; see frame_events; its last bytes may lie apart, FramedPayload), one packet each,
// in order: every packet takes its credit and
// sequence as send_publish_frame_awaiting_credit takes them (waiting for room when short, at most 30 s
// per packet), and the packets holding their reservations are sealed together (consecutive counters,
// the sealing shared among the crypto workers) and leave in as few system calls as the socket takes,
// before any wait and at the end. The packets are those the single sends would have sent. NoSession
// only when nothing was sent; a session lost after the first packet left is an error. No credit wait
// goes past `not_after_ns` (node clock, monotonic): the packets still short of credit then fail as
// backpressured, and those before them have left.
rt::Task<Result<FrameOutcome, AdapterError>> send_framed_frames_awaiting_credit(
    const PublishSendContext& ctx, std::span<const FramedPayload> framed, uint64_t subscriber, uint64_t channel_hash,
    uint64_t stream_id, bool reliable, uint64_t not_after_ns = std::numeric_limits<uint64_t>::max());

// The concurrent fan-out of one frame to `subscribers` (the frame fits one packet): the events framed
// once, each subscriber's copy sealed on its own session, at most max(1, max_inflight) copies in flight
// at a time in roster order, several datagrams per system call. One outcome per subscriber, in order,
// as send_to_subscriber gives it.
rt::Task<std::vector<Result<void, AdapterError>>> fan_out_frame(const PublishSendContext& ctx,
                                                                std::span<const Bytes> events,
                                                                std::span<const uint64_t> subscribers,
                                                                uint64_t channel_hash, uint64_t stream_id,
                                                                bool reliable, uint32_t max_inflight);

// Waits for one permit of `limiter`, sends, gives the permit back; returns the subscriber with the outcome.
rt::Task<std::pair<uint64_t, Result<void, AdapterError>>> send_subscriber_frame(
    PublishSendContext ctx, std::shared_ptr<const std::vector<Bytes>> events, uint64_t subscriber,
    std::shared_ptr<rt::Semaphore> limiter, uint64_t channel_hash, uint64_t stream_id, bool reliable);

}  // namespace qel::zere::channel
