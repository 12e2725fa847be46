// The RPC wire: header block, envelopes, chunk body, statuses, call errors and frame dispatch.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "zere/identity/node_id.hpp"
#include "zere/rpc_wire/envelope.hpp"
#include "zere/rpc_wire/error.hpp"
#include "zere/rpc_wire/frame.hpp"
#include "zere/rpc_wire/headers.hpp"

namespace qel::zere::rpc {
namespace {

using Buf = std::vector<uint8_t>;
using E = RpcDecodeError;

void put_u16(Buf& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put_u32(Buf& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(Buf& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_text(Buf& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
void put_header(Buf& b, std::string_view name, size_t value_len) {
    b.push_back(static_cast<uint8_t>(name.size()));
    put_text(b, name);
    put_u16(b, static_cast<uint16_t>(value_len));
    b.insert(b.end(), value_len, 'v');
}

Result<std::vector<RpcHeader>, RpcDecodeError> decode_headers(Buf b) {
    WireCursor c(Bytes(std::move(b)));
    return decode_rpc_headers(c);
}

// A request envelope prefix: service, deadline, flags.
Buf request_head(std::string_view service = "echo") {
    Buf b;
    b.push_back(static_cast<uint8_t>(service.size()));
    put_text(b, service);
    put_u64(b, 7);
    put_u16(b, 0);
    return b;
}

TEST(WireHeaders, DecodeChecksInOrder) {
    struct Case {
        const char* what;
        Buf input;
        std::optional<E> error;  // none: decodes
        size_t count = 0;
    };
    std::vector<Case> cases;
    cases.push_back({"empty input", {}, E::truncated("headers count")});
    cases.push_back({"count 0", {0}, std::nullopt, 0});
    {
        Buf b{33};
        cases.push_back({"count 33", b, E::too_long(33, 32, "headers")});
    }
    {
        Buf b{32};
        for (int i = 0; i < 32; ++i) put_header(b, "h", 0);
        cases.push_back({"count 32", b, std::nullopt, 32});
    }
    cases.push_back({"no name length", {1}, E::truncated("header name length")});
    cases.push_back({"empty name", {1, 0, 0, 0}, E::truncated("empty header name")});
    {
        Buf b{1};
        put_header(b, std::string(65, 'n'), 0);
        cases.push_back({"name 65", b, E::too_long(65, 64, "header name")});
    }
    {
        Buf b{1};
        put_header(b, std::string(64, 'n'), 0);
        cases.push_back({"name 64", b, std::nullopt, 1});
    }
    cases.push_back({"name cut", {1, 5, 'a', 'b'}, E::truncated("header name bytes")});
    cases.push_back({"name C3 28", {1, 2, 0xC3, 0x28, 0, 0}, E::non_utf8("header name")});
    cases.push_back({"value length cut", {1, 1, 'a', 0}, E::truncated("header value length")});
    {
        Buf b{1};
        put_header(b, "a", 4096);
        cases.push_back({"value 4096", b, std::nullopt, 1});
    }
    {
        Buf b{1, 1, 'a'};
        put_u16(b, 4097);
        b.insert(b.end(), 4097, 'v');
        cases.push_back({"value 4097", b, E::too_long(4097, 4096, "header value")});
    }
    cases.push_back({"value cut", {1, 1, 'a', 3, 0, 'x'}, E::truncated("header value bytes")});
    {
        Buf b{2};
        put_header(b, "first", 2);
        b.push_back(6);
        put_text(b, "second");
        cases.push_back({"second cut after its name", b, E::truncated("header value length")});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = decode_headers(c.input);
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), *c.error);
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().to_string();
            EXPECT_EQ(r->size(), c.count);
        }
    }
}

TEST(WireHeaders, DecodeErrorTexts) {
    EXPECT_EQ(E::truncated("deadline_ns").to_string(), "truncated payload at deadline_ns");
    EXPECT_EQ(E::too_long(4194305, 4194304, "body").to_string(), "length 4194305 exceeds limit 4194304 for body");
    EXPECT_EQ(E::non_utf8("header name").to_string(), "non-utf8 string in header name");
}

TEST(WireHeaders, RandomListsRoundTrip) {
    std::mt19937_64 rng(20261217);
    for (int round = 0; round < 200; ++round) {
        std::vector<RpcHeader> headers;
        const size_t count = rng() % (kMaxRpcHeaders + 1);
        for (size_t i = 0; i < count; ++i) {
            RpcHeader h;
            const size_t name_len = 1 + rng() % kMaxRpcHeaderName;
            for (size_t k = 0; k < name_len; ++k) h.name.push_back(static_cast<char>('a' + rng() % 26));
            // Duplicates on purpose: the codec keeps them in order.
            if (i > 0 && rng() % 4 == 0) h.name = headers[i - 1].name;
            const size_t value_len = rng() % 8 == 0 ? kMaxRpcHeaderValue : rng() % 64;
            for (size_t k = 0; k < value_len; ++k) h.value.push_back(static_cast<uint8_t>(rng()));
            headers.push_back(std::move(h));
        }
        ASSERT_TRUE(check_rpc_headers(headers).has_value());
        Buf out;
        encode_rpc_headers(headers, out);
        EXPECT_EQ(out.size(), encoded_headers_size(headers));
        auto back = decode_headers(out);
        ASSERT_TRUE(back.has_value()) << back.error().to_string();
        EXPECT_EQ(*back, headers);
    }
}

TEST(WireHeaders, SenderSideBoundsMatchTheDecoder) {
    std::vector<RpcHeader> too_many(33, RpcHeader::text("a", "b"));
    EXPECT_EQ(check_rpc_headers(too_many).error(), E::too_long(33, 32, "headers"));
    EXPECT_EQ(check_rpc_headers(std::vector{RpcHeader::text("", "x")}).error(), E::truncated("empty header name"));
    EXPECT_EQ(check_rpc_headers(std::vector{RpcHeader::text(std::string(65, 'a'), "x")}).error(),
              E::too_long(65, 64, "header name"));
    EXPECT_EQ(check_rpc_headers(std::vector{RpcHeader::text("\xC3\x28", "x")}).error(), E::non_utf8("header name"));
    EXPECT_EQ(check_rpc_headers(std::vector{RpcHeader::text("a", std::string(4097, 'x'))}).error(),
              E::too_long(4097, 4096, "header value"));

    RpcRequest req;
    req.service = "echo";
    req.body = Bytes(Buf(kMaxRpcBody + 1));
    EXPECT_EQ(req.check_bounds().error(), E::too_long(kMaxRpcBody + 1, kMaxRpcBody, "body"));
    req.body = Bytes(Buf(kMaxRpcBody));
    EXPECT_TRUE(req.check_bounds().has_value());
    req.service.clear();
    EXPECT_EQ(req.check_bounds().error(), E::truncated("empty service name"));
    req.service = std::string(256, 's');
    EXPECT_EQ(req.check_bounds().error(), E::too_long(256, 255, "service"));

    RpcResponse resp;
    resp.body = Bytes(Buf(kMaxRpcBody + 1));
    EXPECT_EQ(resp.check_bounds().error(), E::too_long(kMaxRpcBody + 1, kMaxRpcBody, "body"));
}

TEST(WireHeaders, WellKnownLookupsAndWindowValues) {
    const std::vector<RpcHeader> hs{RpcHeader::text("X-Other", "1"), RpcHeader::text("QRPC-Stream-Window-Initial", "8"),
                                    RpcHeader::text("qrpc-stream-window-initial", "9")};
    const RpcHeader* h = find_header_ignore_case(hs, kHeaderStreamWindowInitial);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->value_text(), "8");  // the first match wins
    EXPECT_EQ(find_header(hs, "QRPC-Stream-Window-Initial"), &hs[1]);
    EXPECT_EQ(find_header(hs, "x-other"), nullptr);

    auto parse = [](std::string_view s) {
        return parse_u32_header_value(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    };
    EXPECT_EQ(parse("8"), 8u);
    EXPECT_EQ(parse("+8"), 8u);
    EXPECT_EQ(parse("007"), 7u);
    EXPECT_EQ(parse("4294967295"), 4294967295u);
    for (std::string_view bad : {"", "+", "-1", "4294967296", " 8", "8 ", "++8", "0x10", "1e3"})
        EXPECT_EQ(parse(bad), std::nullopt) << bad;
}

TEST(WireRequest, DecodeChecksInOrder) {
    struct Case {
        const char* what;
        Buf input;
        E error;
    };
    std::vector<Case> cases;
    cases.push_back({"zero bytes", {}, E::truncated("service length")});
    cases.push_back({"service length 0", {0, 1, 2, 3}, E::truncated("empty service name")});
    {
        Buf b{10};
        put_text(b, "abcde");
        cases.push_back({"service 10 with 5 left", b, E::truncated("service bytes")});
    }
    cases.push_back({"service not utf-8", {2, 0xC3, 0x28}, E::non_utf8("service")});
    {
        Buf b{4};
        put_text(b, "echo");
        b.insert(b.end(), 7, 0);
        cases.push_back({"cut deadline", b, E::truncated("deadline_ns")});
    }
    {
        Buf b{4};
        put_text(b, "echo");
        put_u64(b, 0);
        b.push_back(0);
        cases.push_back({"one byte for flags", b, E::truncated("flags")});
    }
    {
        Buf b = request_head();
        b.push_back(33);
        cases.push_back({"header error passes through", b, E::too_long(33, 32, "headers")});
    }
    {
        Buf b = request_head();
        b.push_back(0);
        b.push_back(1);
        cases.push_back({"cut body length", b, E::truncated("body length")});
    }
    {
        Buf b = request_head();
        b.push_back(0);
        put_u32(b, 4194305);
        cases.push_back({"body 4 MiB + 1", b, E::too_long(4194305, 4194304, "body")});
    }
    {
        Buf b = request_head();
        b.push_back(0);
        put_u32(b, 10);
        b.insert(b.end(), 9, 'x');
        cases.push_back({"cut body", b, E::truncated("body bytes")});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = RpcRequest::decode(Bytes(Buf(c.input)));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
    }
    // The landing's refusal text for a request cut inside its deadline.
    EXPECT_EQ("malformed request: " + E::truncated("deadline_ns").to_string(),
              "malformed request: truncated payload at deadline_ns");
}

TEST(WireRequest, RoundTripKeepsTheBodyAView) {
    RpcRequest req;
    req.service = std::string(255, 's');
    req.headers = {RpcHeader::text("traceparent", "00-abc"), RpcHeader::text("tracestate", "")};
    req.body = Bytes(Buf(kMaxRpcBody, 0x5a));
    req.deadline_ns = 0x0102030405060708ULL;
    req.flags = FLAG_RPC_TRACE_CONTEXT | FLAG_RPC_STREAMING_RESPONSE;
    Buf wire;
    req.encode(wire);
    EXPECT_EQ(wire.size(), req.encoded_size());
    // Bytes after the body are ignored.
    wire.insert(wire.end(), {1, 2, 3});
    const Bytes input(std::move(wire));
    auto back = RpcRequest::decode(input);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(back->service, req.service);
    EXPECT_EQ(back->headers, req.headers);
    EXPECT_EQ(back->deadline_ns, req.deadline_ns);
    EXPECT_EQ(back->flags, req.flags);
    EXPECT_EQ(back->body.size(), kMaxRpcBody);
    EXPECT_TRUE(back->body == req.body);
    EXPECT_TRUE(back->body.shares_storage_with(input));
    // The fixed fields sit where the layout says.
    EXPECT_EQ(input[0], 255);
    EXPECT_EQ(input[1 + 255], 0x08);
    EXPECT_EQ(input[1 + 255 + 8], FLAG_RPC_TRACE_CONTEXT | FLAG_RPC_STREAMING_RESPONSE);
}

TEST(WireResponse, StatusesBothWays) {
    struct Row {
        uint16_t wire;
        RpcStatus status;
        std::string_view name;
    };
    const std::vector<Row> rows{
        {0, RpcStatus::Kind::Ok, "Ok"},
        {3, RpcStatus::Kind::DeadlineExceeded, "DeadlineExceeded"},
        {6, RpcStatus::Kind::Internal, "Internal"},
        {8, RpcStatus::Kind::CapabilityDenied, "CapabilityDenied"},
        {9, RpcStatus::Kind::OrgAdmissionDenied, "OrgAdmissionDenied"},
        {10, RpcStatus::application(10), "Application"},
        {32768, RpcStatus::application(32768), "Application"},
        {65535, RpcStatus::application(65535), "Application"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.wire);
        EXPECT_EQ(RpcStatus::from_wire(r.wire), r.status);
        EXPECT_EQ(r.status.wire(), r.wire);
        EXPECT_EQ(r.status.name(), r.name);
        RpcResponse resp;
        resp.status = r.status;
        resp.body = Bytes::copy_from(std::string_view("hi"));
        Buf wire;
        resp.encode(wire);
        EXPECT_EQ(wire[0] | (wire[1] << 8), r.wire);
        auto back = RpcResponse::decode(Bytes(std::move(wire)));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->status, r.status);
        EXPECT_EQ(back->body.as_string_view(), "hi");
    }
    EXPECT_EQ(RpcStatus::from_wire(10).kind(), RpcStatus::Kind::Application);
    EXPECT_EQ(RpcStatus::from_wire(10).code(), 10);
    EXPECT_TRUE(RpcStatus().is_ok());
}

TEST(WireResponse, DecodeFailures) {
    EXPECT_EQ(RpcResponse::decode(Bytes(Buf{0})).error(), E::truncated("status"));
    Buf head;
    put_u16(head, 0);
    head.push_back(0);
    Buf over = head;
    put_u32(over, 4194305);
    EXPECT_EQ(RpcResponse::decode(Bytes(std::move(over))).error(), E::too_long(4194305, 4194304, "body"));
    Buf exact = head;
    put_u32(exact, 4194304);
    exact.resize(exact.size() + 4194304 + 5);  // with trailing bytes, ignored
    auto ok = RpcResponse::decode(Bytes(std::move(exact)));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->body.size(), 4194304u);
    Buf cut = head;
    put_u32(cut, 2);
    cut.push_back('x');
    EXPECT_EQ(RpcResponse::decode(Bytes(std::move(cut))).error(), E::truncated("body bytes"));
    Buf bad_header = head;
    bad_header.back() = 1;
    bad_header.push_back(0);
    EXPECT_EQ(RpcResponse::decode(Bytes(std::move(bad_header))).error(), E::truncated("empty header name"));
}

TEST(WireChunk, DecodeAndRoundTrip) {
    EXPECT_EQ(RequestChunk::decode(Bytes(Buf(7))).error(), E::truncated("call_id"));
    EXPECT_EQ(RequestChunk::decode(Bytes(Buf(9))).error(), E::truncated("flags"));
    Buf head;
    put_u64(head, 42);
    put_u16(head, FLAG_RPC_REQUEST_END);
    head.push_back(0);
    Buf over = head;
    put_u32(over, 4194305);
    EXPECT_EQ(RequestChunk::decode(Bytes(std::move(over))).error(), E::too_long(4194305, 4194304, "body"));
    Buf no_len = head;
    EXPECT_EQ(RequestChunk::decode(Bytes(std::move(no_len))).error(), E::truncated("body length"));

    RequestChunk chunk;
    chunk.call_id = 42;
    chunk.flags = FLAG_RPC_REQUEST_END;
    chunk.body = Bytes(Buf(kMaxRpcBody, 1));
    Buf wire;
    chunk.encode(wire);
    const Bytes input(std::move(wire));
    auto back = RequestChunk::decode(input);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->call_id, 42u);
    EXPECT_TRUE(back->is_end());
    EXPECT_TRUE(back->headers.empty());
    EXPECT_EQ(back->body.size(), kMaxRpcBody);
    EXPECT_TRUE(back->body.shares_storage_with(input));
}

