// Reliable channel publishes over an impaired path: publisher A and subscriber B, two started nodes on
// 127.0.0.1, talk through a seeded UDP proxy that loses, duplicates and reorders datagrams in both
// directions (frames, acknowledgements and credit grants alike). A publishes a numbered sequence on a
// reliable channel, publishing a frame again only when the report says it was not taken (the
// channel's stream back-pressured). Every frame a publish reported delivered reaches B's handler
// exactly once, and in stream sequence order the frames are the published sequence.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/channel/handler_table.hpp"
#include "zere/channel/publish.hpp"
#include "zere/channel/token_chain.hpp"
#include "zere/connect/connect.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/streams/control.hpp"
#include "zere/streams/send.hpp"

#include "support/node_pair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/support/lossy_proxy.hpp"

namespace qel::zere::channel {
namespace {

using node::ZereNode;

constexpr uint32_t kFrames = 2048;
constexpr size_t kFrameLen = 1000;

struct PathCase {
    const char* name;
    test::Impairment impairment;
    uint64_t seed;
};

// Frames as B's handler saw them: stream sequence -> frame number, and how many came twice.
struct SequencedInbox final : ChannelFrameSink {
    std::mutex mu;
    std::map<uint64_t, uint32_t> by_sequence;
    size_t duplicates = 0;
    void on_frame(const ChannelFrame& f) override {
        uint32_t number = UINT32_MAX;
        if (f.event.bytes.size() >= 1 + sizeof number) std::memcpy(&number, f.event.bytes.data() + 1, sizeof number);
        std::lock_guard lock(mu);
        if (!by_sequence.emplace(f.event.sequence, number).second) ++duplicates;
    }
    size_t count() {
        std::lock_guard lock(mu);
        return by_sequence.size();
    }
};

struct PublishRun {
    std::atomic<uint32_t> accepted{0};
    std::atomic<uint64_t> backpressured{0};
    std::atomic<bool> stop{false};  // the test gave up waiting
    std::string failure;            // written by the publishing task before it ends
};

// Publishes frames 0..count-1 (`kind` as the first byte, then the frame's number) one after another; a
// frame the report shows not taken for back-pressure is published again after a short pause, any other
// failure ends the run.
rt::Task<void> publish_numbered(ChannelPublishState st, ChannelId ch, std::shared_ptr<PublishRun> run, uint32_t count,
                                uint8_t kind) {
    PublishOptions o;
    o.reliability = Reliability::Reliable;
    o.on_failure = OnFailure::Collect;
    for (uint32_t i = 0; i < count && !run->stop.load();) {
        std::vector<uint8_t> body(kFrameLen, static_cast<uint8_t>(i));
        body[0] = kind;
        std::memcpy(body.data() + 1, &i, sizeof i);
        Bytes frame(std::move(body));
        auto r = co_await publish_one(st, ch, o, std::move(frame));
        if (!r) {
            run->failure = r.error().to_string();
            co_return;
        }
        if (r->delivered == 1) {
            run->accepted.store(++i);
            continue;
        }
        const std::string why = r->errors.empty() ? "no subscriber" : r->errors.front().error.to_string();
        if (why.find("backpressured") == std::string::npos) {
            run->failure = why;
            co_return;
        }
        run->backpressured.fetch_add(1);
        co_await st.clock->sleep(std::chrono::milliseconds(1));
    }
}

// Publisher A and subscriber B, connected through the proxy and started; A's channel with B admitted (as
// subscriber admission leaves it), B's handler for it.
class PublishPath : public node::test::NodePairTest<> {
protected:
    void set_up(test::Impairment impairment, uint64_t seed) {
        ASSERT_TRUE(make_nodes({.seed_a = 0x81, .seed_b = 0x82, .steady = true}));
        proxy_ = std::make_unique<test::LossyProxy>(b_->local_addr(), impairment, seed);
        // A reaches B only through the proxy.
        ASSERT_TRUE(pair_via(proxy_->a_side()));
        start();

        st_.registry = std::make_shared<ChannelConfigRegistry>();
        st_.roster = std::make_shared<ChannelRoster>();
        st_.guard = std::make_shared<AuthGuard>();
        st_.subscriber_tokens = std::make_shared<SubscriberTokenCache>();
        st_.token_cache = std::make_shared<TokenCache>();
        st_.token_chains = std::make_shared<TokenChainsByChannel>();
        st_.peer_subnets = a_->peers()->peer_subnets;
        st_.peer_entity_ids = a_->peers()->peer_entity_ids;
        st_.own_entity = a_->identity().entity_id();
        st_.clock = rt::system_node_clock();
        st_.send = PublishSendContext::from_node(*a_);
        a_->peers()->peer_entity_ids->insert_or_assign(b_->node_id(), b_->identity().entity_id());
        b_->peers()->peer_entity_ids->insert_or_assign(a_->node_id(), a_->identity().entity_id());
        auto table = std::make_shared<ChannelHandlerTable>();
        delivery_ = install_channel_frame_delivery(*b_->receive(), table, b_->peers()->peer_entity_ids);
        ASSERT_TRUE(table->register_handler(ch_.hash(), inbox_).has_value());
        st_.guard->allow(b_->node_id(), ch_.name());
        st_.roster->add(ch_, b_->node_id(), std::nullopt);
    }
    // The channel stream's state on A (the sender) and B, as JSON, for failure messages.
    std::string stream_states() {
        std::string where;
        if (auto session = streams::peer_session(streams::StreamSendContext::from_node(*a_), b_->node_id()))
            if (auto s = session->streams().get(publish_stream_id(ch_.hash()))) {
                std::lock_guard lock(s->mutex);
                where = "; sender: " + stream_stats_json(StreamStats::of(*s)) + " in flight " +
                        std::to_string(static_cast<ReliableStream&>(*s->reliability).in_flight_count());
            }
        if (auto session = streams::peer_session(streams::StreamSendContext::from_node(*b_), a_->node_id()))
            if (auto s = session->streams().get(publish_stream_id(ch_.hash())))
                where += "; receiver: " + stream_stats_json(StreamStats::of(*s));
        return where;
    }

