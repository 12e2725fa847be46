#pragma once
// Two mesh nodes on 127.0.0.1 for the RPC benchmarks: each on its own runtime, with a direct session
// between them and each one's entity bound at the other (as a verified announcement would bind it).
// Node `a` calls, node `b` serves; the benchmark registers its services on `b` itself.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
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

// `n` bytes that do not compress, the same for the same seed (splitmix64).
inline std::vector<uint8_t> content(size_t n, uint64_t seed) {
    std::vector<uint8_t> v(n);
    uint64_t x = seed;
    for (size_t i = 0; i < n; i += 8) {
        x += 0x9E3779B97F4A7C15ull;
        uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        std::memcpy(v.data() + i, &z, std::min<size_t>(8, n - i));
    }
    return v;
}

// Links two built nodes, each on its own runtime: b accepts a's direct handshake (both sides must
// report success), both start, and each binds the other's entity as a verified announcement would.
// Empty on success, else what failed.
inline std::string link_pair(rt::Runtime& rt_a, const std::shared_ptr<zere::node::ZereNode>& a, rt::Runtime& rt_b,
                             const std::shared_ptr<zere::node::ZereNode>& b) {
    using namespace qel::zere;
    std::array<uint8_t, 32> key{};
    const auto pk = b->static_keypair().public_key();
    std::copy(pk.begin(), pk.end(), key.begin());
    auto accepted = rt::spawn(rt_b.handle(), connect::accept(*b, a->node_id()));
    auto connected = rt::block_on(rt_a.handle(), connect::connect(*a, b->local_addr(), key, b->node_id()));
    auto from = accepted.join_blocking();
    if (!connected || !*connected || !from || !*from) return "handshake failed";
    node::start_arc(a);
    node::start_arc(b);
    for (auto [on, of] : {std::pair{a, b}, std::pair{b, a}}) {
        const auto bound = peers::bind_peer_entity(*on->peers(), of->node_id(), of->identity().entity_id());
        if (bound != peers::EntityBinding::Bound && bound != peers::EntityBinding::AlreadyBound)
            return "entity binding refused";
    }
    return {};
}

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
            auto made =
                node::ZereNode::create(EntityKeypair::generate(),
                                       node::ZereNodeConfig::defaults(SocketAddr::loopback_v4(0), psk), rt->handle());
            if (!made) error = "node: " + made.error().to_string();
            return made ? std::move(*made) : nullptr;
        };
        a = make(rt_a);
        b = make(rt_b);
        if (!a || !b) return;

        error = link_pair(*rt_a, a, *rt_b, b);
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

// What the callers of a round recorded: every call's latency in nanoseconds, whether any caller
// failed (how many, and the first one's error).
struct EchoSample {
    std::vector<uint64_t> latencies_ns;
    bool failed = false;
    size_t failed_callers = 0;
    std::string error;

    // Adds one caller's record.
    void merge(EchoSample&& o) {
        latencies_ns.insert(latencies_ns.end(), o.latencies_ns.begin(), o.latencies_ns.end());
        if (!o.failed) return;
        failed_callers += o.failed_callers != 0 ? o.failed_callers : 1;
        if (!failed) {
            failed = true;
            error = std::move(o.error);
        }
    }
};

// One closed-loop caller: echo calls one at a time until `end`, each with the options `options_for()`
// makes, recording each call's latency; a call that fails or echoes the wrong size ends it.
template <class OptionsFor>
rt::Task<EchoSample> echo_caller(zere::rpc::ZereRpc client, uint64_t target, std::string service, Bytes body,
                                 std::chrono::steady_clock::time_point end, OptionsFor options_for) {
    EchoSample out;
    out.latencies_ns.reserve(1 << 14);
    while (std::chrono::steady_clock::now() < end) {
        const size_t size = body.size();
        const auto t0 = std::chrono::steady_clock::now();
        auto call = client.call(target, service, body, options_for());
        auto reply = co_await std::move(call);
        const auto ns = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
        if (!reply || reply->body.size() != size) {
            out.failed = true;
            out.error = reply ? std::string("echo body of the wrong size") : reply.error().to_string();
            co_return out;
        }
        out.latencies_ns.push_back(ns);
    }
    co_return out;
}

// `callers` echo callers on `runtime` for `length`, their records merged.
template <class OptionsFor>
EchoSample echo_round(const rt::RuntimeHandle& runtime, const zere::rpc::ZereRpc& client, uint64_t target,
                      const std::string& service, const Bytes& body, size_t callers,
                      std::chrono::steady_clock::duration length, OptionsFor options_for) {
    const auto end = std::chrono::steady_clock::now() + length;
    std::vector<rt::JoinHandle<EchoSample>> running;
    running.reserve(callers);
    for (size_t i = 0; i < callers; ++i)
        running.push_back(rt::spawn(runtime, echo_caller(client, target, service, body, end, options_for)));
    EchoSample all;
    for (auto& h : running) {
        auto r = h.join_blocking();
        if (!r) {
            EchoSample lost;
            lost.failed = true;
            lost.error = "caller task ended abnormally";
            all.merge(std::move(lost));
            continue;
        }
        all.merge(std::move(*r));
    }
    return all;
}

// The one instance of a benchmark program's fixture, made on first use and kept across its runs;
// the program resets the slot to end it before exit.
template <class T>
std::unique_ptr<T>& fixture_slot() {
    static std::unique_ptr<T> instance;
    return instance;
}
template <class T>
T& fixture() {
    auto& slot = fixture_slot<T>();
    if (!slot) slot = std::make_unique<T>();
    return *slot;
}

}  // namespace qel::bench