TEST(WireError, DisplayTexts) {
    EXPECT_EQ(RpcError::no_route("no session", 255).to_string(), "no route to target 0xff: no session");
    EXPECT_EQ(RpcError::timeout(1500).to_string(), "timeout after 1500ms");
    EXPECT_EQ(RpcError::server_error("boom", {}, 6).to_string(), "server returned status 0x0006: boom");
    EXPECT_EQ(RpcError::server_error("x", {}, 0x8000).to_string(), "server returned status 0x8000: x");
    EXPECT_EQ(RpcError::transport(AdapterError::connection("no session for subscriber 0x2")).to_string(),
              "transport: connection error: no session for subscriber 0x2");
    EXPECT_EQ(RpcError::transport(std::string("call ended while waiting for upload credit")).to_string(),
              "transport: call ended while waiting for upload credit");
    EXPECT_EQ(RpcError::codec("request exceeds wire bounds: length 65 exceeds limit 64 for header name",
                              CodecDirection::Encode)
                  .to_string(),
              "codec (Encode): request exceeds wire bounds: length 65 exceeds limit 64 for header name");
    EXPECT_EQ(RpcError::codec("Found a bool that wasn't 0 or 1", CodecDirection::Decode).to_string(),
              "codec (Decode): Found a bool that wasn't 0 or 1");
    EXPECT_EQ(RpcError::capability_denied("echo", 0x1234abcd).to_string(),
              "capability denied: target 0x1234abcd does not authorize qrpc:echo");
    EXPECT_EQ(RpcError::cancelled().to_string(), "call cancelled by caller");

    EXPECT_EQ(response_body_message(Bytes::copy_from(std::string_view("boom"))), "boom");
    const Buf non_utf8{0xff, 0xfe, 0xfd};
    EXPECT_EQ(response_body_message(non_utf8), "<3 bytes of non-utf8 body>");
    EXPECT_EQ(RpcError::server_error(response_body_message(non_utf8), {}, 6).to_string(),
              "server returned status 0x0006: <3 bytes of non-utf8 body>");
}

