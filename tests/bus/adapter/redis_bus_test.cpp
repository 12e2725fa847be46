// The event bus over the Redis Streams adapter: ingest and polls across shards, a restart mid-run,
// the stored form of its events, flushes, a server that stops answering, and the memory bound while
// it is stopped.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <set>

#include "base/json.hpp"
#include "bus/adapter/redis_dedup.hpp"
#include "bus/adapter/redis_stored_format.hpp"
#include "bus/event_bus.hpp"
#include "redis_server.hpp"

namespace qel::bus::redis_test {

// ---- through the bus -------------------------------------------------------------------------------

TEST_F(RedisServerTest, BusIngestsAndPollsBackAcrossShards) {
    auto a = adapter();
    EventBusConfig cfg = EventBusConfig::default_config();
    cfg.num_shards = 4;
    cfg.scaling.reset();
    cfg.adapter = RedisAdapterConfig::for_url(url_).with_prefix(prefix_);
    auto created = run(*runtime_, EventBus::create_with_adapter(cfg, a));
    ASSERT_TRUE(created) << created.error().to_string();
    auto bus = *created;
    constexpr int kEvents = 300;
    for (int i = 0; i < kEvents; ++i)
        ASSERT_TRUE(bus->ingest_raw(RawEvent::make(Bytes::from_string(R"({"i":)" + std::to_string(i) + "}"))));
    // A bus flush waits a bounded time; wait for the deliveries themselves.
    auto until = std::chrono::steady_clock::now() + 20s;
    while (bus->stats().events_delivered < uint64_t(kEvents) && std::chrono::steady_clock::now() < until)
        ASSERT_TRUE(run(*runtime_, bus->flush()));
    ASSERT_EQ(bus->stats().events_delivered, uint64_t(kEvents));

    std::set<std::string> raws;
    std::set<uint16_t> shards;
    ConsumeRequest req;
    req.limit = 25;
    for (int pages = 0; pages < 100; ++pages) {
        auto page = run(*runtime_, bus->poll(req));
        ASSERT_TRUE(page) << page.error().to_string();
        for (const auto& e : page->events) {
            raws.insert(std::string(e.raw.as_string_view()));
            shards.insert(e.shard_id);
            EXPECT_TRUE(e.dedup_id);
        }
        req.cursor = page->next_id;
        if (!page->has_more) break;
    }
    EXPECT_EQ(raws.size(), size_t(kEvents));
    EXPECT_GT(shards.size(), 1u);
    ASSERT_TRUE(run(*runtime_, EventBus::shutdown(bus)));
}

TEST(RedisBusRestart, DeliveredEventsSurviveARestartMidRun) {
    PrivateServer server;
    ASSERT_TRUE(server.start()) << "cannot start a private redis-server";
    auto runtime = make_runtime();
    auto a = *RedisAdapter::create(RedisAdapterConfig::for_url(server.url()).with_prefix("busrestart"));
    EventBusConfig cfg = EventBusConfig::default_config();
    cfg.num_shards = 2;
    cfg.scaling.reset();
    cfg.adapter_max_retries = 10;  // back-off up to 3.2 s per attempt: outlasts the reconnection
    cfg.adapter = RedisAdapterConfig::for_url(server.url()).with_prefix("busrestart");
    auto created = run(*runtime, EventBus::create_with_adapter(cfg, a));
    ASSERT_TRUE(created) << created.error().to_string();
    auto bus = *created;

    uint64_t ingested = 0;
    auto ingest = [&](int n) {
        for (int i = 0; i < n; ++i)
            if (bus->ingest_raw(RawEvent::make(Bytes::from_string(R"({"n":)" + std::to_string(ingested) + "}"))))
                ++ingested;
    };
    auto settle = [&](std::chrono::seconds bound) {
        auto until = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < until) {
            auto st = bus->stats();
            if (st.events_delivered + st.events_dropped >= ingested) return true;
            (void)run(*runtime, bus->flush());
        }
        return false;
    };

    ingest(1000);
    ASSERT_TRUE(settle(20s));
    server.kill();
    ingest(1000);  // these meet a dead server: their batches are retried
    ASSERT_TRUE(server.start());
    ingest(1000);
    ASSERT_TRUE(settle(40s));
    auto st = bus->stats();
    EXPECT_EQ(st.events_delivered, ingested) << "dropped " << st.events_dropped;
    EXPECT_GE(a->connection()->connect_count(), 2u);  // the connection was made again after the restart

