#include "base/lru.hpp"
#include "base/sharded_map.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <map>
#include <memory>
#include <string>
#include <thread>

TEST(ShardedMap, ShardCount) {
    EXPECT_EQ(qel::default_shard_count(), std::bit_ceil(4 * std::max(1u, std::thread::hardware_concurrency())));
    EXPECT_EQ((qel::ShardedMap<int, int>().shard_count()), qel::default_shard_count());
    for (auto [asked, got] : std::vector<std::pair<size_t, size_t>>{{0, 1}, {1, 1}, {3, 4}, {4, 4}, {5, 8}, {64, 64}})
        EXPECT_EQ((qel::ShardedMap<int, int>(asked).shard_count()), got) << asked;

    // Sequential integer keys spread over the shards (the hash is mixed before picking).
    qel::ShardedMap<uint64_t, int> m(16);
    std::vector<int> per_shard(16);
    for (uint64_t k = 0; k < 1600; ++k) per_shard[m.shard_index(k)]++;
    for (int n : per_shard) EXPECT_GT(n, 40);
}

TEST(ShardedMap, BasicOperations) {
    for (size_t shards : {1, 8}) {
        qel::ShardedMap<std::string, int> m(shards);
        EXPECT_TRUE(m.insert_or_assign("a", 1));
        EXPECT_FALSE(m.insert_or_assign("a", 2));
        EXPECT_TRUE(m.try_emplace("b", 10));
        EXPECT_FALSE(m.try_emplace("b", 11));
        EXPECT_EQ(m.get("a"), 2);
        EXPECT_EQ(m.get("b"), 10);
        EXPECT_EQ(m.get("zz"), std::nullopt);
        EXPECT_TRUE(m.contains("a"));
        EXPECT_FALSE(m.contains("zz"));
        EXPECT_EQ(m.size(), 2u);

        EXPECT_EQ(m.with("a", [](const int& v) { return v * 100; }), 200);
        EXPECT_EQ(m.with("zz", [](const int& v) { return v; }), std::nullopt);
        EXPECT_TRUE(m.with_mut("a", [](int& v) { v = 7; }));
        EXPECT_FALSE(m.with_mut("zz", [](int& v) { v = 7; }));
        EXPECT_EQ(m.get("a"), 7);

        EXPECT_EQ(m.update_or_insert(
                      "c", [] { return 0; }, [](int& v) { return ++v; }),
                  1);
        EXPECT_EQ(m.update_or_insert(
                      "c", [] { return 0; }, [](int& v) { return ++v; }),
                  2);

        std::map<std::string, int> seen;
        m.for_each([&](const std::string& k, const int& v) { seen[k] = v; });
        EXPECT_EQ(seen, (std::map<std::string, int>{{"a", 7}, {"b", 10}, {"c", 2}}));

        EXPECT_EQ(m.erase("b"), 10);
        EXPECT_EQ(m.erase("b"), std::nullopt);
        EXPECT_EQ(m.retain([](const std::string& k, int& v) {
            v += 1;
            return k != "a";
        }),
                  1u);
        EXPECT_EQ(m.get("c"), 3);
        EXPECT_FALSE(m.contains("a"));
        m.clear();
        EXPECT_TRUE(m.empty());
    }
}

TEST(ShardedMap, MoveOnlyValues) {
    qel::ShardedMap<int, std::unique_ptr<int>> m(4);
    EXPECT_TRUE(m.try_emplace(1, std::make_unique<int>(5)));
    EXPECT_EQ(m.with(1, [](const std::unique_ptr<int>& p) { return *p; }), 5);
    auto taken = m.erase(1);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(**taken, 5);
}

TEST(ShardedMap, ConcurrentUpdatesAreNotLost) {
    qel::ShardedMap<int, uint64_t> m(4);
    constexpr int kThreads = 8, kRounds = 2000, kKeys = 13;
    std::atomic<int> reads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                m.update_or_insert((t + i) % kKeys, [] { return uint64_t{0}; }, [](uint64_t& v) { ++v; });
                if (m.get(i % kKeys)) reads.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    for (auto& th : threads) th.join();
    uint64_t total = 0;
    m.for_each([&](int, uint64_t v) { total += v; });
    EXPECT_EQ(total, uint64_t{kThreads} * kRounds);
    EXPECT_EQ(m.size(), size_t{kKeys});
    EXPECT_GT(reads.load(), 0);
}

TEST(LruCache, EvictsLeastRecentlyUsed) {
    qel::LruCache<int, std::string> c(3);
    EXPECT_EQ(c.capacity(), 3u);
    EXPECT_FALSE(c.put(1, "one"));
    EXPECT_FALSE(c.put(2, "two"));
    EXPECT_FALSE(c.put(3, "three"));
    ASSERT_NE(c.get(1), nullptr);  // 1 becomes most recent; 2 is now the oldest
    EXPECT_EQ(*c.get(1), "one");
    ASSERT_NE(c.peek(2), nullptr);  // peek does not promote
    auto ev = c.put(4, "four");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->first, 2);
    EXPECT_EQ(ev->second, "two");
    EXPECT_EQ(c.get(2), nullptr);
    EXPECT_EQ(c.size(), 3u);

    // Replacing an entry keeps the size and promotes it.
    EXPECT_FALSE(c.put(3, "THREE"));
    EXPECT_EQ(c.put(5, "five")->first, 1);
    EXPECT_EQ(*c.peek(3), "THREE");

    std::vector<int> order;
    c.for_each([&](int k, const std::string&) { order.push_back(k); });
    EXPECT_EQ(order, (std::vector<int>{5, 3, 4}));

    EXPECT_EQ(c.erase(3), "THREE");
    EXPECT_EQ(c.erase(3), std::nullopt);
    EXPECT_FALSE(c.contains(3));
    EXPECT_EQ(c.size(), 2u);
    c.clear();
    EXPECT_TRUE(c.empty());
}

TEST(LruCache, ZeroCapacityKeepsNothing) {
    qel::LruCache<int, int> c(0);
    auto ev = c.put(1, 10);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->first, 1);
    EXPECT_EQ(c.size(), 0u);
    EXPECT_EQ(c.get(1), nullptr);
}
