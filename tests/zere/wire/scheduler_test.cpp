// The fair scheduler: priority first, weighted round robin, bounded queues, purge.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "zere/wire/scheduler.hpp"

using namespace qel;
using namespace qel::zere;

namespace {

QueuedPacket pkt(uint64_t stream, bool priority = false, uint8_t tag = 0) {
    return QueuedPacket{platform::SocketAddr::loopback_v4(9), Bytes::copy_from(std::vector<uint8_t>{tag}), stream,
                        priority};
}

// Backlogs streams a and b, then reads `n` packets and names them by stream.
std::string drain_pattern(FairScheduler& s, uint64_t a, uint64_t b, size_t per_stream, size_t n) {
    for (size_t i = 0; i < per_stream; ++i) {
        EXPECT_TRUE(s.enqueue(pkt(a)));
        EXPECT_TRUE(s.enqueue(pkt(b)));
    }
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        auto p = s.next();
        if (!p) break;
        out += p->stream_id == a ? 'A' : 'B';
    }
    return out;
}

// Stream ids such that the scheduler's order lists `first` before `second`.
std::pair<uint64_t, uint64_t> ordered_ids(FairScheduler& s, uint8_t wa, uint8_t wb) {
    s.open_stream_queue(1, wa);
    s.open_stream_queue(2, wb);
    auto order = s.order_snapshot();
    EXPECT_EQ(order.size(), 2u);
    return order[0] == 1 ? std::pair<uint64_t, uint64_t>{1, 2} : std::pair<uint64_t, uint64_t>{2, 1};
}

}  // namespace

TEST(FairScheduler, EmptyAndPriority) {
    FairScheduler s(16, 1024);
    EXPECT_FALSE(s.next());
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(s.enqueue(pkt(5)));
    ASSERT_TRUE(s.enqueue(pkt(5, true, 0xEE)));
    auto p = s.next();
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->priority);
    EXPECT_EQ(p->payload[0], 0xEE);
    EXPECT_EQ(s.pending(), 50u);
}

TEST(FairScheduler, WeightedOrder) {
    {
        FairScheduler s(1, 1024);
        s.open_stream_queue(1, 1);
        s.open_stream_queue(2, 1);
        auto order = s.order_snapshot();
        std::string out;
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(s.enqueue(pkt(1)));
            ASSERT_TRUE(s.enqueue(pkt(2)));
        }
        for (int i = 0; i < 8; ++i) out += std::to_string(s.next()->stream_id);
        const std::string a = std::to_string(order[0]), b = std::to_string(order[1]);
        EXPECT_EQ(out, a + b + a + b + a + b + a + b);
    }
    {
        FairScheduler s(1, 1024);
        // A has weight 1, B weight 2, order A then B (ids are chosen so that A comes first).
        s.open_stream_queue(1, 1);
        s.open_stream_queue(2, 1);
        const auto order = s.order_snapshot();
        const uint64_t a = order[0], b = order[1];
        s.open_stream_queue(b, 2);
        EXPECT_EQ(drain_pattern(s, a, b, 50, 12), "ABBBABABBBAB");
    }
    {
        FairScheduler s(16, 1024);
        auto [first, second] = ordered_ids(s, 1, 1);
        s.open_stream_queue(second, 2);
        const std::string got = drain_pattern(s, first, second, 200, 96);
        std::string expected;
        for (int rep = 0; rep < 2; ++rep) {
            for (int i = 0; i < 16; ++i) expected += "AB";
            expected += std::string(16, 'B');
        }
        EXPECT_EQ(got, expected);
    }
}

TEST(FairScheduler, FullQueueDropsAndPurgeRecreates) {
    FairScheduler s(16, 4);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(s.enqueue(pkt(7)));
    EXPECT_FALSE(s.enqueue(pkt(7)));
    EXPECT_EQ(s.dropped(), 1u);
    EXPECT_EQ(s.pending(), 4u);
    EXPECT_EQ(s.enqueued(), 4u);

    s.open_stream_queue(9, 5);
    EXPECT_EQ(s.stream_weight(9), 5u);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(s.next());
    // The 1024th call purges every empty, unreferenced queue.
    for (int i = 0; i < 1100 && s.stream_count() > 0; ++i) s.next();
    EXPECT_EQ(s.stream_count(), 0u);
    EXPECT_TRUE(s.order_snapshot().empty());
    ASSERT_TRUE(s.enqueue(pkt(9)));
    EXPECT_EQ(s.stream_weight(9), 1u);
}

