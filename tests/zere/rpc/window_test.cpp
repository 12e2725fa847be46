// Many unary calls on one pair of nodes: the request and reply channels travel on windowed streams
// (64 KiB of credit each), so the receiving side must hand the credit of every frame it takes back to
// the sender, and a sender short of credit must wait for the grant, or calls start failing once a
// window's worth of frames has gone through.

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
    // Twelve windows of request frames and as many of reply frames. Bodies of 8000 B fill a window in
    // eight calls, so a caller regularly finds its request stream (and the server its reply stream)
    // short of credit until the other side's grant arrives: the frame waits for it, no call fails.
    for (const size_t body_len : {size_t{1000}, size_t{8000}}) {
        SCOPED_TRACE(body_len);
        const size_t calls = size_t{12} * 65536 / body_len;
        EXPECT_EQ(run(call_many(ZereRpc::for_node(*a), b->node_id(), calls, body_len)), "");
    }
}

}  // namespace
}  // namespace qel::zere::rpc::test
