// Live migrations between mesh nodes on 127.0.0.1: the messages travel on the nodes' migration
// streams, while producers keep delivering to the daemon and follow it when the source answers that
// it moved.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "compute/migration/mesh_fixture.hpp"
#include "zere/channel/handler_table.hpp"
#include "zere/node/receive_slots.hpp"

namespace qel::compute::migration {
namespace {

using test::BitmapDaemon;
using test::MeshCluster;
using test::MeshNode;
using zere::node::test::eventually;

constexpr size_t kProducers = 4;

struct ProducerResult {
    size_t delivered = 0;
    size_t refused = 0;  // anything but the moved answer
    size_t moved = 0;
    std::string first_refusal;
};

// Delivers `per_producer` numbered events from each of four producers at full rate, to `source` and,
// once it answers "moved", to `target`.
// Halfway each producer waits for the migration to end (bounded), so that every one of them delivers
// both while the daemon moves and after it moved.
std::vector<ProducerResult> run_producers(MeshNode& source, MeshNode& target, uint64_t origin, uint32_t per_producer,
                                          const std::function<void()>& start_after_first,
                                          const std::function<bool()>& migrated) {
    std::vector<ProducerResult> results(kProducers);
    std::atomic<size_t> started{0};
    std::vector<std::thread> threads;
    for (size_t p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            ProducerResult& r = results[p];
            MigrationHandler* at = source.core.handler.get();
            for (uint32_t i = 0; i < per_producer; ++i) {
                const uint32_t id = static_cast<uint32_t>(p) * per_producer + i;
                for (int attempt = 0;; ++attempt) {
                    auto d = at->deliver(origin, test::numbered(static_cast<uint8_t>(p), i + 1, id));
                    if (d) break;
                    if (d.error().text.find(" moved to node ") != std::string::npos &&
                        at != target.core.handler.get()) {
                        ++r.moved;
                        at = target.core.handler.get();
                        continue;
                    }
                    if (r.refused++ == 0) r.first_refusal = d.error().to_string();
                    if (attempt > 100000) break;
                    std::this_thread::yield();
                }
                ++r.delivered;
                // Above the kit's bound: a whole migration while the producers go on sending.
                if (i == per_producer / 2) eventually(migrated, std::chrono::seconds(60));
                if (i == 1000 && started.fetch_add(1) + 1 == kProducers && start_after_first) start_after_first();
            }
        });
    }
    for (auto& t : threads) t.join();
    return results;
}

void check_all_applied(MeshNode& node, uint64_t origin, uint32_t total, size_t ids) {
    auto s = test::bitmap_state(*node.core.registry, origin);
    ASSERT_FALSE(s.empty());
    size_t missing = 0;
    for (uint32_t id = 0; id < total; ++id) missing += !BitmapDaemon::has(s, id);
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(test::bitmap_counter(s, ids, 0), 0u) << "ids applied twice";
    EXPECT_EQ(test::bitmap_counter(s, ids, 4), 0u) << "events out of their producer's order";
}

