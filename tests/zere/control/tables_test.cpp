// The bounded tables of the control arms: the seen table and the entity bindings keep their most
// recently used entries (a connected peer's binding always), the notice rate table one notice per
// pair and second.

#include <gtest/gtest.h>

#include <cstring>

#include "zere/control/tables.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/peers/entity_binding.hpp"

namespace qel::zere::control {
namespace {

TEST(ControlTables, SeenTableKeepsTheMostRecentlyUsed) {
    AnnouncementSeenTable t;
    t.insert({1, 1, false}, 5);
    EXPECT_TRUE(t.seen({1, 1, false}));
    EXPECT_FALSE(t.seen({1, 1, true}));  // the unsigned copy is another key
    EXPECT_FALSE(t.seen({1, 2, false}));
    EXPECT_EQ(t.accepted_at({1, 1, false}), 5u);

    for (uint64_t i = 0; i < kTrimAbove; ++i) {
        t.insert({100 + i, 1, false}, i);
        if (i == 10) {
            EXPECT_TRUE(t.seen({1, 1, false}));  // a use, but long before the newest 6144
        }
    }
    // 8193 entries pass the bound: 6144 remain, the oldest went, the recently used stayed.
    EXPECT_EQ(t.size(), kTrimKeep);
    EXPECT_TRUE(t.accepted_at({100 + kTrimAbove - 1, 1, false}));
    EXPECT_FALSE(t.accepted_at({100, 1, false}));
    EXPECT_FALSE(t.accepted_at({1, 1, false}));
}

TEST(ControlTables, BindingsKeepRecentAndConnectedPeers) {
    auto routing = std::make_shared<RoutingTable>();
    auto p = peers::build_peers(1, routing);
    BindingUse use;
    // One connected peer bound first, then more bindings than the bound.
    std::vector<uint64_t> ids;
    for (uint32_t i = 0; i <= kTrimAbove; ++i) {
        std::array<uint8_t, 32> seed{};
        std::memcpy(seed.data(), &i, sizeof i);
        seed[31] = 0x5a;
        const EntityKeypair k = EntityKeypair::from_seed(seed);
        ASSERT_EQ(peers::bind_peer_entity(*p, k.node_id(), k.entity_id()), peers::EntityBinding::Bound);
        ids.push_back(k.node_id());
        if (i == 0) p->peers->insert_or_assign(k.node_id(), peers::PeerInfo{});
        (void)use.touch(*p, k.node_id());
    }
    EXPECT_EQ(p->peer_entity_ids->size(), kTrimKeep + 1);  // the 6144 most recent and the connected peer
    EXPECT_TRUE(p->peer_entity_ids->contains(ids.front()));
    EXPECT_TRUE(p->peer_entity_ids->contains(ids.back()));
    EXPECT_FALSE(p->peer_entity_ids->contains(ids[1]));
    EXPECT_EQ(p->origin_nodes->size(), kTrimKeep + 1);  // the origin entries went with them
}

TEST(ControlTables, NoticeRateOnePerPairAndSecond) {
    NoticeRateTable t;
    const uint64_t s = 1'000'000'000;
    EXPECT_TRUE(t.allow(7, std::nullopt, 10 * s));
    EXPECT_FALSE(t.allow(7, std::nullopt, 10 * s + s - 1));
    EXPECT_TRUE(t.allow(7, 3, 10 * s));  // another excluded node is another pair
    EXPECT_TRUE(t.allow(7, std::nullopt, 11 * s));
    EXPECT_FALSE(t.allow(7, std::nullopt, 5 * s));  // a clock read before the stored instant allows nothing

    // Past 1024 entries an allowed notice prunes the ones at least a second old: the two of above go
    // as the 1025th entry comes in, the others stay.
    for (uint64_t d = 100; d < 100 + NoticeRateTable::kPruneAbove; ++d) EXPECT_TRUE(t.allow(d, std::nullopt, 20 * s));
    EXPECT_EQ(t.size(), NoticeRateTable::kPruneAbove);
    EXPECT_TRUE(t.allow(5000, std::nullopt, 21 * s));
    EXPECT_EQ(t.size(), 1u);
}

}  // namespace
}  // namespace qel::zere::control
