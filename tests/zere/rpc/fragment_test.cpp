// FRAGMENT frames: the wire form in both directions, the reassembly's refusals and bounds, and the
// storage large messages are put together in.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/le_bytes.hpp"
#include "runtime/node_clock.hpp"
#include "zere/rpc/reassembly.hpp"
#include "zere/rpc_wire/envelope.hpp"
#include "zere/rpc_wire/fragment.hpp"
#include "zere/rpc_wire/frame.hpp"
#include "zere/wire/large_blocks.hpp"
#include "zere/wire/protocol.hpp"

namespace qel::zere::rpc::test {
namespace {

constexpr uint64_t kOrigin = 0x1122334455667788;
constexpr uint64_t kPeer = 42;

RpcRequest request_of(size_t body, uint64_t deadline_ns = 0) {
    RpcRequest r;
    r.service = "svc";
    r.body = Bytes(std::vector<uint8_t>(body, 0));
    for (size_t i = 0; i < body; ++i) const_cast<uint8_t*>(r.body.data())[i] = static_cast<uint8_t>(i * 7);
    r.deadline_ns = deadline_ns;
    return r;
}

Bytes request_frame_of(size_t body, uint64_t call, uint64_t deadline_ns = 0) {
    return Bytes(build_request_frame(kOrigin, call, 0xabcdef, request_of(body, deadline_ns)));
}

// A framed piece's two runs in one buffer.
Bytes joined(const FramedPayload& f) { return FrameParts(f.framed, f.tail).joined(); }

TEST(FragmentWire, SplitsOnlyWhatDoesNotFitAndParsesBack) {
    const Bytes small = request_frame_of(100, 1);
    auto one = split_frame(small, 9);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_TRUE(one[0] == small);  // unchanged: a frame that fits is sent as it always was

    const Bytes big = request_frame_of(20000, 2);
    auto pieces = split_frame(big, 9);
    ASSERT_EQ(pieces.size(), (big.size() + kMaxFragmentPiece - 1) / kMaxFragmentPiece);
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_LE(pieces[i].size(), kMaxFrameInPacket);
        // The fixed layout, byte for byte: kind, zero flags/reserved, origin, call, zero checksum,
        // the carried frame's channel hash, message id, total, offset.
        const uint8_t* p = pieces[i].data();
        EXPECT_EQ(p[0], 0x17);
        EXPECT_EQ(p[1] | p[2] | p[3], 0);
        EXPECT_EQ(read_frame_header(pieces[i].span())->origin_hash, kOrigin);
        EXPECT_EQ(read_frame_header(pieces[i].span())->call_id, 2u);
        EXPECT_EQ(p[20] | p[21] | p[22] | p[23], 0);
        EXPECT_TRUE(std::equal(p + 24, p + 32, big.data() + 24));
        auto f = parse_fragment(pieces[i]);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->header.message_id, 9u);
        EXPECT_EQ(f->header.total, big.size());
        EXPECT_EQ(f->header.offset, i * kMaxFragmentPiece);
        joined.insert(joined.end(), f->piece.begin(), f->piece.end());
    }
    EXPECT_TRUE(Bytes(std::move(joined)) == big);

    // Built by hand, read back.
    FragmentHeader h{7, 8, 9, 1000, 500};
    const std::vector<uint8_t> piece = {1, 2, 3};
    const Bytes built(build_fragment_frame(h, 0x55, piece));
    ASSERT_EQ(built.size(), kFragmentHeaderLen + 3);
    EXPECT_EQ(built[40], 0xe8);  // 1000, little-endian
    EXPECT_EQ(built[41], 0x03);
    EXPECT_EQ(built[44], 0xf4);  // 500
    EXPECT_EQ(built[45], 0x01);
    auto back = parse_fragment(built);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->header.origin_hash, 7u);
    EXPECT_EQ(back->header.call_id, 8u);
    EXPECT_EQ(back->header.message_id, 9u);
    EXPECT_EQ(back->header.total, 1000u);
    EXPECT_EQ(back->header.offset, 500u);
    EXPECT_TRUE(back->piece == std::span<const uint8_t>(piece));
    EXPECT_FALSE(parse_fragment(built.slice(0, kFragmentHeaderLen)));  // no piece at all
}

