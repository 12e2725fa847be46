// Ends by printing one FIGURE and one RATIO line per comparison (bench/ratio.hpp), which `make bench`
// gathers into its summary table.
// Mesh streams beside their references in the same run.
//
// Stream goodput: events of 64, 1400 and 8104 bytes over one reliable stream between two started
// nodes on 127.0.0.1 (send_with_retry on one side, poll_shard on the other, credit flowing back),
// beside the raw path of the same payloads: build + seal + sendto, then recvfrom + open + parse, of
// packets carrying as many events as the stream packs into one packet, over one loopback UDP pair.
// Blob fetch: a 16 MiB chunk fetched from the peer's in-memory store, beside BLAKE3 of 16 MiB (what
// the fetch has to do at least once on the holder's side), and beside copies of the same size over one
// loopback TCP connection (`/tcp`) and over one kept TLS 1.3 connection (`/tls`: ChaCha20-Poly1305, the
// mesh's cipher family; `/tls_aes`: AES-256-GCM), the encrypted link a user would choose instead.
// Ratios: stream goodput / raw path (bytes/s) per event size; fetch / BLAKE3 and / each copy; beside each
// rate, the processor time per byte, ours and the reference's (<name>/cpu): of the whole process, for
// the stream goodput without the benchmark's own thread, which spins polling the receiver's shard.

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/random.hpp"
#include "crypto/blake3.hpp"
#include "crypto/session.hpp"
#include "loopback.hpp"
#include "platform/net.hpp"
#include "ratio.hpp"
#include "runtime/runtime.hpp"
#include "stream_goodput.hpp"
#include "tls.hpp"
#include "zere/blob/chunk_source.hpp"
#include "zere/blob/node_link.hpp"
#include "zere/connect/connect.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/inbound/poll.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/receive/dispatcher.hpp"
#include "zere/streams/send.hpp"
#include "zere/wire/packet_pool.hpp"
#include "zere/wire/protocol.hpp"
#include "zere/wire/session.hpp"

using namespace qel;
using namespace qel::zere;

namespace {

constexpr uint64_t kStream = 0x5151;
// The bytes one iteration moves for an event size: enough packets to take a measurable time, few
// enough to keep every run within seconds.
// The 8104-byte case moves 256 MiB per iteration: the long transfer, byte count checked at the end.
size_t iteration_bytes(size_t len) {
    return len >= 8000 ? (size_t{256} << 20) : len >= 1000 ? (size_t{8} << 20) : (size_t{2} << 20);
}

struct NodePair {
    std::shared_ptr<rt::Runtime> runtime;
    std::shared_ptr<node::ZereNode> a, b;
    bool ok = false;

