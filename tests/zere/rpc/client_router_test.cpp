// The client frame router: which frames reach which pending call, and what a streaming call's queue
// receives.

#include <gtest/gtest.h>

#include "client_support.hpp"
#include "zere/rpc/client/pending_calls.hpp"
#include "zere/rpc/client/router.hpp"

namespace qel::zere::rpc::test {
namespace {

constexpr uint64_t kId = 0x51;

Bytes response_frame(uint64_t call_id, uint16_t status, std::string_view body, std::vector<RpcHeader> headers = {}) {
    RpcResponse r;
    r.status = RpcStatus::from_wire(status);
    r.body = bytes_of(body);
    r.headers = std::move(headers);
    return Bytes(build_response_frame(1, call_id, 2, r));
}

Bytes streaming(uint64_t call_id, std::string_view value, std::string_view body) {
    return response_frame(call_id, 0, body, {RpcHeader::text("qrpc-streaming", value)});
}

// A streaming call's entry and the receiving end of its queue.
struct StreamCall {
    std::shared_ptr<PendingCalls> pending;
    std::optional<ItemReceiver> items;
    std::optional<CreditReceiver> credits;
    RpcClient router;

    explicit StreamCall(CallShape shape = CallShape::ServerStreaming)
        : pending(std::make_shared<PendingCalls>()), router(pending) {
        auto [tx, rx] = rt::mpsc::channel<ResponseItem>(kUnbounded);
        auto [ctx, crx] = rt::mpsc::channel<uint32_t>(kUnbounded);
        PendingCall c;
        c.expected_sender = kTarget;
        c.shape = shape;
        c.items = std::move(tx);
        if (shape == CallShape::Duplex || shape == CallShape::ClientStreaming) c.credits = std::move(ctx);
        pending->insert(kId, std::move(c));
        items.emplace(std::move(rx));
        credits.emplace(std::move(crx));
    }
    void route(const Bytes& f, uint64_t from = kTarget) { router.on_inbound_frame(f, from); }

    // Everything queued, as text: "c:<body>", "end", "err:<status>", then "closed" once the queue is over.
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        for (;;) {
            auto r = items->try_recv();
            if (!r) {
                if (r.error().kind == rt::mpsc::TryRecvError::Kind::Disconnected) out.push_back("closed");
                return out;
            }
            switch (r->kind) {
                case ResponseItem::Kind::Chunk: out.push_back("c:" + str_of(r->chunk)); break;
                case ResponseItem::Kind::End: out.push_back("end"); break;
                case ResponseItem::Kind::Error:
                    out.push_back("err:" + std::to_string(r->response.status.wire()));
                    break;
                case ResponseItem::Kind::Broken: out.push_back("broken:" + r->why); break;
            }
        }
    }
};

TEST(ClientRouter, StreamItemsFollowTheContinueRule) {
    using V = std::vector<std::string>;
    {
        StreamCall s;
        s.route(streaming(kId, "continue", "b1"));
        s.route(streaming(kId, "continue", "b2"));
        EXPECT_TRUE(s.pending->contains(kId));
        s.route(streaming(kId, "end", ""));
        EXPECT_EQ(s.drain(), (V{"c:b1", "c:b2", "end", "closed"}));
        EXPECT_FALSE(s.pending->contains(kId));
    }
    {
        StreamCall s;  // terminal Ok without the header, with a body
        s.route(response_frame(kId, 0, "b"));
        EXPECT_EQ(s.drain(), (V{"c:b", "end", "closed"}));
    }
    {
        StreamCall s;  // an empty "continue" chunk is still a chunk
        s.route(streaming(kId, "continue", ""));
        EXPECT_EQ(s.drain(), (V{"c:"}));
    }
    for (std::string_view v : {"Continue", "continue "}) {
        StreamCall s;  // only the exact value keeps the stream open
        s.route(streaming(kId, v, "x"));
        EXPECT_EQ(s.drain(), (V{"c:x", "end", "closed"})) << v;
    }
    {
        StreamCall s;  // an error ends the stream with the whole response
        s.route(response_frame(kId, 6, "boom"));
        EXPECT_EQ(s.drain(), (V{"err:6", "closed"}));
    }
}

TEST(ClientRouter, FramesThatDoNotFitAreDropped) {
    StreamCall s(CallShape::Duplex);
    Bytes good = streaming(kId, "continue", "ok");
    s.route(good.slice(0, 23));                        // under 24 bytes
    s.route(good.slice(0, 28));                        // a RESPONSE under 32 bytes
    s.route(good.slice(0, 36));                        // cut inside the header block
    s.route(good, kTarget + 1);                        // another sender
    s.route(streaming(kId + 1, "continue", "other"));  // unknown call id
    Bytes req = response_frame(kId, 0, "x");
    std::vector<uint8_t> as_request(req.begin(), req.end());
    as_request[0] = 0x10;
    s.route(Bytes(std::move(as_request)));          // a REQUEST on a reply channel
    s.route(Bytes(build_cancel_frame(1, kId, 2)));  // a CANCEL on a reply channel
    EXPECT_EQ(s.drain(), std::vector<std::string>{});
    EXPECT_TRUE(s.pending->contains(kId));
    s.route(good);
    EXPECT_EQ(s.drain(), std::vector<std::string>{"c:ok"});
}

TEST(ClientRouter, UploadGrantsReachOnlyUploadCalls) {
    StreamCall up(CallShape::Duplex);
    auto grant = [](uint64_t id, uint32_t n) { return Bytes(build_request_grant_frame(1, id, 2, n)); };
    up.route(grant(kId, 3));
    up.route(grant(kId, 0));               // zero credit
    up.route(grant(kId, 4), kTarget + 1);  // another sender
    Bytes g = grant(kId, 5);
    up.route(g.slice(0, 43));  // 43 bytes
    std::vector<uint8_t> longer(g.begin(), g.end());
    longer.push_back(0);
    up.route(Bytes(std::move(longer)));  // 45 bytes
    std::vector<uint8_t> other_id(g.begin(), g.end());
    other_id[32] ^= 1;
    up.route(Bytes(std::move(other_id)));  // copied call id differs
    auto c = up.credits->try_recv();
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, 3u);
    EXPECT_FALSE(up.credits->try_recv());

    StreamCall down(CallShape::ServerStreaming);  // no upload queue: ignored
    down.route(grant(kId, 3));
    EXPECT_FALSE(down.credits->try_recv());
}

TEST(ClientRouter, UnaryResponsesCompleteOnceWhateverTheStatus) {
    auto pending = std::make_shared<PendingCalls>();
    RpcClient router(pending);
    auto rx = pending->register_unary(kId, kTarget);
    router.on_inbound_frame(response_frame(kId, 7, "bad"), kTarget);
    auto got = rx.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status.wire(), 7);
    EXPECT_FALSE(pending->contains(kId));

    // Registering under a taken id drops the older entry: its waiter sees the channel closed.
    auto first = pending->register_unary(kId + 1, kTarget);
    auto second = pending->register_unary(kId + 1, kTarget);
    auto closed = first.try_recv();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, rt::oneshot::TryRecvError::Kind::Closed);
}

}  // namespace
}  // namespace qel::zere::rpc::test
