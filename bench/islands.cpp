// Island matching over 10,000 capability index entries (one per host) and 10,000 islands (one per
// host): match_islands, which selects hosts from the tag postings and then scans the island table,
// beside a brute-force scan of the same data in the same run (every index entry's tag list searched,
// then every island filtered and sorted). Criteria: hosts carrying "gpu" and "cuda" (1 host in 20),
// islands holding "llama" with load at most 0.5. Prints `RATIO islands/match <ours / brute force>`.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ratio.hpp"
#include "runtime/node_clock.hpp"
#include "zere/folds/capability_index.hpp"
#include "zere/folds/island_folds.hpp"
#include "zere/folds/island_topology.hpp"
#include "zere/islands/matching.hpp"

namespace {

using namespace qel;
using namespace qel::zere;
using namespace qel::zere::islands;

constexpr uint64_t kHosts = 10'000;

struct Fixture {
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<folds::CapabilityFold> index =
        folds::make_fold<folds::CapabilityState, folds::TagPostings>(nullptr, clock);
    std::shared_ptr<folds::TopologyFold> topology =
        folds::make_island_fold<folds::TopologyState64>(nullptr, clock, index->parts().watch);
    ExcludedHosts excluded;
    IslandCriteria criteria;

    Fixture() {
        for (uint64_t h = 1; h <= kHosts; ++h) {
            folds::FoldEnvelope e;
            e.kind = 1;
            e.node_id = h;
            e.seq = 1;
            folds::CapabilityRecord c;
            c.tags = {"os:linux", "arch:x86_64", "mem:" + std::to_string(h % 7)};
            if (h % 4 == 0) c.tags.push_back("gpu");
            if (h % 5 == 0) c.tags.push_back("cuda");
            c.region = h % 2 ? "eu" : "us";
            (void)folds::CapabilityIndex::upsert(*index, {e, std::move(c), std::vector<uint8_t>(64, 1)});
            e.kind = 4;
            folds::IslandTopology t{
                h, {1, 2, 3}, h, {h % 3 ? "llama" : "mistral", "fp16"}, static_cast<float>(h % 100) / 100.0f, 1000};
            (void)apply_topology_record(*topology, {e, std::move(t), std::vector<uint8_t>(64, 1)});
        }
        criteria.tags_all = {"gpu", "cuda"};
        criteria.require_all = {"llama"};
        criteria.max_load = 0.5f;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_MatchIslands(benchmark::State& state) {
    auto& f = fixture();
    size_t found = 0;
    for (auto _ : state) {
        auto ids = match_islands(*f.index, *f.topology, f.excluded, f.criteria);
        found = ids.size();
        benchmark::DoNotOptimize(ids);
    }
    state.counters["islands"] = static_cast<double>(found);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_MatchIslands);

// The same answer without postings: each entry's tags searched, each island checked, then sorted.
void BM_MatchBruteForceReference(benchmark::State& state) {
    auto& f = fixture();
    size_t found = 0;
    for (auto _ : state) {
        HostSet hosts;
        {
            const auto& st = f.index->state();
            std::shared_lock lock(st.mu);
            for (const auto& [key, entry] : st.entries) {
                const auto& tags = entry.content.tags;
                bool all = true;
                for (const auto& want : f.criteria.tags_all)
                    all = all && std::find(tags.begin(), tags.end(), want) != tags.end();
                if (all) hosts.insert(key.publisher);
            }
        }
        std::vector<std::pair<float, uint64_t>> kept;
        {
            const auto& st = f.topology->state();
            std::shared_lock lock(st.mu);
            for (const auto& [id, entry] : st.entries) {
                const auto& t = entry.topology;
                if (!hosts.contains(t.host) || t.load > *f.criteria.max_load) continue;
                bool all = true;
                for (const auto& want : f.criteria.require_all)
                    all = all && std::find(t.capabilities.begin(), t.capabilities.end(), want) != t.capabilities.end();
                if (all) kept.emplace_back(t.load, t.id);
            }
        }
        std::sort(kept.begin(), kept.end());
        std::vector<uint64_t> ids;
        ids.reserve(kept.size());
        for (const auto& k : kept) ids.push_back(k.second);
        found = ids.size();
        benchmark::DoNotOptimize(ids);
    }
    state.counters["islands"] = static_cast<double>(found);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_MatchBruteForceReference);

}  // namespace

int main(int argc, char** argv) {
    qel::bench::RatioReporter reporter;
    reporter.compare({"islands/match", "BM_MatchIslands", "BM_MatchBruteForceReference", "matches/s"});
    return qel::bench::run_with(argc, argv, reporter, [] {});
}
