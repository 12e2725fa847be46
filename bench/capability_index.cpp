// Capability queries through the index (postings, then the filter on each candidate) beside a scan
// that tests the filter on every entry, over 10,000 and 16,384 indexed nodes (the index's cap: a
// larger fixture would leave the index holding fewer nodes than the scan), in the same run. Cases: one
// tag (1% of nodes), two tags (1%), a group of three models (6%), a GPU vendor (33%) and the empty
// filter (every node). The index is unchanged between queries, as between the announcement
// refreshes of a settled mesh (a refresh that keeps its tags leaves the postings as they are).
// Prints `RATIO capability_index/<case>/<n> <index queries/s / scan queries/s>`.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ratio.hpp"
#include "runtime/node_clock.hpp"
#include "zere/folds/capability_queries.hpp"
#include "zere/folds/sweeper.hpp"

namespace {

using namespace qel;
using namespace qel::zere;
using namespace qel::zere::capability;

struct Fixture {
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<folds::CapabilityFold> fold =
        folds::make_fold<folds::CapabilityState, folds::TagPostings>(nullptr, clock);
    // The scan's material: each node's id and parsed tags, as a plain vector (no locks, no hashing).
    std::vector<std::pair<uint64_t, TagSet>> scan;

    explicit Fixture(size_t n) {
        scan.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            folds::CapabilityIndexEntry r;
            r.envelope.kind = 1;
            r.envelope.node_id = 1000 + i * 7;
            r.envelope.seq = 1;
            r.envelope.ttl_secs = 3600;
            auto& tags = r.payload.tags;
            tags = {"plain." + std::to_string(i % 100),
                    "tier:" + std::to_string(i % 10),
                    "zone:" + std::to_string(i % 10 + (i / 10) % 10),
                    "hardware.memory_gb=" + std::to_string(8 << (i % 5)),
                    "software.model.0.id=m" + std::to_string(i % 50),
                    "software.model.0.context_length=8192",
                    "software.os=linux",
                    "hardware.cpu_cores=16"};
            if (i % 3 != 2) {
                tags.push_back("hardware.gpu");
                tags.push_back(i % 3 == 0 ? "hardware.gpu.vendor=nvidia" : "hardware.gpu.vendor=amd");
                tags.push_back("hardware.gpu.vram_gb=24");
            }
            std::sort(tags.begin(), tags.end());
            TagSet set;
            for (const auto& t : tags) set.insert(*Tag::parse(t));
            scan.emplace_back(r.envelope.node_id, std::move(set));
            // Both sides must hold the same nodes, or the comparison says nothing.
            const auto applied = folds::CapabilityIndex::upsert(*fold, std::move(r));
            if (!applied || *applied != folds::FoldApplyOutcome::Inserted) {
                std::fprintf(stderr, "capability_index: the index refused node %zu of the fixture\n", i);
                std::abort();
            }
        }
    }
};

Fixture& fixture(size_t n) {
    static std::map<size_t, std::unique_ptr<Fixture>> made;
    auto& f = made[n];
    if (!f) f = std::make_unique<Fixture>(n);
    return *f;
}

const std::vector<std::pair<std::string, CapabilityFilter>>& cases() {
    static const std::vector<std::pair<std::string, CapabilityFilter>> c = [] {
        std::vector<std::pair<std::string, CapabilityFilter>> v;
        CapabilityFilter one;
        one.require_tags = {"plain.42"};
        v.emplace_back("one_tag", one);
        CapabilityFilter two;
        two.require_tags = {"tier:3", "zone:5"};
        v.emplace_back("two_tags", two);
        CapabilityFilter models;
        models.require_models = {"m1", "m2", "m3"};
        v.emplace_back("model_group", models);
        CapabilityFilter vendor;
        vendor.gpu_vendor = GpuVendor::Nvidia;
        v.emplace_back("gpu_vendor", vendor);
        v.emplace_back("empty", CapabilityFilter{});
        return v;
    }();
    return c;
}

void BM_Index(benchmark::State& state, size_t n, const CapabilityFilter& filter) {
    Fixture& f = fixture(n);
    size_t found = 0;
    for (auto _ : state) {
        auto ids = query(*f.fold, filter);
        found = ids.size();
        benchmark::DoNotOptimize(ids.data());
    }
    state.counters["matches"] = static_cast<double>(found);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_Scan(benchmark::State& state, size_t n, const CapabilityFilter& filter) {
    Fixture& f = fixture(n);
    size_t found = 0;
    for (auto _ : state) {
        std::vector<uint64_t> ids;
        for (const auto& [id, tags] : f.scan)
            if (filter.matches_tags(tags)) ids.push_back(id);
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        found = ids.size();
        benchmark::DoNotOptimize(ids.data());
    }
    state.counters["matches"] = static_cast<double>(found);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

int main(int argc, char** argv) {
    qel::bench::RatioReporter reporter;
    for (size_t n : {size_t{10'000}, folds::kCapabilityMaxEntries}) {
        for (const auto& [name, filter] : cases()) {
            const std::string suffix = name + "/" + std::to_string(n);
            const CapabilityFilter* f = &filter;
            benchmark::RegisterBenchmark(("BM_Index/" + suffix).c_str(), [n, f](benchmark::State& s) {
                BM_Index(s, n, *f);
            })->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("BM_Scan/" + suffix).c_str(), [n, f](benchmark::State& s) {
                BM_Scan(s, n, *f);
            })->Unit(benchmark::kMicrosecond);
            reporter.compare({"capability_index/" + suffix, "BM_Index/" + suffix, "BM_Scan/" + suffix, "queries/s"});
        }
    }
    return qel::bench::run_with(argc, argv, reporter, [] {});
}