// The pieces cut straight into their packets' framed payloads are, byte for byte, what framing the
// pieces of split_frame gives, whether the frame came with its channel hash or without it; sizes at
// each edge of one packet and of a piece.
TEST(FragmentWire, FramedPiecesAreTheFramedSplitPieces) {
    for (size_t body : {0, 100, 8000, 8040, 8041, 8060, 8100, 16000, 20000, 1 << 20}) {
        const Bytes whole = request_frame_of(body, 3);
        SCOPED_TRACE(whole.size());
        const uint64_t hash = le::get64(whole.data() + kFrameHeaderLen);
        const auto from_whole =
            split_frame_framed(whole.span().first(kFrameHeaderLen), hash, whole.span().subspan(kFramePrefixLen), 11);
        // The same frame given as a frame built without its hash (header, then the rest).
        std::vector<uint8_t> without(whole.begin(), whole.begin() + kFrameHeaderLen);
        without.insert(without.end(), whole.begin() + kFramePrefixLen, whole.end());
        const auto from_unhashed = split_frame_framed(std::span(without).first(kFrameHeaderLen), hash,
                                                      std::span(without).subspan(kFrameHeaderLen), 11);
        const auto expected = split_frame(whole, 11);
        ASSERT_EQ(from_whole.size(), expected.size());
        ASSERT_EQ(from_unhashed.size(), expected.size());
        // The frame's rest given in two parts, cut at a byte inside and at each edge of the first
        // piece, and as the head and body a request's frame is built in.
        // Cut inside and at each edge of the first piece and of the second, and at the end.
        const std::span<const uint8_t> rest = whole.span().subspan(kFramePrefixLen);
        std::vector<std::vector<FramedPayload>> from_two;
        for (size_t cut :
             {size_t{0}, size_t{1}, kMaxFragmentPiece - kFramePrefixLen, kMaxFragmentPiece - kFramePrefixLen + 1,
              2 * kMaxFragmentPiece - kFramePrefixLen, rest.size()})
            if (cut <= rest.size())
                from_two.push_back(split_frame_framed(whole.span().first(kFrameHeaderLen), hash, rest.first(cut), 11,
                                                      kMaxFrameInPacket, whole.slice(kFramePrefixLen + cut)));
        const FrameParts parts = request_frame_parts(kOrigin, 3, hash, request_of(body));
        EXPECT_TRUE(parts.joined() == whole);
        EXPECT_EQ(parts.tail.empty(), whole.size() <= kMaxFrameInPacket);
        from_two.push_back(split_frame_framed(parts.head.span().first(kFrameHeaderLen), hash,
                                              parts.head.span().subspan(kFramePrefixLen), 11, kMaxFrameInPacket,
                                              parts.tail));
        for (size_t i = 0; i < expected.size(); ++i) {
            const Bytes framed = frame_events(std::span(&expected[i], 1));
            EXPECT_TRUE(from_whole[i].tail.empty());
            EXPECT_TRUE(from_whole[i].framed == framed.span()) << i;
            EXPECT_TRUE(from_unhashed[i].framed == framed.span()) << i;
            for (size_t k = 0; k < from_two.size(); ++k) {
                ASSERT_EQ(from_two[k].size(), expected.size()) << k;
                EXPECT_TRUE(joined(from_two[k][i]) == framed.span()) << "cut " << k << ", piece " << i;
                // What lies in the tail is a view of it, not a copy.
                if (!from_two[k][i].tail.empty() && k + 1 < from_two.size()) {
                    EXPECT_TRUE(from_two[k][i].tail.shares_storage_with(whole)) << "cut " << k << ", piece " << i;
                }
            }
            EXPECT_LE(from_whole[i].size(), kMaxPayload);
        }
    }
}

