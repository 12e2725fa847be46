// The cortex C interface against the C++ it wraps, in the same run:
// - tasks_create: qel_tasks_create (handle check, UTF-8 check of the title, one append) against
//   TasksAdapter::create on the same kind of in-memory channel;
// - tail_next: a ready backlog of 1000 entries read through qel_redex_tail_next (one blocking step on
//   the cortex runtime and one JSON row per entry) against pulling the same entries from the C++ tail
//   and rendering the same rows.
// - blob_store, blob_fetch: a 1 MiB blob stored into and fetched from a mesh blob adapter through
//   qel_zere_blob_adapter_store / _fetch (reference decode, payload copy in or out, one blocking step
//   on the blob runtime) against ZereBlobAdapter::store / fetch blocked on a runtime (the store on
//   one of its own; the fetch on the same blob runtime, the two calls taking turns in one run).
// Ends by printing one FIGURE and one RATIO line per case (bench/ratio.hpp).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cortex/tasks/adapter.hpp"
#include "crypto/blake3.hpp"
#include "dataforts/blob_ref.hpp"
#include "dataforts/zere_adapter.hpp"
#include "ffi/frame.hpp"
#include "ffi/redex/rows.hpp"
#include "qel.h"
#include "ratio.hpp"
#include "redex/manager.hpp"
#include "zere/node/channel_name.hpp"

namespace {

using namespace qel;

constexpr int kBacklog = 1000;

void BM_CabiTasksCreate(benchmark::State& st) {
    RedexHandle* redex = qel_redex_new(nullptr);
    TasksAdapterHandle* tasks = nullptr;
    if (qel_tasks_adapter_open(redex, 1, 0, &tasks) != 0) {
        st.SkipWithError("open failed");
        return;
    }
    uint64_t id = 0, seq = 0;
    for (auto _ : st) {
        ++id;
        if (qel_tasks_create(tasks, id, "write the weekly report", id, &seq) != 0) {
            st.SkipWithError("create failed");
            break;
        }
    }
    st.SetItemsProcessed(static_cast<int64_t>(id));
    qel_tasks_adapter_close(tasks);
    qel_tasks_adapter_free(tasks);
    qel_redex_free(redex);
}

void BM_AdapterTasksCreate(benchmark::State& st) {
    auto redex = redex::Redex::create();
    auto tasks = cortex::TasksAdapter::open_blocking(redex, 1);
    if (!tasks) {
        st.SkipWithError("open failed");
        return;
    }
    uint64_t id = 0;
    for (auto _ : st) {
        ++id;
        auto seq = tasks->create(id, "write the weekly report", id);
        if (!seq) {
            st.SkipWithError("create failed");
            break;
        }
        benchmark::DoNotOptimize(*seq);
    }
    st.SetItemsProcessed(static_cast<int64_t>(id));
    tasks->close();
}

// A file holding kBacklog entries of 64 bytes.
std::shared_ptr<redex::RedexFile> backlog_file(const std::shared_ptr<redex::Redex>& redex) {
    auto name = zere::channel::ChannelName::make("bench/tail");
    auto file = redex->open_file(*name, redex::RedexFileConfig{});
    if (!file) return nullptr;
    const std::vector<uint8_t> payload(64, 0x5A);
    for (int i = 0; i < kBacklog; ++i) (void)(*file)->append(payload);
    return *file;
}

void BM_CabiTailNext(benchmark::State& st) {
    RedexHandle* redex = qel_redex_new(nullptr);
    RedexFileHandle* file = nullptr;
    qel_redex_open_file(redex, "bench/tail", nullptr, &file);
    const std::vector<uint8_t> payload(64, 0x5A);
    uint64_t seq = 0;
    for (int i = 0; i < kBacklog; ++i) qel_redex_file_append(file, payload.data(), payload.size(), &seq);
    int64_t rows = 0;
    for (auto _ : st) {
        CortexStreamHandle* tail = nullptr;
        if (qel_redex_file_tail(file, 0, &tail) != 0) {
            st.SkipWithError("tail failed");
            break;
        }
        for (int i = 0; i < kBacklog; ++i) {
            char* json = nullptr;
            size_t len = 0;
            if (qel_redex_tail_next(tail, 1000, &json, &len) != 0) {
                st.SkipWithError("next failed");
                break;
            }
            benchmark::DoNotOptimize(len);
            qel_free_string(json);
            ++rows;
        }
        qel_redex_tail_free(tail);
    }
    st.SetItemsProcessed(rows);
    qel_redex_file_free(file);
    qel_redex_free(redex);
}

void BM_CppTailRender(benchmark::State& st) {
    auto redex = redex::Redex::create();
    auto file = backlog_file(redex);
    if (!file) {
        st.SkipWithError("open failed");
        return;
    }
    int64_t rows = 0;
    for (auto _ : st) {
        auto tail = file->tail(0);
        for (int i = 0; i < kBacklog; ++i) {
            auto item = tail.blocking_recv();
            if (!item || !*item) {
                st.SkipWithError("tail ended");
                break;
            }
            std::string json = ffi::redex::redex_entry_to_json(**item);
            benchmark::DoNotOptimize(json.data());
            ++rows;
        }
    }
    st.SetItemsProcessed(rows);
}

constexpr size_t kBlobBytes = 1 << 20;

struct BlobCase {
    std::vector<uint8_t> data;
    std::vector<uint8_t> ref;
    BlobCase() : data(kBlobBytes) {
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
        ref = dataforts::BlobRef::small("zere://bench", crypto::blake3_hash(data), data.size()).to_bytes();
    }
};

void BM_CabiBlobStore(benchmark::State& st) {
    BlobCase c;
    RedexHandle* redex = qel_redex_new(nullptr);
    ZereBlobAdapterHandle* a = qel_zere_blob_adapter_new(redex, "bench", 0, nullptr);
    for (auto _ : st) {
        if (qel_zere_blob_adapter_store(a, c.ref.data(), c.ref.size(), c.data.data(), c.data.size()) != 0) {
            st.SkipWithError("store failed");
            break;
        }
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kBlobBytes));
    qel_zere_blob_adapter_free(a);
    qel_redex_free(redex);
}

