// Ends by printing one FIGURE and one RATIO line per comparison (bench/ratio.hpp), which `make bench`
// gathers into its summary table.
// Events/s stored in a local redis-server by the Redis Streams adapter in 1000-event batches: through
// the bus (ingest -> shard batch task -> adapter), through the adapter's on_batch directly, and, as
// the reference, the same entries written by a plain pipelined hiredis MULTI/XADD.../EXEC loop.
// The server address comes from QEL_TEST_REDIS_URL (scripts/bench.sh starts one).
// Ratios: the bus path and the adapter alone, each over the hiredis reference.

#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bus/adapter/redis_adapter.hpp"
#include "bus/adapter/redis_stored_format.hpp"
#include "bus/event_bus.hpp"
#include "ratio.hpp"
#include "runtime/time.hpp"

namespace {

using namespace qel;
using namespace qel::bus;

constexpr size_t kBatch = 1000;
constexpr size_t kEventsBetweenCleanups = 200000;  // keep the server's memory bounded

const char* redis_url() {
    const char* u = std::getenv("QEL_TEST_REDIS_URL");
    return (u && *u) ? u : nullptr;
}

std::string event_text(size_t i) {
    return R"({"type":"bench","user":"u-)" + std::to_string(i % 9973) + R"(","value":)" + std::to_string(i) +
           R"(,"tags":["a","b"]})";
}

std::shared_ptr<rt::Runtime> runtime() {
    rt::RuntimeOptions o;
    o.worker_threads = 2;
    o.thread_name = "bench-redis";
    return *rt::Runtime::create(o);
}

template <class T>
T run(rt::Runtime& r, rt::Task<T> t) {
    return std::move(*rt::block_on(r, std::move(t)));
}

void delete_keys(const RedisConnectionSettings& s, const std::vector<std::string>& keys) {
    redisContext* c = redisConnect(s.host.c_str(), s.port);
    if (!c || c->err) {
        if (c) redisFree(c);
        return;
    }
    for (const auto& k : keys) freeReplyObject(redisCommand(c, "DEL %b", k.data(), k.size()));
    redisFree(c);
}

void BM_AdapterOnBatch(benchmark::State& state) {
    const char* url = redis_url();
    if (!url) return state.SkipWithError("QEL_TEST_REDIS_URL is not set");
    auto rt = runtime();
    auto adapter = *RedisAdapter::create(RedisAdapterConfig::for_url(url).with_prefix("bench-adapter"));
    if (!run(*rt, adapter->init())) return state.SkipWithError("adapter init failed");
    auto batch = std::make_shared<EventBatch>();
    batch->shard_id = 0;
    batch->producer_nonce = 0xbe;
    for (size_t i = 0; i < kBatch; ++i)
        batch->events.push_back(Event{Bytes::from_string(event_text(i)), 1700000000000000000ull + i, 0});
    size_t written = 0;
    for (auto _ : state) {
        auto r = run(*rt, adapter->on_batch(batch));
        if (!r) return state.SkipWithError(r.error().to_string().c_str());
        written += kBatch;
        batch->sequence_start += kBatch;
        if (written >= kEventsBetweenCleanups) {
            state.PauseTiming();
            delete_keys(*parse_redis_url(url), {"bench-adapter:shard:0"});
            written = 0;
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
    delete_keys(*parse_redis_url(url), {"bench-adapter:shard:0"});
}

void BM_BusIngestToRedis(benchmark::State& state) {
    const char* url = redis_url();
    if (!url) return state.SkipWithError("QEL_TEST_REDIS_URL is not set");
    auto rt = runtime();
    constexpr uint16_t kShards = 4;
    auto adapter = *RedisAdapter::create(RedisAdapterConfig::for_url(url).with_prefix("bench-bus"));
    EventBusConfig cfg = EventBusConfig::default_config();
    cfg.num_shards = kShards;
    cfg.scaling.reset();
    cfg.batching.min_size = kBatch;
    cfg.batching.max_size = kBatch;
    cfg.batching.adaptive = false;
    cfg.adapter = RedisAdapterConfig::for_url(url).with_prefix("bench-bus");
    auto created = run(*rt, EventBus::create_with_adapter(cfg, adapter));
    if (!created) return state.SkipWithError(created.error().to_string().c_str());
    auto bus = *created;
    std::vector<std::string> keys;
    for (uint16_t s = 0; s < kShards; ++s) keys.push_back("bench-bus:shard:" + std::to_string(s));

    constexpr size_t kPerIteration = 100 * kBatch;
    std::vector<Bytes> events;
    for (size_t i = 0; i < kPerIteration; ++i) events.push_back(Bytes::from_string(event_text(i)));
    uint64_t target = 0;
    size_t since_cleanup = 0;
    for (auto _ : state) {
        for (const auto& e : events) {
            if (bus->ingest_raw(RawEvent::make(e))) ++target;
        }
        // Delivered means stored: wait until the adapter has acknowledged every event.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (bus->stats().events_delivered + bus->stats().events_dropped < target) {
            if (std::chrono::steady_clock::now() > until) return state.SkipWithError("deliveries stalled");
            std::this_thread::yield();
        }
        since_cleanup += kPerIteration;
        if (since_cleanup >= kEventsBetweenCleanups) {
            state.PauseTiming();
            delete_keys(*parse_redis_url(url), keys);
            since_cleanup = 0;
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(bus->stats().events_delivered));
    state.counters["dropped"] = static_cast<double>(bus->stats().events_dropped);
    (void)run(*rt, EventBus::shutdown(bus));
    delete_keys(*parse_redis_url(url), keys);
}

// The reference: the same entries (payload text and dedup ids) through a blocking hiredis context,
// one pipelined MULTI / 1000 x XADD / EXEC per batch.
void BM_HiredisPipelinedReference(benchmark::State& state) {
    const char* url = redis_url();
    if (!url) return state.SkipWithError("QEL_TEST_REDIS_URL is not set");
    auto settings = *parse_redis_url(url);
    redisContext* c = redisConnect(settings.host.c_str(), settings.port);
    if (!c || c->err) return state.SkipWithError("cannot connect");
    const std::string key = "bench-ref:shard:0";
    std::vector<std::string> raws;
    for (size_t i = 0; i < kBatch; ++i) raws.push_back(event_text(i));
    uint64_t seq = 0;
    size_t written = 0;
    for (auto _ : state) {
        redisAppendCommand(c, "MULTI");
        std::string prefix = dedup_id_prefix(0xbe, 0, seq);
        for (size_t i = 0; i < kBatch; ++i) {
            std::string d = StoredFormat::encode(
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raws[i].data()), raws[i].size()),
                1700000000000000000ull + i, 0);
            std::string id = prefix + ":" + std::to_string(i);
            const char* argv[] = {"XADD", key.c_str(), "*", "d", d.c_str(), "dedup_id", id.c_str()};
            size_t lens[] = {4, key.size(), 1, 1, d.size(), 8, id.size()};
            redisAppendCommandArgv(c, 7, argv, lens);
        }
        redisAppendCommand(c, "EXEC");
        for (size_t i = 0; i < kBatch + 2; ++i) {
            void* r = nullptr;
            if (redisGetReply(c, &r) != REDIS_OK) return state.SkipWithError("reply failed");
            freeReplyObject(r);
        }
        seq += kBatch;
        written += kBatch;
        if (written >= kEventsBetweenCleanups) {
            state.PauseTiming();
            freeReplyObject(redisCommand(c, "DEL %s", key.c_str()));
            written = 0;
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
    freeReplyObject(redisCommand(c, "DEL %s", key.c_str()));
    redisFree(c);
}

BENCHMARK(BM_HiredisPipelinedReference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AdapterOnBatch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BusIngestToRedis)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    qel::bench::RatioReporter reporter;
    reporter.compare({"redis_adapter/bus_to_redis", "BM_BusIngestToRedis/real_time",
                      "BM_HiredisPipelinedReference/real_time", "events/s", "items_per_second", 0.95});
    reporter.compare({"redis_adapter/on_batch", "BM_AdapterOnBatch/real_time", "BM_HiredisPipelinedReference/real_time",
                      "events/s"});
    return qel::bench::run_with(argc, argv, reporter, [] {});
}
