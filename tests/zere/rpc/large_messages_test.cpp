// Bodies larger than one packet, end to end between two nodes on 127.0.0.1: every call shape carries
// them byte for byte (their frames travel in pieces), and the envelope's own bound still holds.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rpc_fixture.hpp"
#include "zere/rpc/client/response_stream.hpp"
#include "zere/rpc/client/upload.hpp"
#include "zere/rpc/client/zere_rpc.hpp"
#include "zere/rpc/reassembly.hpp"
#include "zere/rpc/rpc_component.hpp"
#include "zere/rpc/server/response_send.hpp"
#include "zere/rpc_wire/fragment.hpp"

namespace qel::zere::rpc::test {

namespace {

// Bytes no two offsets of which repeat in a short period, so a piece put in the wrong place shows.
Bytes pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v[i] = static_cast<uint8_t>(x);
    }
    return Bytes(std::move(v));
}

// Streams the request back as one chunk.
rt::Task<StreamOutcome> echo_stream(RpcCallContext ctx, ResponseSink sink) {
    (void)co_await sink.send(ctx.request.body);
    co_return StreamSuccess{};
}
// Answers with the one chunk it was sent.
rt::Task<UnaryOutcome> echo_upload(StreamCallContext, RequestStream requests) {
    RpcResponse r;
    if (auto first = co_await requests.next()) r.body = std::move(*first);
    while (co_await requests.next()) {
    }
    co_return r;
}
// Echoes every chunk as it comes.
rt::Task<StreamOutcome> echo_duplex(StreamCallContext, RequestStream requests, ResponseSink sink) {
    while (auto chunk = co_await requests.next()) (void)co_await sink.send(std::move(*chunk));
    co_return StreamSuccess{};
}
// Answers with a body one byte over the bound.
rt::Task<UnaryOutcome> oversized(RpcCallContext) {
    RpcResponse r;
    r.body = Bytes(std::vector<uint8_t>(kMaxRpcBody + 1, 0x5a));
    co_return r;
}

// On a clock that moves with real time: a lost piece's resend then comes after the frames sent behind
// it (the next chunk, REQUEST_END, the terminal RESPONSE), which must wait for it.
class LargeMessages : public RpcFixture {};

TEST_F(LargeMessages, EveryCallShapeCarriesBodiesUpToTheEnvelopesBound) {
    ASSERT_TRUE(serve_echo(b, "echo"));
    ASSERT_TRUE(serve(b, "stream", streaming_handler(echo_stream)));
    ASSERT_TRUE(serve(b, "upload", client_stream_handler(echo_upload)));
    ASSERT_TRUE(serve(b, "duplex", duplex_handler(echo_duplex)));
    const ZereRpc rpc = ZereRpc::for_node(*a);
    const uint64_t to = b->node_id();

    uint32_t seed = 1;
    for (size_t size : {size_t{16} << 10, size_t{1} << 20, kMaxRpcBody}) {
        SCOPED_TRACE(size);
        const Bytes body = pattern(size, seed++);

        auto unary = run(rpc.call(to, "echo", body));
        ASSERT_TRUE(unary) << unary.error().to_string();
        EXPECT_TRUE(unary->body == body);

        auto opened = run(rpc.call_streaming(to, "stream", body));
        ASSERT_TRUE(opened) << opened.error().to_string();
        auto chunk = run(opened->poll_next_chunk());
        ASSERT_TRUE(chunk && *chunk);
        EXPECT_TRUE(**chunk == body);
        auto end = run(opened->poll_next_chunk());
        ASSERT_TRUE(end);
        EXPECT_FALSE(*end);

        auto upload = run(rpc.call_client_stream(to, "upload"));
        ASSERT_TRUE(upload) << upload.error().to_string();
        // The first chunk rides in the REQUEST, the second in a REQUEST_CHUNK: both in pieces.
        ASSERT_TRUE(run(upload->send(body)));
        ASSERT_TRUE(run(upload->send(pattern(size, seed++))));
        auto answered = run(std::move(*upload).finish());
        ASSERT_TRUE(answered) << answered.error().to_string();
        EXPECT_TRUE(answered->first.body == body);

        auto duplex = run(rpc.call_duplex(to, "duplex"));
        ASSERT_TRUE(duplex) << duplex.error().to_string();
        auto& [up, down] = *duplex;
        const Bytes second = pattern(size, seed++);
        ASSERT_TRUE(run(up.send(body)));
        ASSERT_TRUE(run(up.send(second)));
        ASSERT_TRUE(run(up.finish()));
        for (const Bytes* expected : {&body, &second}) {
            auto got = run(down.poll_next_chunk());
            ASSERT_TRUE(got && *got) << (got ? std::string("the stream ended") : got.error().to_string());
            EXPECT_TRUE(**got == *expected);
        }
        auto done = run(down.poll_next_chunk());
        ASSERT_TRUE(done);
        EXPECT_FALSE(*done);
    }
    // Everything sent in pieces was put together and nothing is left half-gathered on either side.
    for (const Node& n : {a, b}) {
        const ReassemblyStats s = n->rpc()->reassembly->stats();
        EXPECT_GT(s.completed, 0u);
        EXPECT_EQ(s.partial_messages, 0u);
        EXPECT_EQ(s.reserved_bytes, 0u);
        EXPECT_EQ(s.held_frames, 0u);
        EXPECT_EQ(s.refused_malformed + s.refused_overlap + s.refused_carried + s.refused_call_cap +
                      s.refused_peer_cap + s.refused_total_cap + s.expired,
                  0u);
    }
}

