// The gravity blob registry: per-channel windows of distinct hashes, counts across windows, the
// 8192-hash window, release on eviction, and its installation with the heat table.

#include <gtest/gtest.h>

#include "dataforts/greedy/gravity_registry.hpp"
#include "greedy_fixture.hpp"

namespace qel::dataforts::greedy::test {
namespace {

using namespace std::chrono_literals;

Hash hash_of(uint64_t i) {
    Hash h{};
    std::memcpy(h.data(), &i, sizeof i);
    h[31] = 0x77;
    return h;
}

BlobRef small(uint64_t i) { return BlobRef::small("zere://x", hash_of(i), 1); }

TEST(GravityRegistry, CountsDistinctHashesPerWindow) {
    GravityBlobRegistry reg;
    ChannelWindows w;
    w.note(reg, "a", small(1), 100);
    w.note(reg, "a", small(1), 200);  // the same blob twice on one channel counts once
    EXPECT_EQ(reg.get(hash_of(1))->count, 1u);
    EXPECT_EQ(reg.get(hash_of(1))->last_seen_ms, 100u);
    w.note(reg, "b", small(1), 300);
    const auto e = *reg.get(hash_of(1));
    EXPECT_EQ(e.count, 2u);
    EXPECT_EQ(e.first_seen_ms, 100u);
    EXPECT_EQ(e.last_seen_ms, 300u);
    EXPECT_EQ(e.heat, 0.0f);

    // A manifest listing one chunk twice counts it once for the channel; chunks in list order.
    std::vector<ManifestChunk> chunks(3);
    chunks[0] = {hash_of(10), kBlobChunkSizeBytes};
    chunks[1] = {hash_of(10), kBlobChunkSizeBytes};
    chunks[2] = {hash_of(11), 5};
    BlobRef m;
    m.kind = BlobRef::Kind::Manifest;
    m.chunks = chunks;
    w.note(reg, "c", m, 400);
    EXPECT_EQ(reg.get(hash_of(10))->count, 1u);
    EXPECT_EQ(w.window("c"), (std::vector<Hash>{hash_of(10), hash_of(11)}));
    BlobRef t;
    t.kind = BlobRef::Kind::Tree;
    t.hash = hash_of(12);
    EXPECT_EQ(blob_hashes(t), std::vector<Hash>{hash_of(12)});
}

TEST(GravityRegistry, WindowHoldsAtMost8192) {
    GravityBlobRegistry reg;
    ChannelWindows w;
    for (uint64_t i = 0; i < 8192; ++i) w.note(reg, "a", small(i), 1);
    EXPECT_EQ(reg.get(hash_of(0))->count, 1u);
    w.note(reg, "a", small(8192), 2);
    EXPECT_EQ(reg.get(hash_of(0))->count, 0u);
    EXPECT_EQ(reg.get(hash_of(0))->last_seen_ms, 2u);
    const auto win = w.window("a");
    ASSERT_EQ(win.size(), 8192u);
    EXPECT_EQ(win.front(), hash_of(1));
    EXPECT_EQ(win.back(), hash_of(8192));
    w.note(reg, "a", small(0), 3);  // it left the window, so it is new again
    EXPECT_EQ(reg.get(hash_of(0))->count, 1u);
    EXPECT_EQ(reg.get(hash_of(1))->count, 0u);
}

TEST(GravityRegistry, ReleaseKeepsEntriesAtZero) {
    GravityBlobRegistry reg;
    ChannelWindows w;
    w.note(reg, "a", small(1), 10);
    w.note(reg, "b", small(1), 10);
    w.note(reg, "a", small(2), 10);
    w.release(&reg, {"a", "unknown"}, 50);
    EXPECT_EQ(reg.get(hash_of(1))->count, 1u);
    EXPECT_EQ(reg.get(hash_of(2))->count, 0u);
    EXPECT_EQ(reg.get(hash_of(2))->last_seen_ms, 50u);
    EXPECT_EQ(reg.size(), 2u);
    EXPECT_EQ(w.window_count(), 1u);
    w.release(nullptr, {"b"}, 60);  // without a registry the windows only go
    EXPECT_EQ(w.window_count(), 0u);
    EXPECT_EQ(reg.get(hash_of(1))->count, 1u);
}

using GravityInstall = GreedyFixture;

// The manager's gravity enable installs the registry beside the heat table (window = the state's
// figure); a cached channel's blob references are noted, and its eviction releases them.
TEST_F(GravityInstall, RegistryComesAndGoesWithGravity) {
    GreedyConfig c;
    c.total_cap_bytes = c.per_channel_cap_bytes = 1048576;
    auto g = make(c, record_of({"hardware.cpu_cores=8"}));
    std::weak_ptr<GreedyRuntime> weak = g;
    g->gravity()->on_gravity_change = [weak](const std::shared_ptr<redex::GravityState>& s) {
        if (auto r = weak.lock()) r->set_blob_registry(s ? std::make_shared<GravityBlobRegistry>() : nullptr);
    };
    redex->install_greedy_runtime(g->gravity());
    struct Sink final : redex::HeatSink {
        rt::Task<bool> publish_chain_heat(std::vector<redex::HeatUpdate>) override { co_return true; }
    };
    ASSERT_TRUE(redex->enable_gravity_for_greedy(std::make_shared<Sink>(), redex::GravityConfig{}, 50));
    auto reg = g->blob_registry();
    ASSERT_TRUE(reg);
    EXPECT_EQ(g->gravity()->gravity_state()->figure, kBlobWindowCapacity);
    process(g, 1, 9, record_of({}), Bytes(small(5).to_bytes()));
    EXPECT_EQ(reg->get(hash_of(5))->count, 1u);
    process(g, 2, 9, 1048576);  // evicts channel 1
    EXPECT_EQ(reg->get(hash_of(5))->count, 0u);
    EXPECT_EQ(g->windows().window_count(), 0u);
    redex->disable_gravity_for_greedy();
    EXPECT_FALSE(g->blob_registry());
    EXPECT_FALSE(g->gravity()->gravity_state());
}

}  // namespace
}  // namespace qel::dataforts::greedy::test

