// Planned queries over one million events, beside SQLite doing the same work in the same run.
//
// Events i = 0..999,999 sit at origin 1 + i/62,500 (16 chains) and seq i%62,500, payload
// {"n":i%100,"v":(i%1000)/8,"s":"k<i%7>"}. The query reads all 16 chains, keeps n >= 40 and sums v per
// origin:
//
//   ours     MultiRead(1..16, [0, 2^64-1)) -> Filter NumericAtLeast n 40 -> Sum v by origin, evaluated
//            without the result cache
//   SQLite   an in-memory table ev(origin, seq, payload TEXT, PRIMARY KEY(origin, seq)) WITHOUT ROWID,
//            loaded before timing, and the prepared statement
//            SELECT origin, sum(json_extract(payload,'$.v')) FROM ev
//            WHERE json_extract(payload,'$.n') >= 40 GROUP BY origin
//
// Both results are checked equal before anything is timed. Also measured: the same query served from
// the result cache against the same query missing it (a fresh executor with its cache each time).
// Prints `RATIO zeredb/filter_groupby_1M` (SQLite's time / ours) and `RATIO zeredb/cache_hit` (miss
// time / hit time).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ratio.hpp"
#include "zeredb/aggregate.hpp"
#include "zeredb/chain_reader.hpp"
#include "zeredb/executor.hpp"
#include "zeredb/query.hpp"

namespace {

using namespace qel::zeredb;
using qel::zere::capability::TagAxis;
namespace leaf = qel::zere::predicate::leaf;

constexpr uint64_t kEvents = 1'000'000;
constexpr uint64_t kPerChain = 62'500;
constexpr uint64_t kChains = kEvents / kPerChain;

std::string payload_of(uint64_t i) {
    return "{\"n\":" + std::to_string(i % 100) + ",\"v\":" + std::to_string((i % 1000) / 8) + ",\"s\":\"k" +
           std::to_string(i % 7) + "\"}";
}

std::shared_ptr<InMemoryChainReader> reader() {
    static const std::shared_ptr<InMemoryChainReader> made = [] {
        auto r = std::make_shared<InMemoryChainReader>();
        for (uint64_t i = 0; i < kEvents; ++i) {
            const std::string p = payload_of(i);
            r->append(1 + i / kPerChain, i % kPerChain, qel::Bytes::copy_from(std::string_view(p)));
        }
        return r;
    }();
    return made;
}

ZereQuery query() {
    std::vector<uint64_t> origins;
    for (uint64_t o = 1; o <= kChains; ++o) origins.push_back(o);
    auto read = ZereQuery::multi_read(std::move(origins), 0, UINT64_MAX);
    auto kept = ZereQuery::filter(*read, leaf::NumericAtLeast{{TagAxis::Dataforts, "n"}, 40});
    return *ZereQuery::numeric(kept, NumericKind::Sum, "v", {"origin"});
}

// origin -> sum, from our result rows.
std::map<uint64_t, double> sums_of(const Rows& rows) {
    std::map<uint64_t, double> out;
    for (const auto& r : rows) {
        auto p = AggregateRowPayload::decode(r.payload.span());
        if (!p || !p->group || !p->value.value) {
            std::fprintf(stderr, "zeredb: unexpected result row\n");
            std::abort();
        }
        out[p->group->origin] = *p->value.value;
    }
    return out;
}

Rows run(const LocalZereQueryExecutor& ex, const ZereQuery& q, const ExecuteOptions& options) {
    auto stream = ex.execute(q, options);
    if (!stream) {
        std::fprintf(stderr, "zeredb: %s\n", stream.error().to_string().c_str());
        std::abort();
    }
    auto rows = drain(std::move(*stream));
    if (!rows) std::abort();
    return std::move(*rows);
}

// ---- SQLite

struct Sqlite {
    sqlite3* db = nullptr;
    sqlite3_stmt* select = nullptr;

