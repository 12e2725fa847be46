// Nodes on 127.0.0.1 joined through a relay: A and B each connected only to C, A reaches B with a
// routed handshake through C, and a reliable stream A -> B arrives byte-exact with C forwarding every
// packet; traffic that came through C does not move B's idea of A's address. Routed frames with ttl 0
// are dropped unless addressed to the node. Relay-hop datagrams are taken only while the node holds
// relay-hop state, and then only with a good tag and a fresh counter; plain routed frames are not
// passed on meanwhile. A routed handshake straight to a peer's own address (hops
// 0) installs a direct path at both ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/blake3.hpp"
#include "runtime/runtime.hpp"
#include "zere/connect/connect.hpp"
#include "zere/connect/routed_handshake.hpp"
#include "zere/connect/send.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/inbound/poll.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/receive/dispatcher.hpp"
#include "zere/relay/relay_hop.hpp"
#include "zere/relay/routed_handler.hpp"
#include "zere/streams/send.hpp"
#include "zere/wire/outbound.hpp"

#include "support/send_faults.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/routing.hpp"
#include "zere/support/loopback_socket.hpp"
#include "zere/support/nodes.hpp"
#include "zere/support/stream_bytes.hpp"

namespace qel::zere::relay {
namespace {

using node::ZereNode;
using node::test::eventually;

struct CountingHandler final : node::SubprotocolHandler {
    std::atomic<int> events{0};
    void handle(const node::InboundEvent&) override { events.fetch_add(1); }
};

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    uint64_t x = 0x243f6a8885a308d3ULL;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v[i] = static_cast<uint8_t>(x);
    }
    return v;
}

constexpr uint64_t kStream = 0x7171;
constexpr size_t kTotal = size_t{1} << 20;
constexpr size_t kEventLen = 4000;

class RelayedMesh : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto* n : {&a_, &b_, &c_})
            if (*n) (void)rt::block_on(rt_->handle(), node::shutdown(**n));
    }

    std::shared_ptr<ZereNode> make(uint8_t seed_byte) { return node::test::make_seeded_node(seed_byte, rt_->handle()); }

    // `acceptor` (not started) accepts the direct handshake of `initiator`.
    void pair(const std::shared_ptr<ZereNode>& acceptor, const std::shared_ptr<ZereNode>& initiator) {
        ASSERT_TRUE(node::test::pair_nodes(*rt_, *acceptor, *initiator));
    }

    // A and B each know only C; all three started.
    void join_through_c() {
        a_ = make(0x71);
        b_ = make(0x72);
        c_ = make(0x73);
        ASSERT_TRUE(a_ && b_ && c_);
        pair(c_, a_);
        pair(c_, b_);
        for (auto* n : {&a_, &b_, &c_}) node::start_arc(*n);
    }

    static std::optional<peers::PeerPath> path_of(const ZereNode& on, uint64_t peer) {
        return on.peers()->peers->with(peer, [](const peers::PeerInfo& p) { return p.path; });
    }

    std::shared_ptr<rt::Runtime> rt_ = node::test::make_runtime(2);
    std::shared_ptr<ZereNode> a_, b_, c_;
};

