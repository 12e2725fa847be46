#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "base/xxh3.hpp"
#include "bus/shard/batch.hpp"
#include "bus/shard/manager.hpp"
#include "bus/shard/mapper.hpp"
#include "bus/shard/shard.hpp"
#include "support/wait.hpp"

namespace qel::bus {
namespace {

Bytes text(const std::string& s) { return Bytes::copy_from(s); }

std::vector<std::string> drain_texts(Shard& s) {
    std::vector<Event> out;
    s.pop_batch(out, 100000);
    std::vector<std::string> texts;
    for (auto& e : out) texts.emplace_back(e.raw.as_string_view());
    return texts;
}

TEST(Mapping, MultiplyHighAndHashes) {
    EXPECT_EQ(xxh3_64(std::span<const uint8_t>()), 0x2D06800538D394C2ull);
    EXPECT_EQ(RawEvent::make(Bytes()).hash, 0x2D06800538D394C2ull);
    ShardMapper one(1), four(4), none(0);
    EXPECT_EQ(one.select(0xFFFFFFFFFFFFFFFFull), 0);
    EXPECT_EQ(four.select(0x4000000000000000ull), 1);
    EXPECT_EQ(four.select(0xFFFFFFFFFFFFFFFFull), 3);
    EXPECT_EQ(four.select(0), 0);
    EXPECT_EQ(none.select(12345), 0);

    // With scaling, the active table decides; an empty one routes nowhere.
    auto active = std::make_shared<Snapshot<ActiveShards>>(std::make_shared<const ActiveShards>(ActiveShards{5, 7}));
    ShardMapper scaled(8, active);
    EXPECT_EQ(scaled.select(0x7FFFFFFFFFFFFFFFull), 5);
    EXPECT_EQ(scaled.select(0x8000000000000000ull), 7);
    active->publish(std::make_shared<const ActiveShards>());
    EXPECT_EQ(scaled.select(1), kNoShard);

    // A thread keeps its stripe.
    const unsigned s = thread_stripe_index();
    EXPECT_LT(s, kInFlightStripes);
    EXPECT_EQ(thread_stripe_index(), s);
}

TEST(Shard, RingCapacityAndWrapAround) {
    Shard tiny(0, 2);
    ASSERT_TRUE(tiny.try_push(text("a")));
    auto full = tiny.try_push(text("b"));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().to_string(), "backpressure: ring buffer full");

    Shard s(3, 1024);
    for (int i = 0; i < 1023; ++i) ASSERT_TRUE(s.try_push(text(std::to_string(i))));
    EXPECT_FALSE(s.try_push(text("x")));
    EXPECT_EQ(s.counters()->events_dropped.load(), 1u);
    std::vector<Event> out;
    EXPECT_EQ(s.pop_batch(out, 1), 1u);
    EXPECT_TRUE(s.try_push(text("wraps")));

    // Many laps around the ring keep FIFO order across the wrap.
    std::vector<Event> got;
    s.pop_batch(got, 10000);
    EXPECT_EQ(got.size(), 1023u);
    EXPECT_EQ(got.front().raw.as_string_view(), "1");
    EXPECT_EQ(got.back().raw.as_string_view(), "wraps");
    EXPECT_EQ(got.back().shard_id, 3);
    for (int lap = 0; lap < 5000; ++lap) {
        ASSERT_TRUE(s.try_push(text(std::to_string(lap))));
        if (lap % 3 == 2) {
            auto texts = drain_texts(s);
            ASSERT_EQ(texts.size(), 3u);
            EXPECT_EQ(texts[0], std::to_string(lap - 2));
        }
    }
    EXPECT_GT(s.ring().tail(), 1024u * 4);

