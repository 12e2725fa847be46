#pragma once
// The receive path's own state: the registration points other components fill, the node's suppressed
// addresses and the receive counters.
//
// Registration points. Until a component installs its handler, what would go to it is dropped and
// counted (ReceiveCounters::unfilled). Each slot is a read-write lock around an optional shared
// handler; the dispatcher reads it under the read lock, installing takes the write lock and returns
// the handler it replaces.
//   - subprotocol events: 0x0A00 membership, 0x0B00-0x0B03 stream control, 0x0C00-0x0C05 capability
//     and sensing, 0x0D01 rendezvous (here); 0x0500 migration (swappable), 0x0E00 replication, 0x0F00
//     and 0x1100 blob transfer (receive::DispatchSlots); 0x1000 fold records (the node's fold record
//     slot, which construction fills);
//   - the session-moved notice (0x0B04) and the reflex reply (0x0D00) have no slot: the dispatcher
//     handles them itself;
//   - stream data (0x0000): the stream bookkeeping, run once per packet before delivery and able to
//     refuse the packet; the blob-transfer engine's handler for events of transfer streams; the channel
//     frame handler for channel streams;
//   - whole datagrams: punch ("PH"), routed frames ("RT") and relay-hop datagrams ("HR").
//
// Who calls what:
//   - the receive loop and the dispatcher (receive_loop.hpp, dispatcher.hpp) read the slots;
//   - the components of later work install their handlers with Slot::install / HandlerSlot::install;
//   - the subnet layer raises `relay_hop_state` while it holds relay-hop state ("HR" datagrams are
//     classified only then);
//   - every control reply of the dispatcher consults `suppressed_addrs` and sends nothing to an address
//     in it.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>

#include "base/bytes.hpp"
#include "platform/net.hpp"
#include "zere/node/reflex_probes.hpp"
#include "zere/node/tables.hpp"
#include "zere/wire/protocol.hpp"
#include "zere/wire/session.hpp"
#include "zere/wire/subprotocol.hpp"
#include "zere/wire/transport.hpp"

