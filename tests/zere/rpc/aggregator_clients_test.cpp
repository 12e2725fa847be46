// The registry and fold-query clients against fake "aggregator.registry" and "fold.query" daemons
// served as typed handlers on node B, called from node A over real sessions on 127.0.0.1.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "registry_groups.hpp"
#include "rpc_fixture.hpp"
#include "zere/aggregator/registry_client.hpp"
#include "zere/rpc/client/fold_query_client.hpp"
#include "zere/rpc/client/zere_rpc.hpp"
#include "zere/rpc/serve_loop/typed_handler.hpp"

namespace qel::zere::rpc::test {
namespace {

using aggregator::RegistryClient;
using aggregator::RegistryClientError;
using aggregator::RegistryError;
using aggregator::RegistryGroupSummary;
using aggregator::RegistryReplicaSummary;
using aggregator::RegistryRequest;
using aggregator::RegistryResponse;
using aggregator::test::make_group;
using folds::FoldBucket;
using folds::FoldQueryClient;
using folds::FoldQueryClientError;
using folds::FoldQueryResponse;
using folds::FoldSummary;

// ---- fake registry daemon ----

struct FakeRegistry {
    std::mutex mu;
    std::map<std::string, RegistryGroupSummary> groups;
    bool spawn_supported = true;
    std::optional<RegistryResponse> canned;  // answered to every request when set
    std::atomic<int> requests{0};
};

rt::Task<RegistryResponse> registry_daemon(std::shared_ptr<FakeRegistry> d, RegistryRequest req) {
    d->requests.fetch_add(1);
    std::lock_guard lock(d->mu);
    if (d->canned) co_return *d->canned;
    switch (req.kind) {
        case RegistryRequest::Kind::List: {
            std::vector<RegistryGroupSummary> all;
            for (auto& [_, g] : d->groups) all.push_back(g);
            co_return RegistryResponse::of_groups(std::move(all));
        }
        case RegistryRequest::Kind::Spawn:
            if (!d->spawn_supported) co_return RegistryResponse::failed({RegistryError::Kind::SpawnNotSupported, ""});
            if (req.template_name != "t")
                co_return RegistryResponse::failed({RegistryError::Kind::UnknownTemplate, req.template_name});
            if (d->groups.contains(req.group_name))
                co_return RegistryResponse::failed({RegistryError::Kind::DuplicateGroupName, req.group_name});
            if (req.replica_count > 8)
                co_return RegistryResponse::failed({RegistryError::Kind::SpawnRejected, "quota"});
            d->groups[req.group_name] = make_group(req.group_name, req.replica_count);
            co_return RegistryResponse::spawned(d->groups[req.group_name]);
        case RegistryRequest::Kind::Unregister:
            co_return RegistryResponse::unregistered(d->groups.erase(req.group_name) > 0);
        case RegistryRequest::Kind::Scale:
            co_return RegistryResponse::failed({RegistryError::Kind::ScaleNotSupported, ""});
    }
    co_return RegistryResponse::failed({RegistryError::Kind::DecodeFailed, "?"});
}

// ---- fake fold daemon ----

struct FakeFolds {
    std::mutex mu;
    std::map<uint16_t, std::vector<FoldSummary>> folds;
    std::vector<folds::FoldQueryRequest> seen;
    std::optional<FoldQueryResponse> canned;
};

rt::Task<FoldQueryResponse> fold_daemon(std::shared_ptr<FakeFolds> d, folds::FoldQueryRequest req) {
    std::lock_guard lock(d->mu);
    d->seen.push_back(req);
    if (d->canned) co_return *d->canned;
    auto it = d->folds.find(req.fold_kind);
    if (it == d->folds.end()) co_return FoldQueryResponse::unknown_kind(req.fold_kind);
    co_return FoldQueryResponse::ok(req.fold_kind, it->second);
}

class AggregatorClients : public RpcFixture {
protected:
    void SetUp() override {
        RpcFixture::SetUp();
        auto reg = registry;
        ASSERT_TRUE(
            serve(b, "aggregator.registry",
                  serve::typed_unary_handler<RegistryRequest, RegistryResponse>(
                      [reg](RegistryRequest r, RpcCallContext) { return registry_daemon(reg, std::move(r)); })));
        auto fd = folds_daemon;
        ASSERT_TRUE(serve(b, "fold.query",
                          serve::typed_unary_handler<folds::FoldQueryRequest, FoldQueryResponse>(
                              [fd](folds::FoldQueryRequest r, RpcCallContext) { return fold_daemon(fd, r); })));
        FoldSummary s;
        s.source_subnet = 0;
        s.fold_kind = 3;
        s.generation = 7;
        FoldSummary t;
        t.source_subnet = 0x0A140000;
        t.fold_kind = 3;
        t.generation = 9;
        t.buckets = {{"gpu", 4}, {"cpu", 11}};
        folds_daemon->folds[3] = {s, t};
        folds_daemon->folds[5] = {};
    }

