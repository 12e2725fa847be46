// Transfers over one stream between two started nodes on 127.0.0.1, with the stream layer as node
// construction and start install it: 64 MiB reliable and fire-and-forget with the default window, and
// 16 MiB reliable with a seeded 1 % and 5 % of the stream's data packets lost on arrival, stay
// byte-exact at the receiver (BLAKE3 of both ends) with credit flowing back about once per quarter
// window. A consumer that stops polling stalls the sender at one window without loss; polling again
// completes the transfer. A bus batch pushed to a peer's address lands in the peer's inbound shard.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crypto/blake3.hpp"
#include "runtime/runtime.hpp"
#include "zere/connect/connect.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/inbound/poll.hpp"
#include "zere/inbound/push.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/receive/dispatcher.hpp"
#include "zere/streams/control.hpp"
#include "zere/streams/credit.hpp"
#include "zere/streams/send.hpp"

#include "support/node_pair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/support/seeds.hpp"
#include "zere/support/stream_bytes.hpp"

namespace qel::zere::streams {
namespace {

using node::ZereNode;
using node::test::eventually;

struct TransferCase {
    const char* name;
    bool reliable;
    uint32_t loss_per_mille;
    size_t total;
    uint32_t window;
    // Events per send call; a call of more than 8 large packets is sealed in turns of 4, the later
    // turns leaving together once sealed.
    size_t batch = 8;
};

constexpr uint64_t kStream = 0x5252;
constexpr size_t kEventLen = 8000;

// Loses a seeded share of one stream's data packets before the node's own bookkeeping sees them, as
// if they never arrived (no acknowledgement, so the sender has to resend them).
struct LossyBookkeeping final : receive::StreamBookkeeping {
    uint64_t stream_id;
    uint32_t per_mille;
    std::shared_ptr<receive::StreamBookkeeping> inner;
    std::mutex mu;
    std::mt19937_64 rng;
    std::atomic<uint64_t> dropped{0};
    LossyBookkeeping(uint64_t id, uint32_t pm, uint64_t seed) : stream_id(id), per_mille(pm), rng(seed) {}
    bool admit(const receive::StreamDataPacket& p) override {
        if (p.header->stream_id() == stream_id) {
            std::lock_guard lock(mu);
            if (rng() % 1000 < per_mille) {
                dropped.fetch_add(1);
                return false;
            }
        }
        return inner ? inner->admit(p) : true;
    }
};

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v[i] = static_cast<uint8_t>(x);
    }
    return v;
}

// "<packet sequence>:<event index>" as a sortable key.
std::pair<uint64_t, uint64_t> event_key(const std::string& id) {
    const auto colon = id.find(':');
    uint64_t seq = 0, idx = 0;
    std::from_chars(id.data(), id.data() + colon, seq);
    std::from_chars(id.data() + colon + 1, id.data() + id.size(), idx);
    return {seq, idx};
}

class TwoNodes : public node::test::NodePairTest<> {
protected:
    void SetUp() override {
        ASSERT_TRUE(make_nodes({.seed_a = 0x61, .seed_b = 0x62}));
        // Construction installed the stream bookkeeping; no test installs the control senders.
        ASSERT_FALSE(b_->receive()->stream_bookkeeping.empty());
        ASSERT_TRUE(pair());
    }
};

class StreamTransfer : public TwoNodes, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(StreamTransfer, ByteExact) {
    const TransferCase tc = GetParam();
    std::shared_ptr<LossyBookkeeping> lossy;
    if (tc.loss_per_mille > 0) {
        lossy = std::make_shared<LossyBookkeeping>(kStream, tc.loss_per_mille, 0x5eed5);
        lossy->inner = b_->receive()->stream_bookkeeping.get();
        b_->receive()->stream_bookkeeping.install(lossy);
    }
    node::start_arc(a_);
    node::start_arc(b_);

    const StreamConfig config{tc.window, 1, tc.reliable, false};
    const auto ctx = StreamSendContext::from_node(*a_);
    auto opened = open_stream(StreamSendContext::from_node(*b_), a_->node_id(), kStream, config, 4096);
    ASSERT_TRUE(opened) << opened.error().to_string();
    auto handle = open_stream(ctx, b_->node_id(), kStream, config, 4096);
    ASSERT_TRUE(handle) << handle.error().to_string();

