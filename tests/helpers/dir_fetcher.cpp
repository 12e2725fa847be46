// A mesh node in a process of its own that fetches a directory tree, for tests that kill a fetch at
// random points.
//
//   dir_fetcher <seed byte, decimal>
//
// Builds a node on 127.0.0.1 (the test suite's pre-shared key, identity from the seed byte) with a
// blob transfer engine and prints
//   NODE <port> <node id, decimal> <static public key, 64 hex>
// Then reads commands on standard input, one per line:
//   ACCEPT <node id>                       waits for that node's handshake; prints ACCEPTING, then ACCEPTED or FAILED
//   START                                  starts the node; prints STARTED
//   FETCH <source id> <ref hex> <dest>     prints FETCHING, fetches the tree from the source into dest,
//                                          then prints DONE <files> <bytes> or FAILED <text>
// End of input shuts the node down and exits.

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "base/hex.hpp"
#include "dataforts/dir/fetch.hpp"
#include "platform/net.hpp"
#include "runtime/runtime.hpp"
#include "zere/blob/chunk_source.hpp"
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
    if (argc != 2) {
        std::fprintf(stderr, "usage: dir_fetcher <seed byte>\n");
        return 2;
    }
    auto runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2, .thread_name = "qel-fetcher"});
    std::array<uint8_t, 32> seed{};
    seed.fill(static_cast<uint8_t>(std::stoi(argv[1])));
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
    (void)zere::blob::serve_blob_transfer(*node, std::make_shared<zere::blob::MemoryChunkStore>());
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
        } else if (line.starts_with("FETCH ")) {
            std::istringstream in(line.substr(6));
            uint64_t source = 0;
            std::string ref_hex, dest;
            in >> source >> ref_hex;
            std::getline(in >> std::ws, dest);
            auto ref_bytes = hex_decode(ref_hex);
            auto ref = ref_bytes ? dataforts::BlobRef::from_bytes(*ref_bytes)
                                 : dataforts::BlobResult<std::optional<dataforts::BlobRef>>{};
            if (!ref_bytes || !ref || !*ref) {
                std::printf("FAILED bad reference\n");
            } else {
                std::printf("FETCHING\n");
                std::fflush(stdout);
                auto r = rt::block_on(runtime->handle(), dataforts::dir::fetch_dir_tree(node, **ref, source, dest));
                if (r && *r)
                    std::printf("DONE %llu %llu\n", static_cast<unsigned long long>((*r)->files_written),
                                static_cast<unsigned long long>((*r)->bytes_written));
                else
                    std::printf("FAILED %s\n", r ? r->error().to_string().c_str() : r.error().to_string().c_str());
            }
        }
        std::fflush(stdout);
    }
    (void)rt::block_on(runtime->handle(), zere::node::shutdown(*node));
    node.reset();
    runtime->shutdown();
    return 0;
}
