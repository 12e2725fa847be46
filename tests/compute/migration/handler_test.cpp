#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "compute/migration/fixture.hpp"
#include "compute/migration/handler.hpp"

namespace qel::compute::migration {
namespace {

using namespace std::chrono_literals;
using test::BitmapDaemon;
using test::Cluster;
using test::numbered;

constexpr uint64_t A = 0xA, B = 0xB, C = 0xC;
constexpr size_t kIds = 4096;

// Delivers `n` events of producer 0 from id `first` through the node's handler; refusals counted.
size_t deliver_range(test::Node& node, uint64_t origin, uint32_t first, uint32_t n, uint32_t& seq) {
    size_t refused = 0;
    for (uint32_t i = 0; i < n; ++i) {
        auto r = node.handler->deliver(origin, numbered(0, seq + 1, first + i));
        if (r)
            ++seq;
        else
            ++refused;
    }
    return refused;
}

struct MigrationFlow : ::testing::TestWithParam<uint64_t> {};

// A -> B with the orchestrator on A, B or C: deliveries before the snapshot reach the state, those
// during the migration are held at A and flushed at cutover, and afterwards A answers "moved".
TEST_P(MigrationFlow, EveryEventAppliedOnceOnTheTarget) {
    const uint64_t orch = GetParam();
    Cluster cl;
    cl.add(A);
    cl.add(B);
    cl.add(C);
    auto kp = test::daemon_keypair(1);
    const uint64_t o = test::spawn_bitmap(cl[A], kp, kIds);
    test::expect_bitmap(cl[B], kp, kIds, orch == B ? A : orch);
    uint32_t seq = 0;
    ASSERT_EQ(deliver_range(cl[A], o, 0, 100, seq), 0u);

    auto first = cl[orch].handler->start_migration(o, A, B);
    ASSERT_TRUE(first) << first.error().to_string();
    cl.send(orch, std::move(*first));
    // Let the snapshot leave, then deliver while the migration runs: held back at A.
    if (orch != A) cl.run(1);
    ASSERT_TRUE(cl[A].handler->source()->has_entry(o));
    ASSERT_EQ(deliver_range(cl[A], o, 100, 50, seq), 0u);
    cl.run();

    for (const auto& e : cl.errors)
        ADD_FAILURE() << "node " << e.at << " tag " << int(e.tag) << ": " << e.error.to_string();
    EXPECT_FALSE(cl[orch].handler->orchestrator()->phase_of(o));
    EXPECT_EQ(cl[orch].handler->orchestrator()->phase_byte(o), kNoPhase);
    EXPECT_FALSE(cl[A].registry->contains(o));
    EXPECT_FALSE(cl[A].handler->source()->has_entry(o));
    EXPECT_TRUE(cl[B].registry->contains(o));
    EXPECT_TRUE(cl[B].handler->target()->is_activated(o));
    EXPECT_FALSE(cl[B].expectations->contains(o));  // the expectation goes at activation

    // A says where the daemon went; B takes the rest.
    auto moved = cl[A].handler->deliver(o, numbered(0, seq + 1, 150));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().to_string(), fmt::format("state operation failed: daemon {:#x} moved to node {:#x}", o, B));
    ASSERT_EQ(deliver_range(cl[B], o, 150, 10, seq), 0u);

    auto s = test::bitmap_state(*cl[B].registry, o);
    for (uint32_t id = 0; id < 160; ++id) ASSERT_TRUE(BitmapDaemon::has(s, id)) << id;
    EXPECT_EQ(test::bitmap_counter(s, kIds, 0), 0u);  // none twice
    EXPECT_EQ(test::bitmap_counter(s, kIds, 4), 0u);  // none out of order
}

INSTANTIATE_TEST_SUITE_P(Orchestrators, MigrationFlow, ::testing::Values(A, B, C));

TEST(MigrationHandler, LocalDeliveriesOnTheTargetWaitBehindMigratedEvents) {
    Cluster cl;
    cl.add(A);
    cl.add(B);
    auto kp = test::daemon_keypair(2);
    const uint64_t o = test::spawn_bitmap(cl[A], kp, kIds);
    test::expect_bitmap(cl[B], kp, kIds, A);
    uint32_t seq = 0;
    auto first = cl[A].handler->start_migration(o, A, B);
    ASSERT_TRUE(first);
    cl.send(A, std::move(*first));
    deliver_range(cl[A], o, 0, 5, seq);  // held at A
    // Run until B has restored, then deliver on B before A's flush arrives.
    while (!cl[B].handler->target()->has_entry(o) && cl.run(1)) {
    }
    ASSERT_TRUE(cl[B].handler->target()->has_entry(o));
    for (uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(cl[B].handler->deliver(o, numbered(0, 6 + i, 5 + i)));
    cl.run();
    auto s = test::bitmap_state(*cl[B].registry, o);
    for (uint32_t id = 0; id < 10; ++id) EXPECT_TRUE(BitmapDaemon::has(s, id)) << id;
    EXPECT_EQ(test::bitmap_counter(s, kIds, 4), 0u);  // A's five first, then B's
}

TEST(MigrationOrchestrator, Transitions) {
    Cluster cl;
    auto& a = cl.add(A);
    auto kp = test::daemon_keypair(3);
    const uint64_t o = kp.origin_hash();
    auto h = a.handler;
    auto orch = h->orchestrator();
    EXPECT_EQ(orch->phase_byte(o), kNoPhase);
    auto abort_none = orch->abort(o, make_reason(0));
    ASSERT_FALSE(abort_none);
    EXPECT_EQ(abort_none.error(), MigrationError::daemon_not_found(o));

    auto first = h->start_migration(o, B, C);  // remote source: TakeSnapshot to B
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ(first->front().destination, B);
    EXPECT_TRUE(first->front().message.as<TakeSnapshot>());
    EXPECT_EQ(orch->phase_of(o), MigrationPhase::Snapshot);
    auto again = h->start_migration(o, B, C);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), MigrationError::already_migrating(o));

