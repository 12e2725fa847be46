#pragma once
// The node of the blob helper processes (blob_holder, dir_fetcher), driven by a test through
// support/node_process.hpp: built on 127.0.0.1 with the suite's pre-shared key and the identity of a
// seed byte, its transfer-stream resets going to its blob engine; the line that names it to the test,
// and the commands every such helper answers.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>

#include "base/hex.hpp"
#include "runtime/runtime.hpp"
#include "zere/connect/connect.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/support/blob_resets.hpp"
#include "zere/support/seeds.hpp"

namespace qel::test {

// The node, not started; null (the reason on standard error) when it cannot be built.
inline std::shared_ptr<zere::node::ZereNode> make_blob_node(rt::Runtime& runtime, uint8_t seed_byte) {
    auto made = zere::node::ZereNode::create(zere::node::test::seeded_keypair(seed_byte),
                                             zere::node::test::loopback_config(), runtime.handle());
    if (!made) {
        std::fprintf(stderr, "node: %s\n", made.error().to_string().c_str());
        return nullptr;
    }
    std::shared_ptr<zere::node::ZereNode> node = std::move(*made);
    (void)zere::test::route_resets_to_blob(node);
    return node;
}

// "NODE <port> <node id, decimal> <static public key, 64 hex>", the helper's first line.
inline void print_node_line(const zere::node::ZereNode& node) {
    const auto pk = node.static_keypair().public_key();
    std::printf("NODE %u %llu %s\n", node.local_addr().port(), static_cast<unsigned long long>(node.node_id()),
                hex_encode(std::span<const uint8_t>(pk.data(), pk.size())).c_str());
    std::fflush(stdout);
}

// Answers `line` when it is a command every helper shares:
//   ACCEPT <node id>   waits for that node's direct handshake; prints ACCEPTING, then ACCEPTED or FAILED
//   START              starts the node; prints STARTED
// false for any other line.
inline bool answer_shared_command(const std::string& line, rt::Runtime& runtime, zere::node::ZereNode& node) {
    if (line.starts_with("ACCEPT ")) {
        const uint64_t peer = std::stoull(line.substr(7));
        auto accepted = rt::spawn(runtime.handle(), zere::connect::accept(node, peer));
        std::printf("ACCEPTING\n");
        std::fflush(stdout);
        auto r = accepted.join_blocking();
        std::printf(r && *r ? "ACCEPTED\n" : "FAILED\n");
    } else if (line == "START") {
        zere::node::start(node);
        std::printf("STARTED\n");
    } else {
        return false;
    }
    std::fflush(stdout);
    return true;
}

}  // namespace qel::test
