// The receive loop on real loopback sockets: it hears the peer, drops datagrams too long to hand on
// whole (and counts them) while an 8210-byte routed frame still arrives whole, and ends when the node
// shuts down while it waits for the socket.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>

#include "runtime/time.hpp"
#include "zere/node/routing.hpp"
#include "zere/receive/receive_fixture.hpp"

namespace qel::zere::receive {
namespace {

using namespace std::chrono_literals;
using testing::ReceiveFixture;
using testing::RecordingDatagrams;
using testing::RecordingHandler;

class ReceiveLoopTest : public ReceiveFixture {
protected:
    void start_loop() { loop_ = rt::spawn(rt_->handle(), receive_loop(path_, node_->lifecycle()->shutdown())); }

    void send(Bytes datagram) {
        auto sent = rt::block_on(rt_->handle(), peer_sock_->send_to(std::move(datagram), node_->local_addr()));
        ASSERT_TRUE(sent.has_value() && sent->has_value());
    }

    void TearDown() override {
        if (loop_) {
            node_->lifecycle()->shutdown().raise();
            (void)loop_->join_blocking();
        }
        ReceiveFixture::TearDown();
    }

    std::optional<rt::JoinHandle<void>> loop_;
};

TEST_F(ReceiveLoopTest, HearsSealedPacketsFromThePeer) {
    auto handler = std::make_shared<RecordingHandler>();
    receive_->membership.install(handler);
    start_loop();
    for (int i = 0; i < 20; ++i) send(sealed(0x0A00, {text("e" + std::to_string(i))}));
    ASSERT_TRUE(handler->wait_for(20));
    EXPECT_EQ(handler->count(), 20u);
}

// A burst of large packets (coalesced by the kernel where it can, opened on the crypto workers) is
// heard whole, small packets among them too; a tampered packet and a replay of one in the same burst
// are refused, each once.
TEST_F(ReceiveLoopTest, BurstsOfLargePacketsOpenOnTheWorkersAndKeepEveryCheck) {
    auto handler = std::make_shared<RecordingHandler>();
    receive_->membership.install(handler);
    start_loop();
    std::vector<Bytes> burst;
    std::set<std::string> expected;
    for (int i = 0; i < 60; ++i) {
        std::string body = "e" + std::to_string(i) + std::string(i % 7 == 3 ? 20 : 8000, 'x');
        expected.insert(body);
        burst.push_back(sealed(0x0A00, {text(body)}));
    }
    std::vector<uint8_t> bad(burst[12].begin(), burst[12].end());
    bad.at(kHeaderLen + 100) ^= 0x01;
    ASSERT_EQ(expected.erase("e12" + std::string(8000, 'x')), 1u);
    burst[12] = Bytes(std::move(bad));
    burst.insert(burst.begin() + 30, burst[5]);  // a replay of packet 5
    const auto& c = receive_->counters;
    const uint64_t refused = c.sealed_refused.load();
    const SocketAddr to = node_->local_addr();
    auto sent = rt::block_on(rt_->handle(), peer_sock_->send_batch(burst, std::span<const SocketAddr>(&to, 1)));
    ASSERT_TRUE(sent.has_value());
    ASSERT_EQ(sent->sent, burst.size());
    ASSERT_TRUE(handler->wait_for(expected.size()));
    // The two refusals come before the last packet is handed on.
    std::set<std::string> heard;
    {
        std::lock_guard lock(handler->mu);
        for (const auto& s : handler->seen) heard.insert(std::string(s.bytes.begin(), s.bytes.end()));
    }
    EXPECT_EQ(heard, expected);
    EXPECT_EQ(c.sealed_refused.load() - refused, 2u);
    EXPECT_EQ(handler->count(), expected.size());
}

// Batches of large packets are opened on the workers while the loop takes the next batch and hands on
// the one before: packets of one stream are still handed on in the order they arrived, across batches.
TEST_F(ReceiveLoopTest, LargePacketsOpenedAheadAreHandedOnInArrivalOrder) {
    auto handler = std::make_shared<RecordingHandler>();
    receive_->membership.install(handler);
    start_loop();
    constexpr int kPackets = 96;
    std::vector<Bytes> burst;
    for (int i = 0; i < kPackets; ++i) {
        std::string body = std::to_string(i) + ":" + std::string(i % 11 == 5 ? 30 : 8000, 'y');
        burst.push_back(sealed(0x0A00, {text(body)}));
    }
    const SocketAddr to = node_->local_addr();
    for (size_t from = 0; from < burst.size(); from += 48) {
        auto part = std::span<const Bytes>(burst).subspan(from, 48);
        auto sent = rt::block_on(rt_->handle(), peer_sock_->send_batch(part, std::span<const SocketAddr>(&to, 1)));
        ASSERT_TRUE(sent.has_value());
        ASSERT_EQ(sent->sent, part.size());
    }
    // The kernel may drop a datagram of a burst; what arrives must still come in order.
    (void)handler->wait_for(kPackets, std::chrono::seconds(10));
    std::vector<int> order;
    {
        std::lock_guard lock(handler->mu);
        for (const auto& seen : handler->seen) {
            const std::string body(seen.bytes.begin(), seen.bytes.end());
            order.push_back(std::stoi(body.substr(0, body.find(':'))));
        }
    }
    ASSERT_GT(order.size(), static_cast<size_t>(kPackets / 2));
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(std::adjacent_find(order.begin(), order.end()), order.end()) << "a packet handed on twice";
}

TEST_F(ReceiveLoopTest, OversizedDatagramsAreDroppedAndCountedNotCut) {
    auto routed = std::make_shared<RecordingDatagrams>();
    receive_->routed.install(routed);
    start_loop();
    std::vector<uint8_t> frame(Transport::kRecvRoom + 1, 0x00);
    frame[0] = 'R', frame[1] = 'T';
    send(Bytes(std::vector<uint8_t>(frame)));  // 8211 bytes
    frame.pop_back();
    send(Bytes(std::vector<uint8_t>(frame)));  // 8210 bytes
    ASSERT_TRUE(routed->wait_for(1));
    EXPECT_EQ(routed->sizes.at(0), 8210u);
    EXPECT_EQ(node_->routing()->transport->oversized_dropped(), 1u);
    EXPECT_EQ(routed->count(), 1u);
}

TEST_F(ReceiveLoopTest, ShutdownEndsTheLoopWhileItWaitsForTheSocket) {
    start_loop();
    auto handler = std::make_shared<RecordingHandler>();
    receive_->membership.install(handler);
    send(sealed(0x0A00, {text("x")}));
    ASSERT_TRUE(handler->wait_for(1));  // the loop runs and now waits on an empty socket
    node_->lifecycle()->shutdown().raise();
    auto joined = rt::block_on(rt_->handle(), rt::timeout(5s, [](rt::JoinHandle<void> h) -> rt::Task<void> {
                                   (void)co_await h.join();
                               }(std::move(*loop_))));
    loop_.reset();
    ASSERT_TRUE(joined.has_value());
    EXPECT_TRUE(joined->has_value()) << "the receive loop did not end on shutdown";
}

}  // namespace
}  // namespace qel::zere::receive