    Sqlite() {
        check(sqlite3_open(":memory:", &db));
        check(sqlite3_exec(db,
                           "CREATE TABLE ev(origin INTEGER, seq INTEGER, payload TEXT, PRIMARY KEY(origin, seq)) "
                           "WITHOUT ROWID",
                           nullptr, nullptr, nullptr));
        check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr));
        sqlite3_stmt* insert = nullptr;
        check(sqlite3_prepare_v2(db, "INSERT INTO ev VALUES (?, ?, ?)", -1, &insert, nullptr));
        for (uint64_t i = 0; i < kEvents; ++i) {
            const std::string p = payload_of(i);
            sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(1 + i / kPerChain));
            sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(i % kPerChain));
            sqlite3_bind_text(insert, 3, p.data(), static_cast<int>(p.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(insert) != SQLITE_DONE) fail();
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
        check(sqlite3_prepare_v2(db,
                                 "SELECT origin, sum(json_extract(payload,'$.v')) FROM ev "
                                 "WHERE json_extract(payload,'$.n') >= 40 GROUP BY origin",
                                 -1, &select, nullptr));
    }
    ~Sqlite() {
        sqlite3_finalize(select);
        sqlite3_close(db);
    }

    std::map<uint64_t, double> run() {
        std::map<uint64_t, double> out;
        int rc;
        while ((rc = sqlite3_step(select)) == SQLITE_ROW)
            out[static_cast<uint64_t>(sqlite3_column_int64(select, 0))] = sqlite3_column_double(select, 1);
        if (rc != SQLITE_DONE) fail();
        sqlite3_reset(select);
        return out;
    }

    void check(int rc) {
        if (rc != SQLITE_OK) fail();
    }
    [[noreturn]] void fail() {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::abort();
    }
};

Sqlite& sqlite() {
    static Sqlite s;
    return s;
}

// Both sides must give the same sums, or the comparison says nothing.
void check_equal_results() {
    static const bool checked = [] {
        auto ex = LocalZereQueryExecutor::create(reader(), false);
        const auto ours = sums_of(run(*ex, query(), {}));
        const auto theirs = sqlite().run();
        if (ours != theirs || ours.size() != kChains) {
            std::fprintf(stderr, "zeredb: %zu groups, SQLite %zu, or different sums\n", ours.size(), theirs.size());
            std::abort();
        }
        return true;
    }();
    (void)checked;
}

void BM_FilterGroupBy(benchmark::State& state) {
    check_equal_results();
    auto ex = LocalZereQueryExecutor::create(reader(), false);
    const ZereQuery q = query();
    size_t groups = 0;
    for (auto _ : state) {
        groups = run(*ex, q, {}).size();
        benchmark::DoNotOptimize(groups);
    }
    state.counters["groups"] = static_cast<double>(groups);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEvents));
}

void BM_SqliteFilterGroupBy(benchmark::State& state) {
    check_equal_results();
    size_t groups = 0;
    for (auto _ : state) {
        groups = sqlite().run().size();
        benchmark::DoNotOptimize(groups);
    }
    state.counters["groups"] = static_cast<double>(groups);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEvents));
}

// A cache miss: a fresh executor with an empty cache evaluates the query and stores its rows.
void BM_CacheMiss(benchmark::State& state) {
    check_equal_results();
    const ZereQuery q = query();
    ExecuteOptions options;
    options.cache_policy = CachePolicy::permanent();
    for (auto _ : state) {
        auto ex = LocalZereQueryExecutor::create(reader(), true);
        benchmark::DoNotOptimize(run(*ex, q, options).size());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// A cache hit: the plan encoded and digested, the entry found, its rows handed out.
void BM_CacheHit(benchmark::State& state) {
    check_equal_results();
    const ZereQuery q = query();
    ExecuteOptions options;
    options.cache_policy = CachePolicy::permanent();
    auto ex = LocalZereQueryExecutor::create(reader(), true);
    (void)run(*ex, q, options);
    for (auto _ : state) benchmark::DoNotOptimize(run(*ex, q, options).size());
    if (ex->cache()->len() != 1) state.SkipWithError("the query was not served from the cache");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_FilterGroupBy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SqliteFilterGroupBy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CacheMiss)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CacheHit)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    qel::bench::RatioReporter reporter;
    reporter.compare({"zeredb/filter_groupby_1M", "BM_FilterGroupBy/real_time", "BM_SqliteFilterGroupBy/real_time",
                      "events/s", "items_per_second", 1.0});
    reporter.compare({"zeredb/cache_hit", "BM_CacheHit/real_time", "BM_CacheMiss/real_time", "queries/s",
                      "items_per_second", 1000.0});
    return qel::bench::run_with(argc, argv, reporter, [] {});
}
