// Server-streaming, client-streaming and duplex landings with their handler tasks, pumps, request
// streams and credit, driven with frames a caller would send.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/server_support.hpp"
#include "runtime/node_clock.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/rpc/metrics.hpp"
#include "zere/rpc/server/rpc_server.hpp"

namespace qel::zere::rpc::test {

namespace {

using node::test::eventually;
using namespace std::chrono_literals;

// Emits the request body's characters as chunks, one per character, and ends as the header "end"
// says: "ok" (success), "error", "app" or "throw". Waits for `gate` before returning when given.
rt::Task<StreamOutcome> emit_chars(std::shared_ptr<rt::Semaphore> gate, RpcCallContext ctx, ResponseSink sink) {
    for (uint8_t c : ctx.request.body) sink.try_send(Bytes::copy_from(std::string(1, static_cast<char>(c))));
    if (gate) {
        auto p = co_await gate->acquire(1);
        if (p) p->forget();
    }
    const RpcHeader* end = find_header(ctx.request.headers, "end");
    const std::string how = end ? std::string(end->value_text()) : "ok";
    if (how == "error") co_return HandlerError{"went wrong"};
    if (how == "app") co_return ApplicationStatus{0x9001, text_bytes("app body")};
    if (how == "throw") throw std::runtime_error("stream fault");
    co_return StreamSuccess{};
}

std::vector<std::string> bodies(const std::vector<Sent>& sent) {
    std::vector<std::string> out;
    for (const auto& s : sent) out.push_back(s.body());
    return out;
}

struct StreamFixture : ::testing::Test {
    std::shared_ptr<rt::Runtime> runtime = engine_runtime();
    std::shared_ptr<CaptureResponder> responder = std::make_shared<CaptureResponder>();
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<ServiceMetrics> metrics = std::make_shared<ServiceMetrics>();

    RpcServer make(RpcServer::Handler handler) {
        RpcServerOptions o;
        o.runtime = runtime->handle();
        o.clock = clock;
        o.metrics = metrics;
        return RpcServer(std::move(handler), responder, o);
    }
};

// ---- server-streaming ----

TEST_F(StreamFixture, StreamingWindowHoldsChunksUntilGranted) {
    auto gate = std::make_shared<rt::Semaphore>(0);
    auto server = make(streaming_handler(
        [gate](RpcCallContext c, ResponseSink s) { return emit_chars(gate, std::move(c), std::move(s)); }));
    server.on_streaming_request(request_frame(3, make_request("s", "abc", FLAG_RPC_STREAMING_RESPONSE, 0,
                                                              {RpcHeader::text("qrpc-stream-window-initial", "2")})));
    auto first = responder->wait_for(2);
    gate->add_permits(1);  // the handler returns; its third chunk still waits for credit
    ASSERT_TRUE(
        eventually([&] { return metrics->handler_duration_count.load() == 0 && gate->available_permits() == 0; }));
    EXPECT_EQ(responder->count(), 2u);
    EXPECT_TRUE(server.is_in_flight(CallKey{kCallerNode, kCallerOrigin, 3}));

    // Mis-sized or empty grants and grants for other calls change nothing.
    std::vector<uint8_t> g35 = build_stream_grant_frame(kCallerOrigin, 3, kRequestChannelHash, 1);
    g35.pop_back();
    std::vector<uint8_t> g37 = build_stream_grant_frame(kCallerOrigin, 3, kRequestChannelHash, 1);
    g37.push_back(0);
    server.on_streaming_request(from_caller(g35));
    server.on_streaming_request(from_caller(g37));
    server.on_streaming_request(grant_frame(3, 0));
    server.on_streaming_request(grant_frame(4, 5));
    EXPECT_EQ(responder->count(), 2u);

    server.on_streaming_request(grant_frame(3, 1));
    auto sent = responder->wait_for(4);
    EXPECT_EQ(bodies(sent), (std::vector<std::string>{"a", "b", "c", ""}));
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sent[i].status(), 0);
        EXPECT_EQ(sent[i].streaming(), "continue");
    }
    EXPECT_EQ(sent[3].status(), 0);
    EXPECT_EQ(sent[3].streaming(), "end");
    EXPECT_TRUE(eventually([&] { return server.in_flight() == 0; }));
    EXPECT_EQ(metrics->streaming_chunks_emitted_total.load(), 3u);
    (void)first;
}