// The reference: the adapter called directly, each operation blocked on a runtime like the C call is.
struct CppBlob {
    BlobCase c;
    std::shared_ptr<rt::Runtime> runtime = *rt::Runtime::create(rt::RuntimeOptions{});
    std::shared_ptr<dataforts::ZereBlobAdapter> adapter =
        dataforts::ZereBlobAdapter::create(redex::Redex::create(), "bench");
    dataforts::BlobRef ref = std::move(**dataforts::BlobRef::from_bytes(c.ref));

    bool store() {
        auto r = rt::block_on(*runtime, adapter->store(ref, Bytes::copy_from(std::span<const uint8_t>(c.data))));
        return r && *r;
    }
};

void BM_CppBlobStore(benchmark::State& st) {
    CppBlob b;
    for (auto _ : st) {
        if (!b.store()) {
            st.SkipWithError("store failed");
            break;
        }
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kBlobBytes));
}

// The fetch, C against C++, measured as one run: the two calls take turns (the order swapped every
// call), each timed alone, on the same blob runtime and the same stored blob, after a warm-up of both
// (the caller's heap settles on reusing one block for the C call's buffer, the runtime's threads and
// the record's pages are warm). Each side's figure is the median of its calls' times, so a stretch of
// a busy machine or a preempted call falls on both sides alike instead of on one 1 s run; beside it
// the process's processor time per call of each side (every thread counted).
// Counters: c_bytes_per_second / cpp_bytes_per_second, c_cpu_us / cpp_cpu_us.
struct FetchPair {
    BlobCase c;
    RedexHandle* redex = qel_redex_new(nullptr);
    ZereBlobAdapterHandle* handle = qel_zere_blob_adapter_new(redex, "bench", 0, nullptr);
    std::shared_ptr<dataforts::ZereBlobAdapter> adapter =
        dataforts::ZereBlobAdapter::create(redex::Redex::create(), "bench");
    dataforts::BlobRef ref = std::move(**dataforts::BlobRef::from_bytes(c.ref));
    const rt::RuntimeHandle& runtime = ffi::family_runtime(ffi::Family::Blob);
    bool ok = false;