    // Chunk 0 of a multi-chunk snapshot from the source: Transfer, forwarded to C.
    StateSnapshot snap;
    snap.entity_id = kp.entity_id();
    snap.head = CausalLink{o, 0, 0, 0};
    snap.state = Bytes(std::vector<uint8_t>(9000, 1));
    auto chunks = chunk_snapshot(o, snap.to_bytes(), 0);
    ASSERT_TRUE(chunks);
    auto wrong = h->handle(C, (*chunks)[0]);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), MigrationError::wrong_peer(o, C, B));
    auto fwd = h->handle(B, (*chunks)[0]);
    ASSERT_TRUE(fwd);
    ASSERT_EQ(fwd->size(), 1u);
    EXPECT_EQ(fwd->front().destination, C);
    EXPECT_EQ(orch->phase_of(o), MigrationPhase::Transfer);
    EXPECT_EQ(orch->record_of(o)->last_step, 1);

    // CleanupComplete early: no phase change, last_step 5.
    ASSERT_TRUE(h->handle(B, CleanupComplete{o}));
    EXPECT_EQ(orch->phase_of(o), MigrationPhase::Transfer);
    EXPECT_EQ(orch->record_of(o)->last_step, 5);
    // RestoreComplete from the target: Transfer -> Replay in one step; again stays in Replay.
    auto restored = h->handle(C, RestoreComplete{o, 0});
    ASSERT_TRUE(restored);
    EXPECT_TRUE(restored->front().message.as<BufferedEvents>());
    EXPECT_EQ(orch->phase_of(o), MigrationPhase::Replay);
    ASSERT_TRUE(h->handle(C, RestoreComplete{o, 0}));
    EXPECT_EQ(orch->phase_of(o), MigrationPhase::Replay);
    // ReplayComplete and ActivateAck from another node than the target change nothing.
    EXPECT_EQ(h->handle(B, ReplayComplete{o, 0, {}}).error(), MigrationError::wrong_peer(o, B, C));
    EXPECT_EQ(h->handle(B, ActivateAck{o, 0}).error(), MigrationError::wrong_peer(o, B, C));
    EXPECT_EQ(orch->phase_of(o), MigrationPhase::Replay);
    const CausalLink head{o, 9, 9, 9};
    auto cut = h->handle(C, ReplayComplete{o, 0, head});
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->front().destination, B);
    EXPECT_EQ(cut->front().message.as<CutoverNotify>()->target_node, C);
    EXPECT_EQ(orch->phase_of(o), MigrationPhase::Cutover);
    EXPECT_EQ(orch->record_of(o)->target_head, head);
    // A repeated ReplayComplete announces the cutover again.
    ASSERT_TRUE(h->handle(C, ReplayComplete{o, 0, head}));
    auto act = h->handle(B, CleanupComplete{o});
    ASSERT_TRUE(act);
    EXPECT_EQ(act->front().destination, C);
    EXPECT_EQ(orch->phase_of(o), MigrationPhase::Complete);
    ASSERT_TRUE(h->handle(C, ActivateAck{o, 0}));
    EXPECT_EQ(orch->phase_byte(o), kNoPhase);
    EXPECT_EQ(h->handle(C, ActivateAck{o, 0}).error(), MigrationError::daemon_not_found(o));
}

TEST(MigrationOrchestrator, LocalSourceStartsInTransferAndSnapshotOriginIsChecked) {
    Cluster cl;
    auto& a = cl.add(A);
    auto kp = test::daemon_keypair(4);
    const uint64_t o = test::spawn_bitmap(a, kp, kIds);
    auto first = a.handler->start_migration(o, A, B);
    ASSERT_TRUE(first);
    auto rec = a.handler->orchestrator()->record_of(o);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->phase, MigrationPhase::Transfer);
    ASSERT_TRUE(rec->snapshot);
    EXPECT_EQ(rec->source_head, rec->snapshot->head);
    EXPECT_EQ(rec->target_head, rec->snapshot->head);
    // The abort drops the record and the source entry, tells the target, and keeps the daemon.
    auto aborted = a.handler->abort(o, make_reason(0));
    ASSERT_TRUE(aborted);
    EXPECT_FALSE(a.handler->source()->has_entry(o));
    EXPECT_TRUE(a.registry->contains(o));
    bool told_target = false;
    for (const auto& m : *aborted) told_target |= m.destination == B && m.message.as<MigrationFailed>();
    EXPECT_TRUE(told_target);

    MigrationRecord r;
    r.daemon_origin = o + 1;
    StateSnapshot s;
    s.entity_id = kp.entity_id();
    auto refused = r.record_snapshot(s, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, fmt::format("snapshot origin {:#x} does not match daemon {:#x}", o, o + 1));
    EXPECT_EQ(r.phase, MigrationPhase::Snapshot);
    r.phase = MigrationPhase::Transfer;
    EXPECT_EQ(r.record_snapshot(s, 0).error(),
              MigrationError::wrong_phase(MigrationPhase::Snapshot, MigrationPhase::Transfer));
}

