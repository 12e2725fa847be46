// Typed JSON calls between nodes on 127.0.0.1: byte vectors as arrays of byte values, the codec's
// texts on both sides, the pretty layout, and the two application statuses of the serving side.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/json_call.hpp"
#include "zere/rpc/client/zere_rpc.hpp"
#include "zere/rpc/rpc_fixture.hpp"
#include "zere/rpc_wire/error.hpp"

namespace qel::sdk {
namespace json_call_tests {

using zere::rpc::RpcCallContext;
using zere::rpc::RpcError;
using zere::rpc::UnaryOutcome;
using Byteses = std::vector<uint8_t>;

class JsonCall : public zere::rpc::test::RpcFixture {
protected:
    template <class Req, class Resp>
    Result<Resp, RpcError> call(std::string service, Req req, bool pretty = false) {
        TypedCallOptions o;
        o.pretty_json = pretty;
        return run(typed_call<Req, Resp>(a, b->node_id(), std::move(service), std::move(req), std::move(o)));
    }
};

// Answers the request [k] with the k-th raw reply body, and records every request body.
struct RawReplies {
    std::mutex mu;
    std::vector<std::string> bodies;
    const std::vector<std::string> replies = {"[]", "[1,2,3]\n", "[1,2,3]x", "[256]", "[-1]", "", " [1.5]"};
};

rt::Task<UnaryOutcome> raw_reply(std::shared_ptr<RawReplies> raw, RpcCallContext ctx) {
    const std::string body(ctx.request.body.as_string_view());
    {
        std::lock_guard lock(raw->mu);
        raw->bodies.push_back(body);
    }
    std::size_t k = 0;
    if (const auto d = body.find_first_of("0123456789"); d != std::string::npos)
        k = static_cast<std::size_t>(body[d] - '0');
    if (k == 9) co_return UnaryOutcome{zere::rpc::ApplicationStatus{7, Bytes::copy_from("not json {")}};
    zere::rpc::RpcResponse r;
    r.body = Bytes::copy_from(raw->replies.at(k));
    co_return UnaryOutcome{std::move(r)};
}

TEST_F(JsonCall, ByteVectorsAndDecodeFailures) {
    auto raw = std::make_shared<RawReplies>();
    ASSERT_TRUE(serve_unary(b, "raw", [raw](RpcCallContext ctx) { return raw_reply(raw, std::move(ctx)); }));

    auto empty = call<Byteses, Byteses>("raw", {});
    ASSERT_TRUE(empty) << empty.error().to_string();
    EXPECT_TRUE(empty->empty());
    auto three = call<Byteses, Byteses>("raw", {1, 0, 255});
    ASSERT_TRUE(three) << three.error().to_string();
    EXPECT_EQ(*three, (Byteses{1, 2, 3}));

    const struct {
        uint8_t k;
        const char* reader;
    } rows[] = {
        {2, "trailing characters at line 1 column 8"},
        {3, "invalid value: integer `256`, expected u8 at line 1 column 4"},
        {4, "invalid value: integer `-1`, expected u8 at line 1 column 3"},
        {5, "EOF while parsing a value at line 1 column 0"},
        {6, "invalid type: floating point `1.5`, expected u8 at line 1 column 5"},
    };
    for (const auto& row : rows) {
        auto r = call<Byteses, Byteses>("raw", {row.k});
        ASSERT_FALSE(r) << int(row.k);
        EXPECT_EQ(r.error().kind, RpcError::Kind::Codec);
        EXPECT_EQ(r.error().direction, zere::rpc::CodecDirection::Decode);
        EXPECT_EQ(r.error().message,
                  std::string("client decode: invalid configuration: rpc codec decode: ") + row.reader);
    }
    // A non-ok status is the server's error, whatever its body.
    auto status = call<Byteses, Byteses>("raw", {9, 9});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind, RpcError::Kind::ServerError);
    EXPECT_EQ(status.error().status, 7);

    // The bodies as sent: compact, or two-space pretty.
    auto pretty = call<Byteses, Byteses>("raw", {0, 8}, true);
    ASSERT_TRUE(pretty);
    std::lock_guard lock(raw->mu);
    ASSERT_GE(raw->bodies.size(), 3u);
    EXPECT_EQ(raw->bodies[0], "[]");
    EXPECT_EQ(raw->bodies[1], "[1,0,255]");
    EXPECT_EQ(raw->bodies.back(), "[\n  0,\n  8\n]");
}

TEST_F(JsonCall, TypedHandlerStatuses) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    TypedHandlerFn<Byteses, Byteses> fn = [calls](Byteses req,
                                                  RpcCallContext) -> rt::Task<TypedHandlerResult<Byteses>> {
        calls->fetch_add(1);
        if (!req.empty() && req[0] == 0) co_return std::unexpected(std::string("no zero, please"));
        std::reverse(req.begin(), req.end());
        co_return req;
    };
    ASSERT_TRUE(serve(b, "rev", typed_handler<Byteses, Byteses>(fn)));

    auto ok = call<Byteses, Byteses>("rev", {1, 2, 3});
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(*ok, (Byteses{3, 2, 1}));
    auto failed = call<Byteses, Byteses>("rev", {0});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, RpcError::Kind::ServerError);
    EXPECT_EQ(failed.error().status, QRPC_TYPED_HANDLER_ERROR);
    EXPECT_EQ(failed.error().message, "no zero, please");
    EXPECT_EQ(calls->load(), 2);

    // A body holding only "{": 0x8000, the handler not run.
    auto rpc = zere::rpc::ZereRpc::for_node(*a);
    auto bad = run(rpc.call(b->node_id(), "rev", Bytes::copy_from("{")));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().status, QRPC_TYPED_BAD_REQUEST);
    EXPECT_EQ(bad.error().message,
              "typed handler: bad request body: invalid configuration: rpc codec decode: invalid type: map, "
              "expected a sequence at line 1 column 0");
    EXPECT_EQ(calls->load(), 2);
}

}  // namespace json_call_tests
}  // namespace qel::sdk
