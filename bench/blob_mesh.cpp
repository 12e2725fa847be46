// The mesh blob adapter: a 64 MiB blob read whole by a node that lacks it, from one holder and from
// two, beside a plain TCP copy of the same bytes over 127.0.0.1 (one connection, 1 MiB writes into one
// buffer) and a TLS 1.3 copy over one kept connection (AES-256-GCM and ChaCha20-Poly1305, the
// mesh's cipher family: the encrypted reference, `<name>/tls*`); and 4 MiB chunk puts and reads on a persistent adapter
// beside write + fdatasync and pread of the same bytes; beside each read, the processor time per byte of the whole
// process, ours and the reference's (<name>/cpu), and the fetch's against the floor of its own work: seal, open and
// BLAKE3 of the same bytes in one thread (BM_SealOpenHashFloor). Ends by printing one FIGURE and one RATIO line per
// comparison (bench/ratio.hpp).

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>

#include "crypto/aead.hpp"
#include "crypto/blake3.hpp"
#include "dataforts/chunking.hpp"
#include "dataforts/zere_adapter.hpp"
#include "loopback.hpp"
#include "mesh_pair.hpp"
#include "ratio.hpp"
#include "runtime/runtime.hpp"
#include "tls.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"

namespace {

using namespace qel;
using namespace qel::dataforts;
using qel::bench::content;

constexpr size_t kBlobBytes = 64u << 20;
constexpr size_t kChunkBytes = 4u << 20;

// Three nodes: B reads; A and C hold the blob. Each node runs on its own runtime, with a 4 MiB socket
// receive buffer, about what the TCP reference's buffer grows to: the 16 chunk streams of a fetch run
// at once, and the default 256 KiB (some 30 full datagrams) overflows under them, so that about one
// datagram in six was lost on loopback and every stream backed off.
struct Mesh {
    std::array<std::shared_ptr<rt::Runtime>, 3> rts;
    std::array<std::shared_ptr<zere::node::ZereNode>, 3> nodes;  // A, B, C
    std::shared_ptr<ZereBlobAdapter> holder_a, holder_c;
    BlobRef ref;
    std::string error;

    Mesh() {
        for (size_t i = 0; i < 3; ++i) {
            bench::BlobNode made(static_cast<uint8_t>(0x60 + i), 9, 4u << 20);
            rts[i] = made.rt;
            nodes[i] = made.node;
            if (!made.error.empty()) {
                error = made.error;
                return;
            }
        }
        // B connects to A and to C.
        for (size_t holder : {size_t{0}, size_t{2}}) {
            bench::BlobNode from, to;
            from.rt = rts[1];
            from.node = nodes[1];
            to.rt = rts[holder];
            to.node = nodes[holder];
            if (!bench::handshake(from, to)) {
                error = "handshake failed";
                return;
            }
        }
        for (auto& n : nodes) zere::node::start(*n);
        const auto data = content(kBlobBytes, 1);
        auto cut = chunk_payload_fixed(data);
        std::vector<ManifestChunk> chunks;
        for (const auto& c : cut->chunks) chunks.push_back({c.hash, c.size});
        ref = *BlobRef::manifest("mesh://bench", std::move(chunks), data.size());
        holder_a = ZereBlobAdapter::create(redex::Redex::create(), "a");
        holder_c = ZereBlobAdapter::create(redex::Redex::create(), "c");
        holder_a->attach(*nodes[0]);
        holder_c->attach(*nodes[2]);
        for (auto* h : {&holder_a, &holder_c}) {
            auto stored = rt::block_on(rts[0]->handle(), (*h)->store(ref, Bytes::copy_from(data)));
            if (!stored || !*stored) error = "store failed";
        }
    }
    ~Mesh() {
        for (size_t i = 0; i < 3; ++i)
            if (nodes[i]) (void)rt::block_on(rts[i]->handle(), zere::node::shutdown(*nodes[i]));
        holder_a.reset();
        holder_c.reset();
        for (auto& n : nodes) n.reset();
        for (auto& r : rts)
            if (r) r->shutdown();
    }
};

Mesh& mesh() {
    static Mesh* m = new Mesh();
    return *m;
}

void mesh_fetch(benchmark::State& state, bool two_holders) {
    Mesh& m = mesh();
    if (!m.error.empty()) {
        state.SkipWithError(m.error.c_str());
        return;
    }
    ReadOptions opts;
    opts.holders = {m.nodes[0]->node_id()};
    if (two_holders) opts.holders.push_back(m.nodes[2]->node_id());
    opts.cache_remote = false;  // every iteration reads from the holders again
    const bench::CpuPerByte cpu;
    for (auto _ : state) {
        auto reader = ZereBlobAdapter::create(redex::Redex::create(), "b");
        reader->attach(*m.nodes[1]);
        auto got = rt::block_on(m.rts[1]->handle(), reader->fetch(m.ref, opts));
        if (!got || !*got || (*got)->size() != kBlobBytes) {
            state.SkipWithError("mesh fetch failed");
            return;
        }
    }
    cpu.report(state, static_cast<double>(state.iterations() * kBlobBytes));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlobBytes);
}

