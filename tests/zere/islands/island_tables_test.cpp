// The island reservation and topology tables: their rules, counters, by-publisher sets, expiry and
// the per-publisher bound, with a manual clock.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "runtime/node_clock.hpp"
#include "zere/folds/island_folds.hpp"
#include "zere/folds/island_reservation.hpp"
#include "zere/folds/island_topology.hpp"
#include "zere/folds/sweeper.hpp"

namespace qel::zere::islands {
namespace {

using folds::FoldApplyOutcome;
using folds::FoldEnvelope;
using folds::FoldRecord;
using folds::IslandReservation;
using folds::IslandTopology;
using folds::ReservationState;
using RK = ReservationState::Kind;

constexpr uint64_t A = 100, B = 200, C = 300;
constexpr FoldApplyOutcome Ins = FoldApplyOutcome::Inserted, Upd = FoldApplyOutcome::Updated,
                           Rej = FoldApplyOutcome::Ignored;

FoldEnvelope envelope(uint16_t kind, uint64_t publisher, uint64_t generation, std::optional<uint32_t> ttl = {}) {
    FoldEnvelope e;
    e.kind = kind;
    e.node_id = publisher;
    e.seq = generation;
    e.timestamp_us = 1;
    e.ttl_secs = ttl;
    return e;
}

FoldRecord<IslandReservation> res(uint64_t publisher, uint64_t generation, RK kind, uint64_t holder = 0,
                                  uint64_t value = 0, uint64_t island = 9) {
    return {envelope(3, publisher, generation), {island, {kind, holder, value}}, std::vector<uint8_t>(64, 1)};
}

FoldRecord<IslandTopology> topo(uint64_t publisher, uint64_t generation, float load = 0.5f, uint64_t id = 7,
                                std::optional<uint32_t> ttl = {}, std::optional<uint64_t> host = {}) {
    return {envelope(4, publisher, generation, ttl),
            {id, {1, 2}, host.value_or(publisher), {"gpu"}, load, 900},
            std::vector<uint8_t>(64, 1)};
}

class IslandTables : public ::testing::Test {
protected:
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<folds::FoldWatch> watch = std::make_shared<folds::FoldWatch>();
    std::shared_ptr<folds::ReservationFold> reservations =
        folds::make_island_fold<folds::ReservationState64>(nullptr, clock, watch);
    std::shared_ptr<folds::TopologyFold> topology =
        folds::make_island_fold<folds::TopologyState64>(nullptr, clock, watch);

