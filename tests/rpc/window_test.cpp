// Many unary calls on one pair of nodes: the request and reply channels travel on windowed streams
// (64 KiB of credit each), so the receiving side must hand the credit of every frame it takes back to
// the sender, or calls start failing once a window's worth of frames has gone through.

#include <gtest/gtest.h>

#include <string>

#include "rpc_fixture.hpp"
#include "zere/rpc/client/zere_rpc.hpp"

namespace qel::zere::rpc::test {
namespace {

using WindowTest = RpcFixture;

rt::Task<std::string> call_many(ZereRpc rpc, uint64_t target, size_t calls, size_t body_len) {
    const std::string body(body_len, 'w');
    for (size_t i = 0; i < calls; ++i) {
        std::string service = "echo";
        Bytes request = Bytes::copy_from(body);
        auto call = rpc.call(target, std::move(service), std::move(request));
        auto reply = co_await std::move(call);
        if (!reply) co_return "call " + std::to_string(i) + ": " + reply.error().to_string();
        if (reply->body.as_string_view() != body) co_return "call " + std::to_string(i) + ": wrong echo";
    }
    co_return "";
}

TEST_F(WindowTest, CallsOutlastTheStreamWindows) {
    ASSERT_TRUE(serve_echo(b));
    // 3 x 64 KiB of request frames and as much of reply frames.
    const size_t body_len = 1000;
    const size_t calls = 3 * 65536 / body_len;
    auto failure = rt::block_on(rt_->handle(), call_many(ZereRpc::for_node(*a), b->node_id(), calls, body_len));
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, "");
}

}  // namespace
}  // namespace qel::zere::rpc::test
