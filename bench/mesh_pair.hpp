#pragma once
// Two mesh nodes on 127.0.0.1 for the RPC benchmarks: each on its own runtime, with a direct session
// between them and each one's entity bound at the other (as a verified announcement would bind it).
// Node `a` calls, node `b` serves; the benchmark registers its services on `b` itself.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/random.hpp"
#include "runtime/runtime.hpp"
#include "zere/connect/connect.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/peers/entity_binding.hpp"
#include "zere/rpc/client/zere_rpc.hpp"

namespace qel::bench {

struct MeshPair {
    std::shared_ptr<rt::Runtime> rt_a, rt_b;
    std::shared_ptr<zere::node::ZereNode> a, b;  // a calls, b serves
    std::string error;                           // empty once both nodes are up and bound

    explicit MeshPair(size_t workers_per_node) {
        using namespace qel::zere;
        rt_a = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = workers_per_node, .thread_name = "qel-a"});
        rt_b = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = workers_per_node, .thread_name = "qel-b"});
        std::array<uint8_t, 32> psk{};
        random_bytes(psk);
        auto make = [&](const std::shared_ptr<rt::Runtime>& rt) -> std::shared_ptr<node::ZereNode> {
            auto made = node::ZereNode::create(EntityKeypair::generate(),
                                               node::ZereNodeConfig::defaults(SocketAddr::loopback_v4(0), psk),
                                               rt->handle());
            if (!made) error = "node: " + made.error().to_string();
            return made ? std::move(*made) : nullptr;
        };
        a = make(rt_a);
        b = make(rt_b);
        if (!a || !b) return;

        // b accepts a's direct handshake; both sides must report success.
        std::array<uint8_t, 32> key{};
        const auto pk = b->static_keypair().public_key();
        std::copy(pk.begin(), pk.end(), key.begin());
        auto accepted = rt::spawn(rt_b->handle(), connect::accept(*b, a->node_id()));
        auto connected = rt::block_on(rt_a->handle(), connect::connect(*a, b->local_addr(), key, b->node_id()));
        auto from = accepted.join_blocking();
        if (!connected || !*connected || !from || !*from) {
            error = "handshake failed";
            return;
        }
        node::start_arc(a);
        node::start_arc(b);
        // Each side knows the other's entity, as a verified announcement would bind it.
        for (auto [on, of] : {std::pair{a, b}, std::pair{b, a}}) {
            const auto bound = peers::bind_peer_entity(*on->peers(), of->node_id(), of->identity().entity_id());
            if (bound != peers::EntityBinding::Bound && bound != peers::EntityBinding::AlreadyBound) {
                error = "entity binding refused";
                return;
            }
        }
    }

    // Release every served service's handle before this runs.
    ~MeshPair() {
        for (auto& [n, rt] : {std::pair{a, rt_a}, std::pair{b, rt_b}})
            if (n) (void)rt::block_on(rt->handle(), zere::node::shutdown(*n));
        a.reset();
        b.reset();
        rt_a->shutdown();
        rt_b->shutdown();
    }

    MeshPair(const MeshPair&) = delete;
    MeshPair& operator=(const MeshPair&) = delete;

    bool up() const { return error.empty() && a && b; }
};

// The q-quantile of latencies in nanoseconds, in microseconds (0 for none); reorders `v`.
inline double percentile_us(std::vector<uint64_t>& v, double q) {
    if (v.empty()) return 0;
    const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return static_cast<double>(v[k]) / 1000.0;
}

// One echo call of a benchmark's caller loop: its latency in nanoseconds, or the text of what went
// wrong (the call's error, or a reply whose body is not the size of the request's).
inline rt::Task<Result<uint64_t, std::string>> timed_echo(zere::rpc::ZereRpc client, uint64_t target,
                                                          std::string service, Bytes body,
                                                          zere::rpc::CallOptions options) {
    const size_t size = body.size();
    const auto t0 = std::chrono::steady_clock::now();
    auto call = client.call(target, std::move(service), std::move(body), std::move(options));
    auto reply = co_await std::move(call);
    const auto ns = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
    if (!reply) co_return std::unexpected(reply.error().to_string());
    if (reply->body.size() != size) co_return std::unexpected(std::string("echo body of the wrong size"));
    co_return ns;
}

}  // namespace qel::bench