void BM_MeshFetch64MiB(benchmark::State& state) { mesh_fetch(state, false); }
void BM_MeshFetch64MiBTwoHolders(benchmark::State& state) { mesh_fetch(state, true); }
BENCHMARK(BM_MeshFetch64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_MeshFetch64MiBTwoHolders)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The reference: the same bytes over one loopback TCP connection, 1 MiB writes, read into one buffer.
void BM_TcpCopy64MiB(benchmark::State& state) {
    static const std::vector<uint8_t> data = content(kBlobBytes, 1);
    bench::LoopbackTcp tcp;
    bench::run_copies(state, tcp, data);
}
// The encrypted reference: the same bytes over one kept TLS 1.3 connection, with the cipher suite named.
void BM_TlsCopy64MiB(benchmark::State& state, const char* suite) {
    static const std::vector<uint8_t> data = content(kBlobBytes, 1);
    bench::LoopbackTls tls(suite);
    bench::run_copies(state, tls, data);
}
BENCHMARK_CAPTURE(BM_TlsCopy64MiB, aes256gcm, bench::kTlsAes256Gcm)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_TlsCopy64MiB, chacha20poly1305, bench::kTlsChaCha20Poly1305)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_TcpCopy64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
// The TLS copy (ChaCha20-Poly1305) with one BLAKE3 pass over the received bytes: the least a
// content-addressed fetch does, which the plain copy leaves out.
void BM_TlsHashCopy64MiB(benchmark::State& state) {
    static const std::vector<uint8_t> data = content(kBlobBytes, 1);
    bench::LoopbackTls tls(bench::kTlsChaCha20Poly1305);
    bench::run_copies(state, tls, data, /*hash=*/true);
}
BENCHMARK(BM_TlsHashCopy64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The floor of a fetch's own work per byte on this machine, in one thread: each 4 MiB chunk sealed in
// frames of 8000 bytes (a fresh nonce each, a packet header's worth of associated data), each frame
// opened into its place in the destination, and the chunk's BLAKE3 verified there. Counter
// cpu_ns_per_byte: the thread's processor time per byte (the kernel's copies are not in it).
void BM_SealOpenHashFloor(benchmark::State& state) {
    constexpr size_t kFrame = 8000;
    static const std::vector<uint8_t> data = content(kBlobBytes, 1);
    std::vector<uint8_t> dest(kBlobBytes);
    std::vector<uint8_t> packet(kFrame);
    std::array<uint8_t, crypto::kAeadKeyLen> key{};
    key.fill(0x42);
    std::array<uint8_t, 24> aad{};
    std::array<uint8_t, crypto::kAeadTagLen> tag{};
    std::array<uint8_t, crypto::kAeadNonceLen> nonce{};
    uint64_t counter = 0;
    crypto::aead_prepare();
    const double cpu0 = bench::thread_cpu_seconds();
    for (auto _ : state) {
        for (size_t chunk = 0; chunk < kBlobBytes; chunk += kChunkBytes) {
            for (size_t at = chunk; at < chunk + kChunkBytes; at += kFrame) {
                const size_t n = std::min(kFrame, chunk + kChunkBytes - at);
                ++counter;
                std::memcpy(nonce.data() + 4, &counter, sizeof counter);
                bool ok = crypto::aead_seal(key.data(), nonce.data(), aad.data(), aad.size(), data.data() + at, n,
                                            packet.data(), tag.data());
                ok = ok && crypto::aead_open(key.data(), nonce.data(), aad.data(), aad.size(), packet.data(), n,
                                             tag.data(), dest.data() + at);
                if (!ok) return state.SkipWithError("seal or open failed");
            }
            const Hash h = crypto::blake3_hash(std::span<const uint8_t>(dest.data() + chunk, kChunkBytes));
            benchmark::DoNotOptimize(h);
        }
    }
    if (state.iterations() > 0)
        state.counters["cpu_ns_per_byte"] =
            (bench::thread_cpu_seconds() - cpu0) * 1e9 / static_cast<double>(state.iterations() * kBlobBytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlobBytes);
}
BENCHMARK(BM_SealOpenHashFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// Chunk puts and reads on a persistent adapter.
struct DiskAdapter {
    std::filesystem::path dir;
    std::shared_ptr<rt::Runtime> runtime = *rt::Runtime::create({.worker_threads = 2});
    std::shared_ptr<ZereBlobAdapter> adapter;
    DiskAdapter() {
        char tmpl[] = "/tmp/qel-bench-blob-XXXXXX";
        dir = ::mkdtemp(tmpl);
        adapter = ZereBlobAdapter::create(redex::Redex::with_persistent_dir(dir), "bench", {.persistent = true});
    }
    ~DiskAdapter() {
        adapter.reset();
        runtime->shutdown();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

void BM_PutChunk4MiB(benchmark::State& state) {
    DiskAdapter d;
    auto data = content(kChunkBytes, 7);
    uint64_t i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++i;
        std::memcpy(data.data(), &i, sizeof i);  // a new chunk every time
        Bytes b = Bytes::copy_from(data);
        const Hash h = crypto::blake3_hash(b.span());
        state.ResumeTiming();
        auto r = rt::block_on(*d.runtime, d.adapter->put_chunk(h, std::move(b)));
        if (!r || !*r) {
            state.SkipWithError("put failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunkBytes);
}
BENCHMARK(BM_PutChunk4MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteFdatasync4MiB(benchmark::State& state) {
    DiskAdapter d;
    auto data = content(kChunkBytes, 7);
    uint64_t i = 0;
    for (auto _ : state) {
        const auto path = d.dir / ("f" + std::to_string(i++));
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        bool ok = fd >= 0 && ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
                  ::fdatasync(fd) == 0;
        if (fd >= 0) ::close(fd);
        if (!ok) {
            state.SkipWithError("write failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunkBytes);
}
BENCHMARK(BM_WriteFdatasync4MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FetchChunk4MiB(benchmark::State& state) {
    DiskAdapter d;
    const auto data = content(kChunkBytes, 8);
    const Hash h = crypto::blake3_hash(data);
    (void)rt::block_on(*d.runtime, d.adapter->put_chunk(h, Bytes::copy_from(data)));
    const bench::CpuPerByte cpu;
    for (auto _ : state) {
        auto r = rt::block_on(*d.runtime, d.adapter->fetch_chunk(h));
        if (!r || !*r) {
            state.SkipWithError("fetch failed");
            return;
        }
        benchmark::DoNotOptimize((*r)->data());
    }
    cpu.report(state, static_cast<double>(state.iterations() * kChunkBytes));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunkBytes);
}
BENCHMARK(BM_FetchChunk4MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Pread4MiB(benchmark::State& state) {
    DiskAdapter d;
    const auto data = content(kChunkBytes, 8);
    const auto path = d.dir / "r";
    int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
        state.SkipWithError("setup failed");
        if (fd >= 0) ::close(fd);
        return;
    }
    std::vector<uint8_t> buf(kChunkBytes);
    const bench::CpuPerByte cpu;
    for (auto _ : state) {
        if (::pread(fd, buf.data(), buf.size(), 0) != static_cast<ssize_t>(buf.size())) {
            state.SkipWithError("pread failed");
            break;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    cpu.report(state, static_cast<double>(state.iterations() * kChunkBytes));
    ::close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunkBytes);
}
BENCHMARK(BM_Pread4MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The processor-time targets against the TLS copies: none against OpenSSL's first choice.
double cpu_target(std::string_view copy) {
    if (copy == "tls_hash") return 1 / 1.2;
    if (copy == "tls") return 0.55;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    qel::bench::RatioReporter reporter;
    auto compare = [&](const char* name, const char* ours, const char* reference, double target, bool cpu = true) {
        reporter.compare({name, ours, reference, "bytes/s", "bytes_per_second", target, cpu});
    };
    compare("blob_mesh/fetch_64MiB", "BM_MeshFetch64MiB/min_time:2.000/real_time",
            "BM_TcpCopy64MiB/min_time:2.000/real_time", 0.3);
    compare("blob_mesh/fetch_64MiB_two_holders", "BM_MeshFetch64MiBTwoHolders/min_time:2.000/real_time",
            "BM_TcpCopy64MiB/min_time:2.000/real_time", 0.3);
    compare("blob_mesh/put_chunk", "BM_PutChunk4MiB/real_time", "BM_WriteFdatasync4MiB/real_time", 0, false);
    compare("blob_mesh/fetch_chunk", "BM_FetchChunk4MiB/real_time", "BM_Pread4MiB/real_time", 0);
    // Against the encrypted reference a user would choose instead: TLS 1.3 over one kept connection,
    // with the mesh's cipher family (ChaCha20-Poly1305; the target) and with OpenSSL's first choice.
    const char* fetch = "BM_MeshFetch64MiB/min_time:2.000/real_time";
    const std::pair<const char*, const char*> tls[] = {
        {"tls", "BM_TlsCopy64MiB/chacha20poly1305/min_time:2.000/real_time"},
        {"tls_hash", "BM_TlsHashCopy64MiB/min_time:2.000/real_time"},
        {"tls_aes", "BM_TlsCopy64MiB/aes256gcm/min_time:2.000/real_time"}};
    for (auto [c, ref] : tls) compare((std::string("blob_mesh/fetch_64MiB/") + c).c_str(), fetch, ref, 0, false);
    return qel::bench::run_with(argc, argv, reporter, [&] {
        // The fetch's processor time per byte against the floor of its own work (seal, open, hash in
        // one thread): how close the whole transfer, both nodes, comes to the work it cannot skip.
        qel::bench::print_ratio("blob_mesh/fetch_64MiB/cpu_floor", reporter.value(fetch, "cpu_ns_per_byte"),
                                reporter.value("BM_SealOpenHashFloor/min_time:1.000/real_time", "cpu_ns_per_byte"),
                                "cpu-ns/B", 0, /*cost=*/true);
        // Processor time per byte: at most 1.2 times the TLS copy that hashes, as a fetch must, and at
        // least 0.55 of the plain TLS copy's rate of work, both with the mesh's cipher family.
        for (auto [c, ref] : tls)
            qel::bench::print_ratio(std::string("blob_mesh/fetch_64MiB/cpu_") + c,
                                    reporter.value(fetch, "cpu_ns_per_byte"), reporter.value(ref, "cpu_ns_per_byte"),
                                    "cpu-ns/B", cpu_target(c), /*cost=*/true);
    });
}