// A frame held as head and body apart is the frame built whole, byte for byte, for requests and for
// responses without their hash, with headers in the head; only a frame that goes in pieces is held so.
TEST(FragmentWire, FramePartsAreTheWholeFrame) {
    for (size_t body : {0, 100, 8040, 8060, 8100, 20000, 1 << 20}) {
        SCOPED_TRACE(body);
        RpcRequest request = request_of(body, 77);
        request.headers.push_back(RpcHeader::text("x-trace", "abc"));
        const Bytes whole_request(build_request_frame(kOrigin, 5, 0x1234, request));
        const FrameParts request_parts = request_frame_parts(kOrigin, 5, 0x1234, request);
        EXPECT_TRUE(request_parts.joined() == whole_request);
        EXPECT_EQ(request_parts.tail.empty(), whole_request.size() <= kMaxFrameInPacket);
        // The body is not copied into the parts.
        if (!request_parts.tail.empty()) {
            EXPECT_TRUE(request_parts.tail.shares_storage_with(request.body));
        }

        RpcResponse response;
        response.body = request.body;
        response.headers = request.headers;
        const Bytes whole_response(build_response_frame_unhashed(kOrigin, 5, response));
        const FrameParts response_parts = response_frame_parts_unhashed(kOrigin, 5, response);
        EXPECT_TRUE(response_parts.joined() == whole_response);
        // The hash that goes in later counts towards the fit.
        EXPECT_EQ(response_parts.tail.empty(), whole_response.size() + 8 <= kMaxFrameInPacket);
    }
}

struct Reassembly : ::testing::Test {
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    ReassemblyLimits limits;
    std::shared_ptr<FragmentReassembly> make() { return std::make_shared<FragmentReassembly>(clock, limits); }

    static Bytes piece(uint64_t call, uint64_t msg, uint32_t total, uint32_t offset, size_t len, uint8_t kind = 0x10) {
        std::vector<uint8_t> data(len, 0);
        if (offset == 0 && len >= 24) {
            // A carried head that fits: the kind, the origin and the call id.
            data[0] = kind;
            for (int i = 0; i < 8; ++i) data[4 + i] = static_cast<uint8_t>(kOrigin >> (8 * i));
            for (int i = 0; i < 8; ++i) data[12 + i] = static_cast<uint8_t>(call >> (8 * i));
        }
        return Bytes(build_fragment_frame(FragmentHeader{kOrigin, call, msg, total, offset}, 0, data));
    }
};

TEST_F(Reassembly, PutsPiecesTogetherInAnyOrder) {
    auto r = make();
    const Bytes big = request_frame_of(30000, 5);
    auto pieces = split_frame(big, 1);
    std::vector<Bytes> whole;
    for (size_t i = pieces.size(); i-- > 0;) {
        auto got = r->add(FragmentDirection::ToServer, kPeer, pieces[i]);
        if (i > 0)
            EXPECT_TRUE(got.empty());
        else
            whole = got;
    }
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_TRUE(whole[0] == big);
    auto s = r->stats();
    EXPECT_EQ(s.completed, 1u);
    EXPECT_EQ(s.partial_messages, 0u);
    EXPECT_EQ(s.reserved_bytes, 0u);
}

// Large messages are cut into their pieces and put together again in storage kept for reuse: one
// after another of the same size, each is exactly itself (nothing of the one before shows through),
// and the later ones reuse the storage.
TEST_F(Reassembly, LargeMessagesInReusedStorageAreExact) {
    auto r = make();
    const uint64_t reused_before = LargeBlocks::shared().reused();
    for (uint64_t call = 1; call <= 3; ++call) {
        RpcRequest req;
        req.service = "svc";
        std::vector<uint8_t> body(300000);
        for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * call + call);
        req.body = Bytes(std::move(body));
        const Bytes big(build_request_frame(kOrigin, call, 0xabcdef, req));
        const std::vector<Bytes> plain = split_frame(big, 1);
        const std::vector<FramedPayload> framed =
            split_frame_framed(big.span().first(kFrameHeaderLen), 0xabcdef, big.span().subspan(kFramePrefixLen), 1);
        ASSERT_EQ(framed.size(), plain.size()) << call;
        std::vector<Bytes> whole;
        for (size_t i = 0; i < framed.size(); ++i) {
            EXPECT_TRUE(framed[i].framed == frame_events(std::span(&plain[i], 1)).span()) << call << " piece " << i;
            whole = r->add(FragmentDirection::ToServer, kPeer, framed[i].framed.slice(4));
        }
        ASSERT_EQ(whole.size(), 1u) << call;
        EXPECT_TRUE(whole[0] == big) << call;
    }
    // Two blocks a message (its pieces, the message put together), reused from the second on.
    EXPECT_GE(LargeBlocks::shared().reused(), reused_before + 4);
}

