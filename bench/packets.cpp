// Ends by printing one FIGURE and one RATIO line per comparison (bench/ratio.hpp), which `make bench`
// gathers into its summary table.
// Packet hot paths beside their references in the same run:
// - build + seal, and open + parse, of payloads of 64, 1400 and 8108 bytes, beside the fastest
//   ChaCha20-Poly1305 (IETF) on the machine for the size: the faster of libcrypto's EVP interface called
//   directly (one context, key and nonce set per message) and libsodium's detached form, each measured
//   in the same run over buffers of the same size;
// - scheduler enqueue/next with 4 producer threads;
// - sealed packets over one loopback UDP pair beside raw sendto/recvfrom of the same sizes, two ways:
//   udp_sealed, the transport's bulk path (bursts of 32 packets sealed with seal_framed_batch, sent
//   with send_batch, taken with try_recv_batch and opened as the receive loop opens a batch: large
//   packets on the crypto workers, with segmentation and receive offload where the kernel has them;
//   the bursts run back to back in one task on the runtime),
//   and udp_sealed_single, one packet sealed, sent, received and opened at a time on the same code
//   (sealed from its event, received into a reused buffer, opened where it lies).
// Ratios: build+seal / raw seal, open+parse / raw open, sealed UDP / raw UDP, per payload size; beside
// the UDP rates, the processor time per byte of the whole process (crypto workers included), ours and
// the raw path's (<name>/cpu).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "base/random.hpp"
#include "crypto/session.hpp"
#include "platform/net.hpp"
#include "ratio.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "zere/wire/crypto_workers.hpp"
#include "zere/wire/packet_pool.hpp"
#include "zere/wire/protocol.hpp"
#include "zere/wire/scheduler.hpp"
#include "zere/wire/session.hpp"
#include "zere/wire/transport.hpp"

using namespace qel;
using namespace qel::zere;

namespace {

std::pair<crypto::SessionKeys, crypto::SessionKeys> keys() {
    std::array<uint8_t, 32> h, k1, k2, rs{};
    random_bytes(h);
    random_bytes(k1);
    random_bytes(k2);
    return {crypto::derive_session_keys(true, h, k1, k2, rs), crypto::derive_session_keys(false, h, k1, k2, rs)};
}

// One event whose framed size is the payload size asked for.
std::vector<Bytes> one_event(size_t payload) { return {Bytes(std::vector<uint8_t>(payload - 4, 0x5a))}; }

void set_rate(benchmark::State& st, size_t payload) {
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * payload));
}

void BM_BuildSeal(benchmark::State& st) {
    const size_t n = static_cast<size_t>(st.range(0));
    auto [tx, rx] = keys();
    auto pool = PacketPool::create(tx, 64);
    auto evs = one_event(n);
    uint64_t seq = 0;
    for (auto _ : st) {
        auto p = pool->acquire()->build(1, seq++, evs, 0);
        benchmark::DoNotOptimize(p);
    }
    set_rate(st, n);
}

// The raw references: one EVP context made before the loop, each message setting key and nonce,
// the AAD, the text and the tag.
struct RawEvp {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    explicit RawEvp(int enc) { EVP_CipherInit_ex2(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, enc, nullptr); }
    ~RawEvp() { EVP_CIPHER_CTX_free(ctx); }
    RawEvp(const RawEvp&) = delete;
    RawEvp& operator=(const RawEvp&) = delete;
};

