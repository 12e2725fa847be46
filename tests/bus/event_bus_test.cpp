#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "bus/adapter/noop.hpp"
#include "bus/consumer/cursor.hpp"
#include "bus/event_bus.hpp"
#include "bus/producer_nonce.hpp"
#include "bus/shard/batch.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "test_adapter.hpp"

namespace qel::bus {
namespace {

using testing::RecordingAdapter;

class EventBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        rt::RuntimeOptions o;
        o.worker_threads = 2;
        runtime_ = *rt::Runtime::create(o);
    }
    void TearDown() override {
        if (bus_) (void)run(EventBus::shutdown(std::move(bus_)));
        runtime_->shutdown();
    }

    template <class T>
    T run(rt::Task<T> task) {
        auto r = rt::block_on(*runtime_, std::move(task));
        EXPECT_TRUE(r.has_value());
        return std::move(*r);
    }

    static EventBusConfig config(uint16_t shards = 2) {
        auto c = EventBusConfigBuilder().num_shards(shards).ring_buffer_capacity(1024).build();
        return *c;
    }

    std::shared_ptr<EventBus> make(EventBusConfig c, std::shared_ptr<Adapter> adapter) {
        auto r = run(EventBus::create_with_adapter(std::move(c), std::move(adapter)));
        EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
        return r ? *r : nullptr;
    }

    static RawEvent raw(const std::string& s) { return RawEvent::make(Bytes::copy_from(s)); }

    std::shared_ptr<rt::Runtime> runtime_;
    std::shared_ptr<EventBus> bus_;
};

TEST_F(EventBusTest, NoopBusStartsHealthyAndPollsNothing) {
    auto built = run(EventBus::create(config(3)));
    ASSERT_TRUE(built);
    bus_ = *built;
    EXPECT_EQ(bus_->num_shards(), 3);
    EXPECT_EQ(bus_->task_count(), 0u);  // shards without work hold no tasks
    EXPECT_EQ(bus_->adapter()->name(), "noop");
    EXPECT_TRUE(run(bus_->adapter()->is_healthy()));
    const auto s = bus_->stats();
    EXPECT_EQ(s.events_ingested + s.events_dropped + s.batches_dispatched + s.events_delivered, 0u);

    ASSERT_TRUE(bus_->ingest_raw(raw("hello")));
    ConsumeRequest req;
    req.limit = 10;
    auto page = run(bus_->poll(req));
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->events.empty());
    EXPECT_FALSE(page->next_id);
    EXPECT_FALSE(page->has_more);
    req.cursor = "e30=";
    EXPECT_EQ(run(bus_->poll(req))->next_id, "e30=");
    req.cursor = "not a cursor";
    auto bad = run(bus_->poll(req));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().to_string().starts_with("invalid cursor: Invalid symbol 32, offset 3."));
    req.limit = 0;
    EXPECT_TRUE(run(bus_->poll(req)));  // limit 0 never reads the cursor
}

TEST_F(EventBusTest, NoopAdapterOperations) {
    NoopAdapter a;
    EXPECT_FALSE(run(a.is_healthy()));
    EXPECT_TRUE(run(a.init()));
    EXPECT_TRUE(run(a.is_healthy()));
    auto batch = std::make_shared<const EventBatch>();
    EXPECT_TRUE(run(a.on_batch(batch)));
    EXPECT_EQ(batch.use_count(), 1);
    EXPECT_TRUE(run(a.shutdown()));
    EXPECT_TRUE(run(a.is_healthy()));
    auto page = run(a.poll_shard(7, std::string("5-0"), 0));
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->events.empty());
    EXPECT_FALSE(page->has_more);
    EXPECT_FALSE(page->next_id);
}

TEST_F(EventBusTest, ConstructionFailures) {
    auto bad = config();
    bad.ring_buffer_capacity = 1000;
    auto adapter = std::make_shared<RecordingAdapter>();
    auto r = run(EventBus::create_with_adapter(bad, adapter));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "fatal error: invalid configuration: ring_buffer_capacity must be a power of 2");
    EXPECT_EQ(adapter->init_calls, 0);

    auto hanging = std::make_shared<RecordingAdapter>();
    hanging->hang_init = true;
    auto quick = config();
    quick.adapter_timeout = Duration::from_millis(50);
    auto t = run(EventBus::create_with_adapter(quick, hanging));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().to_string(), "fatal error: adapter init timed out");
    EXPECT_EQ(hanging->shutdown_calls, 0);

    auto refusing = std::make_shared<RecordingAdapter>();
    refusing->init_error = AdapterError::connection("refused");
    EXPECT_EQ(run(EventBus::create_with_adapter(config(), refusing)).error().to_string(), "connection error: refused");

    auto mesh = config();
    QelAdapterConfig q;
    q.peer_static_pubkey = std::array<uint8_t, 32>{};
    q.heartbeat_interval = Duration::from_millis(5);
    mesh.adapter = std::make_shared<const QelAdapterConfig>(q);
    mesh.num_shards = 0;  // the mesh settings are checked before the bus configuration
    EXPECT_EQ(run(EventBus::create(mesh)).error().to_string(),
              "fatal error: invalid config: heartbeat_interval 5ms is below the 10ms minimum");
}

