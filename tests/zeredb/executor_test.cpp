// Readers, evaluation, the executor with its cache, authorisation and limits, end to end.

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "redex/manager.hpp"
#include "redex/replication/mesh_members.hpp"
#include "runtime/node_clock.hpp"
#include "support.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "zeredb/aggregate.hpp"
#include "zeredb/executor.hpp"
#include "zeredb/plan_codec.hpp"
#include "zeredb/window.hpp"

namespace qel::zeredb {
namespace {

using test::CountingReader;
using test::hex;
using test::text;
using namespace zere::predicate;
using zere::capability::TagAxis;

std::vector<uint64_t> seqs(const Rows& rows) {
    std::vector<uint64_t> out;
    for (const auto& r : rows) out.push_back(r.seq);
    return out;
}

DbResult<Rows> run(const LocalZereQueryExecutor& ex, const ZereQuery& q, const ExecuteOptions& o = {}) {
    auto s = ex.execute(q, o);
    if (!s) return std::unexpected(s.error());
    return drain(std::move(*s));
}

TEST(ChainReaders, InMemory) {
    InMemoryChainReader r;
    for (uint64_t s : {3, 5, 6, 8}) r.append(1, s, text("p" + std::to_string(s)));
    auto range = r.read_range(1, 5, 8);
    ASSERT_EQ(range.size(), 2u);
    EXPECT_EQ(range[0].seq, 5u);
    EXPECT_EQ(range[1].seq, 6u);
    EXPECT_TRUE(r.read_range(1, 5, 5).empty());
    EXPECT_TRUE(r.read_range(1, 8, 5).empty());
    r.append(1, 5, text("new"));
    EXPECT_EQ(r.read_at(1, 5)->as_string_view(), "new");
    EXPECT_EQ(r.latest_seq(1), 8u);
    for (uint64_t s : {9, 2, 5}) r.append(2, s, text("x"));
    EXPECT_EQ(r.latest_seq(2), 9u);
    auto all = r.read_range(2, 0, 10);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].seq, 2u);
    EXPECT_EQ(all[2].seq, 9u);
    EXPECT_EQ(r.read_at(7, 1), std::nullopt);
    EXPECT_EQ(r.latest_seq(7), std::nullopt);
    EXPECT_TRUE(r.read_range(7, 0, 100).empty());
    r.append(uint64_t{1} << 63, 1, text("far"));
    EXPECT_EQ(r.read_at(1, 1), std::nullopt);
    EXPECT_EQ(r.chain_count(), 3u);
}

TEST(ChainReaders, RedexPersistentFileSurvivesReopen) {
    qel::test::TempDir dir("qel-zeredb");
    auto name = *zere::channel::ChannelName::make("zeredb/chain");
    redex::RedexFileConfig cfg;
    cfg.persistent = true;
    auto query = ZereQuery::between_read(42, 1, 100).value();
    Rows before;
    {
        auto manager = redex::Redex::with_persistent_dir(dir.path);
        auto file = manager->open_file(name, cfg);
        ASSERT_TRUE(file) << file.error().to_string();
        for (int i = 0; i < 5; ++i) {
            const std::string p = "{\"i\":" + std::to_string(i) + "}";
            ASSERT_TRUE((*file)->append(std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size())));
        }
        auto reader = std::make_shared<RedexChainReader>();
        reader->register_chain(42, *file);
        EXPECT_EQ(reader->latest_seq(42), 4u);
        EXPECT_EQ(reader->read_at(42, 2)->as_string_view(), "{\"i\":2}");
        before = run(*LocalZereQueryExecutor::create(reader, false), query).value();
        ASSERT_TRUE((*file)->close());
    }
    EXPECT_EQ(seqs(before), (std::vector<uint64_t>{1, 2, 3, 4}));
    auto manager = redex::Redex::with_persistent_dir(dir.path);
    auto file = manager->open_file(name, cfg);
    ASSERT_TRUE(file);
    auto reader = std::make_shared<RedexChainReader>();
    reader->register_chain(42, *file);
    EXPECT_EQ(run(*LocalZereQueryExecutor::create(reader, false), query).value(), before);
    EXPECT_EQ(reader->read_at(43, 0), std::nullopt);
}

