// Three mesh nodes on 127.0.0.1, each with a Compute registry, a ZereOS runtime (100 ms ticks on one
// manual clock), launchers for d1-d6 and the mesh peer sources: every node is given the same
// desired state and runs its own two daemons; failures back off and crash-loop; a move and a stop.

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "compute/migration/handler.hpp"
#include "compute/migration/transport.hpp"
#include "settle.hpp"
#include "support.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/maintenance/liveness_component.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/peers/peers.hpp"
#include "zere/receive/dispatch_slots.hpp"
#include "zere/support/seeds.hpp"
#include "zereos/compute_migrations.hpp"
#include "zereos/mesh_sources.hpp"
#include "zereos/runtime.hpp"

namespace qel::zereos::mesh_tests {

using namespace std::chrono_literals;
namespace ntest = zere::node::test;

// Keeps a fixed state, so a migration away from its node carries a snapshot.
struct Stateful final : compute::ZereDaemon {
    std::string name() const override { return "stateful"; }
    Result<std::vector<Bytes>, compute::DaemonError> process(const compute::CausalEvent&) override {
        return std::vector<Bytes>{};
    }
    std::optional<Bytes> snapshot() override { return Bytes::copy_from(std::span<const uint8_t>(state)); }
    std::array<uint8_t, 300> state{};
};

using zere::node::test::seeded_keypair;

struct Cluster {
    std::shared_ptr<rt::Runtime> rt = testing::test_runtime(4);
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::vector<std::shared_ptr<zere::node::ZereNode>> nodes;
    std::vector<std::shared_ptr<compute::DaemonRegistry>> registries;
    std::vector<std::unique_ptr<ZereOsRuntime>> os;
    std::vector<std::shared_ptr<testing::CountingLifecycleSink>> lifecycles;  // one per runtime, as settle counts
    std::vector<zere::EntityKeypair> daemons;                                 // d1..d6
    // Node A's migration layer when `migrations_on_a` is set before build (its loop hooks use it).
    bool migrations_on_a = false;
    std::shared_ptr<compute::migration::MigrationTransport> transport_a;
    std::mutex mutex;
    std::map<std::pair<size_t, uint64_t>, std::shared_ptr<ZereOsDaemonHandle>> handles;  // (node, id)

    uint64_t id(int d) const { return daemons[d - 1].origin_hash(); }
    std::string name(int d) const { return "d" + std::to_string(d); }

    void build() {
        for (uint8_t i = 1; i <= 6; ++i) daemons.push_back(seeded_keypair(static_cast<uint8_t>(0x60 + i)));
        for (uint8_t i = 0; i < 3; ++i) {
            nodes.push_back(ntest::make_steady_node(seeded_keypair(static_cast<uint8_t>(0x10 + i)), rt->handle(),
                                                    rt::system_node_clock()));
            ASSERT_TRUE(nodes.back());
        }
        ASSERT_TRUE(ntest::pair_nodes(*rt, *nodes[0], *nodes[1]));
        ASSERT_TRUE(ntest::pair_nodes(*rt, *nodes[1], *nodes[2]));
        ASSERT_TRUE(ntest::pair_nodes(*rt, *nodes[0], *nodes[2]));
        for (auto& n : nodes) zere::node::start(*n);
        for (size_t i = 0; i < 3; ++i) {
            registries.push_back(std::make_shared<compute::DaemonRegistry>());
            ZereOsConfig cfg;
            cfg.this_node = nodes[i]->node_id();
            cfg.tick_interval_ms = 100;
            cfg.clock = clock;
            cfg.registry = registries[i];
            LoopHooks hooks;
            if (i == 0 && migrations_on_a) {
                compute::migration::MigrationHandler::Parts parts;
                parts.local_node = nodes[0]->node_id();
                parts.registry = registries[0];
                parts.clock = nodes[0]->clock();
                parts.policy = compute::migration::OrchestratorPolicy::any();
                parts.hooks = compute::migration::node_migration_hooks(nodes[0]);
                transport_a = compute::migration::MigrationTransport::start(
                    nodes[0], std::make_shared<compute::migration::MigrationHandler>(std::move(parts)));
                nodes[0]->dispatch()->migration_handler_slot->store(transport_a->one_shot_handler());
                install_compute_migrations(hooks, transport_a);
            }
            auto r = ZereOsRuntime::start(rt->handle(), cfg, std::make_shared<LoggingDispatcher>(), std::move(hooks));
            ASSERT_TRUE(r);
            os.push_back(std::move(*r));
            lifecycles.push_back(testing::count_lifecycle(*os.back()));  // before any daemon registers
            install_mesh_peer_sources(os[i]->sources(), nodes[i]->peers()->proximity_graph,
                                      nodes[i]->liveness()->peer_liveness);
            for (int d = 1; d <= 6; ++d) {
                os[i]->add_launcher(name(d), [this, i, d](const DaemonKey&) -> Result<Launch, std::string> {
                    return Launch{std::make_unique<testing::IdleDaemon>(name(d)), daemons[d - 1],
                                  [this, i](std::shared_ptr<ZereOsDaemonHandle> h) -> rt::Task<void> {
                                      {
                                          std::lock_guard lock(mutex);
                                          handles[{i, h->id()}] = h;
                                      }
                                      // Runs until told to shut down (or its channel closes).
                                      while (auto e = co_await h->next_control())
                                          if (e->kind == static_cast<uint32_t>(ControlKind::Shutdown)) break;
                                      std::lock_guard lock(mutex);
                                      handles.erase({i, h->id()});
                                  }};
                });
            }
        }
    }