TEST(MigrationSourceSide, SnapshotRefusalsAndCutoverChecks) {
    Cluster cl;
    auto& a = cl.add(A);
    auto kp = test::daemon_keypair(5);
    auto src = a.handler->source();
    EXPECT_EQ(src->take_snapshot(kp.origin_hash(), B, C).error(), MigrationError::daemon_not_found(kp.origin_hash()));
    EXPECT_EQ(src->size(), 0u);

    auto daemon = std::make_unique<BitmapDaemon>(kIds);
    daemon->stateless_ = true;
    ASSERT_TRUE(a.registry->register_host(DaemonHost(std::move(daemon), kp, {})));
    const uint64_t o = kp.origin_hash();
    for (int i = 0; i < 2; ++i) {
        auto r = src->take_snapshot(o, B, C);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "daemon is stateless or snapshot failed");
        EXPECT_FALSE(src->has_entry(o));
    }

    auto kp2 = test::daemon_keypair(6);
    const uint64_t o2 = test::spawn_bitmap(a, kp2, kIds);
    ASSERT_TRUE(src->take_snapshot(o2, B, C));
    EXPECT_EQ(src->take_snapshot(o2, B, A).error(), MigrationError::already_migrating(o2));
    EXPECT_EQ(src->finish(o2).error(), MigrationError::wrong_phase(MigrationPhase::Cutover, MigrationPhase::Snapshot));
    EXPECT_TRUE(a.registry->contains(o2));
    // Only the node that asked for the snapshot may announce the cutover.
    EXPECT_EQ(a.handler->handle(B, CutoverNotify{o2, B}).error(), MigrationError::wrong_peer(o2, B, C));
    EXPECT_TRUE(a.registry->contains(o2));
    EXPECT_EQ(src->reply_node_of(o2), C);
    src->remove(o2);
    EXPECT_FALSE(src->reply_node_of(o2));
    ASSERT_TRUE(src->take_snapshot(o2, B, C));
    // With nothing buffered the cutover closes an empty hand-over (through the orchestrator) and keeps
    // the daemon, frozen; the cutover announced again once the target replayed it stops the daemon and
    // reports cleanup.
    auto cut = a.handler->handle(C, CutoverNotify{o2, B});
    ASSERT_TRUE(cut);
    ASSERT_EQ(cut->size(), 1u);
    ASSERT_TRUE(cut->front().message.as<BufferedEvents>());
    EXPECT_TRUE(cut->front().message.as<BufferedEvents>()->events.empty());
    EXPECT_EQ(cut->front().destination, C);
    EXPECT_TRUE(a.registry->contains(o2));
    EXPECT_TRUE(a.handler->deliver(o2, numbered(0, 1, 0)).error().text.find(" moved to node ") != std::string::npos);
    auto confirmed = a.handler->handle(C, CutoverNotify{o2, B});
    ASSERT_TRUE(confirmed);
    ASSERT_EQ(confirmed->size(), 1u);
    EXPECT_TRUE(confirmed->front().message.as<CleanupComplete>());
    EXPECT_EQ(confirmed->front().destination, C);
    EXPECT_FALSE(a.registry->contains(o2));
    EXPECT_TRUE(src->finish(o2));  // no entry: nothing to do
}

// A snapshot whose encoding passes one reassembly set's 64 MiB could never complete at the target: the
// source refuses it before anything leaves, and keeps the daemon.
TEST(MigrationSourceSide, SnapshotAbove64MiBIsRefusedAtTheSender) {
    Cluster cl;
    auto& a = cl.add(A);
    auto kp = test::daemon_keypair(14);
    const size_t state = 67'108'864 - 94 + 1;  // encodes to 67,108,865 bytes
    const uint64_t o = test::spawn_bitmap(a, kp, kIds, state);
    auto local = a.handler->start_migration(o, A, B);
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error(), MigrationError::snapshot_too_large(67'108'865, 67'108'864));
    EXPECT_EQ(a.handler->orchestrator()->phase_byte(o), kNoPhase);
    EXPECT_FALSE(a.handler->source()->has_entry(o));
    auto asked = a.handler->handle(C, TakeSnapshot{o, B});
    ASSERT_TRUE(asked);
    ASSERT_EQ(asked->size(), 1u);
    EXPECT_EQ(asked->front().destination, C);
    EXPECT_EQ(asked->front().message.as<MigrationFailed>()->reason.text,
              "snapshot too large: 67108865 bytes exceeds max 67108864 bytes");
    EXPECT_FALSE(a.handler->source()->has_entry(o));
    EXPECT_TRUE(a.registry->contains(o));
}