bool raw_seal(RawEvp& e, const uint8_t* key, const uint8_t* nonce, const std::vector<uint8_t>& aad, uint8_t* buf,
              size_t n, uint8_t* tag) {
    int len = 0;
    return EVP_CipherInit_ex2(e.ctx, nullptr, key, nonce, 1, nullptr) == 1 &&
           EVP_CipherUpdate(e.ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
           EVP_CipherUpdate(e.ctx, buf, &len, buf, static_cast<int>(n)) == 1 &&
           EVP_CipherFinal_ex(e.ctx, buf + n, &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(e.ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
}

void BM_RawSeal(benchmark::State& st) {
    const size_t n = static_cast<size_t>(st.range(0));
    std::vector<uint8_t> key(32, 7), buf(n, 0x5a), tag(16), aad(56, 1);
    std::array<uint8_t, 12> nonce{};
    RawEvp e(1);
    uint64_t ctr = 0;
    for (auto _ : st) {
        std::memcpy(nonce.data() + 4, &ctr, 8);
        ++ctr;
        benchmark::DoNotOptimize(raw_seal(e, key.data(), nonce.data(), aad, buf.data(), n, tag.data()));
        benchmark::DoNotOptimize(tag.data());
    }
    set_rate(st, n);
}

void BM_RawSealSodium(benchmark::State& st) {
    const size_t n = static_cast<size_t>(st.range(0));
    std::vector<uint8_t> key(32, 7), buf(n, 0x5a), tag(16), aad(56, 1);
    std::array<uint8_t, 12> nonce{};
    uint64_t ctr = 0;
    for (auto _ : st) {
        std::memcpy(nonce.data() + 4, &ctr, 8);
        ++ctr;
        unsigned long long tl = 0;
        crypto_aead_chacha20poly1305_ietf_encrypt_detached(buf.data(), tag.data(), &tl, buf.data(), n, aad.data(),
                                                           aad.size(), nullptr, nonce.data(), key.data());
        benchmark::DoNotOptimize(tag.data());
    }
    set_rate(st, n);
}

void BM_OpenParse(benchmark::State& st) {
    const size_t n = static_cast<size_t>(st.range(0));
    auto [tx, rx] = keys();
    auto pool = PacketPool::create(tx, 64);
    SessionCipher cipher(rx.rx_key, rx.session_id);
    Bytes packet = *pool->acquire()->build(1, 0, one_event(n), 0);
    const auto src = SocketAddr::loopback_v4(1);
    for (auto _ : st) {
        auto p = QelHeader::parse(packet, src);
        auto plain = cipher.open_packet(p->header.counter(), p->header.aad(), p->payload);
        auto events = parse_event_frames(*plain, p->header.event_count());
        benchmark::DoNotOptimize(events);
    }
    set_rate(st, n);
}

void BM_RawOpen(benchmark::State& st) {
    const size_t n = static_cast<size_t>(st.range(0));
    std::vector<uint8_t> key(32, 7), buf(n, 0x5a), out(n + 1), tag(16), aad(56, 1);
    std::array<uint8_t, 12> nonce{};
    {
        RawEvp sealer(1);
        if (!raw_seal(sealer, key.data(), nonce.data(), aad, buf.data(), n, tag.data())) st.SkipWithError("seal");
    }
    RawEvp e(0);
    for (auto _ : st) {
        int len = 0;
        const bool ok = EVP_CipherInit_ex2(e.ctx, nullptr, key.data(), nonce.data(), 0, nullptr) == 1 &&
                        EVP_CIPHER_CTX_ctrl(e.ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) == 1 &&
                        EVP_CipherUpdate(e.ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
                        EVP_CipherUpdate(e.ctx, out.data(), &len, buf.data(), static_cast<int>(n)) == 1 &&
                        EVP_CipherFinal_ex(e.ctx, out.data() + n, &len) == 1;
        benchmark::DoNotOptimize(ok);
    }
    set_rate(st, n);
}

void BM_RawOpenSodium(benchmark::State& st) {
    const size_t n = static_cast<size_t>(st.range(0));
    std::vector<uint8_t> key(32, 7), buf(n, 0x5a), out(n), tag(16), aad(56, 1);
    std::array<uint8_t, 12> nonce{};
    unsigned long long tl = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(buf.data(), tag.data(), &tl, buf.data(), n, aad.data(),
                                                       aad.size(), nullptr, nonce.data(), key.data());
    for (auto _ : st) {
        int r = crypto_aead_chacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, buf.data(), n, tag.data(),
                                                                   aad.data(), aad.size(), nonce.data(), key.data());
        benchmark::DoNotOptimize(r);
    }
    set_rate(st, n);
}

// 4 producer threads enqueue into a shared scheduler; thread 0 also drains it.
FairScheduler* g_sched = nullptr;

void BM_SchedulerEnqueueNext(benchmark::State& st) {
    if (st.thread_index() == 0) g_sched = new FairScheduler(16, 1024);
    // Every thread waits for the scheduler at the first iteration (the framework starts them together).
    QueuedPacket tmpl{SocketAddr::loopback_v4(1), Bytes(std::vector<uint8_t>(64)), 0, false};
    uint64_t i = 0;
    for (auto _ : st) {
        tmpl.stream_id = static_cast<uint64_t>(st.thread_index()) * 4 + (i++ & 3);
        // A full queue refuses (and counts) the packet; producers never wait on the consumer.
        benchmark::DoNotOptimize(g_sched->enqueue(tmpl));
        if (st.thread_index() == 0)
            for (int k = 0; k < 4; ++k) benchmark::DoNotOptimize(g_sched->next());
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
    if (st.thread_index() == 0) {
        st.counters["dropped"] = static_cast<double>(g_sched->dropped());
        // Every thread has passed the framework's closing barrier by now.
        delete std::exchange(g_sched, nullptr);
    }
}

struct UdpPair {
    platform::BoundSocket a, b;
    UdpPair() {
        platform::SocketOptions o;
        o.recv_buffer_bytes = 4 << 20;
        o.send_buffer_bytes = 4 << 20;
        o.nonblocking = false;
        a = std::move(*platform::bind_udp(SocketAddr::loopback_v4(0), o));
        b = std::move(*platform::bind_udp(SocketAddr::loopback_v4(0), o));
    }
};

// One packet at a time on the code the node's batches use: sealed straight from its event (as a
// batch seals a packet of one event, without copying the event into the packet first), received into
// a buffer that is reused once nothing holds it and is not cleared (as the transport's receive pool
// does), and opened where it lies, as the receive loop opens every datagram it takes.
void BM_UdpSealedSingle(benchmark::State& st) {
    const size_t n = static_cast<size_t>(st.range(0));
    UdpPair u;
    auto [tx, rx] = keys();
    auto pool = PacketPool::create(tx, 64);
    auto session = Session::create(rx, 1);
    const auto evs = one_event(n);
    std::shared_ptr<uint8_t[]> buffer;
    uint64_t seq = 0;
    const bench::CpuPerByte cpu;
    for (auto _ : st) {
        const PacketBuilder::FramedPacket job{1, seq++, {}, 1, 0, 0, &evs[0]};
        Result<Bytes, PacketError> sealed;
        pool->acquire()->seal_framed_batch(std::span(&job, 1), std::span(&sealed, 1));
        ::sendto(u.a.fd.get(), sealed->data(), sealed->size(), 0, u.b.local.sockaddr_ptr(), u.b.local.sockaddr_len());
        if (!buffer || buffer.use_count() > 1) buffer = std::make_shared_for_overwrite<uint8_t[]>(8192);
        const ssize_t got = ::recv(u.b.fd.get(), buffer.get(), 8192, 0);
        if (got <= 0) {
            st.SkipWithError("recv failed");
            return;
        }
        auto parsed = QelHeader::parse(Bytes::share(buffer, buffer.get(), static_cast<size_t>(got)), u.a.local);
        auto opened = parsed ? session->accept_packet(*parsed, buffer.get() + kHeaderLen) : std::nullopt;
        if (!opened) {
            st.SkipWithError("packet refused");
            return;
        }
        benchmark::DoNotOptimize(opened);
    }
    cpu.report(st, static_cast<double>(st.iterations() * n));
    set_rate(st, n);
}

// One burst of the bulk path: sealed on the workers, sent in runs, received in coalesced buffers,
// opened on the workers; whether every packet opened.
constexpr size_t kBurst = 32;

rt::Task<bool> bulk_burst(Transport& a, Transport& b, PacketBuilder& builder, Session& session, const Bytes& framed,
                          uint64_t& seq) {
    std::array<PacketBuilder::FramedPacket, kBurst> jobs;
    for (size_t i = 0; i < kBurst; ++i) jobs[i] = PacketBuilder::FramedPacket{1, seq++, framed.span(), 1, 0, 0};
    std::array<Result<Bytes, PacketError>, kBurst> sealed;
    builder.seal_framed_batch(jobs, sealed);
    std::array<Bytes, kBurst> wire;
    for (size_t i = 0; i < kBurst; ++i) wire[i] = std::move(*sealed[i]);
    const SocketAddr to = b.local_addr();
    auto sent = co_await a.send_batch(wire, std::span<const SocketAddr>(&to, 1));
    if (sent.sent != kBurst) co_return false;
    size_t opened = 0;
    std::array<Datagram, kBurst> batch;
    std::array<std::optional<ReceivedPacket>, kBurst> parsed;
    std::array<bool, kBurst> ok{};
    CryptoWorkers& workers = CryptoWorkers::shared();
    while (opened < kBurst) {
        auto n = b.try_recv_batch(batch);
        if (!n) co_return false;
        if (*n == 0) {
            if (!co_await b.wait_readable()) co_return false;
            continue;
        }
        for (size_t i = 0; i < *n; ++i) parsed[i] = QelHeader::parse(batch[i].data, batch[i].source);
        auto open_one = [&](size_t i) {
            ok[i] = parsed[i] && session.accept_packet(*parsed[i], batch[i].writable + kHeaderLen).has_value();
        };
        if (workers.worth_sharing(*n, framed.size()))
            workers.run(*n, open_one);
        else
            for (size_t i = 0; i < *n; ++i) open_one(i);
        for (size_t i = 0; i < *n; ++i) {
            if (!ok[i]) co_return false;
            batch[i] = Datagram{};
        }
        opened += *n;
    }
    co_return true;
}

void BM_UdpSealed(benchmark::State& st) {
    const size_t n = static_cast<size_t>(st.range(0));
    rt::RuntimeOptions ro;
    ro.worker_threads = 1;
    auto runtime = *rt::Runtime::create(ro);
    TransportSettings ts{SocketAddr::loopback_v4(0)};
    ts.recv_buffer_bytes = 4 << 20;
    ts.send_buffer_bytes = 4 << 20;
    auto a = *Transport::bind(runtime->handle(), ts);
    auto b = *Transport::bind(runtime->handle(), ts);
    auto [tx, rx] = keys();
    auto pool = PacketPool::create(tx, 64);
    auto session = Session::create(rx, 1);
    const Bytes framed = frame_events(one_event(n));
    uint64_t seq = 0;
    auto builder = pool->acquire();
    // Every burst runs in one task on the runtime, as a node's send and receive paths do: the
    // benchmark thread's hand-off to the runtime and back is not part of the bulk path.
    auto bursts = [&]() -> rt::Task<bool> {
        for (auto _ : st)
            if (!co_await bulk_burst(*a, *b, *builder, *session, framed, seq)) co_return false;
        co_return true;
    };
    const bench::CpuPerByte cpu;
    auto ok = rt::block_on(*runtime, bursts());
    if (!ok || !*ok) st.SkipWithError("burst failed");
    cpu.report(st, static_cast<double>(st.iterations() * kBurst * n));
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kBurst));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kBurst * n));
    st.counters["segmented"] = static_cast<double>(a->segmented_sends());
    st.counters["coalesced"] = static_cast<double>(b->coalesced_receives());
}

