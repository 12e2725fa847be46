// Stream sends to a peer the node fails, between two started nodes on 127.0.0.1: every kind of send
// waiting on the peer (a batch's later packet waiting for credit, a retry's back-off, send_blocking)
// ends at the failure with the record's error (its text, and the peer and cause as data), a new send that would wait
// fails at once with it until the peer is heard again, and a reliable stream's give-up, which fails the peer, ends the
// waits on its other streams.
//
// Both nodes read one manual clock that only the give-up test advances: a wait that ends did so for
// the failure, never for its back-off or its deadline.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/peers/peer_lives.hpp"
#include "zere/streams/send.hpp"

#include "support/node_pair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"

namespace qel::zere::streams {
namespace {

using namespace std::chrono_literals;
using node::ZereNode;
using node::test::eventually;

using SendTask = rt::JoinHandle<Result<void, StreamSendError>>;

Bytes filler(size_t n) { return Bytes(std::vector<uint8_t>(n, 0x5A)); }

// Refuses every packet of one stream, as a receiver that went silent on it would.
struct DroppedStream final : receive::StreamBookkeeping {
    uint64_t stream_id;
    explicit DroppedStream(uint64_t id) : stream_id(id) {}
    bool admit(const receive::StreamDataPacket& p) override { return p.header->stream_id() != stream_id; }
};

class FailedPeerSend : public node::test::NodePairTest<> {
protected:
    static constexpr uint64_t kDropped = 0x51;

    void SetUp() override {
        ASSERT_TRUE(make_nodes(
            {.tweak = [](node::ZereNodeConfig& c) { c.heartbeat_interval = node::Duration::from_millis(100); },
             .clock = clock_}));
        ASSERT_TRUE(pair());
        b_->receive()->stream_bookkeeping.install(std::make_shared<DroppedStream>(kDropped));
        start();
    }

    StreamSendContext ctx() const { return StreamSendContext::from_node(*a_); }
    peers::PeerLives& board() { return *a_->peers()->peer_lives; }
    std::string failed_text(std::string_view cause) const {
        return fmt::format("peer {:#x} failed: {}", b_->node_id(), cause);
    }

    // A stream to b whose window `window` the first `spend` bytes of events use up: b's reader takes
    // nothing, so no credit comes back.
    StreamHandle spent_stream(uint64_t id, uint32_t window, size_t spend, bool reliable = false) {
        auto h = open_stream(ctx(), b_->node_id(), id, StreamConfig{window, 1, reliable, false}, 1024);
        EXPECT_TRUE(h);
        if (!h) return {};
        if (spend > 0) {
            auto first = rt::block_on(rt_->handle(), send_on_stream(ctx(), *h, {filler(spend)}));
            EXPECT_TRUE(first && *first);
        }
        return *h;
    }
    uint64_t refusals(uint64_t id) const {
        auto s = stream_stats(ctx(), b_->node_id(), id);
        return s ? s->backpressure_events : 0;
    }

    // Advances the clock in 10 ms steps (the retransmission tick) until `done` holds, at most `most`.
    bool advance_until(const std::function<bool()>& done, std::chrono::milliseconds most) {
        for (std::chrono::milliseconds passed{0}; passed <= most; passed += 10ms) {
            if (done()) return true;
            const size_t asleep = clock_->sleepers();
            clock_->advance(10ms);
            (void)clock_->wait_for_sleepers(asleep, 500ms);
            if (eventually(done, 20ms)) return true;
        }
        return done();
    }

