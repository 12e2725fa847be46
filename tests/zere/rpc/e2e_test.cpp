// Unary calls end to end: ZereRpc on the calling node, the serve loop on the serving node, real
// sessions on 127.0.0.1.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <atomic>
#include <mutex>
#include <string>

#include "rpc_fixture.hpp"
#include "zere/announce/state.hpp"
#include "zere/folds/capability_index.hpp"
#include "zere/folds/capability_ingest.hpp"
#include "zere/rpc/client/zere_rpc.hpp"
#include "zere/rpc/metrics.hpp"
#include "zere/rpc_wire/frame.hpp"

namespace qel::zere::rpc::test {

namespace {

using namespace std::chrono_literals;

// Counts the membership events a node receives, then hands them on.
struct CountingArm final : node::SubprotocolHandler {
    explicit CountingArm(std::shared_ptr<node::SubprotocolHandler> inner) : inner(std::move(inner)) {}
    void handle(const node::InboundEvent& e) override {
        events.fetch_add(1);
        inner->handle(e);
    }
    std::shared_ptr<node::SubprotocolHandler> inner;
    std::atomic<uint64_t> events{0};
};

rt::Task<UnaryOutcome> boom_handler(RpcCallContext) { co_return UnaryOutcome{HandlerError{"boom"}}; }
rt::Task<UnaryOutcome> non_utf8_handler(RpcCallContext) {
    const uint8_t body[] = {0xff, 0xfe, 0xfd};
    co_return UnaryOutcome{ApplicationStatus{6, Bytes::copy_from(std::span<const uint8_t>(body))}};
}

// A handler that holds its call until the test lets it go, and keeps the call's cancel signal.
struct Held {
    rt::Notify release;
    std::atomic<int> entered{0};
    std::mutex mu;
    std::shared_ptr<RpcCancelSignal> signal;

    std::shared_ptr<RpcCancelSignal> last_signal() {
        std::lock_guard lock(mu);
        return signal;
    }
};
rt::Task<UnaryOutcome> held_echo(std::shared_ptr<Held> held, RpcCallContext ctx) {
    {
        std::lock_guard lock(held->mu);
        held->signal = ctx.cancel;
    }
    held->entered.fetch_add(1);
    co_await held->release.wait();
    RpcResponse r;
    r.body = ctx.request.body;
    co_return UnaryOutcome{std::move(r)};
}
// Ends when the caller cancels (or the test lets it go).
rt::Task<UnaryOutcome> until_cancelled(std::shared_ptr<Held> held, RpcCallContext ctx) {
    {
        std::lock_guard lock(held->mu);
        held->signal = ctx.cancel;
    }
    held->entered.fetch_add(1);
    co_await ctx.cancel->cancelled();
    co_return UnaryOutcome{HandlerError{"stopped"}};
}

using Reply = Result<UnaryReply, RpcError>;

class E2eTest : public RpcFixture {
protected:
    // Starts a call from `from` to `to` on the runtime; the test finishes it with finish().
    rt::JoinHandle<Reply> start(const Node& from, const Node& to, std::string service, std::string_view body,
                                CallOptions options = {}) {
        auto rpc = ZereRpc::for_node(*from);
        return rt::spawn(rt_->handle(),
                         rpc.call(to->node_id(), std::move(service), Bytes::copy_from(body), std::move(options)));
    }
    // Bounded: a call that does not end within 30 s (the clock moving meanwhile, see the fixture) is
    // aborted and fails the test.
    Reply finish(rt::JoinHandle<Reply>& call) {
        if (!drive_until_finished(call, *clock, ClockDrive::WithRealTime, std::chrono::seconds(30))) {
            ADD_FAILURE() << "the call did not end";
            call.abort();
        }
        auto r = call.join_blocking();
        EXPECT_TRUE(r) << "the call task did not finish";
        return r ? std::move(*r) : Reply(std::unexpected(RpcError::transport("join")));
    }
    serve::RpcServiceHandle* serve_held(const Node& on, const std::string& service, std::shared_ptr<Held> held,
                                        bool until_cancel, std::shared_ptr<ResponseSender> sender = nullptr) {
        serve::ServeOptions options;
        options.sender = std::move(sender);
        if (until_cancel)
            return serve(on, service,
                         unary_handler([held](RpcCallContext ctx) { return until_cancelled(held, std::move(ctx)); }),
                         std::move(options));
        return serve(on, service, unary_handler([held](RpcCallContext ctx) { return held_echo(held, std::move(ctx)); }),
                     std::move(options));
    }