    NodePair() {
        runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
        std::array<uint8_t, 32> psk{};
        random_bytes(psk);
        auto make = [&]() -> std::shared_ptr<node::ZereNode> {
            // The default 256 KiB socket receive buffer holds about 32 full datagrams, just the 256 KiB
            // window of the stream below: a burst beside any other traffic overflows it and the reliable
            // stream halves its congestion window. The raw path gets 4 MiB buffers too.
            auto config = node::ZereNodeConfig::defaults(SocketAddr::loopback_v4(0), psk);
            config.recv_buffer_size = 4u << 20;
            auto made = node::ZereNode::create(EntityKeypair::generate(), config, runtime->handle());
            return made ? std::move(*made) : nullptr;
        };
        a = make();
        b = make();
        if (!a || !b) return;
        std::array<uint8_t, 32> key{};
        auto pk = b->static_keypair().public_key();
        std::copy(pk.begin(), pk.end(), key.begin());
        auto accepted = rt::spawn(runtime->handle(), connect::accept(*b, a->node_id()));
        auto connected = rt::block_on(runtime->handle(), connect::connect(*a, b->local_addr(), key, b->node_id()));
        auto from = accepted.join_blocking();
        if (!connected || !*connected || !from || !*from) return;
        node::start_arc(a);
        node::start_arc(b);
        ok = true;
    }
    ~NodePair() {
        for (auto* n : {&a, &b})
            if (*n) (void)rt::block_on(runtime->handle(), node::shutdown(**n));
        a.reset();
        b.reset();
        runtime->shutdown();
    }
};

void set_rates(benchmark::State& st, size_t events, size_t len, size_t packets, const bench::CpuPerByte& cpu) {
    cpu.report(st, static_cast<double>(events * len));
    st.SetItemsProcessed(static_cast<int64_t>(events));
    st.SetBytesProcessed(static_cast<int64_t>(events * len));
    st.counters["packets_per_second"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}

void BM_StreamGoodput(benchmark::State& st) {
    const size_t len = static_cast<size_t>(st.range(0));
    const size_t per_packet = bench::events_per_packet(len);
    NodePair p;
    if (!p.ok) {
        st.SkipWithError("nodes did not connect");
        return;
    }
    const bench::CpuPerByte cpu(/*without_caller=*/true);  // the caller polls, spinning
    const size_t events =
        bench::run_stream_goodput(st, *p.runtime, *p.a, *p.b, kStream, len, iteration_bytes(len) / len);
    set_rates(st, events, len, (events + per_packet - 1) / per_packet, cpu);
}

std::pair<crypto::SessionKeys, crypto::SessionKeys> keys() {
    std::array<uint8_t, 32> h, k1, k2, rs{};
    random_bytes(h);
    random_bytes(k1);
    random_bytes(k2);
    return {crypto::derive_session_keys(true, h, k1, k2, rs), crypto::derive_session_keys(false, h, k1, k2, rs)};
}

// The raw path of the same payloads: one packet per round (as many events as the stream packs),
// built, sealed and sent, then received, opened and its events parsed (accept_packet parses them).
void BM_RawPath(benchmark::State& st) {
    const size_t len = static_cast<size_t>(st.range(0));
    const size_t per_packet = bench::events_per_packet(len);
    platform::SocketOptions o;
    o.recv_buffer_bytes = 4 << 20;
    o.send_buffer_bytes = 4 << 20;
    o.nonblocking = false;
    auto a = std::move(*platform::bind_udp(SocketAddr::loopback_v4(0), o));
    auto b = std::move(*platform::bind_udp(SocketAddr::loopback_v4(0), o));
    auto [tx, rx] = keys();
    auto pool = PacketPool::create(tx, 64);
    auto session = Session::create(rx, 1);
    const std::vector<Bytes> evs(per_packet, Bytes(std::vector<uint8_t>(len, 0x5a)));
    uint64_t seq = 0;
    size_t events = 0;
    const bench::CpuPerByte cpu;
    for (auto _ : st) {
        Bytes packet = *pool->acquire()->build(kStream, seq++, evs, 0);
        ::sendto(a.fd.get(), packet.data(), packet.size(), 0, b.local.sockaddr_ptr(), b.local.sockaddr_len());
        std::vector<uint8_t> in(8192);
        const ssize_t got = ::recv(b.fd.get(), in.data(), in.size(), 0);
        if (got <= 0) {
            st.SkipWithError("recv failed");
            return;
        }
        in.resize(static_cast<size_t>(got));
        auto parsed = QelHeader::parse(Bytes(std::move(in)), a.local);
        auto opened = session->accept_packet(*parsed);
        if (!opened) {
            st.SkipWithError("packet refused");
            return;
        }
        if (opened->events.size() != per_packet) {
            st.SkipWithError("events lost");
            return;
        }
        benchmark::DoNotOptimize(opened);
        events += per_packet;
    }
    set_rates(st, events, len, static_cast<size_t>(st.iterations()), cpu);
}

void BM_BlobFetch16MiB(benchmark::State& st) {
    NodePair p;
    if (!p.ok) {
        st.SkipWithError("nodes did not connect");
        return;
    }
    auto store = std::make_shared<blob::MemoryChunkStore>();
    blob::serve_blob_transfer(*p.a, store);
    blob::serve_blob_transfer(*p.b, std::make_shared<blob::MemoryChunkStore>());
    std::vector<uint8_t> data(blob::kMaxChunkLen);
    random_bytes(data);
    const auto hash = store->put(Bytes(std::move(data)));
    auto fetch = [&]() -> bool {
        auto r = rt::block_on(p.runtime->handle(), blob::fetch_blob(*p.b, hash, p.a->node_id()));
        if (!r || !*r || (*r)->size() != blob::kMaxChunkLen) {
            st.SkipWithError(r && !*r ? r->error().to_string().c_str() : "fetch failed");
            return false;
        }
        return true;
    };
    // One fetch before the timed ones, as the reference hashes a buffer already written: the first
    // fetch of a process writes into memory the process never touched, and on a virtual machine the
    // first touch of such memory costs the host's backing of it (about 5 ms per 2 MiB measured here,
    // against 0.06 ms once backed), which would make three timed fetches measure the hypervisor.
    if (!fetch()) return;
    const bench::CpuPerByte cpu;
    for (auto _ : st) {
        if (!fetch()) return;
    }
    cpu.report(st, static_cast<double>(st.iterations() * blob::kMaxChunkLen));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * blob::kMaxChunkLen));
}

