// Ends by printing one FIGURE and one RATIO line per comparison (bench/ratio.hpp), which `make bench`
// gathers into its summary table.
// Ingest throughput of the event bus against a lock-free queue doing the same producers' work.
//
// BM_IngestRaw/<size>/threads:N: ingest_raw of size-byte events from N producers (counters: events/s).
// BM_IngestRawOwnShard/threads:N: the same with 64-byte events, each producer on a shard of its own.
// BM_QueueReference/<size>/threads:N: the same producers enqueueing the same Bytes into a
//   moodycamel::ConcurrentQueue; the ratio bus/queue is printed at the end of the run.
// BM_IngestBatch/threads:N: ingest_batch of 1000 events of 64 bytes, beside BM_QueueBulkReference, the
//   same lists enqueued with enqueue_bulk.
// BM_EndToEnd: events/s from ingest until the noop adapter has accepted them (flush included).
// BM_IdleBus/<shards>: the share of one core that an idle bus uses (its drain and batch tasks), after a
//   burst of traffic has gone through it.
//
// Ratios printed at the end: bus/queue per size and producer count; the 8-producer bus figure over the
// 1-producer one with each producer on a shard of its own (scaling), and with every producer on every
// shard (scaling_shared_shards); and the idle budget (2 % of a core) over the idle bus's use.

#include <benchmark/benchmark.h>
#include <concurrentqueue/concurrentqueue.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "bus/event_bus.hpp"
#include "ratio.hpp"
#include "runtime/runtime.hpp"

using namespace qel;
using namespace qel::bus;

namespace {

std::shared_ptr<rt::Runtime> g_runtime;
std::shared_ptr<EventBus> g_bus;
std::unique_ptr<moodycamel::ConcurrentQueue<Bytes>> g_queue;

rt::Runtime& runtime() {
    static std::once_flag once;
    std::call_once(once, [] { g_runtime = *rt::Runtime::create(); });
    return *g_runtime;
}

std::shared_ptr<EventBus> make_bus() {
    // 64 Ki slots per shard: the rings warm up within the run instead of page-faulting through the
    // default 1 Mi-slot rings of a fresh bus on every benchmark.
    auto config = *EventBusConfigBuilder().num_shards(8).ring_buffer_capacity(1 << 16).build();
    return **rt::block_on(runtime(), EventBus::create(config));
}

std::vector<RawEvent> make_events(size_t size, size_t count, int salt) {
    std::vector<RawEvent> out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        std::string s(size, 'x');
        const std::string tag = std::to_string(salt) + ":" + std::to_string(i);
        s.replace(0, std::min(tag.size(), size), tag.substr(0, size));
        out.push_back(RawEvent::make(Bytes::from_string(std::move(s))));
    }
    return out;
}

void record(benchmark::State& state) { state.SetItemsProcessed(state.iterations()); }

// The share of the pushes that the bus refused (its rings full: the drain did not keep up).
void record_refused(benchmark::State& state) {
    const BusStatsSnapshot s = g_bus->stats();
    const double all = static_cast<double>(s.events_ingested + s.events_dropped);
    state.counters["refused"] = all > 0 ? static_cast<double>(s.events_dropped) / all : 0.0;
}

void BM_IngestRaw(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    if (state.thread_index() == 0) g_bus = make_bus();
    auto events = make_events(size, 4096, state.thread_index());
    size_t i = 0;
    for (auto _ : state) {
        RawEvent e = events[i++ & 4095];
        benchmark::DoNotOptimize(g_bus->ingest_raw(std::move(e)));
    }
    record(state);
    if (state.thread_index() == 0) {
        record_refused(state);
        (void)rt::block_on(runtime(), EventBus::shutdown(std::move(g_bus)));
    }
}

