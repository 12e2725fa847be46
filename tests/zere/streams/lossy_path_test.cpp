// Reliable streams over an impaired path: two started nodes on 127.0.0.1 talk through a seeded UDP
// proxy that loses, duplicates and reorders datagrams in both directions (data, acknowledgements,
// credit grants alike). Every event a send accepted arrives exactly once, and in sequence order the
// events are the sent sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/runtime.hpp"
#include "zere/connect/connect.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/inbound/poll.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/receive/dispatcher.hpp"
#include "zere/streams/control.hpp"
#include "zere/streams/send.hpp"

#include "support/node_pair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/support/lossy_proxy.hpp"

namespace qel::zere::streams {
namespace {

using node::ZereNode;

constexpr uint64_t kLossyStream = 0x10550;
constexpr size_t kLossyEventLen = 1024;
constexpr size_t kLossyEvents = 16384;  // 16 MiB
constexpr size_t kLossyBatch = 7;       // seven 1 KiB events fill one packet

struct PathCase {
    const char* name;
    test::Impairment impairment;
    uint64_t seed;
};

std::pair<uint64_t, uint64_t> lossy_event_key(const std::string& id) {
    const auto colon = id.find(':');
    uint64_t seq = 0, idx = 0;
    std::from_chars(id.data(), id.data() + colon, seq);
    std::from_chars(id.data() + colon + 1, id.data() + id.size(), idx);
    return {seq, idx};
}

// Sends events 0..count-1 (each starting with its index) in batches; counts the accepted ones.
rt::Task<void> send_numbered_batches(StreamSendContext c, StreamHandle h, size_t count,
                                     std::shared_ptr<std::atomic<size_t>> accepted,
                                     std::shared_ptr<std::string> failure) {
    for (size_t i = 0; i < count;) {
        std::vector<Bytes> events;
        for (size_t k = 0; k < kLossyBatch && i + k < count; ++k) {
            std::vector<uint8_t> body(kLossyEventLen, static_cast<uint8_t>(i + k));
            const uint32_t index = static_cast<uint32_t>(i + k);
            std::memcpy(body.data(), &index, sizeof index);
            events.push_back(Bytes(std::move(body)));
        }
        const size_t n = events.size();
        auto r = co_await send_with_retry(c, h, std::move(events), 1'000'000);
        if (!r) {
            *failure = r.error().to_string();
            co_return;
        }
        i += n;
        accepted->fetch_add(n);
    }
}

class LossyPath : public node::test::NodePairTest<::testing::TestWithParam<PathCase>> {};

TEST_P(LossyPath, EveryAcceptedEventArrivesOnceInOrder) {
    const PathCase pc = GetParam();
    ASSERT_TRUE(make_nodes({.seed_a = 0x71, .seed_b = 0x72, .steady = true}));
    test::LossyProxy proxy(b_->local_addr(), pc.impairment, pc.seed);

    // A reaches B only through the proxy.
    SocketAddr seen;
    ASSERT_TRUE(pair_via(proxy.a_side(), &seen));
    ASSERT_EQ(seen, proxy.b_side());
    start();

    const StreamConfig config{65536, 1, true, false};
    const auto ctx = StreamSendContext::from_node(*a_);
    ASSERT_TRUE(open_stream(StreamSendContext::from_node(*b_), a_->node_id(), kLossyStream, config, 4096));
    auto handle = open_stream(ctx, b_->node_id(), kLossyStream, config, 4096);
    ASSERT_TRUE(handle);

    proxy.impair.store(true);
    auto accepted = std::make_shared<std::atomic<size_t>>(0);
    auto failure = std::make_shared<std::string>();
    auto sending = rt::spawn(rt_->handle(), send_numbered_batches(ctx, *handle, kLossyEvents, accepted, failure));

    const uint16_t shard = static_cast<uint16_t>(receive::inbound_shard_index(kLossyStream, b_->config().num_shards));
    std::map<std::pair<uint64_t, uint64_t>, uint32_t> received;
    size_t duplicates = 0;
    // Above the kit's bound: the whole transfer over the impaired path, every loss resent on real timers.
    const bool all = node::test::eventually(
        [&] {
        for (auto& e : inbound::poll_shard(*b_->streams(), shard, 1024).events) {
            uint32_t index = 0;
            std::memcpy(&index, e.raw.data(), sizeof index);
            if (!received.emplace(lossy_event_key(e.id), index).second) ++duplicates;
        }
        return received.size() >= kLossyEvents || (!failure->empty() && received.size() >= accepted->load());
        },
        std::chrono::seconds(120));
    (void)rt::block_on(rt_->handle(), std::move(sending).join());
    proxy.impair.store(false);

    EXPECT_TRUE(failure->empty()) << *failure;
    EXPECT_TRUE(all) << "received " << received.size() << " of " << accepted->load() << " accepted";
    EXPECT_EQ(accepted->load(), kLossyEvents);
    EXPECT_EQ(duplicates, 0u);
    // In sequence order the events are 0, 1, 2, ...: nothing lost, repeated or out of place.
    uint32_t next = 0;
    for (const auto& [key_, index] : received) {
        ASSERT_EQ(index, next) << "at packet " << key_.first << " event " << key_.second;
        ++next;
    }
    EXPECT_GT(proxy.lost.load(), 0u);
    EXPECT_EQ(count(*a_->streams()->stream_control_counters, ControlCounter::ResetsSent), 0u);
}

// A reliable stream closed and re-opened under the same id while the reset that tells the peer of
// the close is lost on the way, the new incarnation sending more than the old one did: a receiver
// still holding the old incarnation would take the new one's first packets for duplicates (and
// acknowledge them) and deliver the rest as the old one's continuation. The close is confirmed
// before the new incarnation sends, so every event after the re-open arrives once, in order.
class LossyReopen : public node::test::NodePairTest<> {
protected:
    static constexpr uint64_t kStream = 0x5e1;

