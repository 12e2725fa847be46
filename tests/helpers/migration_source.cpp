// A mesh node in a process of its own that runs a daemon and migrates it away, for tests that kill the
// source of a migration with SIGKILL.
//
//   migration_source <seed byte, decimal>
//
// Builds a node on 127.0.0.1 (the test suite's pre-shared key, identity from the seed byte, heartbeat
// 100 ms, session time-out 500 ms) with a migration handler (any orchestrator admitted) and transport,
// and prints
//   NODE <port> <node id, decimal> <static public key, 64 hex>
// Then reads commands on standard input, one per line:
//   ACCEPT <node id>              waits for that node's direct handshake; prints ACCEPTING, then ACCEPTED or FAILED
//   BIND <node id> <seed byte>    binds the peer's entity (the identity made from that seed byte)
//   START                         starts the node; prints STARTED
//   SPAWN <seed byte> <bytes>     runs a daemon with that much state; prints SPAWNED <origin, decimal>
//   MIGRATE <origin> <target>     migrates it to the target node, orchestrated here; prints MIGRATING or FAILED
// It prints CUTOVER <origin> when a daemon leaves at cutover. End of input shuts the node down.

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "base/hex.hpp"
#include "compute/migration/transport.hpp"
#include "compute/registry.hpp"
#include "platform/net.hpp"
#include "runtime/runtime.hpp"
#include "zere/connect/connect.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/peers/entity_binding.hpp"
#include "zere/receive/dispatch_slots.hpp"

using namespace qel;
using namespace qel::compute;
using namespace qel::compute::migration;
using platform::SocketAddr;

namespace {

// A daemon that is its state (the test's target builds the same kind).
class StateDaemon final : public ZereDaemon {
public:
    explicit StateDaemon(size_t bytes) : state_(bytes, 0x3C) {}
    std::string name() const override { return "state"; }
    Result<std::vector<Bytes>, DaemonError> process(const CausalEvent&) override { return std::vector<Bytes>{}; }
    std::optional<Bytes> snapshot() override { return Bytes::copy_from(std::span<const uint8_t>(state_)); }
    Result<void, DaemonError> restore(const Bytes& s) override {
        state_.assign(s.begin(), s.end());
        return {};
    }

private:
    std::vector<uint8_t> state_;
};

std::array<uint8_t, 32> seed_of(int byte) {
    std::array<uint8_t, 32> s{};
    s.fill(static_cast<uint8_t>(byte));
    return s;
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: migration_source <seed byte>\n");
        return 2;
    }
    auto runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2, .thread_name = "qel-msource"});
    std::array<uint8_t, 32> psk{};
    for (size_t i = 0; i < psk.size(); ++i) psk[i] = static_cast<uint8_t>(0x40 + i);
    auto cfg = zere::node::ZereNodeConfig::defaults(SocketAddr::loopback_v4(0), psk);
    cfg.heartbeat_interval = zere::node::Duration::from_millis(100);
    cfg.session_timeout = zere::node::Duration::from_millis(500);
    auto made = zere::node::ZereNode::create(zere::EntityKeypair::from_seed(seed_of(std::stoi(argv[1]))), cfg,
                                             runtime->handle());
    if (!made) {
        std::fprintf(stderr, "node: %s\n", made.error().to_string().c_str());
        return 1;
    }
    std::shared_ptr<zere::node::ZereNode> node = std::move(*made);
    auto registry = std::make_shared<DaemonRegistry>();
    MigrationHandler::Parts parts;
    parts.local_node = node->node_id();
    parts.registry = registry;
    parts.clock = node->clock();
    parts.policy = OrchestratorPolicy::any();
    parts.hooks = node_migration_hooks(node);
    parts.hooks.on_cutover = [](uint64_t origin) { say("CUTOVER " + std::to_string(origin)); };
    auto handler = std::make_shared<MigrationHandler>(std::move(parts));
    auto transport = MigrationTransport::start(node, handler);
    node->dispatch()->migration_handler_slot->store(transport->one_shot_handler());

    const auto pk = node->static_keypair().public_key();
    std::printf("NODE %u %llu %s\n", node->local_addr().port(), static_cast<unsigned long long>(node->node_id()),
                hex_encode(std::span<const uint8_t>(pk.data(), pk.size())).c_str());
    std::fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "ACCEPT") {
            unsigned long long peer = 0;
            in >> peer;
            auto accepting = rt::spawn(runtime->handle(), zere::connect::accept(*node, peer));
            say("ACCEPTING");
            auto r = accepting.join_blocking();
            say(r && *r ? "ACCEPTED" : "FAILED");
        } else if (cmd == "BIND") {
            unsigned long long peer = 0;
            int seed = 0;
            in >> peer >> seed;
            zere::peers::bind_peer_entity(*node->peers(), peer,
                                          zere::EntityKeypair::from_seed(seed_of(seed)).entity_id());
            say("BOUND");
        } else if (cmd == "START") {
            zere::node::start_arc(node);
            say("STARTED");
        } else if (cmd == "SPAWN") {
            int seed = 0;
            size_t bytes = 0;
            in >> seed >> bytes;
            auto kp = zere::EntityKeypair::from_seed(seed_of(seed));
            auto r = registry->register_host(DaemonHost(std::make_unique<StateDaemon>(bytes), kp, {}));
            say(r ? "SPAWNED " + std::to_string(kp.origin_hash()) : "FAILED");
        } else if (cmd == "MIGRATE") {
            unsigned long long origin = 0, target = 0;
            in >> origin >> target;
            auto r = transport->start_migration(origin, node->node_id(), target);
            say(r ? "MIGRATING" : "FAILED " + r.error().to_string());
        }
    }
    transport->stop();
    (void)rt::block_on(runtime->handle(), zere::node::shutdown(*node));
    return 0;
}