// Events of `size` bytes that all route to shard `shard` of an 8-shard bus: drawn like make_events,
// keeping those whose hash falls on that shard.
std::vector<RawEvent> make_shard_events(size_t size, size_t count, int salt, uint16_t shard) {
    const ShardMapper mapper(8);
    std::vector<RawEvent> out;
    out.reserve(count);
    for (size_t i = 0; out.size() < count; ++i) {
        std::string s(size, 'x');
        const std::string tag = std::to_string(salt) + ":" + std::to_string(i);
        s.replace(0, std::min(tag.size(), size), tag.substr(0, size));
        RawEvent e = RawEvent::make(Bytes::from_string(std::move(s)));
        if (mapper.select(e.hash) == shard) out.push_back(std::move(e));
    }
    return out;
}

// BM_IngestRaw with each producer on a shard of its own: the shards are independent, so producers
// on different shards share no written line and should scale with their number.
void BM_IngestRawOwnShard(benchmark::State& state) {
    if (state.thread_index() == 0) g_bus = make_bus();
    auto events = make_shard_events(64, 4096, state.thread_index(), static_cast<uint16_t>(state.thread_index() % 8));
    size_t i = 0;
    for (auto _ : state) {
        RawEvent e = events[i++ & 4095];
        benchmark::DoNotOptimize(g_bus->ingest_raw(std::move(e)));
    }
    record(state);
    if (state.thread_index() == 0) {
        record_refused(state);
        (void)rt::block_on(runtime(), EventBus::shutdown(std::move(g_bus)));
    }
}

void BM_QueueReference(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    if (state.thread_index() == 0) g_queue = std::make_unique<moodycamel::ConcurrentQueue<Bytes>>();
    auto events = make_events(size, 4096, state.thread_index());
    size_t i = 0;
    // A consumer keeps the queue from growing without bound, as the bus's drain tasks do.
    for (auto _ : state) {
        g_queue->enqueue(events[i++ & 4095].bytes);
        if ((i & 1023) == 0) {
            Bytes out[1024];
            while (g_queue->try_dequeue_bulk(out, 1024) == 1024) {
            }
        }
    }
    record(state);
    if (state.thread_index() == 0) g_queue.reset();
}

void BM_IngestBatch(benchmark::State& state) {
    if (state.thread_index() == 0) g_bus = make_bus();
    auto events = make_events(64, 1000, state.thread_index());
    for (auto _ : state) benchmark::DoNotOptimize(g_bus->ingest_batch(events));
    state.SetItemsProcessed(state.iterations() * 1000);
    if (state.thread_index() == 0) (void)rt::block_on(runtime(), EventBus::shutdown(std::move(g_bus)));
}

