// Client-streaming and duplex calls on the calling side: upload credit, the REQUEST riding with the
// first chunk, finish, the terminal wait, the halves of a duplex call and when a release sends CANCEL.

#include <gtest/gtest.h>

#include "client_support.hpp"
#include "zere/rpc/client/upload.hpp"

namespace qel::zere::rpc::test {
namespace {

using SendResult = Result<void, RpcError>;

class UploadClient : public ::testing::Test {
protected:
    ClientStreamUpload open_client(CallOptions o = {}) {
        auto r = rt::block_on(h.runtime->handle(), call_client_stream(h.core, kTarget, "sink", std::move(o)));
        EXPECT_TRUE(r && *r);
        return std::move(**r);
    }
    std::pair<DuplexUpload, DuplexResponse> open_duplex(CallOptions o = {}) {
        auto r = rt::block_on(h.runtime->handle(), call_duplex(h.core, kTarget, "chat", std::move(o)));
        EXPECT_TRUE(r && *r);
        return std::move(**r);
    }
    template <class Up>
    SendResult send(Up& up, std::string_view body) {
        auto r = rt::block_on(h.runtime->handle(), up.send(bytes_of(body)));
        EXPECT_TRUE(r);
        return r ? std::move(*r) : SendResult(std::unexpected(RpcError::cancelled()));
    }
    size_t count(RpcFrameKind k) { return h.wire->of_kind(k).size(); }

    ClientHarness h;
};

TEST_F(UploadClient, WindowTwoBlocksTheThirdSendUntilAGrant) {
    CallOptions o;
    o.request_window_initial = 2;
    o.trace_context = TraceContext{"tp", "ts"};
    o.request_headers = {RpcHeader::text("x", "1")};
    auto up = open_client(o);
    EXPECT_TRUE(up.flow_controlled());
    EXPECT_EQ(count(RpcFrameKind::Request), 0u);  // opening sends nothing
    ASSERT_TRUE(send(up, "one"));
    ASSERT_TRUE(send(up, "two"));
    RpcRequest req = h.wire->of_kind(RpcFrameKind::Request).at(0).request();
    EXPECT_EQ(req.flags, FLAG_RPC_CLIENT_STREAMING_REQUEST | FLAG_RPC_TRACE_CONTEXT);
    EXPECT_EQ(str_of(req.body), "one");
    ASSERT_EQ(req.headers.size(), 4u);
    EXPECT_EQ(req.headers[0].name, "traceparent");
    EXPECT_EQ(req.headers[1].name, "tracestate");
    EXPECT_EQ(req.headers[2], RpcHeader::text("qrpc-request-window-initial", "2"));
    EXPECT_EQ(req.headers[3].name, "x");
    auto chunk = h.wire->of_kind(RpcFrameKind::RequestChunk).at(0).chunk();
    EXPECT_EQ(chunk.call_id, up.call_id());
    EXPECT_EQ(chunk.flags, 0);
    EXPECT_EQ(str_of(chunk.body), "two");

    auto third = rt::spawn(h.runtime->handle(), up.send(bytes_of("three")));
    EXPECT_FALSE(h.wire->wait_for(RpcFrameKind::RequestChunk, 2, std::chrono::milliseconds(50)));
    h.grant_upload(up.call_id(), 1);
    auto r = third.join_blocking();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(count(RpcFrameKind::RequestChunk), 2u);
    auto fourth = rt::spawn(h.runtime->handle(), up.send(bytes_of("four")));  // the grant let exactly one through
    EXPECT_FALSE(h.wire->wait_for(RpcFrameKind::RequestChunk, 3, std::chrono::milliseconds(50)));
    // The call ends (terminal response): the waiting send wakes with an error.
    h.respond_status(up.call_id(), 0, "done");
    auto ended = fourth.join_blocking();
    ASSERT_TRUE(ended);
    ASSERT_FALSE(*ended);
    EXPECT_EQ(ended->error().to_string(), "transport: call ended while waiting for upload credit");
}

TEST_F(UploadClient, FinishWithoutChunksSendsOneRequestWithTheEndFlag) {
    auto up = open_client();
    EXPECT_FALSE(up.flow_controlled());
    const uint64_t id = up.call_id();
    auto finishing = rt::spawn(h.runtime->handle(), std::move(up).finish());
    ASSERT_TRUE(h.wire->wait_for(RpcFrameKind::Request, 1));
    RpcRequest req = h.wire->of_kind(RpcFrameKind::Request)[0].request();
    EXPECT_EQ(req.flags, 0x30);
    EXPECT_TRUE(req.body.empty());
    EXPECT_TRUE(req.headers.empty());
    h.respond_status(id, 0, "total");
    auto r = finishing.join_blocking();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(str_of((*r)->first.body), "total");
    EXPECT_EQ(h.wire->frames().size(), 1u);  // no CANCEL after a terminal response
}

TEST_F(UploadClient, FinishAfterChunksAndTerminalErrors) {
    auto up = open_client();
    ASSERT_TRUE(send(up, "a"));
    const uint64_t id = up.call_id();
    auto finishing = rt::spawn(h.runtime->handle(), std::move(up).finish());
    ASSERT_TRUE(h.wire->wait_for(RpcFrameKind::RequestChunk, 1));
    auto end = h.wire->of_kind(RpcFrameKind::RequestChunk)[0].chunk();
    EXPECT_EQ(end.flags, FLAG_RPC_REQUEST_END);
    EXPECT_TRUE(end.body.empty());
    h.respond_status(id, 6, std::string("\xff\xfe\xfd", 3));
    auto r = finishing.join_blocking();
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().to_string(), "server returned status 0x0006: <3 bytes of non-utf8 body>");
    EXPECT_EQ(count(RpcFrameKind::Cancel), 0u);
}

TEST_F(UploadClient, PastDeadlineStillPublishesTheEndThenTimesOutAndCancels) {
    CallOptions o;
    o.deadline_ns = h.clock->monotonic_ns() - 1;
    auto up = open_client(o);
    ASSERT_TRUE(send(up, "a"));
    auto r = rt::block_on(h.runtime->handle(), std::move(up).finish());
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind, RpcError::Kind::Timeout);
    ASSERT_TRUE(h.wire->wait_for(RpcFrameKind::Cancel, 1));
    EXPECT_EQ(count(RpcFrameKind::RequestChunk), 1u);
}