TEST_F(EventBusTest, ProducerNonceFile) {
    const qel::test::TempDir temp("qel-bus-nonce");
    const auto& dir = temp.path;
    const auto path = dir / "producer.nonce";

    auto c = config(1);
    c.producer_nonce_path = path;
    auto a = make(c, std::make_shared<RecordingAdapter>());
    ASSERT_TRUE(a);
    ASSERT_EQ(std::filesystem::file_size(path), 9u);
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(in.get(), 0x01);
    auto b = make(c, std::make_shared<RecordingAdapter>());
    EXPECT_EQ(a->producer_nonce(), b->producer_nonce());
    (void)run(EventBus::shutdown(std::move(a)));
    (void)run(EventBus::shutdown(std::move(b)));

    // Without a file every bus of the process carries the process-wide nonce.
    EXPECT_EQ(process_producer_nonce(), process_producer_nonce());
    EXPECT_NE(process_producer_nonce(), 0u);

    using Kind = NonceFileError::Kind;
    auto expect_failure = [&](const std::vector<uint8_t>& content, const std::string& tail, Kind kind, uint64_t found) {
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        }
        auto r = run(EventBus::create_with_adapter(c, std::make_shared<RecordingAdapter>()));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "fatal error: failed to load/create producer-nonce file at " + path.string() +
                                             ": producer-nonce file at " + path.string() + tail);
        // The reader's own error says what is wrong with the file without its text being read.
        auto direct = load_or_create_producer_nonce(path);
        ASSERT_FALSE(direct);
        EXPECT_EQ(direct.error().kind, kind);
        EXPECT_EQ(direct.error().found, found);
        EXPECT_EQ(direct.error().path, path.string());
    };
    expect_failure(std::vector<uint8_t>(8, 1), " has length 8 (expected 9 for v1)", Kind::BadLength, 8);
    expect_failure(std::vector<uint8_t>(10, 1), " has length 10 (expected 9 for v1)", Kind::BadLength, 10);
    expect_failure({2, 0, 0, 0, 0, 0, 0, 0, 0}, " has unknown version byte 0x02 (expected 0x01 for v1)",
                   Kind::BadVersion, 2);

    auto missing_dir = c;
    missing_dir.producer_nonce_path = dir / "absent" / "n";
    auto m = run(EventBus::create_with_adapter(missing_dir, std::make_shared<RecordingAdapter>()));
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().message.find("No such file or directory"), std::string::npos);
    auto io = load_or_create_producer_nonce(dir / "absent" / "n");
    ASSERT_FALSE(io);
    EXPECT_EQ(io.error().kind, Kind::Io);
    EXPECT_NE(io.error().to_string().find("No such file or directory"), std::string::npos);
}

