// Server-streaming calls on the calling side: the REQUEST, credit handed back as chunks are taken, the
// end and error items, cancellation and the one CANCEL of a call abandoned while open.

#include <gtest/gtest.h>

#include "client_support.hpp"
#include "zere/rpc/client/response_stream.hpp"

namespace qel::zere::rpc::test {
namespace {

using Pull = Result<std::optional<Bytes>, RpcError>;

class StreamClient : public ::testing::Test {
protected:
    void SetUp() override { h.observer->set(observer); }

    ResponseStream open(CallOptions o = {}) {
        auto r =
            rt::block_on(h.runtime->handle(), call_streaming(h.core, kTarget, "feed", bytes_of("q"), std::move(o)));
        EXPECT_TRUE(r && *r);
        return std::move(**r);
    }
    Pull pull(ResponseStream& s) {
        auto r = rt::block_on(h.runtime->handle(), s.poll_next_chunk());
        EXPECT_TRUE(r);
        return r ? std::move(*r) : Pull(std::unexpected(RpcError::cancelled()));
    }
    void chunk(uint64_t id, std::string_view body) {
        h.respond_status(id, 0, body, kTarget, {RpcHeader::text("qrpc-streaming", "continue")});
    }
    // The credits of every STREAM_GRANT sent so far.
    std::vector<uint32_t> grants() {
        std::vector<uint32_t> out;
        for (auto& f : h.wire->of_kind(RpcFrameKind::StreamGrant)) {
            EXPECT_EQ(f.frame.size(), 36u);
            out.push_back(*read_stream_grant(f.frame.span()));
        }
        return out;
    }

    ClientHarness h;
    std::shared_ptr<CapturingObserver> observer = std::make_shared<CapturingObserver>();
};

TEST_F(StreamClient, WindowEightGrantsFourAfterEveryFourthChunkTaken) {
    CallOptions o;
    o.stream_window_initial = 8;
    auto s = open(o);
    EXPECT_TRUE(s.flow_controlled());
    RpcRequest req = h.wire->of_kind(RpcFrameKind::Request).at(0).request();
    EXPECT_EQ(req.flags, FLAG_RPC_STREAMING_RESPONSE);
    ASSERT_EQ(req.headers.size(), 1u);
    EXPECT_EQ(req.headers[0], RpcHeader::text("qrpc-stream-window-initial", "8"));

    for (int i = 0; i < 8; ++i) chunk(s.call_id(), "c" + std::to_string(i));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(str_of(**pull(s)), "c" + std::to_string(i));
    EXPECT_TRUE(grants().empty());  // queued chunks earn nothing until taken
    (void)pull(s);
    ASSERT_TRUE(h.wire->wait_for(RpcFrameKind::StreamGrant, 1));
    EXPECT_EQ(grants(), std::vector<uint32_t>{4});
    for (int i = 0; i < 4; ++i) (void)pull(s);
    ASSERT_TRUE(h.wire->wait_for(RpcFrameKind::StreamGrant, 2));
    EXPECT_EQ(grants(), (std::vector<uint32_t>{4, 4}));

    h.respond_status(s.call_id(), 0, "", kTarget, {RpcHeader::text("qrpc-streaming", "end")});
    auto end = pull(s);
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    EXPECT_FALSE(*pull(s));  // ended: end from now on
    s.grant(3);              // no grant once ended
    s.close();
    auto ev = observer->events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].status_kind, RpcCallEvent::StatusKind::Ok);
    EXPECT_EQ(ev[0].response_bytes, 16u);
    // Closing an ended stream tells the server nothing; closing one still open tells it once.
    auto open_one = open();
    const uint64_t open_id = open_one.call_id();
    open_one.close();
    ASSERT_TRUE(h.wire->wait_for(RpcFrameKind::Cancel, 1));
    auto cancels = h.wire->of_kind(RpcFrameKind::Cancel);
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].call_id(), open_id);
    EXPECT_EQ(grants().size(), 2u);
}

