// A migration A -> B orchestrated by C on the simulated network and the manual clock, with C cut off
// while A is sending it the snapshot's chunks: nothing C sends arrives any more (as when C's process
// stalls), while C still hears A and B, so C's own liveness check never judges them failed. A and B
// judge C failed; A gives the daemon back to itself and queues MigrationFailed to C, behind the chunks
// it had not sent yet. Once the links heal, C must read the failure and end its record after at most
// the stream's window of chunks, not after the rest of the snapshot.
//
// And C cut off from B alone just after B took the closed hand-over: B judges C failed, activates as
// the daemon's home and forgets which identity C belongs to, so C's ActivateTarget (sent once A
// confirmed the cutover) is dropped at B even after the heal. B's activation must reach C by itself.
//
// And a failure for an orchestrator this node has no session with (evicted while it was cut off) is
// kept until a session to it exists again, then sent.
//
// And a chunk C forwarded under its record, but queued only after an abort on another thread ended the
// record and queued the failure: it must stay at C, not reach B behind the failure.
#include <gtest/gtest.h>

#include <atomic>
#include <tuple>

#include "compute/migration/mesh_fixture.hpp"

namespace qel::compute::migration {
namespace cutoff {

using namespace std::chrono_literals;

constexpr size_t kIds = 4096;
constexpr size_t kStateBytes = 2u << 20;  // about 300 chunks

// Three started nodes A, B and C (seeds `seed`, +1, +2), each connected to the others, that judge a
// silent peer failed within half a second.
std::tuple<test::MeshNode&, test::MeshNode&, test::MeshNode&> three_nodes(test::MeshCluster& cl, uint8_t seed) {
    const auto beat = zere::node::Duration::from_millis(100);
    const auto timeout = zere::node::Duration::from_millis(500);
    auto& a = cl.add(seed, OrchestratorPolicy::any(), beat, timeout);
    auto& b = cl.add(static_cast<uint8_t>(seed + 1), OrchestratorPolicy::any(), beat, timeout);
    auto& c = cl.add(static_cast<uint8_t>(seed + 2), OrchestratorPolicy::any(), beat, timeout);
    cl.connect(a, b);
    cl.connect(a, c);
    cl.connect(c, b);
    cl.start_all();
    return {a, b, c};
}

TEST(MigrationCutOff, OrchestratorLetGoReadsTheSourcesFailureBehindAtMostAWindowOfChunks) {
    auto cl = test::MeshCluster::simulated();
    auto& sim = *cl->sim();
    auto [a, b, c] = three_nodes(*cl, 0x71);

    const auto kp = test::daemon_keypair(31);
    const uint64_t o = test::spawn_bitmap(a.core, kp, kIds, kStateBytes);
    test::expect_bitmap(b.core, kp, kIds, c.id(), kStateBytes);
    const auto a_addr = a.node->local_addr(), b_addr = b.node->local_addr(), c_addr = c.node->local_addr();
    zere::SimLinkProfile lost;
    lost.loss = 1.0;
    // B never hears from C, so it holds nothing of the migration that would make it tell C as well.
    sim.net->set_link(c_addr, b_addr, lost);

    ASSERT_TRUE(c.transport->start_migration(o, a.id(), b.id()));
    // A is sending the chunks: C has some of them.
    ASSERT_TRUE(sim.advance_until([&] { return c.transport->counters().received.load() >= 3; }, 1ms, 5s));
    sim.net->set_link(c_addr, a_addr, lost);

    // A and B judge C failed; A resumes the daemon and tells C.
    ASSERT_TRUE(sim.advance_until([&] { return !a.core.handler->source()->has_entry(o); }, 20ms, 10s));
    EXPECT_TRUE(a.core.registry->contains(o));
    // A's failure goes to C over the way that is still open; on a slow run it has already reached C
    // behind the chunks in flight and ended C's record (the outcome this test asks for, sooner).
    const auto phase = c.core.handler->orchestrator()->phase_of(o);
    ASSERT_TRUE(!phase || *phase == MigrationPhase::Transfer)
        << "C judged a peer failed by itself: the case is not reached";
    const uint64_t received_before = c.transport->counters().received.load();

    sim.net->set_link(c_addr, a_addr, {});
    sim.net->set_link(c_addr, b_addr, {});
    const bool ended = sim.advance_until([&] { return !c.core.handler->orchestrator()->phase_of(o); }, 10ms, 5s);
    const uint64_t read = c.transport->counters().received.load() - received_before;
    ASSERT_TRUE(ended) << "C's record did not end within 5 s of the heal; it read " << read << " messages";
    // The window (64 KiB) holds ten 7000-byte chunks; resends of the ones C had already count again.
    if (phase) {
        EXPECT_LE(read, 24u) << "the failure came behind the rest of the snapshot";
    }
    EXPECT_TRUE(a.core.registry->contains(o) && !a.core.handler->source()->has_entry(o));
    EXPECT_FALSE(b.core.handler->target()->has_entry(o));
    EXPECT_FALSE(b.core.handler->target()->is_activated(o));
}

TEST(MigrationCutOff, TargetThatActivatesOnItsOwnEndsTheOrchestratorsRecord) {
    auto cl = test::MeshCluster::simulated();
    auto& sim = *cl->sim();
    auto [a, b, c] = three_nodes(*cl, 0x77);

    const auto kp = test::daemon_keypair(33);
    const uint64_t o = test::spawn_bitmap(a.core, kp, kIds, 64u << 10);
    test::expect_bitmap(b.core, kp, kIds, c.id(), 64u << 10);
    const auto a_addr = a.node->local_addr(), b_addr = b.node->local_addr(), c_addr = c.node->local_addr();
    // C's messages to A take 50 ms: between B taking the hand-over and C's ActivateTarget to it.
    zere::SimLinkProfile slow;
    slow.delay = 50ms;
    sim.net->set_link(c_addr, a_addr, slow);

    ASSERT_TRUE(c.transport->start_migration(o, a.id(), b.id()));
    ASSERT_TRUE(sim.advance_until([&] { return b.core.handler->target()->handed_over(o); }, 1ms, 10s));
    zere::SimLinkProfile lost;
    lost.loss = 1.0;
    sim.net->set_link(c_addr, b_addr, lost);
    ASSERT_TRUE(sim.advance_until([&] { return b.core.handler->target()->is_activated(o); }, 10ms, 5s))
        << "B did not activate on judging C failed";
    ASSERT_TRUE(sim.advance_until([&] { return !a.core.registry->contains(o); }, 10ms, 2s))
        << "A did not hand the daemon over";
    sim.net->set_link(c_addr, b_addr, {});
    EXPECT_TRUE(sim.advance_until([&] { return !c.core.handler->orchestrator()->phase_of(o); }, 10ms, 3s))
        << "C's record stayed in phase " << int(c.core.handler->orchestrator()->phase_byte(o))
        << " with the daemon activated on B";
    EXPECT_TRUE(b.core.registry->contains(o));
    EXPECT_FALSE(a.core.handler->source()->has_entry(o));
}

TEST(MigrationCutOff, FailureForAPeerWithoutASessionIsSentOnceItHasOne) {
    auto cl = test::MeshCluster::simulated();
    auto& sim = *cl->sim();
    auto& a = cl->add(0x74);
    auto& c = cl->add(0x75);
    auto& b = cl->add(0x76);
    cl->connect(a, c);
    cl->connect(c, b);
    cl->start_all();
    const auto kp = test::daemon_keypair(32);
    const uint64_t o = kp.origin_hash();
    ASSERT_TRUE(c.core.handler->start_migration(o, a.id(), b.id()));  // C's record, its TakeSnapshot unsent

    // A has no session with C (it evicted C, cut off for long) when it gives up on the migration; C
    // has missed no heartbeat yet when A has a session again (here: the same one, put back).
    auto evicted = a.node->peers()->peers->erase(c.id());
    ASSERT_TRUE(evicted);
    a.transport->dispatch({{MigrationFailed{o, reason_state_failed("cut off")}, c.id()}});
    // Kept once the transport's worker took the failure in: a wait on that, not on a span of node time
    // (a slow worker, under the sanitizers, outlasted ten 1 ms steps).
    ASSERT_TRUE(zere::node::test::eventually([&] { return a.transport->counters().kept.load() == 1; }));
    EXPECT_EQ(a.transport->counters().send_failures.load(), 0u);
    a.node->peers()->peers->insert_or_assign(c.id(), std::move(*evicted));
    // Sent when the record hears of the session (as an installation tells it), with no look of a
    // ticker in between: the clock stands still until then.
    EXPECT_EQ(a.transport->counters().kept_sent.load(), 0u);
    a.node->peers()->peer_lives->installed(c.id(), true);
    EXPECT_EQ(a.transport->counters().kept_sent.load(), 1u);

    EXPECT_TRUE(sim.advance_until([&] { return !c.core.handler->orchestrator()->phase_of(o); }, 10ms, 2s))
        << "C's record outlived the failure its source sent";
}

TEST(MigrationCutOff, AChunkForwardedBeforeAnAbortAndQueuedAfterItStaysHere) {
    auto cl = test::MeshCluster::simulated();
    auto& sim = *cl->sim();
    auto& a = cl->add(0x78);
    auto& c = cl->add(0x79);
    auto& b = cl->add(0x7a);
    cl->connect(a, c);
    cl->connect(c, b);
    cl->start_all();
    const auto kp = test::daemon_keypair(34);
    const uint64_t o = kp.origin_hash();
    test::expect_bitmap(b.core, kp, kIds, c.id(), 64u << 10);
    ASSERT_TRUE(c.core.handler->start_migration(o, a.id(), b.id()));  // C's record, its TakeSnapshot unsent

    // C's handler forwards one of A's chunks (made under the record); before the forward is queued,
    // the migration is aborted and its failure queued to A and B. The order is forced here; between
    // the node's receive path and a watcher's or a caller's abort it is a race.
    auto forward =
        c.core.handler->handle(a.id(), SnapshotReady{o, Bytes::copy_from(std::string_view("chunk")), 0, 1, 4});
    ASSERT_TRUE(forward) << forward.error().to_string();
    ASSERT_EQ(forward->size(), 1u);
    ASSERT_EQ(forward->front().destination, b.id());
    ASSERT_TRUE(c.transport->abort(o, reason_state_failed("aborted by its caller")));
    c.transport->dispatch(std::move(*forward));

    ASSERT_TRUE(sim.advance_until([&] { return b.transport->counters().received.load() >= 1; }, 1ms, 2s))
        << "B never heard of the failure";
    // Whatever else C queued to B has arrived by now.
    sim.advance_until([] { return false; }, 10ms, 500ms);
    EXPECT_EQ(b.transport->counters().received.load(), 1u) << "something of the aborted migration followed its failure";
    EXPECT_FALSE(b.core.handler->reassembly().contains(o)) << "B holds a half-received snapshot nobody will end";
    EXPECT_EQ(c.transport->counters().superseded.load(), 1u);
}

// The node's failure of a node a local caller watches (a compute group's member node) reaches the
// caller as the node tells it, with no look of a ticker in between: the clock stands still throughout.
// A node heard again and failed again is reported again; a watched node counts from its first session.
TEST(MigrationCutOff, AWatchedNodesFailureIsReportedWhenTheNodeTellsIt) {
    auto cl = test::MeshCluster::simulated();
    auto& a = cl->add(0x61);
    auto& b = cl->add(0x62);
    cl->connect(a, b);
    cl->start_all();
    std::atomic<uint64_t> reported{0};
    std::atomic<int> reports{0};
    auto subscription = a.transport->subscribe_node_failures([&](uint64_t n) {
        reported.store(n);
        reports.fetch_add(1);
    });
    a.transport->watch_node(b.id());  // B is live: its failure counts from now
    auto& board = *a.node->peers()->peer_lives;
    ASSERT_TRUE(board.fail(b.id(), 0, "no authenticated answer to 4 liveness probes", a.node->clock()->monotonic_ns()));
    EXPECT_EQ(reports.load(), 1) << "the failure waited for the watcher's next look";
    EXPECT_EQ(reported.load(), b.id());
    EXPECT_EQ(a.transport->counters().failures_reported.load(), 1u);
    // Told again (a reminder for a new wait) it is not reported twice.
    EXPECT_TRUE(board.remind(b.id()));
    EXPECT_EQ(reports.load(), 1);

    board.heard(b.id());  // B is back: a failure is news again
    ASSERT_TRUE(board.fail(b.id(), 0, "again", a.node->clock()->monotonic_ns()));
    EXPECT_EQ(reports.load(), 2);
    a.transport->unwatch_node(b.id());

    // A node watched before this node has a session with it: its failure is not news until a session
    // of it was installed (here B's, taken out of the table and put back as an installation does).
    board.heard(b.id());
    auto gone = a.node->peers()->peers->erase(b.id());
    ASSERT_TRUE(gone);
    a.transport->watch_node(b.id());
    ASSERT_TRUE(board.fail(b.id(), 0, "never seen", a.node->clock()->monotonic_ns()));
    EXPECT_EQ(reports.load(), 2) << "a node never seen live was reported failed";
    board.heard(b.id());
    a.node->peers()->peers->insert_or_assign(b.id(), std::move(*gone));
    board.installed(b.id(), true);
    ASSERT_TRUE(board.fail(b.id(), 0, "seen", a.node->clock()->monotonic_ns()));
    EXPECT_EQ(reports.load(), 3) << "the first session of a watched node went unnoticed";
    a.transport->unwatch_node(b.id());
}

// A node merely without a session (between two sessions, its record alive) has not failed, neither for
// a local watcher nor for a migration it takes part in; its record failing it still is news. The
// clock stands still throughout.
TEST(MigrationCutOff, ANodeWithoutASessionWhoseRecordIsAliveHasNotFailed) {
    auto cl = test::MeshCluster::simulated();
    auto& a = cl->add(0x64);
    auto& b = cl->add(0x65);
    auto& c = cl->add(0x66);
    cl->connect(c, a);
    cl->connect(c, b);
    cl->start_all();
    std::atomic<int> reports{0};
    auto subscription = c.transport->subscribe_node_failures([&](uint64_t) { reports.fetch_add(1); });
    const auto kp = test::daemon_keypair(35);
    const uint64_t o = kp.origin_hash();
    c.transport->watch_node(b.id());                                  // B is live: seen
    ASSERT_TRUE(c.core.handler->start_migration(o, a.id(), b.id()));  // B takes part in C's record

    // C's sessions with B go (taken out of the table as between two sessions); B's record says nothing.
    auto gone = c.node->peers()->peers->erase(b.id());
    ASSERT_TRUE(gone);
    c.transport->watch_node(b.id());  // a look of the watcher
    EXPECT_EQ(reports.load(), 0) << "a watched node without a session was reported failed";
    // A send to B finds no session: what settles is kept for its session, and B is looked at.
    c.transport->dispatch({{MigrationFailed{0x5EE, reason_state_failed("unrelated")}, b.id()}});
    EXPECT_TRUE(zere::node::test::eventually([&] { return c.transport->counters().kept.load() == 1; }));
    EXPECT_EQ(reports.load(), 0) << "a node without a session was reported failed";
    EXPECT_EQ(c.transport->counters().failures_reported.load(), 0u);
    EXPECT_TRUE(c.core.handler->orchestrator()->phase_of(o)) << "the migration was ended for a live node";

    // The record fails B: that is reported, with no session to look at.
    ASSERT_TRUE(c.node->peers()->peer_lives->fail(b.id(), 0, "gone", c.node->clock()->monotonic_ns()));
    EXPECT_EQ(reports.load(), 1);
    EXPECT_EQ(c.transport->counters().failures_reported.load(), 1u);
    c.transport->unwatch_node(b.id());
    c.transport->unwatch_node(b.id());
}

}  // namespace cutoff
}  // namespace qel::compute::migration