    Result<UnaryReply, RpcError> call(const Node& from, const Node& to, std::string service, std::string_view body,
                                      CallOptions options = {}) {
        auto rpc = ZereRpc::for_node(*from);
        return run(rpc.call(to->node_id(), std::move(service), Bytes::copy_from(body), std::move(options)));
    }
};

TEST_F(E2eTest, EchoWithOneMembershipExchange) {
    ASSERT_TRUE(serve_echo(b));
    auto counting = std::make_shared<CountingArm>(b->receive()->membership.get());
    b->receive()->membership.install(counting);

    auto first = call(a, b, "echo", "hello");
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->body.as_string_view(), "hello");
    EXPECT_EQ(counting->events.load(), 1u);  // the reply channel's subscription

    auto second = call(a, b, "echo", "again");
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_EQ(second->body.as_string_view(), "again");
    EXPECT_EQ(counting->events.load(), 1u);  // none on the second call

    // The server's books: nothing in flight, the calls counted.
    EXPECT_TRUE(settles([&] { return handles[0]->served()->server->in_flight() == 0; }));
}

TEST_F(E2eTest, ServerErrorTexts) {
    ASSERT_TRUE(serve_unary(b, "boom", boom_handler));
    ASSERT_TRUE(serve_unary(b, "bytes", non_utf8_handler));
    auto boom = call(a, b, "boom", "x");
    ASSERT_FALSE(boom);
    EXPECT_EQ(boom.error().kind, RpcError::Kind::ServerError);
    EXPECT_EQ(boom.error().status, 6);
    EXPECT_EQ(boom.error().to_string(), "server returned status 0x0006: boom");
    auto bytes = call(a, b, "bytes", "x");
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().to_string(), "server returned status 0x0006: <3 bytes of non-utf8 body>");
}

TEST_F(E2eTest, ThreeNodesCallEachOther) {
    ASSERT_TRUE(serve_echo(b));
    ASSERT_TRUE(serve_echo(c));
    auto ab = call(a, b, "echo", "a->b");
    auto cb = call(c, b, "echo", "c->b");
    auto ac = call(a, c, "echo", "a->c");
    ASSERT_TRUE(ab && cb && ac);
    EXPECT_EQ(ab->body.as_string_view(), "a->b");
    EXPECT_EQ(cb->body.as_string_view(), "c->b");
    EXPECT_EQ(ac->body.as_string_view(), "a->c");
}

TEST_F(E2eTest, ACallerOutsideTheAllowListIsDenied) {
    ASSERT_TRUE(allow_only(b, {c->node_id()}));
    ASSERT_TRUE(serve_echo(b));

    auto denied = call(a, b, "echo", "x");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().kind, RpcError::Kind::CapabilityDenied);
    EXPECT_EQ(denied.error().to_string(),
              fmt::format("capability denied: target {:#x} does not authorize qrpc:echo", b->node_id()));
    auto allowed = call(c, b, "echo", "y");
    ASSERT_TRUE(allowed) << allowed.error().to_string();
    // Counted on both sides: the callee's gate and the caller's server errors.
    EXPECT_EQ(handles[0]->served()->metrics->capability_denied_total.load(), 1u);
    auto caller_side = a->rpc()->metrics->entry("echo");
    ASSERT_TRUE(caller_side);
    EXPECT_EQ(caller_side->calls_total.load(), 1u);
    EXPECT_EQ(caller_side->errors_server.load(), 1u);
}