TEST(MigrationSourceSide, BufferLimitsAndAbortGivesEventsBack) {
    Cluster cl;
    auto& a = cl.add(A);
    auto kp = test::daemon_keypair(7);
    const uint64_t o = test::spawn_bitmap(a, kp, kIds);
    ASSERT_TRUE(a.handler->source()->take_snapshot(o, B, C));
    auto big = numbered(0, 1, 0, 7000);
    auto refused = a.handler->deliver(o, big);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "buffered event payload 7009 exceeds per-event cap 7000");
    // 64 MiB of payload: 6990-byte events until the next one would pass it.
    const size_t per = 6990;
    const size_t fit = kSourceBufferMaxBytes / per;
    for (size_t i = 0; i < fit; ++i) ASSERT_TRUE(a.handler->deliver(o, numbered(0, 1 + i, i, per - 9))) << i;
    auto full = a.handler->deliver(o, numbered(0, 1 + fit, fit, per - 9));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), MigrationError::buffer_full(fit, fit * per));
    // The abort applies the held events here, in order.
    a.handler->source()->remove(o);
    auto s = test::bitmap_state(*a.registry, o);
    EXPECT_TRUE(BitmapDaemon::has(s, 0));
    EXPECT_TRUE(BitmapDaemon::has(s, kIds - 1));
    EXPECT_EQ(test::bitmap_counter(s, kIds, 4), 0u);
}

TEST(MigrationTargetSide, RestoreRefusals) {
    auto kp = test::daemon_keypair(8);
    const uint64_t o = kp.origin_hash();
    StateSnapshot snap;
    snap.entity_id = kp.entity_id();
    snap.head = CausalLink{o, 0, 3, 0};
    snap.through_seq = 3;
    snap.state = Bytes(std::vector<uint8_t>(kIds / 8 + 1 + 64, 0));
    const Bytes one = snap.to_bytes();

    {  // No expectation: FactoryNotFound at once, nothing kept.
        Cluster cl;
        auto& b = cl.add(B);
        auto r = b.handler->handle(A, SnapshotReady{o, one, 3, 0, 1});
        ASSERT_TRUE(r);
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ(r->front().message.as<MigrationFailed>()->reason, MigrationFailureReason::factory_not_found());
        EXPECT_EQ(b.handler->reassembly().size(), 0u);
    }
    {  // A gate that says no: NotReady, before the factory is asked.
        MigrationHooks hooks;
        hooks.readiness_gate = [] { return false; };
        Cluster cl;
        auto& b = cl.add(B, OrchestratorPolicy::any(), hooks);
        bool built = false;
        MigrationExpectation e;
        e.expected_node = A;
        e.keypair = kp;
        e.factory = std::make_shared<const DaemonFactory>([&] {
            built = true;
            return std::make_unique<BitmapDaemon>(kIds);
        });
        b.expectations->insert_if_absent(o, std::move(e));
        auto r = b.handler->handle(A, SnapshotReady{o, one, 3, 0, 1});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->front().message.as<MigrationFailed>()->reason, MigrationFailureReason::not_ready());
        EXPECT_FALSE(built);
        EXPECT_TRUE(b.expectations->contains(o));  // a failed restore keeps the expectation
    }
    {  // An envelope that opens to nothing is refused even with a keypair at hand.
        struct Nothing final : MigrationIdentity {
            Result<std::optional<zere::EntityKeypair>, std::string> unseal_snapshot(const StateSnapshot&) override {
                return std::optional<zere::EntityKeypair>();
            }
        };
        MigrationHooks hooks;
        hooks.identity = std::make_shared<Nothing>();
        Cluster cl;
        auto& b = cl.add(B, OrchestratorPolicy::any(), hooks);
        test::expect_bitmap(b, kp, kIds, A);
        StateSnapshot sealed = snap;
        ASSERT_TRUE(seal_snapshot_identity(sealed, kp, std::array<uint8_t, 32>{9}));
        auto r = b.handler->handle(A, SnapshotReady{o, sealed.to_bytes(), 3, 0, 1});
        ASSERT_TRUE(r);
        const auto& reason = r->front().message.as<MigrationFailed>()->reason;
        EXPECT_NE(reason.text.find("refusing to fall back to the pre-provisioned keypair"), std::string::npos)
            << reason.text;
        EXPECT_EQ(reason.text.rfind("identity envelope open failed: ", 0), 0u);
        EXPECT_FALSE(b.registry->contains(o));
    }
    {  // A placeholder without keypair needs an envelope.
        Cluster cl;
        auto& b = cl.add(B);
        MigrationExpectation e;
        e.factory = std::make_shared<const DaemonFactory>([] { return std::make_unique<BitmapDaemon>(kIds); });
        b.expectations->insert_if_absent(o, std::move(e));
        auto r = b.handler->handle(A, SnapshotReady{o, one, 3, 0, 1});
        ASSERT_TRUE(r);
        EXPECT_EQ(
            r->front().message.as<MigrationFailed>()->reason.text,
            "identity envelope open failed: placeholder factory registered but snapshot has no identity envelope (and "
            "no local fallback keypair available)");
    }
    {  // Undecodable bytes, then a good restore answered again on a repeat, and the target rows.
        Cluster cl;
        auto& b = cl.add(B);
        test::expect_bitmap(b, kp, kIds, A);
        auto v = one.to_vector();
        v.push_back(0);
        auto bad = b.handler->handle(A, SnapshotReady{o, Bytes(std::move(v)), 3, 0, 1});
        ASSERT_TRUE(bad);
        EXPECT_EQ(bad->front().message.as<MigrationFailed>()->reason.text, "failed to parse snapshot bytes on target");
        for (int i = 0; i < 2; ++i) {
            auto r = b.handler->handle(A, SnapshotReady{o, one, 3, 0, 1});
            ASSERT_TRUE(r);
            ASSERT_TRUE(r->front().message.as<RestoreComplete>()) << r->front().message.debug();
            EXPECT_EQ(r->front().message.as<RestoreComplete>()->restored_seq, 3u);
        }
        EXPECT_EQ(b.registry->size(), 1u);
        // The chunks of another node than the one that delivered the snapshot are refused.
        EXPECT_EQ(b.handler->handle(C, SnapshotReady{o, one, 3, 0, 1}).error(), MigrationError::wrong_peer(o, C, A));
        // An empty BufferedEvents: ReplayComplete at the snapshot's through_seq.
        auto rep = b.handler->handle(A, BufferedEvents{o, {}});
        ASSERT_TRUE(rep);
        EXPECT_EQ(rep->front().message.as<ReplayComplete>()->replayed_seq, 3u);
        EXPECT_EQ(b.handler->target()->state_of(o), TargetState::Replaying);
        EXPECT_EQ(b.handler->handle(C, ActivateTarget{o}).error(), MigrationError::wrong_peer(o, C, A));
        for (int i = 0; i < 2; ++i) {
            auto ack = b.handler->handle(A, ActivateTarget{o});
            ASSERT_TRUE(ack);
            EXPECT_EQ(ack->front().message.as<ActivateAck>()->replayed_seq, 3u);
        }
        // A BufferedEvents after the activation is applied, not dropped.
        ASSERT_TRUE(b.handler->handle(A, BufferedEvents{o, {numbered(1, 1, 77)}}));
        EXPECT_TRUE(BitmapDaemon::has(test::bitmap_state(*b.registry, o), 77));
    }
}

