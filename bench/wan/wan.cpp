// Bulk transfers over a real round trip, each beside a plain TCP connection over the same path in the
// same run. Two hosts in network namespaces are joined through VDE: per host a veth pair (the host's
// eth0, 10.79.0.1 or .2, and its far end on a bridge of the taps' namespace together with tap A), tap B
// on the network's bridge, and between A and B a hub `vde_switch --daemon --hub --tap A --sock DIR`
// and `wirefilter -v DIR:tap://B` (host A's filter delays each direction by half the round trip and
// loses the given share; host B's passes everything). Links keep the MTU of 1500, so a mesh datagram
// of 8 KiB travels as IP fragments, as over most real paths.
//
// Cases, at 20 ms and 50 ms round trips with 0 % and 1 % loss: 64 MiB as a blob fetch (A reads what B
// holds), as one reliable stream (A sends to B, B polls; 8000-byte events at 0 % loss, and at 1 %
// events that fill one unfragmented packet each, as a user moving bulk data over a lossy 1,500-byte
// path would cut them: an event is never split on the wire, an 8000-byte one leaves as six IP
// fragments, each of which loses it, and the leftovers of those lost fill the receiving host's
// reassembly memory within seconds, after which nothing fragmented passes; QEL_WAN_STREAM_EVENT=<bytes>
// sets the size for every setting), and as 16 RPC calls of 1 MiB (A calls an
// echo on B, one after the other); TCP moves the same bytes the same way (one connection, Linux
// defaults; the calls as 1 MiB written and 1 MiB read back, in turn). Each mesh transfer is bounded
// at 120 s; a transfer that runs out reports the rate of what arrived. Before each of ours the hosts'
// reassembly memory is let empty (fragments a lossy case left behind expire after 30 s), so that no
// case pays for the one before it.
//
// Sharing the path, in the same settings: two reliable streams from A to B on the one session, 32 MiB
// each, started together (`two_streams_fairness`: the slower one's goodput over the faster one's,
// both taken over the time until the first is through; two TCP connections measured the same way
// beside it as a FIGURE), the same over two sessions (a second pair of nodes on the same hosts; a
// FIGURE only), and 64 B echo calls from A to B, one at a time, while a 64 MiB stream runs from A to
// B on the same session (`rpc64_p99_during_bulk`: twice the round trip over the calls' p99, with
// their p50 and the quiet path's p50 and p99 as FIGURE lines). The streams carry
// 8000-byte events at 0 % loss and at 1 % events that fit one unfragmented packet, as the one-stream
// case does.
//
// A run that ends on SIGINT, SIGTERM, SIGHUP or SIGQUIT takes its namespaces and VDE processes down
// first; a run that starts removes those of runs that are gone (namespaces named after a process that
// no longer exists, and the processes inside them).
//
// The nodes and the TCP sockets live in this one process: each is made by a thread that entered its
// host's namespace for the moment (a socket keeps the namespace it was made in). Needs root, `ip`
// and the VDE programs (scripts/deps.sh installs vde-switch and vde-wirefilter); without them it prints
// the reason and exits 0. Prints FIGURE and RATIO lines (bench/ratio.hpp).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../ratio.hpp"
#include "base/random.hpp"
#include "dataforts/chunking.hpp"
#include "dataforts/zere_adapter.hpp"
#include "runtime/runtime.hpp"
#include "zere/blob/node_link.hpp"
#include "zere/connect/connect.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/inbound/poll.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/peers/entity_binding.hpp"
#include "zere/peers/peers.hpp"
#include "zere/receive/dispatcher.hpp"
#include "zere/rpc/client/zere_rpc.hpp"
#include "zere/rpc/node_parts.hpp"
#include "zere/rpc/serve_loop/serve_loop.hpp"
#include "zere/rpc/server/rpc_server.hpp"
#include "zere/streams/control.hpp"
#include "zere/streams/path_room.hpp"
#include "zere/streams/send.hpp"
#include "zere/streams/senders.hpp"
#include "zere/wire/reliability.hpp"

namespace {

using namespace qel;
using namespace qel::zere;
using Clock = std::chrono::steady_clock;

constexpr size_t kBytes = 64u << 20;
constexpr size_t kCallBytes = 1u << 20;
constexpr size_t kCalls = 16;
constexpr auto kTransferBound = std::chrono::seconds(120);
constexpr const char* kAddrA = "10.79.0.1";
constexpr const char* kAddrB = "10.79.0.2";

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string unavailable() {
    if (::geteuid() != 0) return "not root (network namespaces need it)";
    if (!run("command -v ip")) return "no `ip` (iproute2)";
    if (!run("command -v vde_switch") || !run("command -v wirefilter"))
        return "no vde_switch/wirefilter (scripts/deps.sh installs vde-switch and vde-wirefilter)";
    const std::string probe = "qwprobe" + std::to_string(::getpid());
    if (!run("ip netns add " + probe)) return "network namespaces cannot be made here";
    run("ip netns del " + probe);
    return {};
}

// The two hosts, the taps' namespace and the VDE processes between them.
class Path {
public:
    Path() : prefix_("qw" + std::to_string(::getpid()) + "x"), dir_("/tmp/" + prefix_) {}
    ~Path() { teardown(); }

    bool build() {
        // Stale namespaces of runs that are gone, with the VDE processes still running inside them
        // (a namespace's name goes with `ip netns del`, its processes do not), and their folders.
        run("for n in $(ip netns list | awk '{print $1}' | grep -E '^qw[0-9]+x'); do "
            "p=${n#qw}; p=${p%%x*}; kill -0 $p 2>/dev/null && continue; "
            "for q in $(ip netns pids $n); do kill $q; done; ip netns del $n; rm -rf /tmp/qw${p}x; done");
        built_ = true;
        run("mkdir -p " + dir_);
        const std::string n = ns("n");
        bool ok = sh("ip netns add " + n) && sh("ip netns add " + ns("a")) && sh("ip netns add " + ns("b")) &&
                  sh("ip -n " + n + " link set lo up") && sh("ip -n " + n + " link add nbr type bridge") &&
                  sh("ip -n " + n + " link set nbr up");
        for (const char* h : {"a", "b"}) {
            if (!ok) break;
            const std::string host = ns(h), H(h);
            const std::string addr = H == "a" ? kAddrA : kAddrB;
            ok = sh("ip -n " + host + " link set lo up") &&
                 sh("ip -n " + host + " link add eth0 type veth peer name v" + H + " netns " + n) &&
                 sh("ip -n " + host + " addr add " + addr + "/24 dev eth0") &&
                 sh("ip -n " + host + " link set eth0 up") && sh("ip -n " + n + " link add br" + H + " type bridge") &&
                 sh("ip -n " + n + " link set v" + H + " master br" + H + " up") &&
                 sh("ip -n " + n + " tuntap add dev ta" + H + " mode tap") &&
                 sh("ip -n " + n + " tuntap add dev tb" + H + " mode tap") &&
                 sh("ip -n " + n + " link set ta" + H + " master br" + H + " up") &&
                 sh("ip -n " + n + " link set tb" + H + " master nbr up") &&
                 sh("ip -n " + n + " link set br" + H + " up") && sh("mkdir -p " + dir_ + "/vde" + H) &&
                 sh("ip netns exec " + n + " vde_switch --daemon --hub --tap ta" + H + " --sock " + dir_ + "/vde" + H +
                    " --pidfile " + dir_ + "/vde" + H + ".pid");
        }
        return ok && filter("b", 0, 0) && filter("a", 0, 0);
    }

    // Host A's filter: `rtt_ms` / 2 each way and `loss` percent; the old filter goes first.
    bool set(unsigned rtt_ms, unsigned loss) { return filter("a", rtt_ms / 2, loss); }

    std::string ns(const std::string& role) const { return prefix_ + role; }
    const std::string& error() const { return error_; }

    // Stops the VDE processes and removes the namespaces and the folder (also from the signal
    // watcher, once).
    void teardown() {
        if (torn_down_.exchange(true)) return;
        if (!built_) return;
        for (const char* h : {"a", "b"}) {
            stop(dir_ + "/wf" + h + ".pid");
            stop(dir_ + "/vde" + h + ".pid");
        }
        // Whatever else still runs in them (a filter between its stop and its start).
        for (const char* r : {"a", "b", "n"}) run("for q in $(ip netns pids " + ns(r) + "); do kill $q; done");
        for (const char* r : {"a", "b", "n"}) run("ip netns del " + ns(r));
        run("rm -rf " + dir_);
    }

private:
    bool sh(const std::string& command) {
        if (run(command)) return true;
        if (error_.empty()) error_ = "failed: " + command;
        return false;
    }

