// Limits a caller cannot raise past what the engine can carry: the plan depth has a fixed ceiling, and
// joins, windows and aggregates are charged against the join memory limit as they build, so a query
// over its budget stops near the budget (peak memory watched from a sampling thread).

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <thread>

#include "support.hpp"
#include "support/rss.hpp"
#include "zeredb/executor.hpp"

namespace qel::zeredb {
namespace ceiling_tests {

using test::text;
using namespace zere::predicate;
using zere::capability::TagAxis;

DbResult<Rows> run_query(const LocalZereQueryExecutor& ex, const ZereQuery& q, const ExecuteOptions& o = {}) {
    auto s = ex.execute(q, o);
    if (!s) return std::unexpected(s.error());
    return drain(std::move(*s));
}

ExecuteOptions raised() {
    ExecuteOptions o;
    o.limits.max_plan_depth = 10'000'000;
    o.limits.max_plan_nodes = 10'000'000;
    o.limits.max_rows = UINT64_MAX;
    o.limits.max_bytes_scanned = UINT64_MAX;
    o.limits.max_duration_ms = 3'600'000;
    return o;
}

TEST(ZereDbCeilings, PlanDepthHasAFixedCeiling) {
    auto reader = std::make_shared<test::CountingReader>();
    reader->inner.append(1, 2, text("{\"v\":1}"));
    auto ex = LocalZereQueryExecutor::create(reader, true);
    struct Case {
        int levels;
        bool runs;
    };
    for (const Case c : {Case{1'000, true}, Case{1'024, true}, Case{1'025, false}, Case{1'000'000, false}}) {
        SCOPED_TRACE(c.levels);
        ZereQuery q = ZereQuery::at_read(1, 2);
        for (int i = 1; i < c.levels; ++i) q = ZereQuery::filter(q, leaf::Exists{{TagAxis::Dataforts, "v"}});
        reader->calls = 0;
        auto r = run_query(*ex, q, raised());
        if (c.runs) {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(r->size(), 1u);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, ZereDbError::Kind::PlannerError);
            EXPECT_NE(r.error().to_string().find("plan is deeper than 1024 levels"), std::string::npos)
                << r.error().to_string();
            EXPECT_EQ(reader->calls, 0);
        }
    }
}

// Peak resident growth while `fn` runs, in bytes.
template <class Fn>
uint64_t peak_growth(Fn&& fn) {
    ::malloc_trim(0);  // what earlier tests freed goes back first, so growth is this run's own
    const uint64_t before = ::qel::test::rss_kib();
    std::atomic<bool> done{false};
    std::atomic<uint64_t> peak{before};
    std::thread sampler([&] {
        while (!done.load()) {
            const uint64_t now = ::qel::test::rss_kib();
            if (now > peak.load()) peak.store(now);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the sampling step
        }
    });
    fn();
    done = true;
    sampler.join();
    return (peak.load() - before) * 1024;
}

TEST(ZereDbCeilings, ABillionPairJoinStopsNearTheJoinLimit) {
    auto reader = std::make_shared<InMemoryChainReader>();
    constexpr uint64_t kSide = 31'623;  // 31,623^2 > 10^9 pairs, all of one key
    for (uint64_t i = 0; i < kSide; ++i) {
        reader->append(1, i, text("{\"k\":1}"));
        reader->append(2, i, text("{\"k\":1}"));
    }
    auto ex = LocalZereQueryExecutor::create(reader, false);
    const uint64_t limit = QueryLimits{}.join_memory_bytes;
    for (auto strategy : {JoinStrategy::HashBroadcast, JoinStrategy::SortMerge}) {
        SCOPED_TRACE(static_cast<int>(strategy));
        auto q = ZereQuery::join(*ZereQuery::between_read(1, 0, kSide), *ZereQuery::between_read(2, 0, kSide), "k",
                                 JoinKind::Inner, strategy);
        DbResult<Rows> r;
        const uint64_t grew = peak_growth([&] { r = run_query(*ex, q, raised()); });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ZereDbError::Kind::JoinMemoryExceeded) << r.error().to_string();
        EXPECT_LT(grew, 2 * limit) << "peak growth " << grew / (1 << 20) << " MiB";
        std::printf("join of %llu pairs (%s): stopped after a peak growth of %llu MiB (limit %llu MiB)\n",
                    static_cast<unsigned long long>(kSide) * kSide,
                    strategy == JoinStrategy::SortMerge ? "sort-merge" : "broadcast-hash",
                    static_cast<unsigned long long>(grew >> 20), static_cast<unsigned long long>(limit >> 20));
    }
}

TEST(ZereDbCeilings, WindowsAndGroupKeysAreCharged) {
    auto reader = std::make_shared<InMemoryChainReader>();
    const std::string kib(1024, 'x');
    for (uint64_t i = 0; i < 4096; ++i) reader->append(3, i, text("{\"k\":\"" + std::to_string(i) + kib + "\"}"));
    auto ex = LocalZereQueryExecutor::create(reader, false);
    ExecuteOptions small = raised();
    small.limits.join_memory_bytes = 1 << 20;  // the chain holds about 4 MiB
    auto windows = run_query(*ex, *ZereQuery::window(*ZereQuery::between_read(3, 0, 4096), 16), small);
    ASSERT_FALSE(windows);
    EXPECT_EQ(windows.error().kind, ZereDbError::Kind::JoinMemoryExceeded) << windows.error().to_string();
    auto distinct = run_query(*ex, *ZereQuery::distinct(*ZereQuery::between_read(3, 0, 4096), "k"), small);
    ASSERT_FALSE(distinct);
    EXPECT_EQ(distinct.error().kind, ZereDbError::Kind::JoinMemoryExceeded) << distinct.error().to_string();
    // Within the limit both run.
    small.limits.join_memory_bytes = 64 << 20;
    EXPECT_TRUE(run_query(*ex, *ZereQuery::window(*ZereQuery::between_read(3, 0, 4096), 16), small));
    EXPECT_TRUE(run_query(*ex, *ZereQuery::distinct(*ZereQuery::between_read(3, 0, 4096), "k"), small));
}

}  // namespace ceiling_tests
}  // namespace qel::zeredb