TEST(WireFrame, BuildersWriteThePrefixAndBodies) {
    const uint64_t origin = 0x1122334455667788ULL, call = 0x0102030405060708ULL, hash = 0xa1a2a3a4a5a6a7a8ULL;
    RpcRequest req;
    req.service = "echo";
    req.body = Bytes::copy_from(std::string_view("ping"));
    const Buf frame = build_request_frame(origin, call, hash, req);
    ASSERT_EQ(frame.size(), kFramePrefixLen + req.encoded_size());
    const Buf expected_prefix{0x10, 0,    0,    0,    0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22,
                              0x11, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0,    0,
                              0,    0,    0xa8, 0xa7, 0xa6, 0xa5, 0xa4, 0xa3, 0xa2, 0xa1};
    EXPECT_EQ(Buf(frame.begin(), frame.begin() + 32), expected_prefix);
    auto d = dispatch_frame(FrameReceiver::UnaryLanding, Bytes(Buf(frame)));
    ASSERT_TRUE(d.has_value());
    auto back = RpcRequest::decode(d->body);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->body.as_string_view(), "ping");

    EXPECT_EQ(build_cancel_frame(origin, call, hash).size(), 32u);
    const Buf grant = build_stream_grant_frame(origin, call, hash, 0x01020304);
    ASSERT_EQ(grant.size(), kStreamGrantFrameLen);
    EXPECT_EQ(Buf(grant.begin() + 32, grant.end()), (Buf{1, 2, 3, 4}));  // big-endian
    EXPECT_EQ(read_stream_grant(grant), 0x01020304u);
    const Buf rgrant = build_request_grant_frame(origin, call, hash, 10);
    ASSERT_EQ(rgrant.size(), kRequestGrantFrameLen);
    EXPECT_EQ(Buf(rgrant.begin() + 32, rgrant.begin() + 40), Buf(rgrant.begin() + 12, rgrant.begin() + 20));
    EXPECT_EQ(Buf(rgrant.begin() + 40, rgrant.end()), (Buf{0, 0, 0, 10}));
    EXPECT_EQ(read_request_grant(rgrant), 10u);

    // Built without the hash, then hashed at publish time: the same bytes as built whole.
    RpcResponse resp;
    resp.headers = {RpcHeader::text(kHeaderStreaming, kStreamingContinue)};
    resp.body = Bytes::copy_from(std::string_view("pong"));
    EXPECT_EQ(insert_frame_channel_hash(build_response_frame_unhashed(origin, call, resp), hash),
              build_response_frame(origin, call, hash, resp));
    EXPECT_EQ(insert_frame_channel_hash(build_request_grant_frame_unhashed(origin, call, 10), hash), rgrant);
    Buf patched = build_response_frame(origin, call, 0, resp);
    set_frame_channel_hash(patched, hash);
    EXPECT_EQ(patched, build_response_frame(origin, call, hash, resp));

    RequestChunk chunk;
    chunk.call_id = call;
    chunk.body = Bytes::copy_from(std::string_view("c"));
    auto dc = dispatch_frame(FrameReceiver::ClientStreamLanding, Bytes(build_chunk_frame(origin, call, hash, chunk)));
    ASSERT_TRUE(dc.has_value());
    EXPECT_EQ(dc->kind, RpcFrameKind::RequestChunk);
    EXPECT_EQ(RequestChunk::decode(dc->body)->body.as_string_view(), "c");
}

