#pragma once
// What the WAN benchmark's files share (wan.cpp: every setting of the path in turn, calling the cases;
// harness.cpp: the namespaces' helpers, the kernels' counters and the TCP reference; transfers.cpp: the
// blob fetch, stream and RPC cases and their RATIO lines; sharing.cpp: the cases of flows that share the
// path and theirs): the path between the two hosts, the nodes on it, a bulk flow, and the bounds of
// every case.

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

#include "../mesh_pair.hpp"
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

namespace qel::bench::wan {

using namespace qel;

using namespace qel::zere;

using Clock = std::chrono::steady_clock;

constexpr size_t kBytes = 64u << 20;

constexpr size_t kCallBytes = 1u << 20;

constexpr size_t kCalls = 16;

constexpr auto kTransferBound = std::chrono::seconds(120);

constexpr const char* kAddrA = "10.79.0.1";

constexpr const char* kAddrB = "10.79.0.2";

bool run(const std::string& command);

std::string unavailable();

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

// The content moved: bytes that do not compress (bench/mesh_pair.hpp).
using bench::content;

rt::Task<rpc::UnaryOutcome> echo(rpc::RpcCallContext ctx);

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
        error = bench::link_pair(*rt_a, a, *rt_b, b);
        if (!error.empty()) return;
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
std::optional<double> rate(size_t bytes, Clock::duration d);

// Datagrams a host is still putting together from fragments (and the bytes they hold): fragments of
// datagrams that lost one stay for the kernel's reassembly time-out (30 s), within a reassembly
// memory of 4 MiB by default, and a host whose memory is full drops every fragmented datagram.
std::pair<uint64_t, uint64_t> reassembly_in_use(const std::string& ns);

// Waits (at most 35 s) until neither host holds leftovers of an earlier case, or with `below` until
// they hold less than that many bytes, so that each case starts from the same hosts whatever ran
// before it; prints what it waited for.
void drain_reassembly(const Path& path, uint64_t below = 0);

// One setting of the path as the cases see it: its round trip and loss, the target of the single
// transfers, the round's number (streams and blobs of each round are new) and the cases' name suffix.
struct Setting {
    unsigned rtt_ms = 0, loss = 0;
    double target = 0;
    uint64_t round = 0;
    std::string tag;
};

// ---- ours --------------------------------------------------------------------------------------

std::optional<double> mesh_blob(Mesh& m, const std::vector<uint8_t>& data, uint64_t round);

// The one-stream case: events of `event_len` bytes, 0 for events that fill one unfragmented packet
// of the path's room each.
std::optional<double> mesh_stream(Mesh& m, uint64_t stream, size_t event_len);

std::optional<double> mesh_rpc(Mesh& m, const std::vector<uint8_t>& body);

// The single-transfer cases, each ours beside TCP over the same path, printing its FIGURE and RATIO
// lines: 64 MiB as a blob fetch, as one stream (returns the TCP reference's rate, which the sharing
// cases read against), and 16 RPC calls of 1 MiB of `data`.
void blob_case(const Path& path, Mesh& m, const std::vector<uint8_t>& data, const Setting& s);
std::optional<double> stream_case(const Path& path, Mesh& m, const std::vector<uint8_t>& data, const Setting& s);
void rpc_case(const Path& path, Mesh& m, const std::vector<uint8_t>& data, const Setting& s);

// ---- reference: TCP over the same path ---------------------------------------------------------

int tcp_listener(const Path& path);

int tcp_client(const Path& path);

bool write_all(int fd, const uint8_t* p, size_t n);

bool read_all(int fd, uint8_t* p, size_t n);

// `calls` exchanges of `size` bytes each way (0 calls: `size` bytes one way), timed from connect.
std::optional<double> tcp_transfer(const Path& path, const std::vector<uint8_t>& data, size_t size, size_t calls);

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
                         size_t at_least, std::shared_ptr<FlowState> st);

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
uint64_t snmp(const std::string& ns, const std::string& group, const std::string& field);

// With QEL_WAN_DEBUG: what the hosts' kernels counted so far (TCP's segments and retransmissions, our
// datagrams and the IP fragments they made, the reassembly of the receiving host), and what they
// counted over a case since `before`, printed.
std::vector<uint64_t> kernel_counts(const Path& path);
void debug_kernel(const std::string& what, const std::vector<uint64_t>& before, const Path& path);

// Flows started together, `each` bytes apiece: every flow's goodput over the time they all ran, that
// is until the first of them had delivered all its bytes (after that the others have the path to
// themselves) or kShareBound passed. None when nothing arrived.
std::optional<std::vector<double>> share_path(const std::vector<Flow*>& flows, size_t each);

// The reference of share_path: two TCP connections from A to B over the same path, started together,
// `each` bytes apiece, each one's goodput until the first is through.
std::optional<std::vector<double>> tcp_share_path(const Path& path, const std::vector<uint8_t>& data, size_t each);

// The slower and the faster of the goodputs.
std::pair<std::optional<double>, std::optional<double>> slower_faster(const std::optional<std::vector<double>>& g);

double percentile(std::vector<double> v, double p);

struct DuringBulk {
    std::vector<double> idle, during;
    size_t failures = 0;
    std::optional<double> bulk_rate;
};

// 64 B echo calls, one at a time, while one bulk flow runs on the same session: the flow sends 64 MiB
// (or for kShareBound) and goes on until `kSmallCalls` calls are done, and only calls that started
// while it was still sending count. Before it, as many calls on the quiet path for comparison.
constexpr size_t kSmallCalls = 100;

std::optional<DuringBulk> rpc_during_bulk(Mesh& m, uint64_t stream, size_t event);

// The cases that share the path, printing their FIGURE and RATIO lines: two streams on the one
// session (`stream_tcp`, the one-stream case's TCP rate when it ran, for the total's FIGURE), two
// streams over two sessions (`second` is made on first use), and small calls during a bulk flow.
void two_streams_case(const Path& path, Mesh& m, const std::vector<uint8_t>& data, const Setting& s,
                      std::optional<double> stream_tcp);
void two_sessions_case(const Path& path, Mesh& m, std::unique_ptr<Mesh>& second, const Setting& s);
void rpc_during_bulk_case(const Path& path, Mesh& m, const Setting& s);

// A FIGURE line without a ratio: a figure beside what it is read against.
void print_figure(const std::string& name, std::optional<double> ours, std::optional<double> against,
                  const std::string& unit);

}  // namespace qel::bench::wan