    std::vector<Event> none;
    s.pop_batch(none, 10000);
    EXPECT_EQ(s.pop_batch(none, 10000), 0u);
    EXPECT_TRUE(s.is_empty());
}

TEST(Shard, BackpressureModes) {
    using K = BackpressureMode::Kind;
    for (auto mode : {BackpressureMode::drop_newest(), BackpressureMode::fail_producer(), BackpressureMode::sample(3),
                      BackpressureMode::drop_oldest()}) {
        Shard s(1, 1024);
        uint64_t evicted = 0;
        int refused = 0;
        std::string last_error;
        for (int i = 1; i <= 1024; ++i) {
            auto r = s.push_with_backpressure(mode, 9, text(std::to_string(i)), &evicted);
            if (r)
                EXPECT_EQ(r->shard_id, 9);
            else {
                ++refused;
                last_error = r.error().to_string();
            }
        }
        EXPECT_EQ(s.counters()->events_dropped.load(), 1u);
        auto texts = drain_texts(s);
        ASSERT_EQ(texts.size(), 1023u);
        if (mode.kind == K::DropOldest) {
            EXPECT_EQ(refused, 0);
            EXPECT_EQ(evicted, 1u);
            EXPECT_EQ(texts.front(), "2");
            EXPECT_EQ(texts.back(), "1024");
        } else {
            EXPECT_EQ(refused, 1);
            EXPECT_EQ(evicted, 0u);
            EXPECT_EQ(texts.back(), "1023");
            EXPECT_EQ(last_error,
                      mode.kind == K::Sample ? "event dropped due to sampling" : "backpressure: ring buffer full");
        }
    }
}

TEST(Shard, TimestampsStrictlyIncreaseAndRefusalsConsumeOne) {
    Shard s(0, 2);
    auto a = s.try_push(text("a"));
    ASSERT_TRUE(a);
    EXPECT_GE(*a, 1u);
    EXPECT_FALSE(s.try_push(text("b")));
    std::vector<Event> out;
    s.pop_batch(out, 1);
    auto c = s.try_push(text("c"));
    ASSERT_TRUE(c);
    EXPECT_GE(*c, *a + 2);

    // Many threads on one generator never see a repeat.
    TimestampGenerator g;
    std::vector<std::vector<uint64_t>> seen(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) seen[t].push_back(g.next());
        });
    for (auto& t : threads) t.join();
    std::vector<uint64_t> all;
    for (auto& v : seen) {
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
        all.insert(all.end(), v.begin(), v.end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

// Producers push into one shard without its mutex while a drain pops with it held and, under
// DropOldest, full-ring pushes evict with it held. Whatever the interleaving: nothing is lost or
// doubled, the drain sees timestamps strictly increasing and each producer's events in its order, and
// the counters add up.
TEST(Shard, ConcurrentPushesAgainstDrainAndEvictions) {
    for (auto mode : {BackpressureMode::drop_newest(), BackpressureMode::drop_oldest()}) {
        LockedShard s(4, 1024);
        constexpr int kProducers = 4, kEach = 10000;
        std::atomic<int> running{kProducers};
        std::vector<uint64_t> accepted(kProducers, 0), evicted(kProducers, 0);
        std::vector<std::thread> producers;
        for (int t = 0; t < kProducers; ++t)
            producers.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    Bytes raw = text(std::to_string(t) + "-" + std::to_string(i));
                    uint64_t ts = 0;
                    if (s.shard.store_fast(raw, ts)) {
                        ++accepted[t];
                        continue;
                    }
                    std::lock_guard lock(s.mutex);
                    if (s.shard.push_locked(mode, 4, std::move(raw), &evicted[t])) ++accepted[t];
                }
                running.fetch_sub(1);
            });
        std::vector<Event> got;
        for (;;) {
            const bool last = running.load() == 0;
            {
                std::lock_guard lock(s.mutex);
                s.shard.pop_batch(got, 256);
                if (last && s.shard.is_empty()) break;
            }
            std::this_thread::yield();
        }
        for (auto& p : producers) p.join();

        uint64_t total_accepted = 0, total_evicted = 0;
        for (int t = 0; t < kProducers; ++t) total_accepted += accepted[t], total_evicted += evicted[t];
        EXPECT_EQ(s.shard.counters()->events_ingested(), total_accepted);
        EXPECT_EQ(got.size() + total_evicted, total_accepted);
        EXPECT_EQ(s.shard.counters()->events_dropped.load(),
                  uint64_t{kProducers} * kEach - total_accepted + total_evicted);
        if (mode.kind == BackpressureMode::Kind::DropOldest) {
            EXPECT_EQ(total_accepted, uint64_t(kProducers) * kEach);
        }
        std::vector<long> last_of(kProducers, -1);
        for (size_t k = 0; k < got.size(); ++k) {
            if (k > 0) {
                ASSERT_GT(got[k].insertion_ts, got[k - 1].insertion_ts);
            }
            const std::string t(got[k].raw.as_string_view());
            const int producer = std::stoi(t.substr(0, t.find('-')));
            const long n = std::stol(t.substr(t.find('-') + 1));
            ASSERT_LT(last_of[producer], n) << t;
            last_of[producer] = n;
        }
    }
}