TEST(WireFrame, DispatchRows) {
    const uint64_t origin = 9, call = 77, hash = 5;
    const std::vector<FrameReceiver> all{FrameReceiver::UnaryLanding, FrameReceiver::StreamingLanding,
                                         FrameReceiver::ClientStreamLanding, FrameReceiver::ClientRouter};
    auto raw = [](uint8_t kind, size_t len) {
        Buf b(len, 0);
        if (len > 0) b[0] = kind;
        if (len >= 20) b[12] = 77;
        return b;
    };
    // 23 bytes of any kind, and 28-byte REQUEST / RESPONSE / REQUEST_CHUNK: dropped everywhere.
    for (FrameReceiver r : all) {
        for (uint8_t kind = 0x10; kind <= 0x16; ++kind)
            EXPECT_FALSE(dispatch_frame(r, Bytes(raw(kind, 23)))) << int(kind);
        for (uint8_t kind : {0x10, 0x11, 0x15}) EXPECT_FALSE(dispatch_frame(r, Bytes(raw(kind, 28)))) << int(kind);
        EXPECT_FALSE(dispatch_frame(r, Bytes(raw(0x13, 64))));
        EXPECT_FALSE(dispatch_frame(r, Bytes(raw(0x00, 64))));
    }
    // Which receiver handles which kind.
    struct Row {
        Buf frame;
        std::vector<bool> handled;  // in the order of `all`
    };
    RpcRequest req;
    req.service = "s";
    RpcResponse resp;
    RequestChunk chunk;
    chunk.call_id = call;
    const std::vector<Row> rows{
        {build_request_frame(origin, call, hash, req), {true, true, true, false}},
        {build_response_frame(origin, call, hash, resp), {false, false, false, true}},
        {build_cancel_frame(origin, call, hash), {true, true, true, false}},
        {raw(0x12, 24), {true, true, true, false}},  // a 24-byte CANCEL is a CANCEL
        {build_stream_grant_frame(origin, call, hash, 3), {false, true, false, false}},
        {build_chunk_frame(origin, call, hash, chunk), {false, false, true, false}},
        {build_request_grant_frame(origin, call, hash, 3), {false, false, false, true}},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        for (size_t k = 0; k < all.size(); ++k) {
            auto d = dispatch_frame(all[k], Bytes(Buf(rows[i].frame)));
            EXPECT_EQ(d.has_value(), rows[i].handled[k]) << "row " << i << " receiver " << k;
            if (d) {
                EXPECT_EQ(d->origin_hash, rows[i].frame.size() == 24 ? 0u : origin);
                EXPECT_EQ(d->call_id, call);
            }
        }
    }
    // Grants: only exactly 36 / 44 bytes with credits above 0 and a matching call id copy.
    Buf g = build_stream_grant_frame(origin, call, hash, 3);
    EXPECT_EQ(dispatch_frame(FrameReceiver::StreamingLanding, Bytes(Buf(g)))->credits, 3u);
    Buf g35(g.begin(), g.end() - 1), g37 = g;
    g37.push_back(0);
    EXPECT_FALSE(dispatch_frame(FrameReceiver::StreamingLanding, Bytes(std::move(g35))));
    EXPECT_FALSE(dispatch_frame(FrameReceiver::StreamingLanding, Bytes(std::move(g37))));
    EXPECT_FALSE(
        dispatch_frame(FrameReceiver::StreamingLanding, Bytes(build_stream_grant_frame(origin, call, hash, 0))));
    Buf rg = build_request_grant_frame(origin, call, hash, 4);
    EXPECT_EQ(dispatch_frame(FrameReceiver::ClientRouter, Bytes(Buf(rg)))->credits, 4u);
    Buf wrong_id = rg;
    wrong_id[32] ^= 1;
    EXPECT_FALSE(dispatch_frame(FrameReceiver::ClientRouter, Bytes(std::move(wrong_id))));
    Buf rg43(rg.begin(), rg.end() - 1);
    EXPECT_FALSE(dispatch_frame(FrameReceiver::ClientRouter, Bytes(std::move(rg43))));
    EXPECT_FALSE(dispatch_frame(FrameReceiver::ClientRouter, Bytes(build_request_grant_frame(origin, call, hash, 0))));
    // Bodies are views of the received buffer.
    const Bytes payload(build_response_frame(origin, call, hash, resp));
    EXPECT_TRUE(dispatch_frame(FrameReceiver::ClientRouter, payload)->body.shares_storage_with(payload));
}

TEST(WireOrigin, OriginHashMatchesKeyedBlake2s) {
    // hashlib.blake2s(eid, key=b"kbc-dspvqm-t7").digest()[:8] read little-endian.
    struct Row {
        uint8_t fill;
        bool counting;
        uint64_t origin;
    };
    const std::vector<Row> rows{{0x00, false, 0x512e4757aa1ccc06ULL},
                                {0x00, true, 0xd990a596b1f5a67bULL},
                                {0xff, false, 0x9cb762677c0760d7ULL},
                                {0x0b, false, 0xedda3d281f356a00ULL}};
    for (const Row& r : rows) {
        std::array<uint8_t, 32> eid{};
        for (size_t i = 0; i < 32; ++i) eid[i] = r.counting ? static_cast<uint8_t>(i) : r.fill;
        EXPECT_EQ(derive_origin_hash(eid), r.origin);
    }
}

}  // namespace
}  // namespace qel::zere::rpc