TEST_F(EventBusTest, SingleEventIsDeliveredAloneAfterMaxDelay) {
    auto adapter = std::make_shared<RecordingAdapter>();
    bus_ = make(config(1), adapter);
    const auto before = std::chrono::steady_clock::now();
    auto r = bus_->ingest(nlohmann::json::parse(R"({"b": 2, "a": [1, 2.5]})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->shard_id, 0);
    ASSERT_TRUE(adapter->wait_for_events(1));
    auto calls = adapter->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_GE(calls[0].at - before, std::chrono::milliseconds(10));
    const auto& batch = *calls[0].batch;
    ASSERT_EQ(batch.events.size(), 1u);
    EXPECT_EQ(batch.events[0].raw.as_string_view(), R"({"a":[1,2.5],"b":2})");  // compact, keys sorted
    EXPECT_EQ(batch.events[0].insertion_ts, r->timestamp);
    EXPECT_EQ(batch.sequence_start, 0u);
    EXPECT_EQ(batch.producer_nonce, bus_->producer_nonce() == 0 ? 1 : bus_->producer_nonce());
    ASSERT_TRUE(run(bus_->flush()));
    const auto s = bus_->stats();
    EXPECT_EQ(s.batches_dispatched, 1u);
    EXPECT_EQ(s.events_delivered, 1u);
    EXPECT_EQ(s.shard_batches_dispatched, 1u);
}

TEST_F(EventBusTest, ManyThreadsFlushDeliversEverythingInOrder) {
    auto adapter = std::make_shared<RecordingAdapter>();
    auto c = config(4);
    c.ring_buffer_capacity = 1 << 16;
    bus_ = make(c, adapter);
    constexpr int kThreads = 4, kPerThread = 5000;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([&, t] {
            std::vector<RawEvent> batch;
            for (int i = 0; i < kPerThread; ++i) {
                const std::string text = "t" + std::to_string(t) + "-" + std::to_string(i);
                if (i % 2 == 0)
                    ASSERT_TRUE(bus_->ingest_raw(raw(text)));
                else
                    batch.push_back(raw(text));
            }
            EXPECT_EQ(bus_->ingest_batch(std::move(batch)), kPerThread / 2u);
        });
    for (auto& p : producers) p.join();
    ASSERT_TRUE(run(bus_->flush()));
    // Flush waits for deliveries only for a bounded time (a few max_delay periods), so on a loaded
    // machine the last batches may still be on their way: wait for them before reading the counters.
    ASSERT_TRUE(adapter->wait_for_events(uint64_t{kThreads} * kPerThread))
        << adapter->accepted_events() << " batches " << adapter->calls().size() << " empty "
        << bus_->shard_manager().all_empty();
    // The adapter has the events; the batch tasks count them as delivered just after it returns.
    (void)qel::test::eventually([&] { return bus_->stats().events_delivered >= uint64_t{kThreads} * kPerThread; },
                                std::chrono::seconds(20));
    const auto s = bus_->stats();
    EXPECT_EQ(s.events_ingested, uint64_t(kThreads * kPerThread));
    EXPECT_EQ(s.events_delivered, uint64_t(kThreads * kPerThread));
    EXPECT_EQ(s.events_dropped, 0u);

    // Per shard, batches arrive in sequence order without gaps.
    std::map<uint16_t, uint64_t> next;
    for (const auto& call : adapter->calls()) {
        EXPECT_EQ(call.batch->sequence_start, next[call.batch->shard_id]);
        next[call.batch->shard_id] += call.batch->events.size();
        for (const auto& e : call.batch->events) EXPECT_EQ(e.shard_id, call.batch->shard_id);
    }

    // Polling back page by page with the cursor sees every event exactly once.
    ConsumeRequest req;
    req.limit = 1500;
    std::set<std::string> seen;
    for (int pages = 0; pages < 100; ++pages) {
        auto page = run(bus_->poll(req));
        ASSERT_TRUE(page);
        for (auto& e : page->events) EXPECT_TRUE(seen.insert(std::string(e.raw.as_string_view())).second);
        req.cursor = page->next_id;
        if (!page->has_more) break;
    }
    EXPECT_EQ(seen.size(), size_t(kThreads * kPerThread));
}

using qel::test::eventually;

// What the adapter received, per shard: every batch numbered on from the previous one without a gap
// or a restart, and the events of each producer in the order it ingested them ("<producer>-<n>").
void expect_gapless_and_ordered(const std::vector<RecordingAdapter::Call>& calls, size_t expected_events) {
    std::map<uint16_t, uint64_t> next_sequence;
    std::map<std::pair<uint16_t, std::string>, long> last_of_producer;
    std::set<std::string> seen;
    for (const auto& call : calls) {
        const EventBatch& b = *call.batch;
        EXPECT_EQ(b.sequence_start, next_sequence[b.shard_id]) << "shard " << b.shard_id;
        next_sequence[b.shard_id] = b.sequence_start + b.events.size();
        for (const auto& e : b.events) {
            const std::string text(e.raw.as_string_view());
            EXPECT_TRUE(seen.insert(text).second) << text << " delivered twice";
            const auto dash = text.find('-');
            ASSERT_NE(dash, std::string::npos);
            auto [it, fresh] = last_of_producer.try_emplace({b.shard_id, text.substr(0, dash)}, -1);
            const long n = std::stol(text.substr(dash + 1));
            EXPECT_LT(it->second, n) << text << " out of order on shard " << b.shard_id;
            it->second = n;
        }
    }
    EXPECT_EQ(seen.size(), expected_events);
}

TEST_F(EventBusTest, ShardTasksRunOnlyWhileTheShardHasWork) {
    // A shard's tasks start with its first push and end once it has been idle for a while; the next
    // push starts them again, and the new run numbers its batches on from the last one (a batch task
    // that began again at sequence 0 would hand the adapter duplicate sequence numbers).
    auto adapter = std::make_shared<RecordingAdapter>();
    bus_ = make(config(4), adapter);
    EXPECT_EQ(bus_->task_count(), 0u);
    uint64_t total = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::vector<RawEvent> batch;
        for (int i = 0; i < 100; ++i) {
            const std::string text = "p" + std::to_string(round) + "-" + std::to_string(i);
            if (i < 50)
                ASSERT_TRUE(bus_->ingest_raw(raw(text)));
            else
                batch.push_back(raw(text));
        }
        EXPECT_EQ(bus_->ingest_batch(std::move(batch)), 50u);
        total += 100;
        ASSERT_TRUE(adapter->wait_for_events(total));
        ASSERT_TRUE(run(bus_->flush()));
        ASSERT_TRUE(eventually([&] { return bus_->task_count() == 0; }, std::chrono::seconds(20)))
            << bus_->task_count() << " tasks";
    }
    expect_gapless_and_ordered(adapter->calls(), total);
    const auto s = bus_->stats();
    EXPECT_EQ(s.events_ingested, total);
    EXPECT_EQ(s.events_delivered, total);
    EXPECT_EQ(s.events_dropped, 0u);
    EXPECT_EQ(s.shard_batches_dispatched, adapter->calls().size());
}

TEST_F(EventBusTest, PushesWhileRunsEndAndStartLoseNothing) {
    // Producers push in bursts with pauses around the time after which an idle run ends, so pushes
    // meet runs that are ending, ended or starting (several producers at once). Every event arrives
    // exactly once, in order per producer and shard, with gapless batch numbers.
    auto adapter = std::make_shared<RecordingAdapter>();
    auto c = config(3);
    c.batching.max_delay = Duration::from_millis(1);
    bus_ = make(c, adapter);
    constexpr int kThreads = 3, kBursts = 24, kBurst = 8;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([&, t] {
            int n = 0;
            for (int b = 0; b < kBursts; ++b) {
                for (int i = 0; i < kBurst; ++i, ++n)
                    ASSERT_TRUE(bus_->ingest_raw(raw("t" + std::to_string(t) + "-" + std::to_string(n))));
                // Pacing only (nothing waits on it): pauses on both sides of the idle period.
                std::this_thread::sleep_for(kIdleRunEndsAfter - std::chrono::milliseconds(15) +
                                            std::chrono::milliseconds((b * 7 + t * 11) % 30));
            }
        });
    for (auto& p : producers) p.join();
    constexpr uint64_t kTotal = uint64_t{kThreads} * kBursts * kBurst;
    ASSERT_TRUE(adapter->wait_for_events(kTotal)) << adapter->accepted_events();
    ASSERT_TRUE(run(bus_->flush()));
    expect_gapless_and_ordered(adapter->calls(), kTotal);
    const auto s = bus_->stats();
    EXPECT_EQ(s.events_ingested, kTotal);
    EXPECT_EQ(s.events_delivered, kTotal);
    EXPECT_EQ(s.events_dropped, 0u);
}

TEST_F(EventBusTest, ASingleProducersLeaseStillWakesTheParkedDrain) {
    // One producer pushes runs long enough to hold its shard's lease, then single events with pauses
    // around the drain task's, so the drain parks while the lease is held and pushes race the park.
    // Each event arrives: a push whose wake went missing would leave its event in the ring.
    auto adapter = std::make_shared<RecordingAdapter>();
    bus_ = make(config(1), adapter);
    const PushLine& line = bus_->shard_manager().table().counters[0]->push;
    constexpr int kRounds = 20, kRun = 400, kPaced = 6;
    uint64_t n = 0;
    int leased_rounds = 0;
    for (int r = 0; r < kRounds; ++r) {
        for (int i = 0; i < kRun; ++i, ++n) ASSERT_TRUE(bus_->ingest_raw(raw("e-" + std::to_string(n))));
        if (line.leased()) ++leased_rounds;
        for (int i = 0; i < kPaced; ++i, ++n) {
            // Pacing between single ingests.
            std::this_thread::sleep_for(std::chrono::microseconds(50 + (r * 29 + i * 41) % 300));
            ASSERT_TRUE(bus_->ingest_raw(raw("e-" + std::to_string(n))));
        }
        ASSERT_TRUE(adapter->wait_for_events(n)) << adapter->accepted_events() << " of " << n;
    }
    EXPECT_GT(leased_rounds, 0);
    ASSERT_TRUE(run(bus_->flush()));
    expect_gapless_and_ordered(adapter->calls(), n);
    EXPECT_EQ(bus_->stats().events_delivered, n);
}

TEST_F(EventBusTest, RingRefusalsInABatchAreCounted) {
    auto adapter = std::make_shared<RecordingAdapter>();
    auto c = config(1);
    c.backpressure_mode = BackpressureMode::drop_newest();
    bus_ = make(c, adapter);
    auto& shard = *bus_->shard_manager().table().shards[0];
    std::vector<RawEvent> ten;
    for (int i = 0; i < 10; ++i) ten.push_back(raw("e" + std::to_string(i)));
    uint64_t stored = 0;
    uint64_t filled = 0;
    {
        // Fill the ring to 4 free slots under its lock; the batch runs as soon as the lock is let go.
        std::unique_lock lock(shard.mutex);
        while (shard.shard.ring().len() < 1019)
            (void)shard.shard.push_with_backpressure(BackpressureMode::drop_newest(), 0, Bytes::copy_from("f"));
        // The fill went into the shard directly; the bus's events_ingested sums its shards' counts.
        filled = shard.shard.counters()->events_ingested();
        std::thread t([&] { stored = bus_->ingest_batch(std::move(ten)); });
        lock.unlock();
        t.join();
    }
    // The drain task may free slots between the unlock and the batch's own lock, so at least 4 fit.
    EXPECT_GE(stored, 4u);
    EXPECT_EQ(bus_->stats().events_ingested, filled + stored);
    EXPECT_EQ(bus_->stats().events_dropped, 10 - stored);
}

TEST_F(EventBusTest, BatchTimestampsKeepEachShardStrictlyIncreasing) {
    // A batch's run into a shard reads the clock once; its events still take strictly increasing
    // timestamps, above what the shard handed out before and below what it hands out after.
    auto adapter = std::make_shared<RecordingAdapter>();
    bus_ = make(config(2), adapter);
    std::vector<RawEvent> batch;
    for (int i = 0; i < 600; ++i) batch.push_back(raw("b" + std::to_string(i)));
    std::map<uint16_t, std::vector<uint64_t>> singles;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 4; ++i) {
            auto r = bus_->ingest_raw(raw("s" + std::to_string(round) + ":" + std::to_string(i)));
            ASSERT_TRUE(r);
            singles[r->shard_id].push_back(r->timestamp);
        }
        ASSERT_EQ(bus_->ingest_batch(batch), 600u);
    }
    ASSERT_TRUE(run(bus_->flush()));
    std::map<uint16_t, std::vector<uint64_t>> delivered;
    size_t total = 0;
    for (const auto& call : adapter->calls())
        for (const auto& e : call.batch->events) {
            delivered[e.shard_id].push_back(e.insertion_ts);
            ++total;
        }
    EXPECT_EQ(total, 3u * (600 + 4));
    for (const auto& [shard, ts] : delivered) {
        SCOPED_TRACE(shard);
        for (size_t i = 1; i < ts.size(); ++i) ASSERT_LT(ts[i - 1], ts[i]) << i;
        // Every single ingest's timestamp is among them, in the order it was handed out.
        size_t at = 0;
        for (uint64_t t : singles[shard]) {
            while (at < ts.size() && ts[at] != t) ++at;
            EXPECT_LT(at, ts.size()) << t;
        }
    }
}