    const std::vector<uint8_t> data = pattern(tc.total);
    auto failure = std::make_shared<std::string>();
    auto sending = rt::spawn(rt_->handle(), zere::test::send_bytes(ctx, *handle, &data, kEventLen, tc.batch, failure));

    // The consumer: polls the stream's shard, which reports each taken event consumed (and so lets
    // credit flow back), and keeps the events by packet sequence and index.
    const uint16_t shard = static_cast<uint16_t>(receive::inbound_shard_index(kStream, b_->config().num_shards));
    std::map<std::pair<uint64_t, uint64_t>, Bytes> received;
    size_t bytes = 0, duplicates = 0;
    // Above the kit's bound: the whole transfer, every loss resent on the nodes' real timers.
    const bool done = node::test::eventually(
        [&] {
        auto polled = inbound::poll_shard(*b_->streams(), shard, 256);
        for (auto& e : polled.events) {
            const size_t n = e.raw.size();
            if (!received.emplace(event_key(e.id), std::move(e.raw)).second)
                ++duplicates;
            else
                bytes += n;
        }
        return bytes >= tc.total;
        },
        std::chrono::seconds(60));
    (void)rt::block_on(rt_->handle(), std::move(sending).join());
    // A reset means the sender gave up on a packet (its retransmissions ran out): the counts tell that
    // apart from a lost session.
    const auto resets = [&] {
        return " (stream resets sent " +
               std::to_string(count(*a_->streams()->stream_control_counters, ControlCounter::ResetsSent)) +
               ", received " +
               std::to_string(count(*b_->streams()->stream_control_counters, ControlCounter::ResetsReceived)) + ")";
    };
    ASSERT_TRUE(failure->empty()) << *failure << resets();
    ASSERT_TRUE(done) << "received " << bytes << " of " << tc.total << " bytes" << resets();
    EXPECT_EQ(duplicates, 0u);

    std::vector<uint8_t> joined;
    joined.reserve(tc.total);
    for (const auto& [key, payload] : received)
        joined.insert(joined.end(), payload.span().begin(), payload.span().end());
    ASSERT_EQ(joined.size(), tc.total);
    EXPECT_EQ(crypto::blake3_hash(std::span<const uint8_t>(joined)),
              crypto::blake3_hash(std::span<const uint8_t>(data)));