// Each hostile sequence is refused, counted, and leaves nothing behind; a later piece of the refused
// message is dropped without reserving its total again.
TEST_F(Reassembly, HostilePiecesAreRefusedAndFreed) {
    struct Row {
        const char* name;
        std::vector<Bytes> pieces;
        uint64_t ReassemblyStats::*counter;
    };
    const uint32_t total = 20000;
    std::vector<Row> rows = {
        {"overlap", {piece(1, 1, total, 0, 8000), piece(1, 1, total, 7999, 10)}, &ReassemblyStats::refused_overlap},
        {"same piece twice",
         {piece(2, 1, total, 0, 8000), piece(2, 1, total, 0, 8000)},
         &ReassemblyStats::refused_overlap},
        {"past the total",
         {piece(3, 1, total, 0, 8000), piece(3, 1, total, 19990, 11)},
         &ReassemblyStats::refused_malformed},
        {"total changes",
         {piece(4, 1, total, 0, 8000), piece(4, 1, total + 1, 8000, 10)},
         &ReassemblyStats::refused_malformed},
        {"total too large", {piece(5, 1, kMaxFragmentedFrame + 1, 0, 100)}, &ReassemblyStats::refused_malformed},
        {"total too small", {piece(6, 1, 32, 0, 24)}, &ReassemblyStats::refused_malformed},
        {"a RESPONSE to a server", {piece(7, 1, total, 0, 8000, 0x11)}, &ReassemblyStats::refused_carried},
        {"a fragment inside", {piece(8, 1, total, 0, 8000, 0x17)}, &ReassemblyStats::refused_carried},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = make();
        for (const Bytes& p : row.pieces) EXPECT_TRUE(r->add(FragmentDirection::ToServer, kPeer, p).empty());
        auto s = r->stats();
        EXPECT_EQ(s.*(row.counter), 1u);
        EXPECT_EQ(s.partial_messages, 0u);
        EXPECT_EQ(s.reserved_bytes, 0u);
        const auto first = parse_fragment(row.pieces.front());
        ASSERT_TRUE(first);
        const Bytes later = piece(first->header.call_id, 1, total, 10000, 8000);
        EXPECT_TRUE(r->add(FragmentDirection::ToServer, kPeer, later).empty());
        s = r->stats();
        EXPECT_EQ(s.refused_late, 1u);
        EXPECT_EQ(s.partial_messages, 0u);
        EXPECT_EQ(s.reserved_bytes, 0u);
    }
}