    FoldApplyOutcome apply(FoldRecord<IslandReservation> r) {
        auto out = apply_reservation_record(*reservations, std::move(r));
        EXPECT_TRUE(out.has_value());
        return out.value_or(Rej);
    }
    FoldApplyOutcome apply(FoldRecord<IslandTopology> r) {
        auto out = apply_topology_record(*topology, std::move(r));
        EXPECT_TRUE(out.has_value());
        return out.value_or(Rej);
    }
    template <class Fold>
    size_t sweep(const Fold& f) {
        return folds::sweep_expired(f.state(), f.aux(), f.counters(), &f.sink(), &f.watch(), clock->monotonic_ns())
            .removed;
    }
    uint64_t wall_us() const { return clock->wall_ns() / 1000; }
};

TEST_F(IslandTables, ReservationRuleSequences) {
    struct Step {
        FoldRecord<IslandReservation> record;
        FoldApplyOutcome expected;
    };
    const uint64_t later = wall_us() + 60'000'000;
    const std::vector<std::pair<const char*, std::vector<Step>>> scenarios = {
        {"renewal, then stale generations",
         {{res(A, 1, RK::Reserved, A, later), Ins},
          {res(A, 2, RK::Reserved, A, later + 1), Upd},
          {res(A, 2, RK::Reserved, A, later + 2), Rej},
          {res(A, 1, RK::Released), Rej}}},
        {"double release, then anyone may take it",
         {{res(A, 5, RK::Reserved, A, later), Ins},
          {res(A, 6, RK::Released), Upd},
          {res(A, 7, RK::Released), Rej},
          {res(B, 1, RK::Reserved, B, later), Upd}}},
        {"a release is replaced by anything of another node",
         {{res(A, 3, RK::Released), Ins}, {res(B, 1, RK::Released), Upd}}},
        {"pinned",
         {{res(A, 1, RK::Pinned, A, 42), Ins},
          {res(B, 9, RK::Reserved, B, 0), Rej},
          {res(B, 9, RK::Released), Rej},
          {res(A, 2, RK::Reserved, A, later), Rej},
          {res(A, 3, RK::Pinned, B, 1), Rej},
          {res(A, 4, RK::Pinned, A, 43), Upd},
          {res(A, 5, RK::Released), Upd}}},
        {"holder other than its publisher",
         {{res(B, 1, RK::Reserved, C, later), Ins},
          {res(B, 2, RK::Reserved, C, later), Rej},
          {res(B, 3, RK::Released), Upd},
          {res(A, 1, RK::Reserved, C, later), Upd}}},
        {"a competing reservation must be a reservation for its publisher",
         {{res(A, 1, RK::Reserved, A, 0), Ins},
          {res(B, 1, RK::Released), Rej},
          {res(B, 1, RK::Reserved, C, 0), Rej},
          {res(B, 1, RK::Pinned, B, 0), Rej},
          {res(B, 1, RK::Reserved, B, 0), Upd}}},
    };
    uint64_t island = 1000;
    for (const auto& [name, steps] : scenarios) {
        SCOPED_TRACE(name);
        ++island;
        for (size_t i = 0; i < steps.size(); ++i) {
            auto r = steps[i].record;
            r.payload.island = island;
            EXPECT_EQ(apply(std::move(r)), steps[i].expected) << "step " << i;
        }
    }
}

TEST_F(IslandTables, ATakeoverWaitsForTheWallClockToReachUntil) {
    const uint64_t until = wall_us() + 5'000'000;
    ASSERT_EQ(apply(res(A, 1, RK::Reserved, A, until)), Ins);
    EXPECT_EQ(keys_of_publisher(*reservations, A), std::vector<uint64_t>{9});
    const uint64_t watch_before = watch->value();

    clock->set_wall_ns((until - 1) * 1000);
    EXPECT_EQ(apply(res(B, 1, RK::Reserved, B, until + 10)), Rej);
    EXPECT_EQ(watch->value(), watch_before);  // a rejection wakes nobody
    clock->set_wall_ns(until * 1000);
    EXPECT_EQ(apply(res(B, 2, RK::Reserved, B, until + 10)), Upd);
    EXPECT_EQ(watch->value(), watch_before + 1);

    EXPECT_TRUE(keys_of_publisher(*reservations, A).empty());
    EXPECT_EQ(keys_of_publisher(*reservations, B), std::vector<uint64_t>{9});
    EXPECT_EQ(reservations->state().groups.size(), 1u);  // A's set went with its last island
    auto entry = entry_of(*reservations, 9);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->publisher, B);
    EXPECT_EQ(entry->reservation.state.value, until + 10);

