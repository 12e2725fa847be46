// What peers can make the capability index hold: 100,000 freshly signed announcements of new entities,
// taken through the announcement arm of a real node, leave the index at its cap with every eviction
// counted and the node's memory bounded; fresh announcements are taken within a ration per neighbour
// and in all; a lifetime of 136 years is held to 24 h; a publisher holds at most its own cap of entries.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/announce/attempt.hpp"
#include "zere/capability/announcement.hpp"
#include "zere/control/announcement_arm.hpp"
#include "zere/control/install.hpp"
#include "zere/folds/capability_index.hpp"
#include "zere/folds/folds.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"

#include "support/node_pair.hpp"
#include "support/rss.hpp"
#include "support/wait.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/support/nodes.hpp"

namespace qel::zere::control {
namespace {

using capability::CapabilityAnnouncement;

// A distinct entity per index: the index in the seed's first eight bytes.
EntityKeypair flood_identity(uint64_t index) {
    std::array<uint8_t, 32> seed{};
    seed.fill(0xA5);
    for (int i = 0; i < 8; ++i) seed[i] = static_cast<uint8_t>(index >> (8 * i));
    return EntityKeypair::from_seed(seed);
}

// A signed announcement as a relay passes it on (hop count 1, so any neighbour may deliver it).
std::string relayed_announcement(const EntityKeypair& key, uint32_t ttl_secs) {
    CapabilityAnnouncement a;
    a.node_id = key.node_id();
    a.entity_id = key.entity_id();
    a.version = 1;
    a.timestamp_ns = 1'767'225'600'000'000'000ULL;
    a.ttl_secs = ttl_secs;
    a.capabilities.tags.insert(*capability::Tag::parse("software.os=linux"));
    a.sign(key);
    a.hop_count = 1;
    return a.to_json();
}

// Member `i`'s announcement at `version`, signed, as a relay passes it on.
std::string member_announcement(uint64_t i, uint64_t version) {
    CapabilityAnnouncement a = *CapabilityAnnouncement::from_json(relayed_announcement(flood_identity(i), 600));
    a.version = version;
    a.hop_count = 0;
    a.sign(flood_identity(i));
    a.hop_count = 1;
    return a.to_json();
}

// How many of `members` (flood identity, version) `index` does not hold at that version.
size_t not_held(const folds::CapabilityFold& index, const std::vector<std::pair<uint64_t, uint64_t>>& members) {
    size_t n = 0;
    for (const auto& [i, version] : members) {
        const auto entries = folds::CapabilityIndex::entries_of(index, flood_identity(i).node_id());
        if (entries.empty() || entries[0].generation != version) ++n;
    }
    return n;
}

AnnouncementOutcome take(const ControlContext& c, uint64_t sender, const std::string& text) {
    return accept_announcement(c, sender, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

class AnnouncementFlood : public ::testing::Test {
protected:
    void SetUp() override {
        node_ = node::test::make_steady_node(node::test::seeded_keypair(0x31), rt_->handle(), clock_);
        ASSERT_TRUE(node_);
    }
    void TearDown() override {
        if (node_) (void)rt::block_on(rt_->handle(), node::shutdown(*node_));
    }

    std::shared_ptr<rt::Runtime> rt_ = node::test::make_runtime(2);
    std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
    std::shared_ptr<node::ZereNode> node_;
};

TEST_F(AnnouncementFlood, FreshEntitiesFillTheIndexToItsCapAndEachNeighbourReplacesItsOwn) {
    const ControlContext c = installed_control(*node_);
    ASSERT_TRUE(c.state);
    const folds::CapabilityFold& index = *node_->folds()->capability_index;
    constexpr uint64_t kFlood = 100'000;
    constexpr uint64_t kSender = 0x5e4de4;  // the first of the 64 neighbours that relay them
    constexpr uint64_t kNeighbours = 64;
    // The intake ration is met by spreading the flood over time: 2 ms of node time before each one
    // keeps it just under the all-neighbours rate, and 64 neighbours each well under their own.
    static_assert(1000 / 2 <= kAnnouncementRation.total_per_sec);
    const uint64_t rss_before = qel::test::rss_kib() * 1024;

    // Signing is the flood's own cost; the node's work (reading, verifying, indexing) runs on as many
    // threads as the receive path would use.
    constexpr unsigned kThreads = 4;
    std::atomic<uint64_t> accepted{0};
    std::atomic<uint64_t> rss_peak{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (uint64_t i = t; i < kFlood; i += kThreads) {
                const EntityKeypair key = flood_identity(i);
                const std::string text = relayed_announcement(key, 3600);
                clock_->advance(std::chrono::milliseconds(2));
                if (take(c, kSender + i % kNeighbours, text) == AnnouncementOutcome::Accepted) accepted.fetch_add(1);
                if (i % 10'000 == t) {
                    uint64_t r = qel::test::rss_kib() * 1024, seen = rss_peak.load();
                    while (r > seen && !rss_peak.compare_exchange_weak(seen, r)) {
                    }
                }
            }
        });
    }
    for (auto& w : workers) w.join();

    // Every announcement is valid and new, so each is accepted (and relayed as far as the fan-out
    // budget allows); the index keeps its cap, each neighbour's newer entries taking the place of its
    // own older ones, every eviction counted.
    EXPECT_EQ(accepted.load(), kFlood);
    EXPECT_EQ(index.size(), folds::kCapabilityMaxEntries);
    EXPECT_EQ(index.counters().refused.load(), 0u);
    {
        std::shared_lock lock(index.aux().mu);
        EXPECT_EQ(index.aux().data.shares.evictions(), kFlood - folds::kCapabilityMaxEntries);
    }
    EXPECT_EQ(index.counters().live.load(), folds::kCapabilityMaxEntries);
    // The seen table stays within its own bound (trimmed past kTrimAbove; concurrent inserts may pass
    // it by the few in flight).
    EXPECT_LE(c.state->seen.size(), kTrimAbove + 64);
    // The node's memory through the flood (the whole test process, signing included).
    const uint64_t peak = std::max(rss_peak.load(), qel::test::rss_kib() * 1024);
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's shadow and quarantine make RSS say nothing there
    EXPECT_LT(peak, 512ull << 20) << "RSS before " << rss_before << ", peak " << peak;
#endif
    std::printf("announcement flood: rss before %.1f MiB, peak %.1f MiB, fan-outs dropped %llu\n",
                static_cast<double>(rss_before) / (1 << 20), static_cast<double>(peak) / (1 << 20),
                static_cast<unsigned long long>(c.state->counters.fan_out_busy.load()));

    // A publisher already held still updates while the index is full.
    const EntityKeypair held = flood_identity(0);
    const auto before = folds::CapabilityIndex::entries_of(index, held.node_id());
    if (!before.empty()) {
        CapabilityAnnouncement a = *CapabilityAnnouncement::from_json(relayed_announcement(held, 60));
        a.version = 2;
        a.hop_count = 0;
        a.sign(held);
        a.hop_count = 1;
        EXPECT_EQ(take(c, kSender, a.to_json()), AnnouncementOutcome::Accepted);
        EXPECT_EQ(folds::CapabilityIndex::entries_of(index, held.node_id()).at(0).generation, 2u);
    }
    EXPECT_EQ(index.size(), folds::kCapabilityMaxEntries);
}

TEST_F(AnnouncementFlood, FreshAnnouncementsAreRationedPerNeighbourAndInAll) {
    const ControlContext c = installed_control(*node_);
    const RationLimits r = kAnnouncementRation;
    uint64_t n = 300'000;
    auto fresh = [&](uint64_t sender) { return take(c, sender, relayed_announcement(flood_identity(n++), 600)); };

    // One neighbour: its burst, then refusals, counted; a copy of an accepted one is still a duplicate.
    const std::string first = relayed_announcement(flood_identity(n++), 600);
    ASSERT_EQ(take(c, 1, first), AnnouncementOutcome::Accepted);
    for (uint32_t i = 1; i < r.per_key_burst; ++i) ASSERT_EQ(fresh(1), AnnouncementOutcome::Accepted) << i;
    const std::string refused = relayed_announcement(flood_identity(n++), 600);
    EXPECT_EQ(take(c, 1, refused), AnnouncementOutcome::Rationed);
    EXPECT_EQ(take(c, 1, first), AnnouncementOutcome::Duplicate);
    EXPECT_EQ(c.state->counters.rationed.load(), 1u);

    // Other neighbours have their own bursts until all of them together reach theirs.
    uint64_t taken = r.per_key_burst;
    for (uint64_t sender = 2; taken < r.total_burst; ++sender)
        for (uint32_t i = 0; i < r.per_key_burst && taken < r.total_burst; ++i, ++taken)
            ASSERT_EQ(fresh(sender), AnnouncementOutcome::Accepted) << taken;
    EXPECT_EQ(fresh(1000), AnnouncementOutcome::Rationed);

    // A refused announcement was not marked seen: once the ration refills, the same text is taken.
    clock_->advance(std::chrono::seconds(1));
    EXPECT_EQ(take(c, 1, refused), AnnouncementOutcome::Accepted);
    // The refill follows the rates: one second gives a neighbour its per-second share.
    uint32_t more = 1;
    while (fresh(1) == AnnouncementOutcome::Accepted) ++more;
    EXPECT_EQ(more, r.per_key_per_sec);
}

// A newcomer to the hub of a forming fleet is owed at once everything the hub holds; meanwhile the hub
// relays to it the members joining and, a little later, every member's re-announce at once (a storm the
// hub's fan-outs in flight cannot all carry). All of it comes from one neighbour, the hub: the newcomer
// must end up holding every member at its newest version, its ration of the hub refusing none of it.
TEST_F(AnnouncementFlood, AHandOverBesideTheRelaysOfAFormingFleetIsTakenWhole) {
    const ControlContext hub = installed_control(*node_);
    constexpr uint64_t kHeld = 600;        // members the hub holds when the newcomer comes
    constexpr uint64_t kJoinsPerSec = 40;  // members joining while the newcomer is handed the others
    constexpr uint64_t kJoinSecs = 4;
    constexpr uint64_t kPerSender = 100;                // the hub hears them from several neighbours, within its ration
    std::vector<std::pair<uint64_t, uint64_t>> newest;  // (flood identity, version) of every member
    auto member = [&](uint64_t i, uint64_t version, uint64_t sender) {
        ASSERT_EQ(take(hub, sender, member_announcement(i, version)), AnnouncementOutcome::Accepted)
            << i << " v" << version;
    };
    for (uint64_t i = 0; i < kHeld; ++i) member(i, 1, 0x1000 + i / kPerSender);

    auto newcomer = node::test::make_steady_node(node::test::seeded_keypair(0x32), rt_->handle(), clock_);
    ASSERT_TRUE(newcomer);
    capability::CapabilitySet own;
    own.add_tag(*capability::Tag::parse("role=newcomer"));
    ASSERT_TRUE(rt::block_on(rt_->handle(), announce::announce_capabilities(newcomer->announce(), own)));
    ASSERT_TRUE(node::test::pair_nodes(*rt_, *node_, *newcomer));
    node::start_arc(node_);
    node::start_arc(newcomer);

    // The joins spread over the first seconds, the storm of re-announces at the second one.
    uint64_t joined = 10'000;
    for (uint64_t tick = 0; tick < kJoinSecs * kJoinsPerSec; ++tick) {
        clock_->advance(std::chrono::milliseconds(1000 / kJoinsPerSec));
        member(joined++, 1, 0x2000);
        if (tick == kJoinsPerSec)
            for (uint64_t i = 0; i < kHeld; ++i) member(i, 2, 0x3000 + i / kPerSender);
    }
    for (uint64_t i = 0; i < kHeld; ++i) newest.emplace_back(i, 2);
    for (uint64_t i = 10'000; i < joined; ++i) newest.emplace_back(i, 1);

    const folds::CapabilityFold& index = *newcomer->folds()->capability_index;
    auto missing = [&] { return not_held(index, newest); };
    // Owed: 600 + 160 + 600 announcements, at the newcomer's ration about 11 s; the clock moves 30 s at most.
    EXPECT_TRUE(qel::test::eventually_advancing(
        *clock_, [&] { return missing() == 0; }, std::chrono::seconds(30), qel::test::kAdvancingWallBound,
        std::chrono::milliseconds(50)))
        << missing() << " of " << newest.size() << " not held at their newest version";
    const auto& counters = installed_control(*newcomer).state->counters;
    EXPECT_EQ(counters.rationed.load(), 0u) << "the newcomer refused announcements of the hub";
    // The hub's catch-up ends once it has sent what it owed (its last step may still be on its way).
    EXPECT_TRUE(qel::test::eventually_advancing(
        *clock_, [&] { return !hub.state->pace.behind(newcomer->node_id()); }, std::chrono::seconds(5)));
    (void)rt::block_on(rt_->handle(), node::shutdown(*newcomer));
}

// A neighbour that waited for a core reads its neighbour's relays of several seconds at once, past its
// ration however evenly they were sent (here: its clock stands still meanwhile). What the ration refused
// is kept and taken once the ration has room again, not lost until each origin re-announces.
TEST_F(AnnouncementFlood, AnnouncementsTheRationRefusedAreTakenOnceItHasRoom) {
    const ControlContext hub = installed_control(*node_);
    auto stalled_clock = std::make_shared<rt::ManualClock>();
    auto stalled = node::test::make_steady_node(node::test::seeded_keypair(0x33), rt_->handle(), stalled_clock);
    ASSERT_TRUE(stalled);
    ASSERT_TRUE(node::test::pair_nodes(*rt_, *node_, *stalled));
    node::start_arc(node_);
    node::start_arc(stalled);
    const auto& counters = installed_control(*stalled).state->counters;

    // 500 members over 5 s of the hub's time, within its pace of the neighbour.
    constexpr uint64_t kMembers = 500;
    std::vector<std::pair<uint64_t, uint64_t>> members;
    for (uint64_t i = 0; i < kMembers; ++i) {
        if (i % 100 == 99) clock_->advance(std::chrono::seconds(1));
        ASSERT_EQ(take(hub, 0x4000, member_announcement(20'000 + i, 1)), AnnouncementOutcome::Accepted) << i;
        members.emplace_back(20'000 + i, 1);
    }
    const uint64_t burst = kAnnouncementRation.per_key_burst;
    ASSERT_TRUE(qel::test::eventually([&] { return counters.accepted.load() + counters.rationed.load() >= kMembers; }))
        << counters.accepted.load() << " taken, " << counters.rationed.load() << " refused";

    const folds::CapabilityFold& index = *stalled->folds()->capability_index;
    EXPECT_TRUE(qel::test::eventually_advancing(
        *stalled_clock, [&] { return not_held(index, members) == 0; }, std::chrono::seconds(10),
        qel::test::kAdvancingWallBound, std::chrono::milliseconds(20)))
        << not_held(index, members) << " of " << kMembers << " not held";
    // The hub's greeting takes a token too; each refused one was refused once and taken later.
    EXPECT_GE(counters.rationed.load(), kMembers - burst);
    EXPECT_EQ(counters.rationed_taken.load(), counters.rationed.load());
    EXPECT_EQ(installed_control(*stalled).state->rationed.size(), 0u);
    (void)rt::block_on(rt_->handle(), node::shutdown(*stalled));
}

TEST_F(AnnouncementFlood, LifetimeIsHeldToADay) {
    const ControlContext c = installed_control(*node_);
    const folds::CapabilityFold& index = *node_->folds()->capability_index;
    struct Case {
        uint32_t asked;
        uint64_t held_secs;
    };
    const Case cases[] = {{UINT32_MAX, folds::kCapabilityMaxTtlSecs},
                          {folds::kCapabilityMaxTtlSecs + 1, folds::kCapabilityMaxTtlSecs},
                          {folds::kCapabilityMaxTtlSecs, folds::kCapabilityMaxTtlSecs},
                          {300, 300}};
    uint64_t n = 200'000;
    for (const Case& k : cases) {
        const EntityKeypair key = flood_identity(n++);
        ASSERT_EQ(take(c, 0x77, relayed_announcement(key, k.asked)), AnnouncementOutcome::Accepted);
        const auto entries = folds::CapabilityIndex::entries_of(index, key.node_id());
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].expires_at_ns - entries[0].inserted_at_ns, k.held_secs * 1'000'000'000ULL) << k.asked;
    }
}

TEST_F(AnnouncementFlood, APublisherHoldsAtMostItsCap) {
    const folds::CapabilityFold& index = *node_->folds()->capability_index;
    constexpr uint64_t kPublisher = 0xabc;
    auto record = [](uint64_t key) {
        folds::CapabilityIndexEntry e;
        e.envelope.kind = folds::kCapabilityRecordKind;
        e.envelope.node_id = kPublisher;
        e.envelope.seq = 1;
        e.payload.key = key;
        e.payload.tags = {"t"};
        return e;
    };
    for (uint64_t k = 0; k < folds::kCapabilityMaxEntriesPerPublisher; ++k)
        ASSERT_EQ(folds::CapabilityIndex::upsert(index, record(k)), folds::FoldApplyOutcome::Inserted);
    EXPECT_EQ(folds::CapabilityIndex::upsert(index, record(1u << 20)), folds::FoldApplyOutcome::Ignored);
    EXPECT_EQ(index.counters().refused.load(), 1u);
    // An entry held is still replaced by a newer generation.
    auto newer = record(3);
    newer.envelope.seq = 2;
    EXPECT_EQ(folds::CapabilityIndex::upsert(index, std::move(newer)), folds::FoldApplyOutcome::Updated);
    EXPECT_EQ(folds::CapabilityIndex::entries_of(index, kPublisher).size(), folds::kCapabilityMaxEntriesPerPublisher);
}

}  // namespace
}  // namespace qel::zere::control