TEST_F(EventBusTest, UnroutableEventsAreRefusedAndCounted) {
    auto adapter = std::make_shared<RecordingAdapter>();
    bus_ = make(config(2), adapter);  // the default scaling policy routes through the active-shard table
    ASSERT_NE(bus_->shard_manager().scaling(), nullptr);
    bus_->shard_manager().scaling()->active_shards->publish(std::make_shared<const ActiveShards>());
    auto r = bus_->ingest_raw(raw("nowhere"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "event has no routable shard");
    EXPECT_EQ(bus_->stats().events_dropped, 1u);
    EXPECT_EQ(bus_->ingest_batch({raw("a"), raw("b"), raw("c")}), 0u);
    EXPECT_EQ(bus_->stats().events_dropped, 4u);
    EXPECT_EQ(bus_->stats().events_ingested, 0u);
}

TEST_F(EventBusTest, DropOldestEvictionsAreCounted) {
    auto c = config(1);
    auto adapter = std::make_shared<RecordingAdapter>();
    adapter->hang_on_batch = true;  // deliveries stall, so the ring fills
    c.adapter_timeout = Duration::from_secs(60);
    bus_ = make(c, adapter);
    // 1024 hand-offs queue up behind the stalled batch task, then the drain task waits and the ring fills.
    uint64_t refused = 0;
    for (int i = 0; i < 3000 * 1000 / 100; ++i) {
        std::vector<RawEvent> batch;
        for (int k = 0; k < 100; ++k) batch.push_back(raw("x"));
        if (bus_->ingest_batch(std::move(batch)) != 100) ++refused;
        if (bus_->stats().shard_events_dropped > 0) break;
    }
    EXPECT_EQ(refused, 0u);  // DropOldest never refuses
    const auto s = bus_->stats();
    EXPECT_GT(s.shard_events_dropped, 0u);
    EXPECT_EQ(s.events_dropped, s.shard_events_dropped);  // evictions reach the bus's count

    // Shutdown stalls on the hanging adapter; release it by tearing the runtime down.
    runtime_->shutdown();
    bus_.reset();
}

TEST_F(EventBusTest, StalledAdapterHoldsProducersBackAtTheConfiguredCapacity) {
    // Mended fault: behind the ring, the hand-off channel (1024 hand-offs of up to 1000 events) held
    // events the ring no longer counted, so a FailProducer bus with a 1024-slot ring accepted 73k
    // events while its adapter stalled. What waits in the hand-off now counts against the ring.
    // Bound, from the configuration: the ring and the hand-off together hold at most capacity - 1
    // (1023) events; the batch task holds at most one batch, which is formed once max_size (1000) is
    // reached and may take one more hand-off of up to 1000 events: 1023 + 1000 + 999 = 3022.
    auto adapter = std::make_shared<RecordingAdapter>();
    adapter->hang_on_batch = true;
    auto c = config(1);
    c.backpressure_mode = BackpressureMode::fail_producer();
    c.batching.min_size = 100;
    c.batching.max_size = 1000;
    c.adapter_timeout = Duration::from_secs(60);
    bus_ = make(c, adapter);
    uint64_t accepted = 0;
    bool refused = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!refused && accepted < 1000000 && std::chrono::steady_clock::now() < until) {
        auto r = bus_->ingest_raw(raw("e"));
        if (r)
            ++accepted;
        else
            refused = r.error().kind == IngestError::Kind::RingFull;
    }
    ASSERT_TRUE(refused) << "accepted " << accepted << " without back-pressure";
    EXPECT_LE(accepted, 1023u + 1000u + 999u);
    EXPECT_GE(accepted, 1023u);  // the ring itself fills before the producer is held back
    EXPECT_EQ(bus_->stats().events_ingested, accepted);

    // Shutdown stalls on the hanging adapter; release it by tearing the runtime down.
    runtime_->shutdown();
    bus_.reset();
}