TEST_F(E2eTest, TimeoutSendsACancelThatReachesTheServer) {
    auto held = std::make_shared<Held>();
    auto* handle = serve_held(b, "slow", held, /*until_cancel=*/true);
    ASSERT_TRUE(handle);
    CallOptions o;
    o.deadline_ns = clock->monotonic_ns() + 1'000'000'000;
    auto call = start(a, b, "slow", "x", o);
    // The clock stands for the first second of real time (the call's timeout text counts from its start,
    // read off the clock when its task first runs), then moves should the request have been lost, by
    // less than the call's deadline.
    auto entered = [&] { return held->entered.load() == 1; };
    ASSERT_TRUE(node::test::eventually(entered, 1s) || settles(entered, 900ms));
    EXPECT_EQ(handle->served()->server->in_flight(), 1u);
    clock->advance(std::chrono::nanoseconds(*o.deadline_ns - clock->monotonic_ns()));  // to the deadline
    auto r = finish(call);
    ASSERT_FALSE(r);
    // The caller's timer and B's deadline fall on the same instant: either may end the call.
    if (r.error().kind == RpcError::Kind::Timeout) {
        EXPECT_EQ(r.error().to_string(), "timeout after 1000ms");
    } else {
        EXPECT_EQ(r.error().to_string(), "server returned status 0x0006: handler deadline_ns exceeded");
    }
    // B stopped the handler: at the same deadline, or at the caller's CANCEL, whichever it saw first.
    ASSERT_TRUE(settles([&] {
        auto s = held->last_signal();
        return s && s->is_cancelled();
    }));
    EXPECT_TRUE(settles(
        [&] { return handle->served()->server->in_flight() == 0 && handle->served()->server->running_calls() == 0; }));
}

TEST_F(E2eTest, CancelTokenBeforeAndDuringTheCall) {
    auto held = std::make_shared<Held>();
    auto* handle = serve_held(b, "slow", held, /*until_cancel=*/true);
    ASSERT_TRUE(handle);
    auto rpc = ZereRpc::for_node(*a);

    // Before: the REQUEST still goes out, the call ends at its first wait, and its CANCEL follows.
    rpc.cancel(7001);
    CallOptions before;
    before.cancel_token = 7001;
    auto first = start(a, b, "slow", "x", before);
    auto r1 = finish(first);
    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error().to_string(), "call cancelled by caller");
    ASSERT_TRUE(settles([&] {
        auto s = held->last_signal();
        return held->entered.load() == 1 && s && s->cancelled_by_peer();
    }));
    ASSERT_TRUE(settles([&] { return handle->served()->server->in_flight() == 0; }));

    // During.
    CallOptions during;
    during.cancel_token = 7002;
    auto second = start(a, b, "slow", "y", during);
    ASSERT_TRUE(settles([&] { return held->entered.load() == 2; }));
    auto running = held->last_signal();
    ASSERT_TRUE(running);
    EXPECT_FALSE(running->is_cancelled());
    rpc.cancel(7002);
    auto r2 = finish(second);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().kind, RpcError::Kind::Cancelled);
    EXPECT_TRUE(settles([&] { return running->cancelled_by_peer(); }));
    EXPECT_TRUE(settles([&] { return handle->served()->server->in_flight() == 0; }));
}

TEST_F(E2eTest, ACallerDeadlineAlreadyPastTimesOutAndItsCancelFollowsTheRequest) {
    auto held = std::make_shared<Held>();
    auto* handle = serve_held(b, "slow", held, /*until_cancel=*/true);
    ASSERT_TRUE(handle);
    CallOptions o;
    o.deadline_ns = clock->monotonic_ns() - 500'000'000;
    auto call = start(a, b, "slow", "x", o);
    auto r = finish(call);
    ASSERT_FALSE(r);
    // Timed out on the caller's side, or answered first by B's own deadline refusal.
    if (r.error().kind != RpcError::Kind::Timeout) {
        EXPECT_EQ(r.error().to_string(), "server returned status 0x0006: handler deadline_ns already expired at spawn");
    }
    // Half a second past lands on B (no status 3), but the handler never runs: its deadline has passed.
    EXPECT_TRUE(settles([&] {
        return handle->served()->metrics->handler_duration_count.load() == 1 &&
               handle->served()->server->in_flight() == 0 && handle->served()->server->running_calls() == 0;
    }));
    EXPECT_EQ(held->entered.load(), 0);
}

