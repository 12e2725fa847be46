// Publishers of one stream that find its credit spent wait in one line: only the head waits for room
// on the session (one timer), the others wait behind it with none, every one ends by its own deadline
// when no room comes, a cancelled waiter leaves the line, and all of them get through once the
// receiver consumes again. Two started nodes on 127.0.0.1 on a manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/channel/publish_frame.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/streams/control.hpp"
#include "zere/streams/credit.hpp"
#include "zere/streams/senders.hpp"

#include "support/node_pair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"

namespace qel::zere::streams {
namespace {

using node::ZereNode;
using node::test::eventually;

constexpr uint64_t kChannel = 0x0123'4567'89ab'cdefULL;
constexpr uint64_t kStream = kChannel | (1ULL << 48);
constexpr size_t kFrame = 8000;  // 8,088 bytes of credit: eight fill the 64 KiB window

// Takes every packet of the stream off the receive path (refused, so nothing reaches a channel
// handler) and counts its cost as consumed only while open; what came while shut is consumed, all at
// once, when it opens.
struct GatedConsumer final : receive::StreamBookkeeping {
    std::shared_ptr<node::StreamsComponent> streams;
    std::mutex mu;
    bool open = false;
    uint64_t held = 0;
    uint64_t from = 0;
    std::shared_ptr<StreamState> state;
    std::atomic<uint64_t> packets{0};

    explicit GatedConsumer(std::shared_ptr<node::StreamsComponent> s) : streams(std::move(s)) {}
    bool admit(const receive::StreamDataPacket& p) override {
        if (p.header->stream_id() != kStream) return true;
        packets.fetch_add(1);
        auto st = p.session->streams().get_or_create(kStream, false);
        const uint64_t cost = p.header->payload_len() + kPacketOverhead;
        std::lock_guard lock(mu);
        from = p.from_node;
        state = st;
        if (open)
            note_consumed(streams->consumed_hook.get(), p.from_node, kStream, *st, cost);
        else
            held += cost;
        return false;
    }
    void release() {
        std::lock_guard lock(mu);
        open = true;
        if (state && held > 0) note_consumed(streams->consumed_hook.get(), from, kStream, *state, held);
        held = 0;
    }
};

class CreditLine : public node::test::NodePairTest<> {
protected:
    void SetUp() override {
        ASSERT_TRUE(make_nodes({.steady = true, .clock = clock_}));
        ASSERT_TRUE(pair());
        ASSERT_TRUE(install_stream_control(*a_));
        ASSERT_TRUE(install_stream_control(*b_));
        gate_ = std::make_shared<GatedConsumer>(b_->streams());
        b_->receive()->stream_bookkeeping.install(gate_);
        start();
    }

    rt::Task<Result<void, AdapterError>> publish(uint8_t tag) {
        const auto ctx = channel::PublishSendContext::from_node(*a_);
        const std::vector<Bytes> events{Bytes(std::vector<uint8_t>(kFrame, tag))};
        co_return co_await channel::send_to_subscriber_awaiting_credit(ctx, events, b_->node_id(), kChannel, kStream,
                                                                       false);
    }

    std::shared_ptr<StreamState> sender_state() {
        auto session = a_->peers()->peers->with(b_->node_id(), [](const peers::PeerInfo& p) { return p.session; });
        return session && *session ? (*session)->streams().get(kStream) : nullptr;
    }

    // Fills the window: eight frames leave at once, the next would wait.
    void fill_window() {
        for (uint8_t i = 0; i < 8; ++i) {
            auto r = rt::block_on(rt_->handle(), publish(i));
            ASSERT_TRUE(r && *r) << (r && !*r ? r->error().to_string() : "block_on");
        }
        ASSERT_TRUE(eventually([&] { return gate_->packets.load() == 8; }));
        auto s = sender_state();
        ASSERT_TRUE(s);
        ASSERT_LT(s->tx_credit_remaining.load(), kFrame + 88);
    }

    // Starts `n` publishes that all find the window spent, and waits until they are all waiting.
    std::vector<rt::JoinHandle<Result<void, AdapterError>>> start_waiters(size_t n) {
        auto s = sender_state();
        const uint64_t refusals = s->backpressure_events.load();
        std::vector<rt::JoinHandle<Result<void, AdapterError>>> waiting;
        for (size_t i = 0; i < n; ++i)
            waiting.push_back(rt::spawn(rt_->handle(), publish(static_cast<uint8_t>(100 + i))));
        EXPECT_TRUE(eventually([&] { return s->backpressure_events.load() >= refusals + n; }));
        return waiting;
    }

    std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
    std::shared_ptr<GatedConsumer> gate_;
};

TEST_F(CreditLine, OnlyTheHeadWaitsOnATimerAndEveryWaiterEndsByItsDeadline) {
    fill_window();
    const size_t base = clock_->sleepers();
    auto waiting = start_waiters(16);
    // The head sleeps out its back-off (cut short by room); the fifteen behind it hold no timer.
    ASSERT_TRUE(eventually([&] { return clock_->sleepers() == base + 1; }));
    EXPECT_EQ(clock_->sleepers(), base + 1);
    for (auto& w : waiting) EXPECT_FALSE(w.is_finished());

    // A waiter cancelled in the line (or at its head) leaves it; the others still wait.
    waiting[5].abort();
    auto cancelled = waiting[5].join_blocking();
    EXPECT_FALSE(cancelled);
    EXPECT_TRUE(eventually([&] { return clock_->sleepers() == base + 1; }));

    // No room ever comes: past the 30 s credit budget each ends, backpressured, none sent.
    clock_->advance(std::chrono::seconds(31));
    for (size_t i = 0; i < waiting.size(); ++i) {
        if (i == 5) continue;
        auto r = waiting[i].join_blocking();
        ASSERT_TRUE(r) << i;
        ASSERT_FALSE(*r) << i;
        EXPECT_NE(r->error().to_string().find("backpressured"), std::string::npos) << r->error().to_string();
    }
    EXPECT_EQ(gate_->packets.load(), 8u);
}

TEST_F(CreditLine, EveryWaiterGetsThroughOnceTheReceiverConsumes) {
    fill_window();
    auto waiting = start_waiters(24);
    for (auto& w : waiting) EXPECT_FALSE(w.is_finished());
    gate_->release();  // grants flow again; the clock stands still, so no back-off timer fires
    for (auto& w : waiting) {
        auto r = w.join_blocking();
        ASSERT_TRUE(r);
        EXPECT_TRUE(*r) << r->error().to_string();
    }
    EXPECT_TRUE(eventually([&] { return gate_->packets.load() == 8u + 24u; }));
}

}  // namespace
}  // namespace qel::zere::streams