TEST_F(EventBusTest, RetriesFollowTheBackoffSchedule) {
    auto adapter = std::make_shared<RecordingAdapter>();
    adapter->script_on_batch({AdapterError::transient("a"), AdapterError::backpressure()});
    auto c = config(1);
    c.adapter_max_retries = 3;
    bus_ = make(c, adapter);
    ASSERT_TRUE(bus_->ingest_raw(raw("r")));
    ASSERT_TRUE(adapter->wait_for_events(1));
    auto calls = adapter->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_GE(calls[1].at - calls[0].at, retry_backoff(0, 0));
    EXPECT_GE(calls[2].at - calls[1].at, retry_backoff(0, 1));
    EXPECT_EQ(calls[0].batch, calls[2].batch);  // the same batch is offered again
    ASSERT_TRUE(run(bus_->flush()));
    EXPECT_EQ(bus_->stats().batches_dispatched, 1u);
}

TEST_F(EventBusTest, FatalFailureLosesTheBatchAndCountsItDropped) {
    auto adapter = std::make_shared<RecordingAdapter>();
    adapter->script_on_batch({AdapterError::fatal("no")});
    auto c = config(1);
    c.adapter_max_retries = 3;
    bus_ = make(c, adapter);
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(bus_->ingest_raw(raw("a" + std::to_string(i))));
    ASSERT_TRUE(adapter->wait_for_calls(1));
    ASSERT_TRUE(run(bus_->flush()));
    auto first = adapter->calls();
    ASSERT_EQ(first.size(), 1u);  // a Fatal error is not retried
    const uint64_t lost = first[0].batch->events.size();
    EXPECT_EQ(bus_->stats().events_dropped, lost);
    EXPECT_EQ(bus_->stats().batches_dispatched, 0u);

    ASSERT_TRUE(bus_->ingest_raw(raw("after")));
    ASSERT_TRUE(adapter->wait_for_calls(2));
    auto second = adapter->calls()[1].batch;
    EXPECT_EQ(second->sequence_start, lost);  // the failed range is not given back
}