// A queue holds exactly its capacity, also a capacity of one (whose single cell must still tell a
// full cell from one free for the next lap), and gives its packets back in order lap after lap.
TEST(FairScheduler, QueuesHoldExactlyTheirCapacity) {
    for (const uint64_t capacity : {1u, 2u, 3u}) {
        SCOPED_TRACE(capacity);
        PacketQueue q(capacity);
        uint8_t next_in = 0, next_out = 0;
        for (int lap = 0; lap < 3; ++lap) {
            for (uint64_t i = 0; i < capacity; ++i) {
                QueuedPacket p = pkt(7, false, next_in++);
                ASSERT_TRUE(q.push(p));
            }
            QueuedPacket extra = pkt(7, false, 0xee);
            EXPECT_FALSE(q.push(extra));
            EXPECT_EQ(extra.payload.size(), 1u);  // a refused packet stays with the caller
            for (uint64_t i = 0; i < capacity; ++i) {
                auto p = q.pop();
                ASSERT_TRUE(p);
                EXPECT_EQ(p->payload.span()[0], next_out++);
            }
            EXPECT_TRUE(q.empty());
            EXPECT_FALSE(q.pop());
        }
    }
    FairScheduler s(16, 1);
    EXPECT_TRUE(s.enqueue(pkt(7)));
    EXPECT_FALSE(s.enqueue(pkt(7)));
    EXPECT_TRUE(s.enqueue(pkt(8)));
    EXPECT_EQ(s.pending(), 2u);
}

TEST(FairScheduler, ConcurrentProducersLoseNothing) {
    FairScheduler s(16, 1024);
    constexpr int kThreads = 4, kPer = 5000;
    std::atomic<int> done{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([&, t] {
            for (int i = 0; i < kPer; ++i)
                while (!s.enqueue(pkt(static_cast<uint64_t>(t) * 3 + (i % 3), i % 97 == 0))) std::this_thread::yield();
            done.fetch_add(1);
        });
    std::map<uint64_t, int> per_stream;
    int got = 0;
    while (got < kThreads * kPer) {
        if (auto p = s.next()) {
            ++got;
            ++per_stream[p->stream_id];
        } else if (done.load() == kThreads && s.pending() == 0) {
            break;
        }
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(got, kThreads * kPer);
    EXPECT_EQ(s.pending(), 0u);
    EXPECT_EQ(s.enqueued(), static_cast<uint64_t>(kThreads * kPer));
}

// An idle stream keeps its place in the order: the scan still starts at (rotation mod length), so the
// stream after the idle one is reached from two starting places.
TEST(FairScheduler, IdleStreamKeepsItsPlace) {
    FairScheduler s(16, 1024);
    for (uint64_t id = 1; id <= 3; ++id) s.open_stream_queue(id, 1);
    const auto order = s.order_snapshot();
    ASSERT_EQ(order.size(), 3u);
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(s.enqueue(pkt(order[0])));
        ASSERT_TRUE(s.enqueue(pkt(order[2])));
    }
    std::string out;
    for (int i = 0; i < 6; ++i) out += s.next()->stream_id == order[0] ? 'A' : 'C';
    EXPECT_EQ(out, "ACCACC");
}

// Thousands of idle streams cost nothing to the ones that send, and streams that never queue a packet
// are purged once the order has doubled, with the router woken for it.
TEST(FairScheduler, UnusedStreamsArePurgedAsTheOrderGrows) {
    FairScheduler s(1, 1024);
    std::atomic<int> wakes{0};
    s.set_wake([&] { wakes.fetch_add(1); });
    auto held = s.open_stream_queue(5000, 1);
    for (uint64_t id = 1; id < 300; ++id) s.open_stream_queue(id, 1);
    EXPECT_GT(wakes.load(), 0);
    EXPECT_EQ(s.stream_count(), 300u);
    EXPECT_FALSE(s.next());
    // Only the queue still held by a caller stays.
    EXPECT_EQ(s.stream_count(), 1u);
    EXPECT_EQ(s.order_snapshot(), std::vector<uint64_t>{5000});
    EXPECT_EQ(s.stream_weight(5000), 1u);

    for (uint64_t id = 10000; id < 12000; ++id) s.open_stream_queue(id, 1);
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(s.enqueue(pkt(5000)));
        ASSERT_TRUE(s.enqueue(pkt(11999)));
    }
    std::map<uint64_t, int> per_stream;
    for (int i = 0; i < 8; ++i) {
        auto p = s.next();
        ASSERT_TRUE(p);
        ++per_stream[p->stream_id];
    }
    EXPECT_FALSE(s.next());
    EXPECT_EQ(per_stream[5000], 4);
    EXPECT_EQ(per_stream[11999], 4);
    EXPECT_EQ(s.pending(), 0u);
}

// Raising a weight during a round lets the stream send up to its new quota in that round.
TEST(FairScheduler, RaisedWeightAppliesWithinTheRound) {
    FairScheduler s(2, 1024);
    auto [a, b] = ordered_ids(s, 1, 1);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(s.enqueue(pkt(a)));
        ASSERT_TRUE(s.enqueue(pkt(b)));
    }
    std::string out;
    for (int i = 0; i < 4; ++i) out += s.next()->stream_id == a ? 'A' : 'B';
    EXPECT_EQ(out, "ABAB");  // both at their quota of 2
    s.open_stream_queue(b, 2);
    for (int i = 0; i < 2; ++i) out += s.next()->stream_id == a ? 'A' : 'B';
    EXPECT_EQ(out, "ABABBB");  // B sends its two more before the round resets
}
