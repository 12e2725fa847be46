// Stream lifetimes between two started nodes.
// - A stream that only receives stays alive as long as it carries data: with the idle time-out cut to
//   300 ms (sweeps every 100 ms) events stream one way for four time-outs; the receiving end keeps one
//   state the whole time and every event arrives.
//   The same for a channel subscriber receiving publishes. These run on the simulated network and a
//   manual clock, which the test moves on 25 ms per event.
// - A stream closed and re-opened under the same id delivers everything sent after the re-open, also
//   when the peer missed the close, and when the close was a give-up during a cut (on the simulated
//   network and the manual clock).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/runtime.hpp"
#include "zere/channel/handler_table.hpp"
#include "zere/channel/publish.hpp"
#include "zere/channel/publish_frame.hpp"
#include "zere/channel/token_chain.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/inbound/poll.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/peers/peer_lives.hpp"
#include "zere/receive/dispatcher.hpp"
#include "zere/streams/send.hpp"
#include "zere/wire/scheduler.hpp"
#include "zere/wire/sim_transport.hpp"
#include "zere/wire/stream_table.hpp"

#include "support/node_pair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/support/sim_mesh.hpp"

namespace qel::zere::streams {
namespace {

using node::ZereNode;

// Two nodes on the simulated network, the node clock driven by the test; `tune` adjusts each node's
// configuration.
template <class Param>
class SimPair : public node::test::NodePairTest<::testing::TestWithParam<Param>> {
protected:
    virtual void tune(node::ZereNodeConfig&) {}
    // Makes a_ and b_ from the two seed bytes on the simulated network, pairs them and starts both.
    bool start_pair(uint8_t seed_a, uint8_t seed_b) {
        node::test::PairSettings settings{.seed_a = seed_a, .seed_b = seed_b, .steady = true, .clock = sim_.clock};
        settings.tweak = [&](node::ZereNodeConfig& c) {
            c.bind_addr = sim_.next_addr();
            tune(c);
        };
        settings.hooks = [&](uint8_t) { return sim_.hooks(); };
        if (!this->make_nodes(settings) || !this->pair()) return false;
        this->start();
        return true;
    }
    zere::test::SimMesh sim_{this->rt_->handle()};
};

class LongLivedStream : public SimPair<bool> {
protected:
    void tune(node::ZereNodeConfig& c) override {
        c.heartbeat_interval = node::Duration::from_millis(100);
        c.maintenance_duration = node::Duration::from_millis(300);
    }
    // The node time between two events (the test moves the clock on by it).
    static constexpr auto kGap = std::chrono::milliseconds(25);
};

TEST_P(LongLivedStream, ReceivingEndOutlivesTheIdleTimeout) {
    const bool reliable = GetParam();
    constexpr uint64_t kStream = 0x4c4c;
    constexpr uint32_t kCount = 48;  // one every 25 ms: 1.2 s, four idle time-outs
    ASSERT_TRUE(start_pair(0x31, 0x32));

    const auto ctx = StreamSendContext::from_node(*a_);
    auto handle = open_stream(ctx, b_->node_id(), kStream, StreamConfig{65536, 1, reliable, false}, 4096);
    ASSERT_TRUE(handle);
    const uint16_t shard = static_cast<uint16_t>(receive::inbound_shard_index(kStream, b_->config().num_shards));
    auto rx_session = peer_session(StreamSendContext::from_node(*b_), a_->node_id());
    ASSERT_TRUE(rx_session);

    std::set<uint32_t> got;
    std::shared_ptr<StreamState> first_state;
    auto poll = [&] {
        for (auto& e : inbound::poll_shard(*b_->streams(), shard, 64).events) {
            uint32_t i = 0;
            std::memcpy(&i, e.raw.data(), sizeof i);
            got.insert(i);
        }
    };
    for (uint32_t i = 0; i < kCount; ++i) {
        std::vector<uint8_t> body(32, 0);
        std::memcpy(body.data(), &i, sizeof i);
        std::vector<Bytes> events{Bytes(std::move(body))};
        auto sent = sim_.run(*rt_, send_with_retry(ctx, *handle, std::move(events), 100));
        ASSERT_TRUE(sent && *sent) << i << ": " << (sent ? sent->error().to_string() : "");
        sim_.step(kGap);
        poll();
        auto state = rx_session->streams().get(kStream);
        if (!first_state) first_state = state;
        ASSERT_EQ(state, first_state) << "the receiving state was replaced after event " << i;
    }
    EXPECT_TRUE(sim_.advance_until(
        [&] {
        poll();
        return got.size() == kCount;
        },
        kGap, std::chrono::seconds(5)))
        << got.size() << " of " << kCount;
    EXPECT_FALSE(rx_session->streams().recently_closed(kStream));
    ASSERT_TRUE(first_state);
    EXPECT_EQ(first_state->rx_seq.load(), kCount);

    // Once traffic stops, the sweep still reclaims the idle stream.
    EXPECT_TRUE(sim_.advance_until([&] { return !rx_session->streams().get(kStream); }, kGap, std::chrono::seconds(5)));
}

// The same for channel publishes: subscriber B keeps receiving A's frames for four idle time-outs.
struct ChannelInbox final : channel::ChannelFrameSink {
    std::mutex mu;
    std::set<std::string> frames;
    void on_frame(const channel::ChannelFrame& f) override {
        std::lock_guard lock(mu);
        frames.emplace(f.event.bytes.begin(), f.event.bytes.end());
    }
    size_t count() {
        std::lock_guard lock(mu);
        return frames.size();
    }
};

TEST_F(LongLivedStream, ChannelSubscriberOutlivesTheIdleTimeout) {
    ASSERT_TRUE(start_pair(0x33, 0x34));
    channel::ChannelPublishState st;
    st.registry = std::make_shared<channel::ChannelConfigRegistry>();
    st.roster = std::make_shared<channel::ChannelRoster>();
    st.guard = std::make_shared<channel::AuthGuard>();
    st.subscriber_tokens = std::make_shared<channel::SubscriberTokenCache>();
    st.token_cache = std::make_shared<TokenCache>();
    st.token_chains = std::make_shared<channel::TokenChainsByChannel>();
    st.peer_subnets = a_->peers()->peer_subnets;
    st.peer_entity_ids = a_->peers()->peer_entity_ids;
    st.own_entity = a_->identity().entity_id();
    st.clock = sim_.clock;
    st.send = channel::PublishSendContext::from_node(*a_);
    a_->peers()->peer_entity_ids->insert_or_assign(b_->node_id(), b_->identity().entity_id());
    b_->peers()->peer_entity_ids->insert_or_assign(a_->node_id(), a_->identity().entity_id());
    auto table = std::make_shared<channel::ChannelHandlerTable>();
    auto delivery = channel::install_channel_frame_delivery(*b_->receive(), table, b_->peers()->peer_entity_ids);
    const auto ch = *channel::ChannelId::parse("news/long");
    auto inbox = std::make_shared<ChannelInbox>();
    ASSERT_TRUE(table->register_handler(ch.hash(), inbox).has_value());
    st.guard->allow(b_->node_id(), ch.name());
    st.roster->add(ch, b_->node_id(), std::nullopt);

    constexpr int kCount = 48;
    for (int i = 0; i < kCount; ++i) {
        channel::PublishOptions o;
        auto r = sim_.run(*rt_, channel::publish_one(st, ch, o, Bytes::copy_from("frame " + std::to_string(i))));
        ASSERT_TRUE(r && *r);
        ASSERT_EQ((*r)->delivered, 1u) << i;
        sim_.step(kGap);
    }
    EXPECT_TRUE(sim_.advance_until([&] { return inbox->count() == kCount; }, kGap, std::chrono::seconds(5)))
        << inbox->count() << " of " << kCount;
}

struct ReopenCase {
    const char* name;
    bool reliable;
    bool reset_lost;  // the close stays local, as if the reset to the peer were lost
};

class ReopenedStreamCases : public ::testing::TestWithParam<ReopenCase> {
protected:
    std::shared_ptr<rt::Runtime> rt_ = node::test::make_runtime(2);
};

TEST_P(ReopenedStreamCases, DeliversEverythingSentAfterTheReopen) {
    const ReopenCase rc = GetParam();
    constexpr uint64_t kStream = 0x5e0;
    auto make = [&](uint8_t b) {
        std::array<uint8_t, 32> seed{};
        seed.fill(b);
        return node::test::make_steady_node(EntityKeypair::from_seed(seed), rt_->handle(), rt::system_node_clock());
    };
    auto a = make(0x41), b = make(0x42);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(node::test::pair_nodes(*rt_, *b, *a));
    node::start_arc(a);
    node::start_arc(b);
    const auto ctx = StreamSendContext::from_node(*a);
    const StreamConfig config{65536, 1, rc.reliable, false};
    const uint16_t shard = static_cast<uint16_t>(receive::inbound_shard_index(kStream, b->config().num_shards));
    std::multiset<uint32_t> got;
    auto poll = [&] {
        for (auto& e : inbound::poll_shard(*b->streams(), shard, 256).events) {
            uint32_t i = 0;
            std::memcpy(&i, e.raw.data(), sizeof i);
            got.insert(i);
        }
    };
    auto send_range = [&](const StreamHandle& h, uint32_t from, uint32_t to) {
        for (uint32_t i = from; i < to; ++i) {
            std::vector<uint8_t> body(16, 0);
            std::memcpy(body.data(), &i, sizeof i);
            std::vector<Bytes> events{Bytes(std::move(body))};
            auto sent = rt::block_on(rt_->handle(), send_with_retry(ctx, h, std::move(events), 1000));
            ASSERT_TRUE(sent && *sent) << i << ": " << (sent ? sent->error().to_string() : "");
        }
    };

    // The first incarnation: 100 events, all delivered and acknowledged.
    auto first = open_stream(ctx, b->node_id(), kStream, config, 4096);
    ASSERT_TRUE(first);
    send_range(*first, 0, 100);
    ASSERT_TRUE(node::test::eventually([&] {
        poll();
        return got.size() == 100;
    }));
    auto session = peer_session(ctx, b->node_id());
    ASSERT_TRUE(session);
    if (rc.reliable) {
        ASSERT_TRUE(node::test::eventually([&] { return !session->streams().has_unacked(); }));
    }

    if (rc.reset_lost)
        session->streams().close(kStream);
    else
        close_stream(ctx, b->node_id(), kStream);
    auto second = open_stream(ctx, b->node_id(), kStream, config, 4096);
    ASSERT_TRUE(second);
    EXPECT_GT(second->ordinal, first->ordinal);
    send_range(*second, 1000, 1050);
    EXPECT_TRUE(node::test::eventually([&] {
        poll();
        return got.size() == 150;
    })) << got.size() - 100
        << " of 50 events after the re-open";
    for (uint32_t i = 1000; i < 1050; ++i) EXPECT_EQ(got.count(i), 1u) << i;
    (void)rt::block_on(rt_->handle(), node::shutdown(*a));
    (void)rt::block_on(rt_->handle(), node::shutdown(*b));
}

// A reliable stream that gives up during a cut, and the stream opened under its id after the heal.
// The peer never heard of the give-up (the cut took it, or the reset the sender made of it), so it
// still holds the old incarnation and expects its next sequence: the new incarnation's first packets
// (from sequence 0) would pass there as duplicates of the old one's, be dropped and acknowledged. Both
// ways of cutting: the nodes' partitioned addresses (nothing is sent to the peer) and the network
// dropping everything between them. Everything sent after the heal must arrive, once.
struct CutCase {
    const char* name;
    bool network;                        // cut by the network (else by each node's partitioned addresses)
    std::chrono::seconds after_give_up;  // how long the cut lasts after the sender gave up
};

class GiveUpDuringCut : public SimPair<CutCase> {
protected:
    // The give-up fails the peer, which is sent to again once heard: its heartbeats say it is back.
    void tune(node::ZereNodeConfig& c) override { c.heartbeat_interval = node::Duration::from_millis(200); }
    // From now on `from` sends nothing to `to` (its partitioned addresses), or no longer.
    static void partition(ZereNode& from, const ZereNode& to, bool on) {
        if (on)
            from.receive()->suppressed_addrs.insert(to.local_addr());
        else
            from.receive()->suppressed_addrs.erase(to.local_addr());
    }
};

TEST_P(GiveUpDuringCut, TheStreamOpenedAfterTheHealDeliversEverything) {
    constexpr uint64_t kStream = 0x6c0;
    constexpr auto kSilence = std::chrono::seconds(2);
    ASSERT_TRUE(start_pair(0x51, 0x52));
    const auto ctx = StreamSendContext::from_node(*a_);
    auto session = peer_session(ctx, b_->node_id());
    ASSERT_TRUE(session);
    session->streams().set_give_up_silence(kSilence);
    const StreamConfig config{65536, 1, true, false};
    const uint16_t shard = static_cast<uint16_t>(receive::inbound_shard_index(kStream, b_->config().num_shards));
    std::multiset<uint32_t> got;
    auto poll = [&] {
        for (auto& e : inbound::poll_shard(*b_->streams(), shard, 256).events) {
            uint32_t i = 0;
            std::memcpy(&i, e.raw.data(), sizeof i);
            got.insert(i);
        }
    };
    // Events [from, to) as one batch; events of `len` bytes fill a packet each from 4100 on.
    auto send_batch = [&](const StreamHandle& h, uint32_t from, uint32_t to, size_t len) {
        std::vector<Bytes> events;
        for (uint32_t i = from; i < to; ++i) {
            std::vector<uint8_t> body(len, 0);
            std::memcpy(body.data(), &i, sizeof i);
            events.push_back(Bytes(std::move(body)));
        }
        auto sent = sim_.run(*rt_, send_with_retry(ctx, h, std::move(events), 4096), std::chrono::milliseconds(5));
        ASSERT_TRUE(sent && *sent) << from << ": " << (sent ? sent->error().to_string() : "");
    };
    auto send = [&](const StreamHandle& h, uint32_t i) { send_batch(h, i, i + 1, 16); };
    constexpr auto kStep = std::chrono::milliseconds(50);

    // The first incarnation: three events delivered and acknowledged.
    auto first = open_stream(ctx, b_->node_id(), kStream, config, 4096);
    ASSERT_TRUE(first);
    for (uint32_t i = 0; i < 3; ++i) send(*first, i);
    ASSERT_TRUE(sim_.advance_until(
        [&] {
        poll();
        return got.size() == 3 && !session->streams().has_unacked();
        },
        kStep, std::chrono::seconds(5)));

    // One more event, whose acknowledgement never comes back: the stream gives up after its silence.
    // Partitioned addresses take nothing into flight, so b stops answering first, then a stops
    // sending (b has the event then); the network loses the event itself.
    const std::vector<SocketAddr> a_addrs{a_->local_addr()}, b_addrs{b_->local_addr()};
    if (GetParam().network) {
        sim_.net->cut(a_addrs, b_addrs);
        send(*first, 3);
    } else {
        partition(*b_, *a_, true);
        send(*first, 3);
        partition(*a_, *b_, true);
    }
    ASSERT_TRUE(sim_.advance_until([&] { return session->streams().get(kStream) == nullptr; }, kStep,
                                   kSilence + std::chrono::seconds(5)))
        << "the stream did not give up";
    sim_.advance_until([] { return false; }, kStep, GetParam().after_give_up);
    if (GetParam().network) {
        sim_.net->heal(a_addrs, b_addrs);
    } else {
        partition(*a_, *b_, false);
        partition(*b_, *a_, false);
    }
    // The give-up failed the peer: nothing is sent to it until it is heard again (its heartbeat).
    ASSERT_TRUE(sim_.advance_until([&] { return !a_->peers()->peer_lives->failure_of(b_->node_id()); }, kStep,
                                   std::chrono::seconds(5)))
        << "the peer was not heard again after the heal";
    // The next incarnation has the usual silence: the peer ignores it for 2 s after its close.
    session->streams().set_give_up_silence(ReliableStream::kDefaultGiveUpSilence);

    auto second = open_stream(ctx, b_->node_id(), kStream, config, 4096);
    ASSERT_TRUE(second);
    EXPECT_GT(second->ordinal, first->ordinal);
    // One packet each, all in flight before the peer's first acknowledgement can come back: a peer
    // still holding the old incarnation takes the first as duplicates and acknowledges them.
    send_batch(*second, 100, 104, 5000);
    auto after_heal = [&] { return std::count_if(got.begin(), got.end(), [](uint32_t i) { return i >= 100; }); };
    EXPECT_TRUE(sim_.advance_until(
        [&] {
        poll();
        return after_heal() >= 4;
        },
        kStep, std::chrono::seconds(20)))
        << after_heal() << " of 4 events after the heal";
    for (uint32_t i = 100; i < 104; ++i) EXPECT_EQ(got.count(i), 1u) << i;
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(got.count(i), 1u) << i;
}

INSTANTIATE_TEST_SUITE_P(Cuts, GiveUpDuringCut,
                         ::testing::Values(CutCase{"PartitionedAddresses", false, std::chrono::seconds(1)},
                                           CutCase{"Network", true, std::chrono::seconds(3)},
                                           // Longer than the resends of the close's reset last.
                                           CutCase{"LongNetworkCut", true, std::chrono::seconds(12)}),
                         [](const ::testing::TestParamInfo<CutCase>& p) { return std::string(p.param.name); });

// Senders that wait when their node stops: one inside a batch, for credit the peer never grants
// (nothing consumes there), one backing off between refused tries, and a publisher of a channel frame
// waiting for credit on its subscriber's stream. The node time stands still, so that only the stop
// can end their waits: all end at once, the senders not connected, the publisher finding no session.
class StoppedWhileWaiting : public SimPair<int> {};

TEST_F(StoppedWhileWaiting, SendersWaitingForCreditOrBackingOffEndWithAnError) {
    constexpr uint64_t kStream = 0x7e0;
    ASSERT_TRUE(start_pair(0x61, 0x62));
    const auto ctx = StreamSendContext::from_node(*a_);
    auto session = peer_session(ctx, b_->node_id());
    ASSERT_TRUE(session);
    // Credit for two packets of eight events.
    const StreamConfig config{16384, 1, true, false};
    auto h = open_stream(ctx, b_->node_id(), kStream, config, 4096);
    ASSERT_TRUE(h);
    auto state = session->streams().get(kStream);
    ASSERT_TRUE(state);
    // The publisher's stream, opened with the same small window: two frames take its credit.
    constexpr uint64_t kPublishStream = 0x7e1;
    ASSERT_TRUE(open_stream(ctx, b_->node_id(), kPublishStream, config, 4096));
    auto published_on = session->streams().get(kPublishStream);
    ASSERT_TRUE(published_on);
    const auto publish_ctx = channel::PublishSendContext::from_node(*a_);
    // Static: the publisher's task reads it until it ends, also when an assertion ends the test first.
    static const std::vector<Bytes> frame{Bytes(std::vector<uint8_t>(7000, 0x6c))};
    constexpr uint64_t kChannelHash = 0x1234;
    for (int i = 0; i < 2; ++i) {
        auto sent = sim_.run(
            *rt_, channel::send_publish_frame(publish_ctx, frame, b_->node_id(), kChannelHash, kPublishStream, true));
        ASSERT_TRUE(sent && *sent && **sent == channel::FrameOutcome::Sent) << i;
    }
    // The task owns its context (the send takes it by reference).
    auto publish = [](channel::PublishSendContext c,
                      uint64_t to) -> rt::Task<Result<channel::FrameOutcome, AdapterError>> {
        co_return co_await channel::send_publish_frame_awaiting_credit(c, frame, to, kChannelHash, kPublishStream,
                                                                       true);
    };
    auto publishing = rt::spawn(rt_->handle(), publish(publish_ctx, b_->node_id()));
    // The set-up moves the node time in small steps (acknowledgements and resends may wait for it),
    // far less than any sender's credit budget; from the stop on it stands still.
    constexpr auto kSetUpStep = std::chrono::milliseconds(5);
    constexpr auto kSetUpSpan = std::chrono::seconds(2);
    ASSERT_TRUE(
        sim_.advance_until([&] { return published_on->backpressure_events.load() > 0; }, kSetUpStep, kSetUpSpan))
        << "the third frame was not refused";

    auto events = [](size_t n) {
        std::vector<Bytes> v;
        for (size_t i = 0; i < n; ++i) v.push_back(Bytes(std::vector<uint8_t>(1000, 0x5a)));
        return v;
    };
    auto in_batch = rt::spawn(rt_->handle(), send_with_retry(ctx, *h, events(64), 1'000'000));
    // Out of credit, and what it sent acknowledged: nothing else makes room on the session then.
    ASSERT_TRUE(sim_.advance_until(
        [&] {
        std::lock_guard lock(state->mutex);
        return state->backpressure_events.load() > 0 && !state->reliability->has_in_flight();
        },
        kSetUpStep, kSetUpSpan))
        << "the batch did not run out of credit";
    const uint64_t refused = state->backpressure_events.load();
    auto backing_off = rt::spawn(rt_->handle(), send_with_retry(ctx, *h, events(1), 1'000'000));
    ASSERT_TRUE(sim_.advance_until([&] { return state->backpressure_events.load() > refused; }, kSetUpStep, kSetUpSpan))
        << "the single event was not refused";

    (void)rt::block_on(rt_->handle(), node::shutdown(*a_));
    const bool ended = node::test::eventually(
        [&] { return in_batch.is_finished() && backing_off.is_finished() && publishing.is_finished(); });
    EXPECT_TRUE(ended) << "the senders still wait after the stop (batch "
                       << (in_batch.is_finished() ? "ended" : "waits") << ", single event "
                       << (backing_off.is_finished() ? "ended" : "waits") << ", publisher "
                       << (publishing.is_finished() ? "ended" : "waits") << ")";
    // Past every budget, so that the test ends also when they did not.
    for (int i = 0; i < 3 && !ended; ++i) sim_.step(std::chrono::seconds(31));
    for (auto* task : {&in_batch, &backing_off}) {
        auto joined = task->join_blocking();
        ASSERT_TRUE(joined);
        ASSERT_FALSE(*joined);
        EXPECT_EQ(joined->error().kind, StreamSendError::Kind::NotConnected) << joined->error().to_string();
    }
    auto published = publishing.join_blocking();
    ASSERT_TRUE(published);
    ASSERT_TRUE(*published) << published->error().to_string();
    EXPECT_EQ(**published, channel::FrameOutcome::NoSession);
}

// Senders that wait on the node time itself when their node stops: one before a burst of a paced
// stream (its pacing booked a round trip ahead), and one backing off inside a batch behind a full
// scheduler queue (a scheduler of one packet a stream that nothing drains). The node time stands still
// from before their waits on, so only the stop can end them: both end at once, not connected.
TEST_F(StoppedWhileWaiting, PacedOrQueuedSendersEndWithAnError) {
    ASSERT_TRUE(start_pair(0x63, 0x64));
    // A round trip of 20 ms turns pacing on.
    SimLinkProfile link;
    link.delay = std::chrono::milliseconds(10);
    sim_.net->set_default_link(link);
    const auto ctx = StreamSendContext::from_node(*a_);
    auto session = peer_session(ctx, b_->node_id());
    ASSERT_TRUE(session);
    auto events = [](size_t n, size_t len) {
        std::vector<Bytes> v;
        for (size_t i = 0; i < n; ++i) v.push_back(Bytes(std::vector<uint8_t>(len, 0x5b)));
        return v;
    };
    auto finish = [&](rt::JoinHandle<Result<void, StreamSendError>>& task) {
        return node::test::eventually([&] { return task.is_finished(); });
    };

    constexpr uint64_t kPaced = 0x7e2;
    auto paced = open_stream(ctx, b_->node_id(), kPaced, StreamConfig{65536, 1, true, false}, 4096);
    ASSERT_TRUE(paced);
    auto state = session->streams().get(kPaced);
    ASSERT_TRUE(state);
    auto& reliable = static_cast<ReliableStream&>(*state->reliability);
    // One event there and acknowledged: the stream measured the round trip.
    auto sent = sim_.run(*rt_, send_on_stream(ctx, *paced, events(1, 64)), std::chrono::milliseconds(1));
    ASSERT_TRUE(sent && *sent) << (sent ? sent->error().to_string() : "");
    ASSERT_TRUE(sim_.advance_until(
        [&] {
        std::lock_guard lock(state->mutex);
        return reliable.pacing_rate().has_value() && !reliable.has_in_flight();
        },
        std::chrono::milliseconds(1), std::chrono::seconds(2)))
        << "no round trip measured";
    // From here on the node time stands still. One more event in flight (it leaves at once, nothing
    // being in flight before it), and bursts booked far ahead: the next burst waits a round trip.
    auto second = rt::spawn(rt_->handle(), send_on_stream(ctx, *paced, events(1, 64)));
    ASSERT_TRUE(finish(second));
    auto second_sent = second.join_blocking();
    ASSERT_TRUE(second_sent && *second_sent);
    {
        std::lock_guard lock(state->mutex);
        const uint64_t now = sim_.clock->monotonic_ns();
        reliable.pacing_sent(now, 1000 * ReliableStream::kPacingPacketBytes);
        ASSERT_GT(reliable.pacing_wait_ns(now), 0u);
    }
    auto pacing = rt::spawn(rt_->handle(), send_with_retry(ctx, *paced, events(1, 64), 1'000'000));

    constexpr uint64_t kQueued = 0x7e3;
    auto queued_ctx = ctx;
    queued_ctx.scheduler = std::make_shared<FairScheduler>(16, 1);
    auto queued = open_stream(queued_ctx, b_->node_id(), kQueued, StreamConfig{65536, 1, false, true}, 4096);
    ASSERT_TRUE(queued);
    // Two events that fill a packet each: the first takes the queue's one place, the second backs off.
    auto queuing = rt::spawn(rt_->handle(), send_with_retry(queued_ctx, *queued, events(2, 6000), 1'000'000));
    ASSERT_TRUE(node::test::eventually([&] { return queued_ctx.scheduler->dropped() > 0; }))
        << "the second packet was not refused (" << queued_ctx.scheduler->enqueued() << " queued, sender "
        << (queuing.is_finished() ? "ended" : "waits") << ", paced sender "
        << (pacing.is_finished() ? "ended" : "waits") << ")";

    (void)rt::block_on(rt_->handle(), node::shutdown(*a_));
    const bool ended = finish(pacing) && finish(queuing);
    EXPECT_TRUE(ended) << "the senders still wait after the stop (paced " << (pacing.is_finished() ? "ended" : "waits")
                       << ", queued " << (queuing.is_finished() ? "ended" : "waits") << ")";
    // Past every budget, so that the test ends also when they did not.
    for (int i = 0; i < 3 && !ended; ++i) sim_.step(std::chrono::seconds(31));
    for (auto* task : {&pacing, &queuing}) {
        auto joined = task->join_blocking();
        ASSERT_TRUE(joined);
        ASSERT_FALSE(*joined);
        EXPECT_EQ(joined->error().kind, StreamSendError::Kind::NotConnected) << joined->error().to_string();
    }
}

// The wait for the peer's confirmation of a close, on the table alone (the node time as the test
// sets it, a retransmission tick every 10 ms): the resends of the reset count only while the peer is
// heard, so a cut does not use them up; a peer that is heard and never confirms holds the next
// incarnation back for twelve resends, and one never heard for the overall bound.
TEST(CloseWait, ResendsCountWhileThePeerIsHeardAndTheWaitIsBounded) {
    struct Case {
        const char* name;
        uint64_t heard_every_ns;  // 0: never heard
        uint64_t ends_from_ns, ends_by_ns;
    };
    constexpr uint64_t kTick = 10'000'000, kSecond = 1'000'000'000;
    const Case cases[] = {
        // 20 ms doubling to 1 s: the twelfth resend at 7.26 s, the wait ends when the next is due.
        {"heard all along", kTick, 8 * kSecond, 9 * kSecond},
        // Heartbeats every 5 s: unheard until the first, then every resend counts.
        {"heard by heartbeats", 5 * kSecond, 17 * kSecond, 18 * kSecond},
        {"never heard", 0, StreamTable::kCloseWaitBoundNs, StreamTable::kCloseWaitBoundNs + kSecond},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamTable table;
        constexpr uint64_t kId = 0x7c0;
        const StreamConfig config{65536, 1, true, false};
        const uint64_t start = 1000 * kSecond;
        (void)table.open(kId, config);
        table.await_close_confirmation(kId, 0, start);
        ASSERT_TRUE(table.close(kId));
        auto next = table.open(kId, config);
        ASSERT_TRUE(next->awaiting_peer_close.load());
        uint64_t now = start;
        size_t resends = 0;
        while (next->awaiting_peer_close.load() && now - start < 2 * StreamTable::kCloseWaitBoundNs) {
            now += kTick;
            if (c.heard_every_ns != 0 && (now - start) % c.heard_every_ns == 0) table.note_heard();
            resends += table.close_resends_due(now).size();
        }
        EXPECT_FALSE(next->awaiting_peer_close.load());
        EXPECT_GE(now - start, c.ends_from_ns) << resends << " resends";
        EXPECT_LE(now - start, c.ends_by_ns) << resends << " resends";
        EXPECT_FALSE(table.has_unconfirmed_closes());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReopenedStreamCases,
                         ::testing::Values(ReopenCase{"Reliable", true, false},
                                           ReopenCase{"FireAndForget", false, false},
                                           ReopenCase{"ReliableResetLost", true, true}),
                         [](const ::testing::TestParamInfo<ReopenCase>& p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(Modes, LongLivedStream, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
    return p.param ? "Reliable" : "FireAndForget";
});

}  // namespace
}  // namespace qel::zere::streams
