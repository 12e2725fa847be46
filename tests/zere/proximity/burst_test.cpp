#include <gtest/gtest.h>

#include <chrono>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "zere/proximity/burst.hpp"

namespace qel::zere::proximity {
namespace {

using namespace std::chrono_literals;
using node::Duration;

constexpr uint64_t kSelf = 0x1111;

// A node socket, two sockets that listen (a direct peer, and a relay behind which two more peers sit)
// and a direct peer whose address is partitioned; the bursts go through the session refresh as on a node.
struct BurstFixture {
    std::shared_ptr<rt::Runtime> runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<Transport> node = bind();
    std::shared_ptr<Transport> direct = bind();
    std::shared_ptr<Transport> relay = bind();
    std::shared_ptr<peers::PeerMap> peer_map = std::make_shared<peers::PeerMap>();
    std::shared_ptr<PartitionSet> partitioned = std::make_shared<PartitionSet>();
    std::shared_ptr<peers::SessionRefreshCell> cell = std::make_shared<peers::SessionRefreshCell>();
    std::shared_ptr<peers::SessionRefresh> refresh = std::make_shared<peers::SessionRefresh>();
    PingwaveBurstInputs inputs;

    BurstFixture() {
        inputs.graph = ProximityGraph::create(kSelf);
        inputs.transport = node;
        inputs.peers = peer_map;
        inputs.partitioned = partitioned;
        inputs.clock = clock;
        refresh->install(make_pingwave_burst(inputs, runtime->handle()));
    }
    ~BurstFixture() { runtime->shutdown(); }

    std::shared_ptr<Transport> bind() {
        return *Transport::bind(runtime->handle(), TransportSettings{SocketAddr::loopback_v4(0)});
    }
    void add_peers() {
        peers::PeerInfo d;
        d.node_id = 0xB2;
        d.path = peers::DirectPath{direct->local_addr()};
        peer_map->insert_or_assign(d.node_id, d);
        // Two peers behind one relay: the relay hears each pingwave once.
        for (uint64_t id : {0xC3, 0xC4}) {
            peers::PeerInfo r;
            r.node_id = id;
            r.path = peers::RelayedPath{std::nullopt, relay->local_addr()};
            peer_map->insert_or_assign(r.node_id, r);
        }
        const SocketAddr cut = SocketAddr::loopback_v4(9);
        peers::PeerInfo p;
        p.node_id = 0xD4;
        p.path = peers::DirectPath{cut};
        peer_map->insert_or_assign(p.node_id, p);
        partitioned->insert(cut);
    }
    void request(Duration interval, uint8_t extra_rounds) {
        peers::schedule_session_refresh(cell, interval, refresh, clock, runtime->handle(), extra_rounds);
    }
    // The next pingwave `peer` receives from the node (bounded wait).
    Pingwave next(const std::shared_ptr<Transport>& peer) {
        auto got = rt::block_on(runtime->handle(), rt::timeout(5s, peer->recv()));
        EXPECT_TRUE(got && *got && **got);
        if (!(got && *got && **got)) return {};
        EXPECT_EQ((***got).source, node->local_addr());
        auto pw = decode_pingwave((***got).data.span());
        EXPECT_TRUE(pw);
        return pw.value_or(Pingwave{});
    }
    uint64_t built() const { return inputs.graph->counters().built.load(); }
};

TEST(PingwaveBurst, RequestsTenMillisecondsApartGiveOneBurstNowAndOneAfterTheInterval) {
    BurstFixture f;
    f.add_peers();
    f.request(Duration::from_secs(1), 0);
    const Pingwave first = f.next(f.direct);
    EXPECT_EQ(first.sequence, 1u);  // a node's first pingwave
    EXPECT_EQ(first.origin, node_key(kSelf));
    EXPECT_EQ(first.ttl, 3);
    EXPECT_EQ(first.hop_count, 0);
    EXPECT_EQ(first.timestamp_us, f.clock->wall_ns() / 1000);
    EXPECT_EQ(f.next(f.relay).sequence, 1u);  // a relayed peer is reached through its relay

    f.clock->advance(10ms);
    f.request(Duration::from_secs(1), 1);  // inside the interval: one delayed round, whatever was asked
    ASSERT_TRUE(f.clock->wait_for_sleepers(1, 5s));
    f.request(Duration::from_secs(1), 0);  // a delayed burst is already on its way
    f.clock->advance(989ms);
    EXPECT_EQ(f.clock->sleepers(), 1u);
    EXPECT_EQ(f.built(), 1u);

    f.clock->advance(1ms);  // 990 ms after the second request
    const Pingwave second = f.next(f.direct);
    EXPECT_EQ(second.sequence, 2u);
    EXPECT_EQ(second.timestamp_us, f.clock->wall_ns() / 1000);
    EXPECT_EQ(f.next(f.relay).sequence, 2u);
    EXPECT_EQ(f.refresh->immediate_runs(), 1u);
    EXPECT_EQ(f.refresh->delayed_runs(), 1u);
    EXPECT_EQ(f.built(), 2u);
    EXPECT_EQ(f.clock->sleepers(), 0u);  // one round only: nothing left waiting
}

TEST(PingwaveBurst, OneExtraRoundSendsTwoRoundsFiftyMillisecondsApart) {
    BurstFixture f;
    f.add_peers();
    f.request(Duration::from_millis(250), 1);
    EXPECT_EQ(f.next(f.direct).sequence, 1u);
    ASSERT_TRUE(f.clock->wait_for_sleepers(1, 5s));
    f.clock->advance(49ms);
    EXPECT_EQ(f.built(), 1u);
    f.clock->advance(1ms);
    EXPECT_EQ(f.next(f.direct).sequence, 2u);
    EXPECT_EQ(f.next(f.relay).sequence, 1u);
    EXPECT_EQ(f.next(f.relay).sequence, 2u);
}

TEST(PingwaveBurst, RoundsSkipPartitionedAddressesAndStillBuildWithoutPeers) {
    BurstFixture f;
    auto sent = rt::block_on(f.runtime->handle(), send_pingwave_round(f.inputs));
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, 0u);
    EXPECT_EQ(f.built(), 1u);

    f.add_peers();
    sent = rt::block_on(f.runtime->handle(), send_pingwave_round(f.inputs));
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, 2u);  // the direct peer and the relay once, not the partitioned peer
    EXPECT_EQ(f.next(f.direct).sequence, 2u);
    EXPECT_EQ(f.inputs.graph->next_pingwave_sequence(), 3u);
}

TEST(PingwaveBurst, TheLargestIntervalTurnsBurstsOff) {
    BurstFixture f;
    f.add_peers();
    f.request(Duration::max(), 1);
    f.request(Duration::max(), 0);
    EXPECT_EQ(f.refresh->immediate_runs() + f.refresh->delayed_runs(), 0u);
    EXPECT_EQ(f.clock->sleepers(), 0u);
    EXPECT_EQ(f.built(), 0u);
}

}  // namespace
}  // namespace qel::zere::proximity
