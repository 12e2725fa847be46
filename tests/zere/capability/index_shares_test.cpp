// The capability index shared between the sources that fill it: a neighbour relaying made-up entities
// as fast as it may churns its own entries and never another's, so a newcomer is indexed however full
// the index is; expiry and purges keep the shares' books in step with the entries.

#include <gtest/gtest.h>

#include <memory>
#include <shared_mutex>
#include <string>

#include "runtime/node_clock.hpp"
#include "zere/folds/capability_index.hpp"
#include "zere/folds/sweeper.hpp"

namespace qel::zere::folds {
namespace index_shares_test {

using namespace std::chrono_literals;

CapabilityIndexEntry entry_of(uint64_t publisher, uint64_t seq = 1, uint64_t key = 0) {
    CapabilityIndexEntry e;
    e.envelope.kind = kCapabilityRecordKind;
    e.envelope.node_id = publisher;
    e.envelope.seq = seq;
    e.envelope.ttl_secs = 3600;
    e.payload.key = key;
    e.payload.tags = {"software.os=linux"};
    return e;
}

struct SharedIndex {
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<CapabilityFold> fold = make_fold<CapabilityState, TagPostings>(nullptr, clock);

    FoldApplyOutcome put(uint64_t publisher, uint64_t via, uint64_t seq = 1) {
        clock->advance(1ms);
        auto r = CapabilityIndex::upsert(*fold, entry_of(publisher, seq), std::nullopt, via);
        EXPECT_TRUE(r.has_value());
        return r.value_or(FoldApplyOutcome::Ignored);
    }
    bool holds(uint64_t publisher) const { return !CapabilityIndex::entries_of(*fold, publisher).empty(); }
    size_t share(uint64_t source) const {
        std::shared_lock lock(fold->aux().mu);
        return fold->aux().data.shares.share_of(source);
    }
    uint64_t evictions() const {
        std::shared_lock lock(fold->aux().mu);
        return fold->aux().data.shares.evictions();
    }
    size_t booked() const {
        std::shared_lock lock(fold->aux().mu);
        return fold->aux().data.shares.size();
    }
};

constexpr uint64_t kFlooder = 0xF100D;
constexpr uint64_t kHonest = 0xB0B;
constexpr uint64_t kFake = 1ull << 40;  // made-up publishers: kFake + i

TEST(CapabilityIndexShares, AFloodingNeighbourChurnsItsOwnShareAndNewcomersStillEnter) {
    SharedIndex ix;
    // An honest neighbour's entries first, then a neighbour relaying made-up entities well past the cap.
    for (uint64_t i = 0; i < 100; ++i) ASSERT_EQ(ix.put(1000 + i, kHonest), FoldApplyOutcome::Inserted);
    for (uint64_t i = 0; i < kCapabilityMaxEntries + 5000; ++i)
        ASSERT_EQ(ix.put(kFake + i, kFlooder), FoldApplyOutcome::Inserted) << i;
    EXPECT_EQ(ix.fold->size(), kCapabilityMaxEntries);
    EXPECT_EQ(ix.share(kHonest), 100u);
    EXPECT_EQ(ix.share(kFlooder), kCapabilityMaxEntries - 100);
    EXPECT_EQ(ix.evictions(), 5100u);
    EXPECT_EQ(ix.fold->counters().refused.load(), 0u);
    // The flooder's oldest went first: its newest are held, its first 5100 are not.
    EXPECT_FALSE(ix.holds(kFake));
    EXPECT_TRUE(ix.holds(kFake + kCapabilityMaxEntries + 4999));
    for (uint64_t i = 0; i < 100; ++i) EXPECT_TRUE(ix.holds(1000 + i)) << i;

    // Newcomers, announcing themselves or through the honest neighbour, are indexed at once; each
    // takes the flooder's oldest entry.
    EXPECT_EQ(ix.put(0xC0FFEE, 0xC0FFEE), FoldApplyOutcome::Inserted);
    EXPECT_EQ(ix.put(0xBEEF, kHonest), FoldApplyOutcome::Inserted);
    EXPECT_TRUE(ix.holds(0xC0FFEE));
    EXPECT_TRUE(ix.holds(0xBEEF));
    EXPECT_EQ(ix.share(kFlooder), kCapabilityMaxEntries - 102);
    EXPECT_EQ(ix.fold->size(), kCapabilityMaxEntries);
    // The flood goes on: still only its own entries go.
    for (uint64_t i = 0; i < 1000; ++i) ASSERT_EQ(ix.put(kFake + 100'000 + i, kFlooder), FoldApplyOutcome::Inserted);
    EXPECT_TRUE(ix.holds(0xC0FFEE));
    EXPECT_TRUE(ix.holds(0xBEEF));
    EXPECT_EQ(ix.share(kHonest), 101u);
    EXPECT_EQ(ix.booked(), ix.fold->size());
}

TEST(CapabilityIndexShares, ManyFloodingNeighboursLeaveASmallShareAlone) {
    SharedIndex ix;
    for (uint64_t i = 0; i < 50; ++i) ASSERT_EQ(ix.put(1000 + i, kHonest), FoldApplyOutcome::Inserted);
    // Eight flooders (sessions of one adversary) fill the index round-robin and go on.
    uint64_t n = 0;
    for (; n < kCapabilityMaxEntries + 8000; ++n)
        ASSERT_EQ(ix.put(kFake + n, kFlooder + n % 8), FoldApplyOutcome::Inserted);
    EXPECT_EQ(ix.fold->size(), kCapabilityMaxEntries);
    EXPECT_EQ(ix.share(kHonest), 50u);
    for (uint64_t s = 0; s < 8; ++s) EXPECT_LE(ix.share(kFlooder + s), kCapabilityMaxEntries / 8) << s;
    // A ninth source below its fair part takes from the largest share.
    EXPECT_EQ(ix.put(0xC0FFEE, 0xC0FFEE), FoldApplyOutcome::Inserted);
    EXPECT_EQ(ix.share(kHonest), 50u);
    EXPECT_TRUE(ix.holds(0xC0FFEE));
}

TEST(CapabilityIndexShares, RefreshesKeepTheirShareAndRemovalsLeaveTheBooks) {
    SharedIndex ix;
    // First heard through a relay, then from the publisher itself: the entry moves to its own share.
    ASSERT_EQ(ix.put(7, kFlooder), FoldApplyOutcome::Inserted);
    EXPECT_EQ(ix.share(kFlooder), 1u);
    ASSERT_EQ(ix.put(7, 7, 2), FoldApplyOutcome::Updated);
    EXPECT_EQ(ix.share(kFlooder), 0u);
    EXPECT_EQ(ix.share(7), 1u);
    // A relayed refresh leaves it there.
    ASSERT_EQ(ix.put(7, kFlooder, 3), FoldApplyOutcome::Updated);
    EXPECT_EQ(ix.share(7), 1u);
    EXPECT_EQ(ix.put(7, kFlooder, 3), FoldApplyOutcome::Ignored);

    // A purged publisher and expired entries leave their shares.
    ASSERT_EQ(ix.put(8, kHonest), FoldApplyOutcome::Inserted);
    EXPECT_EQ(CapabilityIndex::purge_publisher(*ix.fold, 7), 1u);
    EXPECT_EQ(ix.share(7), 0u);
    ix.clock->advance(3601s);
    auto& f = *ix.fold;
    const auto report =
        sweep_expired(f.state(), f.aux(), f.counters(), &f.sink(), &f.watch(), ix.clock->monotonic_ns());
    EXPECT_EQ(report.removed, 1u);
    EXPECT_EQ(ix.share(kHonest), 0u);
    EXPECT_EQ(ix.booked(), 0u);
    EXPECT_EQ(ix.fold->size(), 0u);
}

// What a purge took goes back as it was, but never over what came since: an entry expired meanwhile
// stays out, a key applied again keeps its newer record, and a publisher that filled its part again
// gets nothing more.
TEST(CapabilityIndexShares, ARestorePutsBackWhatAPurgeTookWithinTheCaps) {
    SharedIndex ix;
    constexpr uint64_t kPeer = 0x9EE2;
    auto put = [&](uint64_t key, uint64_t seq, uint32_t ttl_secs) {
        CapabilityIndexEntry e = entry_of(kPeer, seq, key);
        e.envelope.ttl_secs = ttl_secs;
        return CapabilityIndex::upsert(*ix.fold, std::move(e)).value_or(FoldApplyOutcome::Ignored);
    };
    for (uint64_t key : {1, 2}) ASSERT_EQ(put(key, 1, 3600), FoldApplyOutcome::Inserted);
    ASSERT_EQ(put(3, 1, 1), FoldApplyOutcome::Inserted);
    const auto taken = CapabilityIndex::take_publisher(*ix.fold, kPeer);
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_FALSE(ix.holds(kPeer));
    EXPECT_EQ(ix.share(kPeer), 0u);

    ix.clock->advance(2s);                                   // key 3 expired while out
    ASSERT_EQ(put(2, 5, 3600), FoldApplyOutcome::Inserted);  // key 2 announced again
    EXPECT_EQ(CapabilityIndex::restore_entries(*ix.fold, taken), 1u);
    const auto back = CapabilityIndex::entries_of(*ix.fold, kPeer);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].content.key, 1u);
    EXPECT_EQ(back[0].generation, 1u);
    EXPECT_EQ(back[1].generation, 5u);
    EXPECT_EQ(ix.share(kPeer), 2u);
    EXPECT_EQ(ix.fold->size(), 2u);
    // A repeat changes nothing; the restored entry is refreshed and purged like any other.
    EXPECT_EQ(CapabilityIndex::restore_entries(*ix.fold, taken), 0u);
    EXPECT_EQ(put(1, 1, 3600), FoldApplyOutcome::Ignored);
    EXPECT_EQ(put(1, 2, 3600), FoldApplyOutcome::Updated);

    // Full again: the per-publisher part is the limit of a restore too.
    const auto again = CapabilityIndex::take_publisher(*ix.fold, kPeer);
    for (uint64_t key = 100; key < 100 + kCapabilityMaxEntriesPerPublisher; ++key)
        ASSERT_EQ(put(key, 1, 3600), FoldApplyOutcome::Inserted);
    EXPECT_EQ(CapabilityIndex::restore_entries(*ix.fold, again), 0u);
    EXPECT_EQ(ix.fold->size(), kCapabilityMaxEntriesPerPublisher);
}

// A peer's session falls silent at one instant; what the index took in of it after that came another
// way (a restarted life's announcement, relayed): the failure's purge takes only what came before, the
// rest stays in the publisher's group (found, purged later, restored around like any entry).
TEST(CapabilityIndexShares, APurgeUpToAnInstantTakesWhatCameBeforeAndKeepsTheRest) {
    SharedIndex ix;
    constexpr uint64_t kPeer = 0x9EE3;
    constexpr uint64_t kNeighbour = 0x1A;
    for (uint64_t key : {1, 2}) {
        ix.clock->advance(1ms);
        ASSERT_EQ(CapabilityIndex::upsert(*ix.fold, entry_of(kPeer, 1, key)), FoldApplyOutcome::Inserted);
    }
    const uint64_t silent = ix.clock->monotonic_ns();
    EXPECT_FALSE(CapabilityIndex::inserted_after(*ix.fold, kPeer, silent));
    ix.clock->advance(1s);  // the new life announces key 2 anew and key 3, through a neighbour
    ASSERT_EQ(CapabilityIndex::upsert(*ix.fold, entry_of(kPeer, 9, 2), std::nullopt, kNeighbour),
              FoldApplyOutcome::Updated);
    ASSERT_EQ(CapabilityIndex::upsert(*ix.fold, entry_of(kPeer, 9, 3), std::nullopt, kNeighbour),
              FoldApplyOutcome::Inserted);
    EXPECT_TRUE(CapabilityIndex::inserted_after(*ix.fold, kPeer, silent));
    EXPECT_FALSE(CapabilityIndex::inserted_after(*ix.fold, kPeer, ix.clock->monotonic_ns()));

    const auto taken = CapabilityIndex::take_publisher(*ix.fold, kPeer, silent);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].content.key, 1u);
    const auto kept = CapabilityIndex::entries_of(*ix.fold, kPeer);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].content.key, 2u);
    EXPECT_EQ(kept[0].generation, 9u);
    EXPECT_EQ(kept[1].content.key, 3u);
    EXPECT_EQ(ix.fold->size(), 2u);
    // The kept entries are still the publisher's: a purge without an instant takes them.
    EXPECT_EQ(CapabilityIndex::take_publisher(*ix.fold, kPeer).size(), 2u);
    EXPECT_FALSE(ix.holds(kPeer));
    EXPECT_EQ(ix.fold->size(), 0u);
}

}  // namespace index_shares_test
}  // namespace qel::zere::folds
