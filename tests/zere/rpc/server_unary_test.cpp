// The unary landing and handler task, driven with frames a caller would send; the responses are
// captured at the responder.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/this_coro.hpp>

#include "rpc/server_support.hpp"
#include "runtime/node_clock.hpp"
#include "support/wait.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/rpc/metrics.hpp"
#include "zere/rpc/server/rpc_server.hpp"
#include "zere/rpc/server/server_state.hpp"

namespace qel::zere::rpc::test {

namespace {

using node::test::eventually;
using qel::test::nothing_within;

rt::Task<UnaryOutcome> echo(RpcCallContext ctx) {
    RpcResponse r;
    r.body = ctx.request.body;
    co_return r;
}

// Waits for one permit of `gate`, then echoes; the call's cancel signal is visible in `saw_cancel`.
rt::Task<UnaryOutcome> gated_echo(std::shared_ptr<rt::Semaphore> gate, std::shared_ptr<std::atomic<int>> saw_cancel,
                                  RpcCallContext ctx) {
    auto permit = co_await gate->acquire(1);
    if (permit) permit->forget();
    if (ctx.cancel->is_cancelled()) saw_cancel->fetch_add(1);
    RpcResponse r;
    r.body = ctx.request.body;
    co_return r;
}

rt::Task<UnaryOutcome> until_cancelled(std::shared_ptr<std::atomic<int>> woke, RpcCallContext ctx) {
    co_await ctx.cancel->cancelled();
    woke->fetch_add(1);
    RpcResponse r;
    r.body = text_bytes("done anyway");
    co_return r;
}

// Replies per request body: the outcome rows of the handler task.
rt::Task<UnaryOutcome> by_body(RpcCallContext ctx) {
    const std::string what = text_of(ctx.request.body);
    if (what == "app") co_return ApplicationStatus{0x8000, text_bytes("x")};
    if (what == "error") co_return HandlerError{"boom"};
    if (what == "throw") throw std::runtime_error("bad state");
    if (what == "throw-int") throw 42;
    if (what == "huge") {
        RpcResponse r;
        r.body = Bytes(std::vector<uint8_t>(kMaxRpcBody + 1, 0x61));
        co_return r;
    }
    RpcResponse r;
    r.status = RpcStatus::Kind::Ok;
    r.headers.push_back(RpcHeader::text("h", "v"));
    r.body = text_bytes("fine");
    co_return r;
}

// Reports the headers and trace context the handler saw, as its body.
rt::Task<UnaryOutcome> describe(RpcCallContext ctx) {
    std::string out;
    for (const auto& h : ctx.request.headers) out += h.name + ";";
    out += "|";
    if (ctx.trace_context)
        out += ctx.trace_context->traceparent + "," + ctx.trace_context->tracestate;
    else
        out += "none";
    RpcResponse r;
    r.body = text_bytes(out);
    co_return r;
}

struct UnaryFixture : ::testing::Test {
    std::shared_ptr<rt::Runtime> runtime = engine_runtime();
    std::shared_ptr<CaptureResponder> responder = std::make_shared<CaptureResponder>();
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<ServiceMetrics> metrics = std::make_shared<ServiceMetrics>();

