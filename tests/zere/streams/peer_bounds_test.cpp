// A peer that holds a session (valid keys, real packets on 127.0.0.1) cannot grow what the node keeps
// for it: 50,000 fresh stream ids leave the session's stream table at its limit while heartbeats keep
// flowing, and a sender that ignores its credit cannot grow an inbound shard past its bound. The stream
// table's own limit and sweep are checked on a table with a clock the test moves.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/inbound/poll.hpp"
#include "zere/inbound/push.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/node/routing.hpp"
#include "zere/receive/dispatcher.hpp"
#include "zere/streams/send.hpp"
#include "zere/wire/outbound.hpp"
#include "zere/wire/session.hpp"
#include "zere/wire/stream_table.hpp"
#include "zere/wire/transport.hpp"

#include "support/node_pair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"

namespace qel::zere::streams {
namespace {

using node::ZereNode;
using node::test::eventually;

std::shared_ptr<Session> session_with(const ZereNode& n, uint64_t peer) {
    auto s = n.peers()->peers->with(peer, [](const peers::PeerInfo& p) { return p.session; });
    return s ? *s : nullptr;
}

// One packet of one small event on `stream_id`, sealed for `session`'s peer and sent as is.
// `handled` reports how many of the flood's streams the receiver has taken so far: the sender stays at
// most a socket buffer's worth ahead of it, so the flood runs as fast as the receiver can take it (a
// slow build would otherwise see most of an unpaced burst dropped by the kernel, testing nothing).
rt::Task<void> send_raw(std::shared_ptr<Transport> transport, std::shared_ptr<Session> session, SocketAddr to,
                        uint64_t first_stream, uint64_t count, std::shared_ptr<rt::NodeClock> clock,
                        std::function<uint64_t()> handled) {
    constexpr uint64_t kAhead = 2048;
    const Bytes events[1] = {Bytes::from_string("flood!!!")};
    for (uint64_t i = 0; i < count; ++i) {
        Bytes datagram;
        {
            PooledBuilder builder = session->pool().acquire();
            auto built = builder->build(first_stream + i, 0, events, 0);
            if (!built) co_return;
            datagram = relay::outbound(*session, std::move(*built));
        }
        (void)co_await transport->send_to(std::move(datagram), to);
        // Now and then the socket gets a moment to drain, so that most of the flood arrives.
        if (i % 128 == 127) {
            co_await clock->sleep(std::chrono::microseconds(500));
            // Waits while the receiver is far behind, for at most 2 s per look (a lost burst never
            // catches up, and the test then reports what arrived).
            for (int waited = 0; handled() + kAhead < i + 1 && waited < 4000; ++waited)
                co_await clock->sleep(std::chrono::microseconds(500));
        }
    }
}

// The attacker is a_, the node under attack b_.
class HostilePeer : public node::test::NodePairTest<> {
protected:
    void SetUp() override {
        ASSERT_TRUE(make_nodes({.seed_a = 0x71, .seed_b = 0x72, .tweak = [](node::ZereNodeConfig& c) {
                                    c.heartbeat_interval = node::Duration::from_millis(200);
                                    c.session_timeout = node::Duration::from_secs(600);
                                }}));
        ASSERT_TRUE(pair());
        start();
    }

