// The unary pipeline and the server-streaming loop beside the engine path, measured in the same run.
//
// Two mesh nodes on 127.0.0.1 (mesh_pair.hpp); node B serves every service below at once, node A calls
// them with ZereRpc.
//
// Unary: a 64-byte echo served through serve_rpc (request loop -> handler task -> response queue ->
// one response sender task) and, as the reference, through serve_service (each call task sends its own
// response). Two handlers: one that answers at once ("now") and one that first waits 1 ms on a runtime
// timer ("1ms"). Each case runs 1, 4 or 16 callers in a closed loop (every caller issues its next call
// when the previous one returned); the latency of every call is taken on the caller's side.
//
// Server-streaming: a handler that emits N chunks of 64 bytes (N is the request body), served through
// serve_rpc_streaming and, as the reference, through serve_service with the same streaming handler. One
// call at a time pulls a whole stream, with a response window of 16 ("qrpc-stream-window-initial") and
// without one. N is calibrated once per window so that a stream runs about 250 ms; both paths carry the
// same N.
//
// A case measures both paths after a warm-up of each, in alternating slices (ours, reference,
// reference, ours, ...: four slices of 250 ms or four streams per path), so that a machine whose load
// changes during the run weighs on both alike. Its run reports ours and the reference side by side:
// calls_per_s, p50_us, p99_us, cpu_us_per_call (CPU time of the whole process, both nodes and the
// callers, per call) and dropped (what the service's request and response queues dropped) with
// ref_calls_per_s, ref_p50_us, ...; chunks_per_s, cpu_us_per_chunk and lost (emitted minus received)
// with ref_chunks_per_s, ..., and chunks (received per path); idle_cpu_cores is what the process burns
// with nothing to serve (measured once after start-up), the floor under the CPU figures. A failed
// unary case names the path and the error, what the serving side shows of the service, both ends of
// its request stream, and whether each path answers again afterwards.
//
// Ends with FIGURE and RATIO lines (bench/ratio.hpp): calls/s (ours / reference) and p50/p99 latency
// (reference / ours) of every unary case, chunks/s (ours / reference) of every streaming case.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include "base/random.hpp"
#include "mesh_pair.hpp"
#include "ratio.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "zere/channel/publish.hpp"
#include "zere/node/node.hpp"
#include "zere/peers/peers.hpp"
#include "zere/rpc/client/response_stream.hpp"
#include "zere/rpc/client/zere_rpc.hpp"
#include "zere/rpc/metrics.hpp"
#include "zere/rpc/node_parts.hpp"
#include "zere/rpc/serve_loop/serve_loop.hpp"
#include "zere/rpc/serve_loop/streaming.hpp"
#include "zere/rpc/serve_loop/unary.hpp"
#include "zere/rpc/server/rpc_server.hpp"
#include "zere/wire/reliability.hpp"
#include "zere/wire/session.hpp"
#include "zere/wire/stream_table.hpp"

using namespace qel;
using namespace qel::zere;
namespace serve = qel::zere::rpc::serve;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kWarmUp = std::chrono::milliseconds(200);  // per path, before a case's slices
constexpr int kSlices = 4;                                // per path and case, alternating
constexpr auto kSlice = std::chrono::milliseconds(250);
constexpr size_t kWorkersPerNode = 2;
constexpr size_t kBodyBytes = 64;
constexpr size_t kChunkBytes = 64;
constexpr uint32_t kWindow = 16;
constexpr auto kStreamTarget = std::chrono::milliseconds(250);  // how long one measured stream should run
constexpr uint32_t kProbeChunks = 2048;                         // the calibration stream
constexpr uint32_t kMinChunks = 1024, kMaxChunks = 4'000'000;
// A response that never comes shows as a timed-out call instead of a hung benchmark.
constexpr auto kCallDeadline = std::chrono::seconds(5);

enum class Path { Ours, Engine };
enum class Delay { Now, OneMs };

const char* path_name(Path p) { return p == Path::Ours ? "serve_rpc" : "serve_service"; }
const char* stream_path_name(Path p) { return p == Path::Ours ? "serve_rpc_streaming" : "serve_service"; }
const char* delay_name(Delay d) { return d == Delay::Now ? "now" : "1ms"; }

// ---- handlers ------------------------------------------------------------------------------------

