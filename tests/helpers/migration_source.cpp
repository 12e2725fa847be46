// A mesh node in a process of its own that runs a daemon and migrates it away, receives one, or
// orchestrates a migration between two other nodes, for tests that kill (or stop) a party of a
// migration.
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
//   SPAWN <seed byte> <bytes>     runs a daemon with that much state (a bitmap of 8192 event ids, padded);
//                                 prints SPAWNED <origin, decimal>
//   MIGRATE <origin> <target>     migrates it to the target node, orchestrated here; prints MIGRATING or FAILED
//   PRODUCE <origin> <count>      delivers events with ids 0..count-1 to the daemon here, one a millisecond,
//                                 and prints ACK <id> once one is applied or held by the target, NACK <id>
//                                 when it is refused (the producer stops at the first refusal)
//   CONNECT <port> <node id> <key hex>  opens a session to that node on 127.0.0.1 (which accepts it);
//                                 prints CONNECTED or FAILED
//   EXPECT <origin> <seed byte> <bytes> <expected node>
//                                 expects that daemon (the same bitmap daemon) from that node; prints
//                                 EXPECTING or FAILED
//   ORCHESTRATE <origin> <source> <target>
//                                 migrates a daemon between two other nodes; prints ORCHESTRATING or FAILED
//   STATUS <origin>               prints STATUS <registered> <activated> <restored, not active>
//                                 <reassembling> <orchestrator phase byte> <applied twice> <ids applied, hex
//                                 bitmap, or ->
// It prints CUTOVER <origin> when a daemon leaves at cutover. End of input shuts the node down.

#include <cstdio>
#include <deque>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "../compute/migration/fixture.hpp"
#include "base/hex.hpp"
#include "compute/migration/transport.hpp"
#include "compute/registry.hpp"
#include "platform/net.hpp"
#include "runtime/runtime.hpp"
#include "support/exit_reason.hpp"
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

constexpr size_t kIds = 8192;  // the test's target builds the same daemon

std::array<uint8_t, 32> seed_of(int byte) {
    std::array<uint8_t, 32> s{};
    s.fill(static_cast<uint8_t>(byte));
    return s;
}

std::mutex say_mutex;

