// Unary mesh RPC beside a gRPC C++ unary echo, measured in the same run.
//
// Ours: two mesh nodes on 127.0.0.1, each on its own runtime, with a direct session; node B serves
// "echo" on the serve loop (the handler answers with the request's body), node A calls it with
// ZereRpc::call. References: a gRPC server with a callback-API echo service and a client on one
// loopback channel, callback API as well, once insecure and once over TLS (BM_GrpcTlsEcho: a P-256
// certificate made at run time, the library's defaults: TLS 1.3, AES-256-GCM). Every byte the mesh
// sends is sealed, so the TLS reference is the one a user would weigh it against: the targets are set
// on it (lines with `_tls` in their case); the cleartext one shows what the sealing costs.
//
// Each case runs C concurrent callers (1 or 64) in a closed loop - every caller issues its next call
// when the previous one returned - with bodies of 64 B, 8000 B, 16 KiB or 1 MiB, for a fixed time after a short
// warm-up (the warm-up also takes the mesh's first-call reply subscription out of the figures); a 1 MiB
// case at one caller first runs a warm round of 64 callers of 1 MiB, ours and the references alike, so
// that each is measured in the allocator state a long-running process has, whatever ran before it.
// Every call's latency is taken on the caller's side, from issuing the call to having its response.
// Counters per run: calls_per_s, p50_us, p99_us, and what a call costs the whole process (both ends:
// every thread of ours, or every thread of gRPC's): cpu_us_per_call (user and system time) and
// csw_per_call (voluntary and involuntary context switches), from getrusage around the measured round.
// On a machine that others load, these say more than the rates do. A mesh RPC frame that fits one packet travels as one
// event; the 16 KiB and 1 MiB bodies travel in pieces (FRAGMENT frames) and are put back together.
//
// Ends by printing FIGURE and RATIO lines (bench/ratio.hpp) for p50 and p99 latency (reference / ours)
// and calls/s (ours / reference) of every case, and for CPU time and context switches per call
// (reference / ours), against each reference. Goals, against gRPC over TLS: a p50, calls/s and CPU per
// call at least its own in every case; against cleartext gRPC, 64 callers of 1 MiB at 0.8 of its calls/s.
//
// QEL_BENCH_STUCK_S=N: a mesh round still running N seconds past its length prints what the two nodes
// hold of each other (pending calls, fragments, queue drops, each stream's credit, send turn, credit
// line and reliable state) to stderr, once; the round goes on.

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/random.hpp"
#include "echo.grpc.pb.h"
#include "mesh_pair.hpp"
#include "ratio.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "tls.hpp"
#include "zere/node/node.hpp"
#include "zere/peers/peers.hpp"
#include "zere/rpc/client/client_tables.hpp"
#include "zere/rpc/client/zere_rpc.hpp"
#include "zere/rpc/metrics.hpp"
#include "zere/rpc/node_parts.hpp"
#include "zere/rpc/reassembly.hpp"
#include "zere/rpc/rpc_component.hpp"
#include "zere/rpc/serve_loop/serve_loop.hpp"
#include "zere/rpc/server/rpc_server.hpp"
#include "zere/wire/session.hpp"
#include "zere/wire/stream_table.hpp"

using namespace qel;
using namespace qel::zere;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kWarmUp = std::chrono::milliseconds(300);
constexpr auto kMeasure = std::chrono::seconds(2);
constexpr size_t kWorkersPerNode = 2;

// ---- measurement ---------------------------------------------------------------------------------

using Sample = qel::bench::EchoSample;

uint64_t ns_since(Clock::time_point t0) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
}

using qel::bench::ProcessUsage;

// Bodies of this size and above are measured after a warm round of their own size at kWarmCallers:
// a fresh process pays page faults and unmaps for them (glibc's mmap and trim thresholds grow only
// once such blocks have been freed), which a long-running process has long left behind. Without it a
// reference's one-caller case read cold or warm depending on what ran before it.
constexpr size_t kWarmRoundBytes = 1u << 20;
constexpr size_t kWarmCallers = 64;

