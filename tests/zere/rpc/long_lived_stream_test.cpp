// A response stream that lives longer than the node's idle time-out: with the time-out cut to 300 ms
// (sweeps every 100 ms), a server streams one chunk every 25 ms for 1.2 s, four time-outs; the caller's
// end of the call only receives, and every chunk arrives, in order, with the call ending cleanly.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/peers/entity_binding.hpp"
#include "zere/rpc/client/response_stream.hpp"
#include "zere/rpc/client/zere_rpc.hpp"
#include "zere/rpc/node_parts.hpp"
#include "zere/rpc/serve_loop/serve_loop.hpp"
#include "zere/rpc/server/rpc_server.hpp"
#include "zere/support/nodes.hpp"

namespace qel::zere::rpc::test {
namespace {

constexpr int kChunks = 48;

rt::Task<StreamOutcome> slow_feed(RpcCallContext ctx, ResponseSink sink) {
    (void)ctx;
    for (int i = 0; i < kChunks; ++i) {
        const std::string chunk = fmt::format("chunk {}", i);
        Bytes bytes = Bytes::copy_from(std::string_view(chunk));
        const bool sent = co_await sink.send(std::move(bytes));
        if (!sent) co_return StreamOutcome{HandlerError{"sink closed"}};
        // A slow stream handler: the stream lives across many rounds.
        co_await rt::sleep(std::chrono::milliseconds(25));
    }
    co_return StreamOutcome{StreamSuccess{}};
}

TEST(LongLivedRpcStream, ResponseStreamOutlivesTheIdleTimeout) {
    auto runtime = node::test::make_runtime(2);
    auto make = [&](uint8_t b) {
        return node::test::make_steady_node(node::test::seeded_keypair(b), runtime->handle(), rt::system_node_clock(),
                                            [](node::ZereNodeConfig& c) {
            c.heartbeat_interval = node::Duration::from_millis(100);
            c.maintenance_duration = node::Duration::from_millis(300);
        });
    };
    auto caller = make(0x51);
    auto server = make(0x52);
    ASSERT_TRUE(caller && server);
    ASSERT_TRUE(node::test::pair_nodes(*runtime, *server, *caller));
    node::start_arc(caller);
    node::start_arc(server);
    ASSERT_LE(peers::bind_peer_entity(*caller->peers(), server->node_id(), server->identity().entity_id()),
              peers::EntityBinding::AlreadyBound);
    ASSERT_LE(peers::bind_peer_entity(*server->peers(), caller->node_id(), caller->identity().entity_id()),
              peers::EntityBinding::AlreadyBound);

    auto served = serve::serve_service(RpcNodeParts::of(*server), "feed", streaming_handler(slow_feed));
    ASSERT_TRUE(served) << served.error().to_string();

    const ZereRpc rpc = ZereRpc::for_node(*caller);
    auto opened =
        rt::block_on(runtime->handle(), rpc.call_streaming(server->node_id(), "feed", Bytes(), CallOptions{}));
    ASSERT_TRUE(opened && *opened) << (opened && !*opened ? opened->error().to_string() : "");
    ResponseStream stream = std::move(**opened);
    std::vector<std::string> got;
    for (;;) {
        auto pulled = rt::block_on(runtime->handle(), stream.poll_next_chunk());
        ASSERT_TRUE(pulled && *pulled) << "after " << got.size()
                                       << " chunks: " << (pulled && !*pulled ? pulled->error().to_string() : "");
        if (!**pulled) break;
        got.emplace_back((**pulled)->as_string_view());
    }
    ASSERT_EQ(got.size(), size_t(kChunks));
    for (int i = 0; i < kChunks; ++i) EXPECT_EQ(got[i], fmt::format("chunk {}", i));

    served->release();
    (void)rt::block_on(runtime->handle(), node::shutdown(*caller));
    (void)rt::block_on(runtime->handle(), node::shutdown(*server));
}

}  // namespace
}  // namespace qel::zere::rpc::test
