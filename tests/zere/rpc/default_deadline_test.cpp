// The node's default call deadline, between nodes on 127.0.0.1 and the manual clock: a unary call
// that gives no deadline of its own ends when the default runs out, with a time-out that names the
// service, the peer and the likely cause; one that gives its own keeps it and the bare text. The
// configuration reads the default from `call_deadline_ms` and refuses 0.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "rpc_fixture.hpp"
#include "zere/node/config.hpp"
#include "zere/rpc/client/zere_rpc.hpp"
#include "zere/rpc/rpc_component.hpp"

namespace qel::zere::rpc::test {

namespace {

using namespace std::chrono_literals;

rt::Task<UnaryOutcome> never_answers(std::shared_ptr<rt::Semaphore> gate, RpcCallContext) {
    auto permit = co_await gate->acquire(1);
    co_return HandlerError{"released"};
}

class DefaultDeadline : public RpcFixture {
protected:
    // Spawns `task`, moves the clock on in 100 ms steps for `span` of node time, and returns the
    // task's result and the node time it took (nullopt when it was still running: it is then
    // cancelled through `token`).
    template <class T>
    std::optional<std::pair<T, std::chrono::nanoseconds>> finish_within(rt::Task<T> task, uint64_t token,
                                                                        std::chrono::nanoseconds span) {
        auto handle = rt::spawn(rt_->handle(), std::move(task));
        const auto real_end = std::chrono::steady_clock::now() + 20s;
        std::chrono::nanoseconds passed{0};
        while (!handle.is_finished() && passed < span && std::chrono::steady_clock::now() < real_end) {
            // Let the call settle at each instant before the clock moves on.
            std::this_thread::sleep_for(2ms);
            if (handle.is_finished()) break;
            clock->advance(100ms);
            passed += 100ms;
        }
        if (!node::test::eventually([&] { return handle.is_finished(); }, 1s)) {
            ZereRpc::for_node(*a).cancel(token);
            (void)handle.join_blocking();
            return std::nullopt;
        }
        auto joined = handle.join_blocking();
        if (!joined) return std::nullopt;
        return std::make_pair(std::move(*joined), passed);
    }
};

TEST_F(DefaultDeadline, ACallWithoutADeadlineEndsAtTheNodesDefaultNamingTheServicePeerAndCause) {
    ASSERT_EQ(a->rpc()->default_deadline_ns, 30'000'000'000ULL);  // the configuration's default
    auto gate = std::make_shared<rt::Semaphore>(0);
    ASSERT_TRUE(serve_unary(b, "held", [gate](RpcCallContext c) { return never_answers(gate, std::move(c)); }));
    auto rpc = ZereRpc::for_node(*a);

    struct Case {
        const char* service;
        std::optional<std::string> cause;  // in the time-out's text; nullopt: no cause named
    };
    // b serves "held" (it just never answers); "absent" is served by nobody.
    const Case cases[] = {{"held", std::nullopt}, {"absent", "likely cause: the peer does not serve `absent`"}};
    uint64_t token = 9100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.service);
        // b's announcement lists what it serves before the call goes (its re-announce settles on the
        // node clock).
        for (int i = 0; i < 200 && c.cause == std::nullopt && rpc.find_service_nodes("held").empty(); ++i) {
            clock->advance(100ms);
            std::this_thread::sleep_for(2ms);
        }
        CallOptions o;
        o.cancel_token = ++token;
        auto r = finish_within(rpc.call(b->node_id(), c.service, Bytes(), o), token, 40s);
        ASSERT_TRUE(r) << "the call was still waiting after 40 s of node time";
        const auto& [result, took] = *r;
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, RpcError::Kind::Timeout) << result.error().to_string();
        EXPECT_GE(took, 29s);
        EXPECT_LE(took, 31s);
        const std::string text = result.error().to_string();
        EXPECT_EQ(text.rfind("timeout after ", 0), 0u) << text;
        EXPECT_NE(text.find(fmt::format("`{}`", c.service)), std::string::npos) << text;
        EXPECT_NE(text.find(fmt::format("{:#x}", b->node_id())), std::string::npos) << text;
        if (c.cause)
            EXPECT_NE(text.find(*c.cause), std::string::npos) << text;
        else
            EXPECT_EQ(text.find("likely cause"), std::string::npos) << text;
    }
    EXPECT_EQ(a->rpc()->client->pending->size(), 0u);

    // The call's own deadline holds, with the bare text.
    CallOptions own;
    own.cancel_token = ++token;
    own.deadline_ns = rt::NodeClock::deadline_after(clock->monotonic_ns(), 2s);
    auto r = finish_within(rpc.call(b->node_id(), "absent", Bytes(), own), token, 10s);
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->first);
    EXPECT_EQ(r->first.error().kind, RpcError::Kind::Timeout);
    EXPECT_LE(r->second, 3s);
    EXPECT_EQ(r->first.error().to_string().find("likely cause"), std::string::npos) << r->first.error().to_string();
    gate->add_permits(8);
}

TEST(CallDeadlineConfig, ReadFromCallDeadlineMsAndNeverZero) {
    const std::string base = R"("bind_addr": "127.0.0.1:0", "psk_hex": ")" + std::string(64, '4') + "\"";
    auto read = node::config_from_json("{" + base + R"(, "call_deadline_ms": 1500})");
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->config.call_deadline, node::Duration::from_millis(1500));
    auto plain = node::config_from_json("{" + base + "}");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->config.call_deadline, node::Duration::from_secs(30));
    auto zero = node::config_from_json("{" + base + R"(, "call_deadline_ms": 0})");
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().to_string(), "invalid value for `call_deadline_ms`: must be above 0");
}

}  // namespace

}  // namespace qel::zere::rpc::test