    FetchPair() {
        ok = qel_zere_blob_adapter_store(handle, c.ref.data(), c.ref.size(), c.data.data(), c.data.size()) == 0;
        auto stored = rt::block_on(runtime, adapter->store(ref, Bytes::copy_from(std::span<const uint8_t>(c.data))));
        ok = ok && stored && *stored;
        for (int i = 0; ok && i < 64; ++i) ok = c_fetch() && cpp_fetch();
    }
    ~FetchPair() {
        qel_zere_blob_adapter_free(handle);
        qel_redex_free(redex);
    }
    bool c_fetch() {
        uint8_t* out = nullptr;
        size_t n = 0;
        if (qel_zere_blob_adapter_fetch(handle, c.ref.data(), c.ref.size(), &out, &n) != 0) return false;
        benchmark::DoNotOptimize(out);
        const bool whole = n == kBlobBytes;
        qel_blob_free_buffer(out, static_cast<int64_t>(n));
        return whole;
    }
    bool cpp_fetch() {
        auto r = rt::block_on(runtime, adapter->fetch(ref));
        if (!r || !*r) return false;
        benchmark::DoNotOptimize((*r)->span().data());
        return (*r)->size() == kBlobBytes;
    }
};

void BM_BlobFetchPair(benchmark::State& st) {
    FetchPair p;
    if (!p.ok) {
        st.SkipWithError("store or warm-up fetch failed");
        return;
    }
    std::vector<double> wall[2];  // [0] C, [1] C++: seconds per call
    double cpu[2] = {0, 0};
    size_t turn = 0;
    for (auto _ : st) {
        for (size_t k = 0; k < 2; ++k) {
            const size_t side = (turn + k) % 2;
            const double cpu0 = bench::process_cpu_seconds();
            const auto t0 = std::chrono::steady_clock::now();
            const bool ok = side == 0 ? p.c_fetch() : p.cpp_fetch();
            const auto t1 = std::chrono::steady_clock::now();
            cpu[side] += bench::process_cpu_seconds() - cpu0;
            wall[side].push_back(std::chrono::duration<double>(t1 - t0).count());
            if (!ok) {
                st.SkipWithError("fetch failed");
                return;
            }
        }
        ++turn;
    }
    const auto calls = static_cast<double>(st.iterations());
    st.counters["c_bytes_per_second"] = static_cast<double>(kBlobBytes) / bench::median(wall[0]);
    st.counters["cpp_bytes_per_second"] = static_cast<double>(kBlobBytes) / bench::median(wall[1]);
    st.counters["c_cpu_us"] = cpu[0] * 1e6 / calls;
    st.counters["cpp_cpu_us"] = cpu[1] * 1e6 / calls;
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * 2 * kBlobBytes));
}

}  // namespace

BENCHMARK(BM_CabiBlobStore)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_CppBlobStore)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_BlobFetchPair)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_CabiTasksCreate)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_AdapterTasksCreate)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_CabiTailNext)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_CppTailRender)->MinTime(1.0)->UseRealTime();

int main(int argc, char** argv) {
    qel::bench::RatioReporter reporter;
    reporter.compare({"cabi_data/tasks_create", "BM_CabiTasksCreate/min_time:1.000/real_time",
                      "BM_AdapterTasksCreate/min_time:1.000/real_time", "creates/s", "items_per_second", 0.8});
    reporter.compare({"cabi_data/tail_next", "BM_CabiTailNext/min_time:1.000/real_time",
                      "BM_CppTailRender/min_time:1.000/real_time", "rows/s", "items_per_second", 0.5});
    reporter.compare({"cabi_data/blob_store", "BM_CabiBlobStore/min_time:1.000/real_time",
                      "BM_CppBlobStore/min_time:1.000/real_time", "bytes/s", "bytes_per_second", 0.8});
    return qel::bench::run_with(argc, argv, reporter, [&] {
        // Both sides of the fetch come from one run (its median calls), the processor time beside it.
        const std::string pair = "BM_BlobFetchPair/min_time:2.000/real_time";
        qel::bench::print_ratio("cabi_data/blob_fetch", reporter.value(pair, "c_bytes_per_second"),
                                reporter.value(pair, "cpp_bytes_per_second"), "bytes/s", 0.8);
        qel::bench::print_ratio("cabi_data/blob_fetch/cpu", reporter.value(pair, "c_cpu_us"),
                                reporter.value(pair, "cpp_cpu_us"), "cpu-us/call", 0, /*cost=*/true);
    });
}
