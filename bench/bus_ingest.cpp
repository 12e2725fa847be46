// Ingest throughput of the event bus against a lock-free queue doing the same producers' work.
//
// BM_IngestRaw/<size>/threads:N: ingest_raw of size-byte events from N producers (counters: events/s).
// BM_QueueReference/<size>/threads:N: the same producers enqueueing the same Bytes into a
//   moodycamel::ConcurrentQueue; the ratio bus/queue is printed at the end of the run.
// BM_IngestBatch/threads:N: ingest_batch of 1000 events of 64 bytes.
// BM_EndToEnd: events/s from ingest until the noop adapter has accepted them (flush included).

#include <benchmark/benchmark.h>
#include <concurrentqueue/concurrentqueue.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "bus/event_bus.hpp"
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

void BM_EndToEnd(benchmark::State& state) {
    auto bus = make_bus();
    auto events = make_events(64, 100000, 0);
    for (auto _ : state) {
        const uint64_t before = bus->stats().events_delivered;
        for (auto& e : events) benchmark::DoNotOptimize(bus->ingest_raw(e));
        (void)rt::block_on(runtime(), bus->flush());
        if (bus->stats().events_delivered - before != events.size()) state.SkipWithError("events not delivered");
    }
    state.SetItemsProcessed(state.iterations() * events.size());
    (void)rt::block_on(runtime(), EventBus::shutdown(std::move(bus)));
}

}  // namespace

BENCHMARK(BM_IngestRaw)->Arg(64)->Arg(512)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_QueueReference)->Arg(64)->Arg(512)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_IngestBatch)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_EndToEnd)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints the bus/queue ratio for each (size, threads) pair after the usual report.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            const auto it = r.counters.find("items_per_second");
            if (it != r.counters.end()) rates_[r.benchmark_name()] = it->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nbus ingest_raw vs ConcurrentQueue enqueue (events/s, same run):\n");
        for (const auto& [name, rate] : rates_) {
            if (name.rfind("BM_IngestRaw/", 0) != 0) continue;
            const std::string ref = "BM_QueueReference/" + name.substr(std::string("BM_IngestRaw/").size());
            auto q = rates_.find(ref);
            if (q == rates_.end()) continue;
            std::printf("  %-40s bus %12.0f  queue %12.0f  ratio %.2f\n", name.c_str(), rate, q->second,
                        rate / q->second);
        }
    }

private:
    std::map<std::string, double> rates_;
};

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (g_runtime) g_runtime->shutdown();
    return 0;
}
