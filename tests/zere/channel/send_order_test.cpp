// The senders of one reliable stream put its packets on the wire in sequence order: sender A and receiver
// B, two started nodes on 127.0.0.1, A's socket wrapped so that it records the sequence of every packet
// of the stream it sends and holds the first batch of them a while in the socket. Frames in pieces sent
// meanwhile on the same stream must not leave before the held ones: the receiver takes every gap for a
// loss, and the sender then resends what was never lost and shrinks its congestion window.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/le_bytes.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/channel/publish_frame.hpp"
#include "zere/node/node.hpp"
#include "zere/wire/protocol.hpp"
#include "zere/wire/reliability.hpp"
#include "zere/wire/session.hpp"
#include "zere/wire/stream_table.hpp"
#include "zere/wire/transport.hpp"

#include "zere/channel/wrapped_socket_pair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"

namespace qel::zere::channel {
namespace {

constexpr uint64_t kOrderedStream = 0x0dde;
constexpr uint64_t kOrderedChannelHash = 0xfeed;

// The node's UDP socket, recording the first sending of each sequence of kOrderedStream in the order
// the packets left it; the first batch carrying that stream waits in it for `hold_ms` before it leaves.
class RecordingTransport final : public ForwardingTransport {
public:
    using ForwardingTransport::ForwardingTransport;

    std::atomic<int> hold_ms{0};
    std::atomic<bool> holding{false};

    std::vector<uint64_t> order() const {
        std::lock_guard lock(mu_);
        return order_;
    }

    rt::Task<platform::OsResult<size_t>> send_to(Bytes datagram, SocketAddr target) override {
        if (carries(datagram)) co_await hold();
        record(datagram);
        co_return co_await inner_->send_to(std::move(datagram), target);
    }
    platform::OsResult<std::optional<size_t>> try_send_to(const Bytes& datagram, const SocketAddr& target) override {
        record(datagram);
        return inner_->try_send_to(datagram, target);
    }
    rt::Task<BatchSent> send_batch(std::span<const Bytes> datagrams, std::span<const SocketAddr> targets) override {
        if (std::any_of(datagrams.begin(), datagrams.end(), carries)) co_await hold();
        for (const Bytes& d : datagrams) record(d);
        co_return co_await inner_->send_batch(datagrams, targets);
    }

private:
    // A data packet of the stream (its header names stream and sequence in the clear).
    static bool carries(const Bytes& d) { return d.size() >= kHeaderLen && le::get64(d.data() + 32) == kOrderedStream; }
    // Recorded as it leaves, after any hold.
    void record(const Bytes& d) {
        if (!carries(d)) return;
        const uint64_t seq = le::get64(d.data() + 40);
        std::lock_guard lock(mu_);
        if (seq >= seen_.size()) seen_.resize(seq + 1, false);
        if (!seen_[seq]) order_.push_back(seq);
        seen_[seq] = true;
    }
    rt::Task<void> hold() {
        const int ms = hold_ms.exchange(0);
        if (ms == 0) co_return;
        holding.store(true);
        auto clock = rt::system_node_clock();
        co_await clock->sleep_until(clock->monotonic_ns() + static_cast<uint64_t>(ms) * 1'000'000);
    }

