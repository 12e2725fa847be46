// The pause of a live migration between two mesh nodes on 127.0.0.1, from the snapshot on the source
// to the activation on the target, for a daemon of 16 MiB and of 64 KiB of state; beside the same
// work with no protocol around it: the snapshot taken and encoded in process, the encoded bytes copied
// over one loopback TCP connection, decoded and restored into a host. Ends by printing the FIGURE and
// RATIO lines of bench/ratio.hpp and the 64 KiB pause in milliseconds.

#include <array>
#include <atomic>
#include <cstring>
#include <thread>

#include "compute/migration/transport.hpp"
#include "compute/registry.hpp"
#include "loopback.hpp"
#include "ratio.hpp"
#include "runtime/runtime.hpp"
#include "zere/connect/connect.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/peers/entity_binding.hpp"
#include "zere/receive/dispatch_slots.hpp"

namespace {

using namespace qel;
using namespace qel::compute;
using namespace qel::compute::migration;

// A daemon that is its state.
class StateDaemon final : public ZereDaemon {
public:
    explicit StateDaemon(size_t bytes) : state_(bytes, 0x5C) {}
    std::string name() const override { return "state"; }
    Result<std::vector<Bytes>, DaemonError> process(const CausalEvent& e) override {
        if (!state_.empty() && !e.payload.empty()) state_[0] ^= e.payload[0];
        return std::vector<Bytes>{};
    }
    std::optional<Bytes> snapshot() override { return Bytes::copy_from(std::span<const uint8_t>(state_)); }
    Result<void, DaemonError> restore(const Bytes& s) override {
        state_.assign(s.begin(), s.end());
        return {};
    }

private:
    std::vector<uint8_t> state_;
};

struct Side {
    std::shared_ptr<rt::Runtime> rt;
    std::shared_ptr<zere::node::ZereNode> node;
    std::shared_ptr<DaemonRegistry> registry = std::make_shared<DaemonRegistry>();
    std::shared_ptr<MigrationExpectations> expectations = std::make_shared<MigrationExpectations>();
    std::shared_ptr<MigrationHandler> handler;
    std::shared_ptr<MigrationTransport> transport;
};

struct Pair {
    Side a, b;
    std::string error;
    uint8_t next_seed = 1;

    Pair() {
        for (auto* s : {&a, &b}) {
            s->rt = *rt::Runtime::create({.worker_threads = 2});
            std::array<uint8_t, 32> seed{};
            seed.fill(s == &a ? 0x41 : 0x42);
            auto cfg =
                zere::node::ZereNodeConfig::defaults(platform::SocketAddr::loopback_v4(0), std::array<uint8_t, 32>{7});
            cfg.heartbeat_interval = zere::node::Duration::from_secs(3600);
            cfg.session_timeout = zere::node::Duration::from_secs(36000);
            auto made = zere::node::ZereNode::create(zere::EntityKeypair::from_seed(seed), cfg, s->rt->handle());
            if (!made) {
                error = made.error().to_string();
                return;
            }
            s->node = *made;
            MigrationHandler::Parts parts;
            parts.local_node = s->node->node_id();
            parts.registry = s->registry;
            parts.clock = s->node->clock();
            parts.policy = OrchestratorPolicy::any();
            parts.hooks = node_migration_hooks(s->node);
            parts.expectations = s->expectations;
            s->handler = std::make_shared<MigrationHandler>(std::move(parts));
            s->transport = MigrationTransport::start(s->node, s->handler);
            s->node->dispatch()->migration_handler_slot->store(s->transport->one_shot_handler());
        }
        std::array<uint8_t, 32> key{};
        auto pk = b.node->static_keypair().public_key();
        std::copy(pk.begin(), pk.end(), key.begin());
        auto accepted = rt::spawn(b.rt->handle(), zere::connect::accept(*b.node, a.node->node_id()));
        auto connected =
            rt::block_on(a.rt->handle(), zere::connect::connect(*a.node, b.node->local_addr(), key, b.node->node_id()));
        (void)accepted.join_blocking();
        if (!connected || !*connected) {
            error = "connect failed";
            return;
        }
        zere::peers::bind_peer_entity(*a.node->peers(), b.node->node_id(), b.node->identity().entity_id());
        zere::peers::bind_peer_entity(*b.node->peers(), a.node->node_id(), a.node->identity().entity_id());
        zere::node::start_arc(a.node);
        zere::node::start_arc(b.node);
    }
    ~Pair() {
        for (auto* s : {&a, &b}) {
            if (s->transport) s->transport->stop();
            if (s->node) (void)rt::block_on(s->rt->handle(), zere::node::shutdown(*s->node));
        }
    }

