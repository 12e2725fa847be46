// Ends by printing one FIGURE and one RATIO line per comparison (bench/ratio.hpp), which `make bench`
// gathers into its summary table.
// Relaying beside its references in the same run.
//
// Relayed goodput: events of 1400 and 8104 bytes over one reliable stream from A to B, where A and B
// each know only C and reach each other through a routed handshake via C (every packet goes A -> C ->
// B inside a route header, and the acknowledgements back), beside the same transfer between two nodes
// connected directly.
// Relay-hop open: RelayHopPacket::open (tag, constant-time compare, replay window) of datagrams with
// 64 and 1400 payload bytes, beside keyed BLAKE2s-256 of the same bytes the tag covers.
// Ratios: relayed / direct (bytes/s) per event size, with the processor time per byte of the nodes
// (every thread but the benchmark's own, which spins polling) beside each (<name>/cpu); opens / keyed
// hashes (per second) per size.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/random.hpp"
#include "crypto/blake2s.hpp"
#include "ratio.hpp"
#include "runtime/runtime.hpp"
#include "stream_goodput.hpp"
#include "zere/connect/connect.hpp"
#include "zere/connect/routed_handshake.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/inbound/poll.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/receive/dispatcher.hpp"
#include "zere/relay/relay_hop.hpp"
#include "zere/streams/send.hpp"

using namespace qel;
using namespace qel::zere;

namespace {

constexpr uint64_t kStream = 0x5252;
size_t iteration_bytes(size_t len) { return len >= 8000 ? (size_t{16} << 20) : (size_t{8} << 20); }

std::array<uint8_t, 32> static_key(const node::ZereNode& n) {
    std::array<uint8_t, 32> k{};
    auto pk = n.static_keypair().public_key();
    std::copy(pk.begin(), pk.end(), k.begin());
    return k;
}

// A and B joined directly, or each joined to C only and then through C.
struct Mesh {
    std::shared_ptr<rt::Runtime> runtime;
    std::shared_ptr<node::ZereNode> a, b, c;
    bool ok = false;

    explicit Mesh(bool relayed) {
        runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
        std::array<uint8_t, 32> psk{};
        random_bytes(psk);
        auto make = [&]() -> std::shared_ptr<node::ZereNode> {
            auto made = node::ZereNode::create(EntityKeypair::generate(),
                                               node::ZereNodeConfig::defaults(SocketAddr::loopback_v4(0), psk),
                                               runtime->handle());
            return made ? std::move(*made) : nullptr;
        };
        auto pair =
            [&](const std::shared_ptr<node::ZereNode>& acceptor, const std::shared_ptr<node::ZereNode>& initiator) {
            auto accepted = rt::spawn(runtime->handle(), connect::accept(*acceptor, initiator->node_id()));
            auto connected = rt::block_on(
                runtime->handle(),
                connect::connect(*initiator, acceptor->local_addr(), static_key(*acceptor), acceptor->node_id()));
            auto from = accepted.join_blocking();
            return connected && *connected && from && *from;
        };
        a = make();
        b = make();
        if (!a || !b) return;
        if (!relayed) {
            if (!pair(b, a)) return;
            node::start_arc(a);
            node::start_arc(b);
            ok = true;
            return;
        }
        c = make();
        if (!c || !pair(c, a) || !pair(c, b)) return;
        for (auto* n : {&a, &b, &c}) node::start_arc(*n);
        auto joined = rt::block_on(
            runtime->handle(), connect::connect_via_with_retries(*a, c->local_addr(), static_key(*b), b->node_id()));
        ok = joined && *joined;
    }
    ~Mesh() {
        for (auto* n : {&a, &b, &c})
            if (*n) (void)rt::block_on(runtime->handle(), node::shutdown(**n));
        a.reset();
        b.reset();
        c.reset();
        runtime->shutdown();
    }
};

void goodput(benchmark::State& st, bool relayed) {
    const size_t len = static_cast<size_t>(st.range(0));
    Mesh m(relayed);
    if (!m.ok) {
        st.SkipWithError("nodes did not connect");
        return;
    }
    const bench::CpuPerByte cpu(/*without_caller=*/true);  // the caller polls, spinning
    const size_t events =
        bench::run_stream_goodput(st, *m.runtime, *m.a, *m.b, kStream, len, iteration_bytes(len) / len);
    cpu.report(st, static_cast<double>(events * len));
    st.SetItemsProcessed(static_cast<int64_t>(events));
    st.SetBytesProcessed(static_cast<int64_t>(events * len));
}

void BM_RelayedGoodput(benchmark::State& st) { goodput(st, true); }
void BM_DirectGoodput(benchmark::State& st) { goodput(st, false); }

void BM_RelayHopOpen(benchmark::State& st) {
    const size_t len = static_cast<size_t>(st.range(0));
    std::array<uint8_t, 32> key{};
    random_bytes(key);
    std::vector<uint8_t> payload(len, 0x33);
    const auto header = relay::RouteHeader::fresh(7, 9).encode();
    // Datagrams prepared up front, one counter each, so the window accepts every open.
    constexpr size_t kRing = 4096;
    std::vector<Bytes> ring;
    ring.reserve(kRing);
    uint64_t counter = 0;
    relay::RelayHopWindow window;
    size_t i = 0, opened = 0;
    for (auto _ : st) {
        if (i == ring.size()) {
            st.PauseTiming();
            ring.clear();
            for (size_t k = 0; k < kRing; ++k)
                ring.push_back(relay::RelayHopPacket::seal(key, 1, counter++, header, payload));
            i = 0;
            st.ResumeTiming();
        }
        auto o = relay::RelayHopPacket::open(key, window, ring[i++].span());
        opened += o.has_value();
        benchmark::DoNotOptimize(o);
    }
    if (opened != static_cast<size_t>(st.iterations())) st.SkipWithError("an open failed");
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

void BM_KeyedBlake2s(benchmark::State& st) {
    // The bytes the tag covers: domain, hop id, counter, route header, payload.
    const size_t len = relay::kRelayHopDomain.size() + 16 + relay::kRouteHeaderLen + static_cast<size_t>(st.range(0));
    std::array<uint8_t, 32> key{};
    random_bytes(key);
    std::vector<uint8_t> msg(len, 0x44);
    for (auto _ : st) {
        auto d = crypto::keyed_blake2s_256(key, msg);
        benchmark::DoNotOptimize(d);
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

}  // namespace

BENCHMARK(BM_RelayedGoodput)->Arg(1400)->Arg(8104)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectGoodput)->Arg(1400)->Arg(8104)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayHopOpen)->Arg(64)->Arg(1400)->MinTime(0.5);
BENCHMARK(BM_KeyedBlake2s)->Arg(64)->Arg(1400)->MinTime(0.5);

int main(int argc, char** argv) {
    qel::bench::RatioReporter reporter;
    for (const char* size : {"1400", "8104"}) {
        const std::string s = std::string("/") + size;
        reporter.compare({"relay/goodput" + s, "BM_RelayedGoodput" + s + "/iterations:3/real_time",
                          "BM_DirectGoodput" + s + "/iterations:3/real_time", "bytes/s", "bytes_per_second", 0, true});
    }
    for (const char* size : {"64", "1400"}) {
        const std::string s = std::string("/") + size;
        reporter.compare({"relay/hop_open" + s, "BM_RelayHopOpen" + s + "/min_time:0.500",
                          "BM_KeyedBlake2s" + s + "/min_time:0.500", "ops/s"});
    }
    return qel::bench::run_with(argc, argv, reporter, [] {});
}