    auto tx = stream_stats(ctx, b_->node_id(), kStream);
    ASSERT_TRUE(tx);
    EXPECT_GT(tx->credit_grants_received, 0u);
    if (!lossy) {
        // At most about one grant per quarter window of consumption (the heartbeat tick adds a few),
        // never fewer than one per receive window, or the sender would have stalled. A reliable
        // stream's receive window may grow past its starting one, by at most the per-stream cap (a
        // grown window is granted an eighth of its growth at a time, so a fast consumer needs far
        // fewer grants than one per starting window).
        const uint64_t cost = tc.total / kEventLen * (4 + kEventLen) + tc.total / (kEventLen * 1) * 84;
        const uint64_t widest = tc.reliable ? tc.window + kStreamCreditCap : tc.window;
        EXPECT_GE(tx->credit_grants_received, cost / widest);
        EXPECT_LE(tx->credit_grants_received, cost / (tc.window / 4) + 64);
    }
    EXPECT_EQ(count(*b_->streams()->stream_control_counters, ControlCounter::ResetsReceived), 0u);
    if (lossy) {
        EXPECT_GT(lossy->dropped.load(), 0u);
        EXPECT_GT(count(*b_->streams()->stream_control_counters, ControlCounter::NacksSent), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamTransfer,
                         ::testing::Values(TransferCase{"Reliable64MiB", true, 0, size_t{64} << 20, 65536},
                                           TransferCase{"ReliablePerMille10", true, 10, size_t{16} << 20, 262144},
                                           TransferCase{"ReliablePerMille50", true, 50, size_t{16} << 20, 262144},
                                           // Flushes of up to 30 packets: turns 4 + ... + 2, not a multiple of 4.
                                           TransferCase{"ReliableBatchesOf30PerMille10", true, 10, size_t{16} << 20,
                                                        262144, 30},
                                           // Nothing resends a fire-and-forget packet: the default window stays
                                           // well within what the node's socket receive buffer holds of a burst.
                                           TransferCase{"FireAndForget64MiB", false, 0, size_t{64} << 20, 65536}),
                         [](const ::testing::TestParamInfo<TransferCase>& p) { return std::string(p.param.name); });

// The sender's node stops while a bulk transfer runs (its batches sealed on the crypto workers while
// the batch before is in the kernel, the receiver opening its datagrams the same way): the send ends
// with an error instead of waiting or touching a batch that is gone, and what arrived is an exact
// prefix of the data, in order and without a gap.
TEST_F(TwoNodes, ABulkTransferStoppedMidwayEndsAndLeavesAnExactPrefix) {
    node::start_arc(a_);
    node::start_arc(b_);
    const StreamConfig config{1u << 20, 1, true, false};
    const auto ctx = StreamSendContext::from_node(*a_);
    ASSERT_TRUE(open_stream(StreamSendContext::from_node(*b_), a_->node_id(), kStream, config, 4096));
    auto handle = open_stream(ctx, b_->node_id(), kStream, config, 4096);
    ASSERT_TRUE(handle) << handle.error().to_string();
    const std::vector<uint8_t> data = pattern(size_t{128} << 20);
    auto failure = std::make_shared<std::string>();
    auto sending = rt::spawn(rt_->handle(), zere::test::send_bytes(ctx, *handle, &data, kEventLen, 32, failure));

    const uint16_t shard = static_cast<uint16_t>(receive::inbound_shard_index(kStream, b_->config().num_shards));
    std::map<std::pair<uint64_t, uint64_t>, Bytes> received;
    size_t bytes = 0;
    auto poll = [&] {
        auto polled = inbound::poll_shard(*b_->streams(), shard, 256);
        for (auto& e : polled.events) {
            bytes += e.raw.size();
            received.emplace(event_key(e.id), std::move(e.raw));
        }
    };
    // Above the kit's bound: the whole transfer, every loss resent on the nodes' real timers.
    ASSERT_TRUE(eventually(
        [&] {
        poll();
        return bytes >= (size_t{4} << 20);
        },
        std::chrono::seconds(60)));
    (void)rt::block_on(rt_->handle(), node::shutdown(*a_));
    const auto stopped = std::chrono::steady_clock::now();
    (void)rt::block_on(rt_->handle(), std::move(sending).join());
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(10));
    EXPECT_FALSE(failure->empty()) << "the send ran to its end after its node stopped";
    for (int i = 0; i < 20; ++i) {
        poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // reads on after the stop: nothing more may arrive
    }
    std::vector<uint8_t> joined;
    for (const auto& [key, payload] : received)
        joined.insert(joined.end(), payload.span().begin(), payload.span().end());
    ASSERT_LT(joined.size(), data.size());
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), data.begin())) << "received " << joined.size() << " bytes";
}

// Sends `count` events of `len` bytes, one per call, each starting with its index.
rt::Task<void> send_numbered(StreamSendContext c, StreamHandle h, size_t len, size_t count,
                             std::shared_ptr<std::atomic<size_t>> sent, std::shared_ptr<std::string> failure) {
    for (size_t i = 0; i < count; ++i) {
        std::vector<uint8_t> body(len, static_cast<uint8_t>(i));
        std::memcpy(body.data(), &i, sizeof i);
        std::vector<Bytes> events;
        events.push_back(Bytes::copy_from(std::span<const uint8_t>(body)));
        auto r = co_await send_with_retry(c, h, std::move(events), 100000);
        if (!r) {
            *failure = r.error().to_string();
            co_return;
        }
        sent->fetch_add(1);
    }
}

