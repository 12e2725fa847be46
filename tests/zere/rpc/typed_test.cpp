// Typed calls: the record encodings of the two typed services, the decoder texts callers see, and the
// call wrapper (deadline and options of the unary call, errors passed through, codec failures).

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/node_clock.hpp"
#include "zere/aggregator/registry_client.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/rpc/client/typed.hpp"

namespace qel::zere::rpc {
namespace {

using namespace std::chrono_literals;
using Buf = std::vector<uint8_t>;

// The registry service's records (a list of summaries with nested lists, optionals, bools and variants)
// exercise every encoding rule and decoder text a typed call can meet.
using aggregator::RegistryError;
using aggregator::RegistryGroupSummary;
using aggregator::RegistryReplicaSummary;
using aggregator::RegistryRequest;
using aggregator::RegistryResponse;

template <class T>
Buf encode(const T& v) {
    RecordWriter w;
    v.encode(w);
    return w.take();
}

template <class T>
Result<T, TypedDecodeError> decode(const Buf& b) {
    return decode_typed<T>(b);
}

TEST(TypedRecords, FoldQueryRequestBytes) {
    EXPECT_EQ(encode(FoldQueryRequest{200, FoldQueryRequest::Mode::QueryLatest}), (Buf{0xC8, 0x01, 0x00}));
    EXPECT_EQ(encode(FoldQueryRequest{100, FoldQueryRequest::Mode::SummarizeNow}), (Buf{0x64, 0x01}));
    EXPECT_EQ(*decode<FoldQueryRequest>(Buf{0xC8, 0x01, 0x01, 0xEE}),
              (FoldQueryRequest{200, FoldQueryRequest::Mode::SummarizeNow}));  // trailing byte ignored
    EXPECT_EQ(decode<FoldQueryRequest>(Buf{0x64, 0x02}).error().message, kTypedUnknownVariant);
    // A u16 varint whose third byte is above 3 does not fit the type.
    EXPECT_EQ(decode<FoldQueryRequest>(Buf{0xFF, 0xFF, 0x04, 0x00}).error().message, kTypedBadVarint);
}

TEST(TypedRecords, RegistryRoundTrips) {
    RegistryGroupSummary g;
    g.name = "workers";
    g.group_seed_fingerprint = {1, 2, 3, 4, 5, 6, 7, 8};
    g.source_subnet = 300;
    g.fold_kinds = {1, 200, 65535};
    g.replicas = {RegistryReplicaSummary{7, true, "r1", 99},
                  RegistryReplicaSummary{8, false, std::nullopt, std::nullopt}};
    const std::vector<RegistryResponse> responses{
        RegistryResponse::of_groups({g, g}),
        RegistryResponse::spawned(g),
        RegistryResponse::unregistered(true),
        RegistryResponse::scaled(g),
        RegistryResponse::failed({RegistryError::Kind::SpawnRejected, "no such group"}),
        RegistryResponse::failed({RegistryError::Kind::ScaleNotSupported, ""}),
    };
    for (const auto& r : responses) {
        auto back = decode<RegistryResponse>(encode(r));
        ASSERT_TRUE(back.has_value()) << back.error().message;
        EXPECT_EQ(*back, r);
    }
    const std::vector<RegistryRequest> requests{RegistryRequest::list(),
                                                RegistryRequest::spawn("tmpl", "grp", 3),
                                                RegistryRequest::unregister("grp"),
                                                {RegistryRequest::Kind::Scale, "grp", "x", 9}};
    for (const auto& r : requests) EXPECT_EQ(*decode<RegistryRequest>(encode(r)), r);
    EXPECT_EQ(encode(RegistryRequest::unregister("g")), (Buf{2, 1, 'g'}));
}

TEST(TypedRecords, DecoderTexts) {
    struct Row {
        const char* what;
        Buf body;
        std::string_view message;
    };
    const std::vector<Row> rows{
        {"empty body", {}, kTypedEndOfBuffer},
        {"cut text", {1, 1, 5, 'a', 'b'}, kTypedEndOfBuffer},
        {"bool 2", {2, 2}, kTypedBadBool},
        {"unknown response variant", {5}, kTypedUnknownVariant},
        {"unknown error variant", {4, 9}, kTypedUnknownVariant},
        // A list of 2^40 groups announced in a five-byte body: end of buffer, nothing reserved for it.
        {"2^40 elements", {0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20}, kTypedEndOfBuffer},
        {"varint of 11 bytes", {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, kTypedBadVarint},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        auto got = decode<RegistryResponse>(r.body);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message, r.message);
    }
    EXPECT_EQ(decode<RegistryResponse>(Buf{4, 3, 2, 0xC3, 0x28}).error().message, kTypedBadUtf8);
    // A replica whose optional tag is neither 0 nor 1.
    RegistryGroupSummary g;
    g.replicas = {RegistryReplicaSummary{1, true, std::nullopt, std::nullopt}};
    Buf body = encode(RegistryResponse::spawned(g));
    body[body.size() - 2] = 2;
    EXPECT_EQ(decode<RegistryResponse>(body).error().message, kTypedBadOptionTag);
    // Announced counts never reserve more than 1 MiB of elements.
    EXPECT_EQ(typed::list_reserve(uint64_t{1} << 40, 1), size_t{1} << 20);
    EXPECT_EQ(typed::list_reserve(uint64_t{1} << 40, 64), (size_t{1} << 20) / 64);
    EXPECT_EQ(typed::list_reserve(5, 64), 5u);
    EXPECT_EQ(typed_bad_request_message(TypedDecodeError{std::string(kTypedBadBool)}),
              "typed handler: bad request body: Found a bool that wasn't 0 or 1");
}

// A unary call that records what it was given and answers with a fixed outcome.
struct FakeCall {
    struct Seen {
        uint64_t target = 0;
        std::string service;
        Buf body;
        CallOptions options;
    };
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    std::shared_ptr<Result<UnaryReply, RpcError>> answer =
        std::make_shared<Result<UnaryReply, RpcError>>(std::unexpected(RpcError::timeout(3000)));

