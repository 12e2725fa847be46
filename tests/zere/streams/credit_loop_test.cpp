// The stream control loop between two started nodes on 127.0.0.1: grants, selective acks with nacks,
// fresh-counter resends and the give-up reset after a silent receiver.
//
// Both nodes read one manual clock: grants, acks and resets that the tests ask for leave at once (they
// wait for no timer), and no timer of the nodes fires (a grant's resend, a reset's repeat, a
// heartbeat) unless a test advances the clock. So what a test counts is exactly what it caused, however
// slowly the machine runs it, and the silent receiver's resends and give-up come at the instants
// their timers name.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/connect/connect.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/streams/control.hpp"
#include "zere/streams/credit.hpp"
#include "zere/streams/send.hpp"
#include "zere/streams/senders.hpp"

#include "support/node_pair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"

namespace qel::zere::streams {
namespace {

using node::ZereNode;
using node::test::eventually;

// Stands in for the receive path's stream bookkeeping: refuses every packet of one stream and
// records the sequences it saw.
struct DroppingBookkeeping final : receive::StreamBookkeeping {
    uint64_t stream_id;
    std::mutex mu;
    std::vector<uint64_t> sequences;
    explicit DroppingBookkeeping(uint64_t id) : stream_id(id) {}
    bool admit(const receive::StreamDataPacket& p) override {
        if (p.header->stream_id() != stream_id) return true;
        std::lock_guard lock(mu);
        sequences.push_back(p.header->sequence());
        return false;
    }
    std::vector<uint64_t> seen() {
        std::lock_guard lock(mu);
        return sequences;
    }
};

// Stands in for a consumer that takes every packet of one stream as it arrives: counts its cost as
// consumed (through the node's consumption hook) and its payload bytes as received.
struct ConsumingBookkeeping final : receive::StreamBookkeeping {
    uint64_t stream_id;
    std::shared_ptr<node::StreamsComponent> streams;
    std::atomic<uint64_t> payload{0};
    ConsumingBookkeeping(uint64_t id, std::shared_ptr<node::StreamsComponent> s)
        : stream_id(id), streams(std::move(s)) {}
    bool admit(const receive::StreamDataPacket& p) override {
        if (p.header->stream_id() != stream_id) return true;
        auto state = p.session->streams().get_or_create(stream_id, false);
        note_consumed(streams->consumed_hook.get(), p.from_node, stream_id, *state,
                      p.header->payload_len() + kPacketOverhead);
        payload.fetch_add(p.header->payload_len());
        return false;
    }
};

class CreditLoop : public node::test::NodePairTest<> {
protected:
    static constexpr uint64_t kStream = 0x77;

    void SetUp() override {
        ASSERT_TRUE(make_nodes(
            {.tweak = [](node::ZereNodeConfig& c) { c.heartbeat_interval = node::Duration::from_millis(100); },
             .clock = clock_}));
        ASSERT_TRUE(pair());
        ASSERT_TRUE(install_stream_control(*a_));
        ASSERT_TRUE(install_stream_control(*b_));
        EXPECT_FALSE(install_stream_control(*b_));  // one installation per node
        dropper_ = std::make_shared<DroppingBookkeeping>(kStream);
        b_->receive()->stream_bookkeeping.install(dropper_);
        start();
    }

    static std::shared_ptr<Session> session(const ZereNode& on, const ZereNode& with) {
        return on.peers()->peers->get(with.node_id())->session;
    }
    static uint64_t counter(const ZereNode& n, ControlCounter c) {
        return count(*n.streams()->stream_control_counters, c);
    }
    static void sent_unacknowledged(StreamState& s, uint64_t sequence) {
        std::lock_guard lock(s.mutex);
        s.reliability->on_send(StreamPacket{sequence, {}, {Bytes::copy_from(std::string_view("payload"))}, 0x01});
        s.tx_seq = sequence + 1;
    }