// What is remembered of refused messages is bounded in number and in time; the same message id of
// another peer or direction is not affected.
TEST_F(Reassembly, RefusedMessagesAreRememberedWithinBounds) {
    limits.per_call_messages = 1;
    limits.remembered_refusals = 2;
    auto r = make();
    auto add = [&](uint64_t peer, uint64_t msg, uint32_t offset, FragmentDirection d = FragmentDirection::ToServer) {
        return r->add(d, peer, piece(1, msg, 20000, offset, offset == 0 ? 8000 : 100));
    };
    auto discard = [&](uint64_t peer, FragmentDirection d = FragmentDirection::ToServer) {
        r->discard_call(d, peer, kOrigin, 1);
    };
    add(1, 1, 0);
    add(1, 2, 0);  // refused at the call's cap
    EXPECT_EQ(r->stats().refused_call_cap, 1u);
    discard(1);  // room again
    add(1, 2, 8000);
    EXPECT_EQ(r->stats().refused_late, 1u);
    EXPECT_EQ(r->stats().partial_messages, 0u);
    add(2, 2, 8000);
    add(1, 2, 8000, FragmentDirection::ToCaller);
    EXPECT_EQ(r->stats().partial_messages, 2u);
    EXPECT_EQ(r->stats().refused_late, 1u);
    discard(2);
    discard(1, FragmentDirection::ToCaller);

    // Forgotten once the lifetime passed.
    clock->advance(std::chrono::nanoseconds(limits.lifetime_ns));
    add(1, 2, 8000);
    EXPECT_EQ(r->stats().partial_messages, 1u);
    EXPECT_EQ(r->stats().refused_late, 1u);
    discard(1);

    // At most two remembered: a third refusal pushes the oldest out.
    for (uint64_t m = 10; m < 13; ++m) r->add(FragmentDirection::ToServer, 3, piece(1, m, 32, 0, 24));
    EXPECT_EQ(r->stats().refused_malformed, 3u);
    for (uint64_t m = 10; m < 13; ++m) {
        add(3, m, 8000);
        discard(3);
    }
    const auto s = r->stats();
    EXPECT_EQ(s.refused_late, 3u) << "the two newest";
    EXPECT_EQ(s.discarded, 5u) << "the oldest opened afresh";
}