    size_t fold_requests() {
        std::lock_guard lock(folds_daemon->mu);
        return folds_daemon->seen.size();
    }

    std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
    std::shared_ptr<FakeFolds> folds_daemon = std::make_shared<FakeFolds>();
};

// ---- registry ----

TEST_F(AggregatorClients, RegistryListSpawnUnregister) {
    RegistryClient client(ZereRpc::for_node(*a));
    EXPECT_EQ(client.deadline(), std::chrono::seconds(3));
    const uint64_t target = b->node_id();

    auto empty = run(client.list(target));
    ASSERT_TRUE(empty) << empty.error().to_string();
    EXPECT_TRUE(empty->empty());

    auto spawned = run(client.spawn(target, "t", "g", 2));
    ASSERT_TRUE(spawned) << spawned.error().to_string();
    EXPECT_EQ(*spawned, make_group("g", 2));
    EXPECT_EQ(spawned->view_json(),
              R"({"name":"g","group_seed_fingerprint_hex":"0102030405060708","replicas":[)"
              R"({"generation":1,"healthy":true,"diagnostic":null,"placement_node_id":1000},)"
              R"({"generation":2,"healthy":false,"diagnostic":"lagging","placement_node_id":null}]})");

    // Zero replicas travel as the byte 0; the daemon decides.
    auto zero = run(client.spawn(target, "t", "h", 0));
    ASSERT_TRUE(zero);
    EXPECT_TRUE(zero->replicas.empty());

    auto listed = run(client.list(target));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].name, "g");
    EXPECT_EQ((*listed)[1].name, "h");

    auto gone = run(client.unregister(target, "g"));
    ASSERT_TRUE(gone);
    EXPECT_TRUE(*gone);
    auto missing = run(client.unregister(target, "g"));
    ASSERT_TRUE(missing) << missing.error().to_string();
    EXPECT_FALSE(*missing);
}

TEST_F(AggregatorClients, RegistryRefusalsCarryTheDaemonsTexts) {
    RegistryClient client(ZereRpc::for_node(*a));
    const uint64_t target = b->node_id();
    ASSERT_TRUE(run(client.spawn(target, "t", "g", 1)));

    struct Row {
        std::string template_name, group_name;
        uint8_t count;
        bool spawn_supported;
        RegistryError::Kind kind;
        std::string text;
    };
    const std::vector<Row> rows = {
        {"nope", "x", 1, true, RegistryError::Kind::UnknownTemplate, "unknown template: nope"},
        {"t", "g", 1, true, RegistryError::Kind::DuplicateGroupName, "duplicate group name: g"},
        {"t", "y", 9, true, RegistryError::Kind::SpawnRejected, "spawn rejected: quota"},
        {"t", "z", 1, false, RegistryError::Kind::SpawnNotSupported,
         "daemon is read-only (no spawn handler installed)"},
    };
    for (const Row& row : rows) {
        registry->spawn_supported = row.spawn_supported;
        auto r = run(client.spawn(target, row.template_name, row.group_name, row.count));
        ASSERT_FALSE(r) << row.text;
        EXPECT_EQ(r.error().kind, RegistryClientError::Kind::Server) << row.text;
        EXPECT_EQ(r.error().server.kind, row.kind) << row.text;
        EXPECT_EQ(r.error().to_string(), row.text);
    }
}

