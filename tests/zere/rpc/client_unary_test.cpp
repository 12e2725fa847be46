// The unary call over a recording wire: the frames it sends, the order of its steps, what every way
// out returns, counts and reports, and when it tells the server to stop.

#include <gtest/gtest.h>

#include "base/xxh3.hpp"
#include "client_support.hpp"
#include "zere/rpc/client/channels.hpp"

namespace qel::zere::rpc::test {
namespace {

using Reply = Result<UnaryReply, RpcError>;

class ClientUnary : public ::testing::Test {
protected:
    void SetUp() override { h.observer->set(observer); }

    rt::JoinHandle<Reply> start(std::string service, std::string_view body, CallOptions o = {}) {
        return rt::spawn(h.runtime->handle(), h.rpc().call(kTarget, std::move(service), bytes_of(body), std::move(o)));
    }
    Reply finish(rt::JoinHandle<Reply>& call) {
        auto r = call.join_blocking();
        EXPECT_TRUE(r) << "the call task did not finish";
        return r ? std::move(*r) : Reply(std::unexpected(RpcError::cancelled()));
    }
    // Waits for the n-th REQUEST and returns its call id.
    uint64_t request_id(size_t n = 1) {
        EXPECT_TRUE(h.wire->wait_for(RpcFrameKind::Request, n));
        auto reqs = h.wire->of_kind(RpcFrameKind::Request);
        return reqs.size() >= n ? reqs[n - 1].call_id() : 0;
    }
    ServiceMetricsSnapshot metrics_of(const std::string& service) {
        for (auto& s : h.metrics->snapshot())
            if (s.service == service) return s;
        return {};
    }

    ClientHarness h;
    std::shared_ptr<CapturingObserver> observer = std::make_shared<CapturingObserver>();
};

TEST_F(ClientUnary, FirstCallSubscribesThenSecondSendsOnlyTheRequest) {
    auto call = start("echo", "hello");
    const uint64_t id = request_id();
    h.respond_status(id, 0, "hello");
    auto r = finish(call);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(str_of(r->body), "hello");

    auto req = h.wire->of_kind(RpcFrameKind::Request).at(0);
    EXPECT_EQ(req.target, kTarget);
    EXPECT_EQ(req.channel_hash, xxh3_64(std::string_view("echo.requests")));
    EXPECT_EQ(req.stream_id, req.channel_hash | (1ULL << 48));
    EXPECT_EQ(read_frame_header(req.frame.span())->origin_hash, kOwnOrigin);
    EXPECT_NE(id, 0u);
    RpcRequest decoded = req.request();
    EXPECT_EQ(decoded.service, "echo");
    EXPECT_EQ(decoded.flags, 0);
    EXPECT_EQ(decoded.deadline_ns, 0u);
    EXPECT_TRUE(decoded.headers.empty());
    EXPECT_EQ(h.membership->calls, 1u);
    ASSERT_EQ(h.installed_handlers.size(), 1u);
    EXPECT_EQ(h.installed_handlers[0], xxh3_64(std::string_view("echo.replies.00000000000000ff")));

    auto second = start("echo", "again");
    h.respond_status(request_id(2), 0, "again");
    ASSERT_TRUE(finish(second));
    EXPECT_EQ(h.membership->calls, 1u);  // the pair is known: no membership exchange
    EXPECT_TRUE(h.wire->of_kind(RpcFrameKind::Cancel).empty());
    EXPECT_EQ(h.tables->pending->size(), 0u);

    auto m = metrics_of("echo");
    EXPECT_EQ(m.calls_total, 2u);
    EXPECT_EQ(m.in_flight, 0u);
    auto events = observer->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].status_kind, RpcCallEvent::StatusKind::Ok);
    EXPECT_EQ(events[0].method, "echo");
    EXPECT_EQ(events[0].callee, kTarget);
    EXPECT_EQ(events[0].caller, kOwnNode);
    EXPECT_EQ(events[0].request_bytes, 5u);
    EXPECT_EQ(events[0].response_bytes, 5u);
}