// Runs `round` for the warm-up (after a warm round at kWarmCallers for the large bodies) and once
// measured; reports the measured round.
template <class Round>
void run_case(benchmark::State& st, Round round) {
    const auto callers = static_cast<size_t>(st.range(0));
    const auto bytes = static_cast<size_t>(st.range(1));
    std::vector<uint8_t> raw(bytes);
    random_bytes(raw);
    for (auto _ : st) {
        if (bytes >= kWarmRoundBytes && callers != kWarmCallers) {
            Sample settle = round(kWarmCallers, raw, kWarmUp);
            if (settle.failed) {
                st.SkipWithError(("warm round failed after " + std::to_string(settle.latencies_ns.size()) +
                                  " calls: " + settle.error)
                                     .c_str());
                return;
            }
        }
        Sample warm = round(callers, raw, kWarmUp);
        if (warm.failed) {
            st.SkipWithError(
                ("warm-up failed after " + std::to_string(warm.latencies_ns.size()) + " calls: " + warm.error).c_str());
            return;
        }
        const ProcessUsage u0 = ProcessUsage::now();
        const auto t0 = Clock::now();
        Sample s = round(callers, raw, kMeasure);
        const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
        const ProcessUsage u1 = ProcessUsage::now();
        st.SetIterationTime(elapsed);
        if (s.failed || s.latencies_ns.empty()) {
            st.SkipWithError(("failed after " + std::to_string(s.latencies_ns.size()) + " calls: " + s.error).c_str());
            return;
        }
        const double calls = static_cast<double>(s.latencies_ns.size());
        st.counters["calls_per_s"] = calls / elapsed;
        st.counters["p50_us"] = qel::bench::percentile_us(s.latencies_ns, 0.50);
        st.counters["p99_us"] = qel::bench::percentile_us(s.latencies_ns, 0.99);
        st.counters["cpu_us_per_call"] = (u1.cpu_us - u0.cpu_us) / calls;
        st.counters["csw_per_call"] = (u1.switches - u0.switches) / calls;
        st.SetItemsProcessed(static_cast<int64_t>(calls));
    }
}

// ---- ours: two mesh nodes -------------------------------------------------------------------------

rt::Task<rpc::UnaryOutcome> echo(rpc::RpcCallContext ctx) {
    rpc::RpcResponse response;
    response.body = ctx.request.body;
    co_return rpc::UnaryOutcome{std::move(response)};
}

// The two nodes (mesh_pair.hpp) with "echo" served on b through the engine path.
struct EchoMesh : qel::bench::MeshPair {
    std::optional<rpc::serve::RpcServiceHandle> served;

    EchoMesh() : qel::bench::MeshPair(kWorkersPerNode) {
        if (!up()) return;
        auto s = rpc::serve::serve_service(rpc::RpcNodeParts::of(*b), "echo", rpc::unary_handler(echo));
        if (!s) {
            error = "serve: " + s.error().to_string();
            return;
        }
        served.emplace(std::move(*s));
    }

    // The service goes before the nodes shut down.
    ~EchoMesh() { served.reset(); }

    bool ok() const { return served.has_value(); }
};