    static void stop(const std::string& pidfile) {
        std::ifstream in(pidfile);
        pid_t pid = 0;
        if (in >> pid && pid > 0) ::kill(pid, SIGTERM);
        std::remove(pidfile.c_str());
    }

    bool filter(const std::string& h, unsigned delay_ms, unsigned loss) {
        const std::string pidfile = dir_ + "/wf" + h + ".pid";
        stop(pidfile);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::string cmd = "ip netns exec " + ns("n") + " wirefilter -v " + dir_ + "/vde" + h + ":tap://tb" + h +
                          " -d " + std::to_string(delay_ms) + " --daemon --pidfile " + pidfile;
        if (loss > 0) cmd += " -l " + std::to_string(loss);
        const bool ok = sh(cmd);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return ok;
    }

    std::string prefix_, dir_, error_;
    std::atomic<bool> built_{false};
    std::atomic<bool> torn_down_{false};
};

// Runs `f` on a thread that entered namespace `ns`; sockets made there stay in it.
template <typename F>
auto in_namespace(const std::string& ns, F f) -> decltype(f()) {
    decltype(f()) out{};
    std::thread t([&] {
        const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            if (fd >= 0) ::close(fd);
            return;
        }
        ::close(fd);
        out = f();
    });
    t.join();
    return out;
}

std::vector<uint8_t> content(size_t n, uint64_t seed) {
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

rt::Task<rpc::UnaryOutcome> echo(rpc::RpcCallContext ctx) {
    rpc::RpcResponse response;
    response.body = ctx.request.body;
    co_return rpc::UnaryOutcome{std::move(response)};
}

// Two started nodes, A (10.79.0.1) and B (10.79.0.2), a direct session between them, blob transfers and
// an echo service on B.
struct Mesh {
    std::shared_ptr<rt::Runtime> rt_a, rt_b;
    std::shared_ptr<zere::node::ZereNode> a, b;
    std::optional<rpc::serve::RpcServiceHandle> served;
    std::string error;

    std::string ns_a, ns_b;  // the hosts' namespaces

    const std::string& path_ns(const std::string& host) const { return host == "a" ? ns_a : ns_b; }

    explicit Mesh(const Path& path) : ns_a(path.ns("a")), ns_b(path.ns("b")) {
        using namespace qel::zere;
        std::array<uint8_t, 32> psk{};
        random_bytes(psk);
        auto make = [&](const std::string& ns, const char* addr, std::shared_ptr<rt::Runtime>& runtime) {
            return in_namespace(ns, [&]() -> std::shared_ptr<node::ZereNode> {
                runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2, .thread_name = "qel-wan"});
                auto bind = SocketAddr::parse(std::string(addr) + ":0");
                if (!bind) return nullptr;
                auto made = node::ZereNode::create(EntityKeypair::generate(),
                                                   node::ZereNodeConfig::defaults(*bind, psk), runtime->handle());
                if (!made) return nullptr;
                std::weak_ptr<node::ZereNode> weak = *made;
                (void)streams::install_stream_control(**made, [weak](uint64_t stream_id) {
                    if (auto n = weak.lock()) blob::on_transfer_stream_reset(*n, stream_id);
                });
                return std::move(*made);
            });
        };
        a = make(path.ns("a"), kAddrA, rt_a);
        b = make(path.ns("b"), kAddrB, rt_b);
        if (!a || !b) {
            error = "node creation failed";
            return;
        }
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
        for (auto [on, of] : {std::pair{a, b}, std::pair{b, a}})
            (void)peers::bind_peer_entity(*on->peers(), of->node_id(), of->identity().entity_id());
        auto s = rpc::serve::serve_service(rpc::RpcNodeParts::of(*b), "echo", rpc::unary_handler(echo));
        if (!s) {
            error = "serve: " + s.error().to_string();
            return;
        }
        served.emplace(std::move(*s));
    }
    ~Mesh() {
        served.reset();
        for (auto& [n, r] : {std::pair{a, rt_a}, std::pair{b, rt_b}})
            if (n) (void)rt::block_on(r->handle(), zere::node::shutdown(*n));
        a.reset();
        b.reset();
        for (auto* r : {&rt_a, &rt_b})
            if (*r) (*r)->shutdown();
    }
};

// Bytes per second of `bytes` moved in `d` (none when nothing moved).
std::optional<double> rate(size_t bytes, Clock::duration d) {
    const double s = std::chrono::duration<double>(d).count();
    if (bytes == 0 || s <= 0) return std::nullopt;
    return static_cast<double>(bytes) / s;
}

// Datagrams a host is still putting together from fragments (and the bytes they hold): fragments of
// datagrams that lost one stay for the kernel's reassembly time-out (30 s), within a reassembly
// memory of 4 MiB by default, and a host whose memory is full drops every fragmented datagram.
std::pair<uint64_t, uint64_t> reassembly_in_use(const std::string& ns) {
    return in_namespace(ns, [] {
        std::ifstream in("/proc/thread-self/net/sockstat");
        std::string word;
        uint64_t queues = 0, bytes = 0;
        while (in >> word)
            if (word == "FRAG:") {
                std::string name;
                in >> name >> queues >> name >> bytes;
            }
        return std::pair<uint64_t, uint64_t>(queues, bytes);
    });
}

