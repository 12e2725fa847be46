#include "zere/receive/receive_loop.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/defer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zere/connect/announce.hpp"
#include "zere/maintenance/liveness_component.hpp"
#include "zere/node/node.hpp"
#include "zere/node/pending_handshakes.hpp"
#include "zere/node/routing.hpp"
#include "zere/peers/install.hpp"
#include "zere/peers/path_moves.hpp"
#include "zere/proximity/pingwave.hpp"
#include "zere/receive/classify.hpp"
#include "zere/receive/dispatcher.hpp"
#include "zere/wire/crypto_workers.hpp"
#include "zere/wire/heartbeat.hpp"
#include "zere/wire/outbound.hpp"

namespace qel::zere::receive {

namespace {

inline void bump(Counter& c) noexcept { c.fetch_add(1, std::memory_order_relaxed); }

// The peer that holds the session with id `session_id`, as the packet path needs it.
struct FoundSession {
    uint64_t node_id = 0;
    std::shared_ptr<Session> session;
    std::optional<SocketAddr> direct_addr;  // the peer's address when its path is direct
};

// `session_index` names the peer; the peer's current session must be the one with that id (an older
// session of the peer, or a reused id, finds nothing).
std::optional<FoundSession> find_session(const ReceivePath& path, uint64_t session_id) {
    auto node = path.peers->session_index->get(session_id);
    if (!node) return std::nullopt;
    FoundSession found;
    found.node_id = *node;
    const bool present = path.peers->peers->with(*node, [&](const peers::PeerInfo& info) {
        found.session = info.session;
        if (const auto* d = std::get_if<peers::DirectPath>(&info.path)) found.direct_addr = d->addr;
    });
    if (!present || !found.session || found.session->session_id() != session_id) return std::nullopt;
    return found;
}

// A session id that names no installed session may name a responder session waiting for its
// initiator's proof (peers/pending_sessions.hpp). A packet that authenticates under it is that proof:
// the session is installed, and the packet then goes the normal way over the installed session.
std::optional<FoundSession> prove_pending(const ReceivePath& path, const ReceivedPacket& p) {
    auto& pending = *path.peers->pending_sessions;
    auto session = pending.find(p.header.session_id(), path.clock->monotonic_ns());
    if (!session) return std::nullopt;
    const bool proven = p.header.is_heartbeat() ? session->accept_heartbeat(p) : session->accept_packet(p).has_value();
    if (!proven) return std::nullopt;
    session->set_heard_at_ns(path.clock->monotonic_ns());
    if (auto promote = pending.take(p.header.session_id())) {
        promote(std::nullopt);
        bump(path.receive->counters.sessions_proven);
    }
    return find_session(path, p.header.session_id());
}

// The session follows its peer's authenticated packets: ones that come straight from another address
// than the session's mean the peer moved (a NAT that rebound, a new network), so heartbeats and answers
// go where it is now. The first such packet only names the new address (peers/path_moves.hpp): a
// holder of the session's keys can forge one packet's source, and a third party named so is sent
// nothing; the second from there moves the path. An address another peer's session holds is left to
// that peer (counted).
void follow_moved_peer(const ReceivePath& path, FoundSession& found, const ReceivedPacket& p, bool direct) {
    if (!direct || !found.direct_addr || *found.direct_addr == p.source) return;
    switch (peers::follow_direct_source(*path.peers, found.node_id, found.session->session_id(), *found.direct_addr,
                                        p.source)) {
        case peers::PathMove::Moved:
            found.direct_addr = p.source;
            bump(path.receive->counters.peers_moved);
            break;
        case peers::PathMove::Pending: bump(path.receive->counters.moves_pending); break;
        case peers::PathMove::Refused: bump(path.receive->counters.moves_refused); break;
    }
}

// A packet of the peer's session came straight from its direct address: the address is proven and
// may be indexed (a session of a routed handshake leaves it out until then). One from another address
// moves the session there first.
void note_proven_address(const ReceivePath& path, FoundSession& found, const ReceivedPacket& p, bool direct) {
    follow_moved_peer(path, found, p, direct);
    if (direct && found.direct_addr && *found.direct_addr == p.source)
        peers::admit_proven_address(*path.peers, found.node_id, p.source);
}

// A peer that waits on this node probes it with heartbeats when it heard nothing for a while; the
// answer is a heartbeat of this node's own, sent unless this node sent the peer anything within the
// last kAnswerQuiet_ns (the peer has heard it then, and two nodes answering each other's answers stop
// at once on any path quicker than that). On a full socket the answer is skipped: the peer probes again.
constexpr uint64_t kAnswerQuiet_ns = 500'000'000;

void answer_heartbeat(const ReceivePath& path, const FoundSession& found) {
    Session& session = *found.session;
    const uint64_t now = path.clock->wall_ns();
    const uint64_t last = session.last_send_ns();
    if (last != 0 && now >= last && now - last < kAnswerQuiet_ns) return;
    std::optional<SocketAddr> to = found.direct_addr;
    if (!to)
        path.peers->peers->with(found.node_id, [&](const peers::PeerInfo& info) { to = peers::path_addr(info.path); });
    // A heartbeat, as the periodic ones: sent whatever the node keeps apart (a stream's silence is
    // its reliability's to judge; the probe judges the peer).
    if (!to) return;
    session.set_last_send_ns(now);
    Bytes datagram = relay::outbound(session, build_heartbeat(session.pool()));
    (void)path.transport->try_send_to(datagram, *to);
    bump(path.receive->counters.heartbeats_answered);
}

void heartbeat(const ReceivePath& path, const ReceivedPacket& p, bool direct) {
    ReceiveCounters& c = path.receive->counters;
    if (p.payload.size() != kHeartbeatLen - kHeaderLen) {
        bump(c.heartbeats_refused);
        return;
    }
    auto found = find_session(path, p.header.session_id());
    if (!found) found = prove_pending(path, p);
    if (!found) {
        bump(c.unknown_session);
        return;
    }
    if (!found->session->accept_heartbeat(p)) {
        bump(c.heartbeats_refused);
        return;
    }
    bump(c.heartbeats_accepted);
    const uint64_t now = path.clock->monotonic_ns();
    found->session->set_heard_at_ns(now);
    note_proven_address(path, *found, p, direct);
    const uint64_t sid = found->session->session_id();
    // The peer's liveness record; a failed peer heard again reports its recovery from here.
    // Where the peer is heard: its session's address once the path followed it (a first packet from a
    // new address only names a candidate).
    const SocketAddr heard_at = direct && found->direct_addr ? *found->direct_addr : p.source;
    (void)path.liveness->record_heard(found->node_id, heard_at, sid, now);
    // A suspected peer heard again is alive; a failed one only on the session it failed on, or on one
    // that proves its id.
    if (auto& board = *path.peers->peer_lives; board.marked_count() != 0) {
        const bool proves_id =
            path.peers->peers->with(found->node_id, [](const peers::PeerInfo& info) { return info.proves_id(); })
                .value_or(false);
        board.heard_on(found->node_id, sid, proves_id);
    }
    answer_heartbeat(path, *found);
    // Heartbeats that came inside a route header name the relay as their source, not the peer.
    if (direct) path.peers->peer_addrs->insert_or_assign(found->node_id, heard_at);
    // A quiet peer sends nothing but heartbeats: they keep its direct route from ageing out.
    if (direct && found->direct_addr)
        (void)path.routing_table->set_direct_route(found->node_id, *found->direct_addr, found->node_id);
    if (path.announcement_push) path.announcement_push->heard(found->node_id, sid);
}

// What follows the opening of a sealed packet of the session `found` names.
void opened_sealed(const ReceivePath& path, FoundSession& found, const ReceivedPacket& p, bool direct,
                   std::optional<OpenedPacket> opened) {
    ReceiveCounters& c = path.receive->counters;
    if (!opened) {
        bump(c.sealed_refused);
        return;
    }
    bump(c.sealed_accepted);
    // When the peer was last heard: the liveness checks count its silence from here, not from the
    // pass that finds the packet counted.
    found.session->set_heard_at_ns(path.clock->monotonic_ns());
    note_proven_address(path, found, p, direct);
    if (direct && found.direct_addr)
        (void)path.routing_table->set_direct_route(found.node_id, *found.direct_addr, found.node_id);
    dispatch_packet(path, PacketSender{found.node_id, std::move(found.session), p.source, !direct}, std::move(*opened));
}

// A session id that names a candidate to displace its peer's live session (peers/pending_sessions.hpp):
// its initiator's greeting, sent as soon as it held the session, comes while this node still probes
// the old one. An announcement on it that proves a later life of the peer (AnnouncementPush::
// proves_later_life) installs the candidate at once, and the packet then goes the normal way over the
// installed session; anything else on it is dropped, as before. Read on a copy: the datagram's buffer
// is left as it came.
constexpr uint16_t kAnnouncementSubprotocol = 0x0C00;

bool take_later_life(const ReceivePath& path, const ReceivedPacket& p, bool direct) {
    if (!path.announcement_push) return false;
    auto& pending = *path.peers->pending_sessions;
    auto candidate = pending.candidate_session(p.header.session_id());
    if (!candidate) return false;
    auto opened = candidate->session->accept_packet(p);
    if (!opened || opened->header.subprotocol_id() != kAnnouncementSubprotocol) return false;
    const bool later = std::any_of(opened->events.begin(), opened->events.end(), [&](const Bytes& event) {
        return path.announcement_push->proves_later_life(candidate->peer, event.span());
    });
    if (!later || !pending.install_now(candidate->peer, p.header.session_id())) return false;
    auto found = find_session(path, p.header.session_id());
    if (!found) return false;
    bump(path.receive->counters.sessions_proven);
    opened_sealed(path, *found, p, direct, std::move(opened));
    return true;
}

void sealed(const ReceivePath& path, const ReceivedPacket& p, bool direct, uint8_t* writable) {
    ReceiveCounters& c = path.receive->counters;
    auto found = find_session(path, p.header.session_id());
    if (!found) found = prove_pending(path, p);
    if (!found) {
        if (!take_later_life(path, p, direct)) bump(c.unknown_session);
        return;
    }
    opened_sealed(path, *found, p, direct, found->session->accept_packet(p, writable));
}

bool transient_receive_error(int code) noexcept {
    switch (code) {
        case ECONNREFUSED:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case EHOSTDOWN:
        case ENETDOWN:
        case EMSGSIZE:
        case ETIMEDOUT:
        case ECONNRESET:
        case ENOBUFS:
        case ENOMEM: return true;
        default: return false;
    }
}

template <class H>
void to_datagram_handler(const Slot<H>& slot, Counter& unfilled, const Datagram& d) {
    if (auto h = slot.get())
        h->handle(d);
    else
        bump(unfilled);
}

// The proximity layer's handling of an admitted pingwave: the graph, the hop route to its origin, and
// the forwarding, which never goes to a suppressed address. The forwards of a batch leave at its end.
PingwaveEntry proximity_entry(const node::ZereNode& node, const std::shared_ptr<ReceiveComponent>& receive) {
    proximity::PingwavePath pw;
    pw.graph = node.peers()->proximity_graph;
    pw.addr_index = node.peers()->addr_index;
    pw.routing_table = node.routing()->routing_table;
    pw.transport = node.routing()->transport;
    pw.partitioned = std::shared_ptr<const PartitionSet>(receive, &receive->suppressed_addrs);
    pw.clock = node.clock();
    return proximity::make_pingwave_entry(std::move(pw), node.runtime());
}

}  // namespace

ReceivePath ReceivePath::from_node(const node::ZereNode& node, std::shared_ptr<ReceiveComponent> receive,
                                   std::shared_ptr<connect::PendingHandshakes> pending_handshakes,
                                   PingwaveEntry pingwave) {
    ReceivePath p;
    p.node_id = node.node_id();
    p.transport = node.routing()->transport;
    p.clock = node.clock();
    p.runtime = node.runtime();
    p.peers = node.peers();
    p.routing_table = node.routing()->routing_table;
    p.liveness = node.liveness()->peer_liveness;
    p.streams = node.streams();
    p.num_shards = node.config().num_shards;
    p.slots = node.dispatch();
    p.fold_record_slot = node.fold_record_slot();
    p.pending_handshakes = std::move(pending_handshakes);
    p.announcement_push = node.liveness()->announcement_push;
    p.receive = std::move(receive);
    p.pingwave = pingwave.take ? std::move(pingwave) : proximity_entry(node, p.receive);
    return p;
}

namespace {

// `writable`: the packet's bytes when the caller alone holds them (a datagram just received), so that a
// sealed packet opens where it lies.
void deliver(const ReceivePath& path, Bytes packet, const SocketAddr& source, bool direct, uint8_t* writable) {
    ReceiveCounters& c = path.receive->counters;
    auto p = QelHeader::parse(std::move(packet), source);
    if (!p) {
        bump(c.malformed_packets);
        return;
    }
    if (p->header.is_handshake()) {
        // After start only a connect waiting for this very address takes a direct handshake; routed
        // handshakes are the routing layer's.
        if (direct && path.pending_handshakes && p->payload.size() == connect::kHandshakeAnswerLen &&
            path.pending_handshakes->take_pending_handshake(source, p->payload))
            bump(c.handshakes_handed_over);
        else
            bump(c.handshakes_unclaimed);
        return;
    }
    if (p->header.is_heartbeat()) {
        heartbeat(path, *p, direct);
        return;
    }
    sealed(path, *p, direct, writable ? writable + kHeaderLen : nullptr);
}

}  // namespace

void deliver_packet(const ReceivePath& path, Bytes packet, const SocketAddr& source, bool direct) {
    deliver(path, std::move(packet), source, direct, nullptr);
}

void deliver_packet(const ReceivePath& path, Bytes packet, const SocketAddr& source, bool direct, uint8_t* writable) {
    uint8_t* in_place = writable == packet.data() ? writable : nullptr;
    deliver(path, std::move(packet), source, direct, in_place);
}

namespace {

// One datagram through classification and everything behind it; true when it went to a handler that
// gathers its sends over the batch (routed frames, pingwaves), sent at the end of the batch.
bool handle_one(const ReceivePath& path, const Datagram& d) {
    ReceiveComponent& rc = *path.receive;
    ReceiveCounters& c = rc.counters;
    bump(c.datagrams);
    const auto bytes = d.data.span();
    switch (classify_datagram(bytes, rc.relay_hop_state.load(std::memory_order_acquire))) {
        case DatagramClass::Punch:
            bump(c.punch);
            to_datagram_handler(rc.punch, c.punch_unhandled, d);
            return false;
        case DatagramClass::Packet:
            bump(c.packets);
            deliver(path, d.data, d.source, true, d.writable == d.data.data() ? d.writable : nullptr);
            return false;
        case DatagramClass::Routed:
            bump(c.routed);
            to_datagram_handler(rc.routed, c.routed_unhandled, d);
            return true;
        case DatagramClass::RelayHop:
            bump(c.relay_hop);
            to_datagram_handler(rc.relay_hop, c.relay_hop_unhandled, d);
            return false;
        case DatagramClass::Pingwave: {
            bump(c.pingwaves);
            auto from = path.peers->addr_index->get(d.source);
            if (!pingwave_admissible(bytes, path.node_id, from.has_value())) {
                bump(c.pingwaves_refused);
                return false;
            }
            if (!path.pingwave.take) {
                bump(c.pingwaves_unhandled);
                return false;
            }
            path.pingwave.take(d, *from);
            return static_cast<bool>(path.pingwave.flush);
        }
        case DatagramClass::Drop: bump(c.unclassified); return false;
    }
    return false;
}

// The end of a batch for the handlers that gather work over one.
void end_batch(const ReceivePath& path) {
    if (auto h = path.receive->routed.get()) h->end_batch();
    if (path.pingwave.flush) path.pingwave.flush();
}

}  // namespace

void handle_datagram(const ReceivePath& path, const Datagram& d) {
    if (handle_one(path, d)) end_batch(path);
}

namespace {

// A large sealed packet of a received batch, opened on the crypto workers before the batch is handled
// in order.
struct Opened {
    bool ready = false;
    FoundSession found;
    std::optional<ReceivedPacket> packet;
    uint8_t* writable = nullptr;
    std::optional<OpenedPacket> opened;
};

// A received batch on its way through the loop: its datagrams, and those of its large sealed packets
// that are opened on the crypto workers, with their sessions.
struct ReceiveTurn {
    std::array<Datagram, Transport::kRecvBatch> batch;
    std::array<Opened, Transport::kRecvBatch> opened;
    std::array<size_t, Transport::kRecvBatch> picked{};
    size_t got = 0;
    size_t count = 0;  // packets in `picked`
    bool any = false;  // whether `opened` holds packets to hand on as opened
    // Last: a loop that ends while the workers open this batch waits for them before the rest goes.
    CryptoWorkers::Started started;