// What each node holds of the other: its streams' sequences, credit and reliable state, the
// fragments being put together, the service's drops and the calls still pending.
void dump_mesh(EchoMesh& m) {
    for (auto [name, on, of] : {std::tuple{"a", m.a, m.b}, std::tuple{"b", m.b, m.a}}) {
        auto parts = rpc::RpcNodeParts::of(*on);
        std::shared_ptr<Session> session;
        on->peers()->peers->with(of->node_id(), [&](const peers::PeerInfo& info) { session = info.session; });
        std::fprintf(stderr, "node %s: pending calls %zu\n", name,
                     parts.rpc->client && parts.rpc->client->pending ? parts.rpc->client->pending->size() : 0);
        if (parts.rpc->reassembly) {
            const auto r = parts.rpc->reassembly->stats();
            std::fprintf(
                stderr,
                "  reassembly completed %lu partial %zu held %zu reserved %zu refused malformed %lu overlap %lu "
                "carried %lu callcap %lu peercap %lu totalcap %lu expired %lu discarded %lu late %lu\n",
                r.completed, r.partial_messages, r.held_frames, r.reserved_bytes, r.refused_malformed,
                r.refused_overlap, r.refused_carried, r.refused_call_cap, r.refused_peer_cap, r.refused_total_cap,
                r.expired, r.discarded, r.refused_late);
        }
        if (parts.rpc->metrics)
            if (auto e = parts.rpc->metrics->entry("echo"))
                std::fprintf(stderr, "  echo: request queue dropped %lu response queue dropped %lu\n",
                             e->request_queue_dropped_total.load(), e->response_queue_dropped_total.load());
        if (!session) continue;
        session->streams().for_each([&](uint64_t id, const std::shared_ptr<StreamState>& s) {
            const StreamStats st = StreamStats::of(*s);
            std::shared_ptr<rt::AsyncMutex> turn, line;
            {
                std::lock_guard lock(s->mutex);
                turn = s->send_turn;
                line = s->credit_line;
            }
            std::fprintf(stderr,
                         "  stream %#lx tx_seq %lu rx_seq %lu inbound %lu credit %u/%u bp %lu grants rx %lu tx %lu "
                         "turn %s line %s",
                         id, st.tx_seq, st.rx_seq, st.inbound_pending, st.tx_credit_remaining, st.tx_window,
                         st.backpressure_events, st.credit_grants_received, st.credit_grants_sent,
                         turn ? (turn->try_lock() ? "free" : "HELD") : "-",
                         line ? (line->try_lock() ? "free" : "HELD") : "-");
            std::lock_guard lock(s->mutex);
            if (s->reliable)
                if (auto* r = static_cast<ReliableStream*>(s->reliability.get()))
                    std::fprintf(
                        stderr,
                        " expected %lu in_flight %zu reserved %lu pipe %lu lost %lu cwnd %.1f window %lu "
                        "resends %lu refused beyond %lu gaps %lu srtt %ld us paced %s",
                        r->expected(), r->in_flight_count(), r->reserved(), r->pipe(), r->lost_count(),
                        r->congestion_window(), r->window(), r->resends(), r->refused_beyond_window(),
                        r->refused_too_many_gaps(),
                        r->smoothed_rtt()
                            ? static_cast<long>(
                                  std::chrono::duration_cast<std::chrono::microseconds>(*r->smoothed_rtt()).count())
                            : -1L,
                        r->pacing_rate() ? "yes" : "no");
            std::fprintf(stderr, "\n");
        });
    }
}

Sample mesh_round(size_t callers, const std::vector<uint8_t>& raw, Clock::duration length) {
    EchoMesh& m = qel::bench::fixture<EchoMesh>();
    // A round that does not end tells what it waits on (QEL_BENCH_STUCK_S seconds past its length).
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread watch;
    if (const char* stuck = std::getenv("QEL_BENCH_STUCK_S")) {
        const auto limit = length + std::chrono::seconds(std::atoi(stuck));
        watch = std::thread([&, limit] {
            std::unique_lock lock(mu);
            if (!cv.wait_for(lock, limit, [&] { return done; })) {
                std::fprintf(stderr, "STUCK: mesh round of %zu callers, %zu bytes\n", callers, raw.size());
                dump_mesh(m);
                std::fflush(stderr);
            }
        });
    }
    struct End {
        std::mutex& mu;
        std::condition_variable& cv;
        bool& done;
        std::thread& watch;
        ~End() {
            {
                std::lock_guard lock(mu);
                done = true;
            }
            cv.notify_all();
            if (watch.joinable()) watch.join();
        }
    } end{mu, cv, done, watch};
    return qel::bench::echo_round(m.rt_a->handle(), rpc::ZereRpc::for_node(*m.a), m.b->node_id(), "echo",
                                  Bytes::copy_from(std::span<const uint8_t>(raw)), callers, length,
                                  [] { return rpc::CallOptions{}; });
}

void BM_MeshEcho(benchmark::State& st) {
    EchoMesh& m = qel::bench::fixture<EchoMesh>();
    if (!m.ok()) {
        st.SkipWithError(("mesh setup failed: " + m.error).c_str());
        return;
    }
    run_case(st, mesh_round);
}