// Waits (at most 35 s) until neither host holds leftovers of an earlier case, or with `below` until
// they hold less than that many bytes, so that each case starts from the same hosts whatever ran
// before it; prints what it waited for.
void drain_reassembly(const Path& path, uint64_t below = 0) {
    const auto t0 = Clock::now();
    uint64_t worst = 0;
    for (;;) {
        const auto [qa, ba] = reassembly_in_use(path.ns("a"));
        const auto [qb, bb] = reassembly_in_use(path.ns("b"));
        if (below > 0 && ba + bb < below) break;
        worst = std::max(worst, ba + bb);
        if (qa + qb == 0 || Clock::now() - t0 > std::chrono::seconds(35)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (worst > 0)
        std::printf("wan: waited %.1f s for %lu bytes of fragments left by the case before to expire\n",
                    std::chrono::duration<double>(Clock::now() - t0).count(), static_cast<unsigned long>(worst));
}

// ---- ours --------------------------------------------------------------------------------------

// With QEL_WAN_DEBUG, the chunk streams of a blob fetch, sampled every 2 ms: for each, when the
// requester's end appeared (its request leaves right after), when the first and the last bytes were
// consumed, and its credit (the requester's grown window) and the holder's congestion window at its
// first and last sample; then how many chunk streams moved bytes at once over the fetch.
class ChunkTrace {
public:
    explicit ChunkTrace(Mesh& m) : m_(m) {
        if (!std::getenv("QEL_WAN_DEBUG")) return;
        t0_ = Clock::now();
        thread_ = std::thread([this] { run(); });
    }
    ~ChunkTrace() { finish(); }
    void finish() {
        if (!thread_.joinable()) return;
        stop_.store(true);
        thread_.join();
        report();
    }

private:
    struct Chunk {
        double opened = -1, first = -1, last = -1, holder_seen = -1;
        uint64_t consumed = 0, growth_first = 0, growth_last = 0, sent = 0;
        double cwnd_first = 0, cwnd_last = 0, cwnd_max = 0;
        size_t flight_max = 0;
        uint32_t credit_min = UINT32_MAX;
        double ssthresh_last = 0;
        uint64_t timer_losses = 0, delivery_losses = 0, probes = 0, spurious = 0;
        double first_timer_loss = -1;  // when the holder's first timer loss showed
        double srtt_first = -1;        // the holder's round-trip estimate once it sent (ms; -1: none)
    };
    double now() const { return std::chrono::duration<double, std::milli>(Clock::now() - t0_).count(); }
    void run() {
        using namespace qel::zere;
        while (!stop_.load()) {
            const double t = now();
            auto rx = streams::peer_session(streams::StreamSendContext::from_node(*m_.a), m_.b->node_id());
            auto tx = streams::peer_session(streams::StreamSendContext::from_node(*m_.b), m_.a->node_id());
            size_t moving = 0;
            if (rx)
                rx->streams().for_each([&](uint64_t id, const std::shared_ptr<StreamState>& s) {
                    if (!blob::is_transfer_stream_id(id)) return;
                    Chunk& c = chunks_[id];
                    if (c.opened < 0) c.opened = t;
                    const uint64_t consumed = s->rx_consumed.load();
                    const uint64_t growth = s->rx_growth.load();
                    if (consumed > 0 && c.first < 0) {
                        c.first = t;
                        c.growth_first = growth;
                    }
                    if (consumed > c.consumed) {
                        c.last = t;
                        ++moving;
                    }
                    c.consumed = consumed;
                    c.growth_last = growth;
                });
            if (tx)
                tx->streams().for_each([&](uint64_t id, const std::shared_ptr<StreamState>& s) {
                    if (!blob::is_transfer_stream_id(id)) return;
                    auto it = chunks_.find(id);
                    if (it == chunks_.end()) return;
                    Chunk& c = it->second;
                    std::lock_guard lock(s->mutex);
                    auto* r = dynamic_cast<ReliableStream*>(s->reliability.get());
                    if (!r) return;
                    const double cwnd = r->congestion_window();
                    if (c.holder_seen < 0) {
                        c.holder_seen = t;
                        c.cwnd_first = cwnd;
                    }
                    if (c.srtt_first < 0 && s->tx_bytes_sent.load() > 0)
                        if (const auto srtt = r->smoothed_rtt())
                            c.srtt_first = std::chrono::duration<double, std::milli>(*srtt).count();
                    c.cwnd_last = cwnd;
                    c.cwnd_max = std::max(c.cwnd_max, cwnd);
                    c.flight_max = std::max(c.flight_max, r->in_flight_count());
                    c.credit_min = std::min(c.credit_min, s->tx_credit_remaining.load());
                    c.sent = s->tx_bytes_sent.load();
                    c.ssthresh_last = std::min(r->slow_start_threshold(), 99999.0);
                    if (r->timer_losses() > 0 && c.first_timer_loss < 0) c.first_timer_loss = t;
                    c.timer_losses = r->timer_losses();
                    c.delivery_losses = r->delivery_losses();
                    c.probes = r->tail_probes() + r->short_probes();
                    c.spurious = r->spurious_timeouts();
                });
            if (moving > 0) busy_[moving] += 2.0;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    void report() {
        std::vector<std::pair<uint64_t, Chunk>> all(chunks_.begin(), chunks_.end());
        std::sort(all.begin(), all.end(), [](auto& x, auto& y) { return x.second.opened < y.second.opened; });
        for (auto& [id, c] : all)
            std::fprintf(
                stderr,
                "chunk %#lx open %.0f first %.0f (+%.0f) last %.0f (%.0f ms) consumed %lu growth %lu->%lu "
                "holder srtt %.0f cwnd %.0f->%.0f max %.0f ssthresh %.0f flight max %zu credit min %u losses timer %lu "
                "(first %.0f) deliveries %lu probes %lu spurious %lu\n",
                static_cast<unsigned long>(id), c.opened, c.first, c.first - c.opened, c.last, c.last - c.first,
                static_cast<unsigned long>(c.consumed), static_cast<unsigned long>(c.growth_first),
                static_cast<unsigned long>(c.growth_last), c.srtt_first, c.cwnd_first, c.cwnd_last, c.cwnd_max,
                c.ssthresh_last, c.flight_max, c.credit_min, static_cast<unsigned long>(c.timer_losses),
                c.first_timer_loss, static_cast<unsigned long>(c.delivery_losses), static_cast<unsigned long>(c.probes),
                static_cast<unsigned long>(c.spurious));
        for (auto& [n, ms] : busy_) std::fprintf(stderr, "chunks moving at once %zu: %.0f ms\n", n, ms);
    }

    Mesh& m_;
    Clock::time_point t0_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::map<uint64_t, Chunk> chunks_;
    std::map<size_t, double> busy_;
};

std::optional<double> mesh_blob(Mesh& m, const std::vector<uint8_t>& data, uint64_t round) {
    using namespace qel::dataforts;
    auto cut = chunk_payload_fixed(data);
    std::vector<ManifestChunk> chunks;
    for (const auto& c : cut->chunks) chunks.push_back({c.hash, c.size});
    auto ref = *BlobRef::manifest("mesh://wan/" + std::to_string(round), std::move(chunks), data.size());
    auto holder = ZereBlobAdapter::create(redex::Redex::create(), "holder");
    holder->attach(*m.b);
    auto stored = rt::block_on(m.rt_b->handle(), holder->store(ref, Bytes::copy_from(data)));
    if (!stored || !*stored) return std::nullopt;
    auto reader = ZereBlobAdapter::create(redex::Redex::create(), "reader");
    reader->attach(*m.a);
    ReadOptions opts;
    opts.holders = {m.b->node_id()};
    opts.cache_remote = false;
    ChunkTrace trace(m);
    const auto t0 = Clock::now();
    auto got = rt::block_on(m.rt_a->handle(), reader->fetch(ref, opts));
    const auto d = Clock::now() - t0;
    trace.finish();
    if (std::getenv("QEL_WAN_DEBUG") && got && !*got)
        std::fprintf(stderr, "blob fetch failed after %.1f s: %s\n", std::chrono::duration<double>(d).count(),
                     got->error().to_string().c_str());
    if (!got || !*got || (*got)->size() != data.size()) return std::nullopt;
    return rate(data.size(), d);
}

rt::Task<void> send_all(zere::streams::StreamSendContext ctx, zere::StreamHandle h, size_t bytes, size_t event_len,
                        std::shared_ptr<std::string> failure) {
    const std::vector<uint8_t> body(event_len, 0x5a);
    // About 64 KB per call whatever the event size.
    const size_t per_call = std::max<size_t>(1, 64000 / event_len);
    for (size_t sent = 0; sent < bytes;) {
        std::vector<Bytes> events;
        for (size_t k = 0; k < per_call && sent < bytes; ++k, sent += body.size())
            events.push_back(Bytes::copy_from(std::span<const uint8_t>(body)));
        auto r = co_await zere::streams::send_with_retry(ctx, h, std::move(events), 1'000'000);
        if (!r) {
            *failure = r.error().to_string();
            co_return;
        }
    }
}

// With QEL_WAN_DEBUG, every 100 ms of a stream case: what holds the sender back at that moment (its
// congestion window against what it has in flight, its credit, how slow start ended).
void sample_stream(Mesh& m, uint64_t stream, uint64_t delivered, Clock::duration at) {
    auto tx = streams::peer_session(streams::StreamSendContext::from_node(*m.a), m.b->node_id());
    auto st = tx ? tx->streams().get(stream) : nullptr;
    if (!st) return;
    std::lock_guard lock(st->mutex);
    auto* r = static_cast<ReliableStream*>(st->reliability.get());
    std::fprintf(
        stderr,
        "t %5.2f s delivered %6.1f MB cwnd %6.1f ssthresh %6.1f pipe %3lu lost %3lu in flight %4zu "
        "credit %7u backpressure %4lu spurious timeouts %lu delay exits %lu losses resent %lu cuts %lu (queue %lu) min "
        "rtt %.1f ms\n",
        std::chrono::duration<double>(at).count(), static_cast<double>(delivered) / 1e6, r->congestion_window(),
        std::min(r->slow_start_threshold(), 99999.0), static_cast<unsigned long>(r->pipe()),
        static_cast<unsigned long>(r->lost_count()), r->in_flight_count(), st->tx_credit_remaining.load(),
        static_cast<unsigned long>(st->backpressure_events.load()), static_cast<unsigned long>(r->spurious_timeouts()),
        static_cast<unsigned long>(r->congestion()->delay_exits()),
        static_cast<unsigned long>(r->congestion()->tolerated_losses()),
        static_cast<unsigned long>(r->congestion()->congestion_events()),
        static_cast<unsigned long>(r->congestion()->queue_cuts()),
        std::chrono::duration<double, std::milli>(r->congestion()->min_rtt().value_or(Clock::duration{})).count());
    std::fprintf(stderr,
                 "        srtt %.1f ms rto %.1f ms lost by timer %lu by deliveries %lu resent %lu tail probes %lu",
                 std::chrono::duration<double, std::milli>(r->smoothed_rtt().value_or(Clock::duration{})).count(),
                 std::chrono::duration<double, std::milli>(r->rto()).count(),
                 static_cast<unsigned long>(r->timer_losses()), static_cast<unsigned long>(r->delivery_losses()),
                 static_cast<unsigned long>(r->resends()), static_cast<unsigned long>(r->tail_probes()));
    // The receiver's side: its grown window, the holes it holds, what it refused, what waits unpolled.
    auto rx_session = streams::peer_session(streams::StreamSendContext::from_node(*m.b), m.a->node_id());
    auto rs = rx_session ? rx_session->streams().get(stream) : nullptr;
    if (!rs) {
        std::fprintf(stderr, "\n");
        return;
    }
    std::lock_guard rx_lock(rs->mutex);
    auto* rr = static_cast<ReliableStream*>(rs->reliability.get());
    std::fprintf(stderr, " | rx growth %lu ranges %zu refused beyond %lu gaps %lu unpolled %lu\n",
                 static_cast<unsigned long>(rs->rx_growth.load()), rr->received_ranges(64).size(),
                 static_cast<unsigned long>(rr->refused_beyond_window()),
                 static_cast<unsigned long>(rr->refused_too_many_gaps()),
                 static_cast<unsigned long>(rs->inbound_bytes.load()));
}

// The one-stream case: events of `event_len` bytes, 0 for events that fill one unfragmented packet
// of the path's room each.
std::optional<double> mesh_stream(Mesh& m, uint64_t stream, size_t event_len) {
    using namespace qel::zere;
    const StreamConfig config{65536, 1, true, false};
    const auto ctx = streams::StreamSendContext::from_node(*m.a);
    auto rx = streams::open_stream(streams::StreamSendContext::from_node(*m.b), m.a->node_id(), stream, config, 4096);
    auto h = streams::open_stream(ctx, m.b->node_id(), stream, config, 4096);
    if (!rx || !h) return std::nullopt;
    if (const char* e = std::getenv("QEL_WAN_STREAM_EVENT")) event_len = std::strtoul(e, nullptr, 10);
    if (event_len == 0)
        event_len = streams::peer_payload_room(*m.a->peers(), m.b->node_id(), m.a->clock()->monotonic_ns()) - 4;
    std::printf("wan: one stream of %zu-byte events\n", event_len);
    const auto shard = static_cast<uint16_t>(receive::inbound_shard_index(stream, m.b->config().num_shards));
    const size_t events = (kBytes + event_len - 1) / event_len;
    auto failure = std::make_shared<std::string>();
    const auto t0 = Clock::now();
    auto sending = rt::spawn(m.rt_a->handle(), send_all(ctx, *h, kBytes, event_len, failure));
    size_t got = 0;
    auto next_sample = t0;
    while (got < events && Clock::now() - t0 < kTransferBound) {
        auto polled = inbound::poll_shard(*m.b->streams(), shard, 4096);
        got += polled.events.size();
        if (std::getenv("QEL_WAN_DEBUG") && Clock::now() >= next_sample) {
            next_sample += std::chrono::milliseconds(100);
            sample_stream(m, stream, got * event_len, Clock::now() - t0);
        }
        if (polled.events.empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto d = Clock::now() - t0;
    if (std::getenv("QEL_WAN_DEBUG")) {
        auto session = streams::peer_session(ctx, m.b->node_id());
        if (auto st = session ? session->streams().get(stream) : nullptr) {
            std::lock_guard lock(st->mutex);
            auto* r = static_cast<ReliableStream*>(st->reliability.get());
            std::fprintf(stderr,
                         "stream %#lx: got %zu/%zu, credit %u, backpressure %lu, grants %lu, cwnd %.1f, "
                         "ssthresh %.1f, rto %ld us, in flight %zu, resent %lu, lost by timer %lu, by later "
                         "deliveries %lu\n",
                         static_cast<unsigned long>(stream), got, events, st->tx_credit_remaining.load(),
                         static_cast<unsigned long>(st->backpressure_events.load()),
                         static_cast<unsigned long>(st->credit_grants_received.load()), r->congestion_window(),
                         r->slow_start_threshold(),
                         static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(r->rto()).count()),
                         r->in_flight_count(), static_cast<unsigned long>(r->resends()),
                         static_cast<unsigned long>(r->timer_losses()),
                         static_cast<unsigned long>(r->delivery_losses()));
        }
        auto rx = streams::peer_session(streams::StreamSendContext::from_node(*m.b), m.a->node_id());
        if (auto st = rx ? rx->streams().get(stream) : nullptr)
            std::fprintf(stderr, "receiver: window %u, consumed %lu, received %lu\n", st->rx_window.load(),
                         static_cast<unsigned long>(st->rx_consumed.load()),
                         static_cast<unsigned long>(st->rx_received.load()));
    }
    if (got < events) sending.abort();
    (void)rt::block_on(m.rt_a->handle(), std::move(sending).join());
    streams::close_stream(ctx, m.b->node_id(), stream);
    return rate(std::min(got * event_len, kBytes), d);
}

// With QEL_WAN_DEBUG, after each call of the RPC case: every reliable stream that sent something, on
// both nodes (the request stream on A, the reply stream on B): its window, what ended its growth, its
// losses and how they were found, its credit and waits for it.
void trace_reliable_streams(const zere::node::ZereNode& from, const zere::node::ZereNode& to, const char* side) {
    auto session = streams::peer_session(streams::StreamSendContext::from_node(from), to.node_id());
    if (!session) return;
    session->streams().for_each([&](uint64_t id, const std::shared_ptr<StreamState>& st) {
        if (!st->reliable || st->tx_seq.load() == 0) return;
        std::lock_guard lock(st->mutex);
        auto* r = static_cast<ReliableStream*>(st->reliability.get());
        if (!r) return;
        auto ms = [](std::optional<Clock::duration> d) {
            return std::chrono::duration<double, std::milli>(d.value_or(Clock::duration{})).count();
        };
        const auto& c = r->congestion();
        std::fprintf(
            stderr,
            "  %s %#lx: sent %lu cwnd %.1f ssthresh %.1f in flight %zu credit %u/%u backpressure %lu "
            "grants %lu | resent %lu (timer %lu, deliveries %lu, probes %lu) spurious %lu | losses "
            "tolerated %lu cuts %lu (queue %lu) delay exits %lu | srtt %.1f min %.1f rto %.1f ms\n",
            side, static_cast<unsigned long>(id), static_cast<unsigned long>(st->tx_seq.load()), r->congestion_window(),
            std::min(r->slow_start_threshold(), 99999.0), r->in_flight_count(), st->tx_credit_remaining.load(),
            st->tx_window, static_cast<unsigned long>(st->backpressure_events.load()),
            static_cast<unsigned long>(st->credit_grants_received.load()), static_cast<unsigned long>(r->resends()),
            static_cast<unsigned long>(r->timer_losses()), static_cast<unsigned long>(r->delivery_losses()),
            static_cast<unsigned long>(r->tail_probes()), static_cast<unsigned long>(r->spurious_timeouts()),
            static_cast<unsigned long>(c->tolerated_losses()), static_cast<unsigned long>(c->congestion_events()),
            static_cast<unsigned long>(c->queue_cuts()), static_cast<unsigned long>(c->delay_exits()),
            ms(c->smoothed_rtt()), ms(c->min_rtt()), ms(c->rto()));
    });
}

std::optional<double> mesh_rpc(Mesh& m, const std::vector<uint8_t>& body) {
    auto client = rpc::ZereRpc::for_node(*m.a);
    const bool debug = std::getenv("QEL_WAN_DEBUG") != nullptr;
    const auto t0 = Clock::now();
    for (size_t i = 0; i < kCalls; ++i) {
        const auto c0 = Clock::now();
        auto r = rt::block_on(m.rt_a->handle(),
                              client.call(m.b->node_id(), "echo", Bytes::copy_from(std::span<const uint8_t>(body))));
        if (!r || !*r || (*r)->body.size() != body.size()) return std::nullopt;
        if (debug) {
            std::fprintf(stderr, "rpc call %zu: %.1f ms\n", i,
                         std::chrono::duration<double, std::milli>(Clock::now() - c0).count());
            trace_reliable_streams(*m.a, *m.b, "a->b");
            trace_reliable_streams(*m.b, *m.a, "b->a");
        }
    }
    if (debug)
        for (auto [node, side] : {std::pair{m.a.get(), "a"}, std::pair{m.b.get(), "b"}}) {
            const auto parts = rpc::RpcNodeParts::of(*node);
            if (!parts.rpc || !parts.rpc->reassembly) continue;
            const auto st = parts.rpc->reassembly->stats();
            std::fprintf(
                stderr,
                "rpc reassembly %s: completed %lu held %lu refused overlap %lu malformed %lu caps %lu/%lu/%lu "
                "late %lu expired %lu\n",
                side, static_cast<unsigned long>(st.completed), static_cast<unsigned long>(st.held),
                static_cast<unsigned long>(st.refused_overlap), static_cast<unsigned long>(st.refused_malformed),
                static_cast<unsigned long>(st.refused_call_cap), static_cast<unsigned long>(st.refused_peer_cap),
                static_cast<unsigned long>(st.refused_total_cap), static_cast<unsigned long>(st.refused_late),
                static_cast<unsigned long>(st.expired));
        }
    return rate(2 * kCalls * body.size(), Clock::now() - t0);
}

// ---- reference: TCP over the same path ---------------------------------------------------------

int tcp_listener(const Path& path) {
    return in_namespace(path.ns("b"), [] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(5301);
        ::inet_pton(AF_INET, kAddrB, &a.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    });
}

int tcp_client(const Path& path) {
    return in_namespace(path.ns("a"), [] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(5301);
        ::inet_pton(AF_INET, kAddrB, &a.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    });
}

bool write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, std::min<size_t>(n, 1u << 20));
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool read_all(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// `calls` exchanges of `size` bytes each way (0 calls: `size` bytes one way), timed from connect.
std::optional<double> tcp_transfer(const Path& path, const std::vector<uint8_t>& data, size_t size, size_t calls) {
    const int lfd = tcp_listener(path);
    if (lfd < 0) return std::nullopt;
    std::vector<uint8_t> sink(size);
    bool server_ok = true;
    std::thread server([&] {
        const int c = ::accept(lfd, nullptr, nullptr);
        if (c < 0) {
            server_ok = false;
            return;
        }
        std::vector<uint8_t> buf(size);
        if (calls == 0) {
            server_ok = read_all(c, buf.data(), size);
        } else {
            for (size_t i = 0; i < calls && server_ok; ++i)
                server_ok = read_all(c, buf.data(), size) && write_all(c, buf.data(), size);
        }
        if (calls == 0) (void)!::write(c, "k", 1);
        ::close(c);
    });
    const auto t0 = Clock::now();
    const int fd = tcp_client(path);
    bool ok = fd >= 0;
    if (ok && calls == 0) {
        uint8_t k = 0;
        ok = write_all(fd, data.data(), size) && ::shutdown(fd, SHUT_WR) == 0 && read_all(fd, &k, 1);
    } else {
        for (size_t i = 0; i < calls && ok; ++i)
            ok = write_all(fd, data.data(), size) && read_all(fd, sink.data(), size);
    }
    const auto d = Clock::now() - t0;
    if (fd >= 0) ::close(fd);
    if (!ok) ::shutdown(lfd, SHUT_RDWR);
    server.join();
    ::close(lfd);
    if (!ok || !server_ok) return std::nullopt;
    return rate(calls == 0 ? size : 2 * calls * size, d);
}

// ---- sharing the path --------------------------------------------------------------------------

// Before a case of this part the hosts may hold this much of the fragments earlier cases left (a
// quarter of the reassembly memory), so that a lossless case before does not cost a 30 s wait.
constexpr uint64_t kLeftoverBound = 1u << 20;
// Each case of this part runs at most this long (over a lossy path the flows move a few MB/s).
constexpr auto kShareBound = std::chrono::seconds(20);

// One bulk flow: a reliable stream from a node to its peer carrying events of `event` bytes, 0 for
// events that fill one unfragmented packet of the path's room each (QEL_WAN_FLOW_EVENT=<bytes> sets
// the size for every case); each event's first byte names its flow. The sender sends `at_least`
// bytes, then goes on while `more` holds, and ends early on `stop`.
struct FlowState {
    std::atomic<bool> more{false}, stop{false}, done{false};
    std::string failure;
};

rt::Task<void> send_flow(zere::streams::StreamSendContext ctx, zere::StreamHandle h, size_t event_len, uint8_t mark,
                         size_t at_least, std::shared_ptr<FlowState> st) {
    std::vector<uint8_t> body(event_len, 0x5a);
    body[0] = mark;
    for (size_t sent = 0; (sent < at_least || st->more) && !st->stop;) {
        std::vector<Bytes> events;
        for (size_t k = 0; k < 32 && (sent < at_least || st->more); ++k, sent += event_len)
            events.push_back(Bytes::copy_from(std::span<const uint8_t>(body)));
        auto r = co_await zere::streams::send_with_retry(ctx, h, std::move(events), 1'000'000);
        if (!r) {
            st->failure = r.error().to_string();
            break;
        }
    }
    st->done = true;
}

struct Flow {
    Mesh* mesh = nullptr;
    uint64_t stream = 0;
    uint8_t mark = 0;
    uint16_t shard = 0;
    size_t event_len = 0;
    zere::StreamHandle handle;
    std::shared_ptr<FlowState> state = std::make_shared<FlowState>();
    rt::JoinHandle<void> sending;
    std::atomic<uint64_t> received{0};

    bool open(Mesh& m, uint64_t id, uint8_t flow_mark, size_t event) {
        using namespace qel::zere;
        mesh = &m;
        stream = id;
        mark = flow_mark;
        const StreamConfig config{65536, 1, true, false};
        auto rx =
            streams::open_stream(streams::StreamSendContext::from_node(*m.b), m.a->node_id(), stream, config, 4096);
        auto h =
            streams::open_stream(streams::StreamSendContext::from_node(*m.a), m.b->node_id(), stream, config, 4096);
        if (!rx || !h) return false;
        handle = *h;
        shard = static_cast<uint16_t>(receive::inbound_shard_index(stream, m.b->config().num_shards));
        event_len = event;
        if (const char* e = std::getenv("QEL_WAN_FLOW_EVENT")) event_len = std::strtoul(e, nullptr, 10);
        if (event_len == 0)
            event_len = streams::peer_payload_room(*m.a->peers(), m.b->node_id(), m.a->clock()->monotonic_ns()) - 4;
        return true;
    }
    void start(size_t at_least) {
        sending = rt::spawn(mesh->rt_a->handle(), send_flow(zere::streams::StreamSendContext::from_node(*mesh->a),
                                                            handle, event_len, mark, at_least, state));
    }
    // Stops the sender, waits for it and closes the stream.
    void finish() {
        state->stop = true;
        (void)rt::block_on(mesh->rt_a->handle(), std::move(sending).join());
        zere::streams::close_stream(zere::streams::StreamSendContext::from_node(*mesh->a), mesh->b->node_id(), stream);
    }
};

// A kernel counter of host `ns`'s /proc/net/snmp: `group` ("Ip:", "Udp:") and field name; the
// group "TcpExt:" is read from /proc/net/netstat.
uint64_t snmp(const std::string& ns, const std::string& group, const std::string& field) {
    return in_namespace(ns, [&] {
        std::ifstream in(group == "TcpExt:" ? "/proc/thread-self/net/netstat" : "/proc/thread-self/net/snmp");
        std::string names, values;
        while (std::getline(in, names) && std::getline(in, values)) {
            if (names.rfind(group, 0) != 0) continue;
            std::istringstream n(names), v(values);
            std::string name, value;
            while (n >> name && v >> value)
                if (name == field) return static_cast<uint64_t>(std::stoull(value));
        }
        return uint64_t{0};
    });
}

// With QEL_WAN_DEBUG: what the hosts' kernels counted over a case, so that the loss each side saw
// can be told (TCP's segments and retransmissions, our datagrams and the IP fragments they made, the
// reassembly of the receiving host).
constexpr std::pair<const char*, const char*> kKernelCounters[] = {{"Tcp:", "OutSegs"},
                                                                   {"Tcp:", "RetransSegs"},
                                                                   {"Udp:", "OutDatagrams"},
                                                                   {"Udp:", "InDatagrams"},
                                                                   {"Udp:", "RcvbufErrors"},
                                                                   {"Ip:", "FragCreates"},
                                                                   {"Ip:", "ReasmReqds"},
                                                                   {"Ip:", "ReasmOKs"},
                                                                   {"Ip:", "ReasmFails"},
                                                                   {"TcpExt:", "TCPSackRecovery"},
                                                                   {"TcpExt:", "TCPLossUndo"},
                                                                   {"TcpExt:", "TCPDSACKUndo"},
                                                                   {"TcpExt:", "TCPSpuriousRTOs"},
                                                                   {"TcpExt:", "TCPLossProbes"},
                                                                   {"TcpExt:", "TCPSpuriousRtxHostQueues"},
                                                                   {"TcpExt:", "TCPLostRetransmit"},
                                                                   {"TcpExt:", "TCPTimeouts"}};

std::vector<uint64_t> kernel_counts(const Path& path) {
    std::vector<uint64_t> out;
    if (!std::getenv("QEL_WAN_DEBUG")) return out;
    for (const char* h : {"a", "b"})
        for (const auto& [group, field] : kKernelCounters) out.push_back(snmp(path.ns(h), group, field));
    return out;
}

void debug_kernel(const std::string& what, const std::vector<uint64_t>& before, const Path& path) {
    if (before.empty()) return;
    const auto after = kernel_counts(path);
    std::string line = "kernel " + what + ":";
    for (size_t i = 0; i < after.size() && i < before.size(); ++i) {
        const auto& [group, field] = kKernelCounters[i % std::size(kKernelCounters)];
        if (i % std::size(kKernelCounters) == 0) line += i == 0 ? " host a" : "; host b";
        line += std::string(" ") + group + field + " " + std::to_string(after[i] - before[i]);
    }
    std::fprintf(stderr, "%s\n", line.c_str());
}

// With QEL_WAN_DEBUG: what the flow's two ends count (its congestion state, credit, refusals).
void debug_flow(Flow& f) {
    if (!std::getenv("QEL_WAN_DEBUG")) return;
    using namespace qel::zere;
    auto tx = streams::peer_session(streams::StreamSendContext::from_node(*f.mesh->a), f.mesh->b->node_id());
    if (auto st = tx ? tx->streams().get(f.stream) : nullptr) {
        std::lock_guard lock(st->mutex);
        auto* r = static_cast<ReliableStream*>(st->reliability.get());
        const auto us = [](auto d) {
            return static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
        };
        std::fprintf(stderr,
                     "flow %#lx sender: cwnd %.1f ssthresh %.1f rto %ld us srtt %ld us in flight %zu spurious %lu "
                     "backpressure %lu grants %lu credit %u resent %lu lost by timer %lu by later deliveries %lu\n",
                     static_cast<unsigned long>(f.stream), r->congestion_window(), r->slow_start_threshold(),
                     us(r->rto()), r->smoothed_rtt() ? us(*r->smoothed_rtt()) : -1L, r->in_flight_count(),
                     static_cast<unsigned long>(r->spurious_timeouts()),
                     static_cast<unsigned long>(st->backpressure_events.load()),
                     static_cast<unsigned long>(st->credit_grants_received.load()), st->tx_credit_remaining.load(),
                     static_cast<unsigned long>(r->resends()), static_cast<unsigned long>(r->timer_losses()),
                     static_cast<unsigned long>(r->delivery_losses()));
    }
    auto rx = streams::peer_session(streams::StreamSendContext::from_node(*f.mesh->b), f.mesh->a->node_id());
    if (auto st = rx ? rx->streams().get(f.stream) : nullptr) {
        std::lock_guard lock(st->mutex);
        auto* r = static_cast<ReliableStream*>(st->reliability.get());
        std::fprintf(
            stderr, "flow %#lx receiver: window %u consumed %lu out of order %lu refused beyond %lu gaps %lu\n",
            static_cast<unsigned long>(f.stream), st->rx_window.load(),
            static_cast<unsigned long>(st->rx_consumed.load()), static_cast<unsigned long>(r->accepted_out_of_order()),
            static_cast<unsigned long>(r->refused_beyond_window()),
            static_cast<unsigned long>(r->refused_too_many_gaps()));
    }
}

// With QEL_WAN_DEBUG, every 250 ms of a case that shares the path: each flow's congestion state (how
// far it got, its window, what its losses did to it, the raises the session's share rule made) and
// its credit, so that a flow that stays small shows why (a small credit left with the pipe under
// the window: the receive window, not the congestion window, holds it).
void sample_flows(const std::vector<Flow*>& flows, Clock::duration at) {
    using namespace qel::zere;
    for (Flow* f : flows) {
        auto tx = streams::peer_session(streams::StreamSendContext::from_node(*f->mesh->a), f->mesh->b->node_id());
        auto st = tx ? tx->streams().get(f->stream) : nullptr;
        if (!st) continue;
        std::lock_guard lock(st->mutex);
        auto* r = static_cast<ReliableStream*>(st->reliability.get());
        const auto& c = *r->congestion();
        const auto ms = [](std::optional<Clock::duration> d) {
            return d ? std::chrono::duration<double, std::milli>(*d).count() : -1.0;
        };
        std::fprintf(stderr,
                     "t %5.2f s flow %#lx delivered %6.1f MB cwnd %7.1f ssthresh %7.1f pipe %4lu lost %3lu credit %8u "
                     "backpressure %4lu tolerated %4lu cuts %3lu (queue %lu) timer losses %4lu delivery losses %4lu "
                     "probes %lu/%lu srtt %.1f min %.1f ms share raises %lu\n",
                     std::chrono::duration<double>(at).count(), static_cast<unsigned long>(f->stream),
                     static_cast<double>(f->received.load()) / 1e6, r->congestion_window(),
                     std::min(r->slow_start_threshold(), 99999.0), static_cast<unsigned long>(r->pipe()),
                     static_cast<unsigned long>(r->lost_count()), st->tx_credit_remaining.load(),
                     static_cast<unsigned long>(st->backpressure_events.load()),
                     static_cast<unsigned long>(c.tolerated_losses()),
                     static_cast<unsigned long>(c.congestion_events()), static_cast<unsigned long>(c.queue_cuts()),
                     static_cast<unsigned long>(r->timer_losses()), static_cast<unsigned long>(r->delivery_losses()),
                     static_cast<unsigned long>(r->short_probes()), static_cast<unsigned long>(r->tail_probes()),
                     ms(c.smoothed_rtt()), ms(c.min_rtt()), static_cast<unsigned long>(c.share_raises()));
    }
}

// Takes what the flows' receivers hold, adding each event's bytes to the flow its first byte names;
// whether anything was taken.
bool drain_flows(const std::vector<Flow*>& flows) {
    bool any = false;
    for (size_t i = 0; i < flows.size(); ++i) {
        bool polled_before = false;
        for (size_t j = 0; j < i; ++j)
            polled_before |= flows[j]->mesh == flows[i]->mesh && flows[j]->shard == flows[i]->shard;
        if (polled_before) continue;
        auto page = inbound::poll_shard(*flows[i]->mesh->b->streams(), flows[i]->shard, 4096);
        any |= !page.events.empty();
        for (const auto& e : page.events)
            for (Flow* f : flows)
                if (f->mesh == flows[i]->mesh && e.raw.size() > 0 && e.raw[0] == f->mark)
                    f->received.fetch_add(e.raw.size(), std::memory_order_relaxed);
    }
    return any;
}

// Flows started together, `each` bytes apiece: every flow's goodput over the time they all ran, that
// is until the first of them had delivered all its bytes (after that the others have the path to
// themselves) or kShareBound passed. None when nothing arrived.
std::optional<std::vector<double>> share_path(const std::vector<Flow*>& flows, size_t each) {
    const bool debug = std::getenv("QEL_WAN_DEBUG") != nullptr;
    auto kernel = [&](const char* when) {
        if (!debug) return;
        for (const char* h : {"a", "b"})
            std::fprintf(stderr, "%s host %s: udp rcvbuf errors %lu, reassembly fails %lu, fragments %lu\n", when, h,
                         static_cast<unsigned long>(snmp(flows[0]->mesh->path_ns(h), "Udp:", "RcvbufErrors")),
                         static_cast<unsigned long>(snmp(flows[0]->mesh->path_ns(h), "Ip:", "ReasmFails")),
                         static_cast<unsigned long>(snmp(flows[0]->mesh->path_ns(h), "Ip:", "ReasmReqds")));
    };
    kernel("before");
    for (Flow* f : flows) f->start(each);
    const auto t0 = Clock::now();
    std::optional<Clock::duration> first;
    std::vector<uint64_t> at_first(flows.size(), 0);
    bool noted = false;
    auto last_arrival = t0;
    auto next_sample = t0;
    for (;;) {
        const bool any = drain_flows(flows);
        if (debug && Clock::now() >= next_sample) {
            next_sample += std::chrono::milliseconds(250);
            sample_flows(flows, Clock::now() - t0);
        }
        if (any) last_arrival = Clock::now();
        bool all = true, ended = true;
        for (size_t i = 0; i < flows.size(); ++i) {
            const uint64_t got = flows[i]->received.load();
            all &= got >= each;
            ended &= flows[i]->state->done.load();
            if (!first && got >= each) first = Clock::now() - t0;
        }
        if (first && !noted) {
            for (size_t i = 0; i < flows.size(); ++i) at_first[i] = flows[i]->received.load();
            noted = true;
        }
        // Every sender gave up (or is through) and nothing came for a second: nothing more will.
        if (!first && Clock::now() - t0 > kShareBound) {
            first = Clock::now() - t0;
            for (size_t i = 0; i < flows.size(); ++i) at_first[i] = flows[i]->received.load();
            noted = true;
            break;
        }
        if (all || (ended && Clock::now() - last_arrival > std::chrono::seconds(1)) ||
            Clock::now() - t0 > kTransferBound)
            break;
        if (!any) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto elapsed = first.value_or(Clock::now() - t0);
    if (!first)
        for (size_t i = 0; i < flows.size(); ++i) at_first[i] = flows[i]->received.load();
    kernel("after");
    if (debug) {
        std::fprintf(stderr, "links of the taps' namespace (drops):\n");
        const std::string& a = flows[0]->mesh->path_ns("a");
        (void)std::system(("ip -n " + a.substr(0, a.size() - 1) + "n -s -o link show >&2").c_str());
    }
    for (Flow* f : flows) debug_flow(*f);
    for (Flow* f : flows) {
        if (!f->state->failure.empty())
            std::printf("wan: flow %#lx delivered %lu of %zu bytes%s%s\n", static_cast<unsigned long>(f->stream),
                        static_cast<unsigned long>(f->received.load()), each, f->state->failure.empty() ? "" : ": ",
                        f->state->failure.c_str());
        f->finish();
    }
    std::vector<double> out;
    for (uint64_t got : at_first) {
        auto r = rate(got, elapsed);
        if (!r) return std::nullopt;
        out.push_back(*r);
    }
    return out;
}

// The reference of share_path: two TCP connections from A to B over the same path, started together,
// `each` bytes apiece, each one's goodput until the first is through.
std::optional<std::vector<double>> tcp_share_path(const Path& path, const std::vector<uint8_t>& data, size_t each) {
    const int lfd = tcp_listener(path);
    if (lfd < 0) return std::nullopt;
    std::array<std::atomic<uint64_t>, 2> got{};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < 2; ++i)
        threads.emplace_back([&] {
            const int c = ::accept(lfd, nullptr, nullptr);
            if (c < 0) return failed.store(true);
            std::vector<uint8_t> buf(1u << 20);
            size_t n = 0;
            std::atomic<uint64_t>* mine = nullptr;
            while (n < each) {
                const ssize_t r = ::read(c, buf.data(), buf.size());
                if (r <= 0) {
                    failed = true;
                    break;
                }
                // The first bytes name the connection (its index), so the counts go to the right one.
                if (!mine) mine = &got[buf[0] == 1 ? 1 : 0];
                n += static_cast<size_t>(r);
                mine->store(n);
            }
            ::close(c);
        });
    std::vector<int> fds;
    for (size_t i = 0; i < 2; ++i) fds.push_back(tcp_client(path));
    const auto t0 = Clock::now();
    std::vector<std::thread> writers;
    for (size_t i = 0; i < 2; ++i)
        writers.emplace_back([&, i] {
            std::vector<uint8_t> first(data.begin(), data.begin() + 1024);
            first[0] = static_cast<uint8_t>(i);
            if (fds[i] < 0 || !write_all(fds[i], first.data(), first.size()) ||
                !write_all(fds[i], data.data() + first.size(), each - first.size()))
                failed = true;
        });
    std::optional<Clock::duration> first;
    std::vector<double> out;
    while (!failed && Clock::now() - t0 < kShareBound) {
        if (got[0] >= each || got[1] >= each) {
            first = Clock::now() - t0;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto d = first.value_or(Clock::now() - t0);
    for (auto& g : got) out.push_back(rate(g.load(), d).value_or(0));
    for (int fd : fds)
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    for (auto& w : writers) w.join();
    ::shutdown(lfd, SHUT_RDWR);
    for (auto& th : threads) th.join();
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    ::close(lfd);
    if (failed && !first) return std::nullopt;
    return out;
}

// The slower and the faster of the goodputs.
std::pair<std::optional<double>, std::optional<double>> slower_faster(const std::optional<std::vector<double>>& g) {
    if (!g || g->empty()) return {std::nullopt, std::nullopt};
    return {*std::min_element(g->begin(), g->end()), *std::max_element(g->begin(), g->end())};
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
    return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

// Round trips in seconds of one 64 B echo call after another, `calls` of them or, with `until`, as
// long as it returns false (at most the transfer bound). A failed call counts with the time it took.
std::vector<double> small_calls(Mesh& m, size_t calls, const std::function<bool(size_t)>& until, size_t& failures) {
    auto client = rpc::ZereRpc::for_node(*m.a);
    const std::vector<uint8_t> body(64, 0x64);
    std::vector<double> out;
    const auto t0 = Clock::now();
    while ((until ? !until(out.size()) : out.size() < calls) && Clock::now() - t0 < kTransferBound) {
        rpc::CallOptions options;
        options.deadline_ns = m.a->clock()->monotonic_ns() + 10'000'000'000ull;
        const auto c0 = Clock::now();
        auto r = rt::block_on(m.rt_a->handle(), client.call(m.b->node_id(), "echo",
                                                            Bytes::copy_from(std::span<const uint8_t>(body)), options));
        out.push_back(std::chrono::duration<double>(Clock::now() - c0).count());
        if (!r || !*r || (*r)->body.size() != body.size()) ++failures;
    }
    return out;
}

struct DuringBulk {
    std::vector<double> idle, during;
    size_t failures = 0;
    std::optional<double> bulk_rate;
};

// 64 B echo calls, one at a time, while one bulk flow runs on the same session: the flow sends 64 MiB
// (or for kShareBound) and goes on until `kSmallCalls` calls are done, and only calls that started
// while it was still sending count. Before it, as many calls on the quiet path for comparison.
constexpr size_t kSmallCalls = 100;

std::optional<DuringBulk> rpc_during_bulk(Mesh& m, uint64_t stream, size_t event) {
    DuringBulk out;
    size_t idle_failures = 0;
    out.idle = small_calls(m, kSmallCalls, {}, idle_failures);
    Flow flow;
    if (!flow.open(m, stream, 0xb1, event)) return std::nullopt;
    flow.state->more = true;
    std::atomic<bool> stop_rx{false};
    std::thread rx([&] {
        const std::vector<Flow*> flows{&flow};
        while (!stop_rx)
            if (!drain_flows(flows)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    const auto t0 = Clock::now();
    flow.start(kBytes);
    // The calls start once the bulk flow is under way (its first MiB delivered).
    while (flow.received.load() < (1u << 20) && !flow.state->done && Clock::now() - t0 < kTransferBound)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    out.during = small_calls(
        m, 0,
        [&](size_t done) {
        if (done >= kSmallCalls) {
            flow.state->more = false;
            if (Clock::now() - t0 > kShareBound) flow.state->stop = true;
        }
        return flow.state->done.load();
        },
        out.failures);
    const auto d = Clock::now() - t0;
    const uint64_t moved = flow.received.load();
    flow.state->more = false;
    flow.finish();
    stop_rx = true;
    rx.join();
    out.bulk_rate = rate(moved, d);
    if (!flow.state->failure.empty()) std::printf("wan: bulk flow failed: %s\n", flow.state->failure.c_str());
    return out;
}

// A FIGURE line without a ratio: a figure beside what it is read against.
void print_figure(const std::string& name, std::optional<double> ours, std::optional<double> against,
                  const std::string& unit) {
    auto f = [](std::optional<double> v) {
        char buf[64];
        if (!v || !std::isfinite(*v)) return std::string("-");
        std::snprintf(buf, sizeof buf, "%.6g", *v);
        return std::string(buf);
    };
    std::printf("FIGURE %s %s %s %s\n", name.c_str(), f(ours).c_str(), f(against).c_str(), unit.c_str());
    std::fflush(stdout);
}

}  // namespace

// Signals end the run through this watcher: it takes the path down, then exits.
std::atomic<Path*> g_path{nullptr};
int g_signal_pipe[2] = {-1, -1};

void on_signal(int sig) {
    const char c = static_cast<char>(sig);
    (void)!::write(g_signal_pipe[1], &c, 1);
}

void watch_signals() {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
    // A handler (not a blocked mask): the filters and switches started from here must not inherit
    // blocked signals, or their SIGTERM would never arrive.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(sig, &sa, nullptr);
    std::thread([] {
        char c = 0;
        while (::read(g_signal_pipe[0], &c, 1) != 1) {
        }
        if (Path* p = g_path.load()) p->teardown();
        std::fprintf(stderr, "wan: ended by signal %d; namespaces and VDE processes removed\n", c);
        std::_Exit(128 + c);
    }).detach();
}

int main(int argc, char** argv) {
    // The options scripts/bench.sh passes every program (--benchmark_*) mean nothing here.
    (void)argc;
    (void)argv;
    // A TCP reference cut short (the two-connection case stops both once the first is through) must
    // fail its writes, not end the program.
    ::signal(SIGPIPE, SIG_IGN);
    const std::string why = unavailable();
    if (!why.empty()) {
        std::printf("SKIP wan: %s\n", why.c_str());
        return 0;
    }
    watch_signals();
    Path path;
    g_path.store(&path);
    if (!path.build()) {
        std::printf("SKIP wan: the namespaces could not be joined (%s)\n", path.error().c_str());
        return 0;
    }
    Mesh mesh(path);
    if (!mesh.error.empty()) {
        std::printf("wan: mesh setup failed: %s\n", mesh.error.c_str());
        return 1;
    }
    const auto data = content(kBytes, 3);
    const std::vector<uint8_t> call_body(data.begin(), data.begin() + kCallBytes);
    struct Setting {
        unsigned rtt_ms, loss;
        double target;
    };
    uint64_t round = 0;
    std::unique_ptr<Mesh> second;  // made by the first case over two sessions
    for (const Setting& s : {Setting{20, 0, 0.7}, Setting{50, 0, 0.7}, Setting{20, 1, 0.4}, Setting{50, 1, 0.4}}) {
        if (!path.set(s.rtt_ms, s.loss)) {
            std::printf("wan: path setting failed: %s\n", path.error().c_str());
            return 1;
        }
        const std::string tag = std::to_string(s.rtt_ms) + "ms_loss" + std::to_string(s.loss);
        ++round;
        // Ours and the reference alternate, so that a noisy moment does not fall on one side only.
        // Parts of case names, separated by commas: runs only the cases they name.
        const char* only = std::getenv("QEL_WAN_ONLY");
        auto wanted = [&](const char* c) {
            if (!only) return true;
            for (const char* p = only;;) {
                const char* comma = std::strchr(p, ',');
                const std::string part(p, comma ? comma : p + std::strlen(p));
                if (!part.empty() && std::strstr(c, part.c_str()) != nullptr) return true;
                if (!comma) return false;
                p = comma + 1;
            }
        };
        const std::string shared = "two_streams/" + tag, sessions = "two_sessions/" + tag,
                          during = "rpc64_during_bulk/" + tag;
        if (!wanted(("blob/" + tag).c_str()) && !wanted(("stream/" + tag).c_str()) && !wanted(("rpc/" + tag).c_str()) &&
            !wanted(shared.c_str()) && !wanted(sessions.c_str()) && !wanted(during.c_str()))
            continue;
        // Before each of ours: the hosts hold no fragments an earlier case left behind.
        if (wanted(("blob/" + tag).c_str())) drain_reassembly(path);
        auto counts = kernel_counts(path);
        auto blob = wanted(("blob/" + tag).c_str()) ? mesh_blob(mesh, data, round) : std::nullopt;
        if (wanted(("blob/" + tag).c_str())) {
            debug_kernel("blob/" + tag + " ours", counts, path);
            counts = kernel_counts(path);
            auto blob_tcp = tcp_transfer(path, data, kBytes, 0);
            debug_kernel("blob/" + tag + " tcp", counts, path);
            qel::bench::print_ratio("wan/blob_fetch_64MiB/" + tag, blob, blob_tcp, "bytes/s", s.target);
        }
        std::optional<double> stream_tcp;
        if (wanted(("stream/" + tag).c_str())) {
            counts = kernel_counts(path);
            stream_tcp = tcp_transfer(path, data, kBytes, 0);
            debug_kernel("stream/" + tag + " tcp", counts, path);
            drain_reassembly(path);
            counts = kernel_counts(path);
            auto stream = mesh_stream(mesh, 0x5a00 + round, s.loss == 0 ? 8000 : 0);
            debug_kernel("stream/" + tag + " ours", counts, path);
            qel::bench::print_ratio("wan/stream_64MiB/" + tag, stream, stream_tcp, "bytes/s", s.target);
        }
        if (wanted(("rpc/" + tag).c_str())) {
            drain_reassembly(path);
            counts = kernel_counts(path);
            auto calls = mesh_rpc(mesh, call_body);
            debug_kernel("rpc/" + tag + " ours", counts, path);
            counts = kernel_counts(path);
            auto calls_tcp = tcp_transfer(path, data, kCallBytes, kCalls);
            debug_kernel("rpc/" + tag + " tcp", counts, path);
            qel::bench::print_ratio("wan/rpc_16x1MiB/" + tag, calls, calls_tcp, "bytes/s", s.target);
        }
        // The flows' events: 8000 bytes as in the one-stream case, over a lossy path what one packet
        // takes unfragmented.
        const size_t flow_event = s.loss == 0 ? 8000 : 0;
        // Two bulk streams from A to B on the one session, 32 MiB each, started together.
        if (wanted(shared.c_str())) {
            drain_reassembly(path, kLeftoverBound);
            Flow one, two;
            std::optional<std::vector<double>> goodputs;
            if (one.open(mesh, 0x6a00 + 4 * round, 0xf1, flow_event) &&
                two.open(mesh, 0x6a01 + 4 * round, 0xf2, flow_event))
                goodputs = share_path({&one, &two}, kBytes / 2);
            auto [slower, faster] = slower_faster(goodputs);
            qel::bench::print_ratio("wan/two_streams_fairness/" + tag, slower, faster, "bytes/s", 0.5);
            auto [tcp_slower, tcp_faster] = slower_faster(tcp_share_path(path, data, kBytes / 2));
            print_figure("wan/two_tcp_fairness/" + tag, tcp_slower, tcp_faster, "bytes/s");
            if (goodputs && stream_tcp)
                print_figure("wan/two_streams_total_vs_tcp/" + tag, (*goodputs)[0] + (*goodputs)[1], stream_tcp,
                             "bytes/s");
        }
        // The same over two sessions: a second pair of nodes on the same hosts.
        if (wanted(sessions.c_str())) {
            if (!second) second = std::make_unique<Mesh>(path);
            drain_reassembly(path, kLeftoverBound);
            Flow one, two;
            std::optional<std::vector<double>> goodputs;
            if (second->error.empty() && one.open(mesh, 0x6a02 + 4 * round, 0xf1, flow_event) &&
                two.open(*second, 0x6a03 + 4 * round, 0xf2, flow_event))
                goodputs = share_path({&one, &two}, kBytes / 2);
            auto [slower, faster] = slower_faster(goodputs);
            print_figure("wan/two_sessions_fairness/" + tag, slower, faster, "bytes/s");
        }
        // 64 B echo calls, one at a time, while a 64 MiB stream runs on the same session.
        if (wanted(during.c_str())) {
            drain_reassembly(path, kLeftoverBound);
            const double rtt = s.rtt_ms / 1000.0;
            auto got = rpc_during_bulk(mesh, 0x7a00 + round, flow_event);
            std::optional<double> p50, p99, idle50, idle99;
            if (got && got->during.size() >= kSmallCalls) {
                p50 = percentile(got->during, 0.5);
                p99 = percentile(got->during, 0.99);
            }
            if (got && !got->idle.empty()) {
                idle50 = percentile(got->idle, 0.5);
                idle99 = percentile(got->idle, 0.99);
            }
            if (got) {
                const auto slow =
                    std::count_if(got->during.begin(), got->during.end(), [&](double v) { return v > 2 * rtt; });
                std::printf(
                    "wan: %s: %zu calls during the bulk flow (%zu failed, %ld over twice the round "
                    "trip), bulk %.3g bytes/s\n",
                    during.c_str(), got->during.size(), got->failures, static_cast<long>(slow),
                    got->bulk_rate.value_or(0));
            }
            print_figure("wan/rpc64_idle_p50/" + tag, idle50, rtt, "s");
            print_figure("wan/rpc64_idle_p99/" + tag, idle99, 2 * rtt, "s");
            print_figure("wan/rpc64_p50_during_bulk/" + tag, p50, rtt, "s");
            qel::bench::print_ratio("wan/rpc64_p99_during_bulk/" + tag, p99, 2 * rtt, "s", 1.0, true);
        }
    }
    return 0;
}