// A sender running into a consumer that stopped polling: it is held at one window (back-pressure
// counted, the rest of the data waiting on the sender's side), nothing is lost, and polling again
// lets the transfer finish.
TEST_F(TwoNodes, ConsumerThatStopsPollingHoldsTheSenderAtOneWindow) {
    node::start_arc(a_);
    node::start_arc(b_);
    constexpr uint32_t kWindow = 65536;
    constexpr size_t kLen = 1000, kCount = 1000;  // about 1 MB: many windows
    const StreamConfig config{kWindow, 1, false, false};
    const auto ctx = StreamSendContext::from_node(*a_);
    ASSERT_TRUE(open_stream(StreamSendContext::from_node(*b_), a_->node_id(), kStream, config, 4096));
    auto handle = open_stream(ctx, b_->node_id(), kStream, config, 4096);
    ASSERT_TRUE(handle);
    auto sent = std::make_shared<std::atomic<size_t>>(0);
    auto failure = std::make_shared<std::string>();
    auto sending = rt::spawn(rt_->handle(), send_numbered(ctx, *handle, kLen, kCount, sent, failure));

    // No poll: the sender runs out of credit after one window and keeps hitting back-pressure.
    ASSERT_TRUE(eventually([&] {
        auto tx = stream_stats(ctx, b_->node_id(), kStream);
        return tx && tx->backpressure_events >= 3;
    }));
    auto rx = b_->peers()->peers->with(a_->node_id(), [](const peers::PeerInfo& p) { return p.session; });
    ASSERT_TRUE(rx && *rx);
    auto state = (*rx)->streams().get(kStream);
    ASSERT_TRUE(state);
    const size_t held = sent->load();
    const uint64_t per_event = consumed_cost(kLen, true);  // one event per packet
    EXPECT_LT(held, kCount);
    EXPECT_LE(held * per_event, kWindow);
    EXPECT_GT(held * per_event, kWindow - per_event);
    EXPECT_TRUE(eventually([&] { return state->inbound_pending.load() == held; }));
    EXPECT_EQ(stream_stats(ctx, b_->node_id(), kStream)->credit_grants_received, 0u);

    // Polling again: every event arrives once, in order.
    const uint16_t shard = static_cast<uint16_t>(receive::inbound_shard_index(kStream, b_->config().num_shards));
    size_t next = 0;
    bool in_order = true;
    ASSERT_TRUE(eventually([&] {
        for (auto& e : inbound::poll_shard(*b_->streams(), shard, 64).events) {
            size_t i = 0;
            std::memcpy(&i, e.raw.data(), sizeof i);
            in_order = in_order && i == next && e.raw.size() == kLen;
            ++next;
        }
        return next >= kCount;
    }));
    (void)rt::block_on(rt_->handle(), std::move(sending).join());
    EXPECT_TRUE(failure->empty()) << *failure;
    EXPECT_TRUE(in_order);
    EXPECT_EQ(next, kCount);
    EXPECT_EQ(state->inbound_pending.load(), 0u);
    EXPECT_GT(stream_stats(ctx, b_->node_id(), kStream)->credit_grants_received, 0u);
}

// A reliable packet that arrives while its stream's unpolled events fill the receiver's bound is
// refused without being acknowledged: the sender sends it again, and once the consumer has room it is
// delivered. (Recorded first and refused after, it was acknowledged and lost.)
TEST_F(TwoNodes, AReliablePacketRefusedForRoomIsSentAgainNotLost) {
    node::start_arc(a_);
    node::start_arc(b_);
    const StreamConfig config{65536, 1, true, false};
    const auto ctx = StreamSendContext::from_node(*a_);
    ASSERT_TRUE(open_stream(StreamSendContext::from_node(*b_), a_->node_id(), kStream, config, 4096));
    auto handle = open_stream(ctx, b_->node_id(), kStream, config, 4096);
    ASSERT_TRUE(handle);
    auto rx = b_->peers()->peers->with(a_->node_id(), [](const peers::PeerInfo& p) { return p.session; });
    ASSERT_TRUE(rx && *rx);
    auto state = (*rx)->streams().get(kStream);
    ASSERT_TRUE(state);
    // A consumer that fell behind by the whole bound.
    state->inbound_bytes.store(node::kInboundStreamFloorBytes);

    std::vector<Bytes> events;
    events.push_back(Bytes::from_string("kept"));
    ASSERT_TRUE(rt::block_on(rt_->handle(), send_with_retry(ctx, *handle, std::move(events), 100)));
    ASSERT_TRUE(eventually([&] { return b_->receive()->counters.inbound_refused.load() > 0; }));
    {
        std::lock_guard lock(state->mutex);
        EXPECT_EQ(state->reliability->expected(), 0u) << "a refused packet was recorded as received";
    }

    state->inbound_bytes.store(0);  // the consumer caught up
    const uint16_t shard = static_cast<uint16_t>(receive::inbound_shard_index(kStream, b_->config().num_shards));
    std::vector<std::string> got;
    ASSERT_TRUE(eventually([&] {
        for (auto& e : inbound::poll_shard(*b_->streams(), shard, 16).events)
            got.emplace_back(reinterpret_cast<const char*>(e.raw.data()), e.raw.size());
        return !got.empty();
    })) << "the refused packet never came again";
    EXPECT_EQ(got, std::vector<std::string>{"kept"});
}