    // The item of one picked packet: opened where it lies, the window checked.
    void open(size_t k) {
        Opened& o = opened[picked[k]];
        o.opened = o.found.session->accept_packet(*o.packet, o.writable);
    }
};

// Picks the large sealed packets of the turn's batch to open beside each other when there are enough
// of them to share out (CryptoWorkers). Each gets its session first, on this thread; a packet without
// an installed session (a pending one, say) is left to the ordinary path, as is every small datagram.
// The replay window is thread-safe and takes the counters in any order within its span. How many were
// picked.
size_t pick_large(const ReceivePath& path, ReceiveTurn& turn) {
    turn.count = 0;
    turn.any = false;
    CryptoWorkers& workers = CryptoWorkers::shared();
    const std::span<Datagram> batch(turn.batch.data(), turn.got);
    size_t large = 0;
    for (const Datagram& d : batch)
        if (d.data.size() >= kHeaderLen + CryptoWorkers::kMinPacketBytes) ++large;
    if (!workers.worth_sharing(large, CryptoWorkers::kMinPacketBytes)) return 0;
    const ReceiveComponent& rc = *path.receive;
    for (size_t i = 0; i < batch.size(); ++i) {
        const Datagram& d = batch[i];
        if (d.data.size() < kHeaderLen + CryptoWorkers::kMinPacketBytes) continue;
        if (classify_datagram(d.data.span(), rc.relay_hop_state.load(std::memory_order_acquire)) !=
            DatagramClass::Packet)
            continue;
        auto p = QelHeader::parse(d.data, d.source);
        if (!p || p->header.is_handshake() || p->header.is_heartbeat()) continue;
        auto found = find_session(path, p->header.session_id());
        if (!found) continue;
        Opened& o = turn.opened[i];
        o.found = std::move(*found);
        o.packet = std::move(*p);
        o.writable = d.writable == d.data.data() ? d.writable + kHeaderLen : nullptr;
        turn.picked[turn.count++] = i;
    }
    turn.any = turn.count > 0;
    return turn.count;
}

// Opens the picked packets: a long batch is handed to the workers and opened while this thread goes on
// (the next receive, the batch before's hand-on), a short one is shared with the workers awake now.
void open_picked(ReceiveTurn& turn) {
    if (turn.count == 0) return;
    CryptoWorkers& workers = CryptoWorkers::shared();
    if (turn.count >= CryptoWorkers::kWakeBatch) {
        turn.started = workers.start(turn.count, [&turn](size_t k) { turn.open(k); });
        return;
    }
    workers.run(turn.count, [&turn](size_t k) { turn.open(k); });
}

// Waits for the turn's packets opened on the workers and marks them ready.
void finish_opening(ReceiveTurn& turn) {
    turn.started.finish();
    for (size_t k = 0; k < turn.count; ++k) turn.opened[turn.picked[k]].ready = true;
}

// Takes the datagrams already waiting into `turn`. False when the socket failed for good (the loop
// then ends, the node stopped with the reason).
bool take_batch(const ReceivePath& path, const node::NodeShutdown& shutdown, ReceiveTurn& turn) {
    ReceiveCounters& c = path.receive->counters;
    for (;;) {
        auto got = path.transport->try_recv_batch(turn.batch);
        if (got) {
            turn.got = *got;
            return true;
        }
        bump(c.receive_errors);
        // An error report of an earlier send (ICMP) concerns one datagram and is gone once read; any
        // other error would come back at every receive.
        if (transient_receive_error(got.error().code)) continue;
        // The node cannot hear anything any more: say why, count it, and stop the node so every later
        // operation fails instead of waiting for answers that cannot arrive.
        bump(c.loop_failures);
        {
            std::lock_guard lock(path.receive->loop_failure.lock);
            path.receive->loop_failure.reason = "receive loop ended: " + got.error().describe();
        }
        shutdown.raise();
        turn.got = 0;
        return false;
    }
}

// Hands on the turn's datagrams in their order. False when the node stopped meanwhile.
bool hand_on(const ReceivePath& path, const node::NodeShutdown& shutdown, ReceiveTurn& turn) {
    ReceiveCounters& c = path.receive->counters;
    const size_t got = turn.got;
    turn.got = 0;
    bool gathered = false;
    for (size_t i = 0; i < got; ++i) {
        // Dropped as soon as it is handled, so that its receive buffer can go back to the pool.
        Datagram d = std::move(turn.batch[i]);
        turn.batch[i] = Datagram{};
        if (shutdown.is_set()) {
            for (size_t k = i; k < got; ++k) {
                turn.batch[k] = Datagram{};
                turn.opened[k] = Opened{};
            }
            if (gathered) end_batch(path);
            return false;
        }
        Opened& o = turn.opened[i];
        if (!turn.any || !o.ready) {
            gathered |= handle_one(path, d);
            continue;
        }
        bump(c.datagrams);
        bump(c.packets);
        opened_sealed(path, o.found, *o.packet, true, std::move(o.opened));
        o = Opened{};
    }
    if (gathered) end_batch(path);
    return true;
}

// Receives until the socket reports an error that would repeat for ever. Everything already waiting is
// taken without a wait; the flag is looked at between datagrams, so a flood cannot keep the loop from
// ending; the socket is waited on only when it is empty.
//
// A batch whose large packets are opened on the crypto workers is not waited for at once: the next
// batch is received meanwhile and handed to the workers in turn, and the batch before is handed on in
// order while they open it. Datagrams are handed on in the order they arrived, as before.
rt::Task<void> receive_until_fatal(const ReceivePath& path, const node::NodeShutdown& shutdown) {
    Transport& transport = *path.transport;
    ReceiveCounters& c = path.receive->counters;
    // A handshake of this node's that still reads the socket (a connect made before start) ends its
    // turn first: the receive pool has one reader, and from now on this loop is it.
    if (!co_await transport.read_turns().take_for_receive_loop()) co_return;
    // Made once, off the task's frame: a batch of small datagrams never touches the opened slots.
    auto turns = std::make_unique<std::array<ReceiveTurn, 2>>();
    ReceiveTurn* cur = &(*turns)[0];
    ReceiveTurn* next = &(*turns)[1];
    for (;;) {
        bool handed_on = false;
        for (;;) {
            if (shutdown.is_set()) co_return;
            if (cur->got == 0) {
                if (!take_batch(path, shutdown, *cur)) co_return;
                if (cur->got == 0) break;
                // The tasks the batch before woke are queued on this worker behind the loop (the
                // runtime defers wake-ups to the waking worker): a loop that goes on receiving lets
                // them run first, and the worker hands what is queued beyond one to an idle worker.
                if (std::exchange(handed_on, false)) {
                    const auto here = co_await boost::asio::this_coro::executor;
                    co_await boost::asio::defer(here, boost::asio::use_awaitable);
                    if (shutdown.is_set()) co_return;
                }
                (void)pick_large(path, *cur);
                open_picked(*cur);
            }
            // While the workers open this batch, the next one is taken and handed to them too.
            if (cur->started.pending()) {
                if (!take_batch(path, shutdown, *next)) co_return;
            }
            finish_opening(*cur);
            if (next->got > 0) {
                (void)pick_large(path, *next);
                open_picked(*next);
            }
            if (!hand_on(path, shutdown, *cur)) co_return;
            handed_on = true;
            std::swap(cur, next);
        }
        // A failed wait is followed by a receive, which reports (and judges) the socket's error.
        if (auto ready = co_await transport.wait_readable(); !ready) bump(c.receive_errors);
    }
}

}  // namespace

rt::Task<void> receive_loop(ReceivePath path, node::NodeShutdown shutdown) {
    // The whole loop is raced against the shutdown once, rather than each wait for the socket: the
    // shutdown cancels the wait in progress all the same, and a datagram that finds the loop idle
    // costs one socket wait instead of setting up and tearing down a race.
    (void)co_await shutdown.race_void(receive_until_fatal(path, shutdown));
}

}  // namespace qel::zere::receive
