// A fake aggregator daemon for the aggregator-client C test: one mesh node on 127.0.0.1 serving
// "aggregator.registry" and "fold.query" as typed handlers. Started by the test with the caller's
// node id and entity id (hex); it prints "<port> <static key hex> <node id>", accepts the caller's
// handshake, pins the caller's entity id, serves, announces itself to the caller, prints "ready" and runs until its
// stdin closes.
//
// Registry: template "t" spawns (a duplicate name, or more than 8 replicas, is refused); a few
// template names answer one refusal each so that every kind can be seen ("nul-reason" with a
// reason that holds a NUL byte); unregistering "locked"
// answers an unknown group; the template "go-silent" makes every later registry request wait
// without an answer. Fold query: kind 3 answers two summaries, the first one's generation being the
// number of fold requests received so far; kind 5 answers none; kind 9 answers a decode failure;
// every other kind is unknown.

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <string>

#include "../zere/rpc/registry_groups.hpp"
#include "base/hex.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/aggregator/registry_client.hpp"
#include "zere/announce/attempt.hpp"
#include "zere/connect/connect.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/peers/entity_binding.hpp"
#include "zere/rpc/client/fold_query_client.hpp"
#include "zere/rpc/node_parts.hpp"
#include "zere/rpc/serve_loop/serve_loop.hpp"
#include "zere/rpc/serve_loop/typed_handler.hpp"
#include "zere/support/seeds.hpp"