    mutable std::mutex mu_;
    std::vector<uint64_t> order_;
    std::vector<bool> seen_;
};

class SendOrder : public WrappedSocketPair<RecordingTransport> {
protected:
    // `n` framed events of `size` bytes; `in_two` keeps each one's second half apart, as the pieces
    // of a large body are sealed from where the body lies.
    std::vector<FramedPayload> pieces(size_t n, uint8_t fill, size_t size = 1000, bool in_two = false) const {
        std::vector<FramedPayload> out;
        for (size_t i = 0; i < n; ++i) {
            const Bytes framed = frame_events(std::vector<Bytes>{Bytes(std::vector<uint8_t>(size, fill))});
            const size_t cut = in_two ? framed.size() / 2 : framed.size();
            out.push_back(FramedPayload{framed.slice(0, cut), framed.slice(cut)});
        }
        return out;
    }
    uint64_t taken() const { return taken_on(kOrderedStream); }
    uint64_t delivered() const { return delivered_on(kOrderedStream); }
};

// A frame in pieces is held in the socket; two more frames in pieces are sent on the stream meanwhile.
// Every packet leaves after those of lower sequence, and all arrive. The first frame's large pieces
// are sealed and sent in turns. (A whole frame takes the turn only
// when it is free, so it is not part of this.)
TEST_F(SendOrder, SendersOfOneStreamLeaveInSequenceOrder) {
    const auto ctx = PublishSendContext::from_node(*a_);  // outlives the tasks, which hold them by reference
    const std::vector<FramedPayload> first = pieces(10, 1, 4000, true);
    const std::vector<FramedPayload> second = pieces(4, 2);
    const std::vector<FramedPayload> third = pieces(2, 3, 1000, true);
    auto send = [&](const std::vector<FramedPayload>& framed) {
        return rt::spawn(rt_->handle(), send_framed_frames_awaiting_credit(ctx, framed, b_->node_id(),
                                                                           kOrderedChannelHash, kOrderedStream, true));
    };
    socket_->hold_ms.store(300);
    auto held = send(first);
    ASSERT_TRUE(node::test::eventually([&] { return socket_->holding.load(); }));
    auto behind = send(second);
    auto last = send(third);
    for (auto* t : {&held, &behind, &last}) {
        auto joined = rt::block_on(rt_->handle(), t->join());
        ASSERT_TRUE(joined && *joined && **joined) << "a send failed";
        EXPECT_EQ(***joined, FrameOutcome::Sent);
    }
    EXPECT_EQ(taken(), 16u);
    const std::vector<uint64_t> order = socket_->order();
    ASSERT_EQ(order.size(), 16u);
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i) << "packet " << i << " on the wire";
    EXPECT_TRUE(node::test::eventually([&] { return delivered() == taken(); })) << delivered() << " of " << taken();
}

// Senders of frames in pieces that found the stream short of credit wait in its line. While they
// wait the congestion window shrinks (a resend timeout takes it to 2). Once credit comes back the
// head must be able to send: the senders waiting behind it hold none of the window's room, and with
// nothing in flight no acknowledgement would ever grow it again.
TEST_F(SendOrder, SendersWaitingForCreditLeaveTheCongestionWindowFree) {
    const auto ctx = PublishSendContext::from_node(*a_);  // outlives the tasks, which hold them by reference
    const std::vector<FramedPayload> one = pieces(1, 7);
    auto send = [&] {
        return rt::spawn(rt_->handle(), send_framed_frames_awaiting_credit(ctx, one, b_->node_id(), kOrderedChannelHash,
                                                                           kOrderedStream, true));
    };
    // A first frame opens the stream and takes a round trip.
    auto first = rt::block_on(rt_->handle(), send_framed_frames_awaiting_credit(
                                                 ctx, one, b_->node_id(), kOrderedChannelHash, kOrderedStream, true));
    ASSERT_TRUE(first && *first == FrameOutcome::Sent);
    auto peer = a_->peers()->peers->get(b_->node_id());
    ASSERT_TRUE(peer && peer->session);
    const std::shared_ptr<StreamState> s = peer->session->streams().get(kOrderedStream);
    ASSERT_TRUE(s && s->reliable);
    auto* reliable = static_cast<ReliableStream*>(s->reliability.get());
    const std::shared_ptr<SessionCongestion> congestion = reliable->congestion();
    auto quiet = [&] {
        return node::test::eventually([&] {
            std::lock_guard lock(s->mutex);
            return delivered() == taken() && reliable->in_flight_count() == 0;
        });
    };
    ASSERT_TRUE(quiet());
    // The timeout below collapses the window only once the stream measured a round trip: a frame
    // whose acknowledgement came after its resend (a busy machine) gives no sample. More frames go
    // until one did.
    for (int i = 0; i < 50 && !congestion->smoothed_rtt(); ++i) {
        auto again = rt::block_on(
            rt_->handle(),
            send_framed_frames_awaiting_credit(ctx, one, b_->node_id(), kOrderedChannelHash, kOrderedStream, true));
        ASSERT_TRUE(again && *again == FrameOutcome::Sent);
        ASSERT_TRUE(quiet());
    }
    ASSERT_TRUE(congestion->smoothed_rtt()) << "no round trip measured in 50 frames";
    const uint64_t sent_before = taken();

    // No credit: three senders try, the first waits at the head of the line, the others behind it.
    s->tx_credit_remaining.store(0);
    const uint64_t refused = s->backpressure_events.load();
    std::vector<rt::JoinHandle<Result<FrameOutcome, AdapterError>>> senders;
    for (int i = 0; i < 3; ++i) senders.push_back(send());
    // The head looks again after each back-off; the others tried once when they came.
    // (From here on the senders run: the test goes on to their end whatever it finds.)
    EXPECT_TRUE(node::test::eventually([&] { return s->backpressure_events.load() >= refused + 6; }));
    EXPECT_EQ(taken(), sent_before);

    // The window shrinks to its least, then the credit comes back.
    congestion->on_timeout(std::chrono::milliseconds(50), congestion->next_order());
    EXPECT_LE(congestion->window(), SessionCongestion::kMinWindow);
    s->tx_credit_remaining.store(s->tx_window);
    peer->session->streams().send_room().notify_all();

    // All three leave well before their 30 s wait for credit would end.
    // The kit's bound (20 s of real time) is still below that 30 s wait on the nodes' real clock.
    EXPECT_TRUE(node::test::eventually([&] { return taken() == sent_before + 3; }))
        << taken() - sent_before << " of 3 senders sent";
    for (auto& t : senders) {
        auto joined = rt::block_on(rt_->handle(), t.join());
        ASSERT_TRUE(joined && *joined) << "a sender ended abnormally";
        EXPECT_TRUE(**joined) << (*joined)->error().to_string();
    }
    EXPECT_EQ(taken(), sent_before + 3);
    EXPECT_TRUE(node::test::eventually([&] { return delivered() == taken(); })) << delivered() << " of " << taken();
}

}  // namespace
}  // namespace qel::zere::channel
