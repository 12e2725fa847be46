#include <gtest/gtest.h>

#include <cstdint>

#include "base/keyed_hash.hpp"
#include "base/sharded_map.hpp"
#include "zere/node/departures.hpp"

namespace qel::zere::peers {
namespace {

TEST(DepartureFilter, ActsOnANewPairAndOnlyOnAHigherSequenceAfterwards) {
    DepartureFilter f;
    struct Row {
        uint64_t notifier, departed, sequence;
        bool act;
    };
    const Row rows[] = {
        {1, 9, 5, true},   // new pair
        {1, 9, 5, false},  // repeated
        {1, 9, 4, false},  // overtaken
        {1, 9, 6, true},   // newer
        {2, 9, 1, true},   // another notifier about the same node
        {1, 8, 0, true},   // a new pair acts whatever its sequence
    };
    uint64_t tick = 0;
    for (const auto& r : rows) {
        EXPECT_EQ(f.consult(r.notifier, r.departed, r.sequence), r.act)
            << r.notifier << "/" << r.departed << "/" << r.sequence;
        ++tick;
        // Every consultation, acted on or not, stamps the entry with the next tick.
        auto e = f.entry(r.notifier, r.departed);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->tick, tick);
    }
    EXPECT_EQ(f.entry(1, 9)->sequence, 6u);
    EXPECT_EQ(f.size(), 3u);
    EXPECT_EQ(f.ticks(), tick);
}

TEST(DepartureFilter, AboveTheBoundKeepsTheEntriesOfTheNewestTicks) {
    DepartureFilter f;
    // 8192 entries: at the bound, nothing is trimmed.
    for (uint64_t d = 1; d <= DepartureFilter::kTrimAbove; ++d) f.consult(7, d, 1);
    EXPECT_EQ(f.size(), DepartureFilter::kTrimAbove);
    // An old entry consulted again takes a fresh tick and survives the trim.
    EXPECT_FALSE(f.consult(7, 1, 1));
    // The 8193rd entry trims to the most recent 6144 ticks.
    EXPECT_TRUE(f.consult(7, DepartureFilter::kTrimAbove + 1, 1));
    EXPECT_EQ(f.size(), DepartureFilter::kKeepTicks);
    const uint64_t last = f.ticks();  // 8194
    const uint64_t cut = last - DepartureFilter::kKeepTicks;
    size_t kept = 0;
    for (uint64_t d = 1; d <= DepartureFilter::kTrimAbove + 1; ++d) {
        auto e = f.entry(7, d);
        if (!e) continue;
        ++kept;
        EXPECT_GT(e->tick, cut) << d;
    }
    EXPECT_EQ(kept, DepartureFilter::kKeepTicks);
    EXPECT_TRUE(f.entry(7, 1)) << "refreshed by its second consultation";
    EXPECT_FALSE(f.entry(7, 2)) << "among the oldest ticks";
    // A trimmed pair is new again.
    EXPECT_TRUE(f.consult(7, 2, 1));
}

TEST(DepartureFilter, PurgeRemovesOnlyTheNotifyingPeersEntries) {
    DepartureFilter f;
    for (uint64_t d = 1; d <= 50; ++d) {
        f.consult(1, d, 3);
        f.consult(2, d, 3);
    }
    f.consult(3, 1, 3);  // a node that departed according to 3: keyed by its notifier only
    EXPECT_EQ(f.purge_node_entries(1), 50u);
    EXPECT_EQ(f.size(), 51u);
    for (uint64_t d = 1; d <= 50; ++d) {
        EXPECT_FALSE(f.entry(1, d));
        EXPECT_TRUE(f.entry(2, d));
    }
    EXPECT_TRUE(f.entry(3, 1));
    EXPECT_EQ(f.purge_node_entries(1), 0u);
    // After the purge the peer's old sequence no longer blocks its notices.
    EXPECT_TRUE(f.consult(1, 5, 1));
}

TEST(BoundToRecent, KeepsTheNewestStampsOnlyAboveTheBound) {
    ShardedMap<uint64_t, uint64_t, KeyedHash<uint64_t>> m;
    for (uint64_t k = 0; k < 100; ++k) m.insert_or_assign(k, 1000 + k);
    auto stamp = [](uint64_t v) { return v; };
    EXPECT_EQ(bound_to_recent(m, stamp, 100, 60), 0u) << "at the bound nothing goes";
    m.insert_or_assign(100, 1100);
    EXPECT_EQ(bound_to_recent(m, stamp, 100, 60), 41u);
    EXPECT_EQ(m.size(), 60u);
    for (uint64_t k = 41; k <= 100; ++k) EXPECT_TRUE(m.contains(k)) << k;
}

}  // namespace
}  // namespace qel::zere::peers