TEST(MigrationTargetSide, PendingLimits) {
    Cluster cl;
    auto& b = cl.add(B);
    auto kp = test::daemon_keypair(9);
    const uint64_t o = kp.origin_hash();
    auto t = b.handler->target();
    StateSnapshot snap;
    snap.entity_id = kp.entity_id();
    snap.head = CausalLink{o, 0, 0, 0};
    snap.state = Bytes(std::vector<uint8_t>(kIds / 8 + 1 + 64, 0));
    ASSERT_TRUE(t->restore_target(o, std::make_unique<BitmapDaemon>(kIds), kp, snap, {}, A));
    // Local deliveries wait behind; exactly 64 MiB of them is accepted, one byte more is not.
    const size_t per = size_t{8} * 1024 * 1024;
    for (int i = 0; i < 8; ++i) {
        CausalEvent e = numbered(2, i + 1, 0);
        e.payload = Bytes(std::vector<uint8_t>(per, 0));
        auto q = t->queue_local(o, e);
        ASSERT_TRUE(q && *q) << i;
    }
    CausalEvent one_more = numbered(2, 9, 0);
    one_more.payload = Bytes(std::vector<uint8_t>(1, 0));
    auto q = t->queue_local(o, one_more);
    ASSERT_TRUE(q && !*q);
    EXPECT_EQ(q->error(), MigrationError::buffer_full(8, 8 * per));
    t->clear_target_state(o);
    EXPECT_FALSE(b.registry->contains(o));

    // The 1,000,001st pending event.
    ASSERT_TRUE(t->restore_target(o, std::make_unique<BitmapDaemon>(kIds), kp, snap, {}, A));
    CausalEvent tiny = numbered(3, 1, 0);
    for (int i = 0; i < 1'000'000; ++i) ASSERT_TRUE(*t->queue_local(o, tiny));
    auto over = t->queue_local(o, tiny);
    ASSERT_TRUE(over && !*over);
    EXPECT_EQ(over->error(), MigrationError::buffer_full(1'000'000, 9'000'000));
}

