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
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/rpc/client/typed.hpp"

namespace qel::zere::rpc {
namespace {

using namespace std::chrono_literals;
using Buf = std::vector<uint8_t>;

// A record of the registry service's shape (a list of summaries with nested lists, optionals, bools and
// variants): it exercises every encoding rule and decoder text a typed call can meet.
struct RegistryReplica {
    uint64_t id = 0;
    bool flag = false;
    std::optional<std::string> text;
    std::optional<uint64_t> value;
    friend bool operator==(const RegistryReplica&, const RegistryReplica&) = default;
};

struct RegistryGroupSummary {
    std::string name;
    std::array<uint8_t, 8> seed_fingerprint{};
    uint32_t count = 0;
    std::vector<uint16_t> fold_kinds;
    std::vector<RegistryReplica> replicas;

    void encode(RecordWriter& w) const;
    static Result<RegistryGroupSummary, TypedDecodeError> decode(RecordReader& r);
    friend bool operator==(const RegistryGroupSummary&, const RegistryGroupSummary&) = default;
};

// "aggregator.registry" request: 0 list, 1 spawn, 2 unregister, 3 two texts and one byte.
struct RegistryRequest {
    enum class Kind : uint8_t { List = 0, Spawn = 1, Unregister = 2, Scale = 3 };
    Kind kind = Kind::List;
    std::string first;   // Spawn: template_name; Unregister: group_name; Scale: the first text
    std::string second;  // Spawn: group_name; Scale: the second text
    uint8_t count = 0;   // Spawn: replica_count; Scale: the byte

    void encode(RecordWriter& w) const;
    static Result<RegistryRequest, TypedDecodeError> decode(RecordReader& r);
    friend bool operator==(const RegistryRequest&, const RegistryRequest&) = default;
};

// "aggregator.registry" response: 0 group list, 1 spawned, 2 unregistered, 3 scaled, 4 registry error.
struct RegistryResponse {
    enum class Kind : uint8_t { Groups = 0, Spawned = 1, Unregistered = 2, Scaled = 3, Error = 4 };
    Kind kind = Kind::Groups;
    std::vector<RegistryGroupSummary> groups;  // Groups: the list; Spawned, Scaled: one
    bool existed = false;                      // Unregistered
    uint32_t error_kind = 0;                   // Error: variant 0..8
    std::optional<std::string> error_text;     // Error variants 0, 1, 2, 3, 5, 6