    // Every delivered event is stored; repeats of retried writes are dropped by their dedup ids.
    RedisStreamDedup dedup;
    uint64_t distinct = 0;
    ConsumeRequest req;
    req.limit = 500;
    for (int pages = 0; pages < 1000; ++pages) {
        auto page = run(*runtime, bus->poll(req));
        ASSERT_TRUE(page) << page.error().to_string();
        for (const auto& e : page->events)
            if (e.dedup_id && !dedup.is_duplicate(*e.dedup_id)) ++distinct;
        req.cursor = page->next_id;
        if (!page->has_more) break;
    }
    EXPECT_GE(distinct, st.events_delivered);
    ASSERT_TRUE(run(*runtime, EventBus::shutdown(bus)));
}

// ---- faults of the bus over Redis --------------------------------------------------------------

uint64_t stream_total(Cli& cli, const std::string& prefix, uint16_t shards) {
    uint64_t n = 0;
    for (uint16_t s = 0; s < shards; ++s)
        n += static_cast<uint64_t>(cli.cmd({"XLEN", prefix + ":shard:" + std::to_string(s)})->integer);
    return n;
}

EventBusConfig redis_bus_config(const std::string& url, const std::string& prefix, uint16_t shards) {
    EventBusConfig cfg = EventBusConfig::default_config();
    cfg.num_shards = shards;
    cfg.scaling.reset();
    cfg.adapter = RedisAdapterConfig::for_url(url).with_prefix(prefix);
    return cfg;
}

TEST_F(RedisServerTest, NonJsonEventPollsBackAndJsonEntriesKeepTheirForm) {
    // Mended fault: a raw event that is not one JSON value was stored as {"r":not json,...}, which no
    // poll could read back: ingest succeeded and the event was never seen again.
    auto built = run(*runtime_, EventBus::create_with_adapter(redis_bus_config(url_, prefix_, 1), adapter()));
    ASSERT_TRUE(built) << built.error().to_string();
    auto bus = *built;
    const std::vector<std::string> raws = {R"({"a":1})", "plain \"text\" with \\ and\ttab", R"([1, 2])", "not{json"};
    for (const auto& r : raws) ASSERT_TRUE(bus->ingest_raw(RawEvent::make(Bytes::copy_from(std::string_view(r)))));
    ASSERT_TRUE(run(*runtime_, bus->flush()));

    ConsumeRequest req;
    req.limit = 10;
    auto page = run(*runtime_, bus->poll(req));
    ASSERT_TRUE(page) << page.error().to_string();
    ASSERT_EQ(page->events.size(), raws.size());
    for (size_t i = 0; i < raws.size(); ++i) EXPECT_EQ(page->events[i].raw.as_string_view(), raws[i]);
    EXPECT_EQ(page->undecodable, 0u);

    // In the stream, JSON events are stored exactly as before: {"r":<bytes>,"t":<ts>,"s":<shard>}; only
    // the others are a JSON string marked with "q":1.
    auto entries = xrange_all(*cli_, key(0));
    ASSERT_EQ(entries.size(), raws.size());
    for (size_t i = 0; i < raws.size(); ++i) {
        const std::string& d = entries[i].fields.at(0).second;
        const std::string tail = ",\"t\":" + std::to_string(page->events[i].insertion_ts) + ",\"s\":0";
        const std::string expected = StoredFormat::is_json_value(raws[i])
                                         ? "{\"r\":" + raws[i] + tail + "}"
                                         : "{\"r\":" + json_quote(raws[i]) + tail + ",\"q\":1}";
        EXPECT_EQ(d, expected);
    }
    // An entry that still cannot be read is stepped over but counted, never skipped in silence.
    cli_->cmd({"XADD", key(0), "*", "d", "{\"r\":broken", "dedup_id", "x"});
    req.cursor = page->next_id;
    auto more = run(*runtime_, bus->poll(req));
    ASSERT_TRUE(more);
    EXPECT_TRUE(more->events.empty());
    EXPECT_EQ(more->undecodable, 1u);
    ASSERT_TRUE(run(*runtime_, EventBus::shutdown(bus)));
}