// A chain on a replicated channel, read on the members that did not write it: each opens the channel
// by name with no settings (the first open's replication stands) and reads what the leader appended.
TEST(ChainReaders, ReplicatedChannelReadOnTheOtherMembers) {
    auto rt = zere::node::test::make_runtime(4);
    redex::test::ScratchDir dirs[3];
    redex::test::MeshMember members[3];
    ASSERT_TRUE(redex::test::start_connected(members, *rt, 0xB4));
    redex::test::open_pinned(members, dirs, rt->handle(), "zeredb/chain");
    redex::test::MeshMember* leader = nullptr;
    ASSERT_TRUE(qel::test::eventually([&] { return (leader = redex::test::settled_leader(members)) != nullptr; }));
    for (int i = 0; i < 5; ++i) {
        const std::string p = "{\"i\":" + std::to_string(i) + "}";
        ASSERT_TRUE(leader->file->append(std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size())));
    }
    const auto query = ZereQuery::between_read(42, 1, 100).value();
    auto expected = std::make_shared<RedexChainReader>();
    expected->register_chain(42, leader->file);
    const Rows written = run(*LocalZereQueryExecutor::create(expected, false), query).value();
    ASSERT_EQ(seqs(written), (std::vector<uint64_t>{1, 2, 3, 4}));
    const auto name = *zere::channel::ChannelName::make("zeredb/chain");
    for (auto& m : members) {
        if (&m == leader) continue;
        auto file = m.redex->open_file(name, {});
        ASSERT_TRUE(file) << file.error().to_string();
        EXPECT_EQ(file->get(), m.file.get());
        auto reader = std::make_shared<RedexChainReader>();
        reader->register_chain(42, *file);
        EXPECT_TRUE(qel::test::eventually([&] { return reader->latest_seq(42) == std::optional<uint64_t>(4); }));
        EXPECT_EQ(run(*LocalZereQueryExecutor::create(reader, false), query).value(), written);
    }
    redex::test::close_members(members, rt->handle());
}

TEST(Errors, Texts) {
    struct Case {
        ZereDbError e;
        const char* text;
        const char* kind;
    } cases[] = {
        {ZereDbError::historical_range_unavailable(255, {5, 8}, {{0, 3}}),
         "no holder for chain 0xff seq range 5..8 (available: [0..3])", "historical_range_unavailable"},
        {ZereDbError::lineage_max_depth_exceeded(16, 4), "lineage walk for 0x10 exceeded max_depth=4",
         "lineage_max_depth_exceeded"},
        {ZereDbError::lineage_cycle_detected(1, 3), "lineage cycle detected starting at 0x1; cycle length=3",
         "lineage_cycle_detected"},
        {ZereDbError::join_memory_exceeded(268435456, "broadcast-hash"),
         "join memory exceeded threshold=268435456 bytes for broadcast-hash", "join_memory_exceeded"},
        {ZereDbError::query_budget_exceeded(BudgetKind::MaxBytesScanned, 9, 8),
         "query budget exceeded (MaxBytesScanned): used=9 limit=8", "query_budget_exceeded"},
        {ZereDbError::partial_result("r", 2), "partial result: r (2 rows)", "partial_result"},
        {ZereDbError::planner("x"), "planner error: x", "planner_error"},
        {ZereDbError::executor(0, "x"), "executor error on node 0x0: x", "executor_error"},
        {ZereDbError::executor(255, "x"), "executor error on node 0xff: x", "executor_error"},
        {ZereDbError::no_capable_holder(10, "gpu"), "no node holds chain 0xa matching the requirement: gpu",
         "no_capable_holder"},
        {ZereDbError::ambiguous_discovery(2, "p"), "discovered predicate is ambiguous (2 origins match): p",
         "ambiguous_discovery"},
        {ZereDbError::cancelled(), "query cancelled", "query_cancelled"},
        {ZereDbError::unauthorized(), "caller is not authorized to read one of the chains in this query",
         "unauthorized"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.to_string(), c.text);
        EXPECT_EQ(c.e.kind_name(), c.kind);
    }
}

class Executor : public ::testing::Test {
protected:
    void SetUp() override {
        reader_ = std::make_shared<CountingReader>();
        for (uint64_t s : {6, 2, 9, 4}) reader_->inner.append(1, s, text("{\"v\":" + std::to_string(s) + "}"));
        reader_->inner.append(2, 2, text("{}"));
        reader_->inner.append(2, 7, text("{}"));
    }
    std::shared_ptr<CountingReader> reader_;
};