TEST_F(UploadClient, AFirstChunkWaitingToGoIsBoundedByTheDeadline) {
    h.wire->stall_requests(true);
    CallOptions o;
    o.deadline_ns = h.clock->monotonic_ns() + 1'000'000'000;
    auto up = open_client(o);
    auto sending = rt::spawn(h.runtime->handle(), up.send(bytes_of("a")));
    ASSERT_TRUE(h.clock->wait_for_sleepers(1, qel::test::kEventuallyBound));
    h.clock->advance(std::chrono::seconds(1));
    auto r = sending.join_blocking();
    ASSERT_TRUE(r) << "the send task did not finish";
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind, RpcError::Kind::Timeout);
    ASSERT_TRUE(h.wire->wait_for(RpcFrameKind::Cancel, 1));
    h.wire->stall_requests(false);
}

TEST_F(UploadClient, ReleaseSendsCancelOnlyAfterTheRequestWentOut) {
    {
        auto up = open_client();
        EXPECT_TRUE(h.tables->pending->contains(up.call_id()));
    }
    EXPECT_EQ(h.tables->pending->size(), 0u);
    EXPECT_TRUE(h.wire->frames().empty());
    {
        auto up = open_client();
        ASSERT_TRUE(send(up, "a"));
    }
    ASSERT_TRUE(h.wire->wait_for(RpcFrameKind::Cancel, 1));
    EXPECT_EQ(h.tables->pending->size(), 0u);
}

TEST_F(UploadClient, FailedFirstRequestKeepsItsHeadersForTheRetry) {
    CallOptions o;
    o.request_headers = {RpcHeader::text("keep", "me")};
    auto up = open_client(o);
    h.wire->fail_with(AdapterError::connection("publish: stream 1 backpressured"), true);
    auto failed = send(up, "a");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "transport: connection error: publish: stream 1 backpressured");
    ASSERT_TRUE(send(up, "b"));
    RpcRequest req = h.wire->of_kind(RpcFrameKind::Request).at(0).request();
    EXPECT_EQ(str_of(req.body), "b");
    ASSERT_EQ(req.headers.size(), 1u);
    EXPECT_EQ(req.headers[0].name, "keep");
}

