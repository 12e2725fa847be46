// Fold aggregation: nodes counted per GPU vendor (group by tag value hardware/gpu.vendor, aggregation
// count) over a capability fold of 10,000 entries, beside the loop a caller would write by hand for the
// same question (prefix test on each tag text, the values of one entry made unique, a hash map of
// counts, rows sorted) in the same run, twice: over the fold's own entries under its read lock (what
// the generic aggregation costs over the hand-written loop: `RATIO fold/aggregate`), and over a compact
// copy of the tag texts made in entry order (which adds what the index's memory layout costs:
// `RATIO fold/aggregate_copy`). The ranking of the same entries by region is reported too. Every side
// must produce the same rows, or the program stops.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ratio.hpp"
#include "runtime/node_clock.hpp"
#include "zere/folds/aggregate.hpp"
#include "zere/folds/capacity.hpp"
#include "zere/folds/sweeper.hpp"

namespace {

using namespace qel;
using namespace qel::zere;

constexpr size_t kEntries = 10'000;

struct Fixture {
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<folds::CapabilityFold> fold =
        folds::make_fold<folds::CapabilityState, folds::TagPostings>(nullptr, clock);
    // The scan's material: each entry's tag texts, as a plain vector (no locks, no hashing).
    std::vector<std::vector<std::string>> scan;

    Fixture() {
        static const char* kVendors[] = {"nvidia", "amd", "intel", "apple", "qualcomm"};
        scan.reserve(kEntries);
        for (size_t i = 0; i < kEntries; ++i) {
            folds::CapabilityIndexEntry r;
            r.envelope.kind = folds::kCapabilityRecordKind;
            r.envelope.node_id = 1000 + i * 7;
            r.envelope.seq = 1;
            r.envelope.ttl_secs = 3600;
            auto& tags = r.payload.tags;
            tags = {"plain." + std::to_string(i % 100),
                    "hardware.memory_gb=" + std::to_string(8 << (i % 5)),
                    "software.model.0.id=m" + std::to_string(i % 50),
                    "software.model.0.context_length=8192",
                    "software.os=linux",
                    "hardware.cpu_cores=16",
                    "scope:region:r" + std::to_string(i % 8)};
            if (i % 4 != 3) {
                tags.push_back("hardware.gpu");
                tags.push_back(std::string("hardware.gpu.vendor=") + kVendors[i % 5]);
                tags.push_back("hardware.gpu.vram_gb=24");
                if (i % 10 == 0) tags.push_back("hardware.gpu.vendor:amd");  // a second GPU
            }
            std::sort(tags.begin(), tags.end());
            r.payload.region = "r" + std::to_string(i % 8);
            scan.push_back(tags);
            const auto applied = folds::CapabilityIndex::upsert(*fold, std::move(r));
            if (!applied || *applied != folds::FoldApplyOutcome::Inserted) {
                std::fprintf(stderr, "fold_aggregate: the index refused entry %zu of the fixture\n", i);
                std::abort();
            }
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

const folds::GroupBy kByVendor{folds::GroupBy::TagValue{capability::TagAxis::Hardware, "gpu.vendor"}};
const folds::Aggregation kCount{folds::Aggregation::Count{}};

struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// What a caller would write by hand for the same question, over any sequence of tag lists.
template <class Each>
std::vector<folds::AggregateRow> scan_by_vendor(Each&& each_tag_list) {
    constexpr std::string_view prefix = "hardware.gpu.vendor";
    std::unordered_map<std::string, uint64_t, TextHash, std::equal_to<>> counts;
    std::vector<std::string_view> values;
    each_tag_list([&](const std::vector<std::string>& tags) {
        values.clear();
        for (const std::string& t : tags) {
            if (t.size() > prefix.size() && t.starts_with(prefix) &&
                (t[prefix.size()] == '=' || t[prefix.size()] == ':'))
                values.push_back(std::string_view(t).substr(prefix.size() + 1));
        }
        if (values.size() > 1) {
            std::sort(values.begin(), values.end());
            values.erase(std::unique(values.begin(), values.end()), values.end());
        }
        for (std::string_view v : values) {
            auto it = counts.find(v);
            if (it == counts.end()) it = counts.emplace(std::string(v), 0).first;
            ++it->second;
        }
    });
    std::vector<folds::AggregateRow> rows;
    rows.reserve(counts.size());
    for (auto& [bucket, n] : counts) rows.push_back({bucket, n});
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.bucket < b.bucket; });
    return rows;
}

std::vector<folds::AggregateRow> scan_fold(const folds::CapabilityFold& fold) {
    return scan_by_vendor([&](auto&& visit) {
        std::shared_lock lock(fold.state().mu);
        for (const auto& [key, entry] : fold.state().entries) visit(entry.content.tags);
    });
}

std::vector<folds::AggregateRow> scan_copy(const std::vector<std::vector<std::string>>& copy) {
    return scan_by_vendor([&](auto&& visit) {
        for (const auto& tags : copy) visit(tags);
    });
}

void check_same_rows() {
    auto& f = fixture();
    auto ours = folds::aggregate(*f.fold, nullptr, kByVendor, kCount);
    if (!ours || ours->empty() || *ours != scan_fold(*f.fold) || *ours != scan_copy(f.scan)) {
        std::fprintf(stderr, "fold_aggregate: the fold and the scan disagree\n");
        std::abort();
    }
}

void BM_FoldAggregate(benchmark::State& state) {
    auto& f = fixture();
    check_same_rows();
    for (auto _ : state) {
        auto rows = folds::aggregate(*f.fold, nullptr, kByVendor, kCount);
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FoldAggregate)->Unit(benchmark::kMicrosecond);

void BM_ScanFoldAggregate(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto rows = scan_fold(*f.fold);
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ScanFoldAggregate)->Unit(benchmark::kMicrosecond);

void BM_ScanCopyAggregate(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto rows = scan_copy(f.scan);
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ScanCopyAggregate)->Unit(benchmark::kMicrosecond);

// Reported without a reference: the ranking of the same entries by region with a summed tag.
void BM_FoldCapacityRanking(benchmark::State& state) {
    auto& f = fixture();
    folds::CapacityQuery q;
    q.group_by = {folds::GroupBy::Region{}};
    q.sum_axis_key = "hardware.memory_gb";
    for (auto _ : state) {
        auto rows = folds::capacity_ranking(*f.fold, q, nullptr);
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FoldCapacityRanking)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    qel::bench::RatioReporter reporter;
    reporter.compare({.name = "fold/aggregate",
                      .ours = "BM_FoldAggregate",
                      .reference = "BM_ScanFoldAggregate",
                      .unit = "queries/s",
                      .target = 0.5});
    reporter.compare({.name = "fold/aggregate_copy",
                      .ours = "BM_FoldAggregate",
                      .reference = "BM_ScanCopyAggregate",
                      .unit = "queries/s"});
    return qel::bench::run_with(argc, argv, reporter, [] {});
}