TEST_F(StreamFixture, StreamingWindowHeaderRules) {
    // name in any case, first header wins; a value that does not parse leaves the call unmetered.
    struct Row {
        std::vector<RpcHeader> headers;
        bool metered;
    };
    const std::vector<Row> rows = {
        {{RpcHeader::text("QRPC-Stream-Window-Initial", "0"), RpcHeader::text("qrpc-stream-window-initial", "9")},
         true},
        {{RpcHeader::text("qrpc-stream-window-initial", "+0")}, true},
        {{RpcHeader::text("qrpc-stream-window-initial", "-1")}, false},
        {{RpcHeader::text("qrpc-stream-window-initial", "0 ")}, false},
        {{RpcHeader::text("qrpc-stream-window-initial", "4294967296")}, false},
        {{RpcHeader::text("qrpc-stream-window-initial", "")}, false},
        {{RpcHeader::text("qrpc-request-window-initial", "0")}, false},
    };
    auto server = make(streaming_handler(
        [](RpcCallContext c, ResponseSink s) { return emit_chars(nullptr, std::move(c), std::move(s)); }));
    for (size_t i = 0; i < rows.size(); ++i)
        server.on_streaming_request(request_frame(10 + i, make_request("s", "z", 0, 0, rows[i].headers)));
    // Every unmetered call sends its chunk and its end; metered ones (window 0) send nothing.
    size_t unmetered = std::count_if(rows.begin(), rows.end(), [](const Row& r) { return !r.metered; });
    auto sent = responder->wait_for(2 * unmetered);
    ASSERT_TRUE(eventually([&] { return server.in_flight() == rows.size() - unmetered; }));
    for (size_t i = 0; i < rows.size(); ++i) {
        const size_t n = std::count_if(sent.begin(), sent.end(), [&](const Sent& s) { return s.call_id == 10 + i; });
        EXPECT_EQ(n, rows[i].metered ? 0u : 2u) << "row " << i;
    }
    // A grant releases a metered call.
    server.on_streaming_request(grant_frame(10, 1));
    EXPECT_EQ(responder->wait_for(2 * unmetered + 2).size(), 2 * unmetered + 2);
}

TEST_F(StreamFixture, StreamingCancelEndsAStarvedCallAndReportsCancelled) {
    auto gate = std::make_shared<rt::Semaphore>(0);
    auto server = make(streaming_handler(
        [gate](RpcCallContext c, ResponseSink s) { return emit_chars(gate, std::move(c), std::move(s)); }));
    server.on_streaming_request(
        request_frame(8, make_request("s", "xy", 0, 0, {RpcHeader::text("qrpc-stream-window-initial", "0")})));
    ASSERT_TRUE(eventually([&] { return server.in_flight() == 1; }));
    server.on_streaming_request(cancel_frame(8));
    EXPECT_EQ(server.in_flight(), 0u);
    gate->add_permits(1);
    auto sent = responder->wait_for(1);
    EXPECT_EQ(sent[0].status(), 5);
    EXPECT_EQ(sent[0].body(), "server observed CANCEL during streaming handler execution");
    EXPECT_TRUE(sent[0].response.headers.empty());
    // Grants after the CANCEL find no record.
    server.on_streaming_request(grant_frame(8, 5));
    EXPECT_TRUE(eventually([&] { return metrics->handler_in_flight.load() == 0; }));
    EXPECT_EQ(responder->count(), 1u);
}

