#include "zere/relay/routed_handler.hpp"

#include <chrono>
#include <cstring>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

#include "base/le_bytes.hpp"
#include "runtime/time.hpp"
#include "zere/connect/routed_handshake.hpp"
#include "zere/node/node.hpp"
#include "zere/node/pending_handshakes.hpp"
#include "zere/relay/relay_hop.hpp"
#include "zere/wire/protocol.hpp"
#include "zere/wire/route_header.hpp"

namespace qel::zere::relay {

namespace {

inline void bump(std::atomic<uint64_t>& c) noexcept { c.fetch_add(1, std::memory_order_relaxed); }

// Frames the socket could not take at once, sent in order as it makes room. Each holds its place among
// the forwards in flight until the sends end (or the datagram deadline passes); a frame the socket
// refuses for good is skipped and the rest go on.
rt::Task<void> send_on(std::shared_ptr<Transport> transport, std::vector<Bytes> frames, std::vector<SocketAddr> to,
                       std::vector<DetachedBudget::Permit> places) {
    (void)places;
    size_t from = 0;
    while (from < frames.size()) {
        auto sent = co_await rt::timeout(std::chrono::seconds(5),
                                         transport->send_batch(std::span<const Bytes>(frames).subspan(from),
                                                               std::span<const SocketAddr>(to).subspan(from)));
        if (!sent) co_return;
        from += sent->sent + (sent->error ? 1 : 0);
        if (!sent->error && sent->sent == 0) co_return;
    }
}

}  // namespace

RoutedFrameHandler::RoutedFrameHandler(receive::ReceivePath path, connect::ConnectContext connect)
    : path_(std::move(path)), connect_(std::move(connect)), counters_(std::make_shared<RelayCounters>()) {}

void RoutedFrameHandler::handle(const Datagram& d) {
    RelayCounters& c = *counters_;
    const auto header = RouteHeader::decode(d.data.span());
    if (!header || d.data.size() < kMinRoutedFrameLen) {
        bump(c.dropped_malformed);
        return;
    }
    if (header->dest != path_.node_id) {
        forward(d);
        return;
    }

    Bytes packet = d.data.slice(kRouteHeaderLen, d.data.size() - kRouteHeaderLen);
    const auto span = packet.span();
    const bool handshake = span.size() >= kHeaderLen && (span[3] & kFlagHandshake) != 0;
    if (!handshake) {
        bump(c.delivered);
        // A packet in bytes this handler alone holds is opened where it lies.
        uint8_t* writable =
            d.writable != nullptr && d.writable == d.data.data() ? d.writable + kRouteHeaderLen : nullptr;
        receive::deliver_packet(path_, std::move(packet), d.source, false, writable);
        return;
    }
    auto parsed = QelHeader::parse(std::move(packet), d.source);
    if (!parsed) {
        bump(c.dropped_malformed);
        return;
    }
    const auto message = parsed->payload.span();
    if (connect::complete_routed_handshake(*connect_.install.peers->pending_routed, header->source, message,
                                           header->hops, d.source)) {
        bump(c.handshakes_completed);
        return;
    }
    // A started peer's answer to this node's `connect`, which sent message 1 in both forms (see connect.cpp).
    if (header->hops == 0 && message.size() == connect::kHandshakeAnswerLen && path_.pending_handshakes &&
        path_.pending_handshakes->take_pending_handshake(d.source, parsed->payload)) {
        bump(c.handshakes_completed);
        return;
    }
    using Outcome = connect::RoutedAnswerOutcome;
    const auto outcome = connect::answer_routed_handshake(connect_, path_.runtime, &path_.receive->suppressed_addrs,
                                                          *header, message, d.source, limiter_.get());
    switch (outcome) {
        case Outcome::Answered: bump(c.handshakes_answered); break;
        case Outcome::AwaitingProof:
            bump(c.handshakes_answered);
            bump(c.handshakes_awaiting_proof);
            break;
        case Outcome::RateLimited: bump(c.handshakes_rate_limited); break;
        case Outcome::OverCap: bump(c.handshakes_over_cap); break;
        case Outcome::Duplicate:
            bump(c.handshakes_replayed);
            bump(c.handshakes_refused);
            break;
        default: bump(c.handshakes_refused); break;
    }
}

void RoutedFrameHandler::forward(const Datagram& d) {
    RelayCounters& c = *counters_;
    // A node holding relay-hop state passes routed traffic on only inside relay-hop datagrams.
    if (path_.receive->relay_hop_state.load(std::memory_order_acquire)) {
        bump(c.dropped_relay_hop_state);
        return;
    }
    // Only a neighbour this node holds a session with may have its frames passed on: anyone else
    // could use the node to reflect traffic.
    const auto from = path_.peers->addr_index->get(d.source);
    const bool known =
        from &&
        path_.peers->peers->with(*from, [](const peers::PeerInfo& p) { return p.session != nullptr; }).value_or(false);
    if (!known) {
        bump(c.dropped_no_session);
        return;
    }
    const auto header = RouteHeader::decode(d.data.span());
    if (header->ttl == 0) {
        bump(c.dropped_ttl);
        return;
    }
    const auto next_hop = path_.routing_table->best_route(header->dest);
    if (!next_hop) {
        bump(c.dropped_no_route);
        return;
    }
    if (path_.receive->suppressed_addrs.contains(*next_hop)) {
        bump(c.dropped_suppressed);
        return;
    }
    const auto fresh = header->forwarded().encode();
    Bytes frame;
    if (d.writable != nullptr && d.writable == d.data.data()) {
        // The frame's bytes are this handler's alone: only the header changes.
        std::memcpy(d.writable, fresh.data(), fresh.size());
        frame = d.data;
    } else {
        std::vector<uint8_t> out(d.data.size());
        std::memcpy(out.data(), d.data.data(), d.data.size());
        std::memcpy(out.data(), fresh.data(), fresh.size());
        frame = Bytes(std::move(out));
    }
    bool full = false;
    {
        std::lock_guard lock(pending_lock_);
        pending_.push_back(std::move(frame));
        pending_to_.push_back(*next_hop);
        full = pending_.size() >= Transport::kSendBatch;
    }
    if (full) end_batch();
}

void RoutedFrameHandler::end_batch() {
    std::vector<Bytes> frames;
    std::vector<SocketAddr> to;
    {
        std::lock_guard lock(pending_lock_);
        if (pending_.empty()) return;
        frames.swap(pending_);
        to.swap(pending_to_);
    }
    Transport& transport = *path_.transport;
    size_t from = 0;
    while (from < frames.size()) {
        const auto sent = transport.try_send_batch(std::span<const Bytes>(frames).subspan(from),
                                                   std::span<const SocketAddr>(to).subspan(from));
        from += sent.sent;
        if (!sent.error) break;
        ++from;  // refused by the socket for good (an unreachable hop, say): the others still go
    }
    RelayCounters& c = *counters_;
    c.forwarded.fetch_add(from, std::memory_order_relaxed);
    if (from < frames.size()) {
        // The socket is full: the rest waits for room in a task of its own, as the sends of the
        // receive path always have. Each frame holds a relay-forward place until it has left, so the
        // frames waiting for room stay within the transport's cap; those beyond it are dropped.
        const size_t rest = frames.size() - from;
        std::vector<DetachedBudget::Permit> places;
        places.reserve(rest);
        while (places.size() < rest) {
            auto place = path_.transport->detached_budget().try_acquire(DetachedKind::RelayForward);
            if (!place) break;
            places.push_back(std::move(*place));
        }
        const size_t kept = places.size();
        c.dropped_busy.fetch_add(rest - kept, std::memory_order_relaxed);
        c.forwarded.fetch_add(kept, std::memory_order_relaxed);
        if (kept > 0) {
            std::vector<Bytes> waiting(
                std::make_move_iterator(frames.begin() + static_cast<std::ptrdiff_t>(from)),
                std::make_move_iterator(frames.begin() + static_cast<std::ptrdiff_t>(from + kept)));
            std::vector<SocketAddr> waiting_to(to.begin() + static_cast<std::ptrdiff_t>(from),
                                               to.begin() + static_cast<std::ptrdiff_t>(from + kept));
            rt::spawn(path_.runtime,
                      send_on(path_.transport, std::move(waiting), std::move(waiting_to), std::move(places)))
                .detach();
        }
    }
    // The vectors are kept for the next batch when nothing else took them.
    std::lock_guard lock(pending_lock_);
    if (pending_.empty() && frames.capacity() > 0) {
        frames.clear();
        to.clear();
        pending_.swap(frames);
        pending_to_.swap(to);
    }
}

RelayHopHandler::RelayHopHandler(receive::ReceivePath path)
    : path_(std::move(path)), counters_(std::make_shared<RelayHopCounters>()) {}

void RelayHopHandler::handle(const Datagram& d) {
    RelayHopCounters& c = *counters_;
    const auto bytes = d.data.span();
    if (bytes.size() < kMinRelayHopLen) {
        bump(c.malformed);
        return;
    }
    const uint64_t hop_id = le::get<uint64_t>(bytes, 2);
    const auto node = path_.peers->session_index->get(hop_id);
    std::shared_ptr<Session> session;
    if (node) {
        auto s = path_.peers->peers->with(*node, [](const peers::PeerInfo& p) { return p.session; });
        if (s) session = std::move(*s);
    }
    if (!session || session->session_id() != hop_id) {
        bump(c.unknown_session);
        return;
    }
    auto opened = RelayHopPacket::open(*session, bytes);
    if (!opened) {
        bump(c.refused);
        return;
    }
    if (opened->dest != path_.node_id) {
        bump(c.not_for_this_node);
        return;
    }
    if (opened->payload_len < kHeaderLen) {
        bump(c.malformed);
        return;
    }
    bump(c.delivered);
    receive::deliver_packet(path_, d.data.slice(opened->payload_offset, opened->payload_len), d.source, false);
}

std::shared_ptr<RoutedFrameHandler> install_routed_handler(const node::ZereNode& node, receive::ReceivePath path) {
    node.receive()->relay_hop.install(std::make_shared<RelayHopHandler>(path));
    auto handler = std::make_shared<RoutedFrameHandler>(std::move(path), connect::ConnectContext::from_node(node));
    node.receive()->routed.install(handler);
    return handler;
}

std::shared_ptr<RelayHopHandler> relay_hop_handler(const node::ZereNode& node) {
    return std::dynamic_pointer_cast<RelayHopHandler>(node.receive()->relay_hop.get());
}

std::shared_ptr<RoutedFrameHandler> routed_handler(const node::ZereNode& node) {
    return std::dynamic_pointer_cast<RoutedFrameHandler>(node.receive()->routed.get());
}

}  // namespace qel::zere::relay