    std::shared_ptr<ZereNode>& attacker_ = a_;
    std::shared_ptr<ZereNode>& node_ = b_;
};

TEST_F(HostilePeer, FreshStreamIdsStayWithinTheLimitAndHeartbeatsGoOn) {
    auto theirs = session_with(*attacker_, node_->node_id());
    auto ours = session_with(*node_, attacker_->node_id());
    ASSERT_TRUE(theirs && ours);
    const uint64_t limit = node_->config().maintenance_count;
    ASSERT_EQ(ours->streams().limit(), limit);

    // Sampled while the flood arrives: the table never holds more than the limit.
    std::atomic<bool> flooding{true};
    std::atomic<size_t> largest{0};
    std::thread watcher([&] {
        while (flooding.load()) {
            largest.store(std::max(largest.load(), ours->streams().size()));
            std::this_thread::sleep_for(std::chrono::microseconds(200));  // the sampling step
        }
    });
    constexpr uint64_t kFlood = 50'000;
    rt::block_on(rt_->handle(),
                 send_raw(attacker_->routing()->transport, theirs, node_->local_addr(), 0x10000, kFlood,
                          attacker_->clock(), [&] { return ours->streams().evicted() + ours->streams().size(); }));
    // Most of the flood arrives (loopback may drop a burst); every state it made beyond the limit went.
    EXPECT_TRUE(eventually([&] { return ours->streams().evicted() + ours->streams().size() >= kFlood / 2; }));
    flooding.store(false);
    watcher.join();
    EXPECT_LE(largest.load(), limit);
    EXPECT_LE(ours->streams().size(), limit);

    // The node's heartbeat task (which also sweeps the table) keeps its period: fresh heartbeats reach
    // the attacker within a few periods of the flood's end.
    const uint64_t heard = attacker_->receive()->counters.heartbeats_accepted.load();
    EXPECT_TRUE(eventually([&] { return attacker_->receive()->counters.heartbeats_accepted.load() >= heard + 2; },
                           std::chrono::milliseconds(2000)));
    // The session stays up on both ends.
    EXPECT_TRUE(session_with(*node_, attacker_->node_id()));
    EXPECT_TRUE(session_with(*attacker_, node_->node_id()));
}

TEST_F(HostilePeer, SenderIgnoringCreditCannotGrowAShardPastItsBound) {
    constexpr uint16_t kShardStream = 3;
    const auto ctx = StreamSendContext::from_node(*attacker_);
    const uint16_t shard =
        static_cast<uint16_t>(receive::inbound_shard_index(kShardStream, node_->config().num_shards));
    node::InboundShard& held = *(*node_->streams()->inbound_shards)[shard];
    auto ours = session_with(*node_, attacker_->node_id());
    ASSERT_TRUE(ours);

    // push_to charges no credit: batch after batch of 1000 events of 1000 bytes, never polled.
    auto batch = std::make_shared<EventBatch>();
    batch->shard_id = kShardStream;
    for (uint32_t i = 0; i < 1000; ++i)
        batch->events.push_back(Event{Bytes(std::vector<uint8_t>(1000, 7)), i, kShardStream});
    for (int round = 0; round < 64 && held.refused_packets.load() == 0; ++round) {
        auto pushed = rt::block_on(rt_->handle(), inbound::push_to(ctx, node_->local_addr(), batch));
        ASSERT_TRUE(pushed && *pushed);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // pacing of the pushes
    }
    ASSERT_GT(held.refused_packets.load(), 0u);
    auto state = ours->streams().get(kShardStream);
    ASSERT_TRUE(state);
    const uint64_t bound = std::max<uint64_t>(state->rx_window.load(), node::kInboundStreamFloorBytes);
    EXPECT_LE(state->inbound_bytes.load(), bound);
    EXPECT_LE(held.bytes.load(), bound);
    EXPECT_GT(node_->receive()->counters.inbound_refused.load(), 0u);
    // Nothing was consumed, so nothing was granted.
    EXPECT_EQ(state->credit_grants_sent.load(), 0u);

    // The flood's packets still queued at the socket are handled (refused) first: wait until the
    // receive loop is through them, or the room polled free below would fill again behind the test.
    for (uint64_t last = ~0ull;;) {
        // Event counters only: heartbeats keep arriving meanwhile.
        const auto& counters = node_->receive()->counters;
        const uint64_t now = counters.inbound_refused.load() + counters.events_delivered.load();
        if (now == last) break;
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // quiet this long: the counters have settled
    }

    // Polling frees the room, to the byte; the stream then takes events again.
    uint64_t taken = 0;
    for (;;) {
        auto page = inbound::poll_shard(*node_->streams(), shard, 100'000);
        taken += page.events.size();
        if (!page.has_more) break;
    }
    EXPECT_GT(taken, 0u);
    EXPECT_EQ(state->inbound_bytes.load(), 0u);
    EXPECT_EQ(held.bytes.load(), 0u);
    auto small = std::make_shared<EventBatch>();
    small->shard_id = kShardStream;
    small->events.push_back(Event{Bytes::from_string("after"), 0, kShardStream});
    const uint64_t refused = held.refused_packets.load();
    auto pushed = rt::block_on(rt_->handle(), inbound::push_to(ctx, node_->local_addr(), small));
    ASSERT_TRUE(pushed && *pushed);
    EXPECT_TRUE(eventually([&] { return state->inbound_pending.load() == 1; }));
    EXPECT_EQ(held.refused_packets.load(), refused);
}

// ---- the table on its own ----

struct TableCase {
    const char* name;
    bool implicit;  // received data / single-message sends (closes a further limit/16) or opens
};

class StreamTableLimit : public ::testing::TestWithParam<TableCase> {};

TEST_P(StreamTableLimit, HeldAtCreationOldestFirstNeverTheNewOne) {
    auto clock = std::make_shared<rt::ManualClock>();
    StreamTable table(clock);
    constexpr uint64_t kLimit = 256;
    table.set_limit(kLimit);
    // A stream kept busy throughout, and a flood of fresh ids.
    table.open(1, StreamConfig{});
    for (uint64_t id = 100; id < 100 + 20'000; ++id) {
        clock->advance(std::chrono::microseconds(1));
        table.get(1)->touch(clock->wall_ns());
        auto s = GetParam().implicit ? table.get_or_create(id, false) : table.open(id, StreamConfig{});
        ASSERT_TRUE(s);
        ASSERT_LE(table.size(), kLimit);
        ASSERT_TRUE(table.get(id)) << "the new stream itself was closed";
    }
    EXPECT_TRUE(table.get(1));  // the busy stream stays
    EXPECT_GE(table.evicted(), 20'000u - kLimit);
    // What went is remembered as closed (the latest closes: their memory is bounded); the oldest ids
    // went first.
    EXPECT_TRUE(table.recently_closed(100 + 20'000 - 2 * kLimit));
    EXPECT_FALSE(table.get(100));
    EXPECT_TRUE(table.get(100 + 20'000 - 1));
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamTableLimit,
                         ::testing::Values(TableCase{"received", true}, TableCase{"opened", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StreamTableSweep, OnePassDownToTheLimitKeepingTheMostRecent) {
    auto clock = std::make_shared<rt::ManualClock>();
    StreamTable table(clock);
    table.set_limit(100'000);
    constexpr uint64_t kStreams = 40'000;
    for (uint64_t id = 0; id < kStreams; ++id) {
        clock->advance(std::chrono::microseconds(1));
        table.get_or_create(id, false);
    }
    ASSERT_EQ(table.size(), kStreams);
    table.sweep(UINT64_MAX, 4096);
    EXPECT_EQ(table.size(), 4096u);
    for (uint64_t id : {kStreams - 1, kStreams - 4096}) EXPECT_TRUE(table.get(id)) << id;
    EXPECT_FALSE(table.get(kStreams - 4097));
    EXPECT_TRUE(table.recently_closed(kStreams - 4097));
    // The memory of closes is bounded: of 35,904 closes at once the oldest are forgotten early.
    EXPECT_TRUE(table.recently_closed(kStreams - 4096 - StreamTable::kMaxRecentlyClosed));
    EXPECT_FALSE(table.recently_closed(kStreams - 4097 - StreamTable::kMaxRecentlyClosed));
    EXPECT_FALSE(table.recently_closed(0));
    // Idle streams go first, then closes older than 2 s are forgotten.
    clock->advance(std::chrono::seconds(3));
    table.get(kStreams - 1)->touch(clock->wall_ns());
    table.sweep(1'000'000'000ULL, 4096);
    EXPECT_EQ(table.size(), 1u);
    clock->advance(std::chrono::seconds(3));
    table.sweep(UINT64_MAX, 4096);
    EXPECT_FALSE(table.recently_closed(kStreams - 4097));
}

}  // namespace
}  // namespace qel::zere::streams