TEST_F(Executor, Evaluation) {
    auto ex = LocalZereQueryExecutor::create(reader_, false);
    EXPECT_TRUE(run(*ex, ZereQuery::at_read(1, 3))->empty());
    EXPECT_TRUE(run(*ex, ZereQuery::at_read(9, 3))->empty());
    EXPECT_TRUE(run(*ex, ZereQuery::latest_read(9))->empty());
    EXPECT_EQ(seqs(*run(*ex, ZereQuery::latest_read(2))), (std::vector<uint64_t>{7}));
    EXPECT_EQ(seqs(*run(*ex, *ZereQuery::between_read(1, 2, 7))), (std::vector<uint64_t>{2, 4, 6}));
    EXPECT_FALSE(ZereQuery::between_read(1, 7, 7));
    EXPECT_FALSE(ZereQuery::window(ZereQuery::at_read(1, 1), 0));
    EXPECT_FALSE(ZereQuery::count(ZereQuery::at_read(1, 1), {"v"}));
    EXPECT_TRUE(ZereQuery::count(ZereQuery::at_read(1, 1), {"origin", "seq"}));

    auto multi = *ZereQuery::multi_read({2, 1}, 0, UINT64_MAX);
    auto rows = *run(*ex, multi);
    EXPECT_EQ(seqs(rows), (std::vector<uint64_t>{2, 7, 2, 4, 6, 9}));
    EXPECT_EQ(rows[0].origin, 2u);
    EXPECT_FALSE(ZereQuery::multi_read({}, 0, 1));
    EXPECT_FALSE(ZereQuery::multi_read(std::vector<uint64_t>(4097, 1), 0, 1));

    auto lineage = ZereQuery::lineage_emit(3, LineageDirection::Forward, {{5, 0, 9}, {7, 1, std::nullopt}});
    EXPECT_EQ(*run(*ex, lineage), (Rows{ResultRow{5, 9, {}}, ResultRow{7, 0, {}}}));
    EXPECT_EQ(*run(*ex, ZereQuery::filter(lineage, leaf::Equals{{TagAxis::Dataforts, "seq"}, "9"})),
              (Rows{ResultRow{5, 9, {}}}));
    EXPECT_TRUE(run(*ex, ZereQuery::filter(lineage, leaf::Exists{{TagAxis::Dataforts, "v"}}))->empty());
    EXPECT_TRUE(run(*ex, ZereQuery::lineage_emit(3, LineageDirection::Back, {}))->empty());

    // The first error ends everything: a failing left input never lets the right be read.
    const ZereQuery zero_window = ZereQuery::of(op::Window{ZereQuery::at_read(1, 2).root, WindowSpec{0}});
    reader_->calls = 0;
    auto join = ZereQuery::join(zero_window, *ZereQuery::between_read(2, 0, 10), "origin");
    auto failed = run(*ex, join);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "planner error: Window size must be >= 1");
    EXPECT_EQ(reader_->calls, 1);
    EXPECT_EQ(run(*ex, ZereQuery::of(op::Window{ZereQuery::at_read(5, 5).root, WindowSpec{0}})).error().kind_name(),
              "planner_error");
    auto nyi = ZereQuery::of(op::NotYetImplemented{"walk", zero_window.root});
    EXPECT_EQ(run(*ex, nyi).error().to_string(), "planner error: operator not yet implemented: walk");
    auto inner_nyi = ZereQuery::of(op::Window{nyi.root, WindowSpec{0}});
    EXPECT_EQ(run(*ex, inner_nyi).error().to_string(), "planner error: operator not yet implemented: walk");
}

TEST_F(Executor, StreamIdsAndCancel) {
    auto ex = LocalZereQueryExecutor::create(reader_, false);
    auto q = *ZereQuery::between_read(1, 0, 100);
    auto s1 = ex->execute(q);
    ASSERT_TRUE(s1);
    EXPECT_EQ(s1->query_id(), 1u);
    EXPECT_EQ(s1->size_hint(), 4u);
    ASSERT_TRUE(s1->next());
    EXPECT_EQ(s1->size_hint(), 3u);
    s1->cancel();
    int cancelled = 0;
    while (auto item = s1->next()) {
        ASSERT_FALSE(*item);
        EXPECT_EQ(item->error().kind_name(), "query_cancelled");
        ++cancelled;
    }
    EXPECT_EQ(cancelled, 3);
    EXPECT_EQ(ex->execute(q)->query_id(), 2u);
}