rt::Task<rpc::UnaryOutcome> echo_now(rpc::RpcCallContext ctx) {
    rpc::RpcResponse response;
    response.body = ctx.request.body;
    co_return rpc::UnaryOutcome{std::move(response)};
}

// Waits 1 ms on a runtime timer (the worker thread stays free), then echoes.
rt::Task<rpc::UnaryOutcome> echo_after_1ms(rpc::RpcCallContext ctx) {
    co_await rt::sleep(std::chrono::milliseconds(1));
    rpc::RpcResponse response;
    response.body = ctx.request.body;
    co_return rpc::UnaryOutcome{std::move(response)};
}

Bytes encode_count(uint32_t n) {
    std::vector<uint8_t> v(4);
    std::memcpy(v.data(), &n, 4);
    return Bytes(std::move(v));
}

// Emits as many 64-byte chunks as the request's 4-byte count asks, waiting for room in the call's
// queue (the pump holds back while the caller has no credit).
rt::Task<rpc::StreamOutcome> emit_chunks(Bytes payload, rpc::RpcCallContext ctx, rpc::ResponseSink sink) {
    uint32_t n = 0;
    if (ctx.request.body.size() != 4) co_return rpc::StreamOutcome{rpc::HandlerError{"count must be 4 bytes"}};
    std::memcpy(&n, ctx.request.body.data(), 4);
    for (uint32_t i = 0; i < n; ++i) {
        Bytes chunk = payload;
        auto sending = sink.send(std::move(chunk));
        const bool sent = co_await std::move(sending);
        if (!sent) co_return rpc::StreamOutcome{rpc::HandlerError{"stream closed by the caller"}};
    }
    co_return rpc::StreamOutcome{rpc::StreamSuccess{}};
}

// CPU seconds of the whole process (both nodes and the callers) so far.
double process_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// ---- the served services -------------------------------------------------------------------------

std::string unary_service(Path p, Delay d) {
    return std::string(p == Path::Ours ? "pipe" : "engine") + (d == Delay::Now ? "-now" : "-1ms");
}
std::string stream_service(Path p) { return p == Path::Ours ? "stream" : "engine-stream"; }

struct Served {
    std::string service;
    serve::ServeHandle handle;
    std::shared_ptr<std::atomic<uint64_t>> issued = std::make_shared<std::atomic<uint64_t>>(0);  // unary calls made
};

struct Bench : qel::bench::MeshPair {
    std::vector<Served> served;
    Bytes chunk_payload;
    double idle_cpu_cores = 0;  // what the process burns with nothing to serve