void BM_Blake3_16MiB(benchmark::State& st) {
    std::vector<uint8_t> data(blob::kMaxChunkLen);
    random_bytes(data);
    const bench::CpuPerByte cpu;
    for (auto _ : st) benchmark::DoNotOptimize(crypto::blake3_hash(std::span<const uint8_t>(data)));
    cpu.report(st, static_cast<double>(st.iterations() * blob::kMaxChunkLen));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * blob::kMaxChunkLen));
}

// The same 16 MiB copied over one loopback TCP connection, and over one kept TLS 1.3 connection with
// the cipher suite named: what the fetch moves, unsealed and sealed as a user's link would.
const std::vector<uint8_t>& copy_data() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(blob::kMaxChunkLen);
        random_bytes(d);
        return d;
    }();
    return data;
}
void BM_TcpCopy16MiB(benchmark::State& st) {
    bench::LoopbackTcp tcp;
    bench::run_copies(st, tcp, copy_data());
}
void BM_TlsCopy16MiB(benchmark::State& st, const char* suite) {
    bench::LoopbackTls tls(suite);
    bench::run_copies(st, tls, copy_data());
}
// The TLS copy (ChaCha20-Poly1305) with one BLAKE3 pass over the received bytes, as a fetch hashes.
void BM_TlsHashCopy16MiB(benchmark::State& st) {
    bench::LoopbackTls tls(bench::kTlsChaCha20Poly1305);
    bench::run_copies(st, tls, copy_data(), /*hash=*/true);
}

// The processor-time targets against the TLS copies: none against OpenSSL's first choice.
double cpu_target(std::string_view copy) {
    if (copy == "tls_hash") return 1 / 1.2;
    if (copy == "tls") return 0.55;
    return 0;
}

}  // namespace

BENCHMARK(BM_StreamGoodput)->Arg(64)->Arg(1400)->Arg(8104)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawPath)->Arg(64)->Arg(1400)->Arg(8104)->MinTime(0.5);
BENCHMARK(BM_BlobFetch16MiB)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Blake3_16MiB)->MinTime(0.5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpCopy16MiB)->MinTime(0.5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TlsCopy16MiB, aes256gcm, bench::kTlsAes256Gcm)
    ->MinTime(0.5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TlsCopy16MiB, chacha20poly1305, bench::kTlsChaCha20Poly1305)
    ->MinTime(0.5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TlsHashCopy16MiB)->MinTime(0.5)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    qel::bench::RatioReporter reporter;
    for (const char* size : {"64", "1400", "8104"}) {
        const std::string s = std::string("/") + size;
        reporter.compare({"streams/goodput" + s, "BM_StreamGoodput" + s + "/iterations:3/real_time",
                          "BM_RawPath" + s + "/min_time:0.500", "bytes/s", "bytes_per_second", 0, true});
        reporter.compare({"streams/packets" + s, "BM_StreamGoodput" + s + "/iterations:3/real_time",
                          "BM_RawPath" + s + "/min_time:0.500", "packets/s", "packets_per_second"});
    }
    reporter.compare({"streams/blob_fetch_16MiB", "BM_BlobFetch16MiB/iterations:3/real_time",
                      "BM_Blake3_16MiB/min_time:0.500", "bytes/s", "bytes_per_second", 0, true});
    const std::string fetch = "BM_BlobFetch16MiB/iterations:3/real_time";
    reporter.compare({"streams/blob_fetch_16MiB/tcp", fetch, "BM_TcpCopy16MiB/min_time:0.500/real_time", "bytes/s",
                      "bytes_per_second", 0, true});
    // Against the encrypted copies: with the mesh's cipher family (ChaCha20-Poly1305), plain and with
    // the hash a fetch must take (processor time per byte: at most 1.2 times the hashing copy's, at
    // least 0.55 of the plain copy's), and with OpenSSL's first choice.
    const std::pair<const char*, const char*> tls[] = {
        {"tls", "BM_TlsCopy16MiB/chacha20poly1305/min_time:0.500/real_time"},
        {"tls_hash", "BM_TlsHashCopy16MiB/min_time:0.500/real_time"},
        {"tls_aes", "BM_TlsCopy16MiB/aes256gcm/min_time:0.500/real_time"}};
    for (auto [c, ref] : tls)
        reporter.compare({std::string("streams/blob_fetch_16MiB/") + c, fetch, ref, "bytes/s", "bytes_per_second"});
    return qel::bench::run_with(argc, argv, reporter, [&] {
        for (auto [c, ref] : tls)
            qel::bench::print_ratio(std::string("streams/blob_fetch_16MiB/cpu_") + c,
                                    reporter.value(fetch, "cpu_ns_per_byte"), reporter.value(ref, "cpu_ns_per_byte"),
                                    "cpu-ns/B", cpu_target(c), /*cost=*/true);
    });
}
