// Cortex tasks model, each figure beside a reference measured in the same run:
// - fold throughput: task creates from 1 and 4 threads until wait_for_seq of the last one returns,
//   beside the plain fold a user could write instead over the same record bytes: RedexFile::append
//   to the same kind of file (in memory and persistent), then the record decoded in place and applied
//   to a std::unordered_map of tasks under a std::mutex, from the same number of threads (and, for
//   continuity with earlier figures, beside the append alone);
// - read-your-writes latency: create + wait_for_token (p50, p99) beside the append alone;
// - one watch re-evaluation over 100,000 tasks after a fold that renamed a matching task (the changed
//   key looked up, the result patched and copied out for the reader) beside a plain scan that copies
//   the matching tasks of the same map.
// Prints `RATIO cortex/<case> <ratio>` lines (ours / reference; latencies reference / ours).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/record_codec.hpp"
#include "cortex/events.hpp"
#include "cortex/query.hpp"
#include "cortex/tasks/adapter.hpp"
#include "cortex/watch.hpp"
#include "ratio.hpp"
#include "redex/manager.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace qel;
using namespace qel::cortex;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kEvents = 40'000;
constexpr uint64_t kLatencyOps = 5'000;
constexpr uint64_t kWatchTasks = 100'000;
constexpr uint64_t kOrigin = 0xC0;

std::shared_ptr<rt::Runtime> g_runtime;
fs::path g_root;
int g_dir_counter = 0;

zere::channel::ChannelName tasks_channel() { return *zere::channel::ChannelName::make("cortex/tasks"); }

// A fresh manager: in memory, or persistent under a new directory of the scratch root.
std::shared_ptr<redex::Redex> fresh_manager(bool persistent) {
    redex::RedexOptions o{g_runtime->handle(), nullptr};
    if (!persistent) return redex::Redex::create(o);
    return redex::Redex::with_persistent_dir(g_root / std::to_string(++g_dir_counter), o);
}

std::vector<uint8_t> create_record(uint64_t id) {
    return encode_record(tasks::Event{tasks::Create{id, "benchmark task title", id}}, kOrigin, id);
}

// Splits [0, kEvents) over `threads` writers running `write(i)`.
void run_writers(int threads, const std::function<void(uint64_t)>& write) {
    std::vector<std::thread> ws;
    const uint64_t per = kEvents / static_cast<uint64_t>(threads);
    for (int t = 0; t < threads; ++t) {
        ws.emplace_back([&, t] {
            const uint64_t base = per * static_cast<uint64_t>(t);
            for (uint64_t i = 0; i < per; ++i) write(base + i);
        });
    }
    for (auto& w : ws) w.join();
}

void BM_Fold(benchmark::State& st, bool persistent, int threads) {
    for (auto _ : st) {
        st.PauseTiming();
        auto manager = fresh_manager(persistent);
        auto t = TasksAdapter::open_blocking(manager, kOrigin, persistent);
        if (!t) {
            st.SkipWithError(t.error().to_string().c_str());
            return;
        }
        st.ResumeTiming();
        run_writers(threads, [&](uint64_t i) { (void)t->create(i, "benchmark task title", i); });
        const uint64_t last = t->adapter()->file()->next_seq() - 1;
        if (!t->wait_for_seq_blocking(last).reached) st.SkipWithError("fold stopped");
        // Closing and freeing the model and its file are not part of the figure (nor of the
        // reference's).
        st.PauseTiming();
        const std::weak_ptr<const AdapterCore> adapter = t->adapter();
        t->close();
        (void)t->adapter()->file()->close();
        *t = TasksAdapter();
        manager.reset();
        // The fold task lets go of the model on a runtime worker once it has ended: wait for that
        // (bounded), so the freeing of this round's state does not run into the next round's figure.
        const auto until = Clock::now() + std::chrono::seconds(5);
        while (!adapter.expired() && Clock::now() < until) std::this_thread::yield();
        st.ResumeTiming();
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kEvents));
}

// The reference fold: what a user keeping the tasks in a plain map beside the log would write.
struct PlainTask {
    uint64_t id = 0;
    std::string title;
    bool completed = false;
    uint64_t created_ns = 0;
    uint64_t updated_ns = 0;
};