TEST_F(ClientUnary, NonOkStatusesBecomeErrorsWithoutCancel) {
    struct Row {
        uint16_t status;
        std::string body;
        std::string text;
        std::string observed;
    };
    const std::vector<Row> rows = {
        {6, "boom", "server returned status 0x0006: boom", "boom"},
        {0x8000, std::string("\xff\xfe\xfd", 3), "server returned status 0x8000: <3 bytes of non-utf8 body>",
         "<3 bytes of non-utf8 body>"},
        {10, "app", "server returned status 0x000a: app", "app"},
        {8, "callee-side capability-auth gate denied qrpc:echo",
         "capability denied: target 0x7777 does not authorize qrpc:echo",
         "callee-side capability-auth gate denied qrpc:echo"},
    };
    size_t n = 0;
    for (const Row& row : rows) {
        auto call = start("echo", "x");
        h.respond_status(request_id(++n), row.status, row.body, kTarget, {RpcHeader::text("k", "v")});
        auto r = finish(call);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), row.text);
        if (row.status == 8) {
            EXPECT_EQ(r.error().kind, RpcError::Kind::CapabilityDenied);
        } else {
            EXPECT_EQ(r.error().kind, RpcError::Kind::ServerError);
            EXPECT_EQ(r.error().status, row.status);
            ASSERT_EQ(r.error().headers.size(), 1u);
        }
        auto ev = observer->events().back();
        EXPECT_EQ(ev.status_kind, RpcCallEvent::StatusKind::Error);
        EXPECT_EQ(ev.status_message.value_or(""), row.observed);
    }
    EXPECT_TRUE(h.wire->of_kind(RpcFrameKind::Cancel).empty());
    EXPECT_EQ(metrics_of("echo").errors_server, rows.size());
}

TEST_F(ClientUnary, DeadlineTimesOutAndCancelFollowsTheRequest) {
    CallOptions o;
    o.deadline_ns = h.clock->monotonic_ns() + 1'000'000'000;
    auto call = start("echo", "x", o);
    const uint64_t id = request_id();
    const uint64_t wall = h.clock->wall_ns();
    EXPECT_EQ(h.wire->of_kind(RpcFrameKind::Request)[0].request().deadline_ns, wall + 1'000'000'000);
    ASSERT_TRUE(h.clock->wait_for_sleepers(1, qel::test::kEventuallyBound));
    h.clock->advance(std::chrono::seconds(1));
    auto r = finish(call);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "timeout after 1000ms");
    ASSERT_TRUE(h.wire->wait_for(RpcFrameKind::Cancel, 1));
    auto cancel = h.wire->of_kind(RpcFrameKind::Cancel)[0];
    EXPECT_EQ(cancel.call_id(), id);
    EXPECT_EQ(cancel.frame.size(), 32u);
    EXPECT_EQ(cancel.channel_hash, xxh3_64(std::string_view("echo.requests")));
    EXPECT_EQ(h.tables->pending->size(), 0u);
    EXPECT_EQ(metrics_of("echo").errors_timeout, 1u);
    EXPECT_EQ(observer->events().back().status_kind, RpcCallEvent::StatusKind::Timeout);
}

TEST_F(ClientUnary, ARequestWaitingToGoIsBoundedByTheDeadline) {
    h.wire->stall_requests(true);
    CallOptions o;
    o.deadline_ns = h.clock->monotonic_ns() + 1'000'000'000;
    auto call = start("echo", "x", o);
    ASSERT_TRUE(h.clock->wait_for_sleepers(1, qel::test::kEventuallyBound));
    h.clock->advance(std::chrono::seconds(1));
    auto r = finish(call);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "timeout after 1000ms");
    EXPECT_EQ(h.tables->pending->size(), 0u);
    EXPECT_EQ(metrics_of("echo").errors_timeout, 1u);
    // It may have left at the last moment: a CANCEL follows.
    ASSERT_TRUE(h.wire->wait_for(RpcFrameKind::Cancel, 1));
    h.wire->stall_requests(false);
}