TEST_F(UploadClient, DuplexHalvesEndIndependently) {
    CallOptions o;
    o.request_window_initial = 4;
    o.stream_window_initial = 3;
    auto [up, down] = open_duplex(o);
    auto finished = rt::block_on(h.runtime->handle(), up.finish());
    ASSERT_TRUE(finished && *finished);
    RpcRequest req = h.wire->of_kind(RpcFrameKind::Request).at(0).request();
    EXPECT_EQ(req.flags, 0x32);
    ASSERT_EQ(req.headers.size(), 2u);
    EXPECT_EQ(req.headers[0], RpcHeader::text("qrpc-request-window-initial", "4"));
    EXPECT_EQ(req.headers[1], RpcHeader::text("qrpc-stream-window-initial", "3"));
    auto again = send(up, "late");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "codec (Encode): send() called after finish_sending()");
    auto twice = rt::block_on(h.runtime->handle(), up.finish());
    ASSERT_TRUE(twice);
    ASSERT_FALSE(*twice);
    EXPECT_EQ(twice->error().to_string(), "codec (Encode): finish_sending() called twice");

    // The receive half keeps receiving after the upload ended.
    const uint64_t id = down.call_id();
    h.respond_status(id, 0, "r1", kTarget, {RpcHeader::text("qrpc-streaming", "continue")});
    h.respond_status(id, 0, "", kTarget, {RpcHeader::text("qrpc-streaming", "end")});
    auto r1 = rt::block_on(h.runtime->handle(), down.poll_next_chunk());
    ASSERT_TRUE(r1 && *r1 && **r1);
    EXPECT_EQ(str_of(***r1), "r1");
    auto r2 = rt::block_on(h.runtime->handle(), down.poll_next_chunk());
    ASSERT_TRUE(r2 && *r2);
    EXPECT_FALSE(**r2);
    { auto gone = std::move(down); }
    { auto gone = std::move(up); }
    EXPECT_EQ(count(RpcFrameKind::Cancel), 0u);  // the response stream had ended
    EXPECT_EQ(h.tables->pending->size(), 0u);
}

TEST_F(UploadClient, DuplexDroppedWhileTheResponseStreamIsOpenSendsOneCancel) {
    auto [up, down] = open_duplex();
    ASSERT_TRUE(send(up, "a"));
    auto fin = rt::block_on(h.runtime->handle(), up.finish());
    ASSERT_TRUE(fin && *fin);
    { auto gone = std::move(down); }
    { auto gone = std::move(up); }
    ASSERT_TRUE(h.wire->wait_for(RpcFrameKind::Cancel, 1));
    EXPECT_EQ(count(RpcFrameKind::Cancel), 1u);

    CallOptions zero;
    zero.request_window_initial = 0;
    auto refused = rt::block_on(h.runtime->handle(), call_duplex(h.core, kTarget, "chat", zero));
    ASSERT_TRUE(refused && !*refused);
    EXPECT_EQ(refused->error().to_string(),
              "codec (Encode): request_window_initial must be None or >= 1; Some(0) deadlocks send");
    CallOptions zero_stream;
    zero_stream.stream_window_initial = 0;
    auto ok_for_client_stream =
        rt::block_on(h.runtime->handle(), call_client_stream(h.core, kTarget, "sink", zero_stream));
    ASSERT_TRUE(ok_for_client_stream && *ok_for_client_stream);  // not used by client-streaming calls
}

TEST(UploadCreditPump, GrantsAreCappedAtOneMillionAvailable) {
    auto runtime = [] {
        rt::RuntimeOptions o;
        o.worker_threads = 1;
        return *rt::Runtime::create(o);
    }();
    rt::Semaphore permits(999'990);
    auto [tx, rx] = rt::mpsc::channel<uint32_t>(kUnbounded);
    auto pump = rt::spawn(runtime->handle(), upload_credit_pump(std::move(rx), permits));
    (void)tx.try_send(20);
    ASSERT_TRUE(eventually([&] { return permits.available_permits() == 1'000'000; }));
    (void)tx.try_send(0);
    (void)tx.try_send(5);
    auto p = permits.try_acquire(1);  // 999,999 left: the next grant of 5 may add only 1
    ASSERT_TRUE(p);
    p->forget();
    (void)tx.try_send(5);
    ASSERT_TRUE(eventually([&] { return permits.available_permits() == 1'000'000; }));
    { auto gone = std::move(tx); }
    ASSERT_TRUE(pump.join_blocking());
    EXPECT_TRUE(permits.is_closed());  // the call is over: a waiting send must not wait forever
}

}  // namespace
}  // namespace qel::zere::rpc::test