TEST_F(Executor, AwaitableDrawsFromTheSameCounter) {
    auto ex = LocalZereQueryExecutor::create(reader_, false);
    auto q = *ZereQuery::between_read(1, 0, 100);
    EXPECT_EQ(ex->execute(q)->query_id(), 1u);
    // The awaitable path draws from the same counter and runs on the blocking pool.
    auto runtime = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1});
    ASSERT_TRUE(runtime);
    auto s3 = rt::block_on(**runtime, ex->execute_async((*runtime)->handle(), q));
    ASSERT_TRUE(s3 && *s3);
    EXPECT_EQ((*s3)->query_id(), 2u);
    EXPECT_EQ((*s3)->size_hint(), 4u);
}

TEST_F(Executor, CacheServesRepeatsUntilExpiry) {
    auto clock = std::make_shared<rt::ManualClock>();
    auto ex = LocalZereQueryExecutor::create(reader_, true, ExecutorConfig{.clock = clock});
    auto q = *ZereQuery::between_read(1, 0, 100);
    auto first = *run(*ex, q);
    reader_->calls = 0;
    reader_->inner.append(1, 50, text("{}"));
    EXPECT_EQ(*run(*ex, q), first);  // served without reading: the new event is not seen
    EXPECT_EQ(reader_->calls, 0);
    clock->advance(std::chrono::seconds(5));
    EXPECT_EQ(run(*ex, q)->size(), first.size() + 1);
    EXPECT_EQ(reader_->calls, 1);

    // Bypass neither reads nor writes the cache.
    reader_->inner.append(1, 51, text("{}"));
    EXPECT_EQ(run(*ex, q, ExecuteOptions{.bypass_cache = true})->size(), first.size() + 2);
    EXPECT_EQ(run(*ex, q)->size(), first.size() + 1);

    // ttl 0 stores, and every lookup misses and removes.
    auto q2 = ZereQuery::latest_read(1);
    const ExecuteOptions zero{.cache_policy = CachePolicy::time_bound(0)};
    const size_t before = ex->cache()->len();
    reader_->calls = 0;
    run(*ex, q2, zero);
    EXPECT_EQ(ex->cache()->len(), before + 1);
    run(*ex, q2, zero);
    EXPECT_EQ(reader_->calls, 4);  // latest_seq and read_at, twice

    // Permanent outlives any time; TimeBound expires even when looked up with Permanent.
    auto q3 = ZereQuery::at_read(1, 2);
    run(*ex, q3, ExecuteOptions{.cache_policy = CachePolicy::permanent()});
    clock->advance(std::chrono::hours(1000));
    reader_->calls = 0;
    run(*ex, q3);
    EXPECT_EQ(reader_->calls, 0);
    auto q4 = ZereQuery::at_read(1, 4);
    run(*ex, q4);
    clock->advance(std::chrono::seconds(6));
    run(*ex, q4, ExecuteOptions{.cache_policy = CachePolicy::permanent()});
    EXPECT_EQ(reader_->calls, 2);
    EXPECT_EQ(CachePolicy::time_bound(-1), CachePolicy::time_bound(5));
    EXPECT_EQ(CachePolicy::time_bound(NAN), CachePolicy::time_bound(5));

    // A failing query leaves the cache as it was; an empty result is stored.
    const size_t entries = ex->cache()->len();
    const uint64_t bytes = ex->cache()->total_bytes();
    auto bad = ZereQuery::of(op::Window{q.root, WindowSpec{0}});
    EXPECT_FALSE(run(*ex, bad));
    EXPECT_FALSE(run(*ex, bad));
    EXPECT_EQ(ex->cache()->len(), entries);
    EXPECT_EQ(ex->cache()->total_bytes(), bytes);
    EXPECT_TRUE(run(*ex, ZereQuery::at_read(99, 1))->empty());
    EXPECT_EQ(ex->cache()->len(), entries + 1);
}