// The cutover ends while deliveries to the leaving daemon are in flight: each of them is held back or
// answered as moved, never applied to the daemon that left (its state went to the target with the
// snapshot, so an event applied here is lost). Up to 4096 daemons moved one after the other against four
// delivering threads: the window is a delivery that found the daemon registered just before the
// hand-over dropped it.
TEST(MigrationSourceCutover, DeliveriesRacingTheFinishAreNeverAppliedHere) {
    constexpr size_t kDaemons = 4096;
    auto registry = std::make_shared<DaemonRegistry>();
    MigrationSource source(registry, rt::system_node_clock());
    std::vector<zere::EntityKeypair> keys;
    for (size_t k = 0; k < kDaemons; ++k)
        keys.push_back(zere::EntityKeypair::from_seed(std::array<uint8_t, 32>{uint8_t(k), uint8_t(k >> 8), 0x5B}));
    // Daemon k is delivered to from 2k: its snapshot is taken before 2k + 1, its cutover ends at 2k + 2.
    std::atomic<uint64_t> generation{0};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> applied_here{0};
    std::vector<std::thread> threads;
    for (uint8_t p = 0; p < 4; ++p) {
        threads.emplace_back([&, p] {
            for (uint32_t i = 1; !stop.load(std::memory_order_relaxed); ++i) {
                const uint64_t g = generation.load();
                if (g / 2 >= kDaemons) break;
                auto r = source.deliver(keys[g / 2].origin_hash(), test::numbered(p, i, i));
                if ((g & 1) && r && r->kind == SourceDelivery::Kind::Delivered) applied_here.fetch_add(1);
            }
        });
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    size_t moved = 0;
    for (; moved < kDaemons && std::chrono::steady_clock::now() < until && applied_here.load() == 0; ++moved) {
        const uint64_t o = keys[moved].origin_hash();
        ASSERT_TRUE(
            registry->register_host(DaemonHost(std::make_unique<BitmapDaemon>(64), keys[moved], DaemonHostConfig{})));
        ASSERT_TRUE(source.take_snapshot(o, 0x77, 0x78));
        generation.fetch_add(1);
        ASSERT_TRUE(source.mark_cutover(o));
        ASSERT_TRUE(source.finish(o));
        generation.fetch_add(1);
    }
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(applied_here.load(), 0u) << "applied on the source after the snapshot, " << moved << " daemons moved";
}

// A daemon that moves away and comes back within the moved answer's 300 s runs here again: deliveries
// reach it instead of being sent after its earlier move.
TEST(MigrationSourceCutover, ADaemonThatCameBackIsDeliveredToAgain) {
    constexpr uint64_t A = 0xA, B = 0xB;
    constexpr size_t kIds = 256;
    test::Cluster cl;
    cl.add(A);
    cl.add(B);
    auto kp = test::daemon_keypair(0x42);
    const uint64_t o = test::spawn_bitmap(cl[A], kp, kIds);
    uint32_t seq = 0;
    auto deliver = [&](uint64_t node) { return cl[node].handler->deliver(o, test::numbered(0, seq + 1, seq)); };
    ASSERT_TRUE(deliver(A));
    ++seq;
    for (auto [from, to] : {std::pair{A, B}, std::pair{B, A}}) {
        test::expect_bitmap(cl[to], kp, kIds, from);
        auto first = cl[from].handler->start_migration(o, from, to);
        ASSERT_TRUE(first) << first.error().to_string();
        cl.send(from, std::move(*first));
        cl.run();
        for (const auto& e : cl.errors) ADD_FAILURE() << "node " << e.at << ": " << e.error.to_string();
        ASSERT_TRUE(cl[to].registry->contains(o));
        ASSERT_FALSE(cl[from].registry->contains(o));
        auto r = deliver(to);
        ASSERT_TRUE(r) << "on " << to << ": " << r.error().to_string();
        ++seq;
    }
    auto s = test::bitmap_state(*cl[A].registry, o);
    for (uint32_t id = 0; id < seq; ++id) EXPECT_TRUE(BitmapDaemon::has(s, id)) << id;
    EXPECT_EQ(test::bitmap_counter(s, kIds, 4), 0u);
}

// Messages to a peer arrive once each, in the order they were sent (5,000 of up to 3 KB, many more than
// one window).
TEST(MigrationTransport, MessagesArriveInOrder) {
    // Declared before the cluster, so that they outlive its nodes: B's observer may still run while
    // the cluster stops.
    std::mutex mu;
    std::vector<std::pair<uint64_t, uint64_t>> seen;  // (origin, sender) as observed on B
    MeshCluster cl;
    auto& a = cl.add(0x11);
    auto& b = cl.add(0x12, OrchestratorPolicy::any(), zere::node::Duration::from_secs(3600),
                     zere::node::Duration::from_secs(36000), [&](MigrationHooks& h) {
                         h.failure_observer = [&](uint64_t origin, const MigrationFailureReason&) {
                             std::lock_guard lock(mu);
                             seen.emplace_back(origin, 0);
                         };
                     });
    cl.connect(a, b);
    cl.start_all();
    constexpr uint64_t kCount = 5000;
    // B speaks first, so A's end of the stream is made by received data: both ends must still agree.
    OutgoingList first;
    first.push_back({MigrationFailed{0x999, make_reason(0)}, a.id()});
    b.transport->dispatch(std::move(first));
    ASSERT_TRUE(eventually([&] { return a.transport->counters().received.load() == 1; }));
    for (uint64_t i = 0; i < kCount; i += 100) {
        OutgoingList list;
        for (uint64_t j = i; j < i + 100; ++j)
            list.push_back(
                {MigrationFailed{j + 1, MigrationFailureReason::state_failed(std::string(j % 3000, 'x'))}, b.id()});
        a.transport->dispatch(std::move(list));
    }
    // Above the kit's bound: every dispatched failure record through the transport.
    const bool all = eventually(
        [&] {
        std::lock_guard lock(mu);
        return seen.size() >= kCount;
        },
        std::chrono::seconds(90));
    auto delivery =
        std::dynamic_pointer_cast<zere::channel::ChannelFrameDelivery>(b.node->receive()->channel_frames.get());
    ASSERT_TRUE(all) << "unbound " << (delivery ? delivery->unbound_dropped() : 999) << " delivered "
                     << b.node->receive()->counters.events_delivered.load() << " ignored "
                     << b.node->receive()->counters.stream_packets_ignored.load() << " refused "
                     << b.node->receive()->counters.inbound_refused.load() << " seen " << seen.size() << ", sent "
                     << a.transport->counters().sent << ", failures " << a.transport->counters().send_failures
                     << ", received " << b.transport->counters().received;
    for (uint64_t i = 0; i < kCount; ++i) ASSERT_EQ(seen[i].first, i + 1) << i;
}

struct LiveCase {
    const char* name;
    size_t state_bytes;
    uint32_t per_producer;
    int orchestrator;  // 0 on A, 1 on B, 2 on C
    bool identity;     // placeholder expectation, identity in the snapshot's envelope
};

class LiveMigration : public ::testing::TestWithParam<LiveCase> {};

// Holds a runtime worker until `go` is set.
rt::Task<void> hold_worker(std::shared_ptr<std::promise<void>> holding, std::shared_future<void> go) {
    holding->set_value();
    go.wait();
    co_return;
}

// A message queued to a peer starts that peer's sending task, which runs later on the runtime: the
// transport may be stopped and let go of by then. The task must still find its transport (it used to
// take its reference only once it ran, on memory already freed).
TEST(MigrationTransport, ASendingTaskThatStartsAfterItsTransportWasLetGoOfEndsCleanly) {
    auto cl = MeshCluster::simulated(1);
    auto& a = cl->add(0x13);
    auto holding = std::make_shared<std::promise<void>>();
    std::promise<void> go;
    rt::spawn(cl->runtime().handle(), hold_worker(holding, go.get_future().share())).detach();
    holding->get_future().wait();  // the only worker is held: nothing queued below can start

    OutgoingList list;
    list.push_back({MigrationFailed{0x999, make_reason(0)}, 0x5EE});  // to a peer with no session
    a.transport->dispatch(std::move(list));
    std::weak_ptr<MigrationTransport> weak = a.transport;
    a.transport->stop();
    a.node->dispatch()->migration_handler_slot->store(nullptr);
    a.transport.reset();
    go.set_value();
    EXPECT_TRUE(eventually([&] { return weak.expired(); })) << "the sending task never ended";
}

TEST_P(LiveMigration, EveryIdAppliedOnceInProducerOrder) {
    const LiveCase c = GetParam();
    MeshCluster cl;
    auto& a = cl.add(0x21);
    auto& b = cl.add(0x22);
    auto& x = cl.add(0x23);
    cl.connect(a, b);
    cl.connect(x, a);
    cl.connect(x, b);
    cl.start_all();
    MeshNode& orch = c.orchestrator == 0 ? a : c.orchestrator == 1 ? b : x;

    const size_t ids = kProducers * c.per_producer;
    auto kp = test::daemon_keypair(0x31);
    const uint64_t o = test::spawn_bitmap(a.core, kp, ids, c.state_bytes);
    if (c.identity) {
        MigrationExpectation e;  // a placeholder: the identity comes in the envelope
        e.factory = std::make_shared<const DaemonFactory>(
            [ids, c] { return std::make_unique<BitmapDaemon>(ids, c.state_bytes); });
        ASSERT_TRUE(b.core.expectations->insert_if_absent(o, std::move(e)));
    } else {
        test::expect_bitmap(b.core, kp, ids, orch.id() == b.id() ? a.id() : orch.id(), c.state_bytes);
    }

    std::atomic<bool> started{false};
    std::string start_error;
    auto start = [&] {
        auto r = orch.transport->start_migration(o, a.id(), b.id(), c.identity);
        if (!r) start_error = r.error().to_string();
        started = true;
    };
    auto migrated = [&] { return b.core.handler->target()->is_activated(o); };
    auto results = run_producers(a, b, o, c.per_producer, start, migrated);
    ASSERT_TRUE(started.load());
    ASSERT_TRUE(start_error.empty()) << start_error;

    // Above the kit's bound: a whole migration while the producers go on sending.
    ASSERT_TRUE(eventually(
        [&] { return b.core.handler->target()->is_activated(o) && !orch.core.handler->orchestrator()->phase_of(o); },
        std::chrono::seconds(60)))
        << "phase " << int(orch.core.handler->orchestrator()->phase_byte(o)) << ", B restored "
        << b.core.handler->target()->has_entry(o) << ", handler errors A/B " << a.transport->counters().handler_errors
        << "/" << b.transport->counters().handler_errors;
    size_t moved = 0;
    for (const auto& r : results) {
        EXPECT_EQ(r.refused, 0u) << r.first_refusal;
        EXPECT_EQ(r.delivered, c.per_producer);
        moved += r.moved;
    }
    EXPECT_EQ(moved, kProducers) << "every producer followed the daemon";

    // A holds nothing; B runs the daemon once, with every id applied once in order.
    EXPECT_FALSE(a.core.registry->contains(o));
    EXPECT_FALSE(a.core.handler->source()->has_entry(o));
    EXPECT_EQ(b.core.registry->size(), 1u);
    check_all_applied(b, o, static_cast<uint32_t>(ids), ids);
    if (c.identity) {
        auto got = b.core.registry->keypair_of(o);
        ASSERT_TRUE(got);
        EXPECT_FALSE(got->is_read_only());
        EXPECT_EQ(got->entity_id(), kp.entity_id());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LiveMigration,
                         ::testing::Values(LiveCase{"state16MiB", 16u << 20, 50'000, 0, false},
                                           LiveCase{"state64KiB_identity", 64u << 10, 5'000, 0, true},
                                           LiveCase{"orchestratorOnTarget", 64u << 10, 5'000, 1, false},
                                           LiveCase{"orchestratorOnThirdNode", 1u << 20, 5'000, 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::compute::migration