    void SetUp() override {
        ASSERT_TRUE(make_nodes({.seed_a = 0x73, .seed_b = 0x74, .steady = true}));
        proxy_ = std::make_unique<test::LossyProxy>(b_->local_addr(), test::Impairment{}, 7);
        ASSERT_TRUE(pair_via(proxy_->a_side()));
        start();
        shard_ = static_cast<uint16_t>(receive::inbound_shard_index(kStream, b_->config().num_shards));
    }

    StreamSendContext ctx() const { return StreamSendContext::from_node(*a_); }
    void poll() {
        for (auto& e : inbound::poll_shard(*b_->streams(), shard_, 256).events) {
            uint32_t i = 0;
            std::memcpy(&i, e.raw.data(), sizeof i);
            got_.emplace_back(lossy_event_key(e.id), i);
        }
    }
    bool received(size_t n) {
        // Above the kit's bound: the events over the impaired path, every loss resent on real timers.
        return node::test::eventually(
            [&] {
            poll();
            return got_.size() >= n;
            },
            std::chrono::seconds(30));
    }
    // Events `from`..`to`-1, one per send, each starting with its number.
    void send_range(const StreamHandle& h, uint32_t from, uint32_t to) {
        for (uint32_t i = from; i < to; ++i) {
            std::vector<uint8_t> body(16, 0);
            std::memcpy(body.data(), &i, sizeof i);
            std::vector<Bytes> events{Bytes(std::move(body))};
            auto sent = rt::block_on(rt_->handle(), send_with_retry(ctx(), h, std::move(events), 10'000));
            ASSERT_TRUE(sent && *sent) << i << ": " << (sent ? sent->error().to_string() : "");
        }
    }
    // The old incarnation: 10 events, delivered and acknowledged.
    void first_incarnation() {
        auto first = open_stream(ctx(), b_->node_id(), kStream, config_, 4096);
        ASSERT_TRUE(first);
        send_range(*first, 0, 10);
        ASSERT_TRUE(received(10));
        auto session = peer_session(ctx(), b_->node_id());
        ASSERT_TRUE(session);
        ASSERT_TRUE(node::test::eventually([&] { return !session->streams().has_unacked(); }));
        got_.clear();
    }
    // A reliable stream hands each packet over as it arrives (a resent one after those behind it), so
    // the events are checked in sequence order: once each, none missing, none out of place.
    void expect_in_order(uint32_t first, uint32_t count) {
        ASSERT_EQ(got_.size(), count);
        auto by_sequence = got_;
        std::sort(by_sequence.begin(), by_sequence.end());
        for (uint32_t i = 0; i < count; ++i) {
            if (i > 0) {
                ASSERT_NE(by_sequence[i].first, by_sequence[i - 1].first) << "delivered twice";
            }
            ASSERT_EQ(by_sequence[i].second, first + i) << "at " << i;
        }
    }

    std::unique_ptr<test::LossyProxy> proxy_;
    const StreamConfig config_{65536, 1, true, false};
    uint16_t shard_ = 0;
    std::vector<std::pair<std::pair<uint64_t, uint64_t>, uint32_t>> got_;  // (sequence, index in packet), event
};

// A reliable stream closed and re-opened under the same id while the reset that tells the peer of
// the close is lost on the way, the new incarnation sending more than the old one did: a receiver
// still holding the old incarnation would take the new one's first packets for duplicates (and
// acknowledge them) and deliver the rest as the old one's continuation. The close is confirmed
// before the new incarnation sends, so every event after the re-open arrives once, in order.
TEST_F(LossyReopen, LostResetThenALongerIncarnationDeliversEverything) {
    first_incarnation();
    // The close's reset is lost; the new incarnation sends 30 times as much as the old one.
    proxy_->drop_subprotocol.store(kStreamResetId);
    proxy_->drop_next.store(1);
    close_stream(ctx(), b_->node_id(), kStream);
    auto second = open_stream(ctx(), b_->node_id(), kStream, config_, 4096);
    ASSERT_TRUE(second);
    send_range(*second, 1000, 1300);
    EXPECT_TRUE(received(300)) << got_.size() << " of 300 events after the re-open";
    EXPECT_EQ(proxy_->dropped_named.load(), 1u);
    EXPECT_GE(count(*a_->streams()->stream_control_counters, ControlCounter::ResetsSent), 2u);
    expect_in_order(1000, 300);
}

// The first reset of the close is held on the path and arrives only after the new incarnation's
// packets (its resend closed the old incarnation and was confirmed): the late copy is confirmed again
// but closes nothing, and every event of the new incarnation arrives once, in order.
TEST_F(LossyReopen, LateCopyOfTheOldResetLeavesTheNewIncarnationOpen) {
    first_incarnation();
    proxy_->hold_named.store(true);
    proxy_->drop_subprotocol.store(kStreamResetId);
    proxy_->drop_next.store(1);
    close_stream(ctx(), b_->node_id(), kStream);
    auto second = open_stream(ctx(), b_->node_id(), kStream, config_, 4096);
    ASSERT_TRUE(second);
    send_range(*second, 1000, 1100);
    ASSERT_TRUE(received(100)) << got_.size() << " of 100 events before the late reset";

    const auto& counters = *b_->streams()->stream_control_counters;
    const uint64_t resets = count(counters, ControlCounter::ResetsReceived);
    proxy_->release_named();
    ASSERT_TRUE(node::test::eventually([&] { return count(counters, ControlCounter::ResetsReceived) == resets + 1; }));
    auto session = peer_session(StreamSendContext::from_node(*b_), a_->node_id());
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->streams().get(kStream)) << "the late reset closed the new incarnation";

    send_range(*second, 1100, 1300);
    EXPECT_TRUE(received(300)) << got_.size() << " of 300 events after the re-open";
    EXPECT_EQ(proxy_->released_named.load(), 1u);
    expect_in_order(1000, 300);
}

INSTANTIATE_TEST_SUITE_P(Seeds, LossyPath,
                         ::testing::Values(PathCase{"Loss5Seed1", {50, 0, 0}, 1}, PathCase{"Loss5Seed2", {50, 0, 0}, 2},
                                           PathCase{"Loss20Seed1", {200, 0, 0}, 1},
                                           PathCase{"Loss20Seed2", {200, 0, 0}, 2},
                                           PathCase{"Mixed5Seed1", {50, 50, 50}, 1},
                                           PathCase{"Mixed5Seed2", {50, 50, 50}, 2},
                                           PathCase{"Mixed20Seed3", {200, 50, 50}, 3}),
                         [](const ::testing::TestParamInfo<PathCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace qel::zere::streams