TEST_F(LargeMessages, OneByteOverTheBoundIsRefusedWithTheEnvelopesError) {
    ASSERT_TRUE(serve_echo(b, "echo"));
    ASSERT_TRUE(serve_unary(b, "big", oversized));
    ASSERT_TRUE(serve(b, "upload", client_stream_handler(echo_upload)));
    const ZereRpc rpc = ZereRpc::for_node(*a);
    const Bytes over(std::vector<uint8_t>(kMaxRpcBody + 1, 0x11));
    const std::string refused =
        "codec (Encode): request exceeds wire bounds: length 4194305 exceeds limit 4194304 for body";

    auto unary = run(rpc.call(b->node_id(), "echo", over));
    ASSERT_FALSE(unary);
    EXPECT_EQ(unary.error().to_string(), refused);
    auto streaming = run(rpc.call_streaming(b->node_id(), "echo", over));
    ASSERT_FALSE(streaming);
    EXPECT_EQ(streaming.error().to_string(), refused);
    auto upload = run(rpc.call_client_stream(b->node_id(), "upload"));
    ASSERT_TRUE(upload);
    auto sent = run(upload->send(over));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().to_string(), refused);

    // A handler's response over the bound: the caller learns why instead of waiting for nothing.
    auto answer = run(rpc.call(b->node_id(), "big", Bytes()));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().to_string(),
              "server returned status 0x0006: response exceeds wire bounds: length 4194305 exceeds limit 4194304 "
              "for body");
}

// A peer's pieces that overlap, run past their total or never complete are refused or held within the
// bounds, on a real serving node, and the same peer's well-formed pieces still make a call.
TEST_F(LargeMessages, HostilePiecesFromAPeerAreRefusedAndFreed) {
    ASSERT_TRUE(serve_echo(b, "echo"));
    RawCaller raw{*rt_, *clock, a, b, "echo"};
    ASSERT_TRUE(raw.subscribe());
    const auto& table = *b->rpc()->reassembly;

    RpcRequest request;
    request.service = "echo";
    request.body = pattern(20000, 7);
    const auto whole = build_request_frame(raw.origin(), 1, raw.request_hash(), request);
    const auto total = static_cast<uint32_t>(whole.size());
    auto piece = [&](uint64_t message, uint32_t offset, size_t len) {
        FragmentHeader h{raw.origin(), 1, message, total, offset};
        return build_fragment_frame(h, raw.request_hash(), std::span<const uint8_t>(whole).subspan(offset, len));
    };

    // The waits move the clock (a lost piece is sent again), each by 2 s at most: the messages under way
    // live 30 s.
    auto landed = [&](const std::function<bool()>& pred) { return settles(pred, std::chrono::seconds(2)); };

    // Overlap: the second piece covers bytes the first brought; the message is dropped whole.
    ASSERT_TRUE(raw.send_frame(piece(11, 0, 6000)));
    ASSERT_TRUE(landed([&] { return table.stats().partial_messages == 1; }));
    ASSERT_TRUE(raw.send_frame(piece(11, 3000, 6000)));
    ASSERT_TRUE(landed([&] { return table.stats().refused_overlap == 1; }));
    EXPECT_EQ(table.stats().partial_messages, 0u);
    EXPECT_EQ(table.stats().reserved_bytes, 0u);

    // Past the total: refused before anything is kept.
    {
        FragmentHeader h{raw.origin(), 1, 12, 100, 90};
        std::vector<uint8_t> twenty(20, 0x41);
        ASSERT_TRUE(raw.send_frame(build_fragment_frame(h, raw.request_hash(), twenty)));
    }
    ASSERT_TRUE(landed([&] { return table.stats().refused_malformed >= 1; }));
    EXPECT_EQ(table.stats().partial_messages, 0u);

    // A message that never completes stays within its call's cap: a fifth is refused.
    for (uint64_t m = 20; m < 25; ++m) ASSERT_TRUE(raw.send_frame(piece(m, 0, 4000)));
    ASSERT_TRUE(landed([&] { return table.stats().refused_call_cap == 1; }));
    EXPECT_EQ(table.stats().partial_messages, 4u);
    EXPECT_EQ(raw.inbox->count(), 0u);

    // The same peer's well-formed pieces of another call still come together and are answered.
    const auto second = build_request_frame(raw.origin(), 2, raw.request_hash(), request);
    for (const auto& p : split_frame(Bytes(std::vector<uint8_t>(second)), 31)) {
        ASSERT_TRUE(raw.send_frame(std::vector<uint8_t>(p.span().begin(), p.span().end())));
    }
    // (The 20 KB answer comes back in pieces too, which only a real caller puts together.)
    ASSERT_TRUE(landed([&] { return table.stats().completed == 1; }));
    ASSERT_TRUE(landed([&] { return raw.inbox->count() >= 1; }));
    EXPECT_EQ(raw.inbox->call_id(0), 2u);
}