    // One tick on every runtime: the clock moves on, each loop publishes its pass, and what the pass set
    // off (dispatched actions, registrations and their reports) is heard in full (settle.hpp) before
    // anything looks or ticks again: a start that lands late on a loaded machine is not counted as
    // more ticks than it took.
    void tick() {
        std::vector<std::shared_ptr<const ZereOsSnapshot>> before;
        for (auto& o : os) before.push_back(o->latest_snapshot());
        clock->advance(100ms);
        for (size_t i = 0; i < os.size(); ++i)
            ASSERT_TRUE(testing::eventually([&] { return os[i]->latest_snapshot() != before[i]; }));
        for (size_t i = 0; i < os.size(); ++i) ASSERT_TRUE(testing::settle(*os[i], *rt, *lifecycles[i]));
    }
    // Ticks (at most `n`) until `pred` holds; the number of ticks it took, or -1.
    int ticks_until(int n, const std::function<bool()>& pred) {
        for (int t = 0; t <= n; ++t) {
            // What the tick set off has been heard; a daemon's body (which records its handle) starts
            // on its own: give it a moment, and the last look the kit's bound.
            if (testing::eventually(pred, t == n ? qel::test::kEventuallyBound : 50ms)) return t;
            tick();
        }
        return -1;
    }
    bool running(size_t node, int d) const {
        auto s = os[node]->latest_snapshot();
        auto it = s->daemons.find(id(d));
        return it != s->daemons.end() && it->second.lifecycle == Lifecycle::Running;
    }
    std::shared_ptr<ZereOsDaemonHandle> handle(size_t node, int d) {
        std::lock_guard lock(mutex);
        auto it = handles.find({node, id(d)});
        return it == handles.end() ? nullptr : it->second;
    }
    void place(int d, uint8_t intent, size_t node) {
        for (auto& o : os)
            ASSERT_TRUE(
                rt::block_on(*rt, o->set_daemon(DaemonKey{name(d), id(d)}, intent, nodes[node]->node_id())).value());
    }