TEST_F(StreamFixture, StreamingPumpGivesUpAfterWaitingForCredit) {
    auto server = make(streaming_handler(
        [](RpcCallContext c, ResponseSink s) { return emit_chars(nullptr, std::move(c), std::move(s)); }));
    server.on_streaming_request(
        request_frame(9, make_request("s", "q", 0, 0, {RpcHeader::text("qrpc-stream-window-initial", "0")})));
    ASSERT_TRUE(clock->wait_for_sleepers(1, qel::test::kEventuallyBound));
    clock->advance(299s);
    EXPECT_EQ(responder->count(), 0u);
    clock->advance(1s);
    auto sent = responder->wait_for(1);
    EXPECT_EQ(sent[0].status(), 6);
    EXPECT_EQ(sent[0].body(), "response credit wait expired");
    EXPECT_TRUE(eventually([&] { return server.in_flight() == 0; }));
}

TEST_F(StreamFixture, StreamingRefusalsAndTerminalOutcomes) {
    auto gate = std::make_shared<rt::Semaphore>(0);
    auto server = make(streaming_handler(
        [gate](RpcCallContext c, ResponseSink s) { return emit_chars(gate, std::move(c), std::move(s)); }));
    std::vector<uint8_t> empty;
    write_frame_header(empty, RpcFrameKind::Request, kCallerOrigin, 1);
    put_u64_le(empty, kRequestChannelHash);
    server.on_streaming_request(from_caller(empty));
    server.on_streaming_request(request_frame(2, make_request("s", "")));
    server.on_streaming_request(request_frame(2, make_request("s", "")));
    auto refused = responder->wait_for(2);
    for (const auto& s : refused) {
        EXPECT_EQ(s.streaming(), "end");
        if (s.call_id == 1) {
            EXPECT_EQ(s.status(), 7);
            EXPECT_EQ(s.body(), "malformed request: truncated payload at service length");
        } else {
            EXPECT_EQ(s.status(), 6);
            EXPECT_EQ(s.body(), "duplicate REQUEST for already-in-flight call_id");
        }
    }
    // Terminal outcomes after one chunk each: error, application status, fault. Deadlines are not
    // checked on this path.
    const uint64_t past = clock->wall_ns() - 60'000'000'000ULL;
    server.on_streaming_request(request_frame(3, make_request("s", "e", 0, past, {RpcHeader::text("end", "error")})));
    server.on_streaming_request(request_frame(4, make_request("s", "a", 0, 0, {RpcHeader::text("end", "app")})));
    server.on_streaming_request(request_frame(5, make_request("s", "t", 0, 0, {RpcHeader::text("end", "throw")})));
    gate->add_permits(4);
    auto sent = responder->wait_for(2 + 1 + 6);
    auto of = [&](uint64_t call) {
        std::vector<Sent> out;
        for (const auto& s : sent)
            if (s.call_id == call) out.push_back(s);
        return out;
    };
    EXPECT_EQ(of(2).back().streaming(), "end");
    auto e = of(3), a = of(4), t = of(5);
    ASSERT_EQ(e.size(), 2u);
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(e[0].streaming(), "continue");
    EXPECT_EQ(e[1].status(), 6);
    EXPECT_EQ(e[1].body(), "went wrong");
    EXPECT_TRUE(e[1].response.headers.empty());
    EXPECT_EQ(a[1].status(), 0x9001);
    EXPECT_EQ(a[1].body(), "app body");
    EXPECT_EQ(t[1].status(), 6);
    EXPECT_EQ(t[1].body(), "handler panicked: stream fault");
    EXPECT_TRUE(eventually([&] { return metrics->handler_panics_total.load() == 1; }));
}

// ---- client-streaming ----

// Joins every chunk it takes with '|' and answers with it.
rt::Task<UnaryOutcome> join_chunks(std::shared_ptr<rt::Semaphore> gate, StreamCallContext ctx, RequestStream requests) {
    std::string out;
    int n = 0;
    for (;;) {
        std::optional<Bytes> chunk = co_await requests.next();
        if (!chunk) break;
        out += (n++ ? "|" : "") + text_of(*chunk);
    }
    if (gate) {
        auto p = co_await gate->acquire(1);
        if (p) p->forget();
    }
    (void)ctx;
    RpcResponse r;
    r.body = text_bytes(std::to_string(n) + ":" + out);
    co_return r;
}