TEST_F(Reassembly, ARequestGoesNoLaterThanItsDeadline) {
    auto r = make();
    const Bytes big = request_frame_of(20000, 9, clock->wall_ns() + 1'000'000'000);
    auto pieces = split_frame(big, 1);
    EXPECT_TRUE(r->add(FragmentDirection::ToServer, kPeer, pieces[0]).empty());
    clock->advance(std::chrono::seconds(1));
    // Swept first; the message cannot complete, so its later piece reserves nothing.
    EXPECT_TRUE(r->add(FragmentDirection::ToServer, kPeer, pieces[1]).empty());
    const auto s = r->stats();
    EXPECT_EQ(s.expired, 1u);
    EXPECT_EQ(s.refused_late, 1u);
    EXPECT_EQ(s.partial_messages, 0u);
}

// A resent packet comes after the packets sent behind it: a call's frame that overtakes an earlier one
// still being put together waits for it, and goes on in the order the caller sent them.
TEST_F(Reassembly, ACallsLaterFramesWaitForTheFramesBeingPutTogether) {
    constexpr uint64_t kCall = 5;
    const Bytes first = request_frame_of(20000, kCall);   // message 1
    const Bytes second = request_frame_of(17000, kCall);  // message 2
    const Bytes end = request_frame_of(10, kCall);        // whole, sent last
    const Bytes other = request_frame_of(10, kCall + 1);  // another call's
    const auto p1 = split_frame(first, 1);
    const auto p2 = split_frame(second, 2);
    ASSERT_EQ(p1.size(), 3u);
    ASSERT_EQ(p2.size(), 3u);
    auto label = [&](const std::vector<Bytes>& got) {
        std::string out;
        for (const Bytes& b : got)
            out += b == first ? "1" : b == second ? "2" : b == end ? "E" : b == other ? "O" : "?";
        return out;
    };
    enum Step { P1a, P1b, P1Last, P2a, P2b, P2Last, End, Other, Dup1, Cancel, Expire };
    struct Row {
        const char* name;
        std::vector<std::pair<Step, const char*>> steps;  // each step and what it lets through
        uint64_t discarded;
    };
    const std::vector<Row> rows = {
        {"in order", {{P1a, ""}, {P1b, ""}, {P1Last, "1"}, {End, "E"}}, 0},
        {"the end overtakes a resent piece", {{P1a, ""}, {P1b, ""}, {End, ""}, {P1Last, "1E"}}, 0},
        {"the next frame and the end overtake",
         {{P1a, ""}, {P2a, ""}, {P2b, ""}, {P2Last, ""}, {End, ""}, {P1b, ""}, {P1Last, "12E"}},
         0},
        {"a frame whose first piece came late still goes first",
         {{P2a, ""}, {P1a, ""}, {P2b, ""}, {P2Last, ""}, {P1b, ""}, {P1Last, "12"}, {End, "E"}},
         0},
        {"another call is not held up", {{P1a, ""}, {End, ""}, {Other, "O"}, {P1b, ""}, {P1Last, "1E"}}, 0},
        {"a refused message lets what waited go on", {{P1a, ""}, {End, ""}, {Dup1, "E"}}, 0},
        {"a CANCEL drops what waited", {{P1a, ""}, {End, ""}, {Cancel, ""}, {Other, "O"}}, 2},
        {"an expired message takes what waited with it", {{P1a, ""}, {End, ""}, {Expire, ""}}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = make();
        for (const auto& [step, lets] : row.steps) {
            std::vector<Bytes> got;
            switch (step) {
                case P1a: got = r->add(FragmentDirection::ToServer, kPeer, p1[0]); break;
                case P1b: got = r->add(FragmentDirection::ToServer, kPeer, p1[1]); break;
                case P1Last: got = r->add(FragmentDirection::ToServer, kPeer, p1[2]); break;
                case P2a: got = r->add(FragmentDirection::ToServer, kPeer, p2[0]); break;
                case P2b: got = r->add(FragmentDirection::ToServer, kPeer, p2[1]); break;
                case P2Last: got = r->add(FragmentDirection::ToServer, kPeer, p2[2]); break;
                case End: got = r->pass(FragmentDirection::ToServer, kPeer, kOrigin, kCall, end); break;
                case Other: got = r->pass(FragmentDirection::ToServer, kPeer, kOrigin, kCall + 1, other); break;
                case Dup1: got = r->add(FragmentDirection::ToServer, kPeer, p1[0]); break;
                case Cancel: r->discard_call(FragmentDirection::ToServer, kPeer, kOrigin, kCall); break;
                case Expire:
                    clock->advance(std::chrono::nanoseconds(limits.lifetime_ns));
                    r->sweep();
                    break;
            }
            EXPECT_EQ(label(got), lets) << step;
        }
        const auto s = r->stats();
        EXPECT_EQ(s.partial_messages, 0u);
        EXPECT_EQ(s.held_frames, 0u);
        EXPECT_EQ(s.reserved_bytes, 0u);
        EXPECT_EQ(s.discarded, row.discarded);
    }
}

TEST_F(Reassembly, WhatACallHoldsIsBounded) {
    limits.per_call_held_frames = 2;
    limits.per_peer_bytes = 20000 + 150;
    auto r = make();
    const auto pieces = split_frame(request_frame_of(19900, 5), 1);
    ASSERT_TRUE(r->add(FragmentDirection::ToServer, kPeer, pieces[0]).empty());
    const Bytes small = request_frame_of(10, 5);
    ASSERT_TRUE(r->pass(FragmentDirection::ToServer, kPeer, kOrigin, 5, small).empty());
    EXPECT_EQ(r->stats().held_frames, 1u);
    // The peer's reservation: the message's total and what waits, no more.
    const Bytes larger = request_frame_of(200, 5);
    EXPECT_TRUE(r->pass(FragmentDirection::ToServer, kPeer, kOrigin, 5, larger).empty());
    EXPECT_EQ(r->stats().refused_peer_cap, 1u);
    limits.per_peer_bytes = size_t{64} << 20;
    auto q = make();
    ASSERT_TRUE(q->add(FragmentDirection::ToServer, kPeer, pieces[0]).empty());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(q->pass(FragmentDirection::ToServer, kPeer, kOrigin, 5, small).empty());
    EXPECT_EQ(q->stats().refused_call_cap, 1u);
    EXPECT_EQ(q->stats().held_frames, 2u);
}

}  // namespace
}  // namespace qel::zere::rpc::test
