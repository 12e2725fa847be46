// A migration A -> B orchestrated by C, with one of the three failing after each message of the run in
// turn (the in-memory cluster, so every moment is reached): the survivors settle on exactly one live
// copy (or none, when the source failed before the target restored), nothing stays frozen, and every
// event a producer was answered for is applied exactly once in that copy.
#include <gtest/gtest.h>

#include "compute/migration/fixture.hpp"

namespace qel::compute::migration {
namespace settle {

using test::BitmapDaemon;
using test::numbered;

constexpr uint64_t A = 0xA, B = 0xB, C = 0xC;
constexpr size_t kIds = 4096;

struct Outcome {
    bool source_live = false, target_live = false, frozen = false;
    bool moved = false;  // the migration was over before the failure: the target was the only copy
    size_t acked = 0, missing = 0, twice = 0, pending = 0;
};

// Runs the migration until `cut` messages were handled, fails `victim` (nothing reaches it or leaves
// it any more, the survivors are told), and settles. With `partition` the victim is only cut off (a
// stalled process): what is sent to it waits, and it reads all of it once the survivors settled.
static Outcome run_case(uint64_t victim, size_t cut, size_t* total = nullptr, bool partition = false) {
    test::Cluster cl;
    cl.add(A);
    cl.add(B);
    cl.add(C);
    const auto kp = test::daemon_keypair(7);
    const uint64_t o = test::spawn_bitmap(cl[A], kp, kIds);
    test::expect_bitmap(cl[B], kp, kIds, C);
    uint32_t id = 0;
    for (; id < 5; ++id) EXPECT_TRUE(cl[A].handler->deliver(o, numbered(0, id + 1, id)));

    std::vector<std::pair<uint32_t, std::shared_ptr<DeliveryTicket>>> tickets;
    auto produce = [&](size_t n) {
        for (size_t i = 0; i < n; ++i, ++id) {
            std::shared_ptr<DeliveryTicket> t;
            auto r = cl[A].handler->deliver(o, numbered(0, id + 1, id), nullptr, &t);
            if (r && t) tickets.emplace_back(id, t);
        }
    };
    cl.send(C, *cl[C].handler->start_migration(o, A, B));
    size_t handled = cl.run(1);  // TakeSnapshot: A holds deliveries from here
    produce(10);
    // Events keep coming while the migration runs, one batch per message handled.
    while (handled < cut && cl.pending() > 0) {
        handled += cl.run(1);
        produce(2);
    }
    if (total) {
        handled += cl.run();
        *total = handled;
        return {};
    }
    // The target holds the closed hand-over and the source let go: the daemon lives only on the target.
    const bool moved = (cl[B].handler->target()->is_activated(o) || cl[B].handler->target()->handed_over(o)) &&
                       !cl[A].handler->source()->has_entry(o) && !cl[A].registry->contains(o);
    if (partition)
        cl.cut(victim);
    else
        cl.dropped.insert(victim);
    for (uint64_t n : {A, B, C}) {
        if (n == victim) continue;
        cl.send(n, cl[n].handler->on_node_failure(victim));
    }
    auto settle = [&] {
        for (int round = 0; round < 20; ++round) {
            cl.run();
            for (uint64_t n : {A, B, C})
                if (n != victim || partition) cl.send(n, cl[n].handler->tick());
        }
        cl.run();
    };
    settle();
    if (partition) {
        cl.heal(victim);
        settle();
    }

    Outcome out;
    out.moved = moved;
    const bool gone = !partition;
    out.source_live = !(gone && victim == A) && cl[A].registry->contains(o) && !cl[A].handler->source()->has_entry(o);
    out.target_live = !(gone && victim == B) && cl[B].handler->target()->is_activated(o) && cl[B].registry->contains(o);
    out.frozen = (!(gone && victim == A) && cl[A].handler->source()->has_entry(o)) ||
                 (!(gone && victim == B) && cl[B].handler->target()->has_entry(o)) ||
                 (!(gone && victim == C) && cl[C].handler->orchestrator()->phase_of(o).has_value());
    std::vector<uint8_t> state;
    if (out.source_live) state = test::bitmap_state(*cl[A].registry, o);
    if (out.target_live) state = test::bitmap_state(*cl[B].registry, o);
    for (const auto& [i, t] : tickets) {
        const auto f = t->fate();
        if (f == DeliveryTicket::Fate::Pending) ++out.pending;
        if (f != DeliveryTicket::Fate::Handed && f != DeliveryTicket::Fate::Applied) continue;
        ++out.acked;
        if (state.empty() || !BitmapDaemon::has(state, i)) ++out.missing;
    }
    if (!state.empty()) out.twice = test::bitmap_counter(state, kIds, 0);
    return out;
}

TEST(MigrationSettlement, EveryVictimAtEveryMessage) {
    size_t total = 0;
    run_case(0, SIZE_MAX, &total);
    ASSERT_GT(total, 8u);
    size_t acked = 0;
    for (uint64_t victim : {A, B, C}) {
        for (size_t cut = 1; cut <= total; ++cut) {
            SCOPED_TRACE(testing::Message() << "victim " << victim << " after message " << cut << " of " << total);
            const Outcome r = run_case(victim, cut);
            // The daemon's new home failing once it is the only copy is no migration's business.
            if (r.moved && victim == B) {
                EXPECT_FALSE(r.source_live);
                continue;
            }
            EXPECT_FALSE(r.source_live && r.target_live) << "two live copies";
            EXPECT_FALSE(r.frozen) << "state left waiting";
            // Only the source's own failure can take the daemon along (before the target restored).
            if (victim != A) {
                EXPECT_TRUE(r.source_live || r.target_live) << "no copy left";
            }
            EXPECT_EQ(r.missing, 0u) << "acknowledged events lost (of " << r.acked << ")";
            EXPECT_EQ(r.twice, 0u) << "events applied twice";
            // A surviving source answers every producer.
            if (victim != A) {
                EXPECT_EQ(r.pending, 0u) << "producers left waiting";
            }
            acked += r.acked;
        }
    }
    EXPECT_GT(acked, 0u);
}

// The target or the orchestrator only cut off at each message in turn, judged failed by both others
// and let go once they settled: whatever it reads then, one copy of the daemon lives (none lost, none doubled) and
// every acknowledged event is in it. The target cut off after the source let go of the daemon is the daemon's only
// home: what the orchestrator sends it must not make it drop its copy.
TEST(MigrationSettlement, EveryPartitionedNodeAtEveryMessage) {
    size_t total = 0;
    run_case(0, SIZE_MAX, &total);
    ASSERT_GT(total, 8u);
    for (uint64_t victim : {B, C}) {
        for (size_t cut = 1; cut <= total; ++cut) {
            SCOPED_TRACE(testing::Message() << "cut off " << victim << " after message " << cut << " of " << total);
            const Outcome r = run_case(victim, cut, nullptr, /*partition=*/true);
            EXPECT_FALSE(r.source_live && r.target_live) << "two live copies";
            EXPECT_TRUE(r.source_live || r.target_live) << "no copy left";
            EXPECT_FALSE(r.frozen) << "state left waiting";
            EXPECT_EQ(r.missing, 0u) << "acknowledged events lost (of " << r.acked << ")";
            EXPECT_EQ(r.twice, 0u) << "events applied twice";
            EXPECT_EQ(r.pending, 0u) << "producers left waiting";
        }
    }
}

}  // namespace settle
}  // namespace qel::compute::migration