    static rt::Task<Result<UnaryReply, RpcError>> run(std::shared_ptr<Seen> seen,
                                                      std::shared_ptr<Result<UnaryReply, RpcError>> answer,
                                                      uint64_t target, std::string service, Bytes body,
                                                      CallOptions options) {
        seen->target = target;
        seen->service = std::move(service);
        seen->body = body.to_vector();
        seen->options = std::move(options);
        co_return *answer;
    }
    TypedUnaryCall fn() const {
        return [s = seen, a = answer](uint64_t target, std::string service, Bytes body, CallOptions options) {
            return run(s, a, target, std::move(service), std::move(body), std::move(options));
        };
    }
};

TEST(TypedCall, OptionsOutcomesAndCodecFailures) {
    auto runtime = node::test::make_runtime();
    auto clock = std::make_shared<rt::ManualClock>(5'000'000'000ULL);
    FakeCall fake;
    const FoldQueryRequest request{200, FoldQueryRequest::Mode::SummarizeNow};
    auto run = [&](std::chrono::milliseconds deadline) {
        return rt::block_on(*runtime, call_typed<FoldQueryRequest, RegistryResponse>(
                                          fake.fn(), clock, 42, std::string(kRegistryService), request, deadline))
            .value();
    };

    // The unary call's error comes back unchanged: a timeout, a typed service's bad-request status.
    auto timed_out = run(kTypedDefaultDeadline);
    ASSERT_FALSE(timed_out.has_value());
    ASSERT_NE(timed_out.error().rpc(), nullptr);
    EXPECT_EQ(timed_out.error().rpc()->kind, RpcError::Kind::Timeout);
    EXPECT_EQ(fake.seen->target, 42u);
    EXPECT_EQ(fake.seen->service, "aggregator.registry");
    EXPECT_EQ(fake.seen->body, (Buf{0xC8, 0x01, 0x01}));
    const CallOptions& o = fake.seen->options;
    EXPECT_EQ(o.deadline_ns, 5'000'000'000ULL + 3'000'000'000ULL);
    EXPECT_EQ(o.routing, RoutingPolicy::RoundRobin);
    EXPECT_TRUE(o.skip_unhealthy);
    EXPECT_FALSE(o.cancel_token || o.trace_context || o.stream_window_initial || o.request_window_initial);
    EXPECT_TRUE(o.request_headers.empty());

    *fake.answer = std::unexpected(RpcError::server_error(
        typed_bad_request_message(TypedDecodeError{std::string(kTypedEndOfBuffer)}), {}, QRPC_TYPED_BAD_REQUEST));
    auto bad_request = run(250ms);
    ASSERT_FALSE(bad_request.has_value());
    ASSERT_FALSE(bad_request.error().is_codec());
    EXPECT_EQ(bad_request.error().rpc()->status, 0x8000);
    EXPECT_EQ(bad_request.error().to_string(),
              "server returned status 0x8000: typed handler: bad request body: Hit the end of buffer, expected "
              "more data");
    EXPECT_EQ(fake.seen->options.deadline_ns, 5'000'000'000ULL + 250'000'000ULL);

    // Success: decoded from the start, trailing bytes ignored.
    Buf body = encode(RegistryResponse::unregistered(true));
    body.push_back(0xAA);
    *fake.answer = UnaryReply{{}, Bytes(Buf(body)), 0};
    auto ok = run(1s);
    ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
    EXPECT_TRUE(ok->existed);

    // An empty body is a codec failure with the decoder's text.
    *fake.answer = UnaryReply{};
    auto empty = run(1s);
    ASSERT_FALSE(empty.has_value());
    ASSERT_TRUE(empty.error().is_codec());
    EXPECT_EQ(*empty.error().codec(), kTypedEndOfBuffer);
}

}  // namespace
}  // namespace qel::zere::rpc