    void encode(RecordWriter& w) const;
    static Result<RegistryResponse, TypedDecodeError> decode(RecordReader& r);
    friend bool operator==(const RegistryResponse&, const RegistryResponse&) = default;
};

// ---- RegistryGroupSummary ----

void RegistryGroupSummary::encode(RecordWriter& w) const {
    w.put_string(name);
    w.put_fixed(seed_fingerprint);
    w.put_u32(count);
    w.put_list(fold_kinds, [](RecordWriter& o, uint16_t k) { o.put_u16(k); });
    w.put_list(replicas, [](RecordWriter& o, const RegistryReplica& rep) {
        o.put_u64(rep.id);
        o.put_bool(rep.flag);
        o.put_option(rep.text, [](RecordWriter& x, const std::string& t) { x.put_string(t); });
        o.put_option(rep.value, [](RecordWriter& x, uint64_t v) { x.put_u64(v); });
    });
}

namespace {
Result<RegistryReplica, TypedDecodeError> decode_replica(RecordReader& r) {
    RegistryReplica rep;
    auto id = typed::get_u64(r);
    if (!id) return std::unexpected(id.error());
    rep.id = *id;
    auto flag = typed::get_bool(r);
    if (!flag) return std::unexpected(flag.error());
    rep.flag = *flag;
    auto text = typed::get_option(r, [](RecordReader& x) { return typed::get_string(x); });
    if (!text) return std::unexpected(text.error());
    rep.text = std::move(*text);
    auto value = typed::get_option(r, [](RecordReader& x) { return typed::get_u64(x); });
    if (!value) return std::unexpected(value.error());
    rep.value = *value;
    return rep;
}
}  // namespace

Result<RegistryGroupSummary, TypedDecodeError> RegistryGroupSummary::decode(RecordReader& r) {
    RegistryGroupSummary s;
    auto name = typed::get_string(r);
    if (!name) return std::unexpected(name.error());
    s.name = std::move(*name);
    auto seed = r.get_fixed_array<8>();
    if (!seed) return std::unexpected(typed::from_record_error(seed.error()));
    s.seed_fingerprint = *seed;
    auto count = typed::get_u32(r);
    if (!count) return std::unexpected(count.error());
    s.count = *count;
    auto kinds = typed::get_list<uint16_t>(r, [](RecordReader& x) { return typed::get_u16(x); });
    if (!kinds) return std::unexpected(kinds.error());
    s.fold_kinds = std::move(*kinds);
    auto replicas = typed::get_list<RegistryReplica>(r, decode_replica);
    if (!replicas) return std::unexpected(replicas.error());
    s.replicas = std::move(*replicas);
    return s;
}

// ---- RegistryRequest ----

void RegistryRequest::encode(RecordWriter& w) const {
    w.put_variant(static_cast<uint32_t>(kind));
    switch (kind) {
        case Kind::List: break;
        case Kind::Spawn:
        case Kind::Scale:
            w.put_string(first);
            w.put_string(second);
            w.put_u8(count);
            break;
        case Kind::Unregister: w.put_string(first); break;
    }
}

Result<RegistryRequest, TypedDecodeError> RegistryRequest::decode(RecordReader& r) {
    auto v = typed::get_variant(r, 4);
    if (!v) return std::unexpected(v.error());
    RegistryRequest req;
    req.kind = static_cast<Kind>(*v);
    if (req.kind == Kind::List) return req;
    auto first = typed::get_string(r);
    if (!first) return std::unexpected(first.error());
    req.first = std::move(*first);
    if (req.kind == Kind::Unregister) return req;
    auto second = typed::get_string(r);
    if (!second) return std::unexpected(second.error());
    req.second = std::move(*second);
    auto count = typed::get_u8(r);
    if (!count) return std::unexpected(count.error());
    req.count = *count;
    return req;
}

// ---- RegistryResponse ----

namespace {
bool error_carries_text(uint32_t kind) noexcept { return kind != 4 && kind != 7 && kind != 8; }
}  // namespace

void RegistryResponse::encode(RecordWriter& w) const {
    w.put_variant(static_cast<uint32_t>(kind));
    switch (kind) {
        case Kind::Groups:
            w.put_list(groups, [](RecordWriter& o, const RegistryGroupSummary& g) { g.encode(o); });
            break;
        case Kind::Spawned:
        case Kind::Scaled:
            if (groups.empty()) {
                RegistryGroupSummary{}.encode(w);
            } else {
                groups.front().encode(w);
            }
            break;
        case Kind::Unregistered: w.put_bool(existed); break;
        case Kind::Error:
            w.put_variant(error_kind);
            if (error_carries_text(error_kind)) w.put_string(error_text.value_or(std::string()));
            break;
    }
}

Result<RegistryResponse, TypedDecodeError> RegistryResponse::decode(RecordReader& r) {
    auto v = typed::get_variant(r, 5);
    if (!v) return std::unexpected(v.error());
    RegistryResponse resp;
    resp.kind = static_cast<Kind>(*v);
    switch (resp.kind) {
        case Kind::Groups: {
            auto groups = typed::get_list<RegistryGroupSummary>(r, RegistryGroupSummary::decode);
            if (!groups) return std::unexpected(groups.error());
            resp.groups = std::move(*groups);
            break;
        }
        case Kind::Spawned:
        case Kind::Scaled: {
            auto g = RegistryGroupSummary::decode(r);
            if (!g) return std::unexpected(g.error());
            resp.groups.push_back(std::move(*g));
            break;
        }
        case Kind::Unregistered: {
            auto existed = typed::get_bool(r);
            if (!existed) return std::unexpected(existed.error());
            resp.existed = *existed;
            break;
        }
        case Kind::Error: {
            auto e = typed::get_variant(r, 9);
            if (!e) return std::unexpected(e.error());
            resp.error_kind = *e;
            if (error_carries_text(*e)) {
                auto text = typed::get_string(r);
                if (!text) return std::unexpected(text.error());
                resp.error_text = std::move(*text);
            }
            break;
        }
    }
    return resp;
}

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
    g.seed_fingerprint = {1, 2, 3, 4, 5, 6, 7, 8};
    g.count = 300;
    g.fold_kinds = {1, 200, 65535};
    g.replicas = {RegistryReplica{7, true, "r1", 99}, RegistryReplica{8, false, std::nullopt, std::nullopt}};
    std::vector<RegistryResponse> responses;
    responses.push_back({RegistryResponse::Kind::Groups, {g, g}});
    responses.push_back({RegistryResponse::Kind::Spawned, {g}});
    responses.push_back({RegistryResponse::Kind::Unregistered, {}, true});
    responses.push_back({RegistryResponse::Kind::Scaled, {g}});
    responses.push_back({RegistryResponse::Kind::Error, {}, false, 3, "no such group"});
    responses.push_back({RegistryResponse::Kind::Error, {}, false, 7, std::nullopt});
    for (const auto& r : responses) {
        auto back = decode<RegistryResponse>(encode(r));
        ASSERT_TRUE(back.has_value()) << back.error().message;
        EXPECT_EQ(*back, r);
    }
    const std::vector<RegistryRequest> requests{{RegistryRequest::Kind::List},
                                                {RegistryRequest::Kind::Spawn, "tmpl", "grp", 3},
                                                {RegistryRequest::Kind::Unregister, "grp"},
                                                {RegistryRequest::Kind::Scale, "grp", "x", 9}};
    for (const auto& r : requests) EXPECT_EQ(*decode<RegistryRequest>(encode(r)), r);
    EXPECT_EQ(encode(RegistryRequest{RegistryRequest::Kind::Unregister, "g"}), (Buf{2, 1, 'g'}));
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
    g.replicas = {RegistryReplica{1, true, std::nullopt, std::nullopt}};
    Buf body = encode(RegistryResponse{RegistryResponse::Kind::Spawned, {g}});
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
    Buf body = encode(RegistryResponse{RegistryResponse::Kind::Unregistered, {}, true});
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