// ---- reference: gRPC unary echo -----------------------------------------------------------------

class EchoService final : public qel::bench::Echo::CallbackService {
    grpc::ServerUnaryReactor* Call(grpc::CallbackServerContext* ctx, const qel::bench::EchoMessage* request,
                                   qel::bench::EchoMessage* response) override {
        response->set_body(request->body());
        auto* reactor = ctx->DefaultReactor();
        reactor->Finish(grpc::Status::OK);
        return reactor;
    }
};

// A gRPC server and a channel to it on 127.0.0.1: insecure, or over TLS with the certificate made at run
// time (bench/tls.hpp; the library's defaults otherwise: TLS 1.3 where both ends offer it).
struct GrpcPair {
    EchoService service;
    std::unique_ptr<grpc::Server> server;
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<qel::bench::Echo::Stub> stub;

    explicit GrpcPair(bool tls) {
        const qel::bench::TlsIdentity& id = qel::bench::TlsIdentity::local();
        if (tls && !id.ok()) return;
        std::shared_ptr<grpc::ServerCredentials> server_creds = grpc::InsecureServerCredentials();
        std::shared_ptr<grpc::ChannelCredentials> channel_creds = grpc::InsecureChannelCredentials();
        grpc::ChannelArguments args;
        if (tls) {
            grpc::SslServerCredentialsOptions options;
            options.pem_key_cert_pairs.push_back({id.key_pem, id.cert_pem});
            server_creds = grpc::SslServerCredentials(options);
            channel_creds = grpc::SslCredentials(grpc::SslCredentialsOptions{.pem_root_certs = id.cert_pem});
            args.SetSslTargetNameOverride("localhost");
        }
        int port = 0;
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", server_creds, &port);
        builder.RegisterService(&service);
        server = builder.BuildAndStart();
        if (!server || port == 0) return;
        channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), channel_creds, args);
        if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5))) return;
        stub = qel::bench::Echo::NewStub(channel);
    }
    ~GrpcPair() {
        stub.reset();
        channel.reset();
        if (server) server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    }

    bool ok() const { return stub != nullptr; }
};

std::unique_ptr<GrpcPair>& grpc_slot(bool tls) {
    static std::unique_ptr<GrpcPair> g[2];
    return g[tls ? 1 : 0];
}

GrpcPair& grpc_pair(bool tls) {
    auto& g = grpc_slot(tls);
    if (!g) g = std::make_unique<GrpcPair>(tls);
    return *g;
}

// The callers of one round: each issues its next call from the previous call's completion.
class GrpcRound {
public:
    GrpcRound(qel::bench::Echo::Stub* stub, const std::vector<uint8_t>& raw, size_t callers, Clock::time_point end)
        : stub_(stub), end_(end), active_(callers), callers_(callers) {
        request_.set_body(raw.data(), raw.size());
        for (auto& c : callers_) c.latencies_ns.reserve(1 << 14);
    }

    Sample run() {
        for (auto& c : callers_) next(c);
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return active_ == 0; });
        Sample all;
        for (auto& c : callers_) all.merge(std::move(c.sample()));
        return all;
    }

private:
    struct Caller {
        std::unique_ptr<grpc::ClientContext> context;
        qel::bench::EchoMessage response;
        Clock::time_point t0;
        std::vector<uint64_t> latencies_ns;
        bool failed = false;
        std::string error;
        Sample sample() {
            return Sample{.latencies_ns = std::move(latencies_ns), .failed = failed, .error = std::move(error)};
        }
    };

    void next(Caller& c) {
        if (Clock::now() >= end_) return finish();
        c.context = std::make_unique<grpc::ClientContext>();
        c.response.Clear();
        c.t0 = Clock::now();
        stub_->async()->Call(c.context.get(), &request_, &c.response, [this, &c](grpc::Status status) {
            const uint64_t ns = ns_since(c.t0);
            if (!status.ok() || c.response.body().size() != request_.body().size()) {
                c.failed = true;
                c.error = status.ok() ? "echo body of the wrong size" : status.error_message();
                return finish();
            }
            c.latencies_ns.push_back(ns);
            next(c);
        });
    }

    void finish() {
        std::lock_guard lock(mutex_);
        if (--active_ == 0) done_.notify_all();
    }

    qel::bench::Echo::Stub* stub_;
    qel::bench::EchoMessage request_;
    Clock::time_point end_;
    std::mutex mutex_;
    std::condition_variable done_;
    size_t active_;
    std::vector<Caller> callers_;
};