    Bench() : qel::bench::MeshPair(kWorkersPerNode) {
        if (!up()) return;
        std::vector<uint8_t> raw(kChunkBytes);
        random_bytes(raw);
        chunk_payload = Bytes(std::move(raw));
        const auto parts = rpc::RpcNodeParts::of(*b);
        auto keep = [&](std::string service, Result<serve::ServeHandle, serve::ServeError> r) {
            if (!r) {
                if (error.empty()) error = "serve " + service + ": " + r.error().to_string();
                return;
            }
            served.push_back(Served{std::move(service), std::move(*r)});
        };
        for (Delay d : {Delay::Now, Delay::OneMs}) {
            auto fn = d == Delay::Now ? echo_now : echo_after_1ms;
            keep(unary_service(Path::Ours, d),
                 serve::serve_rpc(parts, unary_service(Path::Ours, d), rpc::unary_handler(fn)));
            keep(unary_service(Path::Engine, d),
                 serve::serve_service(parts, unary_service(Path::Engine, d), rpc::unary_handler(fn)));
        }
        const Bytes payload = chunk_payload;
        auto streaming = [payload] {
            return rpc::streaming_handler([payload](rpc::RpcCallContext ctx, rpc::ResponseSink sink) {
                return emit_chunks(payload, std::move(ctx), std::move(sink));
            });
        };
        keep(stream_service(Path::Ours), serve::serve_rpc_streaming(parts, stream_service(Path::Ours), streaming()));
        keep(stream_service(Path::Engine), serve::serve_service(parts, stream_service(Path::Engine), streaming()));
        const auto t0 = Clock::now();
        const double cpu0 = process_cpu_s();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        idle_cpu_cores = (process_cpu_s() - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();
    }

    // The services go before the nodes shut down.
    ~Bench() { served.clear(); }

    bool ok() const { return up() && served.size() == 6; }

    const serve::ServeHandle* handle(const std::string& service) const {
        for (const auto& s : served)
            if (s.service == service) return &s.handle;
        return nullptr;
    }
    uint64_t dropped(const std::string& service) const {
        const auto* h = handle(service);
        if (!h) return 0;
        const auto& m = *h->served()->metrics;
        return m.request_queue_dropped_total.load() + m.response_queue_dropped_total.load();
    }
    // What the serving side shows of a service, for the message of a failed case.
    std::string state(const std::string& service) const {
        const auto* h = handle(service);
        if (!h) return "not served";
        const auto& sv = *h->served();
        const auto& m = *sv.metrics;
        return "calls made " + std::to_string(issued(service)->load()) + "; server: handler runs " +
               std::to_string(m.handler_invocations_total.load()) + ", handlers running " +
               std::to_string(m.handler_in_flight.load()) + ", calls in flight " +
               std::to_string(sv.server->in_flight()) + ", caller routes " + std::to_string(sv.recent_calls->size()) +
               ", request queue drops " + std::to_string(m.request_queue_dropped_total.load()) +
               ", response queue drops " + std::to_string(m.response_queue_dropped_total.load()) +
               ", capability denials " + std::to_string(m.capability_denied_total.load()) + ", origin mismatches " +
               std::to_string(m.frame_origin_mismatch_total.load());
    }
    std::shared_ptr<std::atomic<uint64_t>> issued(const std::string& service) const {
        for (const auto& s : served)
            if (s.service == service) return s.issued;
        return std::make_shared<std::atomic<uint64_t>>(0);
    }
    static std::string reliability_state(StreamState& st) {
        std::lock_guard lock(st.mutex);
        const auto* r = dynamic_cast<const ReliableStream*>(st.reliability.get());
        if (!r) return ", not reliable";
        std::string held;
        for (const auto& range : r->received_ranges(4))
            held += " [" + std::to_string(range.start) + "," + std::to_string(range.end) + ")";
        return ", reliable: expected " + std::to_string(r->expected()) + ", held" + (held.empty() ? " none" : held) +
               ", in flight " + std::to_string(r->in_flight_count()) + ", refused beyond window " +
               std::to_string(r->refused_beyond_window()) + ", refused (gaps) " +
               std::to_string(r->refused_too_many_gaps()) + ", evictions " + std::to_string(r->in_flight_evictions()) +
               ", cwnd " + std::to_string(r->congestion_window());
    }

    // Both ends of the stream that carries the service's requests from a to b.
    std::string request_stream_state(const std::string& service) const {
        const auto* h = handle(service);
        if (!h) return "not served";
        const uint64_t stream_id = channel::publish_stream_id(h->request_channel_hash());
        auto end = [&](const std::shared_ptr<node::ZereNode>& on, const std::shared_ptr<node::ZereNode>& peer) {
            auto info = on->peers()->peers->get(peer->node_id());
            if (!info || !info->session) return std::string("no session");
            auto st = info->session->streams().get(stream_id);
            if (!st) return std::string("no stream");
            return "tx_seq " + std::to_string(st->tx_seq.load()) + ", tx credit " +
                   std::to_string(st->tx_credit_remaining.load()) + "/" + std::to_string(st->tx_window) +
                   ", tx bytes sent/acked " + std::to_string(st->tx_bytes_sent.load()) + "/" +
                   std::to_string(st->tx_bytes_acked.load()) + ", backpressure events " +
                   std::to_string(st->backpressure_events.load()) + ", grants received/sent " +
                   std::to_string(st->credit_grants_received.load()) + "/" +
                   std::to_string(st->credit_grants_sent.load()) + ", rx_seq " + std::to_string(st->rx_seq.load()) +
                   ", rx consumed " + std::to_string(st->rx_consumed.load()) + ", rx grant limit " +
                   std::to_string(st->rx_grant_limit.load()) + ", inbound pending " +
                   std::to_string(st->inbound_pending.load()) + reliability_state(*st);
        };
        return "request stream at a: " + end(a, b) + "; at b: " + end(b, a);
    }
    uint64_t emitted(const std::string& service) const {
        const auto* h = handle(service);
        return h ? h->served()->metrics->streaming_chunks_emitted_total.load() : 0;
    }
};

std::optional<uint64_t> call_deadline(const rpc::ZereRpc& client) {
    return rt::NodeClock::deadline_after(client.core()->clock->monotonic_ns(), kCallDeadline);
}

// ---- unary -------------------------------------------------------------------------------------------

using Sample = qel::bench::EchoSample;

Sample unary_round(Bench& m, const std::string& service, size_t callers, const Bytes& body, Clock::duration length) {
    const auto client = rpc::ZereRpc::for_node(*m.a);
    auto options_for = [client, issued = m.issued(service)] {
        issued->fetch_add(1, std::memory_order_relaxed);
        rpc::CallOptions options;
        options.deadline_ns = call_deadline(client);
        return options;
    };
    return qel::bench::echo_round(m.rt_a->handle(), client, m.b->node_id(), service, body, callers, length,
                                  options_for);
}

// A case measures both paths in alternating slices (ours, reference, reference, ours, ...) so that a
// machine whose load changes during the run weighs on both alike.
std::array<Path, 2> slice_order(int slice) {
    return slice % 2 == 0 ? std::array<Path, 2>{Path::Ours, Path::Engine}
                          : std::array<Path, 2>{Path::Engine, Path::Ours};
}
size_t index_of(Path p) { return p == Path::Ours ? 0 : 1; }

void unary_case(benchmark::State& st, Delay delay, size_t callers) {
    Bench& m = qel::bench::fixture<Bench>();
    if (!m.ok()) {
        st.SkipWithError(("mesh setup failed: " + m.error).c_str());
        return;
    }
    std::vector<uint8_t> raw(kBodyBytes);
    random_bytes(raw);
    const Bytes body(std::move(raw));
    auto failure = [&](const char* what, Path p, const Sample& s) {
        const std::string service = unary_service(p, delay);
        std::string text = std::string(what) + " " + path_name(p) + " failed after " +
                           std::to_string(s.latencies_ns.size()) + " calls (" + std::to_string(s.failed_callers) +
                           " of " + std::to_string(callers) + " callers failed): " + s.error + "; " + m.state(service) +
                           "; " + m.request_stream_state(service);
        // Whether the service, and the other path's, answer again (one caller, a few calls).
        auto probe = [&](Path q) {
            const Sample after = unary_round(m, unary_service(q, delay), 1, body, std::chrono::milliseconds(100));
            return std::string(path_name(q)) + " " +
                   (after.failed ? "fails: " + after.error
                                 : "answers (" + std::to_string(after.latencies_ns.size()) + " calls)");
        };
        return text + "; afterwards " + probe(p) + ", " + probe(p == Path::Ours ? Path::Engine : Path::Ours);
    };
    for (auto _ : st) {
        for (Path p : {Path::Ours, Path::Engine}) {
            Sample warm = unary_round(m, unary_service(p, delay), callers, body, kWarmUp);
            if (warm.failed) {
                st.SkipWithError(failure("warm-up of", p, warm).c_str());
                return;
            }
        }
        std::array<Sample, 2> samples;
        std::array<double, 2> seconds{}, cpu{};
        std::array<uint64_t, 2> dropped_before{m.dropped(unary_service(Path::Ours, delay)),
                                               m.dropped(unary_service(Path::Engine, delay))};
        for (int slice = 0; slice < kSlices; ++slice) {
            for (Path p : slice_order(slice)) {
                const auto t0 = Clock::now();
                const double cpu0 = process_cpu_s();
                Sample s = unary_round(m, unary_service(p, delay), callers, body, kSlice);
                seconds[index_of(p)] += std::chrono::duration<double>(Clock::now() - t0).count();
                cpu[index_of(p)] += process_cpu_s() - cpu0;
                if (s.failed || s.latencies_ns.empty()) {
                    st.SkipWithError(failure("slice of", p, s).c_str());
                    return;
                }
                auto& all = samples[index_of(p)].latencies_ns;
                all.insert(all.end(), s.latencies_ns.begin(), s.latencies_ns.end());
            }
        }
        st.SetIterationTime(seconds[0] + seconds[1]);
        for (Path p : {Path::Ours, Path::Engine}) {
            const size_t i = index_of(p);
            const std::string prefix = p == Path::Ours ? "" : "ref_";
            auto& lat = samples[i].latencies_ns;
            st.counters[prefix + "calls_per_s"] = static_cast<double>(lat.size()) / seconds[i];
            st.counters[prefix + "p50_us"] = qel::bench::percentile_us(lat, 0.50);
            st.counters[prefix + "p99_us"] = qel::bench::percentile_us(lat, 0.99);
            st.counters[prefix + "cpu_us_per_call"] =
                cpu[i] * 1e6 / static_cast<double>(std::max<size_t>(lat.size(), 1));
            st.counters[prefix + "dropped"] =
                static_cast<double>(m.dropped(unary_service(p, delay)) - dropped_before[i]);
        }
        st.counters["idle_cpu_cores"] = m.idle_cpu_cores;
        st.SetItemsProcessed(static_cast<int64_t>(samples[0].latencies_ns.size() + samples[1].latencies_ns.size()));
    }
}

// ---- server-streaming ----------------------------------------------------------------------------------

struct StreamResult {
    uint64_t chunks = 0;
    double seconds = 0;
    bool failed = false;
    std::string error;
};

rt::Task<StreamResult> pull_stream(rpc::ZereRpc client, uint64_t target, std::string service, uint32_t count,
                                   std::optional<uint32_t> window) {
    StreamResult out;
    rpc::CallOptions options;
    options.stream_window_initial = window;
    Bytes body = encode_count(count);
    const auto t0 = Clock::now();
    auto opening = client.call_streaming(target, std::move(service), std::move(body), std::move(options));
    auto opened = co_await std::move(opening);
    if (!opened) {
        out.failed = true;
        out.error = opened.error().to_string();
        co_return out;
    }
    rpc::ResponseStream stream = std::move(*opened);
    for (;;) {
        auto pulling = stream.poll_next_chunk();
        auto next = co_await std::move(pulling);
        if (!next) {
            out.failed = true;
            out.error = next.error().to_string();
            break;
        }
        if (!*next) break;  // the end
        if ((*next)->size() != kChunkBytes) {
            out.failed = true;
            out.error = "chunk of the wrong size";
            break;
        }
        ++out.chunks;
    }
    out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    co_return out;
}

StreamResult stream_round(Bench& m, const std::string& service, uint32_t count, std::optional<uint32_t> window) {
    const auto client = rpc::ZereRpc::for_node(*m.a);
    auto h = rt::spawn(m.rt_a->handle(), pull_stream(client, m.b->node_id(), service, count, window));
    auto r = h.join_blocking();
    if (!r) return StreamResult{0, 0, true, "stream task ended abnormally"};
    return std::move(*r);
}

// Chunks per stream for a window, calibrated once on the reference path so that a stream runs about
// kStreamTarget; both paths of the window then carry the same count.
uint32_t chunk_count(Bench& m, std::optional<uint32_t> window) {
    static std::map<uint32_t, uint32_t> counts;
    const uint32_t key = window.value_or(0);
    if (auto it = counts.find(key); it != counts.end()) return it->second;
    const StreamResult probe = stream_round(m, stream_service(Path::Engine), kProbeChunks, window);
    uint32_t n = kMinChunks;
    if (!probe.failed && probe.chunks > 0 && probe.seconds > 0) {
        const double rate = static_cast<double>(probe.chunks) / probe.seconds;
        n = static_cast<uint32_t>(std::clamp(rate * std::chrono::duration<double>(kStreamTarget).count(),
                                             static_cast<double>(kMinChunks), static_cast<double>(kMaxChunks)));
    }
    counts[key] = n;
    return n;
}

void stream_case(benchmark::State& st, std::optional<uint32_t> window) {
    Bench& m = qel::bench::fixture<Bench>();
    if (!m.ok()) {
        st.SkipWithError(("mesh setup failed: " + m.error).c_str());
        return;
    }
    const uint32_t count = chunk_count(m, window);
    auto failure = [&](const char* what, Path p, const StreamResult& s, uint32_t of) {
        return std::string(what) + " " + stream_path_name(p) + " failed after " + std::to_string(s.chunks) + " of " +
               std::to_string(of) + " chunks: " + s.error;
    };
    for (auto _ : st) {
        for (Path p : {Path::Ours, Path::Engine}) {
            const StreamResult warm = stream_round(m, stream_service(p), kProbeChunks / 4, window);
            if (warm.failed) {
                st.SkipWithError(failure("warm-up stream of", p, warm, kProbeChunks / 4).c_str());
                return;
            }
        }
        std::array<uint64_t, 2> chunks{}, emitted{};
        std::array<double, 2> seconds{}, cpu{};
        for (int slice = 0; slice < kSlices; ++slice) {
            for (Path p : slice_order(slice)) {
                const size_t i = index_of(p);
                const uint64_t emitted_before = m.emitted(stream_service(p));
                const double cpu0 = process_cpu_s();
                const StreamResult s = stream_round(m, stream_service(p), count, window);
                cpu[i] += process_cpu_s() - cpu0;
                if (s.failed || s.chunks == 0) {
                    st.SkipWithError(failure("stream of", p, s, count).c_str());
                    return;
                }
                chunks[i] += s.chunks;
                seconds[i] += s.seconds;
                emitted[i] += m.emitted(stream_service(p)) - emitted_before;
            }
        }
        st.SetIterationTime(seconds[0] + seconds[1]);
        for (Path p : {Path::Ours, Path::Engine}) {
            const size_t i = index_of(p);
            const std::string prefix = p == Path::Ours ? "" : "ref_";
            st.counters[prefix + "chunks_per_s"] = static_cast<double>(chunks[i]) / seconds[i];
            st.counters[prefix + "cpu_us_per_chunk"] =
                cpu[i] * 1e6 / static_cast<double>(std::max<uint64_t>(chunks[i], 1));
            st.counters[prefix + "lost"] = static_cast<double>(emitted[i]) - static_cast<double>(chunks[i]);
        }
        st.counters["chunks"] = static_cast<double>(chunks[0]);
        st.counters["idle_cpu_cores"] = m.idle_cpu_cores;
        st.SetItemsProcessed(static_cast<int64_t>(chunks[0] + chunks[1]));
    }
}

// ---- cases and comparisons -------------------------------------------------------------------------

constexpr size_t kInFlight[] = {1, 4, 16};
constexpr Delay kDelays[] = {Delay::Now, Delay::OneMs};
const std::optional<uint32_t> kWindows[] = {kWindow, std::nullopt};

std::string unary_case_name(Delay d, size_t callers) {
    return std::string("unary/") + delay_name(d) + "/in_flight:" + std::to_string(callers);
}
std::string window_name(std::optional<uint32_t> w) { return w ? "window:" + std::to_string(*w) : "no_window"; }
std::string stream_case_name(std::optional<uint32_t> w) { return "streaming/" + window_name(w); }
// Google Benchmark's run name of a registered case.
std::string run_name(const std::string& registered) { return registered + "/iterations:1/manual_time"; }

void register_cases() {
    for (Delay d : kDelays)
        for (size_t c : kInFlight)
            benchmark::RegisterBenchmark(unary_case_name(d, c).c_str(), unary_case, d, c)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    for (const auto& w : kWindows)
        benchmark::RegisterBenchmark(stream_case_name(w).c_str(), stream_case, w)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    register_cases();
    qel::bench::RatioReporter reporter;
    return qel::bench::run_with(argc, argv, reporter, [&] {
        for (Delay d : kDelays) {
            for (size_t c : kInFlight) {
                const std::string run = run_name(unary_case_name(d, c));
                const std::string name = std::string("rpc_serving/unary_") + delay_name(d) + "_" + std::to_string(c);
                qel::bench::print_ratio(name, reporter.value(run, "calls_per_s"),
                                        reporter.value(run, "ref_calls_per_s"), "calls/s");
                qel::bench::print_ratio(name + "_p50", reporter.value(run, "p50_us"), reporter.value(run, "ref_p50_us"),
                                        "us", 0.0, true);
                qel::bench::print_ratio(name + "_p99", reporter.value(run, "p99_us"), reporter.value(run, "ref_p99_us"),
                                        "us", 0.0, true);
            }
        }
        for (const auto& w : kWindows) {
            const std::string run = run_name(stream_case_name(w));
            const std::string name =
                std::string("rpc_serving/streaming_") + (w ? "window" + std::to_string(*w) : "no_window");
            qel::bench::print_ratio(name, reporter.value(run, "chunks_per_s"), reporter.value(run, "ref_chunks_per_s"),
                                    "chunks/s");
        }
        qel::bench::fixture_slot<Bench>().reset();
    });
}
