// Sealed packets through a node's receive loop (socket read, classification, session lookup by session
// id, tag and replay window, direct-route refresh, dispatch to a handler slot) beside a thread doing
// plain recvfrom of the same datagrams, in the same run, for payloads of 64, 1400 and 8108 bytes.
//
// Both sides get the datagrams the same way: the benchmark thread sends a batch of 16 over loopback
// and waits until the receiver has taken all of them, so the send cost and the wake-up of an idle
// receiver are in both figures. The node's packets carry fresh counters: every 1024 packets the peer's
// session is replaced (outside the timed region) and a new ring of packets is sealed.
//
// Prints `RATIO node_receive/sealed/<payload> <node packets per second / recvfrom datagrams per second>`
// (with its FIGURE line, bench/ratio.hpp).

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/random.hpp"
#include "crypto/session.hpp"
#include "platform/net.hpp"
#include "ratio.hpp"
#include "runtime/runtime.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/node.hpp"
#include "zere/receive/receive_loop.hpp"
#include "zere/wire/packet_pool.hpp"
#include "zere/wire/session.hpp"

namespace {

using namespace qel;
using namespace qel::zere;

constexpr size_t kBatch = 16;
constexpr size_t kRing = 1024;
constexpr uint64_t kPeer = 0x5eed;

struct Counting final : node::SubprotocolHandler {
    std::atomic<uint64_t> events{0};
    void handle(const node::InboundEvent&) override { events.fetch_add(1, std::memory_order_release); }
};

void wait_for(const std::atomic<uint64_t>& counter, uint64_t target) {
    while (counter.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

platform::BoundSocket sender_socket() {
    platform::SocketOptions o;
    o.send_buffer_bytes = 4 << 20;
    o.nonblocking = false;
    return std::move(*platform::bind_udp(SocketAddr::loopback_v4(0), o));
}

// (node side, peer side) of one session.
std::pair<crypto::SessionKeys, crypto::SessionKeys> session_keys() {
    std::array<uint8_t, 32> h, k1, k2, rs{};
    random_bytes(h);
    random_bytes(k1);
    random_bytes(k2);
    return {crypto::derive_session_keys(false, h, k1, k2, rs), crypto::derive_session_keys(true, h, k1, k2, rs)};
}

// kRing packets of one event each on subprotocol 0x0A00, payload (framed event) of `payload` bytes.
std::vector<Bytes> seal_ring(PacketPool& pool, size_t payload) {
    const std::vector<Bytes> events = {Bytes(std::vector<uint8_t>(payload - 4, 0x5a))};
    std::vector<Bytes> ring;
    for (size_t i = 0; i < kRing; ++i) ring.push_back(*pool.acquire()->build_subprotocol(0x0A00, i, events, 0, 0x0A00));
    return ring;
}

// A node with one direct peer installed by hand and its receive loop running, plus the peer's side.
struct NodeUnderTest {
    std::shared_ptr<rt::Runtime> runtime;
    std::shared_ptr<node::ZereNode> node;
    std::shared_ptr<Counting> handler = std::make_shared<Counting>();
    std::optional<rt::JoinHandle<void>> loop;
    platform::BoundSocket peer = sender_socket();
    std::shared_ptr<PacketPool> pool;
    std::vector<Bytes> ring;

    explicit NodeUnderTest(size_t payload) {
        runtime = std::move(*rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1}));
        std::array<uint8_t, 32> psk{};
        random_bytes(psk);
        auto config = node::ZereNodeConfig::defaults(SocketAddr::loopback_v4(0), psk);
        config.recv_buffer_size = 4 << 20;
        node = std::move(*node::ZereNode::create(EntityKeypair::generate(), std::move(config), runtime->handle()));
        node->receive()->membership.install(handler);
        new_session(payload);
        auto path = receive::ReceivePath::from_node(*node, node->receive(), nullptr, receive::PingwaveEntry{});
        loop = rt::spawn(runtime->handle(), receive::receive_loop(std::move(path), node->lifecycle()->shutdown()));
    }
    ~NodeUnderTest() {
        node->lifecycle()->shutdown().raise();
        if (loop) (void)loop->join_blocking();
        node.reset();
        runtime->shutdown();
    }

    // A fresh session for the peer, as an installation leaves it, and a ring of packets sealed with it.
    void new_session(size_t payload) {
        auto [mine, theirs] = session_keys();
        auto session = Session::create(mine);
        auto& p = *node->peers();
        peers::PeerInfo info;
        info.path = peers::DirectPath{peer.local};
        info.session = session;
        info.node_id = kPeer;
        if (auto old = p.peers->get(kPeer)) p.session_index->erase(old->session_id());
        p.peers->insert_or_assign(kPeer, info);
        p.addr_index->insert_or_assign(peer.local, kPeer);
        p.session_index->insert_or_assign(session->session_id(), kPeer);
        pool = PacketPool::create(theirs, 8);
        ring = seal_ring(*pool, payload);
    }
};

void send_batch(const platform::BoundSocket& from, const SocketAddr& to, const std::vector<Bytes>& ring, size_t at) {
    for (size_t i = 0; i < kBatch; ++i) {
        const Bytes& d = ring[at + i];
        ::sendto(from.fd.get(), d.data(), d.size(), 0, to.sockaddr_ptr(), to.sockaddr_len());
    }
}

void BM_ReceiveLoopSealed(benchmark::State& st) {
    const size_t payload = static_cast<size_t>(st.range(0));
    NodeUnderTest t(payload);
    const SocketAddr to = t.node->local_addr();
    size_t at = 0;
    uint64_t expected = 0;
    for (auto _ : st) {
        if (at == kRing) {
            st.PauseTiming();
            t.new_session(payload);
            at = 0;
            st.ResumeTiming();
        }
        send_batch(t.peer, to, t.ring, at);
        at += kBatch;
        expected += kBatch;
        wait_for(t.handler->events, expected);
    }
    if (t.node->receive()->counters.sealed_refused.load() != 0) st.SkipWithError("packets refused");
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kBatch));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kBatch * payload));
}

