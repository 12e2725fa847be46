// A mesh node in a process of its own holding blob chunks, for tests that kill a holder mid-read.
//
//   blob_holder <persistent dir> <seed byte, decimal>
//
// Builds a node on 127.0.0.1 (the test suite's pre-shared key, identity from the seed byte) with a
// persistent mesh blob adapter over <persistent dir> attached, and prints
//   NODE <port> <node id, decimal> <static public key, 64 hex>
// Then reads commands on standard input, one per line:
//   ACCEPT <node id>   waits for that node's direct handshake; prints ACCEPTING, then ACCEPTED or FAILED
//   START              starts the node; prints STARTED
// End of input (the test closing the pipe or going away) shuts the node down and exits.

#include <cstdio>
#include <iostream>
#include <string>

#include "base/hex.hpp"
#include "dataforts/zere_adapter.hpp"
#include "platform/net.hpp"
#include "runtime/runtime.hpp"
#include "zere/blob/node_link.hpp"
#include "zere/connect/connect.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/streams/control.hpp"
#include "zere/streams/senders.hpp"

using namespace qel;
using platform::SocketAddr;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: blob_holder <persistent dir> <seed byte>\n");
        return 2;
    }
    auto runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2, .thread_name = "qel-holder"});
    std::array<uint8_t, 32> seed{};
    seed.fill(static_cast<uint8_t>(std::stoi(argv[2])));
    std::array<uint8_t, 32> psk{};
    for (size_t i = 0; i < psk.size(); ++i) psk[i] = static_cast<uint8_t>(0x40 + i);
    auto made = zere::node::ZereNode::create(zere::EntityKeypair::from_seed(seed),
                                             zere::node::ZereNodeConfig::defaults(SocketAddr::loopback_v4(0), psk),
                                             runtime->handle());
    if (!made) {
        std::fprintf(stderr, "node: %s\n", made.error().to_string().c_str());
        return 1;
    }
    std::shared_ptr<zere::node::ZereNode> node = std::move(*made);
    std::weak_ptr<zere::node::ZereNode> weak = node;
    (void)zere::streams::install_stream_control(*node, [weak](uint64_t stream_id) {
        if (auto n = weak.lock()) zere::blob::on_transfer_stream_reset(*n, stream_id);
    });
    auto adapter =
        dataforts::ZereBlobAdapter::create(redex::Redex::with_persistent_dir(argv[1]), "holder", {.persistent = true});
    adapter->attach(*node);
    const auto pk = node->static_keypair().public_key();
    std::printf("NODE %u %llu %s\n", node->local_addr().port(), static_cast<unsigned long long>(node->node_id()),
                hex_encode(std::span<const uint8_t>(pk.data(), pk.size())).c_str());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.starts_with("ACCEPT ")) {
            const uint64_t peer = std::stoull(line.substr(7));
            auto accepted = rt::spawn(runtime->handle(), zere::connect::accept(*node, peer));
            std::printf("ACCEPTING\n");
            std::fflush(stdout);
            auto r = accepted.join_blocking();
            std::printf(r && *r ? "ACCEPTED\n" : "FAILED\n");
        } else if (line == "START") {
            zere::node::start(*node);
            std::printf("STARTED\n");
        }
        std::fflush(stdout);
    }
    (void)rt::block_on(runtime->handle(), zere::node::shutdown(*node));
    adapter.reset();
    node.reset();
    runtime->shutdown();
    return 0;
}