// A server that drops a request's pieces never answers it: the call still ends at its deadline,
// failed with the deadline's error, whatever the server did with what it was sent.
TEST_F(LargeMessages, ACallWhoseRequestPiecesTheServerDropsFailsAtItsDeadline) {
    // B gathers at most 64 KiB from one peer, so every piece of a 1 MiB request is refused.
    b->rpc()->reassembly =
        std::make_shared<FragmentReassembly>(clock, ReassemblyLimits{.per_peer_bytes = size_t{64} << 10});
    ASSERT_TRUE(serve_echo(b, "echo"));
    const ZereRpc rpc = ZereRpc::for_node(*a);
    CallOptions options;
    options.deadline_ns = clock->monotonic_ns() + 3'000'000'000ULL;
    auto call = rt::spawn(rt_->handle(), rpc.call(b->node_id(), "echo", pattern(size_t{1} << 20, 9), options));
    ASSERT_TRUE(drive_until_finished(call, *clock, ClockDrive::WithRealTime, std::chrono::seconds(60)));
    auto ended = call.join_blocking();
    ASSERT_TRUE(ended);
    ASSERT_FALSE(*ended);
    EXPECT_EQ(ended->error().kind, RpcError::Kind::Timeout) << ended->error().to_string();
    EXPECT_GE(clock->monotonic_ns(), *options.deadline_ns);
    EXPECT_GT(b->rpc()->reassembly->stats().refused_peer_cap, 0u);
}

// A node's answers go out in pieces only a few at a time. A caller gathers at most 64 messages and
// 64 MiB of pieces from one node; answers that all went out together (64 of 1 MiB already cross it)
// had some refused at the caller, whose calls then waited for answers that could never complete.
TEST_F(LargeMessages, ANodeSendsOnlyAFewAnswersInPiecesAtOnce) {
    ASSERT_TRUE(serve_echo(b, "echo"));
    RawCaller raw{*rt_, *clock, a, b, "echo"};
    ASSERT_TRUE(raw.subscribe());
    const auto sender = node_response_sender(parts(b));
    constexpr size_t kAnswers = 24;
    constexpr size_t kBody = size_t{1} << 20;
    std::vector<rt::JoinHandle<Result<void, AdapterError>>> sends;
    for (size_t i = 0; i < kAnswers; ++i) {
        RpcResponse response;
        response.body = pattern(kBody, static_cast<uint32_t>(100 + i));
        auto request = reply_request("echo", a->node_id(), raw.origin(),
                                     Bytes(build_response_frame_unhashed(b->rpc()->origin_hash, 1000 + i, response)),
                                     /*direct_only=*/true);
        ASSERT_TRUE(request);
        sends.push_back(rt::spawn(rt_->handle(), sender->send_response(std::move(*request))));
    }
    for (auto& s : sends) {
        ASSERT_TRUE(drive_until_finished(s, *clock));
        auto sent = s.join_blocking();
        ASSERT_TRUE(sent && *sent);
    }
    // The answers under way at once, read off the order the pieces came in: an answer is under way
    // from its first piece to its last. (A lost piece is sent again only when the clock moves.)
    auto gathered = [&] {
        std::lock_guard lock(raw.inbox->mu);
        size_t bytes = 0;
        for (const Bytes& f : raw.inbox->frames)
            if (auto p = parse_fragment(f)) bytes += p->piece.size();
        return bytes;
    };
    size_t whole = 0;
    {
        RpcResponse response;
        response.body = pattern(kBody, 100);
        whole = build_response_frame_unhashed(0, 0, response).size() + 8;  // with the channel hash
    }
    // The clock moves with real time (resends of what a loaded machine lost come due), 20 s of node time at most.
    (void)qel::test::eventually_advancing(
        *clock, [&] { return gathered() >= kAnswers * whole; }, std::chrono::seconds(20));
    std::map<uint64_t, std::pair<size_t, size_t>> received;  // by message id: first and last piece
    std::vector<int> change;
    {
        std::lock_guard lock(raw.inbox->mu);
        change.assign(raw.inbox->frames.size() + 1, 0);
        for (size_t i = 0; i < raw.inbox->frames.size(); ++i) {
            auto p = parse_fragment(raw.inbox->frames[i]);
            ASSERT_TRUE(p);
            auto [at, fresh] = received.try_emplace(p->header.message_id, i, i);
            if (!fresh) at->second.second = i;
        }
    }
    for (const auto& [id, span] : received) {
        ++change[span.first];
        --change[span.second + 1];
    }
    int under_way = 0;
    int most = 0;
    for (int c : change) most = std::max(most, under_way += c);
    EXPECT_EQ(received.size(), kAnswers);
    // The budget, and room for a piece whose resend came after the next answer's first pieces.
    EXPECT_LE(static_cast<uint64_t>(most), kFramesInPiecesAtOnce + 2);
}

}  // namespace
}  // namespace qel::zere::rpc::test