TEST(MigrationHandler, HostileRequestsAreRefused) {
    Cluster cl;
    auto& a = cl.add(A, OrchestratorPolicy::allow_list({C}));
    auto kp = test::daemon_keypair(10);
    const uint64_t o = test::spawn_bitmap(a, kp, kIds);
    uint32_t seq = 0;
    deliver_range(a, o, 0, 3, seq);
    auto before = test::bitmap_state(*a.registry, o);
    auto r = a.handler->handle(B, TakeSnapshot{o, B});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().destination, B);
    EXPECT_EQ(r->front().message.as<MigrationFailed>()->reason.text,
              "migration refused: node 0xb is not an authorized orchestrator for this node");
    EXPECT_FALSE(a.handler->source()->has_entry(o));
    EXPECT_EQ(test::bitmap_state(*a.registry, o), before);
    EXPECT_TRUE(a.handler->deliver(o, numbered(0, 4, 3)));  // still running here, not held back

    // Local-only admits this node itself.
    Cluster c2;
    auto& solo = c2.add(A, OrchestratorPolicy::local_only());
    test::spawn_bitmap(solo, kp, kIds);
    auto own = solo.handler->handle(A, TakeSnapshot{o, B});
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->front().message.as<SnapshotReady>());

    // Chunks for 10,000 origins nobody expects: refused before they take memory.
    Cluster c3;
    auto& t = c3.add(B);
    for (uint64_t i = 0; i < 10'000; ++i) {
        (void)t.handler->handle(A, SnapshotReady{i + 1, Bytes(std::vector<uint8_t>(7000, 1)), 1, 0, 2});
        (void)t.handler->handle(A, SnapshotReady{i + 1, Bytes(std::vector<uint8_t>(7000, 1)), 1, 1, 3});
    }
    EXPECT_EQ(t.handler->reassembly().size(), 0u);
    EXPECT_EQ(t.handler->reassembly().pending_bytes(), 0u);
    EXPECT_EQ(t.handler->refused_unexpected_chunks(), 20'000u);

    // A MigrationFailed for an unknown daemon is taken from anyone, observed, and answered by nothing.
    MigrationHooks hooks;
    std::vector<uint64_t> observed;
    hooks.failure_observer = [&](uint64_t origin, const MigrationFailureReason&) { observed.push_back(origin); };
    Cluster c4;
    auto& x = c4.add(A, OrchestratorPolicy::any(), hooks);
    auto f = x.handler->handle(0x77, MigrationFailed{42, make_reason(0)});
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->empty());
    EXPECT_EQ(observed, std::vector<uint64_t>{42});
}