TEST_F(RelayedMesh, StreamThroughARelayIsByteExactAndForwardedByTheRelay) {
    join_through_c();
    auto joined = rt::block_on(
        rt_->handle(),
        connect::connect_via_with_retries(*a_, c_->local_addr(), node::test::static_key_of(*b_), b_->node_id()));
    ASSERT_TRUE(joined && *joined) << joined->error().to_string();

    // Both ends recorded the other behind C, with C as the relay node.
    for (auto [on, peer] : {std::pair{a_.get(), b_.get()}, std::pair{b_.get(), a_.get()}}) {
        ASSERT_TRUE(eventually([&] { return path_of(*on, peer->node_id()).has_value(); }));
        const auto path = *path_of(*on, peer->node_id());
        const auto* relayed = std::get_if<peers::RelayedPath>(&path);
        ASSERT_TRUE(relayed);
        EXPECT_EQ(relayed->relay_node, c_->node_id());
        EXPECT_EQ(relayed->via_addr, c_->local_addr());
        EXPECT_FALSE(on->peers()->addr_index->contains(peer->local_addr()));
    }
    auto relay = routed_handler(*c_);
    ASSERT_TRUE(relay);
    // The relay counts a batch once its send returned, which can be after the handshake's last message
    // reached its end: the count is waited for.
    EXPECT_TRUE(eventually([&] { return relay->counters().forwarded.load() >= 2u; }))
        << relay->counters().forwarded.load() << " forwarded";
    const uint64_t forwarded_after_handshake = relay->counters().forwarded.load();
    EXPECT_TRUE(a_->peers()->pending_routed->size() == 0);

    const zere::StreamConfig config{262144, 1, true, false};
    ASSERT_TRUE(streams::open_stream(streams::StreamSendContext::from_node(*b_), a_->node_id(), kStream, config, 4096));
    const auto ctx = streams::StreamSendContext::from_node(*a_);
    auto handle = streams::open_stream(ctx, b_->node_id(), kStream, config, 4096);
    ASSERT_TRUE(handle) << handle.error().to_string();

    const std::vector<uint8_t> data = pattern(kTotal);
    auto failure = std::make_shared<std::string>();
    auto sending = rt::spawn(rt_->handle(), zere::test::send_bytes(ctx, *handle, &data, kEventLen, 4, failure));

    const uint16_t shard = static_cast<uint16_t>(receive::inbound_shard_index(kStream, b_->config().num_shards));
    // Events keyed by "<packet sequence>:<index>": the relay may pass packets on out of order.
    std::map<std::pair<uint64_t, uint64_t>, Bytes> events;
    size_t got = 0;
    const bool done = eventually(
        [&] {
        auto polled = inbound::poll_shard(*b_->streams(), shard, 256);
        for (auto& e : polled.events) {
            const size_t n = e.raw.size();
            const auto colon = e.id.find(':');
            const auto key = std::pair{std::stoull(e.id.substr(0, colon)), std::stoull(e.id.substr(colon + 1))};
            if (events.emplace(key, std::move(e.raw)).second) got += n;
        }
        return got >= kTotal;
        },
        std::chrono::seconds(20));
    std::vector<uint8_t> received;
    for (const auto& [key, e] : events) received.insert(received.end(), e.span().begin(), e.span().end());
    (void)rt::block_on(rt_->handle(), std::move(sending).join());
    ASSERT_TRUE(failure->empty()) << *failure;
    ASSERT_TRUE(done) << "received " << received.size() << " of " << kTotal;
    ASSERT_EQ(received.size(), kTotal);
    EXPECT_EQ(crypto::blake3_hash(std::span<const uint8_t>(received)),
              crypto::blake3_hash(std::span<const uint8_t>(data)));

    // Every data packet and the acknowledgements went through C.
    EXPECT_GE(relay->counters().forwarded.load(), forwarded_after_handshake + kTotal / (4 * kEventLen));
    // B heard A only through C: its address for A stays the relay's.
    EXPECT_EQ(b_->peers()->peer_addrs->get(a_->node_id()), c_->local_addr());
    EXPECT_FALSE(b_->peers()->addr_index->contains(a_->local_addr()));
}

