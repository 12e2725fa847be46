// The packet path and the dispatcher, one datagram at a time through handle_datagram: sessions found by
// session id, replay and tamper refusal, heartbeats, handshake hand-off, the registration points and
// the built arms (stream data, reflex, fold records).

#include <gtest/gtest.h>

#include <chrono>

#include "runtime/channel.hpp"
#include "runtime/time.hpp"
#include "zere/maintenance/liveness_component.hpp"
#include "zere/node/pending_handshakes.hpp"
#include "zere/node/routing.hpp"
#include "zere/receive/dispatcher.hpp"
#include "zere/receive/receive_fixture.hpp"

namespace qel::zere::receive {
namespace {

using namespace std::chrono_literals;
using testing::ReceiveFixture;
using testing::RecordingDatagrams;
using testing::RecordingHandler;

class PacketPathTest : public ReceiveFixture {};

TEST_F(PacketPathTest, ReplayedAndTamperedPacketsNeverReachTheHandler) {
    auto handler = std::make_shared<RecordingHandler>();
    receive_->membership.install(handler);

    const Bytes first = sealed(0x0A00, {text("one")});
    feed(first);
    ASSERT_EQ(handler->count(), 1u);
    EXPECT_EQ(handler->seen[0].bytes, std::vector<uint8_t>({'o', 'n', 'e'}));
    EXPECT_EQ(handler->seen[0].event.from_node, kPeerNode);

    // The same datagram again: refused by the replay window.
    feed(first);
    EXPECT_EQ(handler->count(), 1u);

    // A genuine packet damaged in transit (one ciphertext bit) fails its tag; its counter is not
    // marked, so the undamaged packet with the same counter is still accepted afterwards.
    const Bytes second = sealed(0x0A00, {text("two")});
    std::vector<uint8_t> damaged(second.begin(), second.end());
    damaged[kHeaderLen] ^= 0x01;
    feed(Bytes(std::move(damaged)));
    EXPECT_EQ(handler->count(), 1u);
    feed(second);
    ASSERT_EQ(handler->count(), 2u);
    EXPECT_EQ(handler->seen[1].bytes, std::vector<uint8_t>({'t', 'w', 'o'}));
    EXPECT_EQ(receive_->counters.sealed_refused.load(), 2u);
}

TEST_F(PacketPathTest, SessionsAreFoundBySessionIdNotBySource) {
    auto handler = std::make_shared<RecordingHandler>();
    receive_->membership.install(handler);
    // The peer roamed: a packet from an address the node has never seen still finds its session.
    const SocketAddr elsewhere = SocketAddr::loopback_v4(40001);
    feed(sealed(0x0A00, {text("roamed")}), elsewhere);
    ASSERT_EQ(handler->count(), 1u);
    EXPECT_EQ(handler->seen[0].event.source, elsewhere);

    // A session id whose peer has moved on to a newer session finds nothing, even while the index
    // still maps it to the peer.
    const uint64_t old_id = session_->session_id();
    const Bytes old_packet = sealed(0x0A00, {text("old")});
    install_peer(kPeerNode, peer_addr_);
    node_->peers()->session_index->insert_or_assign(old_id, kPeerNode);
    feed(old_packet);
    EXPECT_EQ(receive_->counters.unknown_session.load(), 1u);
    EXPECT_EQ(handler->count(), 1u);
}

TEST_F(PacketPathTest, HeartbeatRecordsLivenessMovesAddressAndKeepsTheDirectRoute) {
    const SocketAddr roamed = SocketAddr::loopback_v4(40002);
    // The first heartbeat from the new address only names it: the peer is heard where it was.
    feed(heartbeat(), roamed);
    EXPECT_EQ(receive_->counters.heartbeats_accepted.load(), 1u);
    EXPECT_EQ(receive_->counters.moves_pending.load(), 1u);
    EXPECT_EQ(node_->liveness()->peer_liveness->entries().get(kPeerNode)->addr, peer_addr_);
    EXPECT_EQ(node_->peers()->peer_addrs->get(kPeerNode), peer_addr_);
    feed(heartbeat(), roamed);
    EXPECT_EQ(receive_->counters.peers_moved.load(), 1u);
    auto entry = node_->liveness()->peer_liveness->entries().get(kPeerNode);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->addr, roamed);
    EXPECT_EQ(entry->session_id, session_->session_id());
    EXPECT_EQ(node_->peers()->peer_addrs->get(kPeerNode), roamed);
    // The session followed the peer: the direct route names its new address, tagged with the peer.
    auto route = node_->routing()->routing_table->entry(kPeerNode);
    ASSERT_TRUE(route && route->alternate);
    EXPECT_EQ(route->alternate->next_hop, roamed);
    EXPECT_EQ(route->alternate->tag_node, kPeerNode);