// The references: the same records appended to a fresh file of the same kind, from the same number of
// threads, and with `fold`, each then decoded in place and applied to a plain map of tasks.
void BM_AppendRecords(benchmark::State& st, bool persistent, int threads, bool fold) {
    std::vector<std::vector<uint8_t>> records;
    records.reserve(kEvents);
    for (uint64_t i = 0; i < kEvents; ++i) records.push_back(create_record(i));
    for (auto _ : st) {
        st.PauseTiming();
        auto manager = fresh_manager(persistent);
        redex::RedexFileConfig c;
        c.persistent = persistent;
        auto file = manager->open_file(tasks_channel(), c);
        if (!file) {
            st.SkipWithError(file.error().to_string().c_str());
            return;
        }
        std::mutex m;
        std::unordered_map<uint64_t, PlainTask> tasks;
        st.ResumeTiming();
        run_writers(threads, [&](uint64_t i) {
            const std::vector<uint8_t>& rec = records[i];
            if (!(*file)->append(rec) || !fold) return;
            // The header (dispatch first), then the create's id, title and time.
            if (rec.size() < kHeaderLen || rec[0] != 1) return;
            RecordReader r(std::span<const uint8_t>(rec).subspan(kHeaderLen));
            auto id = r.get_u64();
            auto title = r.get_string_view();
            auto now = r.get_u64();
            if (!id || !title || !now) return;
            std::lock_guard lock(m);
            tasks.insert_or_assign(*id, PlainTask{*id, std::string(*title), false, *now, *now});
        });
        st.PauseTiming();
        if (fold && tasks.size() != kEvents) st.SkipWithError("the plain fold lost a task");
        tasks = {};
        (void)(*file)->close();
        file->reset();
        manager.reset();
        st.ResumeTiming();
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kEvents));
}

void set_percentiles(benchmark::State& st, std::vector<double>& ns) {
    std::sort(ns.begin(), ns.end());
    if (ns.empty()) return;
    st.counters["p50_ns"] = ns[ns.size() / 2];
    st.counters["p99_ns"] = ns[std::min(ns.size() - 1, ns.size() * 99 / 100)];
}

void BM_TokenLatency(benchmark::State& st) {
    auto manager = fresh_manager(false);
    auto t = TasksAdapter::open_blocking(manager, kOrigin);
    if (!t) {
        st.SkipWithError(t.error().to_string().c_str());
        return;
    }
    std::vector<double> ns;
    uint64_t id = 0;
    for (auto _ : st) {
        for (uint64_t i = 0; i < kLatencyOps; ++i) {
            const auto start = Clock::now();
            ++id;
            auto seq = t->create(id, "benchmark task title", id);
            auto applied = t->wait_for_token_blocking(t->token(*seq), 1000);
            ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
            if (!applied) st.SkipWithError(applied.error().to_string().c_str());
        }
    }
    set_percentiles(st, ns);
    t->close();
}

void BM_AppendLatency(benchmark::State& st) {
    auto manager = fresh_manager(false);
    auto file = manager->open_file(tasks_channel(), {});
    std::vector<double> ns;
    uint64_t id = 0;
    for (auto _ : st) {
        for (uint64_t i = 0; i < kLatencyOps; ++i) {
            const std::vector<uint8_t> rec = create_record(++id);
            const auto start = Clock::now();
            benchmark::DoNotOptimize((*file)->append(rec));
            ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
        }
    }
    set_percentiles(st, ns);
}

struct WatchFixture {
    std::shared_ptr<redex::Redex> manager;
    TasksAdapter tasks;
};

WatchFixture& watch_fixture() {
    static WatchFixture f = [] {
        WatchFixture w;
        w.manager = fresh_manager(false);
        w.tasks = *TasksAdapter::open_blocking(w.manager, kOrigin);
        for (uint64_t i = 0; i < kWatchTasks; ++i) {
            (void)w.tasks.create(i, fmt::format("task {}", i), i);
            if (i % 3 == 0) (void)w.tasks.complete(i, i + 1);
        }
        (void)w.tasks.wait_for_seq_blocking(w.tasks.adapter()->file()->next_seq() - 1);
        return w;
    }();
    return f;
}