template <bool Tls>
Sample grpc_round(size_t callers, const std::vector<uint8_t>& raw, Clock::duration length) {
    GrpcRound round(grpc_pair(Tls).stub.get(), raw, callers, Clock::now() + length);
    return round.run();
}

template <bool Tls>
void grpc_echo(benchmark::State& st) {
    if (!grpc_pair(Tls).ok()) {
        st.SkipWithError(Tls ? "gRPC-over-TLS server or channel did not come up"
                             : "gRPC server or channel did not come up");
        return;
    }
    run_case(st, grpc_round<Tls>);
}
void BM_GrpcEcho(benchmark::State& st) { grpc_echo<false>(st); }
void BM_GrpcTlsEcho(benchmark::State& st) { grpc_echo<true>(st); }

#define RPC_CASES \
    ArgNames({"callers", "bytes"})->ArgsProduct({{1, 64}, {64, 8000, 16384, 1048576}})->Iterations(1)->UseManualTime()
BENCHMARK(BM_MeshEcho)->RPC_CASES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrpcEcho)->RPC_CASES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrpcTlsEcho)->RPC_CASES->Unit(benchmark::kMillisecond);

std::string run_name(const char* bm, int callers, int bytes) {
    return std::string(bm) + "/callers:" + std::to_string(callers) + "/bytes:" + std::to_string(bytes) +
           "/iterations:1/manual_time";
}

}  // namespace

int main(int argc, char** argv) {
    qel::bench::RatioReporter reporter;
    return qel::bench::run_with(argc, argv, reporter, [&] {
        for (int callers : {1, 64}) {
            for (int bytes : {64, 8000, 16384, 1048576}) {
                const std::string ours = run_name("BM_MeshEcho", callers, bytes);
                const std::string c = "/callers" + std::to_string(callers) + "/" +
                                      (bytes == 64      ? "64B"
                                       : bytes == 8000  ? "8000B"
                                       : bytes == 16384 ? "16KiB"
                                                        : "1MiB");
                // Against gRPC over TLS (`_tls`), the encrypted link a user would choose instead of the
                // mesh, whose every byte is sealed: the targets. Against cleartext gRPC: what sealing
                // leaves of the gap, with one target of its own (64 callers of 1 MiB).
                for (bool tls : {true, false}) {
                    const std::string ref = run_name(tls ? "BM_GrpcTlsEcho" : "BM_GrpcEcho", callers, bytes);
                    const std::string k = tls ? "_tls" : "";
                    const double tls_target = tls ? 1.0 : 0.0;
                    const double calls_target = tls ? 1.0 : (callers == 64 && bytes == 1048576 ? 0.8 : 0.0);
                    qel::bench::print_ratio("rpc/p50" + k + c, reporter.value(ours, "p50_us"),
                                            reporter.value(ref, "p50_us"), "us", tls_target, true);
                    qel::bench::print_ratio("rpc/p99" + k + c, reporter.value(ours, "p99_us"),
                                            reporter.value(ref, "p99_us"), "us", 0.0, true);
                    qel::bench::print_ratio("rpc/calls" + k + c, reporter.value(ours, "calls_per_s"),
                                            reporter.value(ref, "calls_per_s"), "calls/s", calls_target);
                    qel::bench::print_ratio("rpc/cpu" + k + c, reporter.value(ours, "cpu_us_per_call"),
                                            reporter.value(ref, "cpu_us_per_call"), "us/call", tls_target, true);
                    qel::bench::print_ratio("rpc/switches" + k + c, reporter.value(ours, "csw_per_call"),
                                            reporter.value(ref, "csw_per_call"), "switches/call", 0.0, true);
                }
            }
        }
        qel::bench::fixture_slot<EchoMesh>().reset();
        grpc_slot(false).reset();
        grpc_slot(true).reset();
    });
}