void BM_UdpRaw(benchmark::State& st) {
    const size_t n = static_cast<size_t>(st.range(0)) + kHeaderLen + kTagLen;
    UdpPair u;
    std::vector<uint8_t> out(n, 0x5a), in(8192);
    const bench::CpuPerByte cpu;
    for (auto _ : st) {
        ::sendto(u.a.fd.get(), out.data(), out.size(), 0, u.b.local.sockaddr_ptr(), u.b.local.sockaddr_len());
        benchmark::DoNotOptimize(::recv(u.b.fd.get(), in.data(), in.size(), 0));
    }
    cpu.report(st, static_cast<double>(st.iterations()) * static_cast<double>(st.range(0)));
    set_rate(st, static_cast<size_t>(st.range(0)));
}

}  // namespace

BENCHMARK(BM_BuildSeal)->Arg(64)->Arg(1400)->Arg(8108);
BENCHMARK(BM_RawSeal)->Arg(64)->Arg(1400)->Arg(8108);
BENCHMARK(BM_RawSealSodium)->Arg(64)->Arg(1400)->Arg(8108);
BENCHMARK(BM_OpenParse)->Arg(64)->Arg(1400)->Arg(8108);
BENCHMARK(BM_RawOpen)->Arg(64)->Arg(1400)->Arg(8108);
BENCHMARK(BM_RawOpenSodium)->Arg(64)->Arg(1400)->Arg(8108);
BENCHMARK(BM_SchedulerEnqueueNext)->Threads(4)->UseRealTime();
// Wall-clock time: the bulk path's work runs on the runtime's and the workers' threads.
BENCHMARK(BM_UdpSealed)->Arg(64)->Arg(1400)->Arg(8108)->UseRealTime();
BENCHMARK(BM_UdpSealedSingle)->Arg(64)->Arg(1400)->Arg(8108)->UseRealTime();
BENCHMARK(BM_UdpRaw)->Arg(64)->Arg(1400)->Arg(8108)->UseRealTime();