    std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
};

// Each kind of send waiting on b ends when a fails b, with the failure's text, and names what of its
// batch left; the next sends that find no room fail at once; once b is heard again, they wait again.
TEST_F(FailedPeerSend, EveryWaitingSendEndsAtTheFailureAndNewSendsFailAtOnce) {
    struct Waiting {
        const char* what;
        uint64_t stream_id;
        SendTask task;
        uint64_t accepted;  // events of its batch sent before it waited
    };
    std::vector<Waiting> waiting;
    {
        // Credit for the first of two packets: the second waits for credit inside the batch.
        const StreamHandle h = spent_stream(0x10, 10'000, 0);
        waiting.push_back({"a batch's later packet", h.stream_id,
                           rt::spawn(rt_->handle(), send_on_stream(ctx(), h, {filler(7000), filler(7000)})), 1});
    }
    {
        const StreamHandle h = spent_stream(0x11, 1000, 800);
        waiting.push_back({"a retry's back-off", h.stream_id,
                           rt::spawn(rt_->handle(), send_with_retry(ctx(), h, {filler(800)}, 1'000'000)), 0});
    }
    {
        const StreamHandle h = spent_stream(0x12, 1000, 800);
        waiting.push_back(
            {"send_blocking", h.stream_id, rt::spawn(rt_->handle(), send_blocking(ctx(), h, {filler(800)})), 0});
    }
    for (const Waiting& w : waiting) {
        SCOPED_TRACE(w.what);
        ASSERT_TRUE(eventually([&] { return refusals(w.stream_id) >= 1; })) << "the send never waited";
        EXPECT_FALSE(w.task.is_finished());
    }

    const std::string cause = "nothing heard for 1500 ms (session time-out)";
    ASSERT_TRUE(board().fail(b_->node_id(), 0, cause, clock_->monotonic_ns()));
    for (Waiting& w : waiting) {
        SCOPED_TRACE(w.what);
        ASSERT_TRUE(eventually([&] { return w.task.is_finished(); })) << "the wait went on after the failure";
        auto r = w.task.join_blocking();
        ASSERT_TRUE(r);
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().kind, StreamSendError::Kind::NotConnected);
        EXPECT_NE(r->error().to_string().find(failed_text(cause)), std::string::npos) << r->error().to_string();
        EXPECT_EQ(r->error().accepted, w.accepted);
        // The failure is data: the peer and the cause, no text to parse.
        EXPECT_TRUE(r->error().is_peer_failed());
        EXPECT_EQ(r->error().peer_failure.value_or(qel::PeerFailure{}).peer, b_->node_id());
        EXPECT_EQ(r->error().peer_failure.value_or(qel::PeerFailure{}).cause, cause);
    }

    // A new send that finds no room fails at once with the same text, by each way of sending; one that
    // has room leaves (the peer may be alive: what it sends back clears the failure).
    const StreamHandle spent = spent_stream(0x20, 1000, 800);
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(way == 0 ? "send_on_stream" : way == 1 ? "send_with_retry" : "send_blocking");
        // At once: every wait of a send (its back-off, its credit wait, its deadline) is on the node
        // clock, which stands still here, so a send that waited would not end at all.
        const uint64_t started = clock_->monotonic_ns();
        auto sending = rt::spawn(rt_->handle(), way == 0   ? send_on_stream(ctx(), spent, {filler(800)})
                                                : way == 1 ? send_with_retry(ctx(), spent, {filler(800)}, 8)
                                                           : send_blocking(ctx(), spent, {filler(800)}));
        ASSERT_TRUE(eventually([&] { return sending.is_finished(); })) << "the send waits on a failed peer";
        EXPECT_EQ(clock_->monotonic_ns(), started);
        auto r = sending.join_blocking();
        ASSERT_TRUE(r);
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().kind, StreamSendError::Kind::NotConnected);
        EXPECT_NE(r->error().to_string().find(failed_text(cause)), std::string::npos) << r->error().to_string();
        EXPECT_EQ(r->error().peer_failure.value_or(qel::PeerFailure{}).peer, b_->node_id());
        EXPECT_EQ(r->error().peer_failure.value_or(qel::PeerFailure{}).cause, cause);
    }
    const StreamHandle fresh = spent_stream(0x21, 65536, 0);
    auto with_room = rt::block_on(rt_->handle(), send_on_stream(ctx(), fresh, {filler(10)}));
    ASSERT_TRUE(with_room);
    EXPECT_TRUE(*with_room) << with_room->error().to_string();

    // Heard again: a spent window answers back-pressure again, not the failure.
    board().heard(b_->node_id());
    auto refused = rt::block_on(rt_->handle(), send_on_stream(ctx(), spent, {filler(800)}));
    ASSERT_TRUE(refused && !*refused);
    EXPECT_EQ(refused->error().kind, StreamSendError::Kind::Backpressure);
    EXPECT_FALSE(refused->error().is_peer_failed());
}

// A reliable stream that b leaves unacknowledged, b then silent (shut down), gives up and so fails b; a send
// waiting for credit on another stream to b then ends with that failure (the give-up does not wait on
// the sends it ends). (A b still heard meanwhile is not failed by the give-up: its path lost the
// stream, tests/zere/maintenance/give_up_test.cpp.)
TEST_F(FailedPeerSend, AGiveUpEndsTheWaitsOnThePeersOtherStreams) {
    auto session = a_->peers()->peers->get(b_->node_id())->session;
    session->streams().set_give_up_silence(400ms);
    const StreamHandle lost = spent_stream(kDropped, 65536, 0, true);
    auto first = rt::block_on(rt_->handle(), send_on_stream(ctx(), lost, {filler(16)}));
    ASSERT_TRUE(first && *first);
    (void)rt::block_on(rt_->handle(), node::shutdown(*b_));  // b falls silent too

    const StreamHandle spent = spent_stream(0x30, 1000, 800);
    auto blocked = rt::spawn(rt_->handle(), send_with_retry(ctx(), spent, {filler(800)}, 1'000'000));
    ASSERT_TRUE(eventually([&] { return refusals(spent.stream_id) >= 1; }));

    ASSERT_TRUE(advance_until([&] { return blocked.is_finished(); }, 2s)) << "the send still waits on a failed peer";
    auto r = blocked.join_blocking();
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind, StreamSendError::Kind::NotConnected);
    const std::string text = r->error().to_string();
    EXPECT_NE(text.find(failed_text(fmt::format("its reliable stream {} gave up", kDropped))), std::string::npos)
        << text;
    EXPECT_EQ(r->error().peer_failure.value_or(qel::PeerFailure{}).peer, b_->node_id());
    EXPECT_TRUE(r->error()
                    .peer_failure.value_or(qel::PeerFailure{})
                    .cause.starts_with(fmt::format("its reliable stream {} gave up", kDropped)))
        << r->error().peer_failure.value_or(qel::PeerFailure{}).cause;
    EXPECT_TRUE(board().failure_of(b_->node_id()));
}

}  // namespace
}  // namespace qel::zere::streams