// Producers that each push long runs earn the shard's lease in turn and take it back from one
// another (and a drain pops all the while): the leased pushes, the hand-overs between them and the
// pushes that swap the word still lose nothing, double nothing, keep the timestamps strictly
// increasing in slot order and each producer's events in its order.
TEST(Shard, LeasedRunsHandOverBetweenProducers) {
    LockedShard s(2, 1 << 14);
    constexpr int kProducers = 3, kRuns = 40;
    std::atomic<int> running{kProducers};
    std::atomic<bool> saw_lease{false};
    std::vector<uint64_t> pushed(kProducers, 0), accepted(kProducers, 0);
    std::vector<std::thread> producers;
    for (int t = 0; t < kProducers; ++t)
        producers.emplace_back([&, t] {
            uint64_t n = 0;
            // A take-back needs two producers pushing at once, which a loaded machine (or the
            // sanitizers) may not schedule within the first runs: the rounds go on until one happened,
            // for at most the suite's bound of a wait.
            const auto until = std::chrono::steady_clock::now() + qel::test::kEventuallyBound;
            const auto took_back = [&] {
                return s.shard.counters()->push.grant_after.load() > PushLine::kFirstLeaseAfter ||
                       std::chrono::steady_clock::now() >= until;
            };
            for (int r = 0; r < kRuns || !took_back(); ++r) {
                // Runs long enough to earn a lease, of lengths that make the producers overlap.
                const int len = 300 + (r * 131 + t * 977) % 1200;
                for (int i = 0; i < len; ++i, ++n) {
                    Bytes raw = text(std::to_string(t) + "-" + std::to_string(n));
                    uint64_t ts = 0;
                    ++pushed[t];
                    if (s.shard.store_fast(raw, ts)) {
                        ++accepted[t];
                        // A lease lasts only while its holder keeps pushing: the holder sees it at once,
                        // where the consumer's look may come only after another producer took it back.
                        if (s.shard.counters()->push.leased()) saw_lease.store(true, std::memory_order_relaxed);
                        continue;
                    }
                    std::lock_guard lock(s.mutex);
                    if (s.shard.push_locked(BackpressureMode::drop_newest(), 2, std::move(raw), nullptr)) ++accepted[t];
                }
                // Pacing of the rounds.
                std::this_thread::sleep_for(std::chrono::microseconds((r * 37 + t * 53) % 200));
            }
            running.fetch_sub(1);
        });
    std::vector<Event> got;
    for (;;) {
        const bool last = running.load() == 0;
        if (s.shard.counters()->push.leased()) saw_lease.store(true);
        {
            std::lock_guard lock(s.mutex);
            s.shard.pop_batch(got, 512);
            if (last && s.shard.is_empty()) break;
        }
        std::this_thread::yield();
    }
    for (auto& p : producers) p.join();

    uint64_t total_pushed = 0, total_accepted = 0;
    for (int t = 0; t < kProducers; ++t) total_pushed += pushed[t], total_accepted += accepted[t];
    EXPECT_TRUE(saw_lease.load());
    // Some producer had to take a lease back: the run that earns the next one grew.
    EXPECT_GT(s.shard.counters()->push.grant_after.load(), PushLine::kFirstLeaseAfter);
    EXPECT_EQ(s.shard.counters()->events_ingested(), total_accepted);
    EXPECT_EQ(got.size(), total_accepted);
    EXPECT_EQ(s.shard.counters()->events_dropped.load(), total_pushed - total_accepted);
    std::vector<long> last_of(kProducers, -1);
    for (size_t k = 0; k < got.size(); ++k) {
        if (k > 0) {
            ASSERT_GT(got[k].insertion_ts, got[k - 1].insertion_ts) << k;
        }
        const std::string t(got[k].raw.as_string_view());
        const int producer = std::stoi(t.substr(0, t.find('-')));
        const long n = std::stol(t.substr(t.find('-') + 1));
        ASSERT_LT(last_of[producer], n) << t;
        last_of[producer] = n;
    }
}

// Timestamps are nanoseconds since the generator was made, read from a clock that may lag by its
// tick (at most 10 ms): once the monotonic clock has moved on by 50 ms, so has the next timestamp.
TEST(TimestampGenerator, FollowsTheMonotonicClock) {
    const uint64_t before = monotonic_ns();
    TimestampGenerator g;
    const uint64_t first = g.next();
    while (monotonic_ns() - before < 50'000'000) std::this_thread::yield();
    const uint64_t later = g.next();
    const uint64_t after = monotonic_ns();
    EXPECT_GE(later, 35'000'000u) << "first " << first;
    EXPECT_LE(later, after - before + 10'000'000u + 1) << "first " << first;
}

