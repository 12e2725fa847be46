// Node-wide caps of greedy caching that peers cannot push past: cache files together hold at most the
// total byte cap however many channels pass through (evicted files leave memory), and the gravity heat
// table keeps at most kMaxHeatOrigins peer-chosen origins, oldest evicted first, with refused events
// adding nothing. RSS is printed for the record.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "greedy_fixture.hpp"
#include "redex/gravity.hpp"
#include "support/rss.hpp"

namespace qel::dataforts::greedy::test {
namespace caps_test {

constexpr uint64_t kMiB = 1048576;

class QuietSink final : public redex::HeatSink {
public:
    rt::Task<bool> publish_chain_heat(std::vector<redex::HeatUpdate>) override { co_return true; }
};

using GreedyCaps = GreedyFixture;

TEST_F(GreedyCaps, EvictedCacheFilesLeaveMemory) {
    GreedyConfig c;
    c.per_channel_cap_bytes = 4 * kMiB;
    c.total_cap_bytes = 16 * kMiB;
    auto g = make(c);
    const uint64_t before = qel::test::rss_kib();
    // 512 channels of 2 MiB each pass through: 1 GiB in all, 16 MiB kept.
    for (uint16_t key = 0; key < 512; ++key) {
        clock->advance(std::chrono::seconds(1));  // the I/O budget refills
        process(g, key, 1000 + key, 2 * kMiB);
    }
    const uint64_t after = qel::test::rss_kib();
    fmt::print("greedy cache: 512 channels x 2 MiB under a 16 MiB cap: RSS {} KiB -> {} KiB, {} files open\n", before,
               after, redex->open_file_count());
    EXPECT_EQ(g->cached_channel_count(), 8u);
    g->with_index([](const GreedyCacheIndex& i) {
        EXPECT_LE(i.total_bytes(), 16 * kMiB);
        return 0;
    });
    // Only the cached channels' files stay in the manager.
    EXPECT_LE(redex->open_file_count(), 8u);
    EXPECT_LT(after, before + 64 * 1024) << "RSS grew by more than 64 MiB";
}

TEST_F(GreedyCaps, HeatTableKeepsTheNewestOriginsAndRefusedEventsAddNothing) {
    GreedyConfig c;
    c.total_cap_bytes = c.per_channel_cap_bytes = 64 * kMiB;
    c.scopes = {"eu"};
    auto g = make(c);
    auto state = std::make_shared<redex::GravityState>(redex::GravityConfig{}, std::make_shared<QuietSink>(), clock);
    {
        std::unique_lock l(g->gravity()->gravity_lock);
        g->gravity()->gravity = state;
    }
    // Refused (out of scope): no heat at all.
    for (uint64_t o = 1; o <= 50; ++o) process(g, 1, o, 10, record_of({"scope:us"}));
    EXPECT_EQ(g->heat_origins(), 0u);
    // Admitted from 20,000 made-up origins: the table stays at its cap, holding the newest.
    const uint64_t before = qel::test::rss_kib();
    for (uint64_t o = 1; o <= 20000; ++o) process(g, static_cast<uint16_t>(o % 64), o, 10, record_of({"scope:eu"}));
    fmt::print("gravity heat: 20000 origins: {} kept (cap {}, {} bytes), {} evicted, RSS {} KiB -> {} KiB\n",
               g->heat_origins(), kMaxHeatOrigins, kMaxHeatBytes, g->heat_origins_evicted(), before,
               qel::test::rss_kib());
    EXPECT_EQ(g->heat_origins(), kMaxHeatOrigins);
    EXPECT_EQ(g->heat_origins_evicted(), 20000 - kMaxHeatOrigins);
    std::lock_guard l(state->table_mutex);
    EXPECT_TRUE(state->table.contains(20000));
    EXPECT_TRUE(state->table.contains(20000 - kMaxHeatOrigins + 1));
    EXPECT_FALSE(state->table.contains(20000 - kMaxHeatOrigins));
    EXPECT_FALSE(state->table.contains(1));
}

}  // namespace caps_test
}  // namespace qel::dataforts::greedy::test
