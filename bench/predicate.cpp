// Predicate evaluation over 10,000 capability records made by the capability-set encoders, beside a
// hand-written C++ filter of the same condition on the same records (the same tag scans, numbers read
// with std::from_chars, versions split by hand, clauses in the same order), in the same run:
//
//   And[NumericAtLeast hardware.memory_gb 32, Or[Equals hardware.gpu.vendor nvidia, Exists hardware.gpu],
//       SemverAtLeast software.framework.torch 2.1, MetadataEquals region eu-west,
//       Not StringMatches software.os "windows"]
//
// Also reported: traced evaluation of the same records (against plain evaluation) and the rebuild of
// the predicate from its JSON wire text (reading and building, against a generic strict JSON parse
// of the same text).
// Prints `RATIO predicate/evaluate`, `RATIO predicate/traced` and `RATIO predicate/rebuild_json`.

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "ratio.hpp"
#include "zere/capability/sets.hpp"
#include "zere/predicate/trace.hpp"
#include "zere/predicate/wire.hpp"

namespace {

using namespace qel::zere;
using namespace qel::zere::predicate;

constexpr size_t kRecords = 10'000;

const std::vector<CapabilityRecord>& records() {
    static const std::vector<CapabilityRecord> made = [] {
        std::vector<CapabilityRecord> out;
        out.reserve(kRecords);
        const capability::GpuVendor vendors[] = {capability::GpuVendor::Nvidia, capability::GpuVendor::Amd,
                                                 capability::GpuVendor::Intel};
        const char* oses[] = {"linux", "windows", "macos", "linux"};
        const char* torch[] = {"2.0.1", "2.1.0", "2.3.1", "1.13.0", "2.1.2+cu121"};
        const char* regions[] = {"eu-west", "us-east", "eu-west", "ap-south"};
        for (size_t i = 0; i < kRecords; ++i) {
            capability::CapabilitySet set;
            capability::HardwareCapabilities hw;
            hw.cpu_cores = static_cast<uint16_t>(4 << (i % 4));
            hw.memory_gb = static_cast<uint32_t>(8 << (i % 5));
            hw.storage_gb = 512;
            if (i % 4 != 3) {
                capability::GpuInfo gpu;
                gpu.vendor = vendors[i % 3];
                gpu.model = "model-" + std::to_string(i % 7);
                gpu.vram_gb = 24;
                hw.gpu = gpu;
            }
            set.encode_hardware_tags(hw);
            capability::SoftwareCapabilities sw;
            sw.os = oses[i % 4];
            sw.os_version = "6.1";
            sw.frameworks = {{"torch", torch[i % 5]}, {"jax", "0.4.1"}};
            sw.runtimes = {{"python", "3.11"}};
            set.encode_software_tags(sw);
            CapabilityRecord r;
            r.tags.assign(set.tags.begin(), set.tags.end());
            r.metadata.emplace("region", regions[i % 4]);
            r.metadata.emplace("owner", "bench");
            out.push_back(std::move(r));
        }
        return out;
    }();
    return made;
}

Predicate condition() {
    const auto H = TagAxis::Hardware;
    const auto S = TagAxis::Software;
    auto gpu = Predicate::make_or({leaf::Equals{TagKey{H, "gpu.vendor"}, "nvidia"}, leaf::Exists{TagKey{H, "gpu"}}});
    auto not_windows = Predicate::make_not(leaf::StringMatches{TagKey{S, "os"}, "windows"});
    auto p = Predicate::make_and({leaf::NumericAtLeast{TagKey{H, "memory_gb"}, 32}, std::move(*gpu),
                                  leaf::SemverAtLeast{TagKey{S, "framework.torch"}, "2.1"},
                                  leaf::MetadataEquals{"region", "eu-west"}, std::move(*not_windows)});
    return std::move(*p);
}

// ---- the hand-written filter

bool axis_value(const Tag& t, TagAxis axis, std::string_view key) {
    return t.kind() == Tag::Kind::AxisKeyValue && t.axis() == axis && t.key() == key;
}

bool version_at_least(std::string_view v, uint64_t major, uint64_t minor) {
    const size_t cut = v.find_first_of("-+");
    if (cut != std::string_view::npos) v = v.substr(0, cut);
    uint64_t parts[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        const auto r = std::from_chars(v.data(), v.data() + v.size(), parts[i]);
        if (r.ec != std::errc()) return false;
        v.remove_prefix(static_cast<size_t>(r.ptr - v.data()));
        if (v.empty()) break;
        if (v.front() != '.' || i == 2) return false;
        v.remove_prefix(1);
    }
    return parts[0] != major ? parts[0] > major : parts[1] >= minor;
}

bool reference_filter(const CapabilityRecord& r) {
    const auto region = r.metadata.find("region");
    if (region == r.metadata.end() || region->second != "eu-west") return false;
    bool memory = false;
    for (const Tag& t : r.tags) {
        if (!axis_value(t, TagAxis::Hardware, "memory_gb")) continue;
        double n = 0;
        const auto v = t.value();
        const auto res = std::from_chars(v.data(), v.data() + v.size(), n);
        if (res.ec == std::errc() && res.ptr == v.data() + v.size() && n >= 32) {
            memory = true;
            break;
        }
    }
    if (!memory) return false;
    bool gpu = false;
    for (const Tag& t : r.tags) {
        if (axis_value(t, TagAxis::Hardware, "gpu.vendor") && t.value() == "nvidia") {
            gpu = true;
            break;
        }
    }
    if (!gpu) {
        for (const Tag& t : r.tags) {
            if (t.is_axis() && t.axis() == TagAxis::Hardware && t.key() == "gpu") {
                gpu = true;
                break;
            }
        }
    }
    if (!gpu) return false;
    for (const Tag& t : r.tags) {
        if (axis_value(t, TagAxis::Software, "os") && t.value().find("windows") != std::string_view::npos) return false;
    }
    for (const Tag& t : r.tags) {
        if (axis_value(t, TagAxis::Software, "framework.torch") && version_at_least(t.value(), 2, 1)) return true;
    }
    return false;
}

size_t expected_matches() {
    static const size_t n = [] {
        const auto p = condition();
        size_t ours = 0;
        size_t reference = 0;
        for (const auto& r : records()) {
            ours += p.evaluate(r) ? 1 : 0;
            reference += reference_filter(r) ? 1 : 0;
        }
        // Both sides must select the same records, or the comparison says nothing.
        if (ours != reference || ours == 0) {
            std::fprintf(stderr, "predicate: evaluator selects %zu records, the reference %zu\n", ours, reference);
            std::abort();
        }
        return ours;
    }();
    return n;
}

void BM_Evaluate(benchmark::State& state) {
    const auto p = condition();
    const auto& rs = records();
    size_t matched = 0;
    for (auto _ : state) {
        matched = 0;
        for (const auto& r : rs) matched += p.evaluate(r) ? 1 : 0;
        benchmark::DoNotOptimize(matched);
    }
    state.counters["matches"] = static_cast<double>(matched);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rs.size()));
}

