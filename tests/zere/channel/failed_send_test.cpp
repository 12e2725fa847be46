// A reliable frame whose datagram the socket refuses: publisher A and receiver B, two started nodes on
// 127.0.0.1, A's socket wrapped so that one chosen send (alone or in a batch) fails (at once, or after a later frame of
// the same stream took its sequence while the failing send waited). The receiver's stream delivers in sequence order,
// so a sequence that no packet ever carries stops it for good: every sequence A took must reach B, whatever the failed
// send reported.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/net.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/channel/publish_frame.hpp"
#include "zere/node/node.hpp"
#include "zere/wire/protocol.hpp"
#include "zere/wire/transport.hpp"

#include "zere/channel/wrapped_socket_pair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"

namespace qel::zere::channel {
namespace {

// The node's UDP socket, but the next send of a datagram of `fail_size` bytes fails with EPERM (as a
// firewall's refusal would), after waiting for `release` when `hold` is set.
class RefusingTransport final : public ForwardingTransport {
public:
    using ForwardingTransport::ForwardingTransport;

    std::atomic<size_t> fail_size{0};
    std::atomic<bool> hold{false};
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    std::atomic<uint64_t> refused{0};

    rt::Task<platform::OsResult<size_t>> send_to(Bytes datagram, SocketAddr target) override {
        size_t want = datagram.size();
        if (want != 0 && fail_size.compare_exchange_strong(want, 0)) {
            co_await wait_release();
            refused.fetch_add(1);
            co_return std::unexpected(platform::os_error(EPERM, "send_to"));
        }
        co_return co_await inner_->send_to(std::move(datagram), target);
    }
    // The datagrams before the refused one leave; the refused one fails and none after it is tried.
    rt::Task<BatchSent> send_batch(std::span<const Bytes> datagrams, std::span<const SocketAddr> targets) override {
        size_t at = datagrams.size();
        for (size_t i = 0; i < datagrams.size(); ++i) {
            size_t want = datagrams[i].size();
            if (want != 0 && fail_size.compare_exchange_strong(want, 0)) {
                at = i;
                break;
            }
        }
        if (at == datagrams.size()) co_return co_await inner_->send_batch(datagrams, targets);
        co_await wait_release();
        BatchSent out;
        if (at > 0) {
            out = co_await inner_->send_batch(datagrams.first(at), targets.size() == 1 ? targets : targets.first(at));
            if (out.error) co_return out;
        }
        refused.fetch_add(1);
        out.error = platform::os_error(EPERM, "send_batch");
        co_return out;
    }

private:
    rt::Task<void> wait_release() {
        if (!hold.load()) co_return;
        holding.store(true);
        // Bounded above the test's own waits for what it does meanwhile, so that the hold never ends
        // before the later frame was sent.
        auto clock = rt::system_node_clock();
        const uint64_t until = clock->monotonic_ns() + 60'000'000'000;
        while (!release.load() && clock->monotonic_ns() < until)
            co_await clock->sleep_until(clock->monotonic_ns() + 1'000'000);
    }
};

constexpr uint64_t kRefusedStream = 0x5a11;
constexpr uint64_t kRefusedChannelHash = 0xc0ffee;

std::vector<Bytes> refusal_frame(size_t len, uint8_t fill) { return {Bytes(std::vector<uint8_t>(len, fill))}; }

class FailedSend : public WrappedSocketPair<RefusingTransport> {
protected:
    // Sent as a sender that must not lose a frame to a momentary lack of credit sends it: the frames
    // follow each other faster than B's grants come back on a loaded machine, and one that found the
    // window spent failed as back-pressured (the socket's refusal still fails it at once).
    Result<FrameOutcome, AdapterError> send(const std::vector<Bytes>& events) {
        auto r = rt::block_on(
            rt_->handle(), send_publish_frame_awaiting_credit(PublishSendContext::from_node(*a_), events, b_->node_id(),
                                                              kRefusedChannelHash, kRefusedStream, true));
        EXPECT_TRUE(r.has_value());
        return r ? std::move(*r) : std::unexpected(AdapterError::fatal("block_on"));
    }
    uint64_t taken() const { return taken_on(kRefusedStream); }
    // Runs `op`, whose refused send waits, when `behind_later` is set, until a frame fanned out on the
    // same stream took a later sequence (the stream's own senders wait for their turn meanwhile; a
    // fan-out takes none); nullopt when the task did not finish.
    template <class T>
    std::optional<T> run(rt::Task<T> op, bool behind_later) {
        socket_->hold.store(behind_later);
        auto held = rt::spawn(rt_->handle(), std::move(op));
        if (behind_later) {
            EXPECT_TRUE(node::test::eventually([&] { return socket_->holding.load(); }));
            // The fan-out does not wait for room: it is tried until it leaves. Room is credit and a slot
            // in the congestion window, which the held batch's frames fill; on a loaded machine a resend
            // timer that fired while B's acknowledgements were late shrinks that window below what the
            // batch holds, and a single try then finds it back-pressured (it takes no sequence).
            const uint64_t subscribers[] = {b_->node_id()};
            std::string refusal;
            EXPECT_TRUE(node::test::eventually([&] {
                auto later = rt::block_on(
                    rt_->handle(), fan_out_frame(PublishSendContext::from_node(*a_), refusal_frame(100, 3), subscribers,
                                                 kRefusedChannelHash, kRefusedStream, true, 8));
                if (!later || later->size() != 1) {
                    refusal = "no outcome";
                    return false;
                }
                if ((*later)[0]) return true;
                refusal = (*later)[0].error().to_string();
                return false;
            })) << refusal;
            socket_->release.store(true);
        }
        auto joined = rt::block_on(rt_->handle(), held.join());
        if (!joined || !*joined) return std::nullopt;
        return std::move(**joined);
    }
    uint64_t delivered() const { return delivered_on(kRefusedStream); }
};

// Nothing took a later sequence: the failure is reported and the sequence is given back.
TEST_F(FailedSend, AFrameRefusedAtOnceLeavesNoGap) {
    ASSERT_TRUE(send(refusal_frame(100, 1)));
    const auto refused = refusal_frame(777, 2);
    socket_->fail_size.store(publish_frame_cost(refused));
    auto r = send(refused);
    EXPECT_FALSE(r);
    EXPECT_EQ(socket_->refused.load(), 1u);
    for (uint8_t i = 0; i < 20; ++i) {
        auto sent = send(refusal_frame(100, i));
        ASSERT_TRUE(sent) << int(i) << ": " << sent.error().to_string();
    }
    EXPECT_EQ(taken(), 21u);
    EXPECT_TRUE(node::test::eventually([&] { return delivered() == taken(); })) << delivered() << " of " << taken();
}

// A later frame took the next sequence while the refused send waited: the refused frame's sequence
// cannot be given back, so its packet stays for the stream's resends and reaches B after all.
TEST_F(FailedSend, AFrameRefusedBehindALaterOneIsSentAgain) {
    ASSERT_TRUE(send(refusal_frame(100, 1)));
    const auto refused = refusal_frame(777, 2);
    socket_->fail_size.store(publish_frame_cost(refused));
    const auto ctx = PublishSendContext::from_node(*a_);  // outlives the task, which holds it by reference
    auto done = run(send_publish_frame(ctx, refused, b_->node_id(), kRefusedChannelHash, kRefusedStream, true), true);
    ASSERT_TRUE(done);
    const auto& r = *done;
    EXPECT_EQ(socket_->refused.load(), 1u);
    // It will arrive: the report says so.
    EXPECT_TRUE(r) << r.error().to_string();
    for (uint8_t i = 0; i < 20; ++i) {
        auto sent = send(refusal_frame(100, i));
        ASSERT_TRUE(sent) << int(i) << ": " << sent.error().to_string();
    }
    EXPECT_EQ(taken(), 23u);
    EXPECT_TRUE(node::test::eventually([&] { return delivered() == taken(); })) << delivered() << " of " << taken();
}

// Frames sent in pieces go out in batches: one datagram of a batch is refused, at once or after a frame
// fanned out on the same stream took the next sequence while the batch waited. Nothing later took a
// sequence: the failure is reported and the sequences of the refused frame and those after it come
// back, while those that left stay. Something did: the frames that did not leave stay for the stream's
// resends and the send counts as done. Either way no sequence A took is left without a packet. A batch
// of large frames is sealed and sent in turns: the one refused in its second turn has turns after it
// sealed already.
TEST_F(FailedSend, ABatchRefusedPartwayLeavesNoGap) {
    struct Shape {
        const char* name;
        size_t pieces, refused_at, size, refused_size;
    };
    for (const Shape shape : {Shape{"small frames", 4, 1, 300, 777}, Shape{"large frames in turns", 12, 6, 3000, 3333}})
        for (const bool later_holder : {false, true}) {
            SCOPED_TRACE(std::string(shape.name) +
                         (later_holder ? ": a later frame took a sequence meanwhile" : ": refused at once"));
            ASSERT_TRUE(send(refusal_frame(100, 1)));
            const uint64_t before = taken();
            std::vector<FramedPayload> pieces;
            for (size_t i = 0; i < shape.pieces; ++i)
                pieces.push_back(FramedPayload{
                    frame_events(refusal_frame(i == shape.refused_at ? shape.refused_size : shape.size, uint8_t(i))),
                    Bytes()});
            socket_->refused.store(0);
            socket_->holding.store(false);
            socket_->release.store(false);
            socket_->fail_size.store(publish_frame_cost(refusal_frame(shape.refused_size, 0)));
            const auto ctx = PublishSendContext::from_node(*a_);
            auto done = run(send_framed_frames_awaiting_credit(ctx, pieces, b_->node_id(), kRefusedChannelHash,
                                                               kRefusedStream, true),
                            later_holder);
            ASSERT_TRUE(done);
            const auto& r = *done;
            EXPECT_EQ(socket_->refused.load(), 1u);
            if (later_holder) {
                EXPECT_TRUE(r) << r.error().to_string();
            } else {
                EXPECT_FALSE(r);
                EXPECT_EQ(taken(), before + shape.refused_at)
                    << "the refused frame and those after it give their sequences back";
            }
            for (uint8_t i = 0; i < 5; ++i) {
                auto sent = send(refusal_frame(100, i));
                ASSERT_TRUE(sent) << int(i) << ": " << sent.error().to_string();
            }
            EXPECT_TRUE(node::test::eventually([&] { return delivered() == taken(); }))
                << delivered() << " of " << taken();
        }
}

// One frame fanned out to its subscribers, one subscriber's datagram refused: that subscriber's
// failure is reported and its sequence comes back, so its stream goes on with the next frame.
TEST_F(FailedSend, AFannedOutFrameRefusedForOneSubscriberLeavesNoGap) {
    ASSERT_TRUE(send(refusal_frame(100, 1)));
    const auto refused = refusal_frame(777, 2);
    socket_->fail_size.store(publish_frame_cost(refused));
    const uint64_t subscribers[] = {b_->node_id()};
    auto out = rt::block_on(rt_->handle(), fan_out_frame(PublishSendContext::from_node(*a_), refused, subscribers,
                                                         kRefusedChannelHash, kRefusedStream, true, 8));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 1u);
    EXPECT_FALSE((*out)[0]);
    EXPECT_EQ(socket_->refused.load(), 1u);
    EXPECT_EQ(taken(), 1u);
    for (uint8_t i = 0; i < 5; ++i) {
        auto sent = send(refusal_frame(100, i));
        ASSERT_TRUE(sent) << int(i) << ": " << sent.error().to_string();
    }
    EXPECT_TRUE(node::test::eventually([&] { return delivered() == taken(); })) << delivered() << " of " << taken();
}

}  // namespace
}  // namespace qel::zere::channel