TEST_F(EventBusTest, FlushReportsAdapterTimeoutAndErrors) {
    auto adapter = std::make_shared<RecordingAdapter>();
    auto c = config(1);
    c.adapter_timeout = Duration::from_millis(100);
    bus_ = make(c, adapter);
    EXPECT_TRUE(run(bus_->flush()));
    adapter->flush_error = AdapterError::connection("gone");
    EXPECT_EQ(run(bus_->flush()).error().to_string(), "connection error: gone");
    adapter->flush_error.reset();
    adapter->hang_flush = true;
    EXPECT_EQ(run(bus_->flush()).error().to_string(), "fatal error: adapter flush timed out");
    adapter->hang_flush = false;
}

TEST_F(EventBusTest, ShutdownDeliversEverythingAndRefusesIngest) {
    auto adapter = std::make_shared<RecordingAdapter>();
    auto c = config(3);
    c.batching.max_delay = Duration::from_secs(3600);  // only shutdown can flush these out
    c.batching.adaptive = false;
    bus_ = make(c, adapter);
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(bus_->ingest_raw(raw("s" + std::to_string(i))));

    // Concurrent shutdown callers: one performs it, the other waits and succeeds.
    auto other = bus_;
    std::thread second([&] { EXPECT_TRUE(run(other->shutdown_via_ref())); });
    EXPECT_TRUE(run(bus_->shutdown_via_ref()));
    second.join();
    EXPECT_TRUE(bus_->is_shutdown_completed());
    EXPECT_EQ(adapter->accepted_events(), 500u);
    EXPECT_EQ(adapter->flush_calls, 1);
    EXPECT_EQ(adapter->shutdown_calls, 1);
    EXPECT_EQ(bus_->task_count(), 0u);

    auto refused = bus_->ingest_raw(raw("late"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "event bus is shutting down");
    EXPECT_EQ(bus_->ingest_batch({raw("late")}), 0u);
    const auto s = bus_->stats();
    EXPECT_EQ(s.events_dropped, 0u);
    EXPECT_EQ(s.events_ingested, 500u);
    EXPECT_TRUE(run(bus_->shutdown_via_ref()));  // again: success at once
    other.reset();
    bus_.reset();
}

TEST_F(EventBusTest, ProducersRacingShutdownLoseNothingTheyWereToldWasStored) {
    // Producers push without pause while shutdown begins. Each push is either refused (the bus is
    // stopping, or its ring is full) or stored, and every stored one reaches the adapter: shutdown
    // waits for the pushes under way before the final drain, so none lands in a ring already drained.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto adapter = std::make_shared<RecordingAdapter>();
        auto c = config(4);
        c.backpressure_mode = BackpressureMode::drop_newest();
        auto bus = make(c, adapter);
        ASSERT_TRUE(bus);
        std::atomic<uint64_t> stored{0};
        std::atomic<int> running{0};
        std::vector<std::thread> producers;
        for (int t = 0; t < 4; ++t)
            producers.emplace_back([&, t] {
                ++running;
                for (uint64_t i = 0;; ++i) {
                    auto r = bus->ingest_raw(raw(std::to_string(t) + ":" + std::to_string(i)));
                    if (r)
                        ++stored;
                    else if (r.error().kind == IngestError::Kind::ShuttingDown)
                        return;
                }
            });
        while (running.load() < 4) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the shutdown lands while the producers ingest
        ASSERT_TRUE(run(bus->shutdown_via_ref()));
        for (auto& p : producers) p.join();
        const auto s = bus->stats();
        EXPECT_EQ(s.events_ingested, stored.load());
        EXPECT_EQ(s.events_delivered, stored.load());
        EXPECT_EQ(adapter->accepted_events(), stored.load());
        EXPECT_EQ(bus->in_flight(), 0u);
        bus.reset();
    }
}