void BM_Reference(benchmark::State& state) {
    const auto& rs = records();
    size_t matched = 0;
    for (auto _ : state) {
        matched = 0;
        for (const auto& r : rs) matched += reference_filter(r) ? 1 : 0;
        benchmark::DoNotOptimize(matched);
    }
    state.counters["matches"] = static_cast<double>(matched);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rs.size()));
}

void BM_EvaluateTraced(benchmark::State& state) {
    const auto p = condition();
    const auto& rs = records();
    size_t matched = 0;
    for (auto _ : state) {
        matched = 0;
        for (const auto& r : rs) {
            const auto t = evaluate_with_trace(p, r);
            matched += t.result ? 1 : 0;
            benchmark::DoNotOptimize(t.root.children.data());
        }
    }
    state.counters["matches"] = static_cast<double>(matched);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rs.size()));
}

void BM_RebuildFromJson(benchmark::State& state) {
    const std::string text = PredicateWire::from_predicate(condition()).to_json();
    for (auto _ : state) {
        auto wire = PredicateWire::deserialize(text);
        auto p = from_wire(std::move(*wire));
        benchmark::DoNotOptimize(p->node_count());
    }
    state.counters["bytes"] = static_cast<double>(text.size());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_GenericJsonParse(benchmark::State& state) {
    const std::string text = PredicateWire::from_predicate(condition()).to_json();
    for (auto _ : state) {
        auto doc = qel::json_parse_strict_members(text);
        benchmark::DoNotOptimize(doc->size());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("predicate: %zu of %zu records match\n", expected_matches(), kRecords);
    qel::bench::RatioReporter reporter;
    benchmark::RegisterBenchmark("BM_Evaluate", BM_Evaluate)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_Reference", BM_Reference)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_EvaluateTraced", BM_EvaluateTraced)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_RebuildFromJson", BM_RebuildFromJson);
    benchmark::RegisterBenchmark("BM_GenericJsonParse", BM_GenericJsonParse);
    reporter.compare({"predicate/evaluate", "BM_Evaluate", "BM_Reference", "records/s", "items_per_second", 0.5});
    reporter.compare({"predicate/traced", "BM_EvaluateTraced", "BM_Evaluate", "records/s"});
    reporter.compare({"predicate/rebuild_json", "BM_RebuildFromJson", "BM_GenericJsonParse", "texts/s"});
    return qel::bench::run_with(argc, argv, reporter, [] {});
}