TEST_F(ClientUnary, PastDeadlineStillSendsTheRequestThenTimesOutAtOnce) {
    CallOptions o;
    o.deadline_ns = h.clock->monotonic_ns() - 500'000'000;
    auto call = start("echo", "x", o);
    auto r = finish(call);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RpcError::Kind::Timeout);
    ASSERT_TRUE(h.wire->wait_for(RpcFrameKind::Cancel, 1));
    auto frames = h.wire->frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].kind(), 0x10);
    EXPECT_EQ(frames[0].request().deadline_ns, h.clock->wall_ns() - 500'000'000);
    EXPECT_EQ(frames[1].kind(), 0x12);
}

TEST_F(ClientUnary, CancelTokenBeforeAndDuringTheCall) {
    // Before: the call still subscribes and sends, then ends at its first wait.
    h.rpc().cancel(42);
    CallOptions before;
    before.cancel_token = 42;
    auto first = start("echo", "x", before);
    auto r1 = finish(first);
    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error().to_string(), "call cancelled by caller");
    ASSERT_TRUE(h.wire->wait_for(RpcFrameKind::Cancel, 1));
    EXPECT_EQ(h.wire->frames()[0].kind(), 0x10);

    // During.
    CallOptions during;
    during.cancel_token = 43;
    auto second = start("echo", "x", during);
    const uint64_t id = request_id(2);
    h.rpc().cancel(43);
    auto r2 = finish(second);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().kind, RpcError::Kind::Cancelled);
    ASSERT_TRUE(h.wire->wait_for(RpcFrameKind::Cancel, 2));
    EXPECT_EQ(h.wire->of_kind(RpcFrameKind::Cancel)[1].call_id(), id);
    EXPECT_EQ(h.tables->cancels->size(), 0u);
    EXPECT_EQ(observer->events().back().status_kind, RpcCallEvent::StatusKind::Canceled);
    EXPECT_EQ(metrics_of("echo").errors_transport, 2u);
}

TEST_F(ClientUnary, LostPendingEntryEndsWithoutCancel) {
    // Two calls drawing the same id: the second replaces the first one's pending entry.
    testing::force_call_id(0x5151);
    auto call = start("echo", "x");
    const uint64_t id = request_id();
    auto second = start("echo", "y");
    EXPECT_EQ(request_id(2), id);
    testing::force_call_id(std::nullopt);
    auto r = finish(call);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "transport: connection error: rpc client pending sender dropped (no response will arrive)");
    EXPECT_TRUE(h.wire->of_kind(RpcFrameKind::Cancel).empty());
    EXPECT_EQ(observer->events().back().status_kind, RpcCallEvent::StatusKind::Error);
    // The first call's release removed whatever was under its id, so the second loses its entry too.
    EXPECT_FALSE(h.tables->pending->contains(id));
    auto r2 = finish(second);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().kind, RpcError::Kind::Transport);
    EXPECT_TRUE(h.wire->of_kind(RpcFrameKind::Cancel).empty());
    EXPECT_NE(next_call_id(), 0x5151u);
}

TEST_F(ClientUnary, ResponsesFromOtherNodesAndRepeatsAreDropped) {
    auto call = start("echo", "x");
    const uint64_t id = request_id();
    h.respond_status(id, 0, "impostor", kTarget + 1);
    EXPECT_TRUE(h.tables->pending->contains(id));
    h.respond_status(id, 0, "real");
    h.respond_status(id, 6, "late");  // nothing left to deliver to
    auto r = finish(call);
    ASSERT_TRUE(r);
    EXPECT_EQ(str_of(r->body), "real");
}

TEST_F(ClientUnary, FailedSendsMapToNoRouteOrTransport) {
    h.wire->fail_with(AdapterError::no_session("publish: no session for subscriber 0x7777"));
    auto first = start("echo", "x");
    auto r1 = finish(first);
    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error().kind, RpcError::Kind::NoRoute);
    EXPECT_EQ(r1.error().to_string(),
              "no route to target 0x7777: connection error: publish: no session for subscriber 0x7777");

    h.wire->fail_with(AdapterError::connection("publish: stream 5 backpressured"));
    auto second = start("echo", "x");
    auto r2 = finish(second);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().to_string(), "transport: connection error: publish: stream 5 backpressured");
    EXPECT_EQ(h.tables->pending->size(), 0u);
    auto m = metrics_of("echo");
    EXPECT_EQ(m.errors_no_route, 1u);
    EXPECT_EQ(m.errors_transport, 1u);
    EXPECT_EQ(observer->events().size(), 2u);
}

