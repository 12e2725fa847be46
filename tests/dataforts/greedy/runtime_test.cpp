// The greedy runtime's steps on a real in-memory manager: overload, scope, intent, colocation, the
// I/O budget, admission, accounting, eviction in admission order, blob pulls, announcements and
// retractions, an append that fails, and heat for data gravity.

#include <gtest/gtest.h>

#include "crypto/blake3.hpp"
#include "greedy_fixture.hpp"
#include "redex/file.hpp"
#include "redex/gravity.hpp"

namespace qel::dataforts::greedy::test {
namespace {

using namespace std::chrono_literals;
constexpr uint64_t kMiB = 1048576;

TEST(GreedyNames, CacheChannelNameAndColocationTargets) {
    EXPECT_EQ(cache_channel_name(0x00ab), "dataforts/greedy/00ab");
    EXPECT_EQ(cache_channel_name(0), "dataforts/greedy/0000");
    EXPECT_EQ(cache_channel_name(0xffff), "dataforts/greedy/ffff");
    struct Row {
        const char* text;
        std::optional<uint64_t> target;
    };
    for (const Row& r : std::initializer_list<Row>{{"+1f", 0x1f},
                                                   {"1F", 0x1f},
                                                   {"0", 0},
                                                   {"ffffffffffffffff", UINT64_MAX},
                                                   {"10000000000000000", std::nullopt},
                                                   {"+", std::nullopt},
                                                   {"-1", std::nullopt},
                                                   {"", std::nullopt},
                                                   {"1g", std::nullopt},
                                                   {" 1", std::nullopt}})
        EXPECT_EQ(parse_colocation_target(r.text), r.target) << r.text;
}

TEST(GreedyBudget, CapacityHundred) {
    auto b = IoBudget::full(100, 1'000);
    EXPECT_TRUE(b.take(60, 1'000));
    EXPECT_EQ(b.tokens, 40);
    EXPECT_EQ(b.used_since_refill, 60u);
    EXPECT_FALSE(b.take(60, 1'000));   // no time passed: 40 left
    EXPECT_FALSE(b.take(150, 1'000));  // larger than the bucket, and the bucket is not full
    EXPECT_TRUE(b.take(0, 1'000));     // empty payloads always pass
    EXPECT_EQ(b.tokens, 40);
    EXPECT_TRUE(b.take(150, 1'000'000'000 + 1'000));  // a second later the bucket is full again
    EXPECT_EQ(b.tokens, 0);
    EXPECT_EQ(b.used_since_refill, 100u);
    EXPECT_TRUE(b.take(0, 1'000'000'000 + 1'000));
    EXPECT_TRUE(b.take(30, 1'300'000'000 + 1'000));  // 0.3 s refills 30
    EXPECT_NEAR(b.tokens, 0, 1e-6);
    EXPECT_EQ(b.used_since_refill, 30u);  // counted since that refill
}

TEST(GreedyVerdict, BlobPullRules) {
    const auto full = {"dataforts.blob.storage", "dataforts.greedy.enabled", "dataforts.greedy.proximity=3"};
    struct Row {
        std::vector<const char*> local;
        std::vector<const char*> origin;
        std::optional<PullReason> verdict;
    };
    auto with = [&](std::vector<const char*> extra) {
        std::vector<const char*> v(full);
        v.insert(v.end(), extra.begin(), extra.end());
        return v;
    };
    const std::vector<Row> rows = {
        {{}, {}, PullReason::NoStorage},
        {{"dataforts.greedy.enabled", "dataforts.greedy.proximity=3"}, {}, PullReason::NoStorage},
        {{"dataforts.blob.storage=yes", "dataforts.greedy.enabled", "dataforts.greedy.proximity=3"},
         {},
         PullReason::NoStorage},
        {{"dataforts.blob.storage", "dataforts.greedy.proximity=3"}, {}, PullReason::GreedyDisabled},
        {{"dataforts.blob.storage", "dataforts.greedy.enabled"}, {}, PullReason::ProximityZero},
        {{"dataforts.blob.storage", "dataforts.greedy.enabled", "dataforts.greedy.proximity=256"},
         {},
         PullReason::ProximityZero},
        {{"dataforts.blob.storage", "dataforts.greedy.enabled", "dataforts.greedy.proximity=+255"}, {}, std::nullopt},
        {with({"dataforts:blob-storage-unhealthy"}), {}, PullReason::Unhealthy},
        {with({}), {"dataforts.greedy.scope=node", "dataforts.gravity.scope=node"}, std::nullopt},  // local zere
        {with({"dataforts.greedy.scope=NODE"}), {}, std::nullopt},
        {with({"dataforts.greedy.scope=zone"}),
         {"dataforts.greedy.scope=node", "dataforts.gravity.scope=node"},
         PullReason::ScopeMismatch},
        {with({"dataforts.greedy.scope=zone"}), {"dataforts.greedy.scope=node"}, std::nullopt},
        {with({"dataforts.greedy.scope=region"}),
         {"dataforts.greedy.scope=zone", "dataforts.gravity.scope=node"},
         PullReason::ScopeMismatch},
        {with({"dataforts.greedy.scope=region"}),
         {"dataforts.greedy.scope=zone", "dataforts.gravity.scope=region"},
         std::nullopt},
        // The last valid scope tag read wins; an unknown value is skipped.
        {with({"dataforts.greedy.scope=zone", "dataforts.greedy.scope=bogus"}),
         {"dataforts.greedy.scope=node", "dataforts.gravity.scope=node"},
         PullReason::ScopeMismatch},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        CapabilityRecord local, origin;
        for (const char* t : rows[i].local) local.tags.push_back(zere::capability::Tag::parse(t).value());
        for (const char* t : rows[i].origin) origin.tags.push_back(zere::capability::Tag::parse(t).value());
        EXPECT_EQ(blob_pull_verdict(local, origin), rows[i].verdict) << "row " << i;
    }
}

using GreedyRuntimeTest = GreedyFixture;

// With every permit taken the next observation is dropped and counted.
TEST_F(GreedyRuntimeTest, OverloadDropsAtOnce) {
    GreedyConfig c;
    c.set_observer_inflight_cap(1);
    auto g = make(c);
    chains->hold = true;
    g->observe_event(1, 7, record_of({}), Bytes::copy_from(std::string_view("a")));
    ASSERT_TRUE(eventually([&] { return chains->calls().size() == 1; }));  // the first holds its permit
    g->observe_event(2, 7, record_of({}), Bytes::copy_from(std::string_view("b")));
    EXPECT_EQ(g->metrics().snapshot().totals.observer_dropped_overloaded, 1u);
    chains->gate.notify_one();
    ASSERT_TRUE(eventually([&] { return g->pending_tasks() == 0; }));
    EXPECT_EQ(g->cached_channel_count(), 1u);
    g->observe_event(3, 7, record_of({}), Bytes::copy_from(std::string_view("c")));  // the permit is back
    chains->gate.notify_one();
    ASSERT_TRUE(eventually([&] { return g->pending_tasks() == 0; }));
    EXPECT_EQ(g->cached_channel_count(), 2u);
}

TEST_F(GreedyRuntimeTest, ScopeIntentAndColocation) {
    // Scope ["eu"].
    GreedyConfig scoped;
    scoped.scopes = {"eu"};
    auto s = make(scoped);
    process(s, 1, 1, 10, record_of({"scope:eu"}));
    process(s, 2, 1, 10, record_of({"scope:us"}));
    process(s, 3, 1, 10, record_of({}));
    EXPECT_EQ(rejected(*s, AdmitReason::Scope), 2u);
    EXPECT_EQ(s->cached_channel_count(), 1u);

    // any_of_local_capabilities against the default classes.
    auto bare = make({}, record_of({}));
    process(bare, 1, 1, 10);
    EXPECT_EQ(rejected(*bare, AdmitReason::Intent), 1u);
    EXPECT_EQ(bare->cached_channel_count(), 0u);

    // strict: an event's "intent" names the class the local tags must satisfy.
    GreedyConfig strict;
    strict.intent_match = IntentMatch::Strict;
    auto st = make(strict, record_of({"hardware.cpu_cores=8"}));
    process(st, 1, 1, 10, record_of({}, {{"intent", "inference"}}));
    process(st, 2, 1, 10, record_of({}, {{"intent", "unknown-class"}}));
    process(st, 3, 1, 10, record_of({}));
    process(st, 4, 1, 10, record_of({}, {{"intent", "cpu-bound"}}));
    EXPECT_EQ(rejected(*st, AdmitReason::Intent), 1u);
    EXPECT_EQ(st->cached_channel_count(), 3u);
    auto gpu = make(strict, record_of({"hardware.gpu", "software.model=x"}));
    process(gpu, 1, 1, 10, record_of({}, {{"intent", "inference"}}));
    EXPECT_EQ(rejected(*gpu, AdmitReason::Intent), 0u);

    // soft_preference.
    auto soft = make();
    process(soft, 1, 1, 10, record_of({}, {{"colocate-with", "anything"}}));
    process(soft, 2, 1, 10, record_of({}, {{"colocate-with-strict", "+1f"}}));  // nothing held for 0x1f yet
    process(soft, 3, 0x1f, 10);                                                 // now a channel is held for it
    process(soft, 4, 1, 10, record_of({}, {{"colocate-with-strict", "+1f"}}));
    process(soft, 5, 1, 10, record_of({}, {{"colocate-with-strict", "0"}}));
    process(soft, 6, 1, 10, record_of({}, {{"colocate-with-strict", "zz"}}));
    EXPECT_EQ(rejected(*soft, AdmitReason::Colocation), 3u);
    EXPECT_EQ(soft->cached_channel_count(), 3u);  // 1, 3 and 4

    // strict_required: "colocate-with" alone never admits; ignore: nothing is checked.
    GreedyConfig required;
    required.colocation_policy = ColocationPolicy::StrictRequired;
    auto req = make(required);
    process(req, 1, 1, 10, record_of({}, {{"colocate-with", "x"}}));
    process(req, 2, 1, 10, record_of({}, {{"other", "x"}}));
    EXPECT_EQ(rejected(*req, AdmitReason::Colocation), 1u);
    GreedyConfig ignore;
    ignore.colocation_policy = ColocationPolicy::Ignore;
    auto ig = make(ignore);
    process(ig, 1, 1, 10, record_of({}, {{"colocate-with-strict", "0"}}));
    EXPECT_EQ(rejected(*ig, AdmitReason::Colocation), 0u);
}

TEST_F(GreedyRuntimeTest, BandwidthBudgetAndGauge) {
    GreedyConfig c;
    c.nic_peak_bytes_per_s = 400;  // x 0.25: 100 bytes per second, a bucket of 100
    auto g = make(c);
    EXPECT_EQ(g->budget().capacity, 100);
    process(g, 1, 1, 60);
    process(g, 1, 1, 60);
    EXPECT_EQ(rejected(*g, AdmitReason::Bandwidth), 1u);
    EXPECT_EQ(g->metrics().snapshot().totals.io_budget_used_bytes, 60u);
    process(g, 1, 1, 0);
    EXPECT_EQ(rejected(*g, AdmitReason::Bandwidth), 1u);
    clock->advance(1s);
    process(g, 2, 1, 150);
    EXPECT_EQ(rejected(*g, AdmitReason::Bandwidth), 1u);
    EXPECT_EQ(g->budget().tokens, 0);
    EXPECT_EQ(g->with_index([](const GreedyCacheIndex& i) { return i.total_bytes(); }), 210u);
}

// Three channels of 4 MiB under a 10 MiB cap, admitted A, B, C: C's write evicts A.
TEST_F(GreedyRuntimeTest, EvictionFollowsAdmissionOrder) {
    GreedyConfig c;
    c.per_channel_cap_bytes = 4 * kMiB;
    c.total_cap_bytes = 10 * kMiB;
    auto g = make(c);
    process(g, 0xA, 0xA1, 4 * kMiB);
    process(g, 0xB, 0xB1, 4 * kMiB);
    EXPECT_TRUE(chains->calls() == (std::vector<ChainCall>{{'a', 0xA1}, {'a', 0xB1}}));
    process(g, 0xC, 0xC1, 4 * kMiB);
    EXPECT_TRUE(chains->calls() == (std::vector<ChainCall>{{'a', 0xA1}, {'a', 0xB1}, {'a', 0xC1}, {'r', 0xA1}}));
    const auto snap = g->metrics().snapshot();
    auto row = [&](uint16_t key) {
        for (const auto& r : snap.rows)
            if (r.name == cache_channel_name(key)) return r;
        return GreedyMetricsRow{};
    };
    EXPECT_EQ(row(0xA).evictions, 1u);
    EXPECT_EQ(row(0xA).bytes_resident, 0u);
    EXPECT_EQ(row(0xC).bytes_resident, 4 * kMiB);
    EXPECT_EQ(g->cached_channel_count(), 2u);
    g->with_index([](const GreedyCacheIndex& i) {
        EXPECT_EQ(i.total_bytes(), 8 * kMiB);
        EXPECT_EQ(i.holder_count(0xA1), 0u);
        EXPECT_EQ(i.holder_count(0xB1), 1u);
        return 0;
    });
    // The evicted channel's file has left the manager, and its bytes with it.
    EXPECT_FALSE(redex->open_existing(zere::channel::ChannelName::make(cache_channel_name(0xA)).value(), {}).value());

    // A later event of A admits it again as new: new tick, announced, and it evicts B (the oldest now).
    process(g, 0xA, 0xA1, 4 * kMiB);
    const auto calls = chains->calls();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[4], (ChainCall{'a', 0xA1}));
    EXPECT_EQ(calls[5], (ChainCall{'r', 0xB1}));
}

// A channel written again keeps its first tick: it is evicted before the channel admitted after it.
TEST_F(GreedyRuntimeTest, RewritingDoesNotMakeAChannelYounger) {
    GreedyConfig c;
    c.per_channel_cap_bytes = 4 * kMiB;
    c.total_cap_bytes = 10 * kMiB;
    auto g = make(c);
    process(g, 1, 0x11, 4 * kMiB);
    process(g, 2, 0x22, 4 * kMiB);
    process(g, 1, 0x11, 1 * kMiB);
    process(g, 3, 0x33, 2 * kMiB);  // 11 MiB: the first admitted goes
    g->with_index([](const GreedyCacheIndex& i) {
        EXPECT_FALSE(i.find(cache_channel_name(1)));
        EXPECT_TRUE(i.find(cache_channel_name(2)));
        EXPECT_EQ(i.total_bytes(), 6 * kMiB);
        return 0;
    });
    EXPECT_EQ(chains->calls().back(), (ChainCall{'r', 0x11}));
}

// A channel admitted for origin 0 is announced with 0; its eviction retracts nothing.
TEST_F(GreedyRuntimeTest, OriginZeroIsAnnouncedNeverRetracted) {
    GreedyConfig c;
    c.total_cap_bytes = c.per_channel_cap_bytes = 1 * kMiB;
    auto g = make(c);
    process(g, 1, 0, 600'000);
    process(g, 2, 0x77, 600'000);  // evicts channel 1
    EXPECT_TRUE(chains->calls() == (std::vector<ChainCall>{{'a', 0}, {'a', 0x77}}));
    EXPECT_EQ(g->cached_channel_count(), 1u);
}

// An admission whose append fails is taken back, so the next event of the channel admits and
// announces it.
TEST_F(GreedyRuntimeTest, FailedFirstAppendLeavesNoEntry) {
    auto g = make();
    const auto name = zere::channel::ChannelName::make(cache_channel_name(9)).value();
    auto file = redex->open_file(name, {}).value();
    ASSERT_TRUE(file->close());  // a later open returns this closed file; appends fail
    process(g, 9, 0x99, 10);
    EXPECT_EQ(g->cached_channel_count(), 0u);
    EXPECT_TRUE(chains->calls().empty());
    EXPECT_EQ(g->with_index([](const GreedyCacheIndex& i) { return i.holder_count(0x99); }), 0u);
    file.reset();
    ASSERT_TRUE(redex->release(name));
    process(g, 9, 0x99, 10);
    EXPECT_EQ(g->cached_channel_count(), 1u);
    EXPECT_TRUE(chains->calls() == (std::vector<ChainCall>{{'a', 0x99}}));
}

class CountingAdapter final : public BlobAdapter {
public:
    const std::string& id() const override { return id_; }
    rt::Task<BlobResult<void>> store(BlobRef, Bytes) override { co_return BlobResult<void>{}; }
    rt::Task<BlobResult<Bytes>> fetch(BlobRef) override { co_return Bytes{}; }
    rt::Task<BlobResult<Bytes>> fetch_range(BlobRef, uint64_t, uint64_t) override { co_return Bytes{}; }
    rt::Task<BlobResult<bool>> exists(BlobRef) override { co_return false; }
    rt::Task<BlobResult<void>> prefetch(BlobRef ref) override {
        std::lock_guard g(mu);
        seen.push_back(ref);
        if (fail) co_return std::unexpected(BlobError::backend("no"));
        co_return BlobResult<void>{};
    }
    std::mutex mu;
    std::vector<BlobRef> seen;
    bool fail = false;

private:
    std::string id_ = "counting";
};

Bytes small_ref_bytes(std::string_view content) {
    const Hash hash = crypto::blake3_hash(std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
    return Bytes(BlobRef::small("zere://" + hash_hex(hash), hash, content.size()).to_bytes());
}

TEST_F(GreedyRuntimeTest, BlobPullsCountAndPrefetch) {
    auto lacking = make();
    process(lacking, 1, 1, record_of({}), small_ref_bytes("a"));
    EXPECT_EQ(lacking->metrics().snapshot().totals.blob_pulls_rejected[static_cast<size_t>(PullReason::NoStorage)], 1u);
    EXPECT_EQ(lacking->cached_channel_count(), 1u);  // the event itself is cached all the same

    auto g = make({}, record_of({"hardware.cpu_cores=8", "dataforts.blob.storage", "dataforts.greedy.enabled",
                                 "dataforts.greedy.proximity=3"}));
    process(g, 1, 1, record_of({}), small_ref_bytes("b"));  // admitted, no adapter: counted only
    auto adapter = std::make_shared<CountingAdapter>();
    g->set_prefetch_adapter(adapter);
    process(g, 1, 1, record_of({}), small_ref_bytes("c"));
    adapter->fail = true;
    process(g, 1, 1, record_of({}), small_ref_bytes("d"));
    // Not references: too short, no magic, magic with a broken body.
    process(g, 1, 1, record_of({}), Bytes(std::vector<uint8_t>{0xB0, 0xB1, 0xB2}));
    process(g, 1, 1, record_of({}), Bytes(std::vector<uint8_t>{0xB0, 0xB1, 0xB2, 0xB3, 0x07}));
    ASSERT_TRUE(eventually([&] { return g->pending_tasks() == 0; }));
    const auto t = g->metrics().snapshot().totals;
    EXPECT_EQ(t.blob_pulls_admitted, 3u);
    EXPECT_EQ(t.blob_prefetches[0], 1u);
    EXPECT_EQ(t.blob_prefetches[1], 1u);
    EXPECT_EQ(adapter->seen.size(), 2u);
    EXPECT_EQ(g->windows().window_count(), 0u);  // no gravity registry: nothing noted
}

class NullSink final : public redex::HeatSink {
public:
    rt::Task<bool> publish_chain_heat(std::vector<redex::HeatUpdate> batch) override {
        std::lock_guard g(mu);
        batches.push_back(std::move(batch));
        co_return true;
    }
    std::mutex mu;
    std::vector<std::vector<redex::HeatUpdate>> batches;
};

// With a heat table each event adds 1.0 heat to its origin (decayed to now first); origin 0 counts
// as unattributed. An evicted holder's published heat is cleared by the next tick, then forgotten.
TEST_F(GreedyRuntimeTest, HeatPerEventAndClearOnEviction) {
    GreedyConfig c;
    c.total_cap_bytes = c.per_channel_cap_bytes = 1 * kMiB;
    auto g = make(c);
    auto sink = std::make_shared<NullSink>();
    redex::GravityConfig gc;
    gc.decay_half_life = 1s;
    auto state = std::make_shared<redex::GravityState>(gc, sink, clock);
    {
        std::unique_lock l(g->gravity()->gravity_lock);
        g->gravity()->gravity = state;
    }
    process(g, 1, 5, 10);
    process(g, 1, 5, 10);
    process(g, 1, 0, 10);
    {
        std::lock_guard l(state->table_mutex);
        EXPECT_DOUBLE_EQ(state->table.at(5).heat, 2.0);
        EXPECT_EQ(state->table.at(5).half_life, 1s);
    }
    EXPECT_EQ(g->metrics().snapshot().totals.gravity_heat_unattributed, 1u);
    clock->advance(1s);
    process(g, 1, 5, 10);  // 2.0 halved, then + 1
    {
        std::lock_guard l(state->table_mutex);
        EXPECT_DOUBLE_EQ(state->table.at(5).heat, 2.0);
    }
    ASSERT_TRUE(rt::block_on(runtime->handle(), redex::gravity_tick(g->gravity())));
    ASSERT_EQ(sink->batches.size(), 1u);

    process(g, 2, 6, 1 * kMiB);  // evicts channel 1, held for origin 5
    {
        std::lock_guard l(state->table_mutex);
        EXPECT_EQ(state->table.at(5).heat, 0.0);
    }
    ASSERT_TRUE(rt::block_on(runtime->handle(), redex::gravity_tick(g->gravity())));
    ASSERT_EQ(sink->batches.size(), 2u);
    bool cleared = false;
    for (const auto& u : sink->batches[1])
        if (u.chain_key == 5 && !u.value) cleared = true;
    EXPECT_TRUE(cleared);
    std::lock_guard l(state->table_mutex);
    EXPECT_FALSE(state->table.contains(5));
}

}  // namespace
}  // namespace qel::dataforts::greedy::test
