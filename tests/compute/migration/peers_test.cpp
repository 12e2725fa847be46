// A node X that takes no part in a migration A -> B orchestrated by C sends each message kind to each
// of the three while the migration runs: every one is refused (counted where the node has state for
// the daemon) and nothing changes. A target that holds the identity already takes a snapshot only
// from the node it names.
#include <gtest/gtest.h>

#include "compute/migration/fixture.hpp"

namespace qel::compute::migration {
namespace peers {

using test::BitmapDaemon;
using test::numbered;

constexpr uint64_t A = 0xA, B = 0xB, C = 0xC, X = 0x99;
constexpr size_t kIds = 4096;

// What a node holds for the daemon.
struct View {
    bool registered = false, source_entry = false, target_entry = false, activated = false, handed_over = false;
    std::optional<MigrationPhase> source_phase, record_phase;
    size_t reassembling = 0;
    bool expected = false;
    std::vector<uint8_t> state;
    bool operator==(const View&) const = default;
};

View view(test::Node& n, uint64_t o) {
    View v;
    auto& h = *n.handler;
    v.registered = n.registry->contains(o);
    v.source_entry = h.source()->has_entry(o);
    v.source_phase = h.source()->phase_of(o);
    v.target_entry = h.target()->has_entry(o);
    v.activated = h.target()->is_activated(o);
    v.handed_over = h.target()->handed_over(o);
    v.record_phase = h.orchestrator()->phase_of(o);
    v.reassembling = h.reassembly().contains(o) ? 1 : 0;
    v.expected = n.expectations->contains(o);
    if (v.registered) v.state = test::bitmap_state(*n.registry, o);
    return v;
}

std::vector<MigrationMessage> every_kind(uint64_t o) {
    CausalEvent e = numbered(0, 1, 4000);
    return {MigrationMessage{TakeSnapshot{o, X}},
            MigrationMessage{SnapshotReady{o, Bytes(std::vector<uint8_t>(100, 7)), 1, 0, 3}},
            MigrationMessage{RestoreComplete{o, 1}},
            MigrationMessage{ReplayComplete{o, 1, CausalLink{o, 0, 1, 0}}},
            MigrationMessage{CutoverNotify{o, X}},
            MigrationMessage{CleanupComplete{o}},
            MigrationMessage{MigrationFailed{o, make_reason(0)}},
            MigrationMessage{BufferedEvents{o, {e}}},
            MigrationMessage{ActivateTarget{o}},
            MigrationMessage{ActivateAck{o, 1}}};
}

// Two moments: B restored (A holds deliveries, C in Replay), and B halfway through the chunks.
TEST(MigrationPeers, AnOutsiderChangesNothing) {
    for (bool restored : {true, false}) {
        SCOPED_TRACE(restored ? "target restored" : "target reassembling");
        test::Cluster cl;
        for (uint64_t n : {A, B, C}) cl.add(n, OrchestratorPolicy::allow_list({C}));
        const auto kp = test::daemon_keypair(21);
        const size_t state_bytes = restored ? 0 : 100'000;
        const uint64_t o = test::spawn_bitmap(cl[A], kp, kIds, state_bytes);
        test::expect_bitmap(cl[B], kp, kIds, C, state_bytes);
        cl.send(C, *cl[C].handler->start_migration(o, A, B));
        cl.run(1);
        ASSERT_TRUE(cl[A].handler->deliver(o, numbered(0, 1, 1)));  // held at A
        if (restored) {
            while (!cl[B].handler->target()->has_entry(o) && cl.run(1) > 0) {
            }
            ASSERT_TRUE(cl[B].handler->target()->has_entry(o));
        } else {
            while (cl[B].handler->reassembly().size() == 0 && cl.run(1) > 0) {
            }
            ASSERT_EQ(cl[B].handler->reassembly().size(), 1u);
        }
        for (uint64_t to : {A, B, C}) {
            const auto kinds = every_kind(o);
            for (size_t k = 0; k < kinds.size(); ++k) {
                SCOPED_TRACE(testing::Message() << "kind " << k << " to " << to);
                const View before = view(cl[to], o);
                const uint64_t refused = cl[to].handler->refused_peers();
                auto r = cl[to].handler->handle(X, kinds[k]);
                EXPECT_EQ(view(cl[to], o), before);
                if (r) {
                    // Only answers to X itself: a refusal of the snapshot request or of a snapshot
                    // nobody expects (counted as such), or the target's read-only answer about how it
                    // settled.
                    for (const auto& out : *r) EXPECT_EQ(out.destination, X) << out.message.debug();
                    EXPECT_TRUE(k == 0 || k == 1 || k == 4) << "accepted";
                } else {
                    EXPECT_TRUE(r.error().kind == MigrationError::Kind::WrongPeer ||
                                r.error().kind == MigrationError::Kind::DaemonNotFound)
                        << r.error().to_string();
                }
                // Where the node holds state for the daemon, the outsider is counted.
                if (!r && r.error().kind == MigrationError::Kind::WrongPeer) {
                    EXPECT_EQ(cl[to].handler->refused_peers(), refused + 1);
                }
                if (k == 0) {
                    EXPECT_EQ(cl[to].handler->refused_peers(), refused + 1);
                }
            }
        }
        // The migration itself is undisturbed.
        cl.run();
        EXPECT_TRUE(cl[B].handler->target()->is_activated(o));
        EXPECT_FALSE(cl[A].registry->contains(o));
        auto s = test::bitmap_state(*cl[B].registry, o);
        EXPECT_TRUE(BitmapDaemon::has(s, 1));
        EXPECT_FALSE(BitmapDaemon::has(s, 4000 % kIds));
    }
}

// A target holding the identity: without a named node nobody's snapshot is taken; once a node is
// named only that one's is.
TEST(MigrationPeers, AHeldIdentityTakesTheNamedSenderOnlyOnceOneIsNamed) {
    test::Cluster cl;
    auto& b = cl.add(B);
    auto src = std::make_shared<DaemonRegistry>();
    auto expect = [&](const zere::EntityKeypair& kp) {
        MigrationExpectation e;
        e.keypair = kp;
        e.factory = std::make_shared<const DaemonFactory>([] { return std::make_unique<BitmapDaemon>(kIds); });
        return b.expectations->insert_if_absent(kp.origin_hash(), std::move(e));
    };
    const auto kp = test::daemon_keypair(22);
    const uint64_t o = kp.origin_hash();
    ASSERT_TRUE(src->register_host(DaemonHost(std::make_unique<BitmapDaemon>(kIds), kp, {})));
    const Bytes one = (**src->snapshot(o)).to_bytes();
    ASSERT_TRUE(expect(kp));
    ASSERT_TRUE(b.expectations->name_expected_node(o, A));
    EXPECT_FALSE(b.expectations->name_expected_node(o, X));  // named once
    auto stranger = b.handler->handle(X, SnapshotReady{o, one, 0, 0, 1});
    ASSERT_FALSE(stranger);
    EXPECT_EQ(stranger.error(), MigrationError::wrong_peer(o, X, A));
    EXPECT_FALSE(b.registry->contains(o));
    auto named = b.handler->handle(A, SnapshotReady{o, one, 0, 0, 1});
    ASSERT_TRUE(named);
    EXPECT_TRUE(named->front().message.as<RestoreComplete>());
    EXPECT_FALSE(b.handler->handle(X, ActivateTarget{o}));
    EXPECT_FALSE(b.handler->target()->is_activated(o));
    EXPECT_TRUE(b.handler->handle(A, ActivateTarget{o}));
    EXPECT_TRUE(b.handler->target()->is_activated(o));

    // Naming no node takes the snapshot from whichever node sends it.
    const auto kp2 = test::daemon_keypair(23);
    const uint64_t o2 = kp2.origin_hash();
    ASSERT_TRUE(src->register_host(DaemonHost(std::make_unique<BitmapDaemon>(kIds), kp2, {})));
    const Bytes two = (**src->snapshot(o2)).to_bytes();
    ASSERT_TRUE(expect(kp2));
    auto unnamed = b.handler->handle(X, SnapshotReady{o2, two, 0, 0, 1});
    ASSERT_TRUE(unnamed);
    EXPECT_TRUE(unnamed->front().message.as<RestoreComplete>());
    EXPECT_TRUE(b.registry->contains(o2));
    EXPECT_EQ(b.handler->refused_unexpected_chunks(), 0u);
}

}  // namespace peers
}  // namespace qel::compute::migration