    // One migration A -> B of a fresh daemon with `bytes` of state; the seconds from the snapshot to
    // the activation, or nothing.
    std::optional<double> migrate(size_t bytes) {
        std::array<uint8_t, 32> seed{};
        seed[0] = next_seed++;
        seed[1] = static_cast<uint8_t>(bytes >> 16);
        auto kp = zere::EntityKeypair::from_seed(seed);
        const uint64_t o = kp.origin_hash();
        if (!a.registry->register_host(DaemonHost(std::make_unique<StateDaemon>(bytes), kp, {}))) return std::nullopt;
        MigrationExpectation e;
        e.keypair = kp;
        e.factory = std::make_shared<const DaemonFactory>([bytes] { return std::make_unique<StateDaemon>(bytes); });
        b.expectations->insert_if_absent(o, std::move(e));
        const auto t0 = std::chrono::steady_clock::now();
        if (!a.transport->start_migration(o, a.node->node_id(), b.node->node_id())) return std::nullopt;
        const auto bound = t0 + std::chrono::seconds(30);
        while (!b.handler->target()->is_activated(o)) {
            if (std::chrono::steady_clock::now() > bound) return std::nullopt;
            std::this_thread::yield();
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Let the last acknowledgement land, then clear the daemon away.
        while (a.handler->orchestrator()->phase_of(o)) std::this_thread::yield();
        (void)b.registry->unregister(o);
        b.handler->target()->clear_target_state(o);
        return secs;
    }
};

Pair& pair() {
    static Pair p;
    return p;
}

void run_migration(benchmark::State& state, size_t bytes) {
    auto& p = pair();
    if (!p.error.empty()) {
        state.SkipWithError(p.error.c_str());
        return;
    }
    for (auto _ : state) {
        auto secs = p.migrate(bytes);
        if (!secs) {
            state.SkipWithError("migration did not complete");
            return;
        }
        state.SetIterationTime(*secs);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_MigrationPause16MiB(benchmark::State& state) { run_migration(state, 16u << 20); }
void BM_MigrationPause64KiB(benchmark::State& state) { run_migration(state, 64u << 10); }
BENCHMARK(BM_MigrationPause16MiB)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_MigrationPause64KiB)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);

// The reference: snapshot and encode in process, a TCP copy over 127.0.0.1, decode and restore.
void reference(benchmark::State& state, size_t bytes) {
    bench::LoopbackTcp tcp;
    if (!tcp.ok()) return state.SkipWithError("listen failed");
    auto kp = zere::EntityKeypair::from_seed(std::array<uint8_t, 32>{0x77});
    DaemonRegistry source;
    (void)source.register_host(DaemonHost(std::make_unique<StateDaemon>(bytes), kp, {}));
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto snap = source.snapshot(kp.origin_hash());
        Bytes encoded = (**snap).to_bytes();
        std::vector<uint8_t> sink(encoded.size());
        if (tcp.copy(encoded.data(), encoded.size(), sink.data()) != sink.size()) {
            state.SkipWithError("tcp copy short");
            break;
        }
        auto decoded = StateSnapshot::from_bytes(Bytes(std::move(sink)));
        auto host = DaemonHost::from_snapshot(std::make_unique<StateDaemon>(0), kp, *decoded, {});
        DaemonRegistry target;
        (void)target.register_host(std::move(*host));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SnapshotTcpRestore16MiB(benchmark::State& state) { reference(state, 16u << 20); }
void BM_SnapshotTcpRestore64KiB(benchmark::State& state) { reference(state, 64u << 10); }
BENCHMARK(BM_SnapshotTcpRestore16MiB)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_SnapshotTcpRestore64KiB)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    qel::bench::RatioReporter reporter;
    reporter.compare({"compute/migration_pause_16MiB", "BM_MigrationPause16MiB/min_time:2.000/manual_time",
                      "BM_SnapshotTcpRestore16MiB/min_time:2.000/manual_time", "migrations/s", "items_per_second",
                      0.3});
    reporter.compare({"compute/migration_pause_64KiB", "BM_MigrationPause64KiB/min_time:1.000/manual_time",
                      "BM_SnapshotTcpRestore64KiB/min_time:1.000/manual_time", "migrations/s", "items_per_second", 0});
    return qel::bench::run_with(argc, argv, reporter, [&] {
        if (auto per_s = reporter.value("BM_MigrationPause64KiB/min_time:1.000/manual_time"); per_s && *per_s > 0)
            std::printf("PAUSE compute/migration_pause_64KiB %.3f ms (target <= 20 ms)\n", 1000.0 / *per_s);
        if (auto per_s = reporter.value("BM_MigrationPause16MiB/min_time:2.000/manual_time"); per_s && *per_s > 0)
            std::printf("PAUSE compute/migration_pause_16MiB %.3f ms\n", 1000.0 / *per_s);
        std::fflush(stdout);
    });
}