// A sender whose window is smaller than the receiver's grant step (a receive state made on arrival
// at the default 64 KiB, whose step is 16 KiB, beside a sender's 8 KiB) stops short of every step.
// Its credit comes back as the reader consumes, not on the heartbeat tick: with hour-long heartbeats
// the whole transfer still passes, fire-and-forget and reliable alike.
TEST(SmallSenderWindow, CreditReturnsAsTheReaderConsumesWithoutHeartbeats) {
    for (const bool reliable : {false, true}) {
        SCOPED_TRACE(reliable ? "reliable" : "fire-and-forget");
        auto rt = node::test::make_runtime(2);
        auto make = [&](uint8_t seed_byte) {
            auto cfg = node::test::loopback_config();
            cfg.heartbeat_interval = node::Duration::from_secs(3600);
            auto made = ZereNode::create(node::test::seeded_keypair(seed_byte), std::move(cfg), rt->handle());
            EXPECT_TRUE(made) << made.error().to_string();
            return made ? std::move(*made) : nullptr;
        };
        auto a = make(0x71), b = make(0x72);
        ASSERT_TRUE(a && b);
        ASSERT_TRUE(node::test::pair_nodes(*rt, *b, *a));
        node::start_arc(a);
        node::start_arc(b);
        constexpr uint32_t kWindow = 8192;
        constexpr size_t kLen = 1000, kCount = 300;  // about 330 KB: 40 sender windows
        const auto ctx = StreamSendContext::from_node(*a);
        // Only the sender opens: the receiver's state is made by the first packet.
        auto handle = open_stream(ctx, b->node_id(), kStream, StreamConfig{kWindow, 1, reliable, false}, 4096);
        ASSERT_TRUE(handle) << handle.error().to_string();
        auto sent = std::make_shared<std::atomic<size_t>>(0);
        auto failure = std::make_shared<std::string>();
        auto sending = rt::spawn(rt->handle(), send_numbered(ctx, *handle, kLen, kCount, sent, failure));

        const uint16_t shard = static_cast<uint16_t>(receive::inbound_shard_index(kStream, b->config().num_shards));
        size_t next = 0;
        bool in_order = true;
        const bool done = eventually([&] {
            for (auto& e : inbound::poll_shard(*b->streams(), shard, 64).events) {
                size_t i = 0;
                std::memcpy(&i, e.raw.data(), sizeof i);
                in_order = in_order && i == next;
                ++next;
            }
            return next >= kCount;
        });
        EXPECT_TRUE(done) << "received " << next << " of " << kCount << " events, sent " << sent->load();
        for (auto* n : {&a, &b}) (void)rt::block_on(rt->handle(), node::shutdown(**n));
        (void)rt::block_on(rt->handle(), std::move(sending).join());
        EXPECT_TRUE(in_order);
        if (done) {
            EXPECT_TRUE(failure->empty()) << *failure;
        }
    }
}

