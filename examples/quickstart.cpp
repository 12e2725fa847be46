// A first tour of the event bus: build a bus, ingest JSON and raw events from several threads, poll
// them back page by page with the cursor and a filter, flush, print the statistics and shut down.
//
// Polling reads back through the bus's adapter. The default adapter ("noop") delivers every batch and
// stores nothing, so its polls come back empty. Set QEL_REDIS_URL (for example redis://127.0.0.1:6379)
// to run the same program over the Redis Streams adapter and see the events come back.

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bus/event_bus.hpp"
#include "runtime/runtime.hpp"

using namespace qel;
using namespace qel::bus;

int main() {
    // 1. A runtime for the bus's tasks, and the configuration.
    auto runtime = rt::Runtime::create();
    if (!runtime) {
        std::fprintf(stderr, "runtime: %s\n", runtime.error().message.c_str());
        return 1;
    }
    EventBusConfigBuilder builder;
    builder.num_shards(4).ring_buffer_capacity(1 << 16);
    if (const char* url = std::getenv("QEL_REDIS_URL")) builder.adapter(RedisAdapterConfig::for_url(url));
    auto config = builder.build();
    if (!config) {
        std::fprintf(stderr, "invalid configuration: %s\n", config.error().c_str());
        return 1;
    }

    // 2. Build the bus on the runtime.
    auto built = rt::block_on(**runtime, EventBus::create(*config));
    if (!built || !*built) {
        std::fprintf(stderr, "could not build the bus: %s\n",
                     built ? built->error().to_string().c_str() : built.error().to_string().c_str());
        return 1;
    }
    std::shared_ptr<EventBus> bus = **built;
    std::printf("bus with %u shards over the \"%.*s\" adapter\n", bus->num_shards(),
                static_cast<int>(bus->adapter()->name().size()), bus->adapter()->name().data());

    // 3. Producers: ingest runs on the caller's thread and never waits on the runtime.
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        producers.emplace_back([bus, t] {
            for (int i = 0; i < 250; ++i) {
                nlohmann::json event = {{"producer", t}, {"seq", i}, {"kind", i % 5 == 0 ? "alert" : "tick"}};
                (void)bus->ingest(event);
            }
            std::vector<RawEvent> raw;
            for (int i = 0; i < 250; ++i)
                raw.push_back(RawEvent::make(Bytes::copy_from("{\"producer\":" + std::to_string(t) + ",\"raw\":" +
                                                              std::to_string(i) + "}")));
            (void)bus->ingest_batch(std::move(raw));
        });
    }
    for (auto& p : producers) p.join();

    // 4. Flush: wait until what was ingested has reached the adapter.
    auto flushed = rt::block_on(**runtime, bus->flush());
    std::printf("flush: %s\n", flushed && *flushed ? "ok" : "failed");

    // 5. Poll page by page with the cursor, keeping only the "alert" events.
    ConsumeRequest request;
    request.limit = 50;
    request.filter = *Filter::from_text(R"({"path": "kind", "value": "alert"})");
    size_t seen = 0;
    for (int page = 1; page <= 100; ++page) {
        auto result = rt::block_on(**runtime, bus->poll(request));
        if (!result || !*result) {
            std::fprintf(stderr, "poll failed: %s\n", result ? result->error().to_string().c_str() : "runtime");
            break;
        }
        const ConsumeResponse& r = **result;
        seen += r.events.size();
        std::printf("page %d: %zu events%s\n", page, r.events.size(), r.has_more ? " (more waiting)" : "");
        if (!r.events.empty())
            std::printf("  first: %.*s\n", static_cast<int>(r.events.front().raw.size()),
                        reinterpret_cast<const char*>(r.events.front().raw.data()));
        request.cursor = r.next_id;  // continue where this page stopped
        if (!r.has_more) break;
    }
    std::printf("alerts read back: %zu%s\n", seen,
                bus->adapter()->name() == "noop" ? " (the noop adapter stores nothing; set QEL_REDIS_URL)" : "");

    // 6. Statistics, then shutdown: every event already ingested is delivered before the adapter closes.
    const auto s = bus->stats();
    std::printf("ingested %llu, dropped %llu, batches %llu, delivered %llu\n",
                static_cast<unsigned long long>(s.events_ingested), static_cast<unsigned long long>(s.events_dropped),
                static_cast<unsigned long long>(s.batches_dispatched),
                static_cast<unsigned long long>(s.events_delivered));
    auto stopped = rt::block_on(**runtime, EventBus::shutdown(std::move(bus)));
    std::printf("shutdown: %s\n", stopped && *stopped ? "ok" : "failed");
    return 0;
}