namespace qel::zere::receive {

using node::Counter;
using node::HandlerSlot;
using node::InboundEvent;
using node::Slot;
using node::SubprotocolHandler;

// A handler of whole datagrams of one class. The receive loop calls `end_batch` once the datagrams of a
// batch it received have all been handled, so that work a handler gathers over a batch (the relay's
// forwards, sent several per system call) leaves then; one datagram handled alone is followed by it too.
class DatagramHandler {
public:
    virtual ~DatagramHandler() = default;
    virtual void handle(const Datagram& datagram) = 0;
    virtual void end_batch() {}
};

// The channel layer's delivery of channel frames (stream data whose stream id has bit 48 set) to the
// frame handlers registered under a channel hint and told apart by the full channel hash. The event
// carries the frame, the channel hint and origin hash of the packet and the sending node. Returns
// false when no frame handler is registered for (hint, hash): the event then goes to the inbound
// shards like any other stream event.
class ChannelFrameHandler {
public:
    virtual ~ChannelFrameHandler() = default;
    virtual bool deliver(const InboundEvent& event, uint64_t channel_hash) = 0;
    // True when `deliver` would drop `frame` of `from_node` on the channel stream of `channel_hash`
    // only because no entity is bound to `from_node` yet (its announcement has not been taken). A
    // peer's frames can overtake its greeting: a reliable packet of them is then left unacknowledged,
    // to come again once the greeting is in, rather than acknowledged and lost.
    virtual bool awaits_binding(std::span<const uint8_t> frame, uint64_t channel_hash, uint64_t from_node) const {
        (void)frame;
        (void)channel_hash;
        (void)from_node;
        return false;
    }
};

// A look at the events of one channel stream before they are delivered: the subnet layer applies the
// control facts of its control channel this way. Every event of an admitted packet on `stream_id()` is
// shown to `observe`, in order; the packet is then delivered as usual, whatever the outcome.
class ControlChannelTap {
public:
    virtual ~ControlChannelTap() = default;
    virtual uint64_t stream_id() const noexcept = 0;
    virtual void observe(std::span<const uint8_t> event) = 0;
};

// The per-stream bookkeeping of received stream data (inbound sequence, receive credit, recently
// closed streams). Called once per packet before its events are delivered; false ignores the packet.
struct StreamDataPacket {
    uint64_t from_node = 0;
    std::shared_ptr<Session> session;
    const QelHeader* header = nullptr;
    size_t event_count = 0;
};
class StreamBookkeeping {
public:
    virtual ~StreamBookkeeping() = default;
    virtual bool admit(const StreamDataPacket& packet) = 0;
};

// Where a dropped or refused thing is counted. All counters only grow.
struct ReceiveCounters {
    // Datagrams by class.
    Counter datagrams{0};
    Counter punch{0};
    Counter packets{0};
    Counter routed{0};
    Counter relay_hop{0};
    Counter pingwaves{0};
    Counter unclassified{0};
    // The packet path.
    Counter malformed_packets{0};  // magic but not a packet (header limits)
    Counter handshakes_handed_over{0};
    Counter handshakes_unclaimed{0};  // no pending connect for the source
    Counter heartbeats_accepted{0};
    Counter heartbeats_answered{0};  // heartbeats sent back to a peer that probed a quiet session
    Counter heartbeats_refused{0};   // wrong length, unknown session, tag or replay
    Counter sealed_accepted{0};
    Counter sealed_refused{0};       // length, tag or replay
    Counter unknown_session{0};      // no session with the header's session id
    Counter sessions_proven{0};      // responder sessions installed at their initiator's first packet
    Counter sessions_vouched{0};     // held-aside sessions installed on their peer's session-moved notice
    Counter vouches_ignored{0};      // notices that named no session held aside for the peer
    Counter peers_moved{0};          // sessions moved to the address their peer's packets now come from
    Counter moves_pending{0};        // a first packet from a new address: named, not yet moved to
    Counter moves_refused{0};        // not moved: the new address is another peer's
    Counter pingwaves_refused{0};    // kind, hop count, own origin, unknown source
    Counter pingwaves_unhandled{0};  // admitted while no proximity layer takes them
    Counter pingwaves_busy{0};       // not passed on: the forwards in flight were at their cap
    Counter punch_unhandled{0};      // no punch handler installed
    Counter routed_unhandled{0};     // no routed-frame handler installed
    Counter relay_hop_unhandled{0};  // no relay-hop handler installed
    Counter receive_errors{0};
    Counter loop_failures{0};  // the loop ended on a socket error that would repeat for ever
    // The dispatcher.
    Counter events_delivered{0};
    Counter transfer_dropped{0};        // transfer stream events without an engine
    Counter fold_dropped{0};            // 0x1000 from a sender without an entity id
    Counter channel_frames_refused{0};  // RPC-kind frame not bound to its channel
    Counter channel_frames_unbound{0};  // reliable channel packets left unacknowledged: sender not bound yet
    Counter stream_packets_ignored{0};  // refused by the stream bookkeeping
    Counter inbound_refused{0};         // events dropped at a full stream or full inbound shards
    Counter reflex_replies{0};
    Counter reflex_suppressed{0};
    Counter reflex_busy{0};  // not answered: the replies in flight were at their cap
    Counter reflex_completed{0};
    Counter reflex_ignored{0};
    Counter unknown_subprotocol{0};
};

// The subprotocol ids with a registration point; ReceiveComponent::unfilled_drops counts in this order.
inline constexpr std::array<uint16_t, 18> kSlotIds = {0x0500, 0x0A00, 0x0B00, 0x0B01, 0x0B02, 0x0B03,
                                                      0x0C00, 0x0C01, 0x0C02, 0x0C03, 0x0C04, 0x0C05,
                                                      0x0D01, 0x0E00, 0x0F00, 0x1000, 0x1100, 0x0000};
// 0x0000 in this list stands for the stream bookkeeping: it counts stream packets delivered while no
// bookkeeping is installed (their events still reach their consumer).

struct ReceiveComponent {
    HandlerSlot membership;                       // 0x0A00
    std::array<HandlerSlot, 4> stream_control;    // 0x0B00 - 0x0B03
    std::array<HandlerSlot, 6> capability;        // 0x0C00 - 0x0C05
    HandlerSlot rendezvous;                       // 0x0D01
    Slot<StreamBookkeeping> stream_bookkeeping;   // 0x0000, once per packet
    HandlerSlot transfer_streams;                 // 0x0000 on a transfer stream: the blob engine
    Slot<ChannelFrameHandler> channel_frames;     // 0x0000 on a channel stream
    Slot<ControlChannelTap> control_channel_tap;  // 0x0000 on the subnet control channel, before delivery
    Slot<DatagramHandler> punch;                  // "PH"
    Slot<DatagramHandler> routed;                 // "RT"
    Slot<DatagramHandler> relay_hop;              // "HR"
    std::atomic<bool> relay_hop_state{false};
    // Peer addresses to which no control message is sent.
    PartitionSet suppressed_addrs;
    ReceiveCounters counters;
    // Why the receive loop ended for good, once it has (the node is stopped then; the faces report it
    // to the next operation).
    struct LoopFailure {
        mutable std::mutex lock;
        std::optional<std::string> reason;
    } loop_failure;
    // Events (or, for 0x0000, packets) dropped because the registration point of the id was empty.
    std::array<Counter, kSlotIds.size()> unfilled_drops{};
    // The reflex probes waiting for their 0x0D00 reply (zere/node/reflex_probes.hpp), shared with the
    // traversal component, which registers them.
    std::shared_ptr<traversal::PendingReflexProbes> pending_reflex_probes =
        node::make_node_map<uint64_t, traversal::PendingReflexProbe>();

    // The drop counter of subprotocol `id`'s registration point; nullptr for an id without one.
    Counter* unfilled(uint16_t id) noexcept {
        for (size_t i = 0; i < kSlotIds.size(); ++i)
            if (kSlotIds[i] == id) return &unfilled_drops[i];
        return nullptr;
    }
    uint64_t unfilled_count(uint16_t id) noexcept {
        Counter* c = unfilled(id);
        return c ? c->load(std::memory_order_relaxed) : 0;
    }
    // The event slot of a subprotocol id kept here (0x0A00, 0x0B0x, 0x0C0x, 0x0D01); nullptr otherwise.
    HandlerSlot* event_slot(uint16_t id) noexcept {
        if (id == 0x0A00) return &membership;
        if (id >= 0x0B00 && id <= 0x0B03) return &stream_control[id - 0x0B00];
        if (id >= 0x0C00 && id <= 0x0C05) return &capability[id - 0x0C00];
        if (id == 0x0D01) return &rendezvous;
        return nullptr;
    }
};

inline std::shared_ptr<ReceiveComponent> build_receive() { return std::make_shared<ReceiveComponent>(); }

// The reason the node's receive loop ended for good, or nullopt while it runs (or ended with the node).
inline std::optional<std::string> loop_failure(const ReceiveComponent& receive) {
    std::lock_guard lock(receive.loop_failure.lock);
    return receive.loop_failure.reason;
}

}  // namespace qel::zere::receive