rt::Task<UnaryOutcome> never_ends(StreamCallContext ctx, RequestStream requests,
                                  std::shared_ptr<std::atomic<int>> ran) {
    ran->fetch_add(1);
    co_await ctx.cancel->cancelled();
    (void)requests;
    co_return HandlerError{"unreachable"};
}

TEST_F(StreamFixture, ClientStreamChunksReachTheHandlerInOrder) {
    auto server = make(client_stream_handler(
        [](StreamCallContext c, RequestStream r) { return join_chunks(nullptr, std::move(c), std::move(r)); }));
    constexpr uint16_t cs = FLAG_RPC_CLIENT_STREAMING_REQUEST;
    server.on_client_stream_request(chunk_frame(1, "too early"));
    server.on_client_stream_request(request_frame(1, make_request("s", "b0", cs)));
    server.on_client_stream_request(chunk_frame(1, "c1"));
    server.on_client_stream_request(chunk_frame(1, "wrong id", false, 77));
    server.on_client_stream_request(chunk_frame(1, "c2"));
    server.on_client_stream_request(chunk_frame(1, "c3", true));
    server.on_client_stream_request(chunk_frame(1, "too late"));
    // First-chunk rules: an empty body without the end flag is one empty chunk; with it, none.
    server.on_client_stream_request(request_frame(2, make_request("s", "", cs)));
    server.on_client_stream_request(chunk_frame(2, "", true));
    server.on_client_stream_request(request_frame(3, make_request("s", "", cs | FLAG_RPC_REQUEST_END)));
    server.on_client_stream_request(request_frame(4, make_request("s", "only", cs | FLAG_RPC_REQUEST_END)));
    // The flag is required.
    server.on_client_stream_request(request_frame(5, make_request("s", "x", FLAG_RPC_STREAMING_RESPONSE)));
    auto sent = responder->wait_for(5);
    auto body_of = [&](uint64_t call) {
        auto it = std::find_if(sent.begin(), sent.end(), [&](const Sent& s) { return s.call_id == call; });
        return it == sent.end() ? std::string("<none>") : it->body();
    };
    EXPECT_EQ(body_of(1), "4:b0|c1|c2|c3");
    EXPECT_EQ(body_of(2), "1:");  // one empty chunk
    EXPECT_EQ(body_of(3), "0:");  // no chunk
    EXPECT_EQ(body_of(4), "1:only");
    EXPECT_EQ(body_of(5), "REQUEST on a client-streaming service must set FLAG_RPC_CLIENT_STREAMING_REQUEST");
    EXPECT_TRUE(eventually([&] { return server.in_flight() == 0 && server.open_request_streams() == 0; }));
}