TEST_F(EventBusTest, ShutdownAdapterOutcomes) {
    {
        auto adapter = std::make_shared<RecordingAdapter>();
        adapter->hang_flush = true;
        adapter->shutdown_error = AdapterError::shut_down();
        auto c = config(1);
        c.adapter_timeout = Duration::from_millis(50);
        auto bus = make(c, adapter);
        auto r = run(EventBus::shutdown(bus));
        EXPECT_EQ(r.error().to_string(), "adapter is shut down");
        EXPECT_EQ(adapter->shutdown_calls, 1);  // still called after the flush timed out
        EXPECT_TRUE(bus->is_shutdown_completed());
    }
    {
        auto adapter = std::make_shared<RecordingAdapter>();
        adapter->hang_shutdown = true;
        auto c = config(1);
        c.adapter_timeout = Duration::from_millis(50);
        auto bus = make(c, adapter);
        auto r = run(bus->shutdown_via_ref());
        EXPECT_EQ(r.error().to_string(), "fatal error: adapter shutdown timed out");
        EXPECT_FALSE(bus->is_shutdown_completed());
    }
}

TEST_F(EventBusTest, ReleaseWithoutShutdownCountsHeldEventsDropped) {
    auto adapter = std::make_shared<RecordingAdapter>();
    bus_ = make(config(2), adapter);
    auto stats = bus_->shared_stats();
    // With the runtime stopped no drain task takes events out; what the rings hold at release is lost.
    runtime_->shutdown();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(bus_->ingest_raw(raw("held" + std::to_string(i))));
    EXPECT_EQ(stats->events_dropped.load(), 0u);
    bus_.reset();
    EXPECT_EQ(stats->events_dropped.load(), 5u);
    EXPECT_EQ(stats->events_ingested.load(), 5u);
}

}  // namespace
}  // namespace qel::bus