namespace qel::dataforts::greedy::test {
namespace {

// Both tables are bounded: a full registry drops its count-0 entries first, then refuses; a hash the
// registry refused stays out of the window; all windows together hold at most their total.
TEST(GravityRegistry, BoundedAgainstPeers) {
    GravityBlobRegistry reg(4);
    ChannelWindows w(8192, 6);
    for (uint64_t i = 0; i < 4; ++i) w.note(reg, "a", small(i), 1);
    w.release(&reg, {"a"}, 2);  // four entries at count 0
    for (uint64_t i = 10; i < 14; ++i) w.note(reg, "b", small(i), 3);
    EXPECT_EQ(reg.size(), 4u);  // the count-0 entries made room
    EXPECT_FALSE(reg.get(hash_of(0)));
    w.note(reg, "c", small(20), 4);  // full of held hashes: refused, and not in any window
    EXPECT_EQ(reg.refused(), 1u);
    EXPECT_FALSE(reg.get(hash_of(20)));
    EXPECT_TRUE(w.window("c").empty());
    EXPECT_EQ(w.window_count(), 1u);

    GravityBlobRegistry big;
    ChannelWindows small_total(3, 4);
    for (uint64_t i = 0; i < 3; ++i) small_total.note(big, "x", small(i), 1);
    small_total.note(big, "y", small(7), 1);
    small_total.note(big, "y", small(8), 1);  // the total of 4 is reached
    EXPECT_EQ(small_total.total(), 4u);
    EXPECT_EQ(small_total.refused(), 1u);
    small_total.note(big, "x", small(9), 1);  // a full window still takes one in place of its oldest
    EXPECT_EQ(small_total.window("x"), (std::vector<Hash>{hash_of(1), hash_of(2), hash_of(9)}));
    EXPECT_EQ(big.get(hash_of(0))->count, 0u);
    EXPECT_EQ(small_total.total(), 4u);
}

}  // namespace
}  // namespace qel::dataforts::greedy::test