// push_to: the batch's events go on the stream whose id is the batch's shard id and land in that
// stream's inbound shard at the peer, in order; no credit is charged.
TEST_F(TwoNodes, PushToSendsABatchIntoThePeersShard) {
    node::start_arc(a_);
    node::start_arc(b_);
    const auto ctx = StreamSendContext::from_node(*a_);
    auto batch = std::make_shared<EventBatch>();
    batch->shard_id = 2;
    // 1000 events of 100 bytes: 77 to a packet (an event joins while L + n + 4 < 8109), 13 packets.
    // Nothing holds a pushed burst back, so it stays within what the peer's socket buffer takes.
    for (uint32_t i = 0; i < 1000; ++i) {
        std::vector<uint8_t> body(100, 0);
        std::memcpy(body.data(), &i, sizeof i);
        batch->events.push_back(Event{Bytes::copy_from(std::span<const uint8_t>(body)), i, 2});
    }
    auto pushed = rt::block_on(rt_->handle(), inbound::push_to(ctx, b_->local_addr(), batch));
    ASSERT_TRUE(pushed && *pushed) << (pushed && !*pushed ? pushed->error().to_string() : "");

    const uint16_t shard = static_cast<uint16_t>(receive::inbound_shard_index(2, b_->config().num_shards));
    std::vector<StoredEvent> got;
    ASSERT_TRUE(eventually([&] {
        for (auto& e : inbound::poll_shard(*b_->streams(), shard, 1000).events) got.push_back(std::move(e));
        return got.size() >= 1000;
    })) << got.size();
    ASSERT_EQ(got.size(), 1000u);
    for (uint32_t i = 0; i < 1000; ++i) {
        uint32_t v = 0;
        std::memcpy(&v, got[i].raw.data(), sizeof v);
        ASSERT_EQ(v, i);
        ASSERT_EQ(got[i].shard_id, shard);
    }
    EXPECT_EQ(got.front().id, "0:0");
    EXPECT_EQ(got[77].id, "1:0");
    EXPECT_EQ(got.back().id, "12:75");
    auto tx = stream_stats(ctx, b_->node_id(), 2);
    ASSERT_TRUE(tx);
    EXPECT_EQ(tx->tx_seq, 13u);
    EXPECT_EQ(tx->backpressure_events, 0u);
}

TEST_F(TwoNodes, PushToRefusals) {
    node::start_arc(a_);
    node::start_arc(b_);
    const auto ctx = StreamSendContext::from_node(*a_);
    auto push = [&](SocketAddr to, std::vector<size_t> sizes) {
        auto batch = std::make_shared<EventBatch>();
        batch->shard_id = 1;
        for (size_t n : sizes) batch->events.push_back(Event{Bytes::copy_from(std::vector<uint8_t>(n, 7)), 0, 1});
        auto r = rt::block_on(rt_->handle(), inbound::push_to(ctx, to, batch));
        EXPECT_TRUE(r.has_value());
        return r ? *r : Result<void, AdapterError>{};
    };
    // An address without a direct session.
    auto unknown = push(SocketAddr::loopback_v4(9), {10});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, AdapterError::Kind::Connection);
    EXPECT_EQ(unknown.error().to_string(), "connection error: unknown peer");
    // An event no packet carries refuses the batch before anything leaves.
    auto too_large = push(b_->local_addr(), {10, 8105});
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().kind, AdapterError::Kind::Fatal);
    EXPECT_FALSE(stream_stats(ctx, b_->node_id(), 1) && stream_stats(ctx, b_->node_id(), 1)->tx_seq > 0);
    // An empty batch and a batch of exactly the largest event go.
    EXPECT_TRUE(push(b_->local_addr(), {}));
    EXPECT_TRUE(push(b_->local_addr(), {8104}));
    EXPECT_EQ(stream_stats(ctx, b_->node_id(), 1)->tx_seq, 1u);
    // A partitioned peer: ok, nothing sent.
    a_->receive()->suppressed_addrs.insert(b_->local_addr());
    EXPECT_TRUE(push(b_->local_addr(), {10}));
    EXPECT_EQ(stream_stats(ctx, b_->node_id(), 1)->tx_seq, 1u);
}

}  // namespace
}  // namespace qel::zere::streams