    const auto c = reservations->counters().snapshot();
    EXPECT_EQ(c[0], 1u);  // live
    EXPECT_EQ(c[1], 1u);  // inserted
    EXPECT_EQ(c[2], 1u);  // replaced
    EXPECT_EQ(c[3], 1u);  // rejected
}

TEST_F(IslandTables, HolderOfCountsAQueryAndIgnoresUntilAndExpiry) {
    EXPECT_EQ(holder_of(*reservations, 9), std::nullopt);
    ASSERT_EQ(apply(res(A, 1, RK::Reserved, C, 1)), Ins);  // until long past
    clock->advance(std::chrono::seconds(31));              // expired, not yet swept
    EXPECT_EQ(holder_of(*reservations, 9), C);
    ASSERT_EQ(apply(res(A, 2, RK::Released)), Upd);
    EXPECT_EQ(holder_of(*reservations, 9), std::nullopt);
    ASSERT_EQ(apply(res(B, 1, RK::Pinned, B, 0, 10)), Ins);
    EXPECT_EQ(holder_of(*reservations, 10), B);
    EXPECT_EQ(reservations->counters().queries.load(), 4u);
}

TEST_F(IslandTables, GenerationZeroIsAnErrorCountedRejectedWithoutTouchingTheTable) {
    auto r = apply_reservation_record(*reservations, res(7, 0, RK::Released));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "invalid generation 0 from publisher 7");
    auto t = apply_topology_record(*topology, topo(7, 0));
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().to_string(), "invalid generation 0 from publisher 7");
    for (auto c : {reservations->counters().snapshot(), topology->counters().snapshot()}) {
        EXPECT_EQ(c[0], 0u);
        EXPECT_EQ(c[1], 0u);
        EXPECT_EQ(c[3], 1u);
    }
    EXPECT_EQ(reservations->size() + topology->size(), 0u);
    EXPECT_EQ(watch->value(), 0u);
}

TEST_F(IslandTables, TopologyRule) {
    const float max = std::numeric_limits<float>::max();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        FoldRecord<IslandTopology> record;
        FoldApplyOutcome expected;
    };
    const std::vector<Case> cases = {
        {"NaN load", topo(A, 1, std::nanf(""), 1), Rej},
        {"+inf load", topo(A, 1, inf, 2), Rej},
        {"-inf load", topo(A, 1, -inf, 3), Rej},
        {"largest finite load", topo(A, 1, max, 4), Ins},
        {"negative load", topo(A, 1, -2.0f, 5), Ins},
        {"zero load", topo(A, 1, 0.0f, 6), Ins},
        {"host other than publisher, new island", topo(A, 1, 0.5f, 8, {}, B), Rej},
        {"5", topo(A, 5), Ins},
        {"5 after 5", topo(A, 5), Rej},
        {"4 after 5", topo(A, 4), Rej},
        {"another publisher", topo(B, 9), Rej},
        {"host other than publisher over own entry", topo(A, 9, 0.5f, 7, {}, B), Rej},
        {"6 after 5", topo(A, 6, 0.25f), Upd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(apply(c.record), c.expected);
    }
    auto entry = entry_of(*topology, 7);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->generation, 6u);
    EXPECT_EQ(entry->topology.load, 0.25f);
    EXPECT_EQ(keys_of_publisher(*topology, A), (std::vector<uint64_t>{4, 5, 6, 7}));
    const auto c = topology->counters().snapshot();
    EXPECT_EQ(c[0], 4u);
    EXPECT_EQ(c[1], 4u);
    EXPECT_EQ(c[2], 1u);
    EXPECT_EQ(c[3], 8u);
    EXPECT_EQ(watch->value(), 5u);  // four inserts and one replacement
}

TEST_F(IslandTables, EntriesLiveTheirTtlAndTheSweepFreesTheIslandForOthers) {
    ASSERT_EQ(apply(topo(A, 1)), Ins);                              // 30 s
    ASSERT_EQ(apply(topo(A, 1, 0.5f, 8, 0)), Ins);                  // due at once
    ASSERT_EQ(apply(topo(A, 1, 0.5f, 9, 4294967295u)), Ins);        // accepted
    ASSERT_EQ(apply(res(A, 1, RK::Reserved, A, UINT64_MAX)), Ins);  // 30 s
    EXPECT_EQ(sweep(*topology), 1u);                                // island 8
    EXPECT_EQ(apply(topo(B, 1)), Rej);

    clock->advance(std::chrono::seconds(29));
    EXPECT_EQ(sweep(*topology), 0u);
    ASSERT_EQ(apply(topo(A, 2)), Upd);  // the lifetime restarts
    clock->advance(std::chrono::seconds(29));
    EXPECT_EQ(sweep(*topology), 0u);
    EXPECT_EQ(sweep(*reservations), 1u);  // until_unix_us does not lengthen a life
    EXPECT_EQ(holder_of(*reservations, 9), std::nullopt);
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(sweep(*topology), 1u);
    EXPECT_EQ(apply(topo(B, 1)), Ins);
    EXPECT_EQ(keys_of_publisher(*topology, A), std::vector<uint64_t>{9});
    EXPECT_EQ(topology->counters().expired.load(), 2u);
    EXPECT_EQ(topology->counters().live.load(), 2u);
}