TEST_F(ClientUnary, AbandonedCallWithdrawsAndCancels) {
    auto call = start("echo", "x");
    const uint64_t id = request_id();
    call.abort();
    (void)call.join_blocking();
    ASSERT_TRUE(h.wire->wait_for(RpcFrameKind::Cancel, 1));
    EXPECT_EQ(h.wire->of_kind(RpcFrameKind::Cancel)[0].call_id(), id);
    EXPECT_FALSE(h.tables->pending->contains(id));
    auto m = metrics_of("echo");
    EXPECT_EQ(m.in_flight, 0u);
    EXPECT_EQ(m.calls_total + m.errors_transport + m.errors_timeout, 0u);
    EXPECT_TRUE(observer->events().empty());  // no report for an abandoned call
}

TEST_F(ClientUnary, HeaderOrderAndTraceFlag) {
    CallOptions o;
    o.trace_context = TraceContext{"00-abc-def-01", "k=v"};
    o.request_headers = {RpcHeader::text("h1", "1"), RpcHeader::text("h2", "2")};
    auto call = start("echo", "x", o);
    h.respond_status(request_id(), 0, "");
    ASSERT_TRUE(finish(call));
    RpcRequest req = h.wire->of_kind(RpcFrameKind::Request)[0].request();
    EXPECT_EQ(req.flags, FLAG_RPC_TRACE_CONTEXT);
    ASSERT_EQ(req.headers.size(), 4u);
    EXPECT_EQ(req.headers[0], RpcHeader::text("traceparent", "00-abc-def-01"));
    EXPECT_EQ(req.headers[1], RpcHeader::text("tracestate", "k=v"));
    EXPECT_EQ(req.headers[2].name, "h1");
    EXPECT_EQ(req.headers[3].name, "h2");

    EXPECT_EQ(trace_headers(TraceContext{"tp", ""}).size(), 1u);
}

TEST_F(ClientUnary, OversizedRequestIsRefusedBeforeAnythingIsSent) {
    std::string big(kMaxRpcBody + 1, 'a');
    auto call = start("echo", big);
    auto r = finish(call);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "codec (Encode): request exceeds wire bounds: length 4194305 exceeds limit 4194304 for body");
    EXPECT_TRUE(h.wire->frames().empty());
    EXPECT_EQ(h.membership->calls, 0u);
    EXPECT_TRUE(observer->events().empty());
}

TEST_F(ClientUnary, InvalidServiceNamesFailBeforeSubscribing) {
    auto upper = start("Echo", "x");
    auto r = finish(upper);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RpcError::Kind::NoRoute);
    EXPECT_TRUE(r.error().message.starts_with("invalid service name: ")) << r.error().message;
    EXPECT_EQ(h.membership->calls, 0u);
}

TEST(ClientCallIds, CounterFallbackAfterFailedRefill) {
    for (int i = 0; i < 200; ++i) EXPECT_NE(next_call_id(), 0u);
    testing::set_call_id_refill_failure(true);
    const uint64_t a = next_call_id();
    const uint64_t b = next_call_id();
    const uint64_t c = next_call_id();
    testing::set_call_id_refill_failure(false);
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(c, b + 1);
    EXPECT_GE(a, 1u);
}

TEST(ClientDeadlines, MonotonicDeadlineToUnixNanoseconds) {
    rt::ManualClock clock(10'000, 5'000);
    EXPECT_EQ(deadline_to_unix_ns(clock, 12'000), 7'000u);
    EXPECT_EQ(deadline_to_unix_ns(clock, 9'000), 4'000u);
    EXPECT_EQ(deadline_to_unix_ns(clock, 1'000), 0u);  // before 1970
    EXPECT_EQ(deadline_to_unix_ns(clock, UINT64_MAX), UINT64_MAX - 5'000);
    rt::ManualClock ahead(1, 100);  // the wall clock ahead of the monotonic one: the sum overflows
    EXPECT_EQ(deadline_to_unix_ns(ahead, UINT64_MAX), UINT64_MAX);
}

}  // namespace
}  // namespace qel::zere::rpc::test