int main(int argc, char** argv) {
    qel::bench::RatioReporter reporter;
    for (const char* size : {"64", "1400", "8108"}) {
        const std::string s = std::string("/") + size;
        // The bound that must hold for build_seal and open_parse (printed at the end): full packets
        // within 0.9 of the raw AEAD.
        const std::string rt = s + "/real_time";
        reporter.compare({"packets/udp_sealed" + s, "BM_UdpSealed" + rt, "BM_UdpRaw" + rt, "bytes/s",
                          "bytes_per_second", std::string(size) == "8108" ? 0.6 : 0, true});
        reporter.compare({"packets/udp_sealed_single" + s, "BM_UdpSealedSingle" + rt, "BM_UdpRaw" + rt, "bytes/s",
                          "bytes_per_second", 0, true});
    }
    return qel::bench::run_with(argc, argv, reporter, [&] {
        // The raw reference of a size is the faster of the two implementations in this run.
        auto fastest = [&](const std::string& a, const std::string& b) -> std::optional<double> {
            auto x = reporter.value(a, "bytes_per_second");
            auto y = reporter.value(b, "bytes_per_second");
            if (x && y) return std::max(*x, *y);
            return x ? x : y;
        };
        for (const char* size : {"64", "1400", "8108"}) {
            const std::string s = std::string("/") + size;
            const double target = std::string(size) == "8108" ? 0.9 : 0;
            qel::bench::print_ratio("packets/build_seal" + s, reporter.value("BM_BuildSeal" + s, "bytes_per_second"),
                                    fastest("BM_RawSeal" + s, "BM_RawSealSodium" + s), "bytes/s", target);
            qel::bench::print_ratio("packets/open_parse" + s, reporter.value("BM_OpenParse" + s, "bytes_per_second"),
                                    fastest("BM_RawOpen" + s, "BM_RawOpenSodium" + s), "bytes/s", target);
        }
    });
}