TEST_F(AggregatorClients, RegistryRepliesOfTheWrongKind) {
    RegistryClient client(ZereRpc::for_node(*a));
    const uint64_t target = b->node_id();

    struct Row {
        RegistryResponse canned;
        int op;  // 0 list, 1 spawn, 2 unregister
        std::string text;
    };
    const std::vector<Row> rows = {
        {RegistryResponse::scaled(make_group("s", 0)), 0,
         "unexpected response for List: Scaled(RegistryGroupSummary { name: \"s\", group_seed_fingerprint: "
         "SeedFingerprint(0102030405060708), source_subnet: 167903232, fold_kinds: [1, 3], replicas: [] })"},
        {RegistryResponse::spawned(make_group("s", 1)), 0,
         "unexpected response for List: Spawned(RegistryGroupSummary { name: \"s\", group_seed_fingerprint: "
         "SeedFingerprint(0102030405060708), source_subnet: 167903232, fold_kinds: [1, 3], replicas: "
         "[RegistryReplicaSummary { generation: 1, healthy: true, diagnostic: None, placement_node_id: Some(1000) }] "
         "})"},
        {RegistryResponse::unregistered(true), 1, "unexpected response for Spawn: Unregistered { existed: true }"},
        {RegistryResponse::of_groups({}), 2, "unexpected response for Unregister: Groups([])"},
    };
    for (const Row& row : rows) {
        registry->canned = row.canned;
        Result<void, RegistryClientError> outcome;
        if (row.op == 0) {
            auto r = run(client.list(target));
            if (!r) outcome = std::unexpected(r.error());
        } else if (row.op == 1) {
            auto r = run(client.spawn(target, "t", "g", 1));
            if (!r) outcome = std::unexpected(r.error());
        } else {
            auto r = run(client.unregister(target, "g"));
            if (!r) outcome = std::unexpected(r.error());
        }
        ASSERT_FALSE(outcome) << row.text;
        EXPECT_EQ(outcome.error().kind, RegistryClientError::Kind::Codec);
        EXPECT_EQ(outcome.error().to_string(), row.text);
    }

    // The daemon's own refusals with and without a text.
    registry->canned = RegistryResponse::failed({RegistryError::Kind::Unauthorized, ""});
    auto denied = run(client.list(target));
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().to_string(), "caller is not an operator of the target daemon's aggregator registry");
    registry->canned = RegistryResponse::failed({RegistryError::Kind::UnknownGroup, "g"});
    auto unknown = run(client.unregister(target, "g"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(), "unknown group: g");
}

rt::Task<UnaryOutcome> answer_tag_five(RpcCallContext) {
    RpcResponse response;
    const uint8_t body[] = {0x05};
    response.body = Bytes::copy_from(std::span<const uint8_t>(body));
    co_return UnaryOutcome{std::move(response)};
}