// The orchestrator's observers hear how each of its records ended: the target's acknowledgement, or
// the failure of the target (or of a source before restore) with the phase and the failed node. A
// record that went without either would read as a success to its waiter.
TEST(MigrationHandler, OrchestratorObservesEveryEndOfItsRecords) {
    auto clock = std::make_shared<rt::ManualClock>();
    std::vector<std::pair<uint64_t, std::string>> failed;
    std::vector<uint64_t> completed;
    MigrationHooks hooks;
    hooks.failure_observer = [&](uint64_t o, const MigrationFailureReason& r) {
        failed.emplace_back(o, r.to_string());
    };
    hooks.completion_observer = [&](uint64_t o) { completed.push_back(o); };
    {  // The target fails while the snapshot travels: observed as a failure in Transfer, undone.
        Cluster cl(clock);
        cl.add(A, OrchestratorPolicy::any(), hooks);
        cl.add(B);
        auto big = zere::EntityKeypair::from_seed(std::array<uint8_t, 32>{17});
        cl[A].registry->register_host(DaemonHost(std::make_unique<BitmapDaemon>(kIds, 100'000), big, {}));
        test::expect_bitmap(cl[B], big, kIds, A, 100'000);
        cl.dropped.insert(B);
        cl.send(A, *cl[A].handler->start_migration(big.origin_hash(), A, B));
        cl.run();
        ASSERT_EQ(cl[A].handler->orchestrator()->phase_of(big.origin_hash()), MigrationPhase::Transfer);
        cl.send(A, cl[A].handler->on_node_failure(B));
        cl.run();
        EXPECT_EQ(cl[A].handler->orchestrator()->phase_byte(big.origin_hash()), kNoPhase);
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].first, big.origin_hash());
        EXPECT_NE(failed[0].second.find("failed in phase Transfer: the target node 0xb failed"), std::string::npos)
            << failed[0].second;
        EXPECT_TRUE(completed.empty());
        EXPECT_TRUE(cl[A].registry->contains(big.origin_hash()));
        EXPECT_TRUE(cl[A].handler->deliver(big.origin_hash(), numbered(0, 1, 0)));  // still served here
    }
    {  // An abort (a cancel, a deadline) is observed with its reason; a completed one is acknowledged.
        Cluster cl(clock);
        cl.add(A, OrchestratorPolicy::any(), hooks);
        cl.add(B);
        auto kp = test::daemon_keypair(18);
        test::spawn_bitmap(cl[A], kp, kIds);
        test::expect_bitmap(cl[B], kp, kIds, A);
        failed.clear();
        cl.send(A, *cl[A].handler->start_migration(kp.origin_hash(), A, B));
        cl.send(A, *cl[A].handler->abort(kp.origin_hash(), MigrationFailureReason::state_failed("cancel requested")));
        ASSERT_EQ(failed.size(), 1u);  // heard before the record went
        EXPECT_EQ(failed[0].second, MigrationFailureReason::state_failed("cancel requested").to_string());
        cl.run();
        EXPECT_TRUE(completed.empty());
        auto kp2 = test::daemon_keypair(19);
        test::spawn_bitmap(cl[A], kp2, kIds);
        test::expect_bitmap(cl[B], kp2, kIds, A);
        cl.send(A, *cl[A].handler->start_migration(kp2.origin_hash(), A, B));
        const size_t failures = failed.size();
        cl.run();
        EXPECT_EQ(completed, std::vector<uint64_t>{kp2.origin_hash()});
        EXPECT_EQ(failed.size(), failures);
    }
}

TEST(MigrationHandler, NodeFailuresAndSourceExpiry) {
    auto clock = std::make_shared<rt::ManualClock>();
    auto kp = test::daemon_keypair(11);
    const uint64_t o = kp.origin_hash();
    {  // Source (and orchestrator) A fails after B restored, before its hand-over: B cannot tell a
       // failed source from a cut-off one, so it discards what it restored (and reports it).
        Cluster cl(clock);
        cl.add(A);
        cl.add(B);
        test::spawn_bitmap(cl[A], kp, kIds);
        test::expect_bitmap(cl[B], kp, kIds, A);
        cl.send(A, *cl[A].handler->start_migration(o, A, B));
        while (!cl[B].handler->target()->has_entry(o) && cl.run(1)) {
        }
        cl.dropped.insert(A);
        cl.send(B, cl[B].handler->on_node_failure(A));
        cl.run();
        EXPECT_FALSE(cl[B].handler->target()->is_activated(o));
        EXPECT_FALSE(cl[B].handler->target()->has_entry(o));
        EXPECT_FALSE(cl[B].registry->contains(o));
    }
    {  // A fails in the middle of the chunks: B keeps nothing.
        Cluster cl(clock);
        cl.add(A);
        cl.add(B);
        auto big = zere::EntityKeypair::from_seed(std::array<uint8_t, 32>{12});
        cl[A].registry->register_host(DaemonHost(std::make_unique<BitmapDaemon>(kIds, 100'000), big, {}));
        test::expect_bitmap(cl[B], big, kIds, A, 100'000);
        cl.send(A, *cl[A].handler->start_migration(big.origin_hash(), A, B));
        cl.run(5);
        ASSERT_EQ(cl[B].handler->reassembly().size(), 1u);
        cl.dropped.insert(A);
        cl.send(B, cl[B].handler->on_node_failure(A));
        cl.run();
        EXPECT_EQ(cl[B].handler->reassembly().size(), 0u);
        EXPECT_FALSE(cl[B].registry->contains(big.origin_hash()));
    }
    {  // With C orchestrating, A failing before RestoreComplete aborts: C's record ends, B is told.
        Cluster cl(clock);
        cl.add(A);
        cl.add(B);
        cl.add(C);
        auto big = zere::EntityKeypair::from_seed(std::array<uint8_t, 32>{13});
        cl[A].registry->register_host(DaemonHost(std::make_unique<BitmapDaemon>(kIds, 100'000), big, {}));
        test::expect_bitmap(cl[B], big, kIds, C, 100'000);
        cl.send(C, *cl[C].handler->start_migration(big.origin_hash(), A, B));
        cl.run(6);
        cl.dropped.insert(A);
        cl.send(C, cl[C].handler->on_node_failure(A));
        cl.send(B, cl[B].handler->on_node_failure(A));
        cl.run();
        EXPECT_EQ(cl[C].handler->orchestrator()->phase_byte(big.origin_hash()), kNoPhase);
        EXPECT_EQ(cl[B].handler->reassembly().size(), 0u);
        EXPECT_FALSE(cl[B].registry->contains(big.origin_hash()));
    }
    // A daemon with 100 kB of state (some 15 chunks) on A, expected on B from `from`; its origin.
    auto big_on_a = [](Cluster& cl, uint8_t seed, uint64_t from) {
        auto big = zere::EntityKeypair::from_seed(std::array<uint8_t, 32>{seed});
        cl[A].registry->register_host(DaemonHost(std::make_unique<BitmapDaemon>(kIds, 100'000), big, {}));
        test::expect_bitmap(cl[B], big, kIds, from, 100'000);
        return big.origin_hash();
    };
    // With C orchestrating, B cut off (a partition, not a death) after C forwarded a few chunks, or all
    // of them: C and A give up on it. Once the path heals B reads, behind the chunks queued to it
    // before, the abort, and keeps nothing: neither the half-received snapshot nor the restored copy.
    // Nobody would tell it otherwise: it never sees C or A fail.
    for (const size_t forwarded : {size_t{5}, SIZE_MAX}) {
        SCOPED_TRACE(forwarded);
        Cluster cl(clock);
        cl.add(A);
        cl.add(B);
        cl.add(C);
        const uint64_t bo = big_on_a(cl, 14, C);
        cl.cut(B);
        cl.send(C, *cl[C].handler->start_migration(bo, A, B));
        while (!cl[A].handler->source()->has_entry(bo) && cl.run(1)) {
        }
        cl.run(forwarded);  // chunks through C, held on their way to B
        cl.send(C, cl[C].handler->on_node_failure(B));
        cl.send(A, cl[A].handler->on_node_failure(B));
        cl.run();
        EXPECT_EQ(cl[C].handler->orchestrator()->phase_byte(bo), kNoPhase);
        EXPECT_FALSE(cl[A].handler->source()->has_entry(bo));
        EXPECT_TRUE(cl[A].registry->contains(bo));
        cl.heal(B);
        cl.run();
        EXPECT_EQ(cl[B].handler->reassembly().size(), 0u);
        EXPECT_FALSE(cl[B].handler->target()->has_entry(bo));
        EXPECT_FALSE(cl[B].registry->contains(bo));
        EXPECT_TRUE(cl[B].handler->involved_nodes().empty());
    }
    // With C orchestrating, C stalled (a partition of C) in the middle of the chunks: A and B give up on
    // it and tell it. Let go again, C first forwards what it had read from A (and B reads the chunks
    // C had sent it before), then the two notices, in either order. B keeps no half-received snapshot:
    // the abort reaches it behind every chunk C forwarded, whoever's notice ended C's record.
    for (const bool target_first : {true, false}) {
        SCOPED_TRACE(target_first ? "B's notice first" : "A's notice first");
        Cluster cl(clock);
        cl.add(A);
        cl.add(B);
        cl.add(C);
        const uint64_t bo = big_on_a(cl, 16, C);
        cl.send(C, *cl[C].handler->start_migration(bo, A, B));
        while (cl[B].handler->reassembly().size() == 0 && cl.run(1)) {
        }
        ASSERT_EQ(cl[B].handler->reassembly().size(), 1u);
        cl.cut(C);  // A's further chunks wait for C
        cl.cut(B);  // and so do those C had already forwarded to B
        cl.run();
        auto from_b = cl[B].handler->on_node_failure(C);
        auto from_a = cl[A].handler->on_node_failure(C);
        EXPECT_EQ(cl[B].handler->reassembly().size(), 0u);
        if (target_first) {
            cl.send(B, std::move(from_b));
            cl.send(A, std::move(from_a));
        } else {
            cl.send(A, std::move(from_a));
            cl.send(B, std::move(from_b));
        }
        cl.heal(C);
        cl.run();
        cl.heal(B);
        cl.run();
        EXPECT_EQ(cl[C].handler->orchestrator()->phase_byte(bo), kNoPhase);
        EXPECT_FALSE(cl[A].handler->source()->has_entry(bo));
        EXPECT_TRUE(cl[A].registry->contains(bo));
        EXPECT_EQ(cl[B].handler->reassembly().size(), 0u);
        EXPECT_EQ(cl[B].handler->reassembly().pending_bytes(), 0u);
        EXPECT_FALSE(cl[B].handler->target()->has_entry(bo));
        EXPECT_FALSE(cl[B].registry->contains(bo));
        EXPECT_TRUE(cl[B].handler->involved_nodes().empty());
    }
    {  // Chunks that stop for good (nobody told B): the half-received snapshot is kept at 299 s and at
       // 300 s dropped with its bytes, and its sender told, without waiting for a chunk that never comes.
        Cluster cl(clock);
        cl.add(A);
        cl.add(B);
        const uint64_t bo = big_on_a(cl, 15, A);
        auto first = *cl[A].handler->start_migration(bo, A, B);
        first.erase(first.begin() + 3, first.end());  // the rest never leaves A
        cl.send(A, std::move(first));
        cl.run();
        ASSERT_EQ(cl[B].handler->reassembly().size(), 1u);
        clock->advance(299s);
        EXPECT_TRUE(cl[B].handler->tick().empty());
        EXPECT_EQ(cl[B].handler->reassembly().size(), 1u);
        clock->advance(1s);
        auto told = cl[B].handler->tick();
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].destination, A);
        ASSERT_TRUE(told[0].message.as<MigrationFailed>());
        EXPECT_EQ(cl[B].handler->reassembly().size(), 0u);
        EXPECT_EQ(cl[B].handler->reassembly().pending_bytes(), 0u);
        EXPECT_TRUE(cl[B].handler->involved_nodes().empty());
        // A ends its record when that reaches it; the daemon stays on A.
        cl.send(B, std::move(told));
        cl.run();
        EXPECT_EQ(cl[A].handler->orchestrator()->phase_byte(bo), kNoPhase);
        EXPECT_TRUE(cl[A].registry->contains(bo));
    }
    {  // A source entry with no cutover: kept at 299 s, gone at 300 s with its events applied here.
        Cluster cl(clock);
        cl.add(A);
        test::spawn_bitmap(cl[A], kp, kIds);
        ASSERT_TRUE(cl[A].handler->source()->take_snapshot(o, B, C));
        uint32_t seq = 0;
        deliver_range(cl[A], o, 0, 3, seq);
        clock->advance(299s);
        EXPECT_TRUE(cl[A].handler->tick().empty());
        clock->advance(1s);
        auto told = cl[A].handler->tick();
        ASSERT_EQ(told.size(), 2u);
        EXPECT_EQ(told[0].destination, C);
        EXPECT_EQ(told[1].destination, B);
        EXPECT_FALSE(cl[A].handler->source()->has_entry(o));
        EXPECT_TRUE(BitmapDaemon::has(test::bitmap_state(*cl[A].registry, o), 2));
    }
}

}  // namespace
}  // namespace qel::compute::migration