TEST(TimestampGenerator, ExhaustionStopsTheProcess) {
    TimestampGenerator g;
    g.force_last_for_test(UINT64_MAX);
    EXPECT_DEATH(g.next(), "timestamp space exhausted \\(u64::MAX\\)");
    TimestampGenerator h;
    h.force_last_for_test(UINT64_MAX - 1);
    EXPECT_DEATH(h.next(), "would return u64::MAX\\); last=18446744073709551614");
}

TEST(ShardManager, FixedAndScaling) {
    auto fixed = ShardManager::create(8, 1024, BackpressureMode::drop_oldest());
    EXPECT_EQ(fixed->num_shards(), 8);
    EXPECT_EQ(fixed->scaling(), nullptr);
    EXPECT_FALSE(fixed->lookup(fixed->table(), 8));
    EXPECT_EQ(fixed->lookup(fixed->table(), 7), 7u);

    auto scaled = ShardManager::with_scaling(8, 1024, BackpressureMode::drop_oldest(), ScalingPolicy::default_for(8));
    ASSERT_TRUE(scaled);
    auto& m = **scaled;
    ASSERT_NE(m.scaling(), nullptr);
    EXPECT_EQ(*m.scaling()->active_shards->load(), (ActiveShards{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_FALSE(m.lookup(m.table(), 8));

    // record_batch_dispatched only touches a shard that exists.
    m.record_batch_dispatched(8);
    m.record_batch_dispatched(2);
    uint64_t total = 0;
    for (auto& c : m.table().counters) total += c->batches_dispatched.load();
    EXPECT_EQ(total, 1u);
    EXPECT_EQ(m.table().counters[2]->batches_dispatched.load(), 1u);

    // all_empty sees an event in the last shard.
    EXPECT_TRUE(m.all_empty());
    auto& last = *m.table().shards[7];
    ASSERT_TRUE(last.shard.try_push(text("x")));
    EXPECT_FALSE(m.all_empty());
    std::vector<Event> out;
    last.shard.pop_batch(out, 10);
    EXPECT_TRUE(m.all_empty());

    ScalingPolicy bad = ScalingPolicy::default_for(8);
    bad.cooldown = Duration{};
    auto refused = ShardManager::with_scaling(8, 1024, BackpressureMode::drop_oldest(), bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "invalid scaling policy: invalid configuration: cooldown must be > 0");
}

TEST(ScalingState, ActiveTableRule) {
    ScalingState st;
    st.records = {{0, true, 0.5}, {1, true, 0.05}, {2, false, 0.0}, {3, true, 0.12}, {4, true, std::nan("")}};
    EXPECT_EQ(*st.compute_active(), (ActiveShards{1, 3}));
    st.records = {{0, false, 0.0}};
    EXPECT_TRUE(st.compute_active()->empty());
}

// --- batching ---------------------------------------------------------------------------------------

TEST(AdaptiveBatcher, ConvergesAtTwoMillionEventsPerSecond) {
    BatchConfig cfg;  // min 1000, max 10000, window 100 ms
    const auto t0 = Clock::time_point(std::chrono::seconds(1000));
    AdaptiveBatcher b(cfg, t0);
    std::vector<uint64_t> sizes;
    uint64_t last = b.current_batch_size();
    EXPECT_EQ(last, 1000u);
    sizes.push_back(last);
    // 2000 events every millisecond: 2,000,000 events per second.
    for (int ms = 1; ms <= 60; ++ms) {
        const uint64_t s = b.on_handoff(2000, t0 + std::chrono::milliseconds(ms));
        if (s != last) {
            sizes.push_back(s);
            last = s;
        }
    }
    ASSERT_GE(sizes.size(), 5u);
    EXPECT_EQ(std::vector<uint64_t>(sizes.begin(), sizes.begin() + 5),
              (std::vector<uint64_t>{1000, 3250, 4937, 6202, 7151}));
    EXPECT_EQ(b.last_target(), 10000u);
    EXPECT_EQ(b.received_total(), 120000u);

    // A single sample, or no growth, targets min_size.
    AdaptiveBatcher lone(cfg, t0);
    lone.on_handoff(5000, t0 + std::chrono::milliseconds(20));
    EXPECT_EQ(lone.last_target(), 1000u);
    EXPECT_EQ(lone.current_batch_size(), 1000u);

    // Not adaptive: the threshold is max_size.
    cfg.adaptive = false;
    AdaptiveBatcher fixed(cfg, t0);
    EXPECT_EQ(fixed.on_handoff(1, t0 + std::chrono::seconds(1)), 10000u);
}

std::vector<Event> events(size_t n) {
    std::vector<Event> v(n);
    for (size_t i = 0; i < n; ++i) v[i].raw = Bytes::copy_from(std::to_string(i));
    return v;
}

TEST(BatchBuilder, SequencesDueTimesAndNonce) {
    BatchConfig cfg;
    auto seq = std::make_shared<std::atomic<uint64_t>>(0);
    BatchBuilder b(cfg, /*nonce*/ 0, 4, seq);
    const auto t0 = Clock::now();
    EXPECT_EQ(b.take(), nullptr);
    b.append(events(7), t0, cfg.max_size);
    EXPECT_EQ(b.take_if_due(t0 + std::chrono::milliseconds(9)), nullptr);
    auto first = b.take_if_due(t0 + std::chrono::milliseconds(10));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->sequence_start, 0u);
    EXPECT_EQ(first->events.size(), 7u);
    EXPECT_EQ(first->producer_nonce, 1u);  // a zero nonce travels as 1
    EXPECT_EQ(first->shard_id, 4);
    EXPECT_EQ(seq->load(), 7u);
    EXPECT_FALSE(b.batch_start());

    // A hand-off is never split: 9500 pending plus 1000 form one batch of 10500.
    b.append(events(9500), t0, cfg.max_size);
    b.append(events(1000), t0, cfg.max_size);
    auto big = b.take();
    EXPECT_EQ(big->events.size(), 10500u);
    EXPECT_EQ(big->sequence_start, 7u);
    EXPECT_EQ(b.wait_budget(t0), std::chrono::nanoseconds(cfg.max_delay.to_chrono()));
}

TEST(BatchBuilder, ANewBatchTakesRoomForTheSizeAimedAtOnly) {
    // Tens of thousands of shards each with a small batch in flight: a batch holds room for what the
    // shard aims at, not for the largest batch, and grows past it when a hand-off brings more.
    BatchConfig cfg;
    BatchBuilder b(cfg, 1, 0, nullptr);
    const auto t0 = Clock::now();
    b.append(events(4), t0, 64);
    auto small = b.take();
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->events.size(), 4u);
    EXPECT_LE(small->events.capacity(), 64u);
    b.append(events(3), t0, 2);
    b.append(events(100), t0, 2);
    auto grown = b.take();
    ASSERT_EQ(grown->events.size(), 103u);
    for (size_t i = 0; i < 103; ++i)
        EXPECT_EQ(grown->events[i].raw.as_string_view(), std::to_string(i < 3 ? i : i - 3));
    b.append(events(1), t0, cfg.max_size + 1000);  // never more than the configured maximum
    EXPECT_LE(b.take()->events.capacity(), cfg.max_size);
}

TEST(RetryBackoff, FixedScheduleWithinBounds) {
    for (uint16_t shard : {0, 1, 7, 65535}) {
        for (uint32_t k = 0; k < 9; ++k) {
            const uint64_t base = 100ull << std::min<uint32_t>(k, 5);
            const auto d = retry_backoff(shard, k).count();
            EXPECT_GE(d, static_cast<int64_t>(base - base / 4));
            EXPECT_LT(d, static_cast<int64_t>(base - base / 4 + base / 2));
            EXPECT_EQ(retry_backoff(shard, k), retry_backoff(shard, k));  // deterministic
        }
    }
    EXPECT_GE(retry_backoff(3, 0).count(), 75);
    EXPECT_LE(retry_backoff(3, 0).count(), 124);
    EXPECT_GE(retry_backoff(3, 9).count(), 2400);
    EXPECT_LE(retry_backoff(3, 9).count(), 3999);
    // Different shards get different jitter somewhere in the schedule.
    bool differs = false;
    for (uint32_t k = 0; k < 6; ++k) differs |= retry_backoff(0, k) != retry_backoff(1, k);
    EXPECT_TRUE(differs);
}

}  // namespace
}  // namespace qel::bus