    ~Cluster() {
        for (auto& o : os) (void)rt::block_on(*rt, ZereOsRuntime::shutdown(std::move(o)));
        if (transport_a) {
            transport_a->stop();
            nodes[0]->dispatch()->migration_handler_slot->store(nullptr);
        }
        for (auto& n : nodes) (void)rt::block_on(*rt, zere::node::shutdown(*n));
    }
};

TEST(ZereOsMesh, ThreeNodesRunTheirOwnDaemonsAndRestartMoveAndStopThem) {
    Cluster c;
    c.build();
    if (::testing::Test::HasFatalFailure()) return;
    for (int d = 1; d <= 6; ++d) c.place(d, 0, static_cast<size_t>((d - 1) / 2));

    const int took = c.ticks_until(3, [&] {
        for (size_t i = 0; i < 3; ++i) {
            if (c.registries[i]->size() != 2) return false;
            for (int d = 1; d <= 6; ++d)
                if (c.registries[i]->contains(c.id(d)) != (static_cast<size_t>((d - 1) / 2) == i)) return false;
        }
        // Started reaches each state through the registry's sink, and shows in the next snapshot.
        for (int d = 1; d <= 6; ++d)
            if (!c.running(static_cast<size_t>((d - 1) / 2), d)) return false;
        return true;
    });
    ASSERT_GE(took, 0);
    EXPECT_LE(took, 3);
    for (size_t i = 0; i < 3; ++i) {
        auto s = c.os[i]->latest_snapshot();
        for (size_t j = 0; j < 3; ++j) {
            if (j == i) continue;
            auto p = s->peers.find(c.nodes[j]->node_id());
            ASSERT_NE(p, s->peers.end()) << i << " sees " << j;
            EXPECT_TRUE(p->second.rtt_ms.has_value());
            EXPECT_EQ(p->second.health, 0);
        }
    }

    // d3 fails on B: backing off, back about half a second later.
    c.handle(1, 3)->fail("d3 crashed");
    ASSERT_GE(c.ticks_until(
                  2,
                  [&] {
        auto s = c.os[1]->latest_snapshot();
        return s->daemons.at(c.id(3)).restart_state.kind == RestartState::Kind::BackingOff;
                  }),
              0);
    const Instant failed_at = c.clock->monotonic_ns();
    ASSERT_GE(c.ticks_until(10, [&] { return c.handle(1, 3) != nullptr && c.running(1, 3); }), 0);
    const uint64_t back_after = c.clock->monotonic_ns() - failed_at;
    EXPECT_GE(back_after, 300 * kNsPerMs);
    EXPECT_LE(back_after, 900 * kNsPerMs);

    // Four more failures within the minute: crash-looping, and not started again.
    for (int k = 2; k <= 5; ++k) {
        ASSERT_GE(c.ticks_until(80, [&] { return c.handle(1, 3) != nullptr && c.running(1, 3); }), 0) << k;
        c.handle(1, 3)->fail("d3 crashed again");
        ASSERT_GE(c.ticks_until(
                      2,
                      [&] {
            return c.os[1]->latest_snapshot()->daemons.at(c.id(3)).restart_state.kind != RestartState::Kind::Idle;
                      }),
                  0)
            << k;
    }
    EXPECT_EQ(c.os[1]->latest_snapshot()->daemons.at(c.id(3)).restart_state.kind, RestartState::Kind::CrashLooping);
    for (int t = 0; t < 10; ++t) c.tick();
    EXPECT_FALSE(c.registries[1]->contains(c.id(3)));

    // d1 moves to B: A's d1 hears Shutdown and leaves, B starts it. d2 is told to stop.
    c.place(1, 0, 1);
    c.place(2, 1, 0);
    ASSERT_GE(c.ticks_until(
                  4,
                  [&] {
        return !c.registries[0]->contains(c.id(1)) && c.registries[1]->contains(c.id(1)) &&
               !c.registries[0]->contains(c.id(2));
                  }),
              0);
    ASSERT_GE(c.ticks_until(2, [&] { return c.running(1, 1); }), 0);
    EXPECT_EQ(c.os[0]->latest_snapshot()->daemons.at(c.id(1)).lifecycle, Lifecycle::Stopped);
    EXPECT_EQ(c.os[0]->latest_snapshot()->daemons.at(c.id(2)).lifecycle, Lifecycle::Stopped);
    EXPECT_TRUE(c.running(2, 5) && c.running(2, 6) && c.running(1, 4));
}

// A's KillMigration reaches Compute: the migration A orchestrates (its daemon to B, whose node has no
// migration handler, so it stays in Transfer) shows in A's in-flight list, and the command removes the
// record and the source entry; a second kill of the same id is a failure record with Compute's text.
TEST(ZereOsMesh, KillMigrationAbortsAMigrationInFlight) {
    Cluster c;
    c.migrations_on_a = true;
    c.build();
    auto& handler = c.transport_a->handler();
    const zere::EntityKeypair key = seeded_keypair(0x70);
    const uint64_t origin = key.origin_hash();
    auto daemon = c.os[0]->register_daemon(std::make_unique<Stateful>(), key);  // registered while held
    ASSERT_TRUE(daemon);
    const uint64_t a = c.nodes[0]->node_id(), b = c.nodes[1]->node_id();
    auto started = c.transport_a->start_migration(origin, a, b);
    ASSERT_TRUE(started) << started.error().to_string();
    ASSERT_EQ(handler->orchestrator()->phase_of(origin), compute::MigrationPhase::Transfer);
    ASSERT_TRUE(handler->source()->has_entry(origin));

    ASSERT_GE(c.ticks_until(
                  3,
                  [&] {
        auto s = c.os[0]->latest_snapshot();
        return s->in_flight_migrations && s->in_flight_migrations->size() == 1;
                  }),
              0);
    const MigrationRecordView seen = c.os[0]->latest_snapshot()->in_flight_migrations->front();
    EXPECT_EQ(seen.daemon_origin, origin);
    EXPECT_EQ(seen.phase, MigrationPhaseView::Transfer);
    EXPECT_EQ(seen.source_node, a);
    EXPECT_EQ(seen.target_node, b);
    EXPECT_EQ(seen.snapshot_bytes, std::optional<uint64_t>(300));
    EXPECT_LE(seen.age_in_phase_ms, seen.elapsed_ms);
    EXPECT_TRUE(c.os[1]->latest_snapshot()->in_flight_migrations->empty());  // B orchestrates nothing

    ASSERT_TRUE(rt::block_on(*c.rt, c.os[0]->submit_applied(ev::AdminCommand{admin::KillMigration{origin}})));
    EXPECT_EQ(handler->orchestrator()->phase_of(origin), std::nullopt);
    EXPECT_FALSE(handler->source()->has_entry(origin));
    EXPECT_TRUE(c.registries[0]->contains(origin));  // an aborted migration leaves the daemon where it ran
    const std::string source = "kill-migration:" + std::to_string(origin);
    for (const auto& f : c.os[0]->failures()->copy()) EXPECT_NE(f.source, source) << f.reason;
    ASSERT_GE(c.ticks_until(3, [&] { return c.os[0]->latest_snapshot()->in_flight_migrations->empty(); }), 0);

    // Nothing left to kill: Compute's refusal is the failure record.
    ASSERT_TRUE(rt::block_on(*c.rt, c.os[0]->submit_applied(ev::AdminCommand{admin::KillMigration{origin}})));
    auto recs = c.os[0]->failures()->copy();
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back().source, source);
    EXPECT_EQ(recs.back().reason, fmt::format("migration-abort dispatcher error: migration-abort dispatcher failed: "
                                              "daemon {:#x} not found",
                                              origin));
}

}  // namespace qel::zereos::mesh_tests
