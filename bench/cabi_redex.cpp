// The RedEX and Redis-dedup C exports against the C++ calls they wrap, in the same run.
//  - append: qel_redex_file_append vs RedexFile::append of the same bytes (64 B and 1 KiB payloads,
//    1 and 4 threads appending to one in-memory file each side). Both files keep every entry for the
//    whole run: retention limits are applied only by replication, never by an append.
//  - dedup: qel_redis_dedup_is_duplicate vs RedisStreamDedup::is_duplicate over the same stream of
//    entry ids (twice the capacity in a ring, so about half are repeats and the rest evict).
// Ends by printing one FIGURE and one RATIO line per comparison (bench/ratio.hpp).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bus/adapter/redis_dedup.hpp"
#include "ffi/redex/handles.hpp"
#include "qel.h"
#include "ratio.hpp"

namespace {

// The retention limit is kept with the files but not applied (no replication): they grow as a
// long-lived file does, the same on both sides.
constexpr const char* kFileConfig = R"({"persistent":false,"retention_max_events":65536})";

struct Files {
    RedexHandle* manager = nullptr;
    RedexFileHandle* ours = nullptr;
    RedexFileHandle* reference = nullptr;  // reached through its handle, appended to natively

    Files() {
        manager = qel_redex_new(nullptr);
        if (qel_redex_open_file(manager, "bench/cabi", kFileConfig, &ours) != 0) ours = nullptr;
        if (qel_redex_open_file(manager, "bench/native", kFileConfig, &reference) != 0) reference = nullptr;
    }
    ~Files() {
        qel_redex_file_free(ours);
        qel_redex_file_free(reference);
        qel_redex_free(manager);
    }
    static Files& get() {
        static Files f;
        return f;
    }
};

void set_items(benchmark::State& state, size_t len) {
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

void BM_CAppend(benchmark::State& state) {
    auto& f = Files::get();
    const std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0x5a);
    if (!f.ours) {
        state.SkipWithError("open");
        return;
    }
    for (auto _ : state) {
        uint64_t seq = 0;
        if (qel_redex_file_append(f.ours, payload.data(), payload.size(), &seq) != 0) {
            state.SkipWithError("append");
            break;
        }
        benchmark::DoNotOptimize(seq);
    }
    set_items(state, payload.size());
}

void BM_NativeAppend(benchmark::State& state) {
    auto& f = Files::get();
    const std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0x5a);
    if (!f.reference) {
        state.SkipWithError("open");
        return;
    }
    qel::redex::RedexFile& file = **f.reference->state;
    for (auto _ : state) {
        auto seq = file.append(payload);
        if (!seq) {
            state.SkipWithError("append");
            break;
        }
        benchmark::DoNotOptimize(*seq);
    }
    set_items(state, payload.size());
}

BENCHMARK(BM_CAppend)->Arg(64)->Arg(1024)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_NativeAppend)->Arg(64)->Arg(1024)->Threads(1)->Threads(4)->UseRealTime();

constexpr size_t kDedupCapacity = 4096;

// Stream entry ids as Redis writes them ("<ms>-<seq>"), twice the filter's capacity.
const std::vector<std::string>& dedup_ids() {
    static const std::vector<std::string> ids = [] {
        std::vector<std::string> v;
        for (size_t i = 0; i < 2 * kDedupCapacity; ++i)
            v.push_back(std::to_string(1765000000000 + i / 7) + "-" + std::to_string(i % 7));
        return v;
    }();
    return ids;
}

// The walk over the ring: a stride coprime with its length, so repeats and fresh ids interleave.
constexpr size_t kStride = 4099;

void BM_CDedup(benchmark::State& state) {
    const auto& ids = dedup_ids();
    RedisDedupHandle* h = qel_redis_dedup_new(kDedupCapacity);
    size_t i = 0;
    for (auto _ : state) {
        const int32_t r = qel_redis_dedup_is_duplicate(h, ids[i].c_str());
        if (r < 0) {
            state.SkipWithError("is_duplicate");
            break;
        }
        benchmark::DoNotOptimize(r);
        i = (i + kStride) % ids.size();
    }
    qel_redis_dedup_free(h);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CDedup);

void BM_NativeDedup(benchmark::State& state) {
    const auto& ids = dedup_ids();
    qel::bus::RedisStreamDedup filter(kDedupCapacity);
    size_t i = 0;
    for (auto _ : state) {
        // The C caller's id arrives as a NUL-terminated text: the reference is handed the same.
        const bool r = filter.is_duplicate(ids[i].c_str());
        benchmark::DoNotOptimize(r);
        i = (i + kStride) % ids.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NativeDedup);

}  // namespace

int main(int argc, char** argv) {
    qel::bench::RatioReporter reporter;
    auto compare = [&](const std::string& name, const std::string& ours, const std::string& reference, double target) {
        reporter.compare({name, ours, reference, "ops/s", "items_per_second", target});
    };
    for (const char* len : {"64", "1024"})
        for (const char* threads : {"1", "4"}) {
            const std::string suffix = std::string("/") + len + "/real_time/threads:" + threads;
            const std::string name = std::string("cabi_redex/append_") + len + (threads[0] == '1' ? "" : "_4threads");
            // Appends of 64 bytes: 0.8 of the C++ call from one thread, 0.9 from four.
            const double target = std::string(len) != "64" ? 0 : threads[0] == '1' ? 0.8 : 0.9;
            compare(name, "BM_CAppend" + suffix, "BM_NativeAppend" + suffix, target);
        }
    compare("cabi_redex/dedup", "BM_CDedup", "BM_NativeDedup", 0.8);
    return qel::bench::run_with(argc, argv, reporter, [] {});
}
