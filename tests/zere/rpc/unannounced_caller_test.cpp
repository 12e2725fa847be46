// A caller that has announced nothing calls a node without a channel registry. Such a node admits any
// reply-channel subscription, so no Unauthorized refusal makes the caller announce; but it reads a
// request frame only from a node whose signed announcement it holds. The reply subscription makes the
// caller known first, so the call is answered well before its deadline.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <thread>

#include "runtime/runtime.hpp"
#include "zere/channel/channel_component.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/peers/entity_binding.hpp"
#include "zere/peers/peers.hpp"
#include "zere/rpc/client/zere_rpc.hpp"
#include "zere/rpc/node_parts.hpp"
#include "zere/rpc/serve_loop/serve_loop.hpp"
#include "zere/rpc/server/rpc_server.hpp"

#include "support/node_pair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"

namespace qel::zere::rpc {
namespace {

using namespace std::chrono_literals;
using node::test::eventually;

rt::Task<UnaryOutcome> echo(RpcCallContext ctx) {
    RpcResponse response;
    response.body = ctx.request.body;
    co_return UnaryOutcome{std::move(response)};
}

class UnannouncedCaller : public node::test::NodePairTest<> {
protected:
    void SetUp() override {
        ASSERT_TRUE(make_nodes({.seed_a = 0x5A, .seed_b = 0x5B}));
        b_->channel()->registry = nullptr;  // open channels
        ASSERT_TRUE(pair());
        start();
        for (const char* service : {"echo", "echo-two"}) {
            auto served = serve::serve_service(RpcNodeParts::of(*b_), service, unary_handler(echo));
            ASSERT_TRUE(served) << served.error().to_string();
            handles_.push_back(std::make_unique<serve::ServeHandle>(std::move(*served)));
        }
        // Serving announces, and each end greets the other after the handshake: A holds B's
        // announcement although A never announced anything itself.
        ASSERT_TRUE(eventually([&] { return bound(*a_, *b_); }));
    }
    void TearDown() override {
        handles_.clear();
        NodePairTest::TearDown();
    }

    static bool bound(const node::ZereNode& on, const node::ZereNode& peer) {
        return on.peers()->peer_entity_ids->get(peer.node_id()) == peer.identity().entity_id();
    }

    // A unary call from A to B with a deadline of `within`.
    Result<UnaryReply, RpcError> call(const std::string& service, std::string_view body,
                                      std::chrono::milliseconds within) {
        CallOptions options;
        options.deadline_ns = rt::NodeClock::deadline_after(a_->clock()->monotonic_ns(), within);
        auto r = rt::block_on(rt_->handle(), ZereRpc::for_node(*a_).call(b_->node_id(), service, Bytes::copy_from(body),
                                                                         std::move(options)));
        EXPECT_TRUE(r.has_value());
        return r ? std::move(*r) : std::unexpected(RpcError::transport("block_on"));
    }

    std::vector<std::unique_ptr<serve::ServeHandle>> handles_;
};

TEST_F(UnannouncedCaller, IsAnsweredByANodeWithOpenChannels) {
    const auto started = std::chrono::steady_clock::now();
    auto r = call("echo", "hello", 4s);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->body.to_vector(), Bytes::copy_from(std::string_view("hello")).to_vector());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "answered only near the deadline";
    EXPECT_TRUE(bound(*b_, *a_));

    // A second service on the same target: A is known there now, the call is answered as well.
    auto again = call("echo-two", "again", 4s);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(again->body.to_vector(), Bytes::copy_from(std::string_view("again")).to_vector());
}

// A callee's answer can overtake its greeting (a peer's first frames on a new session can): the
// caller, holding no announcement of the callee yet, leaves the answer's packet unacknowledged and
// takes it when the callee sends it again, once the announcement is in. Acknowledged and dropped,
// it was lost and the call ran out its deadline.
TEST_F(UnannouncedCaller, AnAnswerThatOvertookTheCalleesGreetingIsTakenOnceItIsIn) {
    auto first = call("echo", "first", 4s);  // subscribed: the next call goes straight out
    ASSERT_TRUE(first) << first.error().to_string();
    const auto entity = a_->peers()->peer_entity_ids->get(b_->node_id());
    ASSERT_TRUE(entity);
    ASSERT_TRUE(a_->peers()->peer_entity_ids->erase(b_->node_id()));
    const auto& counters = a_->receive()->counters;
    const uint64_t turned_away = counters.channel_frames_unbound.load();
    std::thread greeting([&] {
        // B's announcement is taken once B's answer was turned away at least once.
        (void)eventually([&] { return counters.channel_frames_unbound.load() > turned_away; }, 5s);
        (void)peers::bind_peer_entity(*a_->peers(), b_->node_id(), *entity);
    });
    auto second = call("echo", "second", 4s);
    greeting.join();
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_EQ(second->body.to_vector(), Bytes::copy_from(std::string_view("second")).to_vector());
    EXPECT_GT(counters.channel_frames_unbound.load(), turned_away);
}

}  // namespace
}  // namespace qel::zere::rpc