void BM_WatchEvaluation(benchmark::State& st) {
    auto& f = watch_fixture();
    TasksQuery q;
    q.status = TaskStatus::Pending;
    q.order_by = OrderBy::IdAsc;
    ModelWatchEval<TasksState, Task> eval(f.tasks.adapter(), q);
    std::vector<Task> last = eval.initial();
    static uint64_t round = 0;  // across repetitions: every rename changes the task
    for (auto _ : st) {
        // One fold that changes a task the query matches (ids 1 and 2 of every three stay pending),
        // so every evaluation publishes a new list.
        st.PauseTiming();
        const uint64_t id = 1 + 3 * (round % (kWatchTasks / 3));
        auto seq = f.tasks.rename(id, fmt::format("renamed {}", round), kWatchTasks + round);
        ++round;
        if (!seq || !f.tasks.wait_for_seq_blocking(*seq).reached) st.SkipWithError("fold stopped");
        st.ResumeTiming();
        std::optional<std::vector<Task>> now = eval.refresh();
        if (!now)
            st.SkipWithError("the change was not published");
        else
            last = std::move(*now);
        benchmark::DoNotOptimize(last.data());
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kWatchTasks));
}

void BM_PlainScan(benchmark::State& st) {
    auto& f = watch_fixture();
    for (auto _ : st) {
        std::vector<Task> out = f.tasks.adapter()->with_read([&](const TasksState& s, std::optional<uint64_t>) {
            std::vector<Task> v;
            for (const auto& [id, t] : s.tasks) {
                if (t.status == TaskStatus::Pending) v.push_back(t);
            }
            return v;
        });
        benchmark::DoNotOptimize(out.data());
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kWatchTasks));
}

std::string reg(const std::string& name, std::function<void(benchmark::State&)> fn, int iterations) {
    benchmark::RegisterBenchmark(name.c_str(), [fn](benchmark::State& st) { fn(st); })
        ->Iterations(iterations)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    return fmt::format("{}/iterations:{}/real_time", name, iterations);
}

}  // namespace

int main(int argc, char** argv) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    g_root = (ec ? fs::current_path() : exe.parent_path()) / fmt::format("cortex-bench-{}", ::getpid());
    fs::remove_all(g_root);
    fs::create_directories(g_root);
    g_runtime = *rt::Runtime::create({.worker_threads = 2, .thread_name = "bench-cortex"});

    qel::bench::RatioReporter reporter;
    for (bool persistent : {false, true}) {
        for (int threads : {1, 4}) {
            const std::string kind = persistent ? "persistent" : "memory";
            const std::string base = fmt::format("fold/{}/threads:{}", kind, threads);
            const std::string ours = reg(
                base, [=](benchmark::State& st) { BM_Fold(st, persistent, threads); }, 3);
            const std::string ref = reg(
                base + "/ref_plain_fold",
                [=](benchmark::State& st) { BM_AppendRecords(st, persistent, threads, true); }, 3);
            const std::string append = reg(
                base + "/ref_append", [=](benchmark::State& st) { BM_AppendRecords(st, persistent, threads, false); },
                3);
            reporter.compare({"cortex/" + base, ours, ref, "events/s"});
            reporter.compare({"cortex/" + base + "/vs_append", ours, append, "events/s"});
        }
    }
    const std::string lat = reg("token_wait", BM_TokenLatency, 1);
    const std::string lat_ref = reg("token_wait/ref_append", BM_AppendLatency, 1);
    const std::string watch = reg("watch_eval/100k", BM_WatchEvaluation, 20);
    const std::string scan = reg("watch_eval/100k/ref_scan", BM_PlainScan, 20);
    reporter.compare({"cortex/watch_eval/100k", watch, scan, "tasks/s"});

    const int rc = qel::bench::run_with(argc, argv, reporter, [&] {
        for (const char* p : {"p50_ns", "p99_ns"}) {
            qel::bench::print_ratio(fmt::format("cortex/token_wait/{}", std::string(p).substr(0, 3)),
                                    reporter.value(lat, p), reporter.value(lat_ref, p), "ns", 0, true);
        }
    });
    fs::remove_all(g_root, ec);
    g_runtime->shutdown();
    return rc;
}