TEST_F(E2eTest, DuplicateCallIds) {
    auto held = std::make_shared<Held>();
    auto recorder = std::make_shared<RecordingSender>(node_response_sender(parts(b)));
    auto* handle = serve_held(b, "slow", held, /*until_cancel=*/false, recorder);
    ASSERT_TRUE(handle);
    const uint64_t id = 0x5eed'0000'0000'0001ULL;
    testing::force_call_id(id);
    auto first = start(a, b, "slow", "first");
    ASSERT_TRUE(settles([&] { return held->entered.load() == 1; }));
    auto second = start(a, b, "slow", "second");

    // The caller: the second call took the id's pending entry, so the first learns that no response
    // will arrive for it; it was not abandoned, so it sends no CANCEL.
    auto r1 = finish(first);
    testing::force_call_id(std::nullopt);
    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error().to_string(),
              "transport: connection error: rpc client pending sender dropped (no response will arrive)");

    // The server refused the second REQUEST while the first still runs.
    ASSERT_TRUE(settles([&] { return !recorder->responses(id).empty(); }));
    auto refusal = recorder->responses(id).at(0);
    EXPECT_EQ(refusal.status.wire(), 6);
    EXPECT_EQ(refusal.body.as_string_view(), "duplicate REQUEST for already-in-flight call_id");
    EXPECT_EQ(held->entered.load(), 1);
    EXPECT_EQ(handle->served()->server->in_flight(), 1u);
    EXPECT_FALSE(held->last_signal()->is_cancelled());

    // The first answers normally once its handler returns.
    held->release.notify_one();
    ASSERT_TRUE(settles([&] { return recorder->responses(id).size() == 2; }));
    auto answer = recorder->responses(id).at(1);
    EXPECT_TRUE(answer.status.is_ok());
    EXPECT_EQ(answer.body.as_string_view(), "first");
    EXPECT_TRUE(settles([&] { return handle->served()->server->in_flight() == 0; }));

    // The first call's release withdrew whatever sat under the id, so the second call normally loses its
    // entry too; only if the refusal came back first does it see it.
    auto r2 = finish(second);
    ASSERT_FALSE(r2);
    if (r2.error().kind == RpcError::Kind::ServerError)
        EXPECT_EQ(r2.error().to_string(),
                  "server returned status 0x0006: duplicate REQUEST for already-in-flight call_id");
    else
        EXPECT_EQ(r2.error().to_string(),
                  "transport: connection error: rpc client pending sender dropped (no response will arrive)");
}

TEST_F(E2eTest, LandingDeadlineGrace) {
    ASSERT_TRUE(serve_echo(b));
    RawCaller raw{*rt_, *clock, a, b, "echo"};
    ASSERT_TRUE(raw.subscribe());
    const uint64_t now = clock->wall_ns();
    ASSERT_TRUE(raw.call(1, "late", {}, now - 11'000'000'000ULL));
    ASSERT_TRUE(settles([&] { return raw.inbox->count() == 1; }, 2s));  // the next call keeps 5 s of its grace
    ASSERT_TRUE(raw.call(2, "recent", {}, now - 5'000'000'000ULL));
    ASSERT_TRUE(settles([&] { return raw.inbox->count() == 2; }, 2s));
    auto late = raw.inbox->response(0);
    EXPECT_EQ(raw.inbox->call_id(0), 1u);
    EXPECT_EQ(late.status.wire(), 3);
    EXPECT_EQ(late.body.as_string_view(), "deadline already passed when request landed");
    // Within the landing's grace the call lands, and its handler's own deadline answers it.
    auto recent = raw.inbox->response(1);
    EXPECT_EQ(raw.inbox->call_id(1), 2u);
    EXPECT_EQ(recent.status.wire(), 6);
    EXPECT_EQ(recent.body.as_string_view(), "handler deadline_ns already expired at spawn");
}

}  // namespace
}  // namespace qel::zere::rpc::test