namespace qel::compute::migration {
namespace settle {

// Held and queued events whose tables go away unsettled (the runtime shutting down) are answered with
// a refusal: no producer waits for a migration that can no longer move.
TEST(MigrationSettlement, DroppedTablesRefuseTheirWaiters) {
    test::Cluster cl;
    cl.add(A);
    cl.add(B);
    const auto kp = test::daemon_keypair(8);
    const uint64_t o = test::spawn_bitmap(cl[A], kp, kIds);
    test::expect_bitmap(cl[B], kp, kIds, A);
    cl.send(A, *cl[A].handler->start_migration(o, A, B));
    while (!cl[B].handler->target()->has_entry(o) && cl.run(1) > 0) {
    }
    std::shared_ptr<DeliveryTicket> held, queued;
    ASSERT_TRUE(cl[A].handler->deliver(o, numbered(0, 1, 1), nullptr, &held));
    ASSERT_TRUE(cl[B].handler->deliver(o, numbered(0, 2, 2), nullptr, &queued));
    ASSERT_TRUE(held && queued);
    EXPECT_EQ(held->fate(), DeliveryTicket::Fate::Pending);
    cl[A].handler->source()->drop_all();
    cl[B].handler->target()->drop_all();
    EXPECT_EQ(held->fate(), DeliveryTicket::Fate::Refused);
    EXPECT_EQ(queued->fate(), DeliveryTicket::Fate::Refused);
    EXPECT_TRUE(held->wait().has_value());
}

}  // namespace settle
}  // namespace qel::compute::migration
