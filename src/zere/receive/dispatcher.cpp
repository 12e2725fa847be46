#include "zere/receive/dispatcher.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/invariant.hpp"
#include "base/le_bytes.hpp"
#include "zere/connect/session_moved.hpp"
#include "zere/node/stream_consumption.hpp"
#include "zere/receive/receive_loop.hpp"
#include "zere/wire/subprotocol.hpp"

namespace qel::zere::receive {

namespace {

inline void bump(Counter& c, uint64_t n = 1) noexcept { c.fetch_add(n, std::memory_order_relaxed); }

uint64_t le64(std::span<const uint8_t> d) noexcept { return le::get<uint64_t>(d, 0); }

// The fields every event of the packet shares.
InboundEvent event_base(const PacketSender& sender, const QelHeader& h) {
    InboundEvent e;
    e.from_node = sender.node_id;
    e.subprotocol_id = h.subprotocol_id();
    e.stream_id = h.stream_id();
    e.sequence = h.sequence();
    e.packet_counter = h.counter();
    e.channel_hint = h.channel_hint();
    e.origin_hash = h.origin_hash();
    e.source = sender.source;
    return e;
}

void fill_event(InboundEvent& e, const Bytes& bytes, uint32_t index) {
    e.bytes = bytes.span();
    e.buffer = bytes;
    e.index = index;
}

// Hands every event to the handler in `slot`; without one they are dropped and counted as `id`'s.
void to_slot(const ReceivePath& path, const std::shared_ptr<SubprotocolHandler>& handler, uint16_t id,
             const PacketSender& sender, const OpenedPacket& packet) {
    ReceiveComponent& rc = *path.receive;
    if (!handler) {
        if (Counter* c = rc.unfilled(id)) bump(*c, packet.events.size());
        return;
    }
    InboundEvent e = event_base(sender, packet.header);
    e.event_count = static_cast<uint32_t>(packet.events.size());
    for (size_t i = 0; i < packet.events.size(); ++i) {
        fill_event(e, packet.events[i], static_cast<uint32_t>(i));
        handler->handle(e);
    }
    bump(rc.counters.events_delivered, packet.events.size());
}

// An RPC-kind frame (first byte 0x10-0x16) must name the channel it travels on in bytes 24-31. The
// stream id cannot tell whether the channel hash had bit 48 set, so that bit is left out here; the
// channel layer matches the named hash exactly against its registrations.
bool channel_frame_bound(std::span<const uint8_t> frame, uint64_t channel_hash) noexcept {
    if (frame.empty() || frame[0] < 0x10 || frame[0] > 0x16) return true;
    return frame.size() >= 32 && (le64(frame.subspan(24, 8)) | kChannelStreamBit) == (channel_hash | kChannelStreamBit);
}

// Takes `cost` bytes of room for one packet's events: within the stream's bound (what its receive
// window lets an honest sender have unpolled: the starting window and its growth, at least the floor)
// and within all shards' bound; false leaves every count as it was. Without a state (a stream whose
// first packet this is) only the shards' bound applies.
bool admit_to_shards(const std::vector<std::shared_ptr<node::InboundShard>>& shards, node::InboundShard& shard,
                     StreamState* state, uint64_t cost) {
    if (state) {
        const uint64_t window =
            state->rx_window.load(std::memory_order_relaxed) + state->rx_growth.load(std::memory_order_relaxed);
        const uint64_t bound = std::max<uint64_t>(window, node::kInboundStreamFloorBytes);
        if (state->inbound_bytes.load(std::memory_order_acquire) + cost > bound) return false;
    }
    uint64_t held = 0;
    for (const auto& s : shards) held += s->bytes.load(std::memory_order_relaxed);
    if (held + cost > node::kInboundShardsMaxBytes) return false;
    if (state) state->inbound_bytes.fetch_add(cost, std::memory_order_acq_rel);
    shard.bytes.fetch_add(cost, std::memory_order_acq_rel);
    return true;
}

void give_back(node::InboundShard& shard, StreamState* state, uint64_t cost) noexcept {
    for (auto* count : {&shard.bytes, state ? &state->inbound_bytes : nullptr}) {
        if (!count) continue;
        uint64_t cur = count->load(std::memory_order_relaxed);
        while (!count->compare_exchange_weak(cur, cur - std::min(cur, cost), std::memory_order_acq_rel)) {
        }
    }
}

node::InboundShard& shard_of(const ReceivePath& path, uint64_t stream_id) {
    const auto& shards = *path.streams->inbound_shards;
    size_t index = inbound_shard_index(stream_id, path.num_shards);
    // The shard list always has a shard 0; a configuration with fewer shards than it names keeps its
    // events there rather than losing them.
    if (index >= shards.size()) index = 0;
    return *shards[index];
}

// A channel packet's frames: each is refused (it does not name its channel), taken by the channel layer,
// or kept in `queued` for the inbound shards with its index in the packet.
void channel_frames_to_queue(const ReceivePath& path, const PacketSender& sender, OpenedPacket& packet,
                             const std::shared_ptr<StreamState>& state, uint64_t channel_hash,
                             node::InboundShardPacket& queued) {
    ReceiveComponent& rc = *path.receive;
    const uint64_t stream_id = queued.stream_id;
    std::shared_ptr<ChannelFrameHandler> channel = rc.channel_frames.get();
    InboundEvent e = event_base(sender, packet.header);
    bool overhead_counted = false;  // a packet's header and tag count once, with its first consumed event
    bool all_kept = true;
    queued.events.reserve(packet.events.size());
    for (size_t i = 0; i < packet.events.size(); ++i) {
        Bytes& ev = packet.events[i];
        if (!channel_frame_bound(ev.span(), channel_hash)) {
            bump(rc.counters.channel_frames_refused);
            all_kept = false;
            // Dropped here, so consumed here: its credit goes back to the sender, whose window would
            // otherwise shrink by every refused frame for good and finally stall the channel.
            if (state && path.streams) {
                streams::note_consumed(path.streams->consumed_hook.get(), sender.node_id, stream_id, *state,
                                       streams::consumed_cost(ev.size(), !overhead_counted));
                overhead_counted = true;
            }
            continue;
        }
        if (channel) {
            fill_event(e, ev, static_cast<uint32_t>(i));
            // The channel layer is this frame's consumer: it counts for the credit loop once the
            // handler is done with it (at once, unless the handler queued it; then when it leaves
            // the queue), or the sender's window on this stream drains and never comes back.
            std::shared_ptr<streams::DeferredConsumption> consumption;
            if (state && path.streams) {
                consumption = std::make_shared<streams::DeferredConsumption>(
                    path.streams->consumed_hook, state, sender.node_id, stream_id,
                    streams::consumed_cost(ev.size(), !overhead_counted));
                e.consumption = consumption;
            }
            const bool delivered = channel->deliver(e, channel_hash);
            e.consumption.reset();
            if (delivered) {
                bump(rc.counters.events_delivered);
                overhead_counted = true;
                all_kept = false;
                continue;
            }
            // Not taken: the frame goes to the inbound shards, whose poll counts it.
            if (consumption) consumption->disarm();
        }
        if (queued.events.empty()) queued.carries_overhead = !overhead_counted;
        overhead_counted = true;
        queued.events.push_back(std::move(ev));
        queued.indexes.push_back(static_cast<uint32_t>(i));
    }
    // Every event kept, in order: their indexes are their positions.
    if (all_kept) queued.indexes.clear();
}

// Puts a packet's kept events in their shard, within its bounds unless `room` already holds them.
void enqueue_in_shard(const ReceivePath& path, node::InboundShard* room, const std::shared_ptr<StreamState>& state,
                      node::InboundShardPacket queued) {
    ReceiveComponent& rc = *path.receive;
    const uint64_t stream_id = queued.stream_id;
    node::InboundShard& shard = room ? *room : shard_of(path, stream_id);
    const size_t n = queued.events.size();
    // A sender that ignores the credit it was granted cannot grow the shards past their bounds.
    if (!room) {
        uint64_t cost = 0;
        for (size_t i = 0; i < n; ++i) cost += queued.consumed_cost(i);
        if (!admit_to_shards(*path.streams->inbound_shards, shard, state.get(), cost)) {
            shard.refused_packets.fetch_add(1, std::memory_order_relaxed);
            bump(rc.counters.inbound_refused, n);
            return;
        }
    }
    // Counted before the events become visible, so that a poll never takes more than was counted.
    if (state) state->inbound_pending.fetch_add(n, std::memory_order_acq_rel);
    {
        std::lock_guard lock(shard.lock);
        shard.packets.push_back(std::move(queued));
    }
    bump(rc.counters.events_delivered, n);
}

void stream_data(const ReceivePath& path, const PacketSender& sender, OpenedPacket& packet) {
    ReceiveComponent& rc = *path.receive;
    const QelHeader& h = packet.header;
    const uint64_t stream_id = h.stream_id();

    // A packet that its shard will hold whole (neither a transfer stream's nor a channel's) takes its
    // room there before the bookkeeping records it: a reliable packet recorded and then refused for
    // room would be acknowledged and never delivered, and its sender would never send it again.
    // Refused before the bookkeeping, it is not acknowledged, and comes again.
    const bool whole = !is_transfer_stream(stream_id) && !is_channel_stream(stream_id) && !packet.events.empty();
    node::InboundShard* room = nullptr;
    uint64_t room_cost = 0;
    std::shared_ptr<StreamState> state = sender.session ? sender.session->streams().get(stream_id) : nullptr;
    if (whole) {
        room = &shard_of(path, stream_id);
        for (const Bytes& ev : packet.events) room_cost += 4 + ev.size();
        room_cost += 84;  // the packet's header and tag, with its first event
        if (!admit_to_shards(*path.streams->inbound_shards, *room, state.get(), room_cost)) {
            room->refused_packets.fetch_add(1, std::memory_order_relaxed);
            bump(rc.counters.inbound_refused, packet.events.size());
            return;
        }
    }

    // A reliable channel packet that the channel layer would drop only because its sender's greeting
    // has not been taken yet (a peer's first frames on a new session can overtake it) is left
    // unacknowledged, like one refused for room: it comes again, once the sender is bound.
    if (is_channel_stream(stream_id) && !packet.events.empty()) {
        const bool reliable = (h.flags() & kFlagReliable) != 0 || (state && state->reliable) ||
                              (!state && sender.session && sender.session->streams().default_reliable());
        auto channel = reliable ? rc.channel_frames.get() : nullptr;
        const uint64_t hash = stream_id & ~kChannelStreamBit;
        if (channel && std::any_of(packet.events.begin(), packet.events.end(), [&](const Bytes& ev) {
                return channel->awaits_binding(ev.span(), hash, sender.node_id);
            })) {
            bump(rc.counters.channel_frames_unbound);
            return;
        }
    }

    if (auto bookkeeping = rc.stream_bookkeeping.get()) {
        StreamDataPacket info{sender.node_id, sender.session, &h, packet.events.size()};
        if (!bookkeeping->admit(info)) {
            if (room) give_back(*room, state.get(), room_cost);
            bump(rc.counters.stream_packets_ignored);
            return;
        }
    } else {
        // Until the stream layer installs its bookkeeping, packets are delivered without it.
        bump(*rc.unfilled(0x0000));
    }

    if (is_transfer_stream(stream_id)) {
        auto engine = rc.transfer_streams.get();
        if (!engine) {
            bump(rc.counters.transfer_dropped, packet.events.size());
            return;
        }
        to_slot(path, engine, 0x0000, sender, packet);
        return;
    }

    uint64_t channel_hash = 0;
    if (is_channel_stream(stream_id)) {
        channel_hash = stream_id & ~kChannelStreamBit;
        if (auto tap = rc.control_channel_tap.get(); tap && tap->stream_id() == stream_id)
            for (const Bytes& ev : packet.events) tap->observe(ev.span());
    }

    if (!state && sender.session) {
        // The bookkeeping made the stream's state with this packet: the room taken counts for it now.
        state = sender.session->streams().get(stream_id);
        if (state && room) state->inbound_bytes.fetch_add(room_cost, std::memory_order_acq_rel);
    }
    node::InboundShardPacket queued;
    queued.sequence = h.sequence();
    queued.stream_id = stream_id;
    queued.state = state;
    queued.from_node = sender.node_id;
    if (!is_channel_stream(stream_id)) {
        // The usual case: every event of the packet waits in its shard, as the slices it was opened into.
        queued.events = std::move(packet.events);
    } else {
        channel_frames_to_queue(path, sender, packet, state, channel_hash, queued);
    }
    if (queued.events.empty()) return;
    enqueue_in_shard(path, room, state, std::move(queued));
}

rt::Task<void> send_reflex_reply(std::shared_ptr<Transport> transport, std::shared_ptr<Session> session,
                                 SocketAddr target, DetachedBudget::Permit permit) {
    (void)permit;  // held until the reply is sent or its deadline passed
    Bytes packet;
    {
        const auto reply = encode_reflex_addr(target);
        PooledBuilder builder = session->pool().acquire();
        auto stream = session->streams().get_or_create_default(0x0D00);
        stream->touch(qel::wall_ns());
        const uint64_t seq = stream->tx_seq.fetch_add(1, std::memory_order_acq_rel);
        const Bytes events[1] = {Bytes::copy_from(std::span<const uint8_t>(reply))};
        auto built = builder->build_subprotocol(0x0D00, seq, events, 0, 0x0D00);
        if (!built) co_return;
        packet = std::move(*built);
    }
    auto sent = co_await send_datagram_with_timeout(std::move(transport), std::move(packet), target);
    if (sent) session->set_last_send_ns(qel::wall_ns());
}

void reflex(const ReceivePath& path, const PacketSender& sender, const OpenedPacket& packet) {
    ReceiveComponent& rc = *path.receive;
    for (const Bytes& ev : packet.events) {
        if (ev.empty()) {
            // The source of a routed packet is the relay, not the prober's reflexive address.
            if (sender.routed) {
                bump(rc.counters.reflex_ignored);
                continue;
            }
            if (rc.suppressed_addrs.contains(sender.source)) {
                bump(rc.counters.reflex_suppressed);
                continue;
            }
            auto permit = path.transport->detached_budget().try_acquire(DetachedKind::ReflexReply);
            if (!permit) {
                bump(rc.counters.reflex_busy);
                continue;
            }
            bump(rc.counters.reflex_replies);
            rt::spawn(path.runtime,
                      send_reflex_reply(path.transport, sender.session, sender.source, std::move(*permit)))
                .detach();
            continue;
        }
        auto addr = decode_reflex_addr(ev.span());
        if (!addr) {
            bump(rc.counters.reflex_ignored);
            continue;
        }
        auto pending = path.receive->pending_reflex_probes->erase(sender.node_id);
        if (!pending || !pending->waiter) {
            bump(rc.counters.reflex_ignored);
            continue;
        }
        (void)pending->waiter->send(*addr);
        bump(rc.counters.reflex_completed);
    }
}

// The peer's word, on the session it means to leave, that its new session replaces it: the new session,
// held aside here for its proof or while the old one is probed, is installed at once
// (connect/session_moved.hpp). The packet came on the peer's current session (the only kind dispatched).
void session_moved(const ReceivePath& path, const PacketSender& sender, const OpenedPacket& packet) {
    ReceiveComponent& rc = *path.receive;
    const uint64_t on_session = sender.session ? sender.session->session_id() : 0;
    for (const Bytes& ev : packet.events) {
        const auto moved_to = connect::decode_session_moved(ev.span());
        if (!moved_to || *moved_to == on_session || on_session == 0 ||
            !path.peers->pending_sessions->vouch(sender.node_id, *moved_to, on_session)) {
            bump(rc.counters.vouches_ignored);
            continue;
        }
        bump(rc.counters.sessions_vouched);
    }
}

void fold_records(const ReceivePath& path, const PacketSender& sender, const OpenedPacket& packet) {
    ReceiveComponent& rc = *path.receive;
    auto handler = path.fold_record_slot->get();
    if (!handler) {
        bump(*rc.unfilled(0x1000), packet.events.size());
        return;
    }
    auto entity = path.peers->peer_entity_ids->get(sender.node_id);
    if (!entity) {
        bump(rc.counters.fold_dropped, packet.events.size());
        return;
    }
    InboundEvent e = event_base(sender, packet.header);
    e.sender_entity = *entity;
    for (size_t i = 0; i < packet.events.size(); ++i) {
        fill_event(e, packet.events[i], static_cast<uint32_t>(i));
        handler->handle(e);
    }
    bump(rc.counters.events_delivered, packet.events.size());
}

}  // namespace

std::array<uint8_t, kReflexReplyLen> encode_reflex_addr(const SocketAddr& addr) noexcept {
    std::array<uint8_t, kReflexReplyLen> out{};
    if (addr.is_v6()) {
        out[0] = 6;
        const auto ip = addr.ip6();
        std::memcpy(out.data() + 1, ip.data(), 16);
    } else {
        out[0] = 4;
        const auto ip = addr.ip4();
        std::memcpy(out.data() + 1, ip.data(), 4);
    }
    be::put16(out.data() + 17, addr.port());
    return out;
}

std::optional<SocketAddr> decode_reflex_addr(std::span<const uint8_t> b) noexcept {
    if (b.size() != kReflexReplyLen) return std::nullopt;
    const uint16_t port = be::get<uint16_t>(b, 17);
    if (b[0] == 4) return SocketAddr::v4({b[1], b[2], b[3], b[4]}, port);
    if (b[0] == 6) {
        std::array<uint8_t, 16> ip{};
        std::memcpy(ip.data(), b.data() + 1, 16);
        return SocketAddr::v6(ip, port);
    }
    return std::nullopt;
}

void dispatch_packet(const ReceivePath& path, const PacketSender& sender, OpenedPacket packet) {
    ReceiveComponent& rc = *path.receive;
    const uint16_t id = packet.header.subprotocol_id();
    switch (id) {
        case 0x0000: stream_data(path, sender, packet); return;
        case 0x0D00: reflex(path, sender, packet); return;
        case connect::kSessionMovedSubprotocol: session_moved(path, sender, packet); return;
        case 0x1000: fold_records(path, sender, packet); return;
        case 0x0500:
            to_slot(path, path.slots->migration_handler_slot->load(std::memory_order_acquire), id, sender, packet);
            return;
        case 0x0E00: to_slot(path, path.slots->replication_handler_slot->get(), id, sender, packet); return;
        case 0x0F00: to_slot(path, path.slots->handler_slot_0f00->get(), id, sender, packet); return;
        case 0x1100: to_slot(path, path.slots->blob_transfer_handler_slot->get(), id, sender, packet); return;
        default: break;
    }
    if (HandlerSlot* slot = rc.event_slot(id)) {
        to_slot(path, slot->get(), id, sender, packet);
        return;
    }
    bump(rc.counters.unknown_subprotocol, packet.events.size());
}

}  // namespace qel::zere::receive