TEST_F(StreamFixture, ClientStreamDeadlinesAndCancel) {
    auto ran = std::make_shared<std::atomic<int>>(0);
    auto server = make(client_stream_handler(
        [ran](StreamCallContext c, RequestStream r) { return never_ends(std::move(c), std::move(r), ran); }));
    constexpr uint16_t cs = FLAG_RPC_CLIENT_STREAMING_REQUEST;
    const uint64_t now = clock->wall_ns();
    server.on_client_stream_request(request_frame(1, make_request("s", "", cs, now - 1)));
    auto expired = responder->wait_for(1);
    EXPECT_EQ(expired[0].status(), 6);
    EXPECT_EQ(expired[0].body(), "handler deadline_ns already expired at spawn");
    EXPECT_EQ(ran->load(), 0);

    server.on_client_stream_request(request_frame(2, make_request("s", "", cs, now + 2'000'000'000ULL)));
    ASSERT_TRUE(eventually([&] { return ran->load() == 1; }));
    ASSERT_TRUE(clock->wait_for_sleepers(1, qel::test::kEventuallyBound));
    clock->advance(2s);
    auto exceeded = responder->wait_for(2);
    EXPECT_EQ(exceeded[1].status(), 6);
    EXPECT_EQ(exceeded[1].body(), "handler deadline_ns exceeded");

    server.on_client_stream_request(request_frame(3, make_request("s", "", cs)));
    ASSERT_TRUE(eventually([&] { return ran->load() == 2; }));
    server.on_client_stream_request(cancel_frame(3));
    auto cancelled = responder->wait_for(3);
    EXPECT_EQ(cancelled[2].status(), 5);
    EXPECT_EQ(cancelled[2].body(), "server observed CANCEL during client-streaming handler execution");
    EXPECT_TRUE(eventually([&] { return server.in_flight() == 0 && metrics->handler_in_flight.load() == 0; }));
}

TEST_F(StreamFixture, MeteredUploadsGrantOneCreditPerChunkTaken) {
    auto sender = std::make_shared<CaptureSender>();
    auto server = make(client_stream_handler(
        [](StreamCallContext c, RequestStream r) { return join_chunks(nullptr, std::move(c), std::move(r)); }));
    server.with_upload_granter(start_upload_credit_granter(runtime->handle(), sender, "up", "serve_rpc_client_stream"));
    constexpr uint16_t cs = FLAG_RPC_CLIENT_STREAMING_REQUEST;
    server.on_client_stream_request(
        request_frame(1, make_request("up", "a", cs, 0, {RpcHeader::text("QRPC-Request-Window-Initial", "+5")})));
    server.on_client_stream_request(chunk_frame(1, "b", true));
    EXPECT_EQ(responder->wait_for(1)[0].body(), "2:a|b");
    // Unmetered calls (no header, or a value that does not parse) grant nothing.
    server.on_client_stream_request(request_frame(
        2,
        make_request("up", "c", cs | FLAG_RPC_REQUEST_END, 0, {RpcHeader::text("qrpc-request-window-initial", "5 ")})));
    EXPECT_EQ(responder->wait_for(2)[1].body(), "1:c");

    auto credits_of = [](const ResponseSendRequest& g) {
        return (uint32_t{g.frame[32]} << 24) | (uint32_t{g.frame[33]} << 16) | (uint32_t{g.frame[34]} << 8) |
               g.frame[35];
    };
    EXPECT_TRUE(eventually([&] {
        uint32_t sum = 0;
        for (const auto& g : sender->sent()) sum += credits_of(g);
        return sum == 2;
    }));
    for (const auto& g : sender->sent()) {
        ASSERT_EQ(g.frame.size(), 36u);
        EXPECT_EQ(g.frame[0], 0x16);
        EXPECT_EQ(g.caller_node_id, std::optional<uint64_t>(kCallerNode));
        EXPECT_TRUE(g.direct_only);
        EXPECT_EQ(g.reply_channel.to_string(), "up.replies.a0a00000000000ff");
    }
}

// ---- duplex ----

rt::Task<StreamOutcome> duplex_echo(std::shared_ptr<rt::Semaphore> gate, StreamCallContext ctx, RequestStream requests,
                                    ResponseSink sink) {
    for (;;) {
        std::optional<Bytes> chunk = co_await requests.next();
        if (!chunk) break;
        sink.try_send(*chunk);
    }
    if (gate) {
        auto p = co_await gate->acquire(1);
        if (p) p->forget();
    }
    sink.try_send(text_bytes("after end"));
    const RpcHeader* how = find_header(ctx.headers, "end");
    if (how && how->value_text() == "error") co_return HandlerError{"duplex failed"};
    co_return StreamSuccess{};
}

TEST_F(StreamFixture, DuplexStreamsBothWaysAndEndsIndependently) {
    auto gate = std::make_shared<rt::Semaphore>(0);
    auto server = make(duplex_handler([gate](StreamCallContext c, RequestStream r, ResponseSink s) {
        return duplex_echo(gate, std::move(c), std::move(r), std::move(s));
    }));
    constexpr uint16_t dx = FLAG_RPC_CLIENT_STREAMING_REQUEST | FLAG_RPC_STREAMING_RESPONSE;
    server.on_duplex_request(
        request_frame(1, make_request("d", "r0", dx, 0, {RpcHeader::text("qrpc-stream-window-initial", "1")})));
    server.on_duplex_request(chunk_frame(1, "r1"));
    server.on_duplex_request(grant_frame(1, 3));  // ignored: no response credit on duplex calls
    server.on_duplex_request(chunk_frame(1, "r2", true));
    // The request direction has ended; the handler keeps emitting until it returns.
    auto echoed = responder->wait_for(3);
    EXPECT_EQ(bodies(echoed), (std::vector<std::string>{"r0", "r1", "r2"}));
    EXPECT_TRUE(server.is_in_flight(CallKey{kCallerNode, kCallerOrigin, 1}));
    gate->add_permits(1);
    auto sent = responder->wait_for(5);
    EXPECT_EQ(sent[3].body(), "after end");
    EXPECT_EQ(sent[3].streaming(), "continue");
    EXPECT_EQ(sent[4].status(), 0);
    EXPECT_EQ(sent[4].streaming(), "end");
    EXPECT_TRUE(sent[4].body().empty());
    EXPECT_TRUE(eventually([&] { return server.in_flight() == 0 && server.open_request_streams() == 0; }));
}

TEST_F(StreamFixture, DuplexRefusalsErrorsDeadlinesAndCancel) {
    auto gate = std::make_shared<rt::Semaphore>(0);
    auto server = make(duplex_handler([gate](StreamCallContext c, RequestStream r, ResponseSink s) {
        return duplex_echo(gate, std::move(c), std::move(r), std::move(s));
    }));
    constexpr uint16_t dx = FLAG_RPC_CLIENT_STREAMING_REQUEST | FLAG_RPC_STREAMING_RESPONSE;
    const std::string flags_text =
        "REQUEST on a duplex service must set FLAG_RPC_CLIENT_STREAMING_REQUEST and FLAG_RPC_STREAMING_RESPONSE";
    server.on_duplex_request(request_frame(1, make_request("d", "", FLAG_RPC_CLIENT_STREAMING_REQUEST)));
    server.on_duplex_request(request_frame(2, make_request("d", "", FLAG_RPC_STREAMING_RESPONSE)));
    server.on_duplex_request(request_frame(3, make_request("d", "", dx, clock->wall_ns() - 1)));
    auto refused = responder->wait_for(3);
    for (const auto& s : refused) {
        EXPECT_EQ(s.status(), 6);
        if (s.call_id == 3) {
            EXPECT_EQ(s.body(), "duplex handler deadline_ns already expired at spawn");
            EXPECT_TRUE(s.response.headers.empty());
        } else {
            EXPECT_EQ(s.body(), flags_text);
            EXPECT_EQ(s.streaming(), "end");
        }
    }
    // An error after chunks: the chunks first, then status 6 without headers.
    server.on_duplex_request(
        request_frame(4, make_request("d", "x", dx | FLAG_RPC_REQUEST_END, 0, {RpcHeader::text("end", "error")})));
    gate->add_permits(1);
    auto errored = responder->wait_for(6);
    EXPECT_EQ(errored[3].body(), "x");
    EXPECT_EQ(errored[4].body(), "after end");
    EXPECT_EQ(errored[5].status(), 6);
    EXPECT_EQ(errored[5].body(), "duplex failed");
    EXPECT_TRUE(errored[5].response.headers.empty());

    // CANCEL in the middle: the request stream ends, the chunks emitted still go, then status 5.
    server.on_duplex_request(request_frame(5, make_request("d", "y", dx)));
    responder->wait_for(7);
    server.on_duplex_request(cancel_frame(5));
    gate->add_permits(1);
    auto cancelled = responder->wait_for(9);
    EXPECT_EQ(cancelled[7].body(), "after end");
    EXPECT_EQ(cancelled[8].status(), 5);
    EXPECT_EQ(cancelled[8].body(), "server observed CANCEL during duplex handler execution");
    EXPECT_TRUE(eventually([&] { return server.in_flight() == 0 && metrics->handler_in_flight.load() == 0; }));
}

}  // namespace
}  // namespace qel::zere::rpc::test