TEST_F(IslandTables, APublisherHoldsAtMost1024EntriesPerTable) {
    for (uint64_t id = 0; id < kMaxIslandsPerPublisher; ++id) ASSERT_EQ(apply(topo(A, 1, 0.5f, id)), Ins);
    EXPECT_EQ(apply(topo(A, 1, 0.5f, 5000)), Rej);
    EXPECT_EQ(apply(topo(A, 2, 0.5f, 3)), Upd);  // its own entries still renew
    EXPECT_EQ(apply(topo(B, 1, 0.5f, 5000)), Ins);
    // The same bound when a takeover would add to the publisher's set.
    for (uint64_t id = 0; id < kMaxIslandsPerPublisher; ++id) ASSERT_EQ(apply(res(B, 1, RK::Released, 0, 0, id)), Ins);
    ASSERT_EQ(apply(res(A, 1, RK::Released, 0, 0, 7000)), Ins);
    EXPECT_EQ(apply(res(B, 1, RK::Reserved, B, 0, 7000)), Rej);
    EXPECT_EQ(topology->size(), kMaxIslandsPerPublisher + 1);
    EXPECT_EQ(reservations->size(), kMaxIslandsPerPublisher + 1);
}

// A record cannot ask for more than a day; the tables hold at most kMaxIslandEntries in all.
TEST_F(IslandTables, LifetimeIsHeldToADayAndTheTablesToTheirCap) {
    const uint64_t day_ns = uint64_t{kMaxIslandTtlSecs} * 1'000'000'000ULL;
    ASSERT_EQ(apply(topo(A, 1, 0.5f, 1, 4294967295u)), Ins);
    auto t = entry_of(*topology, 1);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->expires_at_ns - t->applied_at_ns, day_ns);
    ASSERT_EQ(apply(topo(A, 1, 0.5f, 2, 600)), Ins);
    EXPECT_EQ(entry_of(*topology, 2)->expires_at_ns - entry_of(*topology, 2)->applied_at_ns, 600'000'000'000ULL);
    auto r = res(A, 1, RK::Reserved, A, 0, 3);
    r.envelope.ttl_secs = 4294967295u;
    ASSERT_EQ(apply(std::move(r)), Ins);
    auto e = entry_of(*reservations, 3);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->expires_at_ns - e->inserted_at_ns, day_ns);
    clock->advance(std::chrono::seconds(kMaxIslandTtlSecs));
    EXPECT_EQ(sweep(*topology), 2u);
    EXPECT_EQ(sweep(*reservations), 1u);

    // Many publishers together: the table stops at its cap, counts the refusals, still renews.
    uint64_t publisher = 1000;
    for (uint64_t id = 0; id < kMaxIslandEntries; ++id) {
        if (id % kMaxIslandsPerPublisher == 0) ++publisher;
        ASSERT_EQ(apply(topo(publisher, 1, 0.5f, id)), Ins) << id;
    }
    EXPECT_EQ(apply(topo(99'999, 1, 0.5f, kMaxIslandEntries)), Rej);
    EXPECT_EQ(topology->counters().refused.load(), 1u);
    EXPECT_EQ(apply(topo(publisher, 2, 0.5f, kMaxIslandEntries - 1)), Upd);
    EXPECT_EQ(topology->size(), kMaxIslandEntries);
}

}  // namespace
}  // namespace qel::zere::islands