TEST_F(RedisServerTest, FlushReturnsOnceEverythingIngestedBeforeItIsStored) {
    // Mended fault: after 200k events, flush returned success in 10-20 ms with 54k-164k events not yet
    // stored (it waited at most 10 ms per shard for the deliveries).
    constexpr uint64_t kEvents = 200000;
    constexpr uint16_t kShards = 4;
    auto cfg = redis_bus_config(url_, prefix_, kShards);
    cfg.ring_buffer_capacity = 1 << 17;  // room for every event: none is refused
    auto built = run(*runtime_, EventBus::create_with_adapter(cfg, adapter()));
    ASSERT_TRUE(built) << built.error().to_string();
    auto bus = *built;
    std::vector<RawEvent> batch;
    for (uint64_t i = 0; i < kEvents; ++i) {
        batch.push_back(RawEvent::make(Bytes::from_string(R"({"n":)" + std::to_string(i) + "}")));
        if (batch.size() == 1000) {
            ASSERT_EQ(bus->ingest_batch(std::move(batch)), 1000u);
            batch.clear();
        }
    }
    auto flushed = run(*runtime_, bus->flush());
    const uint64_t stored = stream_total(*cli_, prefix_, kShards);
    ASSERT_TRUE(flushed) << flushed.error().to_string();
    EXPECT_GE(stored + bus->stats().events_dropped, kEvents);
    EXPECT_EQ(stored, kEvents);
    ASSERT_TRUE(run(*runtime_, EventBus::shutdown(bus)));
}

TEST(RedisBusStalled, FlushAndPollReportAServerThatStoppedAnswering) {
    PrivateServer server;
    server.persist_ = false;
    ASSERT_TRUE(server.start()) << "cannot start a private redis-server";
    auto runtime = make_runtime();
    auto cfg = redis_bus_config(server.url(), "stalled", 2);
    cfg.adapter_timeout = Duration::from_secs(1);
    cfg.batching.min_size = 100;
    cfg.batching.max_size = 1000;
    auto built = run(
        *runtime, EventBus::create_with_adapter(cfg, *RedisAdapter::create(std::get<RedisAdapterConfig>(cfg.adapter))));
    ASSERT_TRUE(built) << built.error().to_string();
    auto bus = *built;
    ASSERT_TRUE(bus->ingest_raw(RawEvent::make(Bytes::from_string("{}"))));
    ASSERT_TRUE(run(*runtime, bus->flush()));

    server.pause();
    // Mended fault: with the server not answering, a poll returned an empty page with has_more false
    // (the stream looked finished). It fails with the adapter's error now.
    ConsumeRequest req;
    req.limit = 10;
    auto polled = run(*runtime, bus->poll(req));
    ASSERT_FALSE(polled);
    EXPECT_EQ(polled.error().kind, ConsumerError::Kind::AdapterFailure);
    EXPECT_EQ(polled.error().adapter.kind, AdapterError::Kind::Transient) << polled.error().to_string();

    // Mended fault: flush reported success while events were still in flight. Its bound here: 10 ms of
    // batching and one adapter time-out (1 s, no retries). The 20000 events make several batches per
    // shard, each failing only after a reply time-out (500 ms), so the bound runs out first.
    for (int i = 0; i < 20000; ++i)
        ASSERT_TRUE(bus->ingest_raw(RawEvent::make(Bytes::from_string(R"({"n":)" + std::to_string(i) + "}"))));
    const auto t0 = std::chrono::steady_clock::now();
    auto flushed = run(*runtime, bus->flush());
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error().kind, AdapterError::Kind::Transient);
    EXPECT_NE(flushed.error().message.find("events still in flight"), std::string::npos) << flushed.error().message;
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);

    server.resume();
    ASSERT_TRUE(run(*runtime, EventBus::shutdown(bus), 60s));
}