    std::unique_ptr<test::LossyProxy> proxy_;
    ChannelPublishState st_;
    const ChannelId ch_ = *ChannelId::parse("news/lossy");
    std::shared_ptr<SequencedInbox> inbox_ = std::make_shared<SequencedInbox>();
    std::shared_ptr<ChannelFrameDelivery> delivery_;
};

class LossyPublish : public PublishPath, public ::testing::WithParamInterface<PathCase> {};

TEST_P(LossyPublish, EveryDeliveredFrameArrivesOnceInOrder) {
    const PathCase pc = GetParam();
    set_up(pc.impairment, pc.seed);
    if (HasFatalFailure()) return;
    auto& proxy = *proxy_;
    auto& inbox = inbox_;
    auto& delivery = delivery_;
    proxy.impair.store(true);
    auto run = std::make_shared<PublishRun>();
    auto publishing = rt::spawn(rt_->handle(), publish_numbered(st_, ch_, run, kFrames, 'F'));
    // Every frame over the impaired path, each loss resent on the nodes' real timers: minutes, not
    // seconds, on a loaded machine.
    const bool all = node::test::eventually([&] { return inbox->count() >= kFrames; }, std::chrono::seconds(120));
    run->stop.store(true);
    (void)rt::block_on(rt_->handle(), std::move(publishing).join());
    proxy.impair.store(false);

    EXPECT_TRUE(run->failure.empty()) << run->failure;
    EXPECT_EQ(run->accepted.load(), kFrames);
    const std::string where = stream_states();
    EXPECT_TRUE(all) << "received " << inbox->count() << " of " << run->accepted.load() << " delivered, "
                     << run->backpressured.load() << " publishes back-pressured" << where;
    std::lock_guard lock(inbox->mu);
    EXPECT_EQ(inbox->duplicates, 0u);
    // In sequence order the frames are 0, 1, 2, ...: nothing lost, repeated or out of place.
    uint32_t next = 0;
    for (const auto& [sequence, number] : inbox->by_sequence) {
        ASSERT_EQ(number, next) << "at sequence " << sequence;
        ++next;
    }
    EXPECT_GT(proxy.lost.load(), 0u);
    EXPECT_EQ(delivery->unbound_dropped(), 0u);
    EXPECT_EQ(streams::count(*a_->streams()->stream_control_counters, streams::ControlCounter::ResetsSent), 0u);
}

// Frames that the subscriber refuses (RPC-kind frames, first byte 0x10-0x16, that do not name the channel
// they come on) are dropped there, and consumed there: their credit goes back to the publisher. Ten
// windows' worth of them are all taken, and a good frame after them still arrives.
TEST_F(PublishPath, RefusedFramesGiveTheirCreditBack) {
    set_up(test::Impairment{}, 1);
    if (HasFatalFailure()) return;
    constexpr uint32_t kRefused = 640;  // about ten 64 KiB windows of 1,088-byte frames
    auto run = std::make_shared<PublishRun>();
    auto publishing = rt::spawn(rt_->handle(), publish_numbered(st_, ch_, run, kRefused, 0x10));
    const bool taken =
        node::test::eventually([&] { return run->accepted.load() == kRefused; },
                               std::chrono::seconds(30));  // ten windows, each let in by a grant on its way back
    run->stop.store(true);
    (void)rt::block_on(rt_->handle(), std::move(publishing).join());
    EXPECT_TRUE(run->failure.empty()) << run->failure;
    EXPECT_TRUE(taken) << run->accepted.load() << " of " << kRefused << " taken" << stream_states();
    EXPECT_EQ(inbox_->count(), 0u);
    // The last frames may still be on their way when the last publish was taken.
    EXPECT_TRUE(
        node::test::eventually([&] { return b_->receive()->counters.channel_frames_refused.load() >= kRefused; },
                               std::chrono::seconds(30)))  // ten windows of frames to look at and refuse
        << b_->receive()->counters.channel_frames_refused.load() << " of " << kRefused << " refused";

    // The credit for the last refused frames comes back in a grant that may still be on its way when B has
    // counted them, so the good frame may find the window shut at first: it is published again while it is
    // back-pressured, as the run above does, and must be taken once the credit is back (a window that
    // the refused frames kept would leave it back-pressured to the bound).
    auto good = std::make_shared<PublishRun>();
    auto publishing_good = rt::spawn(rt_->handle(), publish_numbered(st_, ch_, good, 1, 'F'));
    const bool good_taken = node::test::eventually([&] { return good->accepted.load() == 1; },
                                                   std::chrono::seconds(30));  // as long as the refused ones
    good->stop.store(true);
    (void)rt::block_on(rt_->handle(), std::move(publishing_good).join());
    EXPECT_TRUE(good->failure.empty()) << good->failure;
    ASSERT_TRUE(good_taken) << "the good frame was back-pressured " << good->backpressured.load() << " times"
                            << stream_states();
    EXPECT_TRUE(node::test::eventually([&] { return inbox_->count() == 1; },
                                       std::chrono::seconds(30)));  // as long as the refused ones
}

INSTANTIATE_TEST_SUITE_P(Seeds, LossyPublish,
                         ::testing::Values(PathCase{"Loss5Seed1", {50, 0, 0}, 1}, PathCase{"Loss5Seed2", {50, 0, 0}, 2},
                                           PathCase{"Loss20Seed1", {200, 0, 0}, 1},
                                           PathCase{"Loss20Seed2", {200, 0, 0}, 2},
                                           PathCase{"Mixed5Seed1", {50, 50, 50}, 1},
                                           PathCase{"Mixed20Seed3", {200, 50, 50}, 3}),
                         [](const ::testing::TestParamInfo<PathCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace qel::zere::channel
