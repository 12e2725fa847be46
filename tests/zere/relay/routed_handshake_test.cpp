// The routed handshake's initiator under a test clock, against a first hop that never answers: one
// attempt in flight per peer (the second fails at once naming the peer), three time-outs with pauses of
// 100 and 200 ms between them, and no registration left behind. The path a finished handshake
// installs, as a function of the answer's hops and the address index.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/connect/routed_handshake.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/node.hpp"
#include "zere/wire/protocol.hpp"
#include "zere/wire/route_header.hpp"

#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/support/loopback_socket.hpp"
#include "zere/support/nodes.hpp"

namespace qel::zere::connect {
namespace {

using namespace std::chrono_literals;
using node::test::eventually;

constexpr uint64_t kPeer = 0xABCDEF0123456789ULL;

class RoutedInitiator : public ::testing::Test {
protected:
    void SetUp() override {
        node_ = node::test::make_seeded_node(0x31, rt_->handle());
        ASSERT_TRUE(node_);
        // The handshake alone runs on the test clock, so its sleepers are the only ones there.
        ctx_ = ConnectContext::from_node(*node_);
        ctx_.clock = clock_;
        peer_key_.fill(0x09);
    }
    void TearDown() override { node_.reset(); }

    bool pending() const { return node_->peers()->pending_routed->contains(relay::PendingRouted::key_of(kPeer)); }

    // The next message 1 arriving at the silent hop, checked for its route header.
    void expect_attempt() {
        auto got = hop_.recv(qel::test::kEventuallyBound);
        ASSERT_TRUE(got);
        auto header = relay::RouteHeader::decode(got->span());
        ASSERT_TRUE(header);
        EXPECT_EQ(*header, relay::RouteHeader::fresh(node_->node_id(), kPeer));
        auto packet =
            QelHeader::parse(got->slice(relay::kRouteHeaderLen, got->size() - relay::kRouteHeaderLen), hop_.addr);
        ASSERT_TRUE(packet);
        EXPECT_TRUE(packet->header.is_handshake());
    }

    std::shared_ptr<rt::Runtime> rt_ = node::test::make_runtime(2);
    std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
    std::shared_ptr<node::ZereNode> node_;
    ConnectContext ctx_;
    test::LoopbackSocket hop_;
    std::array<uint8_t, 32> peer_key_{};
};

TEST_F(RoutedInitiator, OneAttemptPerPeerInFlightAndNothingLeftAfterATimeout) {
    auto first = rt::spawn(rt_->handle(), connect_via(ctx_, hop_.addr, peer_key_, kPeer));
    expect_attempt();
    ASSERT_TRUE(pending());

    auto second = rt::block_on(rt_->handle(), connect_via(ctx_, hop_.addr, peer_key_, kPeer));
    ASSERT_TRUE(second && !*second);
    EXPECT_EQ(second->error().to_string(),
              "connection error: connect_via: handshake already in flight for peer 0xabcdef0123456789");
    // Another peer with the same low 32 bits is the same key.
    auto alias = rt::block_on(rt_->handle(), connect_via(ctx_, hop_.addr, peer_key_, 0x1111111123456789ULL));
    ASSERT_TRUE(alias && !*alias);
    EXPECT_NE(alias->error().message.find("in flight for peer 0x1111111123456789"), std::string::npos);
    EXPECT_FALSE(hop_.recv(1ms));  // neither refused attempt sent anything

    ASSERT_TRUE(clock_->wait_for_sleepers(1, qel::test::kEventuallyBound));
    clock_->advance(5s);
    auto r = first.join_blocking();
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().to_string(), "connection error: handshake timeout");
    EXPECT_FALSE(pending());

    // At once again: nothing of the first attempt is in the way.
    auto again = rt::spawn(rt_->handle(), connect_via(ctx_, hop_.addr, peer_key_, kPeer));
    expect_attempt();
    ASSERT_TRUE(clock_->wait_for_sleepers(1, qel::test::kEventuallyBound));
    clock_->advance(5s);
    auto r2 = again.join_blocking();
    ASSERT_TRUE(r2 && !*r2);
    EXPECT_FALSE(pending());
}

TEST_F(RoutedInitiator, ThreeTimeoutsWithPausesOf100And200Ms) {
    auto call = rt::spawn(rt_->handle(), connect_via_with_retries(ctx_, hop_.addr, peer_key_, kPeer));
    for (int attempt = 1; attempt <= 3; ++attempt) {
        expect_attempt();
        ASSERT_TRUE(pending());
        ASSERT_TRUE(clock_->wait_for_sleepers(1, qel::test::kEventuallyBound));  // the attempt's deadline
        clock_->advance(5s);
        if (attempt == 3) break;
        // The attempt gave up (its registration is gone) before the pause began.
        ASSERT_TRUE(eventually([&] { return !pending(); }));
        ASSERT_TRUE(clock_->wait_for_sleepers(1, qel::test::kEventuallyBound));
        const auto pause = std::chrono::milliseconds(100 * attempt);
        clock_->advance(pause - 1ms);
        EXPECT_FALSE(eventually([&] { return pending(); }, 20ms))
            << "attempt " << attempt + 1 << " came before its pause ended";
        clock_->advance(1ms);
    }
    auto r = call.join_blocking();
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().to_string(), "connection error: handshake timeout");
    EXPECT_FALSE(pending());
    EXPECT_FALSE(node_->peers()->peers->contains(kPeer));
    EXPECT_FALSE(hop_.recv(1ms));
}

TEST(RoutedPath, FromHopsAndTheAddressIndex) {
    const SocketAddr addr = SocketAddr::loopback_v4(4000);
    constexpr uint64_t kOther = 0x77;
    struct Case {
        const char* name;
        uint8_t hops;
        std::optional<uint64_t> owner;
        bool direct;
        std::optional<uint64_t> relay_node;
    };
    const Case cases[] = {
        {"straight, unknown address", 0, std::nullopt, true, std::nullopt},
        {"straight, the peer's own address", 0, kPeer, true, std::nullopt},
        {"straight, another node's address", 0, kOther, false, kOther},
        {"relayed by a known peer", 1, kOther, false, kOther},
        {"relayed by an unknown node", 3, std::nullopt, false, std::nullopt},
        {"relayed, address is the peer's", 1, kPeer, false, std::nullopt},
    };
    for (const Case& c : cases) {
        peers::AddrIndex index;
        if (c.owner) index.insert_or_assign(addr, *c.owner);
        const auto path = routed_path(index, kPeer, c.hops, addr);
        if (c.direct) {
            ASSERT_TRUE(std::holds_alternative<peers::DirectPath>(path)) << c.name;
            EXPECT_EQ(std::get<peers::DirectPath>(path).addr, addr) << c.name;
        } else {
            ASSERT_TRUE(std::holds_alternative<peers::RelayedPath>(path)) << c.name;
            EXPECT_EQ(std::get<peers::RelayedPath>(path).relay_node, c.relay_node) << c.name;
            EXPECT_EQ(std::get<peers::RelayedPath>(path).via_addr, addr) << c.name;
        }
    }
}

}  // namespace
}  // namespace qel::zere::connect