TEST(RedisBusStalled, TimeoutsInARowBreakTheSessionWhichIsMadeAgain) {
    // Mended fault: a server that keeps the connection but never answers (a stopped process) let
    // abandoned requests pile up in the session without bound. Three time-outs in a row now break it;
    // the connection is made again once the server answers.
    PrivateServer server;
    server.persist_ = false;
    ASSERT_TRUE(server.start()) << "cannot start a private redis-server";
    auto runtime = make_runtime();
    auto c = RedisAdapterConfig::for_url(server.url()).with_prefix("broken");
    c.command_timeout = Duration::from_millis(100);
    auto a = *RedisAdapter::create(c);
    ASSERT_TRUE(run(*runtime, a->init()));
    server.pause();
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(run(*runtime, a->on_batch(make_batch(0, i, 1, {"x"}))));
    EXPECT_FALSE(run(*runtime, a->is_healthy()));
    server.resume();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!run(*runtime, a->is_healthy()) && std::chrono::steady_clock::now() < until) {
    }
    EXPECT_TRUE(run(*runtime, a->is_healthy()));
    EXPECT_GE(a->connection()->connect_count(), 2u);
    EXPECT_TRUE(run(*runtime, a->on_batch(make_batch(0, 3, 1, {"y"}))));
}

long rss_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST(RedisBusStalled, MemoryStaysWithinTheConfiguredBoundWhileTheServerIsStopped) {
    // Mended fault: behind each ring, the hand-off channel and the connection's buffers grew without
    // bound while the server was stopped (8 producers reached 527-580 MB and delivered for 100 s after
    // they stopped). The bound, from this configuration: per shard the ring and hand-off hold at most
    // capacity - 1 = 1023 events and the batch task at most max_size + 999 = 1999, so 4 shards hold
    // 12088 events (64-byte events: about 3 MiB with their buffers); the connection holds at most
    // 32 MiB unanswered. RSS may grow by 64 MiB in all, the rest being allocator slack. The server
    // stays stopped for 5 s (not 20): before the mending, the hand-offs passed 64 MiB within a second.
    PrivateServer server;
    server.persist_ = false;
    ASSERT_TRUE(server.start()) << "cannot start a private redis-server";
    auto runtime = make_runtime();
    constexpr uint16_t kShards = 4;
    auto cfg = redis_bus_config(server.url(), "rss", kShards);
    cfg.ring_buffer_capacity = 1024;
    cfg.backpressure_mode = BackpressureMode::fail_producer();
    cfg.batching.min_size = 100;
    cfg.batching.max_size = 1000;
    cfg.adapter_timeout = Duration::from_secs(1);
    auto built = run(
        *runtime, EventBus::create_with_adapter(cfg, *RedisAdapter::create(std::get<RedisAdapterConfig>(cfg.adapter))));
    ASSERT_TRUE(built) << built.error().to_string();
    auto bus = *built;
    const std::string pad(48, 'p');

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> next{0}, accepted{0};
    auto produce = [&] {
        while (!stop.load()) {
            std::vector<RawEvent> batch;
            const uint64_t first = next.fetch_add(100);
            for (uint64_t n = first; n < first + 100; ++n)
                batch.push_back(RawEvent::make(Bytes::from_string(fmt::format(R"({{"n":{},"p":"{}"}})", n, pad))));
            const uint64_t stored = bus->ingest_batch(std::move(batch));
            accepted.fetch_add(stored);
            if (stored == 0) std::this_thread::yield();
        }
    };
    const long base = rss_kib();
    server.pause();
    std::vector<std::thread> producers;
    for (int i = 0; i < 4; ++i) producers.emplace_back(produce);
    long peak = base;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
        peak = std::max(peak, rss_kib());
        std::this_thread::sleep_for(20ms);  // the sampling step of the peak
    }
    stop = true;
    for (auto& t : producers) t.join();
    peak = std::max(peak, rss_kib());
    server.resume();
    ::testing::Test::RecordProperty("rss_growth_kib", std::to_string(peak - base));
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer holds freed memory back, so RSS says nothing there
    EXPECT_LE(peak - base, 64 * 1024) << "RSS grew by " << (peak - base) / 1024 << " MiB";
#endif

    // Once the server answers again, every accepted event is stored or counted dropped.
    const auto settle_until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < settle_until && !run(*runtime, bus->flush(), 60s)) {
    }
    Cli cli("127.0.0.1", server.port());
    const auto st = bus->stats();
    EXPECT_EQ(st.events_ingested, accepted.load());
    EXPECT_GE(stream_total(cli, "rss", kShards) + st.events_dropped, accepted.load());
    ASSERT_TRUE(run(*runtime, EventBus::shutdown(bus), 60s));
}

}  // namespace qel::bus::redis_test
