// The bounded tables of the control arms: the seen table and the entity bindings keep their most
// recently used entries (a connected peer's binding always), the notice rate table one notice per
// pair and second.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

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

// An idle mesh re-announces: each origin's versions come one after another, and the table keeps one
// entry per origin however many went by, with the last versions of each kind as seen.
TEST(ControlTables, SeenTableKeepsOneEntryPerOriginAcrossReAnnounces) {
    AnnouncementSeenTable t;
    constexpr uint64_t kOrigins = 50;
    constexpr uint64_t kRounds = 200;  // kOrigins x kRounds is past the trim bound
    for (uint64_t round = 1; round <= kRounds; ++round)
        for (uint64_t origin = 1; origin <= kOrigins; ++origin) {
            t.insert({origin, 1000 + round, false}, round);
            if (round % 50 == 0) t.insert({origin, 1000 + round, true}, round);
        }
    EXPECT_EQ(t.size(), kOrigins);
    for (uint64_t origin = 1; origin <= kOrigins; ++origin) {
        EXPECT_TRUE(t.seen({origin, 1000 + kRounds, false}));
        EXPECT_TRUE(t.seen({origin, 1000 + kRounds - 1, false}));
        // Past its use: no longer kept, and older than both kept, so a copy still on its way is no fresh one.
        EXPECT_FALSE(t.accepted_at({origin, 1000 + kRounds - 2, false}));
        EXPECT_TRUE(t.seen({origin, 1000 + kRounds - 2, false}));
        EXPECT_FALSE(t.seen({origin, 1000 + kRounds + 1, false}));  // not come yet
        EXPECT_TRUE(t.seen({origin, 1000 + kRounds, true}));        // the unsigned kind kept apart
        EXPECT_TRUE(t.seen({origin, 1000 + kRounds - 50, true}));
        EXPECT_FALSE(t.seen({origin, 1000 + kRounds - 1, true}));
    }
    EXPECT_EQ(t.accepted_at({7, 1000 + kRounds - 1, false}), kRounds - 1);
    // An older version that comes late counts as seen and puts out neither kept version.
    t.insert({7, 5, false}, 1);
    EXPECT_TRUE(t.seen({7, 5, false}));
    EXPECT_FALSE(t.accepted_at({7, 5, false}));
    EXPECT_TRUE(t.seen({7, 1000 + kRounds, false}));
    EXPECT_TRUE(t.seen({7, 1000 + kRounds - 1, false}));
}