TEST(PlanCodec, GoldenEncodingAndDigest) {
    auto enc = encode_plan(ZereQuery::at_read(1, 2));
    ASSERT_TRUE(enc);
    EXPECT_EQ(hex(*enc), "00 01 02 00 00 00 00 00");
    // Oracle: CPython's hash(bytes) is SipHash-1-3 under a zero key with PYTHONHASHSEED=0, over the
    // 8-byte length and the encoding.
    EXPECT_EQ(plan_digest(ZereQuery::at_read(1, 2)), 0x9a8789589587d9f8ULL);

    // Every parameter takes part: watermark, percentile p, reserved words.
    auto a = *ZereQuery::between_read(1, 0, 10);
    auto b = *ZereQuery::between_read(2, 0, 10);
    auto j1 = ZereQuery::join(a, b, "k", JoinKind::Inner, JoinStrategy::HashBroadcast, {5, 0});
    auto j2 = ZereQuery::join(a, b, "k", JoinKind::Inner, JoinStrategy::HashBroadcast, {5, 1});
    EXPECT_NE(encode_plan(j1), encode_plan(j2));
    auto p1 = *ZereQuery::reduction(a, {ReductionKind::Kind::Percentile, 0.5}, "v");
    auto p2 = *ZereQuery::reduction(a, {ReductionKind::Kind::Percentile, 0.25}, "v");
    EXPECT_NE(plan_digest(p1), plan_digest(p2));
    auto r = a;
    r.reserved[1] = 1;
    EXPECT_NE(encode_plan(r), encode_plan(a));
    auto f = ZereQuery::filter(a, leaf::NumericInRange{{TagAxis::Dataforts, "v"}, 1, 2});
    EXPECT_EQ(hex(*encode_plan(f)),
              "03 01 01 00 0a 00 00 00 01 10 6e 75 6d 65 72 69 63 5f 69 6e 5f 72 61 6e 67 65 03 01 76 00 00 00 00 00 "
              "00 f0 3f 00 00 00 00 00 00 00 40 00 00 00 00 00 00");
}

TEST_F(Executor, CollidingDigestsKeepTheirOwnRows) {
    auto ex = LocalZereQueryExecutor::create(reader_, true,
                                             ExecutorConfig{.digest = [](std::span<const uint8_t>) { return 7u; }});
    auto q1 = ZereQuery::at_read(1, 2);
    auto q2 = ZereQuery::at_read(1, 4);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(seqs(*run(*ex, q1)), (std::vector<uint64_t>{2}));
        EXPECT_EQ(seqs(*run(*ex, q2)), (std::vector<uint64_t>{4}));
    }
}

TEST(ResultCache, EntryAndByteLimits) {
    QueryResultCache cache;
    auto entry = [](uint64_t size, uint8_t tag) {
        return CacheEntry{Rows{ResultRow{tag, 0, {}}}, 0, CachePolicy::permanent(), size, {tag}};
    };
    const std::vector<uint8_t> plan0{0};
    for (uint64_t i = 0; i < 1024; ++i) cache.put({i, 0}, entry(1, 0));
    EXPECT_TRUE(cache.get({0, 0}, plan0));  // a hit counts as use: key 1 is now the oldest
    cache.put({1024, 0}, entry(1, 0));
    EXPECT_EQ(cache.len(), 1024u);
    EXPECT_FALSE(cache.get({1, 0}, plan0));
    EXPECT_TRUE(cache.get({0, 0}, plan0));
    EXPECT_FALSE(cache.get({0, 1}, plan0));                    // another scope
    EXPECT_FALSE(cache.get({0, 0}, std::vector<uint8_t>{1}));  // another plan

    // One byte over the limit is refused and disturbs nothing; exactly the limit evicts the rest.
    cache.put({5000, 0}, entry(268'435'457, 0));
    EXPECT_EQ(cache.len(), 1024u);
    cache.put({0, 0}, entry(268'435'457, 0));
    EXPECT_TRUE(cache.get({0, 0}, plan0));
    cache.put({6000, 0}, entry(268'435'456, 0));
    EXPECT_EQ(cache.len(), 1u);
    EXPECT_EQ(cache.total_bytes(), 268'435'456u);
    EXPECT_TRUE(cache.get({6000, 0}, plan0));
    cache.clear();
    EXPECT_TRUE(cache.is_empty());
}