    RpcServer make(std::shared_ptr<UnaryHandler> handler, size_t max_in_flight = kMaxCallsInFlight) {
        RpcServerOptions o;
        o.runtime = runtime->handle();
        o.clock = clock;
        o.metrics = metrics;
        o.max_in_flight = max_in_flight;
        return RpcServer(std::move(handler), responder, o);
    }
};

TEST_F(UnaryFixture, EchoAnswersTheCallerAndCountsTheRun) {
    auto server = make(unary_handler(echo));
    server.on_request(request_frame(7, make_request("echo", "hello")));
    auto sent = responder->wait_for(1);
    EXPECT_EQ(sent[0].sender_node_id, kCallerNode);
    EXPECT_EQ(sent[0].origin_hash, kCallerOrigin);
    EXPECT_EQ(sent[0].call_id, 7u);
    EXPECT_EQ(sent[0].status(), 0);
    EXPECT_EQ(sent[0].body(), "hello");
    EXPECT_TRUE(sent[0].response.headers.empty());
    EXPECT_TRUE(eventually([&] { return server.in_flight() == 0; }));
    EXPECT_EQ(metrics->handler_invocations_total.load(), 1u);
    EXPECT_EQ(metrics->handler_in_flight.load(), 0u);
    EXPECT_EQ(metrics->handler_duration_count.load(), 1u);
    EXPECT_EQ(metrics->handler_panics_total.load(), 0u);
}

TEST_F(UnaryFixture, LandingRefusalsAndDeadlines) {
    auto server = make(unary_handler(echo));
    const uint64_t now = clock->wall_ns();
    // A REQUEST cut inside its deadline: service "echo" and three bytes.
    std::vector<uint8_t> cut = build_request_frame(kCallerOrigin, 2, kRequestChannelHash, make_request("echo", ""));
    cut.resize(kFramePrefixLen + 1 + 4 + 3);
    struct Row {
        InboundFrame frame;
        uint16_t status;
        std::string body;
    };
    std::vector<Row> rows = {
        {from_caller(build_cancel_frame(kCallerOrigin, 1, kRequestChannelHash)), 0, ""},  // placeholder, replaced
        {from_caller(cut), 7, "malformed request: truncated payload at deadline_ns"},
        {request_frame(3, make_request("echo", "late", 0, now - 11'000'000'000ULL)), 3,
         "deadline already passed when request landed"},
        // Lands (the landing's grace), but its handler's deadline has passed: the handler never runs.
        {request_frame(4, make_request("echo", "recent", 0, now - 5'000'000'000ULL)), 6,
         "handler deadline_ns already expired at spawn"},
        {request_frame(5, make_request("echo", "none", 0, 0)), 0, "none"},
    };
    // An empty envelope (a 32-byte REQUEST).
    std::vector<uint8_t> empty;
    write_frame_header(empty, RpcFrameKind::Request, kCallerOrigin, 1);
    put_u64_le(empty, kRequestChannelHash);
    rows[0] = {from_caller(empty), 7, "malformed request: truncated payload at service length"};

    for (const Row& row : rows) server.on_request(row.frame);
    auto sent = responder->wait_for(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const uint64_t call = i + 1;
        auto it = std::find_if(sent.begin(), sent.end(), [&](const Sent& s) { return s.call_id == call; });
        ASSERT_NE(it, sent.end()) << "call " << call;
        EXPECT_EQ(it->status(), rows[i].status) << "call " << call;
        EXPECT_EQ(it->body(), rows[i].body) << "call " << call;
        EXPECT_TRUE(it->response.headers.empty());
    }
    // Refused REQUESTs never ran a handler (the one past its deadline is counted as a run that ended
    // at once).
    EXPECT_TRUE(eventually([&] { return metrics->handler_duration_count.load() == 2; }));
    EXPECT_EQ(metrics->handler_invocations_total.load(), 2u);
}

TEST_F(UnaryFixture, FramesThatAreNotRequestsOrCancelsGetNoAnswer) {
    auto server = make(unary_handler(echo));
    std::vector<uint8_t> short23(23, 0x10);
    std::vector<uint8_t> request28(28, 0);
    request28[0] = 0x10;
    RpcResponse resp;
    server.on_request(from_caller(short23));
    server.on_request(from_caller(request28));
    server.on_request(from_caller(build_response_frame(kCallerOrigin, 9, kRequestChannelHash, resp)));
    server.on_request(grant_frame(9, 4));
    server.on_request(chunk_frame(9, "x"));
    server.on_request(request_frame(10, make_request("echo", "after")));
    auto sent = responder->wait_for(1);
    EXPECT_EQ(sent[0].call_id, 10u);
    EXPECT_EQ(sent[0].body(), "after");
    EXPECT_TRUE(eventually([&] { return server.in_flight() == 0; }));
    EXPECT_EQ(responder->count(), 1u);
}

TEST_F(UnaryFixture, DuplicateKeyIsRefusedWhileTheFirstRunsAndOtherSendersLandApart) {
    auto gate = std::make_shared<rt::Semaphore>(0);
    auto saw = std::make_shared<std::atomic<int>>(0);
    auto server = make(unary_handler([gate, saw](RpcCallContext c) { return gated_echo(gate, saw, std::move(c)); }));
    server.on_request(request_frame(42, make_request("echo", "first")));
    server.on_request(request_frame(42, make_request("echo", "second")));
    server.on_request(request_frame(42, make_request("echo", "other node"), kCallerNode + 1));
    auto refused = responder->wait_for(1);
    EXPECT_EQ(refused[0].call_id, 42u);
    EXPECT_EQ(refused[0].status(), 6);
    EXPECT_EQ(refused[0].body(), "duplicate REQUEST for already-in-flight call_id");
    EXPECT_EQ(server.in_flight(), 2u);

    gate->add_permits(2);
    auto sent = responder->wait_for(3);
    std::vector<std::string> bodies;
    for (size_t i = 1; i < 3; ++i) bodies.push_back(sent[i].body());
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(bodies, (std::vector<std::string>{"first", "other node"}));
    EXPECT_TRUE(eventually([&] { return server.in_flight() == 0; }));

    // Once ended, the key lands again.
    gate->add_permits(1);
    server.on_request(request_frame(42, make_request("echo", "again")));
    EXPECT_EQ(responder->wait_for(4)[3].body(), "again");
}

TEST_F(UnaryFixture, CancelWhileTheHandlerRunsAnswersCancelledAndEmptiesTheTable) {
    auto woke = std::make_shared<std::atomic<int>>(0);
    auto server = make(unary_handler([woke](RpcCallContext c) { return until_cancelled(woke, std::move(c)); }));
    server.on_request(request_frame(5, make_request("echo", "x")));
    ASSERT_TRUE(eventually([&] { return server.in_flight() == 1; }));
    server.on_request(cancel_frame(99));  // unknown key: nothing
    EXPECT_EQ(server.in_flight(), 1u);

    // A 24-byte CANCEL is enough.
    auto cancel = build_cancel_frame(kCallerOrigin, 5, kRequestChannelHash);
    cancel.resize(kFrameHeaderLen);
    server.on_request(from_caller(cancel));
    EXPECT_EQ(server.in_flight(), 0u);
    auto sent = responder->wait_for(1);
    EXPECT_EQ(sent[0].status(), 5);
    EXPECT_EQ(sent[0].body(), "server observed CANCEL during handler execution");
    EXPECT_TRUE(sent[0].response.headers.empty());
    // The CANCEL stops the handler where it waits: it may or may not have resumed before that.
    EXPECT_LE(woke->load(), 1);
    EXPECT_TRUE(eventually([&] { return server.running_calls() == 0; }));

    // A CANCEL after the response changes nothing and is not answered.
    server.on_request(cancel_frame(5));
    server.on_request(request_frame(6, make_request("echo", "y")));
    server.on_request(cancel_frame(6));
    EXPECT_EQ(responder->wait_for(2).size(), 2u);
}

TEST_F(UnaryFixture, HandlerOutcomesBecomeResponses) {
    auto server = make(unary_handler(by_body));
    struct Row {
        std::string body;
        uint16_t status;
        std::string reply;
        size_t headers;
    };
    const std::vector<Row> rows = {
        {"ok", 0, "fine", 1},
        {"app", 0x8000, "x", 0},
        {"error", 6, "boom", 0},
        {"throw", 6, "handler panicked: bad state", 0},
        {"throw-int", 6, "handler panicked: <non-string panic>", 0},
        {"huge", 6, "response exceeds wire bounds: length 4194305 exceeds limit 4194304 for body", 0},
    };
    for (size_t i = 0; i < rows.size(); ++i)
        server.on_request(request_frame(100 + i, make_request("svc", rows[i].body)));
    auto sent = responder->wait_for(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        auto it = std::find_if(sent.begin(), sent.end(), [&](const Sent& s) { return s.call_id == 100 + i; });
        ASSERT_NE(it, sent.end());
        EXPECT_EQ(it->status(), rows[i].status) << rows[i].body;
        EXPECT_EQ(it->body(), rows[i].reply) << rows[i].body;
        EXPECT_EQ(it->response.headers.size(), rows[i].headers) << rows[i].body;
    }
    EXPECT_TRUE(eventually([&] { return metrics->handler_duration_count.load() == rows.size(); }));
    EXPECT_EQ(metrics->handler_panics_total.load(), 2u);
}

TEST_F(UnaryFixture, TraceContextAndAdmissionHeaders) {
    auto server = make(unary_handler(describe));
    auto hdr = [](const char* n, const char* v) { return RpcHeader::text(n, v); };
    RpcHeader bad_parent{"traceparent", {0xff, 0xfe}};
    server.on_request(request_frame(1, make_request("svc", "", FLAG_RPC_TRACE_CONTEXT, 0,
                                                    {hdr("TraceParent", "a"), bad_parent, hdr("TRACESTATE", "b")})));
    server.on_request(request_frame(2, make_request("svc", "", FLAG_RPC_TRACE_CONTEXT, 0, {hdr("tracestate", "b")})));
    server.on_request(request_frame(3, make_request("svc", "", 0, 0, {hdr("traceparent", "a")})));
    const std::vector<RpcHeader> admission = {hdr("qel-org-admission", "p1"), hdr("x", "1"),
                                              hdr("qel-org-admission", "p2"), hdr("QEL-ORG-ADMISSION", "kept")};
    server.on_request(request_frame(4, make_request("svc", "", 0, 0, admission)), AdmittedCaller{});
    server.on_request(request_frame(5, make_request("svc", "", 0, 0, admission)));
    auto sent = responder->wait_for(5);
    auto body_of = [&](uint64_t call) {
        auto it = std::find_if(sent.begin(), sent.end(), [&](const Sent& s) { return s.call_id == call; });
        return it == sent.end() ? std::string("<none>") : it->body();
    };
    EXPECT_EQ(body_of(1), "TraceParent;traceparent;TRACESTATE;|a,b");
    EXPECT_EQ(body_of(2), "tracestate;|none");
    EXPECT_EQ(body_of(3), "traceparent;|none");
    EXPECT_EQ(body_of(4), "x;QEL-ORG-ADMISSION;|none");
    EXPECT_EQ(body_of(5), "qel-org-admission;x;qel-org-admission;QEL-ORG-ADMISSION;|none");
}

TEST_F(UnaryFixture, InFlightIsBoundedPerService) {
    auto gate = std::make_shared<rt::Semaphore>(0);
    auto saw = std::make_shared<std::atomic<int>>(0);
    auto server = make(unary_handler([gate, saw](RpcCallContext c) { return gated_echo(gate, saw, std::move(c)); }));
    for (uint64_t call = 1; call <= kMaxCallsInFlight; ++call)
        server.on_request(request_frame(call, make_request("s", "")));
    EXPECT_EQ(server.in_flight(), kMaxCallsInFlight);
    server.on_request(request_frame(kMaxCallsInFlight + 1, make_request("s", "")));
    auto refused = responder->wait_for(1);
    EXPECT_EQ(refused[0].call_id, kMaxCallsInFlight + 1);
    EXPECT_EQ(refused[0].status(), 6);
    EXPECT_EQ(refused[0].body(), "too many calls in flight (4096)");
    gate->add_permits(kMaxCallsInFlight);
    EXPECT_TRUE(eventually([&] { return server.in_flight() == 0; }));
    EXPECT_EQ(responder->wait_for(kMaxCallsInFlight + 1).size(), kMaxCallsInFlight + 1);
}

// A handler that does not let its cancellation stop it: asked to "linger", it waits for the call's
// cancellation, swallows the stop, then waits for `release` regardless; any other body is echoed. `alive` counts the
// handlers whose frames still exist.
struct Stubborn {
    rt::Semaphore release{0};
    std::atomic<int> alive{0};
};
rt::Task<UnaryOutcome> stubborn(std::shared_ptr<Stubborn> st, RpcCallContext ctx) {
    st->alive.fetch_add(1);
    struct Leave {
        Stubborn* st;
        ~Leave() { st->alive.fetch_sub(1); }
    } leave{st.get()};
    if (text_of(ctx.request.body) == "linger") {
        try {
            co_await ctx.cancel->cancelled();
        } catch (...) {
        }
        // The server's stop may reach this frame before or after its own wait saw the CANCEL: a few
        // stops are swallowed (not endlessly: a runtime shutdown stops the frame for good).
        for (int stops = 0; stops < 4; ++stops) {
            co_await boost::asio::this_coro::reset_cancellation_state();
            try {
                auto permit = co_await st->release.acquire(1);
                if (permit) {
                    permit->forget();
                    break;
                }
            } catch (...) {
            }
        }
    }
    RpcResponse r;
    r.body = ctx.request.body;
    co_return r;
}

// A cancelled call leaves the in-flight table at once, but its task keeps its place under the bound
// until it has ended: abandoned calls whose handlers linger are refused, not piled up.
TEST_F(UnaryFixture, CancelledCallsStillRunningCountTowardTheBound) {
    auto st = std::make_shared<Stubborn>();
    auto server = make(unary_handler([st](RpcCallContext c) { return stubborn(st, std::move(c)); }), 2);
    server.on_request(request_frame(1, make_request("s", "linger")));
    server.on_request(request_frame(2, make_request("s", "linger")));
    ASSERT_TRUE(eventually([&] { return st->alive.load() == 2; }));
    server.on_request(cancel_frame(1));
    server.on_request(cancel_frame(2));
    EXPECT_EQ(server.in_flight(), 0u);
    EXPECT_EQ(server.running_calls(), 2u);

    server.on_request(request_frame(3, make_request("s", "three")));
    auto refused = responder->wait_for(1);
    EXPECT_EQ(refused[0].call_id, 3u);
    EXPECT_EQ(refused[0].status(), 6);
    EXPECT_EQ(refused[0].body(), "too many calls in flight (2)");

    // Once the lingering handlers end, their calls answer "cancelled" and their places are free again.
    st->release.add_permits(2);
    auto ended = responder->wait_for(3);
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(ended[i].status(), 5);
        EXPECT_EQ(ended[i].body(), "server observed CANCEL during handler execution");
    }
    ASSERT_TRUE(eventually([&] { return server.running_calls() == 0 && st->alive.load() == 0; }));
    server.on_request(request_frame(4, make_request("s", "four")));
    EXPECT_EQ(responder->wait_for(4)[3].body(), "four");
}

rt::Task<UnaryOutcome> never_answers(std::shared_ptr<Stubborn> st, RpcCallContext) {
    st->alive.fetch_add(1);
    struct Leave {
        Stubborn* st;
        ~Leave() { st->alive.fetch_sub(1); }
    } leave{st.get()};
    auto permit = co_await st->release.acquire(1);  // never given
    co_return HandlerError{"unreachable"};
}

// The handler runs under the request's deadline: one that never answers is stopped (its frame freed)
// when the deadline passes, and the call answers status 6; a CANCEL stops it at once.
TEST_F(UnaryFixture, AHandlerThatNeverAnswersEndsAtItsDeadline) {
    auto st = std::make_shared<Stubborn>();
    auto server = make(unary_handler([st](RpcCallContext c) { return never_answers(st, std::move(c)); }));
    const uint64_t deadline = clock->wall_ns() + 50'000'000;
    for (uint64_t call = 1; call <= 20; ++call)
        server.on_request(request_frame(call, make_request("s", "", 0, deadline)));
    ASSERT_TRUE(eventually([&] { return st->alive.load() == 20 && clock->sleepers() >= 20; }));
    EXPECT_EQ(metrics->handler_in_flight.load(), 20u);
    clock->advance(std::chrono::milliseconds(50));
    auto sent = responder->wait_for(20);
    for (const auto& s : sent) {
        EXPECT_EQ(s.status(), 6);
        EXPECT_EQ(s.body(), "handler deadline_ns exceeded");
    }
    EXPECT_TRUE(eventually([&] {
        return st->alive.load() == 0 && server.running_calls() == 0 && server.in_flight() == 0 &&
               metrics->handler_in_flight.load() == 0;
    }));

    // Without a deadline, a CANCEL stops it at once, though it never looks at its cancel signal.
    server.on_request(request_frame(21, make_request("s", "")));
    ASSERT_TRUE(eventually([&] { return st->alive.load() == 1; }));
    server.on_request(cancel_frame(21));
    auto cancelled = responder->wait_for(21);
    EXPECT_EQ(cancelled[20].status(), 5);
    EXPECT_EQ(cancelled[20].body(), "server observed CANCEL during handler execution");
    EXPECT_TRUE(eventually([&] { return st->alive.load() == 0 && server.running_calls() == 0; }));
}

TEST(RpcCancelSignal, WaitersWakeAndLateWaitersCompleteAtOnce) {
    auto runtime = engine_runtime();
    auto signal = std::make_shared<RpcCancelSignal>();
    auto waiter = rt::spawn(runtime->handle(), signal->cancelled());
    EXPECT_FALSE(signal->is_cancelled());
    signal->cancel_locally();
    EXPECT_TRUE(waiter.join_blocking().has_value());
    EXPECT_TRUE(signal->is_cancelled());
    EXPECT_FALSE(signal->cancelled_by_peer());
    signal->cancel();
    EXPECT_TRUE(signal->cancelled_by_peer());
    EXPECT_TRUE(rt::block_on(runtime->handle(), signal->cancelled()).has_value());
}

// The wait every handler and response pump of a cancellable call runs under: the task's value when it
// ends first; nullopt, with the task ended, when the call is cancelled first (also before the wait
// began); the task's own failure rethrown; and an abort of the waiting task reaches the task.
rt::Task<int> held_until_dropped(std::shared_ptr<std::atomic<bool>> started, std::shared_ptr<std::atomic<bool>> ended) {
    struct Mark {
        std::shared_ptr<std::atomic<bool>> ended;
        ~Mark() { ended->store(true); }
    } mark{std::move(ended)};
    started->store(true);
    rt::Notify never;
    auto waited = never.notified();
    co_await waited.wait();
    co_return 1;
}

rt::Task<int> answers_at_once() { co_return 7; }

rt::Task<int> fails_on_its_own() {
    throw std::runtime_error("own failure");
    co_return 0;
}

TEST(UntilCancelled, ValueCancelBeforeAndDuringFailureAndAbort) {
    auto runtime = engine_runtime();
    auto h = runtime->handle();
    {
        auto signal = std::make_shared<RpcCancelSignal>();
        auto got = rt::block_on(h, detail::until_cancelled<int>(signal, answers_at_once()));
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, std::optional<int>(7));
    }
    {
        auto signal = std::make_shared<RpcCancelSignal>();
        signal->cancel();
        auto started = std::make_shared<std::atomic<bool>>(false);
        auto ended = std::make_shared<std::atomic<bool>>(false);
        auto got = rt::block_on(h, detail::until_cancelled<int>(signal, held_until_dropped(started, ended)));
        ASSERT_TRUE(got.has_value());
        EXPECT_FALSE(got->has_value());
        EXPECT_TRUE(ended->load());
    }
    {
        auto signal = std::make_shared<RpcCancelSignal>();
        auto started = std::make_shared<std::atomic<bool>>(false);
        auto ended = std::make_shared<std::atomic<bool>>(false);
        auto wait = rt::spawn(h, detail::until_cancelled<int>(signal, held_until_dropped(started, ended)));
        ASSERT_TRUE(eventually([&] { return started->load(); }));
        EXPECT_TRUE(nothing_within(std::chrono::milliseconds(50), [&] { return wait.is_finished(); }));
        signal->cancel();
        auto got = wait.join_blocking();
        ASSERT_TRUE(got.has_value());
        EXPECT_FALSE(got->has_value());
        EXPECT_TRUE(ended->load());
    }
    {
        auto signal = std::make_shared<RpcCancelSignal>();
        auto got = rt::block_on(h, detail::until_cancelled<int>(signal, fails_on_its_own()));
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(got.error().to_string().find("own failure") != std::string::npos) << got.error().to_string();
    }
    {
        // An abort of the waiting task, with the call never cancelled: the task it waits on ends too.
        auto signal = std::make_shared<RpcCancelSignal>();
        auto started = std::make_shared<std::atomic<bool>>(false);
        auto ended = std::make_shared<std::atomic<bool>>(false);
        auto wait = rt::spawn(h, detail::until_cancelled<int>(signal, held_until_dropped(started, ended)));
        ASSERT_TRUE(eventually([&] { return started->load(); }));
        wait.abort();
        auto got = wait.join_blocking();
        EXPECT_TRUE(ended->load());
        EXPECT_FALSE(got.has_value());
        // A cancel after the wait is over reaches nothing.
        signal->cancel();
    }
}

}  // namespace
}  // namespace qel::zere::rpc::test