TEST_F(RelayedMesh, TtlZeroIsDroppedUnlessAddressedToTheNode) {
    join_through_c();
    auto relay = routed_handler(*c_);
    ASSERT_TRUE(relay);
    auto counting = std::make_shared<CountingHandler>();
    c_->receive()->membership.install(counting);

    // A packet of A's session with C, for 0x0A00.
    auto session = a_->peers()->peers->with(c_->node_id(), [](const peers::PeerInfo& p) { return p.session; });
    ASSERT_TRUE(session && *session);
    auto packet = [&] {
        PooledBuilder builder = (*session)->pool().acquire();
        const Bytes events[1] = {Bytes::copy_from(std::string_view("hello"))};
        return *builder->build_subprotocol(0x0A00, 1, events, 0, 0x0A00);
    };
    RouteHeader to_b = RouteHeader::fresh(a_->node_id(), b_->node_id());
    to_b.ttl = 0;
    RouteHeader to_c = RouteHeader::fresh(a_->node_id(), c_->node_id());
    to_c.ttl = 0;
    auto send = [&](const RouteHeader& h) {
        auto sent = rt::block_on(rt_->handle(),
                                 a_->routing()->transport->send_to(routed_frame(h, packet().span()), c_->local_addr()));
        ASSERT_TRUE(sent && *sent);
    };

    send(to_b);
    ASSERT_TRUE(eventually([&] { return relay->counters().dropped_ttl.load() == 1; }));
    EXPECT_EQ(relay->counters().forwarded.load(), 0u);

    send(to_c);
    ASSERT_TRUE(eventually([&] { return counting->events.load() == 1; }));
    EXPECT_EQ(relay->counters().delivered.load(), 1u);
    EXPECT_EQ(relay->counters().dropped_ttl.load(), 1u);
}

// A relay passes frames on only for neighbours it holds a session with: the same frame from a plain
// socket is dropped and counted, from A it goes on.
TEST_F(RelayedMesh, FramesFromAnAddressWithoutASessionAreNotPassedOn) {
    join_through_c();
    auto relay = routed_handler(*c_);
    ASSERT_TRUE(relay);
    auto session = a_->peers()->peers->with(c_->node_id(), [](const peers::PeerInfo& p) { return p.session; });
    ASSERT_TRUE(session && *session);
    PooledBuilder builder = (*session)->pool().acquire();
    const Bytes events[1] = {Bytes::copy_from(std::string_view("hello"))};
    const Bytes frame = routed_frame(RouteHeader::fresh(a_->node_id(), b_->node_id()),
                                     builder->build_subprotocol(0x0A00, 1, events, 0, 0x0A00)->span());
    const uint64_t forwarded = relay->counters().forwarded.load();

    test::LoopbackSocket stranger;
    const SocketAddr to = c_->local_addr();
    ASSERT_EQ(::sendto(stranger.fd, frame.data(), frame.size(), 0, to.sockaddr_ptr(), to.sockaddr_len()),
              static_cast<ssize_t>(frame.size()));
    ASSERT_TRUE(eventually([&] { return relay->counters().dropped_no_session.load() == 1; }));
    EXPECT_EQ(relay->counters().forwarded.load(), forwarded);

    auto sent = rt::block_on(rt_->handle(), a_->routing()->transport->send_to(frame, c_->local_addr()));
    ASSERT_TRUE(sent && *sent);
    EXPECT_TRUE(eventually([&] { return relay->counters().forwarded.load() == forwarded + 1; }));
    EXPECT_EQ(relay->counters().dropped_no_session.load(), 1u);
}

