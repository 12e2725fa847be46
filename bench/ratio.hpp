#pragma once
// Same-run comparisons of the benchmark programs. Each program ends by printing, for every figure it
// compares with a reference measured in the same run, two lines that scripts/bench.sh gathers into
// the summary table of `make bench`:
//
//   FIGURE <benchmark>/<case> <ours> <reference> <unit> [<target ratio>]
//   RATIO <benchmark>/<case> <ratio>
//
// The ratio is ours / reference, higher is better. For costs (latencies, CPU time) the caller passes
// the figures so that this still holds: `cost` below divides the reference by ours.

#include <sys/resource.h>
#include <time.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qel::bench {

// The process's CPU time (user and system, us) and context switches so far, every thread counted: read
// around a measured loop, the difference is what the loop cost the whole process.
struct ProcessUsage {
    double cpu_us = 0;
    double switches = 0;
    static ProcessUsage now() {
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
        return ProcessUsage{us(ru.ru_utime) + us(ru.ru_stime), static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw)};
    }
};

// Processor time so far (s): of the whole process (every thread), or of the calling thread alone.
inline double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
inline double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The median of `v` (0 when empty).
inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The processor time a bulk loop cost the whole process per byte it moved (both nodes of a mesh pair,
// a reference's peer thread, every helper thread): made just before the loop; `report` after it sets
// the run's "cpu_ns_per_byte" counter. A figure a busy machine disturbs far less than the rate.
// `without_caller` leaves the calling thread's own time out: a benchmark thread that spins polling for
// what the nodes deliver spends time that grows with the wall clock rather than with the work.
class CpuPerByte {
public:
    explicit CpuPerByte(bool without_caller = false) : without_caller_(without_caller) {}
    void report(benchmark::State& state, double bytes) const {
        if (bytes <= 0) return;
        double cpu = process_cpu_seconds() - cpu0_;
        if (without_caller_) cpu -= thread_cpu_seconds() - thread0_;
        state.counters["cpu_ns_per_byte"] = cpu * 1e9 / bytes;
    }

private:
    bool without_caller_;
    double cpu0_ = process_cpu_seconds();
    double thread0_ = thread_cpu_seconds();
};

// Prints the FIGURE and RATIO lines of one comparison. A figure that is missing (its benchmark was
// skipped or failed) is printed as "-" and its ratio as nan, so the summary shows the gap.
inline void print_ratio(const std::string& name, std::optional<double> ours, std::optional<double> reference,
                        const std::string& unit, double target = 0, bool cost = false) {
    auto figure = [](std::optional<double> v) {
        char buf[64];
        if (!v || !std::isfinite(*v)) return std::string("-");
        std::snprintf(buf, sizeof buf, "%.6g", *v);
        return std::string(buf);
    };
    double ratio = NAN;
    if (ours && reference && *ours > 0 && *reference > 0) ratio = cost ? *reference / *ours : *ours / *reference;
    std::printf("FIGURE %s %s %s %s", name.c_str(), figure(ours).c_str(), figure(reference).c_str(), unit.c_str());
    if (target > 0) std::printf(" %.3g", target);
    std::printf("\nRATIO %s %.3f\n", name.c_str(), ratio);
    std::fflush(stdout);
}

// The console report, plus every run's counters (items_per_second, bytes_per_second and the
// benchmark's own) kept by run name, e.g. "BM_IngestRaw/64/real_time/threads:1".
class RatioReporter : public benchmark::ConsoleReporter {
public:
    struct Comparison {
        std::string name;       // <benchmark>/<case>
        std::string ours;       // run name
        std::string reference;  // run name
        std::string unit;
        std::string counter = "items_per_second";
        double target = 0;
        // Both runs report cpu_ns_per_byte (CpuPerByte): a second comparison, <name>/cpu, of the
        // processor time per byte (reference / ours, higher is better) is printed beside the rate.
        bool cpu_per_byte = false;
    };

    void compare(Comparison c) { comparisons_.push_back(std::move(c)); }

    // A run's counter; with repetitions (make bench runs every benchmark three times, ours and the
    // references interleaved at random, so that a noisy moment does not fall on one side only), the
    // median of the repetitions.
    std::optional<double> value(const std::string& run, const std::string& counter = "items_per_second") const {
        auto r = values_.find(run);
        if (r == values_.end()) return std::nullopt;
        auto c = r->second.find(counter);
        if (c == r->second.end() || c->second.empty()) return std::nullopt;
        return median(c->second);
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            auto& m = values_[r.benchmark_name()];
            for (const auto& [k, c] : r.counters) m[k].push_back(c.value);
        }
    }

    // Prints the registered comparisons after the console report.
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n");
        for (const auto& c : comparisons_) {
            print_ratio(c.name, value(c.ours, c.counter), value(c.reference, c.counter), c.unit, c.target);
            if (c.cpu_per_byte)
                print_ratio(c.name + "/cpu", value(c.ours, "cpu_ns_per_byte"), value(c.reference, "cpu_ns_per_byte"),
                            "cpu-ns/B", 0, /*cost=*/true);
        }
    }

private:
    std::vector<Comparison> comparisons_;
    std::map<std::string, std::map<std::string, std::vector<double>>> values_;
};

// Runs the registered benchmarks with `reporter`; `after` prints the comparisons computed from
// several runs once everything has run.
template <class After>
int run_with(int argc, char** argv, RatioReporter& reporter, After after) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    after();
    benchmark::Shutdown();
    return 0;
}

}  // namespace qel::bench