    // The same heartbeat again is a replay; a heartbeat one byte short is refused before any lookup.
    const Bytes hb = heartbeat();
    feed(hb);
    feed(hb);
    EXPECT_EQ(receive_->counters.heartbeats_accepted.load(), 3u);
    EXPECT_EQ(receive_->counters.heartbeats_refused.load(), 1u);
    feed(heartbeat().slice(0, kHeartbeatLen - 1));
    EXPECT_EQ(receive_->counters.heartbeats_refused.load(), 2u);
    EXPECT_EQ(receive_->counters.heartbeats_accepted.load(), 3u);
}

// The session follows its peer's authenticated packets, and nothing else: a first packet from a new
// address only names it (a key holder can forge one packet's source), the second moves the session; a
// tampered packet from another address moves nothing, nor does one from the address of another peer's
// session.
TEST_F(PacketPathTest, AuthenticatedPacketsMoveTheSessionToTheirSource) {
    auto& p = *node_->peers();
    auto path_of = [&] {
        return p.peers->with(kPeerNode, [](const peers::PeerInfo& info) { return peers::path_addr(info.path); });
    };
    const SocketAddr moved = SocketAddr::loopback_v4(40011);
    feed(sealed(0x0A00, {text("from afar")}), moved);
    EXPECT_EQ(path_of(), peer_addr_);
    EXPECT_FALSE(p.addr_index->get(moved).has_value());
    feed(sealed(0x0A00, {text("from afar again")}), moved);
    EXPECT_EQ(path_of(), moved);
    EXPECT_EQ(p.addr_index->get(moved), kPeerNode);
    EXPECT_FALSE(p.addr_index->get(peer_addr_).has_value());
    EXPECT_EQ(p.peer_addrs->get(kPeerNode), moved);
    EXPECT_EQ(receive_->counters.peers_moved.load(), 1u);

    std::vector<uint8_t> bad = sealed(0x0A00, {text("forged")}).to_vector();
    bad.back() ^= 0x01;
    feed(Bytes(std::move(bad)), SocketAddr::loopback_v4(40012));
    feed(heartbeat().slice(0, kHeartbeatLen - 1), SocketAddr::loopback_v4(40013));
    EXPECT_EQ(path_of(), moved);

    const SocketAddr taken = SocketAddr::loopback_v4(40014);
    p.addr_index->insert_or_assign(taken, kPeerNode + 1);
    feed(heartbeat(), taken);
    EXPECT_EQ(receive_->counters.heartbeats_accepted.load(), 1u);
    EXPECT_EQ(path_of(), moved);
    EXPECT_EQ(p.addr_index->get(taken), kPeerNode + 1);
    EXPECT_EQ(receive_->counters.moves_refused.load(), 1u);
    EXPECT_EQ(receive_->counters.peers_moved.load(), 1u);
}

TEST_F(PacketPathTest, DirectHandshakesGoOnlyToAWaitingConnect) {
    auto pending = std::make_shared<connect::PendingHandshakes>();
    path_.pending_handshakes = pending;
    const std::vector<uint8_t> message(48, 0x33);
    auto packet = PacketBuilder::for_handshake(Key32{})->build_handshake(message);

    feed(packet);  // nobody waits
    EXPECT_EQ(receive_->counters.handshakes_unclaimed.load(), 1u);

    auto waiter = pending->register_waiter(peer_addr_);
    feed(packet, SocketAddr::loopback_v4(40003));  // another address: not ours
    EXPECT_EQ(receive_->counters.handshakes_unclaimed.load(), 2u);
    feed(packet);
    EXPECT_EQ(receive_->counters.handshakes_handed_over.load(), 1u);
    EXPECT_FALSE(pending->contains(peer_addr_));
    auto got = waiter.answer.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::vector<uint8_t>(got->begin(), got->end()), message);
}

TEST_F(PacketPathTest, RegistrationPointsDropUntilFilled) {
    // 0x1000 has the fold registry from construction; every other point starts empty.
    const std::vector<uint16_t> ids = {0x0500, 0x0A00, 0x0B00, 0x0B01, 0x0B02, 0x0B03, 0x0C00, 0x0C01,
                                       0x0C02, 0x0C03, 0x0C04, 0x0C05, 0x0D01, 0x0E00, 0x0F00, 0x1100};
    for (uint16_t id : ids) feed(sealed(id, {text("a"), text("b")}));
    for (uint16_t id : ids) EXPECT_EQ(receive_->unfilled_count(id), 2u) << std::hex << id;

    auto install = [&](uint16_t id, std::shared_ptr<node::SubprotocolHandler> h) {
        auto& d = *node_->dispatch();
        if (id == 0x0500)
            d.migration_handler_slot->store(h);
        else if (id == 0x0E00)
            d.replication_handler_slot->install(h);
        else if (id == 0x0F00)
            d.handler_slot_0f00->install(h);
        else if (id == 0x1100)
            d.blob_transfer_handler_slot->install(h);
        else
            receive_->event_slot(id)->install(h);
    };
    for (uint16_t id : ids) {
        auto h = std::make_shared<RecordingHandler>();
        install(id, h);
        feed(sealed(id, {text("a"), text("b")}));
        ASSERT_EQ(h->count(), 2u) << std::hex << id;
        EXPECT_EQ(h->seen[1].event.subprotocol_id, id);
        EXPECT_EQ(h->seen[1].event.index, 1u);
        EXPECT_EQ(receive_->unfilled_count(id), 2u) << std::hex << id;
    }

    // 0x0500 is swappable: after the swap only the new handler hears.
    auto a = std::make_shared<RecordingHandler>();
    auto b = std::make_shared<RecordingHandler>();
    node_->dispatch()->migration_handler_slot->store(a);
    feed(sealed(0x0500, {text("m")}));
    node_->dispatch()->migration_handler_slot->store(b);
    feed(sealed(0x0500, {text("m")}));
    EXPECT_EQ(a->count(), 1u);
    EXPECT_EQ(b->count(), 1u);

    // An id without any point is counted apart.
    feed(sealed(0x7777, {text("?")}));
    EXPECT_EQ(receive_->counters.unknown_subprotocol.load(), 1u);
}