namespace {

using namespace qel;
using namespace qel::zere;
using aggregator::RegistryError;
using aggregator::RegistryGroupSummary;
using aggregator::RegistryRequest;
using aggregator::RegistryResponse;
using aggregator::test::make_group;
using folds::FoldQueryResponse;
using folds::FoldSummary;

// The mesh pre-shared key of the C test's nodes.
constexpr std::string_view kPskHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

struct Daemon {
    std::mutex mu;
    std::map<std::string, RegistryGroupSummary> groups;
    std::atomic<bool> silent{false};
    std::atomic<uint64_t> fold_requests{0};
};

RegistryResponse refuse(RegistryError::Kind kind, std::string text = {}) {
    return RegistryResponse::failed(RegistryError{kind, std::move(text)});
}

RegistryResponse spawn(Daemon& d, const RegistryRequest& req) {
    const std::string& t = req.template_name;
    if (t == "readonly") return refuse(RegistryError::Kind::SpawnNotSupported);
    if (t == "scale-rejected") return refuse(RegistryError::Kind::ScaleRejected, "busy");
    if (t == "scale-unsupported") return refuse(RegistryError::Kind::ScaleNotSupported);
    if (t == "operator") return refuse(RegistryError::Kind::Unauthorized);
    if (t == "decode") return refuse(RegistryError::Kind::DecodeFailed, "bad body");
    if (t == "wrong-kind") return RegistryResponse::unregistered(true);
    if (t == "nul-reason") return refuse(RegistryError::Kind::SpawnRejected, std::string("a\0b", 3));
    if (t == "go-silent") {
        d.silent.store(true);
        return refuse(RegistryError::Kind::SpawnRejected, "silent from now on");
    }
    if (t != "t") return refuse(RegistryError::Kind::UnknownTemplate, t);
    std::lock_guard lock(d.mu);
    if (d.groups.contains(req.group_name)) return refuse(RegistryError::Kind::DuplicateGroupName, req.group_name);
    if (req.replica_count > 8) return refuse(RegistryError::Kind::SpawnRejected, "quota");
    d.groups[req.group_name] = make_group(req.group_name, req.replica_count);
    return RegistryResponse::spawned(d.groups[req.group_name]);
}

rt::Task<RegistryResponse> registry(std::shared_ptr<Daemon> d, RegistryRequest req, rpc::RpcCallContext ctx) {
    if (d->silent.load()) {
        // Never answers: the call ends when the caller gives up and cancels it.
        co_await ctx.cancel->cancelled();
        co_return refuse(RegistryError::Kind::SpawnRejected, "cancelled");
    }
    switch (req.kind) {
        case RegistryRequest::Kind::List: {
            std::lock_guard lock(d->mu);
            std::vector<RegistryGroupSummary> all;
            for (auto& [_, g] : d->groups) all.push_back(g);
            co_return RegistryResponse::of_groups(std::move(all));
        }
        case RegistryRequest::Kind::Spawn: co_return spawn(*d, req);
        case RegistryRequest::Kind::Unregister: {
            if (req.group_name == "locked") co_return refuse(RegistryError::Kind::UnknownGroup, "locked");
            std::lock_guard lock(d->mu);
            co_return RegistryResponse::unregistered(d->groups.erase(req.group_name) > 0);
        }
        case RegistryRequest::Kind::Scale: co_return refuse(RegistryError::Kind::ScaleNotSupported);
    }
    co_return refuse(RegistryError::Kind::DecodeFailed, "unknown request");
}

rt::Task<FoldQueryResponse> fold_query(std::shared_ptr<Daemon> d, folds::FoldQueryRequest req) {
    const uint64_t n = d->fold_requests.fetch_add(1) + 1;
    if (req.fold_kind == 9) co_return FoldQueryResponse::decode_failed("bad mode");
    if (req.fold_kind == 5) co_return FoldQueryResponse::ok(5, {});
    if (req.fold_kind != 3) co_return FoldQueryResponse::unknown_kind(req.fold_kind);
    FoldSummary first;
    first.source_subnet = 0;
    first.fold_kind = 3;
    first.generation = n;
    FoldSummary second;
    second.source_subnet = 0x0A140000;
    second.fold_kind = 3;
    second.generation = 9;
    second.buckets = {{"gpu", 4}, {"cpu", 11}};
    co_return FoldQueryResponse::ok(3, {first, second});
}

int fail(const std::string& what) {
    std::fprintf(stderr, "aggregator_fake_daemon: %s\n", what.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return fail("usage: aggregator_fake_daemon <caller node id> <caller entity id hex>");
    const uint64_t caller = std::strtoull(argv[1], nullptr, 10);
    auto entity_bytes = hex_decode(argv[2]);
    auto psk_bytes = hex_decode(kPskHex);
    if (!entity_bytes || entity_bytes->size() != 32 || !psk_bytes) return fail("bad caller entity id");
    EntityId caller_entity{};
    std::copy(entity_bytes->begin(), entity_bytes->end(), caller_entity.begin());
    std::array<uint8_t, 32> psk{};
    std::copy(psk_bytes->begin(), psk_bytes->end(), psk.begin());

    rt::RuntimeOptions options;
    options.worker_threads = 2;
    auto runtime = rt::Runtime::create(options);
    if (!runtime) return fail("runtime");
    auto config = node::ZereNodeConfig::defaults(SocketAddr::loopback_v4(0), psk);
    auto made = node::ZereNode::create(node::test::seeded_keypair(0x5d), std::move(config), (*runtime)->handle(),
                                       rt::system_node_clock(), node::BuildHooks{});
    if (!made) return fail("node: " + made.error().to_string());
    std::shared_ptr<node::ZereNode> n = std::move(*made);

    auto accepted = rt::spawn((*runtime)->handle(), connect::accept(*n, caller));
    std::string key_hex;
    for (uint8_t b : n->static_keypair().public_key()) key_hex += fmt::format("{:02x}", b);
    std::printf("%u %s %llu\n", static_cast<unsigned>(n->local_addr().port()), key_hex.c_str(),
                static_cast<unsigned long long>(n->node_id()));
    std::fflush(stdout);
    auto from = accepted.join_blocking();
    if (!from || !*from) return fail("accept failed");
    node::start_arc(n);
    peers::bind_peer_entity(*n->peers(), caller, caller_entity);

    auto daemon = std::make_shared<Daemon>();
    auto parts = rpc::RpcNodeParts::of(*n);
    auto reg = rpc::serve::serve_service(parts, "aggregator.registry",
                                         rpc::serve::typed_unary_handler<RegistryRequest, RegistryResponse>(
                                             [daemon](RegistryRequest r, rpc::RpcCallContext ctx) {
        return registry(daemon, std::move(r), std::move(ctx));
                                         }));
    auto folds_served = rpc::serve::serve_service(
        parts, "fold.query",
        rpc::serve::typed_unary_handler<folds::FoldQueryRequest, FoldQueryResponse>(
            [daemon](folds::FoldQueryRequest r, rpc::RpcCallContext) { return fold_query(daemon, r); }));
    if (!reg || !folds_served) return fail("serve");
    // A signed announcement makes the caller pin this node's entity id, without which it drops the
    // responses that come back on its reply channel.
    auto announced = rt::block_on((*runtime)->handle(), announce::announce_capabilities_now(n->announce()));
    if (!announced || !*announced) return fail("announce");
    std::printf("ready\n");
    std::fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line)) {
    }
    reg->release();
    folds_served->release();
    (void)rt::block_on((*runtime)->handle(), node::shutdown(*n));
    return 0;
}