TEST_F(AggregatorClients, RegistryReplyThatDoesNotDecodeIsACodecFailure) {
    ASSERT_TRUE(serve_unary(c, "aggregator.registry", answer_tag_five));
    RegistryClient client(ZereRpc::for_node(*a));
    auto r = run(client.list(c->node_id()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RegistryClientError::Kind::Codec);
    EXPECT_EQ(r.error().to_string(), "Failed to deserialize: unknown variant index");
}

// ---- record encodings ----

TEST(AggregatorRecords, WireBytes) {
    RecordWriter w;
    RegistryRequest::spawn("t", "g", 2).encode(w);
    EXPECT_EQ(w.take(), (std::vector<uint8_t>{0x01, 0x01, 0x74, 0x01, 0x67, 0x02}));
    RecordWriter e;
    RegistryResponse::failed({RegistryError::Kind::SpawnNotSupported, ""}).encode(e);
    EXPECT_EQ(e.take(), (std::vector<uint8_t>{0x04, 0x04}));

    // Round trips, and a reply tag out of range, a bad bool and a short body refused.
    const RegistryResponse samples[] = {RegistryResponse::of_groups({make_group("a", 3), make_group("b", 0)}),
                                        RegistryResponse::unregistered(false),
                                        RegistryResponse::failed({RegistryError::Kind::ScaleRejected, "no"})};
    for (const auto& s : samples) {
        RecordWriter x;
        s.encode(x);
        auto bytes = x.take();
        auto back = decode_typed<RegistryResponse>(bytes);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, s);
    }
    const std::vector<std::vector<uint8_t>> bad = {{0x05}, {0x02, 0x02}, {0x04, 0x09}, {0x01, 0x01, 0x61, 0x01}};
    for (const auto& b : bad) EXPECT_FALSE(decode_typed<RegistryResponse>(b)) << b.size();

    // 01 00 2a: the error variant, unknown fold kind 42.
    const std::vector<uint8_t> unknown = {0x01, 0x00, 0x2a};
    auto fold = decode_typed<FoldQueryResponse>(unknown);
    ASSERT_TRUE(fold);
    EXPECT_EQ(*fold, FoldQueryResponse::unknown_kind(42));
    // Overflowing u16 kind, bad variant.
    EXPECT_FALSE(decode_typed<FoldQueryResponse>(std::vector<uint8_t>{0x01, 0x00, 0xff, 0xff, 0x04}));
    EXPECT_FALSE(decode_typed<FoldQueryResponse>(std::vector<uint8_t>{0x02}));
    EXPECT_FALSE(decode_typed<FoldQueryResponse>(std::vector<uint8_t>{0x01, 0x02}));
}

TEST(AggregatorRecords, SubnetTextAndSummaryJson) {
    EXPECT_EQ(folds::subnet_text(0), "global");
    EXPECT_EQ(folds::subnet_text(0x0A000000), "10");
    EXPECT_EQ(folds::subnet_text(0x0A140000), "10.20");
    EXPECT_EQ(folds::subnet_text(0x0A00001E), "10.0.0.30");
    EXPECT_EQ(folds::subnet_text(0x0A141E28), "10.20.30.40");
    FoldSummary s;
    s.fold_kind = 3;
    s.generation = 7;
    const std::vector<FoldSummary> one = {s};
    EXPECT_EQ(folds::summaries_to_json(one),
              R"([{"fold_kind":3,"source_subnet":"global","generation":7,"buckets":[]}])");
    EXPECT_EQ(folds::summaries_to_json({}), "[]");
}

// ---- fold query ----

TEST_F(AggregatorClients, FoldQueryCachesWhileYoungerThanTheTtl) {
    step_drive = ClockDrive::Still;  // the cache entries' ages are read off the clock to the millisecond
    FoldQueryClient client(ZereRpc::for_node(*a));
    EXPECT_EQ(client.ttl(), std::chrono::seconds(5));
    EXPECT_EQ(client.deadline(), std::chrono::seconds(3));
    const uint64_t target = b->node_id();

    auto first = run(client.query_latest(target, 3));
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(*first, folds_daemon->folds[3]);
    EXPECT_EQ(fold_requests(), 1u);
    EXPECT_EQ(folds_daemon->seen[0], (folds::FoldQueryRequest{3, folds::FoldQueryRequest::Mode::QueryLatest}));

    clock->advance(std::chrono::milliseconds(4999));
    auto hit = run(client.query_latest(target, 3));
    ASSERT_TRUE(hit);
    EXPECT_EQ(*hit, *first);
    EXPECT_EQ(fold_requests(), 1u);  // nothing sent

    // Stored exactly a TTL ago: a miss.
    clock->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(run(client.query_latest(target, 3)));
    EXPECT_EQ(fold_requests(), 2u);

    // Summarize-now neither serves nor refreshes the entry.
    folds_daemon->folds[3][0].generation = 8;
    auto fresh = run(client.query_summarize_now(target, 3));
    ASSERT_TRUE(fresh);
    EXPECT_EQ((*fresh)[0].generation, 8u);
    EXPECT_EQ(folds_daemon->seen.back().mode, folds::FoldQueryRequest::Mode::SummarizeNow);
    auto cached = run(client.query_latest(target, 3));
    ASSERT_TRUE(cached);
    EXPECT_EQ((*cached)[0].generation, 7u);
    EXPECT_EQ(fold_requests(), 3u);

    // An empty answer is cached like any other.
    auto none = run(client.query_latest(target, 5));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    ASSERT_TRUE(run(client.query_latest(target, 5)));
    EXPECT_EQ(fold_requests(), 4u);
    EXPECT_EQ(client.cached_entries(), 2u);
}

