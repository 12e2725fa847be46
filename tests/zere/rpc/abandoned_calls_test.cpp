// Calls the caller gives up on, end to end between two nodes on 127.0.0.1: the serving side must not
// keep their handlers, tasks or pumps.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "rpc_fixture.hpp"
#include "zere/rpc/client/response_stream.hpp"
#include "zere/rpc/client/zere_rpc.hpp"
#include "zere/rpc/metrics.hpp"

namespace qel::zere::rpc::test {

namespace {

using namespace std::chrono_literals;

// Counts the handler frames that still exist.
struct Alive {
    std::atomic<int> count{0};
    std::atomic<uint64_t> emitted{0};
};
struct Presence {
    explicit Presence(Alive* a) : a(a) { a->count.fetch_add(1); }
    ~Presence() { a->count.fetch_sub(1); }
    Alive* a;
};

// Never answers: waits for a permit nobody gives.
rt::Task<UnaryOutcome> never_answers(std::shared_ptr<Alive> alive, std::shared_ptr<rt::Semaphore> never,
                                     RpcCallContext) {
    Presence here(alive.get());
    auto permit = co_await never->acquire(1);
    co_return HandlerError{"unreachable"};
}

// Emits numbered chunks for as long as its sink takes them.
rt::Task<StreamOutcome> endless(std::shared_ptr<Alive> alive, RpcCallContext, ResponseSink sink) {
    Presence here(alive.get());
    for (uint64_t i = 0;; ++i) {
        Bytes chunk = Bytes::copy_from(fmt::format("chunk {}", i));
        if (!co_await sink.send(std::move(chunk))) break;
        alive->emitted.fetch_add(1);
    }
    co_return StreamSuccess{};
}

class AbandonedCalls : public RpcFixture {};

TEST_F(AbandonedCalls, HundredTimedOutCallsLeaveNoHandlerRunning) {
    auto alive = std::make_shared<Alive>();
    auto never = std::make_shared<rt::Semaphore>(0);
    auto* handle =
        serve_unary(b, "stuck", [alive, never](RpcCallContext c) { return never_answers(alive, never, std::move(c)); });
    ASSERT_TRUE(handle);
    const auto& served = *handle->served();

    auto rpc = ZereRpc::for_node(*a);
    std::vector<rt::JoinHandle<Result<UnaryReply, RpcError>>> calls;
    // Far enough out that the wait for the calls to land may move the clock (a lost request is sent
    // again) without reaching it.
    const uint64_t deadline = clock->monotonic_ns() + 5'000'000'000;
    for (int i = 0; i < 100; ++i) {
        CallOptions o;
        o.deadline_ns = deadline;
        calls.push_back(
            rt::spawn(rt_->handle(), rpc.call(b->node_id(), "stuck", Bytes::copy_from(std::string_view("x")), o)));
    }
    ASSERT_TRUE(settles([&] { return alive->count.load() == 100; }, 4s)) << alive->count.load();
    EXPECT_EQ(served.server->running_calls(), 100u);
    EXPECT_EQ(served.metrics->handler_in_flight.load(), 100u);

    clock->advance(5s);
    for (auto& call : calls) {
        auto r = call.join_blocking();
        ASSERT_TRUE(r);
        ASSERT_FALSE(*r);
        // The caller's timer and the server's deadline fall on the same instant: either may end the call.
        if (r->error().kind != RpcError::Kind::Timeout) {
            EXPECT_EQ(r->error().to_string(), "server returned status 0x0006: handler deadline_ns exceeded");
        }
    }
    // A second later nothing of the 100 calls is left on the serving node (the clock stays there while
    // the wait looks, for as long as a loaded machine needs).
    clock->advance(1s);
    EXPECT_TRUE(node::test::eventually([&] {
        return alive->count.load() == 0 && served.server->running_calls() == 0 && served.server->in_flight() == 0 &&
               served.metrics->handler_in_flight.load() == 0;
    })) << "alive "
        << alive->count.load() << ", running " << served.server->running_calls();
    EXPECT_EQ(served.metrics->handler_duration_count.load(), 100u);
}

// A caller that walks away from a server stream after three chunks, by dropping it or through its
// cancel token, with and without a response window: the server's pump stops within a second.
TEST_F(AbandonedCalls, AnAbandonedServerStreamStopsTheServersPump) {
    auto alive = std::make_shared<Alive>();
    auto* handle = serve(b, "feed", streaming_handler([alive](RpcCallContext c, ResponseSink s) {
                             return endless(alive, std::move(c), std::move(s));
                         }));
    ASSERT_TRUE(handle);
    const auto& served = *handle->served();
    auto rpc = ZereRpc::for_node(*a);

    struct Row {
        const char* name;
        bool by_token;
        std::optional<uint32_t> window;
    };
    const Row rows[] = {{"dropped", false, std::nullopt},
                        {"dropped, windowed", false, 4},
                        {"cancelled by token", true, std::nullopt},
                        {"cancelled by token, windowed", true, 4}};
    uint64_t token = 900;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CallOptions o;
        o.stream_window_initial = row.window;
        if (row.by_token) o.cancel_token = ++token;
        auto opened = run(rpc.call_streaming(b->node_id(), "feed", Bytes(), o));
        ASSERT_TRUE(opened);
        std::optional<ResponseStream> stream(std::move(*opened));
        for (int i = 0; i < 3; ++i) {
            auto chunk = run(stream->poll_next_chunk());
            ASSERT_TRUE(chunk && *chunk);
            EXPECT_EQ((*chunk)->as_string_view(), fmt::format("chunk {}", i));
        }
        EXPECT_EQ(served.server->running_calls(), 1u);
        if (row.by_token)
            rpc.cancel(token);  // the stream stays open on the caller's side
        else
            stream.reset();
        // The call's task waits for its pump before it ends: no task left means no pump left, and the
        // handler's sink closed behind it. Within a second of node time, the clock moving while the
        // wait looks (the caller's cancel or reset is sent again if it was lost).
        EXPECT_TRUE(settles([&] { return alive->count.load() == 0 && served.server->running_calls() == 0; }, 1s))
            << "alive " << alive->count.load() << ", running " << served.server->running_calls();
        EXPECT_EQ(served.server->in_flight(), 0u);
        stream.reset();
    }
}

}  // namespace
}  // namespace qel::zere::rpc::test