// A frame passed on is rewritten where it lies only when the relay alone holds its bytes: a datagram
// whose bytes others may still read is copied and left as it was. Both leave with ttl - 1 and hops + 1
// once the batch ends, and reach the next hop.
TEST_F(RelayedMesh, ForwardsRewriteOnlyBytesTheRelayOwnsAndLeaveWithTheBatch) {
    join_through_c();
    auto relay = routed_handler(*c_);
    ASSERT_TRUE(relay);
    auto session = a_->peers()->peers->with(c_->node_id(), [](const peers::PeerInfo& p) { return p.session; });
    ASSERT_TRUE(session && *session);
    PooledBuilder builder = (*session)->pool().acquire();
    const Bytes events[1] = {Bytes::copy_from(std::string_view("hello"))};
    const Bytes frame = routed_frame(RouteHeader::fresh(a_->node_id(), b_->node_id()),
                                     builder->build_subprotocol(0x0A00, 1, events, 0, 0x0A00)->span());
    const std::vector<uint8_t> original(frame.data(), frame.data() + frame.size());
    const uint64_t forwarded = relay->counters().forwarded.load();
    const uint64_t routed_at_b = b_->receive()->counters.routed.load();

    Datagram shared;
    shared.data = frame;
    shared.source = a_->local_addr();
    relay->handle(shared);

    auto block = std::make_shared_for_overwrite<uint8_t[]>(frame.size());
    std::memcpy(block.get(), frame.data(), frame.size());
    Datagram owned;
    owned.writable = block.get();
    owned.data = Bytes::share(block, block.get(), frame.size());
    owned.source = a_->local_addr();
    relay->handle(owned);
    relay->end_batch();

    EXPECT_EQ(std::vector<uint8_t>(shared.data.data(), shared.data.data() + shared.data.size()), original);
    const auto rewritten = RouteHeader::decode(owned.data.span());
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(*rewritten, RouteHeader::fresh(a_->node_id(), b_->node_id()).forwarded());
    EXPECT_TRUE(std::equal(original.begin() + kRouteHeaderLen, original.end(), owned.data.data() + kRouteHeaderLen));
    EXPECT_TRUE(eventually([&] { return relay->counters().forwarded.load() == forwarded + 2; }));
    EXPECT_TRUE(eventually([&] { return b_->receive()->counters.routed.load() == routed_at_b + 2; }));
}

// Frames the relay's socket cannot take at once (a full device queue) wait for room in a task of their
// own and still reach the next hop, each holding a relay-forward place until then.
TEST_F(RelayedMesh, ForwardsTheSocketCannotTakeAtOnceWaitForRoom) {
    join_through_c();
    auto relay = routed_handler(*c_);
    ASSERT_TRUE(relay);
    auto session = a_->peers()->peers->with(c_->node_id(), [](const peers::PeerInfo& p) { return p.session; });
    ASSERT_TRUE(session && *session);
    PooledBuilder builder = (*session)->pool().acquire();
    const Bytes events[1] = {Bytes::copy_from(std::string_view("hello"))};
    const Bytes frame = routed_frame(RouteHeader::fresh(a_->node_id(), b_->node_id()),
                                     builder->build_subprotocol(0x0A00, 1, events, 0, 0x0A00)->span());
    const uint64_t forwarded = relay->counters().forwarded.load();
    const uint64_t routed_at_b = b_->receive()->counters.routed.load();
    const auto& budget = c_->routing()->transport->detached_budget();

    // The relay's sends to B fail twice with ENOBUFS first.
    send_faults::Armed armed({.fd = c_->routing()->transport->native_handle(), .port = b_->local_addr().port()},
                             ENOBUFS, 0, 2);
    for (int i = 0; i < 3; ++i) {
        Datagram d;
        d.data = frame;
        d.source = a_->local_addr();
        relay->handle(d);
    }
    relay->end_batch();
    EXPECT_TRUE(eventually([&] { return b_->receive()->counters.routed.load() == routed_at_b + 3; }));
    EXPECT_EQ(relay->counters().forwarded.load(), forwarded + 3);
    EXPECT_EQ(relay->counters().dropped_busy.load(), 0u);
    EXPECT_TRUE(eventually([&] { return budget.in_flight(DetachedKind::RelayForward) == 0; }));
    EXPECT_EQ(send_faults::fail.load(), 0);  // the failures were met on the way
}

