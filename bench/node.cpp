// Mesh node hot paths beside their references in the same run.
//
// Direct handshakes: a full connect/accept between two nodes on 127.0.0.1 (both Noise messages over
// the nodes' sockets, key derivation, session installation and bring-up), beside the seven X25519
// operations one such handshake needs (initiator ephemeral, responder ephemeral and the responder's
// static public key: 3 fixed-base; es twice and ee twice: 4 variable-base). Prints
// `RATIO node/direct_handshake <handshakes per second / X25519 sets per second>`, both in wall time.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <memory>

#include "base/random.hpp"
#include "ratio.hpp"
#include "runtime/runtime.hpp"
#include "zere/connect/connect.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/node.hpp"

using namespace qel;
using namespace qel::zere;

namespace {

struct NodePair {
    std::shared_ptr<rt::Runtime> runtime;
    std::shared_ptr<node::ZereNode> a, b;
    std::array<uint8_t, 32> a_key{};

    NodePair() {
        runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
        std::array<uint8_t, 32> psk{};
        random_bytes(psk);
        auto make = [&] {
            auto cfg = node::ZereNodeConfig::defaults(SocketAddr::loopback_v4(0), psk);
            cfg.handshake_retries = 1;
            return *node::ZereNode::create(EntityKeypair::generate(), std::move(cfg), runtime->handle());
        };
        a = make();
        b = make();
        auto pub = a->static_keypair().public_key();
        std::copy(pub.begin(), pub.end(), a_key.begin());
    }
    ~NodePair() {
        a.reset();
        b.reset();
        runtime->shutdown();
    }
};

void BM_DirectHandshake(benchmark::State& st) {
    NodePair p;
    const auto ca = connect::ConnectContext::from_node(*p.a);
    const auto cb = connect::ConnectContext::from_node(*p.b);
    for (auto _ : st) {
        auto accepting = rt::spawn(*p.runtime, connect::accept(ca, p.b->node_id()));
        auto connected = rt::block_on(*p.runtime, connect::connect(cb, p.a->local_addr(), p.a_key, p.a->node_id()));
        auto accepted = accepting.join_blocking();
        if (!connected || !*connected || !accepted || !*accepted) {
            st.SkipWithError("handshake failed");
            break;
        }
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}
BENCHMARK(BM_DirectHandshake)->UseRealTime();

// The X25519 work of one handshake: 3 fixed-base and 4 variable-base scalar multiplications.
void BM_X25519HandshakeSet(benchmark::State& st) {
    std::array<uint8_t, 32> sk[3], pk[3], out{};
    for (int i = 0; i < 3; ++i) {
        random_bytes(sk[i]);
        crypto_scalarmult_base(pk[i].data(), sk[i].data());
    }
    for (auto _ : st) {
        for (int i = 0; i < 3; ++i) benchmark::DoNotOptimize(crypto_scalarmult_base(pk[i].data(), sk[i].data()));
        benchmark::DoNotOptimize(crypto_scalarmult(out.data(), sk[0].data(), pk[2].data()));
        benchmark::DoNotOptimize(crypto_scalarmult(out.data(), sk[2].data(), pk[0].data()));
        benchmark::DoNotOptimize(crypto_scalarmult(out.data(), sk[0].data(), pk[1].data()));
        benchmark::DoNotOptimize(crypto_scalarmult(out.data(), sk[1].data(), pk[0].data()));
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}
BENCHMARK(BM_X25519HandshakeSet)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    qel::bench::RatioReporter reporter;
    reporter.compare(
        {"node/direct_handshake", "BM_DirectHandshake/real_time", "BM_X25519HandshakeSet/real_time", "handshakes/s"});
    return qel::bench::run_with(argc, argv, reporter, [] {});
}