TEST_F(Executor, Authorisation) {
    auto grants = std::make_shared<ChainGrants>();
    grants->grant(100, 1);
    auto ex = LocalZereQueryExecutor::create(reader_, true, ExecutorConfig{.access = grants});
    auto q = *ZereQuery::between_read(1, 0, 100);
    EXPECT_EQ(run(*ex, q, ExecuteOptions{.caller = 100})->size(), 4u);
    reader_->calls = 0;
    for (auto caller : {std::optional<uint64_t>{200}, std::optional<uint64_t>{}}) {
        auto refused = run(*ex, q, ExecuteOptions{.caller = caller});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind_name(), "unauthorized");
    }
    // Its own chain, and a join naming a refused chain on either side.
    EXPECT_TRUE(run(*ex, ZereQuery::at_read(200, 1), ExecuteOptions{.caller = 200}));
    EXPECT_FALSE(run(*ex, ZereQuery::join(ZereQuery::at_read(200, 1), q, "origin"), ExecuteOptions{.caller = 200}));
    EXPECT_FALSE(run(*ex, *ZereQuery::multi_read({200, 1}, 0, 5), ExecuteOptions{.caller = 200}));
    EXPECT_EQ(reader_->calls, 1);  // only caller 200's own read
    grants->revoke(100, 1);
    EXPECT_EQ(run(*ex, q, ExecuteOptions{.caller = 100}).error().kind_name(), "unauthorized");
}

ZereQuery nested_windows(int levels) {
    ZereQuery q = ZereQuery::at_read(1, 2);
    for (int i = 1; i < levels; ++i) q = *ZereQuery::window(q, 1);
    return q;
}

TEST_F(Executor, PlanLimits) {
    auto ex = LocalZereQueryExecutor::create(reader_, true);
    EXPECT_TRUE(run(*ex, nested_windows(64)));
    reader_->calls = 0;
    auto deep = run(*ex, nested_windows(65));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().to_string(), "planner error: plan is deeper than 64 levels");
    EXPECT_EQ(reader_->calls, 0);

    ZereQuery wide = ZereQuery::at_read(1, 2);
    std::vector<ZereQuery> level{wide};
    auto big = ZereQuery::join(wide, wide, "origin");
    for (int i = 0; i < 12; ++i) big = ZereQuery::join(big, big, "origin");  // 2^13 leaves, shared
    EXPECT_EQ(run(*ex, big).error().to_string(), "planner error: plan has more than 4096 operator nodes");
    EXPECT_EQ(reader_->calls, 0);

    // 40 and-nodes each listing the previous twice expand far beyond the predicate bound.
    PredicateWire w;
    w.nodes.push_back(leaf::MetadataExists{"v"});
    for (uint32_t i = 1; i <= 40; ++i) w.nodes.push_back(wire_node::And{{i - 1, i - 1}});
    w.root_idx = 40;
    auto err = run(*ex, ZereQuery::filter_wire(ZereQuery::at_read(1, 2), w));
    ASSERT_FALSE(err);
    EXPECT_TRUE(err.error().to_string().starts_with("planner error: Filter predicate rebuild failed: TooLarge {"))
        << err.error().to_string();
    EXPECT_EQ(ZereQuery::of(op::AggregateCount{wide.root, JoinKeyMode::named("v")}).root->op.index(), 5u);
    EXPECT_FALSE(run(*ex, ZereQuery::of(op::AggregateCount{wide.root, JoinKeyMode::named("v")})));
}

// A plan built by hand far deeper than execution allows is refused before any read and released
// without one stack frame per level; a subtree still held elsewhere survives the release intact.
TEST_F(Executor, VeryDeepPlanIsRefusedAndReleased) {
    auto ex = LocalZereQueryExecutor::create(reader_, true);
    ZereQuery shared = *ZereQuery::window(ZereQuery::at_read(1, 2), 3);
    std::weak_ptr<const OperatorNode> shared_leaf = std::get<op::Window>(shared.root->op).input;
    ZereQuery q = ZereQuery::at_read(1, 2);
    std::weak_ptr<const OperatorNode> bottom = q.root;
    // Every unary kind and both sides of a join, 300,000 levels.
    for (int i = 0; i < 300'000; ++i) {
        switch (i % 4) {
            case 0: q = *ZereQuery::window(q, 1); break;
            case 1: q = ZereQuery::filter(q, leaf::Exists{{TagAxis::Dataforts, "v"}}); break;
            case 2: q = ZereQuery::join(q, shared, "origin"); break;
            case 3: q = ZereQuery::join(shared, q, "seq"); break;
        }
    }
    reader_->calls = 0;
    auto refused = run(*ex, q);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ZereDbError::Kind::PlannerError);
    EXPECT_EQ(reader_->calls, 0);
    ASSERT_FALSE(bottom.expired());
    q = ZereQuery::at_read(1, 2);  // the only owner of the deep chain lets go
    EXPECT_TRUE(bottom.expired());
    ASSERT_FALSE(shared_leaf.expired());
    EXPECT_EQ(std::get<op::Window>(shared.root->op).spec.size, 3u);
    EXPECT_TRUE(run(*ex, shared));
    shared = ZereQuery::at_read(1, 2);
    EXPECT_TRUE(shared_leaf.expired());
}