namespace qel::bus {
namespace {

TEST(EventBusShutdown, IdleBusShutsDownWithoutWakingAShardAtAnyShardCount) {
    // Mended fault: shutdown joined the shard tasks one after another, each join a pass through a
    // runtime kept busy by the idle shards, so an idle bus took 19 s to stop at 4096 shards and 124 s at
    // 8000. A shard without work holds no task now, so an idle bus has nothing to wake or join: no
    // shard task may appear while it shuts down, at any shard count. (How long it takes is measured by
    // the bus benchmark, not here.) Two workers, as on a small CI machine.
    rt::RuntimeOptions o;
    o.worker_threads = 2;
    auto runtime = *rt::Runtime::create(o);
    // A sanitized Debug build is several times slower and larger: it checks the smaller bus only.
#if defined(__SANITIZE_ADDRESS__)
    const std::vector<uint32_t> counts = {4096u};
#else
    const std::vector<uint32_t> counts = {1024u, 4096u, 65535u};
#endif
    for (uint32_t shards : counts) {
        SCOPED_TRACE(shards);
        auto c = *EventBusConfigBuilder().num_shards(static_cast<uint16_t>(shards)).ring_buffer_capacity(1024).build();
        auto adapter = std::make_shared<RecordingAdapter>();
        auto built = rt::block_on(*runtime, EventBus::create_with_adapter(c, adapter));
        ASSERT_TRUE(built && *built);
        auto bus = std::move(**built);
        EXPECT_EQ(bus->task_count(), 0u);
        std::atomic<bool> done{false};
        std::atomic<size_t> most_tasks{0};
        const EventBus* watched = bus.get();
        std::thread watcher([&] {
            while (!done.load()) {
                most_tasks.store(std::max(most_tasks.load(), watched->task_count()));
                std::this_thread::yield();
            }
        });
        auto r = rt::block_on(*runtime, bus->shutdown_via_ref());
        done.store(true);
        watcher.join();
        ASSERT_TRUE(r && *r);
        EXPECT_TRUE(bus->is_shutdown_completed());
        EXPECT_EQ(most_tasks.load(), 0u);
        EXPECT_TRUE(adapter->calls().empty());
        EXPECT_EQ(adapter->shutdown_calls.load(), 1);
    }
    runtime->shutdown();
}

TEST(EventBusShutdown, BusGoneIdleAfterTrafficShutsDownWithoutWakingItsShards) {
    // Traffic through (nearly) every shard, then quiet: the shards' runs end on their own, and the
    // idle bus stops like one that never had traffic: without starting, waking or joining a single
    // shard task, and with everything delivered and nothing dropped. (How long that takes is a
    // benchmark's matter: a bound on it here failed on a loaded machine.)
    rt::RuntimeOptions o;
    o.worker_threads = 2;
    auto runtime = *rt::Runtime::create(o);
#if defined(__SANITIZE_ADDRESS__)
    const uint32_t shards = 4096;
#else
    const uint32_t shards = 65535;
#endif
    auto c = *EventBusConfigBuilder().num_shards(static_cast<uint16_t>(shards)).ring_buffer_capacity(1024).build();
    auto adapter = std::make_shared<RecordingAdapter>();
    auto built = rt::block_on(*runtime, EventBus::create_with_adapter(c, adapter));
    ASSERT_TRUE(built && *built);
    auto bus = std::move(**built);
    std::vector<RawEvent> events;
    const uint64_t total = 4ull * shards;
    for (uint64_t i = 0; i < total; ++i) events.push_back(RawEvent::make(Bytes::copy_from("e" + std::to_string(i))));
    EXPECT_EQ(bus->ingest_batch(std::move(events)), total);
    // A quarter of a million events through 65,535 shard runs on two workers: about 17 s of processor
    // time, which a loaded two-core machine stretches well past a minute. The bound only ends a stuck run.
    ASSERT_TRUE(adapter->wait_for_events(total, std::chrono::seconds(240)));
    ASSERT_TRUE(eventually([&] { return bus->task_count() == 0; }, std::chrono::seconds(60)))
        << bus->task_count() << " tasks";
    auto stats = bus->shared_stats();
    const size_t batches = adapter->calls().size();

    // Watches the shard tasks while shutdown runs: an idle bus has none to wake, so none may appear.
    std::atomic<bool> done{false};
    std::atomic<size_t> most_tasks{0};
    const EventBus* watched = bus.get();
    std::thread watcher([&] {
        while (!done.load()) {
            most_tasks.store(std::max(most_tasks.load(), watched->task_count()));
            std::this_thread::yield();
        }
    });
    auto r = rt::block_on(*runtime, bus->shutdown_via_ref());
    done.store(true);
    watcher.join();
    ASSERT_TRUE(r && *r);
    EXPECT_TRUE(bus->is_shutdown_completed());
    EXPECT_EQ(most_tasks.load(), 0u);
    EXPECT_EQ(bus->task_count(), 0u);
    EXPECT_EQ(adapter->calls().size(), batches);  // no batch formed by the shutdown
    EXPECT_EQ(adapter->flush_calls.load(), 1);
    EXPECT_EQ(adapter->shutdown_calls.load(), 1);
    bus.reset();
    EXPECT_EQ(stats->events_delivered.load(), total);
    EXPECT_EQ(stats->events_dropped.load(), 0u);
    runtime->shutdown();
}

}  // namespace
}  // namespace qel::bus
