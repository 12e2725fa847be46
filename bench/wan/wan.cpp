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
// the reason and exits 0. The cases (transfers.cpp, sharing.cpp) print their FIGURE and RATIO lines
// (bench/ratio.hpp).

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wan.hpp"

using namespace qel::bench::wan;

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
    struct Level {
        unsigned rtt_ms, loss;
        double target;
    };
    uint64_t round = 0;
    std::unique_ptr<Mesh> second;  // made by the first case over two sessions
    // QEL_WAN_REPEAT=N: the selected cases of each setting N times over (each its own RATIO lines), to
    // see a rate's spread and its tail in one run.
    const char* repeat_env = std::getenv("QEL_WAN_REPEAT");
    const unsigned repeats = std::max(1, repeat_env ? std::atoi(repeat_env) : 1);
    for (const Level& l : {Level{20, 0, 0.7}, Level{50, 0, 0.7}, Level{20, 1, 0.4}, Level{50, 1, 0.4}}) {
        for (unsigned rep = 0; rep < repeats; ++rep) {
            if (!path.set(l.rtt_ms, l.loss)) {
                std::printf("wan: path setting failed: %s\n", path.error().c_str());
                return 1;
            }
            const Setting s{l.rtt_ms, l.loss, l.target, ++round,
                            std::to_string(l.rtt_ms) + "ms_loss" + std::to_string(l.loss)};
            // Parts of case names, separated by commas: runs only the cases they name (a part that begins
            // with `^`: the cases whose name begins with the rest).
            const char* only = std::getenv("QEL_WAN_ONLY");
            auto wanted = [&](const std::string& c) {
                if (!only) return true;
                for (const char* p = only;;) {
                    const char* comma = std::strchr(p, ',');
                    const std::string part(p, comma ? comma : p + std::strlen(p));
                    if (part.size() > 1 && part[0] == '^' && c.rfind(part.substr(1), 0) == 0) return true;
                    if (!part.empty() && part[0] != '^' && c.find(part) != std::string::npos) return true;
                    if (!comma) return false;
                    p = comma + 1;
                }
            };
            if (wanted("blob/" + s.tag)) blob_case(path, mesh, data, s);
            std::optional<double> stream_tcp;
            if (wanted("stream/" + s.tag)) stream_tcp = stream_case(path, mesh, data, s);
            if (wanted("rpc/" + s.tag)) rpc_case(path, mesh, data, s);
            if (wanted("two_streams/" + s.tag)) two_streams_case(path, mesh, data, s, stream_tcp);
            if (wanted("two_sessions/" + s.tag)) two_sessions_case(path, mesh, second, s);
            if (wanted("rpc64_during_bulk/" + s.tag)) rpc_during_bulk_case(path, mesh, s);
        }
    }
    return 0;
}