TEST_F(StreamClient, SmallWindowsGrantOnePerChunkAndNoWindowNeverGrants) {
    for (uint32_t w : {1u, 2u, 3u}) {
        CallOptions o;
        o.stream_window_initial = w;
        auto s = open(o);
        const size_t before = grants().size();
        chunk(s.call_id(), "a");
        chunk(s.call_id(), "b");
        (void)pull(s);
        (void)pull(s);
        ASSERT_TRUE(h.wire->wait_for(RpcFrameKind::StreamGrant, before + 2));
        auto g = grants();
        EXPECT_EQ(g.back(), 1u) << w;
    }
    auto s = open();
    EXPECT_FALSE(s.flow_controlled());
    EXPECT_TRUE(h.wire->of_kind(RpcFrameKind::Request).back().request().headers.empty());
    const size_t before = grants().size();
    chunk(s.call_id(), "a");
    (void)pull(s);
    s.grant(5);
    s.close();
    ASSERT_TRUE(h.wire->wait_for(RpcFrameKind::Cancel, 4));
    EXPECT_EQ(grants().size(), before);
}

TEST_F(StreamClient, TerminalErrorAndRefusedOptions) {
    auto s = open();
    h.respond_status(s.call_id(), 0x8000, std::string("\xff\xfe\xfd", 3));
    auto r = pull(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "server returned status 0x8000: <3 bytes of non-utf8 body>");
    EXPECT_FALSE(*pull(s));
    s.close();
    auto ev = observer->events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].status_message.value_or(""), "server returned status 0x8000: <3 bytes of non-utf8 body>");

    CallOptions zero;
    zero.stream_window_initial = 0;
    auto refused = rt::block_on(h.runtime->handle(), call_streaming(h.core, kTarget, "feed", bytes_of("q"), zero));
    ASSERT_TRUE(refused);
    ASSERT_FALSE(*refused);
    EXPECT_EQ(refused->error().to_string(),
              "codec (Encode): stream_window_initial must be None or >= 1; Some(0) deadlocks the response pump");
    EXPECT_EQ(h.wire->of_kind(RpcFrameKind::Request).size(), 1u);
}

TEST_F(StreamClient, AnOpeningRequestWaitingToGoIsBoundedByTheDeadline) {
    h.wire->stall_requests(true);
    CallOptions o;
    o.deadline_ns = h.clock->monotonic_ns() + 1'000'000'000;
    auto opening = rt::spawn(h.runtime->handle(), call_streaming(h.core, kTarget, "feed", bytes_of("q"), std::move(o)));
    ASSERT_TRUE(h.clock->wait_for_sleepers(1, qel::test::kEventuallyBound));
    h.clock->advance(std::chrono::seconds(1));
    auto r = opening.join_blocking();
    ASSERT_TRUE(r) << "the opening task did not finish";
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().to_string(), "timeout after 1000ms");
    EXPECT_EQ(h.tables->pending->size(), 0u);
    // It may have left at the last moment: a CANCEL follows.
    ASSERT_TRUE(h.wire->wait_for(RpcFrameKind::Cancel, 1));
    h.wire->stall_requests(false);
}

TEST_F(StreamClient, CancelTokenEndsAWaitingPullWithoutError) {
    CallOptions o;
    o.cancel_token = 5;
    auto s = open(o);
    auto waiting = rt::spawn(h.runtime->handle(), s.poll_next_chunk());
    h.rpc().cancel(5);
    auto r = waiting.join_blocking();
    ASSERT_TRUE(r && *r);
    EXPECT_FALSE(**r);
    // The cancellation itself tells the server, before the stream is closed, and closing adds nothing.
    ASSERT_TRUE(h.wire->wait_for(RpcFrameKind::Cancel, 1));
    const uint64_t id = s.call_id();
    s.close();
    auto ev = observer->events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].status_kind, RpcCallEvent::StatusKind::Canceled);
    auto other = open();
    other.close();
    ASSERT_TRUE(h.wire->wait_for(RpcFrameKind::Cancel, 2));
    auto cancels = h.wire->of_kind(RpcFrameKind::Cancel);
    ASSERT_EQ(cancels.size(), 2u);
    EXPECT_EQ(cancels[0].call_id(), id);
    EXPECT_NE(cancels[1].call_id(), id);
}

}  // namespace
}  // namespace qel::zere::rpc::test