void BM_QueueBulkReference(benchmark::State& state) {
    if (state.thread_index() == 0) g_queue = std::make_unique<moodycamel::ConcurrentQueue<Bytes>>();
    auto events = make_events(64, 1000, state.thread_index());
    std::vector<Bytes> list(1000);
    std::vector<Bytes> out(1024);
    size_t rounds = 0;
    for (auto _ : state) {
        // The same copy of the list as ingest_batch gets, moved into the queue in one call.
        for (size_t k = 0; k < 1000; ++k) list[k] = events[k].bytes;
        g_queue->enqueue_bulk(std::make_move_iterator(list.begin()), list.size());
        if ((++rounds & 1) == 0)
            while (g_queue->try_dequeue_bulk(out.begin(), out.size()) == out.size()) {
            }
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    if (state.thread_index() == 0) g_queue.reset();
}

void BM_EndToEnd(benchmark::State& state) {
    auto bus = make_bus();
    auto events = make_events(64, 100000, 0);
    for (auto _ : state) {
        const uint64_t before = bus->stats().events_delivered;
        for (auto& e : events) benchmark::DoNotOptimize(bus->ingest_raw(e));
        (void)rt::block_on(runtime(), bus->flush());
        if (bus->stats().events_delivered - before != events.size()) state.SkipWithError("events not delivered");
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
    (void)rt::block_on(runtime(), EventBus::shutdown(std::move(bus)));
}

void BM_IdleBus(benchmark::State& state) {
    const auto shards = static_cast<uint16_t>(state.range(0));
    auto config = *EventBusConfigBuilder().num_shards(shards).ring_buffer_capacity(1024).build();
    auto bus = **rt::block_on(runtime(), EventBus::create(config));
    // A burst first, so that what is measured is a bus that has gone idle, not one never used.
    auto events = make_events(64, 1000, 7);
    bus->ingest_batch(events);
    (void)rt::block_on(runtime(), bus->flush());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    double cores = 0;
    for (auto _ : state) {
        const double cpu0 = qel::bench::process_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cores = (qel::bench::process_cpu_seconds() - cpu0) / wall;
    }
    state.counters["cores"] = cores;
    (void)rt::block_on(runtime(), EventBus::shutdown(std::move(bus)));
}

// BM_IdleBusShutdown/<shards>: how long an idle bus takes to shut down (budget: well under a second at
// any shard count; two workers, as on a small CI machine).
void BM_IdleBusShutdown(benchmark::State& state) {
    const auto shards = static_cast<uint16_t>(state.range(0));
    rt::RuntimeOptions o;
    o.worker_threads = 2;
    auto small = *rt::Runtime::create(o);
    auto config = *EventBusConfigBuilder().num_shards(shards).ring_buffer_capacity(1024).build();
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto bus = **rt::block_on(*small, EventBus::create(config));
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        (void)rt::block_on(*small, EventBus::shutdown(std::move(bus)));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.counters["seconds"] = seconds / static_cast<double>(state.iterations());
    small->shutdown();
}

}  // namespace

BENCHMARK(BM_IdleBusShutdown)->Arg(65535)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IngestRaw)->Arg(64)->Arg(512)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_IngestRawOwnShard)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_QueueReference)->Arg(64)->Arg(512)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_IngestBatch)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_QueueBulkReference)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_EndToEnd)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdleBus)->Arg(8)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    qel::bench::RatioReporter reporter;
    for (int size : {64, 512})
        for (int t : {1, 2, 4, 8}) {
            const std::string suffix = std::to_string(size) + "/real_time/threads:" + std::to_string(t);
            reporter.compare({"bus_ingest/raw" + std::to_string(size) + "/threads:" + std::to_string(t),
                              "BM_IngestRaw/" + suffix, "BM_QueueReference/" + suffix, "events/s", "items_per_second",
                              size == 64 && t == 1 ? 0.6 : 0});
        }
    for (int t : {1, 2, 4, 8}) {
        const std::string suffix = "real_time/threads:" + std::to_string(t);
        reporter.compare({"bus_ingest/batch1000/threads:" + std::to_string(t), "BM_IngestBatch/" + suffix,
                          "BM_QueueBulkReference/" + suffix, "events/s"});
    }
    const int rc = qel::bench::run_with(argc, argv, reporter, [&] {
        // Producers that scale: 8 producers on 8 cores against one, each on a shard of its own (the
        // target), and, for comparison, all of them on every shard (each event routed by its hash).
        qel::bench::print_ratio("bus_ingest/scaling/threads:8",
                                reporter.value("BM_IngestRawOwnShard/real_time/threads:8"),
                                reporter.value("BM_IngestRawOwnShard/real_time/threads:1"), "events/s", 4);
        qel::bench::print_ratio("bus_ingest/scaling_shared_shards/threads:8",
                                reporter.value("BM_IngestRaw/64/real_time/threads:8"),
                                reporter.value("BM_IngestRaw/64/real_time/threads:1"), "events/s");
        // Idle: the budget is 2 % of one core; the figure is the share of a core the idle bus used.
        for (int shards : {8, 1000}) {
            const std::string run = "BM_IdleBus/" + std::to_string(shards) + "/iterations:1/real_time";
            qel::bench::print_ratio("bus_ingest/idle/shards:" + std::to_string(shards), reporter.value(run, "cores"),
                                    0.02, "cores", shards == 8 ? 1 : 0, /*cost=*/true);
        }
        // Shutdown of an idle bus at the largest shard count against a budget of a tenth of a second.
        qel::bench::print_ratio("bus_ingest/idle_shutdown/shards:65535",
                                reporter.value("BM_IdleBusShutdown/65535/iterations:3/real_time", "seconds"), 0.1, "s",
                                1, /*cost=*/true);
    });
    if (g_runtime) g_runtime->shutdown();
    return rc;
}