TEST_F(RelayedMesh, RelayHopDatagramsOnlyWithRelayHopStateAndOnlyOnce) {
    join_through_c();
    auto counting = std::make_shared<CountingHandler>();
    c_->receive()->membership.install(counting);
    auto hr = relay_hop_handler(*c_);
    auto routed = routed_handler(*c_);
    ASSERT_TRUE(hr && routed);

    auto session = *a_->peers()->peers->with(c_->node_id(), [](const peers::PeerInfo& p) { return p.session; });
    uint64_t counter = 0;
    auto datagram = [&] {
        PooledBuilder builder = session->pool().acquire();
        const Bytes events[1] = {Bytes::copy_from(std::string_view("hop"))};
        const Bytes packet = *builder->build_subprotocol(0x0A00, 1, events, 0, 0x0A00);
        return RelayHopPacket::seal(session->route_hop_tx(), session->session_id(), ++counter,
                                    RouteHeader::fresh(a_->node_id(), c_->node_id()).encode(), packet.span());
    };
    auto send = [&](Bytes d) {
        auto sent = rt::block_on(rt_->handle(), a_->routing()->transport->send_to(std::move(d), c_->local_addr()));
        ASSERT_TRUE(sent && *sent);
    };

    // Without relay-hop state the receive loop drops them unread.
    const uint64_t dropped_before = c_->receive()->counters.unclassified.load();
    send(datagram());
    ASSERT_TRUE(eventually([&] { return c_->receive()->counters.unclassified.load() > dropped_before; }));
    EXPECT_EQ(hr->counters().delivered.load(), 0u);

    c_->receive()->relay_hop_state.store(true);
    const Bytes good = datagram();
    send(good);
    ASSERT_TRUE(eventually([&] { return counting->events.load() == 1; }));
    EXPECT_EQ(hr->counters().delivered.load(), 1u);

    // The same datagram again, and one with a damaged tag.
    send(good);
    std::vector<uint8_t> bad(good.data(), good.data() + good.size());
    bad.back() ^= 0x80;
    send(Bytes(std::move(bad)));
    ASSERT_TRUE(eventually([&] { return hr->counters().refused.load() == 2; }));
    EXPECT_EQ(counting->events.load(), 1);

    // Meanwhile plain routed frames are not passed on.
    auto frame = routed_frame(RouteHeader::fresh(a_->node_id(), b_->node_id()), std::vector<uint8_t>(90, 0x45));
    send(frame);
    ASSERT_TRUE(eventually([&] { return routed->counters().dropped_relay_hop_state.load() == 1; }));
    EXPECT_EQ(routed->counters().forwarded.load(), 0u);
}

TEST_F(RelayedMesh, RoutedHandshakeStraightToThePeerInstallsDirectPathsAtBothEnds) {
    a_ = make(0x74);
    b_ = make(0x75);
    ASSERT_TRUE(a_ && b_);
    node::start_arc(a_);
    node::start_arc(b_);
    auto joined = rt::block_on(
        rt_->handle(),
        connect::connect_via_with_retries(*a_, b_->local_addr(), node::test::static_key_of(*b_), b_->node_id()));
    ASSERT_TRUE(joined && *joined) << joined->error().to_string();

    for (auto [on, peer] : {std::pair{a_.get(), b_.get()}, std::pair{b_.get(), a_.get()}}) {
        ASSERT_TRUE(eventually([&] { return path_of(*on, peer->node_id()).has_value(); }));
        const auto path = *path_of(*on, peer->node_id());
        const auto* direct = std::get_if<peers::DirectPath>(&path);
        ASSERT_TRUE(direct) << "node " << on->node_id();
        EXPECT_EQ(direct->addr, peer->local_addr());
        // The responder indexes the address once the initiator's first packet (the heartbeat that
        // follows its installation) has proven it.
        EXPECT_TRUE(eventually([&] { return on->peers()->addr_index->get(peer->local_addr()) == peer->node_id(); }));
        auto session = on->peers()->peers->with(peer->node_id(), [](const peers::PeerInfo& p) { return p.session; });
        EXPECT_FALSE(is_relayed(**session));
    }

    // Plain packets now flow directly.
    auto counting = std::make_shared<CountingHandler>();
    b_->receive()->membership.install(counting);
    connect::RouteSendContext ctx = connect::RouteSendContext::from_node(*a_);
    ASSERT_TRUE(connect::send_subprotocol_via_route(ctx, b_->node_id(), 0x0A00, 0x0A00, {1, 2, 3}));
    EXPECT_TRUE(eventually([&] { return counting->events.load() == 1; }));
}

}  // namespace
}  // namespace qel::zere::relay