TEST_F(AggregatorClients, FoldQueryTtlZeroInvalidationAndSweep) {
    step_drive = ClockDrive::Still;  // the cache entries' ages are read off the clock to the millisecond
    FoldQueryClient client(ZereRpc::for_node(*a));
    const uint64_t target = b->node_id();
    FoldQueryClient off = client;
    off.with_ttl(std::chrono::nanoseconds(0));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(off.query_latest(target, 3)));
    EXPECT_EQ(fold_requests(), 3u);
    EXPECT_EQ(client.cached_entries(), 0u);  // the copies share one cache; nothing stored

    ASSERT_TRUE(run(client.query_latest(target, 3)));
    ASSERT_TRUE(run(client.query_latest(target, 5)));
    EXPECT_EQ(client.cached_entries(), 2u);
    // A TTL of zero keeps the entries; raised again they count while younger than it.
    ASSERT_TRUE(run(off.query_latest(target, 3)));
    EXPECT_EQ(fold_requests(), 6u);
    ASSERT_TRUE(run(client.query_latest(target, 3)));
    EXPECT_EQ(fold_requests(), 6u);

    client.invalidate_target(target + 1);
    EXPECT_EQ(client.cached_entries(), 2u);
    client.invalidate_target(target);
    EXPECT_EQ(client.cached_entries(), 0u);
    ASSERT_TRUE(run(client.query_latest(target, 3)));
    EXPECT_EQ(fold_requests(), 7u);

    // A store sweeps every aged entry, not only its own key.
    clock->advance(std::chrono::seconds(5));
    ASSERT_TRUE(run(client.query_latest(target, 5)));
    EXPECT_EQ(client.cached_entries(), 1u);
    client.invalidate_cache();
    EXPECT_EQ(client.cached_entries(), 0u);
}

TEST_F(AggregatorClients, FoldQueryFailures) {
    FoldQueryClient client(ZereRpc::for_node(*a));
    const uint64_t target = b->node_id();

    auto unknown = run(client.query_latest(target, 42));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, FoldQueryClientError::Kind::UnknownKind);
    EXPECT_EQ(unknown.error().to_string(), "unknown fold kind: 0x002a");
    EXPECT_EQ(unknown.error().binding_kind(), "unknown-kind");
    auto big = run(client.query_summarize_now(target, 200));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().to_string(), "unknown fold kind: 0x00c8");

    folds_daemon->canned = FoldQueryResponse::decode_failed("bad mode");
    auto decode = run(client.query_latest(target, 3));
    ASSERT_FALSE(decode);
    EXPECT_EQ(decode.error().kind, FoldQueryClientError::Kind::ServerDecode);
    EXPECT_EQ(decode.error().to_string(), "server decode: bad mode");
    EXPECT_EQ(client.cached_entries(), 0u);

    // A failed refresh of an aged entry returns the failure, not the aged list.
    folds_daemon->canned.reset();
    ASSERT_TRUE(run(client.query_latest(target, 3)));
    clock->advance(std::chrono::seconds(6));
    folds_daemon->canned = FoldQueryResponse::unknown_kind(3);
    auto stale = run(client.query_latest(target, 3));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind, FoldQueryClientError::Kind::UnknownKind);
    EXPECT_EQ(client.cached_entries(), 1u);  // left until a successful store sweeps it

    // No route: the RPC error unchanged.
    auto nowhere = run(client.query_summarize_now(0xdead, 3));
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().kind, FoldQueryClientError::Kind::Rpc);
    EXPECT_EQ(nowhere.error().binding_kind(), "transport");
}

}  // namespace
}  // namespace qel::zere::rpc::test