    // Advances the clock in `step`s until `done` holds, at most `most` in all. After each step the
    // tasks it woke run until they sleep on the clock again, so that every timer due by then has done
    // its work before the next step, and what they sent (handed on by tasks that wait for no timer)
    // is given a moment to land. Both waits are bounded: a task that ends instead of sleeping again
    // costs one bound, never the test.
    bool advance_until(const std::function<bool()>& done, std::chrono::milliseconds step,
                       std::chrono::milliseconds most,
                       std::chrono::milliseconds settle = std::chrono::milliseconds(20)) {
        for (std::chrono::milliseconds passed{0}; passed <= most; passed += step) {
            if (done()) return true;
            const size_t asleep = clock_->sleepers();
            clock_->advance(step);
            (void)clock_->wait_for_sleepers(asleep, std::chrono::milliseconds(500));
            if (eventually(done, settle)) return true;
        }
        return done();
    }

    std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
    std::shared_ptr<DroppingBookkeeping> dropper_;
};

TEST_F(CreditLoop, ConsumptionGrantsCreditBackToTheSender) {
    auto tx = session(*a_, *b_)->streams().open(kStream, StreamConfig{16384, 1, false, false});
    tx->tx_credit_remaining = 16384 - 5000;  // 5000 bytes sent, none granted yet
    tx->tx_bytes_sent = 5000;
    auto rx = session(*b_, *a_)->streams().open(kStream, StreamConfig{16384, 1, false, false});

    note_consumed(b_->streams()->consumed_hook.get(), a_->node_id(), kStream, *rx, 4096);  // a quarter of the window
    ASSERT_TRUE(eventually([&] { return tx->credit_grants_received.load() == 1; }));
    EXPECT_EQ(tx->tx_bytes_acked.load(), 4096u);
    EXPECT_EQ(tx->tx_credit_remaining.load(), 16384u - 5000 + 4096);
    EXPECT_EQ(rx->credit_grants_sent.load(), 1u);
    EXPECT_EQ(counter(*b_, ControlCounter::GrantsSent), 1u);

    // With 0x0B00 dropped on the sender's side nothing comes back, however much is consumed.
    a_->receive()->stream_control[0].install(nullptr);
    note_consumed(b_->streams()->consumed_hook.get(), a_->node_id(), kStream, *rx, 9000);
    ASSERT_TRUE(eventually([&] { return rx->credit_grants_sent.load() == 2; }));
    EXPECT_TRUE(eventually([&] { return a_->receive()->unfilled_count(0x0B00) == 1; }));
    EXPECT_EQ(tx->credit_grants_received.load(), 1u);
    EXPECT_EQ(tx->tx_credit_remaining.load(), 16384u - 5000 + 4096);
}

TEST_F(CreditLoop, SendsFlowThroughGrantsAndStopAfterOneWindowWithoutThem) {
    auto consumer = std::make_shared<ConsumingBookkeeping>(kStream, b_->streams());
    b_->receive()->stream_bookkeeping.install(consumer);
    const StreamConfig config{16384, 1, false, false};
    auto tx = session(*a_, *b_)->streams().open(kStream, config);
    session(*b_, *a_)->streams().open(kStream, config);
    const StreamHandle handle{b_->node_id(), kStream, tx->ordinal, config};
    const auto ctx = StreamSendContext::from_node(*a_);

    // 256 KiB in 1 KiB events through a 16 KiB window: only grants let it through.
    const std::vector<Bytes> batch(16, Bytes(std::vector<uint8_t>(1020, 0x5a)));
    for (int i = 0; i < 16; ++i) {
        auto sent = rt::block_on(rt_->handle(), send_with_retry(ctx, handle, batch, 4096));
        ASSERT_TRUE(sent && *sent) << (sent && !*sent ? sent->error().to_string() : "");
    }
    ASSERT_TRUE(eventually([&] { return consumer->payload.load() == uint64_t{16} * 16 * 1024; }));
    // At most about one grant per quarter window consumed (4 KiB; grants queued while the control
    // sender is busy go out as one), and at least one per window.
    const uint64_t grants = tx->credit_grants_received.load();
    EXPECT_GE(grants, 256u / 16);
    EXPECT_LE(grants, 256u / 4 + 8);

    // With 0x0B00 dropped on the sender's side, it stops after one window.
    // The last grants in: what stays below a quarter window goes at the receiver's heartbeat tick.
    ASSERT_TRUE(advance_until([&] { return tx->tx_credit_remaining.load() == 16384u; }, std::chrono::milliseconds(50),
                              std::chrono::seconds(2)));
    a_->receive()->stream_control[0].install(nullptr);
    uint64_t accepted = 0;
    for (int i = 0; i < 64; ++i) {
        auto sent = rt::block_on(rt_->handle(), send_on_stream(ctx, handle, {batch[0]}));
        ASSERT_TRUE(sent);
        if (!*sent) {
            EXPECT_EQ(sent->error().kind, StreamSendError::Kind::Backpressure);
            break;
        }
        accepted += 1024 + kPacketOverhead;
    }
    EXPECT_LE(accepted, 16384u);
    EXPECT_GT(accepted, 16384u - (1024 + kPacketOverhead));
    EXPECT_GE(tx->backpressure_events.load(), 1u);
}

TEST_F(CreditLoop, HeartbeatTickGrantsWhatStaysBelowAQuarter) {
    auto tx = session(*a_, *b_)->streams().open(kStream, StreamConfig{65536, 1, false, false});
    tx->tx_credit_remaining = 65536 - 3000;
    tx->tx_bytes_sent = 3000;
    auto rx = session(*b_, *a_)->streams().open(kStream, StreamConfig{65536, 1, false, false});
    note_consumed(b_->streams()->consumed_hook.get(), a_->node_id(), kStream, *rx,
                  3000);  // far below 16384: no grant now
    EXPECT_TRUE(b_->streams()->stream_control_pending->work.empty());
    // To the heartbeat tick (100 ms) and no further: the grant's resend waits 20 ms more of the clock.
    ASSERT_TRUE(advance_until([&] { return rx->credit_grants_sent.load() >= 1; }, std::chrono::milliseconds(100),
                              std::chrono::seconds(1), std::chrono::seconds(5)));
    ASSERT_TRUE(eventually([&] { return tx->tx_credit_remaining.load() == 65536u; }));
    EXPECT_EQ(tx->credit_grants_received.load(), 1u);
    EXPECT_FALSE(ungranted(*rx));
}

TEST_F(CreditLoop, SelectiveAckReleasesHeldPacketsAndNackResendsTheGap) {
    auto tx = session(*a_, *b_)->streams().open(kStream, StreamConfig{65536, 1, true, false});
    for (uint64_t seq = 0; seq < 3; ++seq) sent_unacknowledged(*tx, seq);
    auto rx = session(*b_, *a_)->streams().open(kStream, StreamConfig{65536, 1, true, false});
    {
        std::lock_guard lock(rx->mutex);
        ASSERT_TRUE(rx->reliability->on_packet(0));
        ASSERT_TRUE(rx->reliability->on_packet(2));  // 1 is missing
    }
    note_ack_due(*b_->streams(), a_->node_id(), kStream);
    ASSERT_TRUE(eventually([&] { return counter(*a_, ControlCounter::NacksReceived) == 1; }));
    ASSERT_TRUE(eventually([&] { return counter(*a_, ControlCounter::AcksReceived) == 1; }));
    {
        std::lock_guard lock(tx->mutex);
        auto* reliable = dynamic_cast<ReliableStream*>(tx->reliability.get());
        ASSERT_NE(reliable, nullptr);
        EXPECT_EQ(reliable->in_flight_count(), 1u);  // 0 acknowledged, 2 selectively acknowledged
    }
    // The gap's packet arrives again, sealed under a fresh counter (the stale one would be refused).
    ASSERT_TRUE(eventually([&] {
        auto seen = dropper_->seen();
        return std::find(seen.begin(), seen.end(), 1u) != seen.end();
    }));
    EXPECT_EQ(b_->receive()->counters.sealed_refused.load(), 0u);
    EXPECT_EQ(counter(*b_, ControlCounter::NacksSent), 1u);
}

// A receiver that never acknowledges: the sender resends with a timer that doubles per resend, gives
// up only after the silence (cut to 400 ms here), then resets both ends, and the handle's next send
// names the event that was not confirmed delivered.
TEST_F(CreditLoop, SilentReceiverGetsBackedOffResendsThenAReset) {
    session(*a_, *b_)->streams().set_give_up_silence(std::chrono::milliseconds(400));
    auto tx = session(*a_, *b_)->streams().open(kStream, StreamConfig{65536, 1, true, false});
    auto rx = session(*b_, *a_)->streams().open(kStream, StreamConfig{65536, 1, true, false});
    // Both ends tell the node's listeners of the give-up: the sender of its own stream, the receiver
    // of the peer's (on its reset).
    struct Told {
        std::mutex mu;
        std::vector<std::string> lines;
    };
    auto told = std::make_shared<Told>();
    for (auto* n : {&a_, &b_})
        (*n)->peers()->stream_give_ups->listen(told,
                                               [told = told.get(), on = (*n)->node_id() == a_->node_id() ? "a" : "b",
                                                a = a_->node_id()](const peers::StreamGiveUp& g) {
            std::lock_guard lock(told->mu);
            told->lines.push_back(fmt::format("{}: {} {:#x} {}", on,
                                              g.side == peers::GaveUpSide::Local ? "own" : "peer's",
                                              g.peer == a ? 0xA : 0xB, g.stream_id));
        });
    // Sent through the send path; the receiver drops all data of the stream.
    const StreamHandle handle{b_->node_id(), kStream, tx->ordinal, StreamConfig{65536, 1, true, false}};
    auto first = rt::block_on(rt_->handle(), send_on_stream(StreamSendContext::from_node(*a_), handle,
                                                            {Bytes::copy_from(std::string_view("lost"))}));
    ASSERT_TRUE(first && *first);

    // In 10 ms steps (the retransmission tick) until the receiver has the reset: the clock moves
    // only here, so the resends and the give-up come at their timers' instants.
    ASSERT_TRUE(advance_until([&] { return counter(*b_, ControlCounter::ResetsReceived) >= 1; },
                              std::chrono::milliseconds(10), std::chrono::seconds(2)));
    EXPECT_EQ(counter(*b_, ControlCounter::ResetsReceived), 1u);
    // The first send and the resends of the same sequence, each under a fresh packet counter, after
    // waits of 50, 100, 200 ms (the RTO doubling per resend): 4 datagrams in the 400 ms, where a fixed
    // 50 ms timer would have sent 8.
    const auto seen = dropper_->seen();
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](uint64_t s) { return s == 0; }));
    EXPECT_EQ(b_->receive()->counters.sealed_refused.load(), 0u);
    EXPECT_EQ(counter(*a_, ControlCounter::ResetsSent), 1u);
    EXPECT_EQ(session(*a_, *b_)->streams().get(kStream), nullptr);
    EXPECT_EQ(session(*b_, *a_)->streams().get(kStream), nullptr);
    EXPECT_TRUE(session(*b_, *a_)->streams().recently_closed(kStream));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(told->mu);
        return told->lines.size() >= 2;
    }));
    {
        std::lock_guard lock(told->mu);
        std::sort(told->lines.begin(), told->lines.end());
        EXPECT_EQ(told->lines, (std::vector<std::string>{fmt::format("a: own 0xb {}", kStream),
                                                         fmt::format("b: peer's 0xa {}", kStream)}));
    }

    // The sender's handle names a closed stream now, and says what it could not deliver.
    auto after = rt::block_on(rt_->handle(), send_on_stream(StreamSendContext::from_node(*a_), handle,
                                                            {Bytes::copy_from(std::string_view("late"))}));
    ASSERT_TRUE(after);
    ASSERT_FALSE(*after);
    EXPECT_EQ(after->error().kind, StreamSendError::Kind::NotConnected);
    EXPECT_NE(after->error().to_string().find("1 of 1 accepted events not confirmed delivered: [0, 1)"),
              std::string::npos)
        << after->error().to_string();

    // Control traffic for the stream closed less than 2 s ago is ignored.
    const uint64_t ignored = counter(*a_, ControlCounter::Ignored);
    handle_control_event(
        ControlArmsContext{a_->peers(), a_->streams()->stream_control_counters, std::make_shared<ResendQueue>(), {}},
        kCreditGrantId, b_->node_id(), encode(CreditGrant{kStream, 100}));
    EXPECT_EQ(counter(*a_, ControlCounter::Ignored), ignored + 1);
}

}  // namespace
}  // namespace qel::zere::streams