TEST(ExecutorLimits, RowsBytesTimeAndCancel) {
    auto reader = std::make_shared<InMemoryChainReader>();
    for (uint64_t i = 0; i < 3000; ++i) {
        reader->append(1, i, text("{\"k\":1}"));
        reader->append(2, i, text("{\"k\":1}"));
    }
    const std::string kib(1024, 'x');
    for (uint64_t i = 0; i < 2048; ++i) reader->append(3, i, text("\"" + kib + "\""));
    auto clock = std::make_shared<rt::ManualClock>();
    auto ex = LocalZereQueryExecutor::create(reader, true, ExecutorConfig{.clock = clock});

    ExecuteOptions lowered;
    lowered.limits.max_rows = 1'000'000;
    lowered.limits.max_bytes_scanned = 1 << 20;
    auto cross = ZereQuery::join(*ZereQuery::between_read(1, 0, 3000), *ZereQuery::between_read(2, 0, 3000), "k");
    lowered.limits.max_bytes_scanned = 1ULL << 40;
    auto rows = run(*ex, cross, lowered);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().to_string(), "query budget exceeded (MaxRows): used=1000001 limit=1000000");
    lowered.limits.max_bytes_scanned = 1 << 20;
    auto windows = run(*ex, *ZereQuery::window(*ZereQuery::between_read(3, 0, 5000), 100), lowered);
    ASSERT_FALSE(windows);
    EXPECT_TRUE(windows.error().to_string().starts_with("query budget exceeded (MaxBytesScanned): used="));
    EXPECT_TRUE(ex->cache()->is_empty());

    // A reader that stalls past the time limit; the limit is checked before the next step.
    class SlowReader final : public ChainReader {
    public:
        SlowReader(std::shared_ptr<InMemoryChainReader> inner, std::function<void()> during)
            : inner_(std::move(inner)), during_(std::move(during)) {}
        std::optional<Bytes> read_at(uint64_t o, uint64_t s) const override { return inner_->read_at(o, s); }
        std::optional<uint64_t> latest_seq(uint64_t o) const override { return inner_->latest_seq(o); }
        std::vector<ChainEvent> read_range(uint64_t o, uint64_t a, uint64_t b) const override {
            during_();
            return inner_->read_range(o, a, b);
        }

    private:
        std::shared_ptr<InMemoryChainReader> inner_;
        std::function<void()> during_;
    };
    auto slow = LocalZereQueryExecutor::create(
        std::make_shared<SlowReader>(reader, [&] { clock->advance(std::chrono::milliseconds(30'001)); }), true,
        ExecutorConfig{.clock = clock});
    auto timed = run(*slow, *ZereQuery::count(*ZereQuery::between_read(1, 0, 3000)));
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error().to_string(), "query budget exceeded (MaxDuration): used=30001 limit=30000");
    EXPECT_TRUE(slow->cache()->is_empty());

    // A cancel from another thread, made while the query is running, ends it at the next check.
    std::mutex m;
    std::condition_variable cv;
    bool reading = false;
    auto token = std::make_shared<CancelToken>();
    auto blocking = LocalZereQueryExecutor::create(std::make_shared<SlowReader>(
                                                       reader,
                                                       [&] {
        {
            std::lock_guard l(m);
            reading = true;
        }
        cv.notify_all();
        for (int i = 0; i < 10000 && !token->is_cancelled(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a slow handler, ended by its cancellation
                                                       }),
                                                   true);
    std::thread canceller([&] {
        std::unique_lock l(m);
        cv.wait(l, [&] { return reading; });
        token->cancel();
    });
    auto cancelled = run(*blocking, cross, ExecuteOptions{.cancel = token});
    canceller.join();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind_name(), "query_cancelled");
    EXPECT_TRUE(blocking->cache()->is_empty());
}

}  // namespace
}  // namespace qel::zeredb