TEST_F(PacketPathTest, DatagramHandlersCountUntilFilled) {
    std::vector<uint8_t> punch(14, 0), routed(86, 0), hop(52, 0);
    punch[0] = 'P', punch[1] = 'H';
    routed[0] = 'R', routed[1] = 'T';
    hop[0] = 'H', hop[1] = 'R';
    auto send_all = [&] {
        feed(Bytes::copy_from(std::span<const uint8_t>(punch)));
        feed(Bytes::copy_from(std::span<const uint8_t>(routed)));
        feed(Bytes::copy_from(std::span<const uint8_t>(hop)));
    };
    send_all();
    EXPECT_EQ(receive_->counters.punch_unhandled.load(), 1u);
    EXPECT_EQ(receive_->counters.routed_unhandled.load(), 1u);
    EXPECT_EQ(receive_->counters.relay_hop_unhandled.load(), 0u);  // no relay-hop state: not even classified
    EXPECT_EQ(receive_->counters.unclassified.load(), 1u);

    auto ph = std::make_shared<RecordingDatagrams>();
    auto rt = std::make_shared<RecordingDatagrams>();
    auto hr = std::make_shared<RecordingDatagrams>();
    receive_->punch.install(ph);
    receive_->routed.install(rt);
    receive_->relay_hop.install(hr);
    receive_->relay_hop_state = true;
    send_all();
    EXPECT_EQ(ph->count(), 1u);
    EXPECT_EQ(rt->count(), 1u);
    EXPECT_EQ(hr->count(), 1u);
}

TEST_F(PacketPathTest, PingwavesReachTheProximityEntryOnlyFromDirectPeers) {
    std::vector<uint8_t> wave(72, 0);
    wave[0] = 0x45;  // an origin id starting with the packet magic
    wave[1] = 0x51;
    feed(Bytes::copy_from(std::span<const uint8_t>(wave)));
    feed(Bytes::copy_from(std::span<const uint8_t>(wave)), SocketAddr::loopback_v4(40004));  // not a peer
    ASSERT_EQ(pingwaves_->size(), 1u);
    EXPECT_EQ((*pingwaves_)[0], kPeerNode);
    EXPECT_EQ(receive_->counters.pingwaves_refused.load(), 1u);
}

class ForwardingTest : public ReceiveFixture {
protected:
    void SetUp() override { build(4, true); }
};

TEST_F(ForwardingTest, ForwardedPingwavesNeverGoToSuppressedAddresses) {
    // Two more direct peers besides the sender.
    auto b = *Transport::bind(rt_->handle(), {SocketAddr::loopback_v4(0)});
    auto c = *Transport::bind(rt_->handle(), {SocketAddr::loopback_v4(0)});
    install_peer(0xB0B0, b->local_addr());
    install_peer(0xC0C0, c->local_addr());
    auto wave = [](uint64_t sequence) {
        std::vector<uint8_t> w(72, 0);
        w[0] = 0x99;  // origin: a node two hops away
        for (int i = 0; i < 8; ++i) w[32 + i] = static_cast<uint8_t>(sequence >> (8 * i));
        w[40] = 2;  // ttl
        return Bytes(std::move(w));
    };
    auto next_sequence = [&](Transport& t) -> uint64_t {
        auto got = rt::block_on(rt_->handle(), rt::timeout(5s, t.recv()));
        if (!got || !*got || !**got) return 0;
        const auto d = (**got)->data.span();
        uint64_t seq = 0;
        for (int i = 0; i < 8; ++i) seq |= uint64_t{d[32 + i]} << (8 * i);
        return d.size() == 72 && d[40] == 1 && d[41] == 1 ? seq : 0;
    };

    receive_->suppressed_addrs.insert(b->local_addr());
    feed(wave(1));
    EXPECT_EQ(next_sequence(*c), 1u);
    receive_->suppressed_addrs.erase(b->local_addr());
    feed(wave(2));
    EXPECT_EQ(next_sequence(*c), 2u);
    // Loopback keeps one sender's datagrams in order: had the first wave gone to b, b would read it first.
    EXPECT_EQ(next_sequence(*b), 2u);
    EXPECT_EQ(node_->peers()->proximity_graph->counters().forwarded.load(), 2u);
}

}  // namespace
}  // namespace qel::zere::receive