// Over a mesh of several paths the copies of an origin's versions come in any order, and each copy
// taken as fresh is relayed to every neighbour again. Whatever the order, once each version came once
// no later copy of any of them passes for fresh; had an older one put out a newer one, the copies of
// three versions would chase each other round the mesh until their hop count ran out.
TEST(ControlTables, SeenTableTakesEachVersionOnceWhateverOrderItsCopiesCome) {
    std::array<uint64_t, 3> order{101, 102, 103};
    do {
        AnnouncementSeenTable t;
        const auto take = [&](uint64_t v) {
            if (t.seen({9, v, false})) return false;
            t.insert({9, v, false}, v);
            return true;
        };
        for (uint64_t v : order) (void)take(v);
        int fresh_again = 0;
        for (int pass = 0; pass < 4; ++pass)
            for (uint64_t v : order) fresh_again += take(v) ? 1 : 0;
        EXPECT_EQ(fresh_again, 0) << "order " << order[0] << " " << order[1] << " " << order[2];
        EXPECT_TRUE(t.accepted_at({9, 103, false})) << "the newest version is kept";
        EXPECT_TRUE(t.seen({9, 100, false})) << "an older version still to come is no fresh one either";
        EXPECT_FALSE(t.seen({9, 104, false}));
    } while (std::next_permutation(order.begin(), order.end()));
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

TEST(ControlTables, HeldAnnouncementsKeepTheNewestOfEachOriginWithinTheirBounds) {
    HeldAnnouncements h;
    h.keep(1, 5, Bytes::copy_from("five"));
    h.keep(1, 4, Bytes::copy_from("four"));   // older: ignored
    h.keep(1, 5, Bytes::copy_from("again"));  // same version: the held copy stays
    ASSERT_EQ(h.snapshot().size(), 1u);
    EXPECT_EQ(h.snapshot()[0].version, 5u);
    EXPECT_EQ(h.snapshot()[0].bytes.to_vector(), Bytes::copy_from("five").to_vector());
    h.keep(1, 6, Bytes::copy_from("six"));
    EXPECT_EQ(h.snapshot()[0].bytes.to_vector(), Bytes::copy_from("six").to_vector());

    // The origin bound: a new origin past it is refused and counted, a held one still updates.
    for (uint64_t o = 2; o <= HeldAnnouncements::kHeldMaxOrigins; ++o) h.keep(o, 1, Bytes::copy_from("x"));
    EXPECT_EQ(h.size(), HeldAnnouncements::kHeldMaxOrigins);
    h.keep(999'999, 1, Bytes::copy_from("y"));
    EXPECT_EQ(h.size(), HeldAnnouncements::kHeldMaxOrigins);
    EXPECT_EQ(h.refused(), 1u);
    h.keep(2, 2, Bytes::copy_from("z"));
    EXPECT_EQ(h.refused(), 1u);
    h.forget(2);
    EXPECT_EQ(h.size(), HeldAnnouncements::kHeldMaxOrigins - 1);

    // The byte bound: copies that would pass it in all are refused.
    HeldAnnouncements big;
    const std::string eight_k(8000, 'a');
    size_t kept = 0;
    for (uint64_t o = 1; o <= 2000; ++o) {
        big.keep(o, 1, Bytes::copy_from(eight_k));
        kept = big.size();
    }
    EXPECT_EQ(kept, HeldAnnouncements::kHeldMaxBytes / eight_k.size());
    EXPECT_EQ(big.refused(), 2000 - kept);
}

TEST(ControlTables, HeldAnnouncementsAreWalkedInTheOrderTheyWereKept) {
    HeldAnnouncements h;
    h.keep(1, 1, Bytes::copy_from("a"));
    h.keep(2, 1, Bytes::copy_from("b"));
    h.keep(3, 1, Bytes::copy_from("c"));
    h.keep(1, 2, Bytes::copy_from("a2"));  // a newer copy moves to the end
    h.forget(2);
    auto origins = [](const std::vector<HeldAnnouncements::Held>& v) {
        std::vector<uint64_t> out;
        for (const auto& x : v) out.push_back(x.origin);
        return out;
    };
    EXPECT_EQ(origins(h.after(0, 10)), (std::vector<uint64_t>{3, 1}));
    EXPECT_EQ(origins(h.after(0, 1)), (std::vector<uint64_t>{3}));
    EXPECT_EQ(origins(h.after(*h.seq_of(3), 10)), (std::vector<uint64_t>{1}));
    EXPECT_TRUE(h.after(h.last_seq(), 10).empty());
    EXPECT_FALSE(h.seq_of(2));
}

// The pace of relays to one neighbour: its burst goes at once; past it the neighbour is behind, and what
// is owed to it is walked from the held copies, the rest kept (bounded) until the catch-up brings it.
TEST(ControlTables, RelaysPastANeighboursPaceAreLeftToItsCatchUp) {
    constexpr uint64_t kPeer = 7;
    constexpr uint64_t s = 1'000'000'000ULL;
    HeldAnnouncements held;
    RelayPace pace;
    const Bytes payload = Bytes::copy_from("x");
    uint64_t origin = 100;
    for (uint32_t i = 0; i < RelayPace::kBurst; ++i) {
        held.keep(origin, 1, payload);
        ASSERT_TRUE(pace.relay(kPeer, origin++, payload, s, held).send) << i;
    }
    held.keep(origin, 1, payload);
    const RelayPace::Relay first = pace.relay(kPeer, origin++, payload, s, held);
    EXPECT_FALSE(first.send);
    EXPECT_TRUE(first.start_catch_up);
    EXPECT_TRUE(pace.behind(kPeer));
    // Copies kept from now on come with the catch-up; relays of others are kept, one per origin, up to the
    // bound; a second fall behind starts no second task.
    held.keep(origin, 1, payload);
    EXPECT_FALSE(pace.relay(kPeer, origin, payload, s, held).send);
    for (uint64_t o = 5000; o < 5000 + RelayPace::kMaxLate + 3; ++o) {
        const RelayPace::Relay r = pace.relay(kPeer, o, payload, s, held);
        EXPECT_FALSE(r.send || r.start_catch_up);
    }
    (void)pace.relay(kPeer, 5000, payload, s, held);  // kept already: replaced, not counted again
    EXPECT_EQ(pace.late_dropped(), 4u);               // the one kept at falling behind, then 63 of the 67

    // The catch-up: no tokens at first, so a wait of kStep tokens; then kStep at a time, the kept relays
    // first. It ends only with nothing kept and nothing held past its point.
    auto g = pace.reserve(kPeer, s);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->tokens, 0u);
    EXPECT_EQ(g->wait_ns, (RelayPace::kStep * s + RelayPace::kPerSec - 1) / RelayPace::kPerSec);
    EXPECT_FALSE(pace.commit(kPeer, *g, 0, g->cursor, held));
    uint64_t now = s;
    size_t late = 0;
    uint64_t cursor = 0;
    for (int steps = 0; steps < 100; ++steps) {
        now += s;
        g = pace.reserve(kPeer, now);
        ASSERT_TRUE(g);
        EXPECT_LE(g->tokens, RelayPace::kStep);
        late += g->late.size();
        const size_t walked = g->tokens - g->late.size();
        const auto next = held.after(g->cursor, walked);
        cursor = next.empty() ? g->cursor : next.back().seq;
        if (pace.commit(kPeer, *g, 0, cursor, held)) break;
    }
    EXPECT_EQ(late, RelayPace::kMaxLate);
    EXPECT_EQ(cursor, held.last_seq());
    EXPECT_FALSE(pace.behind(kPeer));
    EXPECT_TRUE(pace.relay(kPeer, 1, payload, now, held).send);

    // A hand-over mid-step starts the walk again from the first copy: that step's point is not taken.
    EXPECT_TRUE(pace.hand_over(kPeer, now));
    g = pace.reserve(kPeer, now + s);
    ASSERT_TRUE(g);
    EXPECT_FALSE(pace.hand_over(kPeer, now + s));  // its task runs already
    EXPECT_FALSE(pace.commit(kPeer, *g, g->tokens, held.last_seq(), held));
    EXPECT_EQ(pace.reserve(kPeer, now + 2 * s)->cursor, 0u);

    // The table's bound: idle neighbours make room; past the bound while none is, relays go unpaced.
    RelayPace many;
    for (uint64_t p = 0; p < RelayPace::kMaxPeers; ++p) (void)many.hand_over(p, s);
    EXPECT_FALSE(many.hand_over(RelayPace::kMaxPeers, s));
    EXPECT_TRUE(many.relay(RelayPace::kMaxPeers, 1, payload, s, held).send);
    EXPECT_EQ(many.size(), RelayPace::kMaxPeers);
    RelayPace idle;
    for (uint64_t p = 0; p < RelayPace::kMaxPeers; ++p) (void)idle.relay(p, 1, payload, s, held);
    EXPECT_TRUE(idle.relay(RelayPace::kMaxPeers, 1, payload, 100 * s, held).send);
    EXPECT_EQ(idle.size(), 1u);
}

}  // namespace
}  // namespace qel::zere::control
