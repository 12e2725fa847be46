// Typed unary handlers served on node B and called from node A: a decodable request reaches the
// operation and its reply is encoded; garbage is answered with status 0x8000 and the decoder's text
// without running the operation; a reply that cannot be encoded ends the call with status 6.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "rpc_fixture.hpp"
#include "zere/rpc/client/zere_rpc.hpp"
#include "zere/rpc/serve_loop/typed_handler.hpp"

namespace qel::zere::rpc::test {
namespace {

// A request of one u32 and a text; the reply doubles the number.
struct Ask {
    uint32_t n = 0;
    std::string text;
    void encode(RecordWriter& w) const {
        w.put_u32(n);
        w.put_string(text);
    }
    static Result<Ask, TypedDecodeError> decode(RecordReader& r) {
        auto n = typed::get_u32(r);
        if (!n) return std::unexpected(n.error());
        auto text = typed::get_string(r);
        if (!text) return std::unexpected(text.error());
        return Ask{*n, std::move(*text)};
    }
};

struct EncodeFailure {
    std::string text;
    const std::string& to_string() const { return text; }
};

// A reply whose encoder can refuse: odd values do not encode.
struct Answer {
    uint64_t n = 0;
    Result<void, EncodeFailure> encode(RecordWriter& w) const {
        if (n % 2 == 1) return std::unexpected(EncodeFailure{"odd value " + std::to_string(n)});
        w.put_u64(n);
        return {};
    }
    static Result<Answer, TypedDecodeError> decode(RecordReader& r) {
        auto n = typed::get_u64(r);
        if (!n) return std::unexpected(n.error());
        return Answer{*n};
    }
};

// A reply whose encoder throws.
struct Throwing {
    void encode(RecordWriter&) const { throw std::length_error("too long to encode"); }
};

rt::Task<Answer> answer(std::shared_ptr<std::atomic<int>> runs, Ask ask) {
    runs->fetch_add(1);
    co_return Answer{ask.text == "odd" ? uint64_t{ask.n} * 2 + 1 : uint64_t{ask.n} * 2};
}

rt::Task<Throwing> throwing(Ask) { co_return Throwing{}; }

class TypedHandler : public RpcFixture {
protected:
    void SetUp() override {
        RpcFixture::SetUp();
        auto counter = runs;
        ASSERT_TRUE(serve(b, "double", serve::typed_unary_handler<Ask, Answer>([counter](Ask ask, RpcCallContext) {
                              return answer(counter, std::move(ask));
                          })));
        ASSERT_TRUE(serve(b, "throwing", serve::typed_unary_handler<Ask, Throwing>([](Ask ask, RpcCallContext) {
                              return throwing(std::move(ask));
                          })));
    }

    Result<UnaryReply, RpcError> call(std::string service, std::vector<uint8_t> body) {
        auto rpc = ZereRpc::for_node(*a);
        return run(rpc.call(b->node_id(), std::move(service), Bytes(std::move(body))));
    }

    std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
};

TEST_F(TypedHandler, DecodesRunsAndEncodes) {
    auto typed = run(
        call_typed<Ask, Answer>(ZereRpc::for_node(*a), b->node_id(), "double", Ask{21, "x"}, std::chrono::seconds(3)));
    ASSERT_TRUE(typed) << typed.error().to_string();
    EXPECT_EQ(typed->n, 42u);
    // Bytes after the record are ignored.
    auto r = call("double", {0x05, 0x01, 0x61, 0xee, 0xff});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->body.to_vector(), (std::vector<uint8_t>{0x0a}));
    EXPECT_EQ(runs->load(), 2);
}

TEST_F(TypedHandler, GarbageIsABadRequestAndNeverReachesTheOperation) {
    struct Row {
        std::vector<uint8_t> body;
        std::string text;
    };
    const std::vector<Row> rows = {
        {{}, "typed handler: bad request body: Hit the end of buffer, expected more data"},
        {{0x05, 0x03, 0x61}, "typed handler: bad request body: Hit the end of buffer, expected more data"},
        {{0x05, 0x01, 0xff}, "typed handler: bad request body: Tried to parse invalid utf-8"},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
         "typed handler: bad request body: Varint does not end within the size of its type"},
    };
    for (const Row& row : rows) {
        auto r = call("double", row.body);
        ASSERT_FALSE(r) << row.text;
        EXPECT_EQ(r.error().kind, RpcError::Kind::ServerError);
        EXPECT_EQ(r.error().status, QRPC_TYPED_BAD_REQUEST);
        EXPECT_EQ(r.error().message, row.text);
        EXPECT_EQ(r.error().to_string(), "server returned status 0x8000: " + row.text);
    }
    EXPECT_EQ(runs->load(), 0);
}

TEST_F(TypedHandler, AReplyThatDoesNotEncodeIsStatusSix) {
    RecordWriter w;
    Ask{3, "odd"}.encode(w);
    auto odd = call("double", w.take());
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().status, 6);
    EXPECT_EQ(odd.error().message, "typed handler encode: odd value 7");
    EXPECT_EQ(runs->load(), 1);

    RecordWriter t;
    Ask{1, "x"}.encode(t);
    auto thrown = call("throwing", t.take());
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().status, 6);
    EXPECT_EQ(thrown.error().message, "typed handler encode: too long to encode");
}

}  // namespace
}  // namespace qel::zere::rpc::test