void say(const std::string& line) {
    std::lock_guard lock(say_mutex);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    qel::test::report_exit_reasons("migration_source");
    if (argc != 2) {
        qel::test::ending("usage: migration_source <seed byte>");
        return 2;
    }
    auto made_runtime = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2, .thread_name = "qel-msource"});
    if (!made_runtime) {
        qel::test::ending(("runtime: " + made_runtime.error().to_string()).c_str());
        return 1;
    }
    auto runtime = std::move(*made_runtime);
    std::array<uint8_t, 32> psk{};
    for (size_t i = 0; i < psk.size(); ++i) psk[i] = static_cast<uint8_t>(0x40 + i);
    auto cfg = zere::node::ZereNodeConfig::defaults(SocketAddr::loopback_v4(0), psk);
    cfg.heartbeat_interval = zere::node::Duration::from_millis(100);
    cfg.session_timeout = zere::node::Duration::from_millis(500);
    auto made = zere::node::ZereNode::create(zere::EntityKeypair::from_seed(seed_of(std::stoi(argv[1]))), cfg,
                                             runtime->handle());
    if (!made) {
        qel::test::ending(("node: " + made.error().to_string()).c_str());
        return 1;
    }
    std::shared_ptr<zere::node::ZereNode> node = std::move(*made);
    auto registry = std::make_shared<DaemonRegistry>();
    auto expectations = std::make_shared<MigrationExpectations>();
    MigrationHandler::Parts parts;
    parts.expectations = expectations;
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
            auto r = registry->register_host(
                DaemonHost(std::make_unique<migration::test::BitmapDaemon>(kIds, bytes), kp, {}));
            say(r ? "SPAWNED " + std::to_string(kp.origin_hash()) : "FAILED");
        } else if (cmd == "PRODUCE") {
            unsigned long long origin = 0;
            uint32_t count = 0;
            in >> origin >> count;
            // The producer delivers; the waiter answers each event in order once its fate is known.
            say("PRODUCING");
            auto waits = std::make_shared<
                std::pair<std::mutex, std::deque<std::pair<uint32_t, std::shared_ptr<DeliveryTicket>>>>>();
            std::thread([handler, origin, count, waits] {
                for (uint32_t id = 0; id < count; ++id) {
                    std::shared_ptr<DeliveryTicket> ticket;
                    auto r = handler->deliver(origin, migration::test::numbered(0, id + 1, id), nullptr, &ticket);
                    if (!r) {
                        say("NACK " + std::to_string(id));
                        break;
                    }
                    if (!ticket) {
                        say("ACK " + std::to_string(id));
                    } else {
                        std::lock_guard lock(waits->first);
                        waits->second.emplace_back(id, ticket);
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // pacing of the source's events
                }
            }).detach();
            std::thread([waits] {
                for (;;) {
                    std::pair<uint32_t, std::shared_ptr<DeliveryTicket>> w;
                    {
                        std::lock_guard lock(waits->first);
                        if (!waits->second.empty()) {
                            w = waits->second.front();
                            waits->second.pop_front();
                        }
                    }
                    if (!w.second) {
                        // The poll step of the acknowledgement queue.
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        continue;
                    }
                    say((w.second->wait() ? "NACK " : "ACK ") + std::to_string(w.first));
                }
            }).detach();
        } else if (cmd == "CONNECT") {
            unsigned port = 0;
            unsigned long long peer = 0;
            std::string key_hex;
            in >> port >> peer >> key_hex;
            auto key = hex_decode(key_hex);
            std::array<uint8_t, 32> k{};
            if (key && key->size() == 32) std::copy(key->begin(), key->end(), k.begin());
            auto r = rt::block_on(
                runtime->handle(),
                zere::connect::connect(*node, SocketAddr::loopback_v4(static_cast<uint16_t>(port)), k, peer));
            say(r && *r ? "CONNECTED" : "FAILED");
        } else if (cmd == "EXPECT") {
            unsigned long long origin = 0, from = 0;
            int seed = 0;
            size_t bytes = 0;
            in >> origin >> seed >> bytes >> from;
            MigrationExpectation e;
            e.keypair = zere::EntityKeypair::from_seed(seed_of(seed));
            e.expected_node = from;
            e.factory = std::make_shared<const DaemonFactory>(
                [bytes] { return std::make_unique<migration::test::BitmapDaemon>(kIds, bytes); });
            say(expectations->insert_if_absent(origin, std::move(e)) ? "EXPECTING" : "FAILED");
        } else if (cmd == "ORCHESTRATE") {
            unsigned long long origin = 0, source = 0, target = 0;
            in >> origin >> source >> target;
            auto r = transport->start_migration(origin, source, target);
            say(r ? "ORCHESTRATING" : "FAILED " + r.error().to_string());
        } else if (cmd == "STATUS") {
            unsigned long long origin = 0;
            in >> origin;
            const bool registered = registry->contains(origin);
            std::string bits = "-";
            uint32_t twice = 0;
            if (registered) {
                auto state = migration::test::bitmap_state(*registry, origin);
                if (state.size() > kIds / 8) {
                    twice = migration::test::bitmap_counter(state, kIds, 0);
                    bits = hex_encode(std::span<const uint8_t>(state.data(), kIds / 8 + 1));
                }
            }
            std::ostringstream out;
            out << "STATUS " << registered << " " << handler->target()->is_activated(origin) << " "
                << handler->target()->has_entry(origin) << " " << handler->reassembly().size() << " "
                << int(handler->orchestrator()->phase_byte(origin)) << " " << twice << " " << bits;
            say(out.str());
        } else if (cmd == "MIGRATE") {
            unsigned long long origin = 0, target = 0;
            in >> origin >> target;
            auto r = transport->start_migration(origin, node->node_id(), target);
            say(r ? "MIGRATING" : "FAILED " + r.error().to_string());
        }
    }
    // The test ends a helper with SIGKILL: an end of input is the test's own end (or its death).
    qel::test::ending(std::cin.bad() ? "reading the input failed: shutting down" : "end of input: shutting down");
    transport->stop();
    (void)rt::block_on(runtime->handle(), zere::node::shutdown(*node));
    return 0;
}
