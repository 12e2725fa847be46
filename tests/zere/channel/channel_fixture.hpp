#pragma once
// Three started nodes on 127.0.0.1 sharing one manual clock: publisher A, subscribers B and C, all
// three connected pairwise, and each side's entity id bound on the other as a signed announcement
// would bind it. Heartbeats, session and eviction time-outs are long, so advancing the clock by the
// minutes a test needs (penalty windows, ack time-outs, token expiry) loses no peer.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/channel/membership_arm.hpp"
#include "zere/channel/membership_client.hpp"
#include "zere/connect/connect.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/peers/entity_binding.hpp"

#include "zere/lifecycle/lifecycle_support.hpp"

namespace qel::zere::channel::test {

class ChannelFixture : public ::testing::Test {
protected:
    using Node = std::shared_ptr<node::ZereNode>;

    void SetUp() override {
        a = make(1);
        b = make(2);
        c = make(3);
        ASSERT_TRUE(a && b && c);
        pair(a, b);
        pair(a, c);
        pair(b, c);  // B and C know each other too (a wrong node can answer B)
        for (const Node& n : {a, b, c}) node::start_arc(n);
        for (const auto& [on, of] : {std::pair{a, b}, {a, c}, {b, a}, {c, a}})
            ASSERT_LE(peers::bind_peer_entity(*on->peers(), of->node_id(), of->identity().entity_id()),
                      peers::EntityBinding::AlreadyBound);
    }

    void TearDown() override {
        for (const Node& n : {a, b, c})
            if (n) (void)rt::block_on(rt_->handle(), node::shutdown(*n));
    }

    Node make(uint8_t seed_byte) {
        return node::test::make_steady_node(node::test::seeded_keypair(seed_byte), rt_->handle(), clock);
    }

    // `acceptor` (not started) accepts the handshake that `initiator` sends.
    void pair(const Node& acceptor, const Node& initiator) {
        ASSERT_TRUE(node::test::pair_nodes(*rt_, *acceptor, *initiator));
    }

    MembershipClientContext client(const Node& n) const { return membership_client_context(*n, *n->channel()); }
    static std::shared_ptr<MembershipArm> arm(const Node& n) {
        return std::dynamic_pointer_cast<MembershipArm>(n->receive()->membership.get());
    }
    static uint64_t ignored_acks(const Node& n) {
        auto installed = arm(n);
        if (!installed) return UINT64_MAX;
        return installed->ignored_acks();
    }

    // Subscribes `who` to `channel` on A and waits; the outcome as the front doors see it.
    Result<void, AdapterError> subscribe(const Node& who, std::string_view channel, std::vector<uint8_t> token = {},
                                         std::optional<std::string> group = std::nullopt) {
        auto r =
            rt::block_on(rt_->handle(), request_membership_async(client(who), a->node_id(),
                                                                 SubscribeRequest{ChannelName::make(channel).value(),
                                                                                  std::move(token), std::move(group)}));
        EXPECT_TRUE(r.has_value());
        return r ? std::move(*r) : std::unexpected(AdapterError::fatal("block_on"));
    }
    Result<void, AdapterError> unsubscribe(const Node& who, std::string_view channel) {
        auto r = rt::block_on(rt_->handle(),
                              request_membership_async(client(who), a->node_id(),
                                                       UnsubscribeRequest{ChannelName::make(channel).value()}));
        EXPECT_TRUE(r.has_value());
        return r ? std::move(*r) : std::unexpected(AdapterError::fatal("block_on"));
    }

    std::shared_ptr<rt::Runtime> rt_ = node::test::make_runtime(4);
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    Node a, b, c;
};

}  // namespace qel::zere::channel::test