void BM_RawRecvfrom(benchmark::State& st) {
    const size_t payload = static_cast<size_t>(st.range(0));
    // The same datagrams: sealed packets of the same size, sent from a socket of the same kind.
    const auto keys = session_keys();
    auto pool = PacketPool::create(keys.second, 8);
    const std::vector<Bytes> ring = seal_ring(*pool, payload);
    const platform::BoundSocket peer = sender_socket();
    platform::SocketOptions o;
    o.recv_buffer_bytes = 4 << 20;
    o.nonblocking = false;
    auto rx = std::move(*platform::bind_udp(SocketAddr::loopback_v4(0), o));
    std::atomic<uint64_t> got{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::vector<uint8_t> buf(Transport::kRecvRoom);
        while (!stop.load(std::memory_order_relaxed)) {
            const ssize_t n = ::recvfrom(rx.fd.get(), buf.data(), buf.size(), 0, nullptr, nullptr);
            if (n > 0) got.fetch_add(1, std::memory_order_release);
        }
    });
    size_t at = 0;
    uint64_t expected = 0;
    for (auto _ : st) {
        if (at == kRing) at = 0;
        send_batch(peer, rx.local, ring, at);
        at += kBatch;
        expected += kBatch;
        wait_for(got, expected);
    }
    stop = true;
    const uint8_t wake = 0;
    ::sendto(peer.fd.get(), &wake, 1, 0, rx.local.sockaddr_ptr(), rx.local.sockaddr_len());
    reader.join();
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kBatch));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kBatch * payload));
}

BENCHMARK(BM_ReceiveLoopSealed)->Arg(64)->Arg(1400)->Arg(8108)->UseRealTime();
BENCHMARK(BM_RawRecvfrom)->Arg(64)->Arg(1400)->Arg(8108)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    qel::bench::RatioReporter reporter;
    for (const char* size : {"64", "1400", "8108"})
        reporter.compare({std::string("node_receive/sealed/") + size,
                          std::string("BM_ReceiveLoopSealed/") + size + "/real_time",
                          std::string("BM_RawRecvfrom/") + size + "/real_time", "packets/s"});
    return qel::bench::run_with(argc, argv, reporter, [] {});
}
