// What idle mesh nodes cost: N started nodes on 127.0.0.1 with the default configuration (5 s
// heartbeat), no peers and no traffic, and the process's CPU time (user + system, getrusage) over a
// window of wall time. Two ways of running them: every node on one runtime of the process, and every
// node on a runtime of its own (one worker per logical processor each, as a per-object runtime has).
//
// The budget is 1 % of a core per idle node. Prints, per case,
//   FIGURE idle_nodes/<runtime>/<n> <cores per node> 0.01 cores/node 1
//   RATIO idle_nodes/<runtime>/<n> <0.01 / cores per node>
// so a ratio of 1 or more is within the budget.
//
// A fleet at rest: a star of N members around one hub (each member joined to the hub only), started,
// every node sending its pingwave each heartbeat, which the hub floods to the other N - 1 members.
// Members run ten to a runtime of one worker (as ten nodes a process); the hub runs on a runtime of its own, so its
// threads' processor time (/proc/self/task/*/schedstat, threads named "qel-hub") is told apart from the members'. Over
// the window it prints the hub's CPU per pingwave datagram it forwarded beside a raw `sendto` of 72 bytes, sent by a
// thread of this program in bursts of N - 1 to the members' own sockets (the same kernel path: loopback delivery to a
// waiting node), and the hub's share of a core, and the whole process's CPU per node:
//   RATIO idle_nodes/fleet/<n>/pingwave_forward <sendto us / hub us per forwarded datagram>  (target 0.5)
//     (all the hub's work over the window divided by its forwards: at 10 members, 18 forwards a second,
//     its heartbeats and timers dominate, so the figure that judges the forwarding is the one at 200)
//   RATIO idle_nodes/fleet/200/hub <budget / hub cores>   (budget: a third of 9.3 % of a core)
//   RATIO idle_nodes/fleet/<n>/per_node <0.01 / cores per node>
// and what the members pay to hear them: their CPU per pingwave heard, and how many pingwaves each
// wake-up of a members' runtime took in (a text line).
// The star runs twice: members started together, so their heartbeats (and pingwaves) fall within a
// moment every interval and reach the hub in full receive batches (a fleet started at once), then
// members started one interval / n apart, so the pingwaves arrive one by one (nodes that came up at
// different times; the hub holds their forwards for a short window and sends them together); the second
// prints the same lines as idle_nodes/fleet_spread/<n>/...
// Then, in the first, a capability change on `--fleet_announcers` members (50 by default, one every 20 ms, each a
// fresh signed announcement the hub checks and relays to the other n - 1), and the hub's CPU per
// relayed copy beside sealing a packet of the announcement's size and sending it (PacketBuilder and
// a raw sendto, same bursts as above):
//   RATIO idle_nodes/fleet/<n>/announcement_forward <sealed send us / hub us per relayed copy>
//
// Arguments: --idle_seconds=<s> (the measured window, 15 by default), --idle_nodes=<a,b,...> (the node
// counts, 1 and 100 by default), --fleet_nodes=<a,b,...> (the members of the star, 10 and 200 by
// default; 0 leaves the fleet out), --fleet_announcers=<n>; Google Benchmark's flags, which `make bench` passes to
// every program, are ignored.

#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/random.hpp"
#include "ratio.hpp"
#include "runtime/runtime.hpp"
#include "zere/announce/attempt.hpp"
#include "zere/capability/sets.hpp"
#include "zere/connect/connect.hpp"
#include "zere/control/install.hpp"
#include "zere/control/tables.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/node/proximity_graph.hpp"
#include "zere/peers/peers.hpp"
#include "zere/wire/protocol.hpp"
#include "zere/wire/transport.hpp"

namespace {

using namespace qel;

constexpr double kBudgetCoresPerNode = 0.01;

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

struct Idle {
    std::vector<std::shared_ptr<rt::Runtime>> runtimes;
    std::vector<std::shared_ptr<zere::node::ZereNode>> nodes;
    std::vector<rt::RuntimeHandle> node_runtime;
};

// Builds and starts `n` nodes; nothing on failure (the message is printed).
std::unique_ptr<Idle> start_nodes(size_t n, bool shared) {
    auto idle = std::make_unique<Idle>();
    std::array<uint8_t, 32> psk{};
    random_bytes(psk);
    for (size_t i = 0; i < n; ++i) {
        if (shared ? idle->runtimes.empty() : true) {
            auto made = rt::Runtime::create(rt::RuntimeOptions{.thread_name = "qel-idle"});
            if (!made) {
                std::fprintf(stderr, "idle_nodes: runtime: %s\n", made.error().message.c_str());
                return nullptr;
            }
            idle->runtimes.push_back(std::move(*made));
        }
        const rt::RuntimeHandle handle = idle->runtimes.back()->handle();
        auto node = zere::node::ZereNode::create(
            zere::EntityKeypair::generate(),
            zere::node::ZereNodeConfig::defaults(zere::SocketAddr::loopback_v4(0), psk), handle);
        if (!node) {
            std::fprintf(stderr, "idle_nodes: node: %s\n", node.error().to_string().c_str());
            return nullptr;
        }
        zere::node::start_arc(*node);
        idle->nodes.push_back(std::move(*node));
        idle->node_runtime.push_back(handle);
    }
    return idle;
}

void stop_nodes(Idle& idle) {
    for (size_t i = 0; i < idle.nodes.size(); ++i)
        (void)rt::block_on(idle.node_runtime[i], zere::node::shutdown(*idle.nodes[i]));
    idle.nodes.clear();
    for (auto& r : idle.runtimes) r->shutdown();
    idle.runtimes.clear();
}

std::vector<size_t> parse_counts(std::string_view text) {
    std::vector<size_t> out;
    while (!text.empty()) {
        const size_t comma = text.find(',');
        const std::string item(text.substr(0, comma));
        if (const long v = std::strtol(item.c_str(), nullptr, 10); v > 0) out.push_back(static_cast<size_t>(v));
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return out;
}

// ---- the fleet ----

constexpr const char* kHubThreads = "qel-hub";
constexpr const char* kMemberThreads = "qel-members";
// The hub's idle share of a core at 200 members before the forwards were gathered, and the target.
constexpr double kHubBefore200 = 0.093;
constexpr double kHubTarget200 = kHubBefore200 / 3;

// What this process's threads whose name starts with a prefix have used so far: their time on a
// processor as the scheduler counts it (user and system), and how often they went to sleep waiting
// (voluntary context switches: each one a wake-up later).
struct ThreadsUse {
    double cpu_s = 0;
    double sleeps = 0;
};

ThreadsUse threads_use(std::string_view prefix) {
    ThreadsUse total;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return total;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(base + "/comm");
        std::string name;
        if (!std::getline(comm, name) || !std::string_view(name).starts_with(prefix)) continue;
        std::ifstream sched(base + "/schedstat");
        double ns = 0;
        if (sched >> ns) total.cpu_s += ns / 1e9;
        std::ifstream status(base + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("voluntary_ctxt_switches:")) total.sleeps += std::strtod(line.c_str() + 24, nullptr);
    }
    closedir(dir);
    return total;
}

double threads_cpu_seconds(std::string_view prefix) { return threads_use(prefix).cpu_s; }

std::array<uint8_t, 32> static_key(const zere::node::ZereNode& n) {
    std::array<uint8_t, 32> k{};
    auto pk = n.static_keypair().public_key();
    std::copy(pk.begin(), pk.end(), k.begin());
    return k;
}

// Members share a runtime of one worker ten at a time, as a fleet runs ten nodes a process.
constexpr size_t kMembersPerRuntime = 10;

struct Star {
    std::shared_ptr<rt::Runtime> hub_runtime;
    std::vector<std::shared_ptr<rt::Runtime>> member_runtimes;  // member i runs on runtime i / 10
    std::shared_ptr<zere::node::ZereNode> hub;
    std::vector<std::shared_ptr<zere::node::ZereNode>> members;
};

// How the members' heartbeats fall: all within a moment (members started together, as a fleet
// started at once), or spread evenly over the heartbeat interval (members started one interval / n
// apart, as nodes that came up at different times).
enum class Phases { Together, Spread };

// The hub and `n` members, each member joined to the hub (before start, one at a time), then all
// started; nothing on failure (the message is printed).
std::unique_ptr<Star> start_star(size_t n, Phases phases) {
    auto star = std::make_unique<Star>();
    auto hub_rt = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2, .thread_name = kHubThreads});
    if (!hub_rt) {
        std::fprintf(stderr, "idle_nodes: fleet runtime\n");
        return nullptr;
    }
    star->hub_runtime = std::move(*hub_rt);
    std::array<uint8_t, 32> psk{};
    random_bytes(psk);
    auto make = [&](const rt::RuntimeHandle& handle) -> std::shared_ptr<zere::node::ZereNode> {
        auto made = zere::node::ZereNode::create(
            zere::EntityKeypair::generate(),
            zere::node::ZereNodeConfig::defaults(zere::SocketAddr::loopback_v4(0), psk), handle);
        if (!made) std::fprintf(stderr, "idle_nodes: node: %s\n", made.error().to_string().c_str());
        return made ? std::move(*made) : nullptr;
    };
    star->hub = make(star->hub_runtime->handle());
    if (!star->hub) return nullptr;
    for (size_t i = 0; i < n; ++i) {
        if (i % kMembersPerRuntime == 0) {
            auto made = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1, .thread_name = kMemberThreads});
            if (!made) {
                std::fprintf(stderr, "idle_nodes: fleet runtime\n");
                return nullptr;
            }
            star->member_runtimes.push_back(std::move(*made));
        }
        const rt::RuntimeHandle handle = star->member_runtimes.back()->handle();
        auto m = make(handle);
        if (!m) return nullptr;
        auto accepted = rt::spawn(star->hub_runtime->handle(), zere::connect::accept(*star->hub, m->node_id()));
        auto connected = rt::block_on(
            handle, zere::connect::connect(*m, star->hub->local_addr(), static_key(*star->hub), star->hub->node_id()));
        auto from = accepted.join_blocking();
        if (!connected || !*connected || !from || !*from) {
            std::fprintf(stderr, "idle_nodes: member %zu did not join the hub\n", i);
            return nullptr;
        }
        star->members.push_back(std::move(m));
    }
    zere::node::start_arc(star->hub);
    const auto interval =
        std::chrono::nanoseconds(zere::node::ZereNodeConfig::defaults(zere::SocketAddr::loopback_v4(0), psk)
                                     .heartbeat_interval.as_nanos_saturating());
    const auto begin = std::chrono::steady_clock::now();
    for (size_t i = 0; i < n; ++i) {
        if (phases == Phases::Spread) std::this_thread::sleep_until(begin + interval * i / n);
        zere::node::start_arc(star->members[i]);
    }
    return star;
}

void stop_star(Star& star) {
    for (size_t i = 0; i < star.members.size(); ++i)
        (void)rt::block_on(star.member_runtimes[i / kMembersPerRuntime]->handle(),
                           zere::node::shutdown(*star.members[i]));
    if (star.hub) (void)rt::block_on(star.hub_runtime->handle(), zere::node::shutdown(*star.hub));
    star.members.clear();
    star.hub.reset();
    for (auto& r : star.member_runtimes) r->shutdown();
    star.hub_runtime->shutdown();
}

// What a raw sendto of 72 bytes costs the sending thread (us): bursts of one datagram to each member's
// socket (as the hub forwards one pingwave), a burst every 5 ms, for `seconds`. The members refuse
// them (no session sends from this socket), which costs the sender nothing.
double raw_sendto_us(const Star& star, double seconds) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return 0;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    std::vector<zere::SocketAddr> to;
    for (const auto& m : star.members) to.push_back(m->local_addr());
    // A pingwave of kind 0 from no peer: refused by the receive loop.
    std::array<uint8_t, 72> datagram{};
    datagram[0] = 0x5A;
    double cpu = 0;
    uint64_t sent = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        const double t0 = bench::thread_cpu_seconds();
        for (const auto& a : to) {
            if (::sendto(fd, datagram.data(), datagram.size(), 0, a.sockaddr_ptr(), a.sockaddr_len()) ==
                static_cast<ssize_t>(datagram.size()))
                ++sent;
        }
        cpu += bench::thread_cpu_seconds() - t0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(fd);
    return sent > 0 ? cpu * 1e6 / static_cast<double>(sent) : 0;
}

// What sealing a packet of `payload_bytes` (one subprotocol event) and sending it costs this thread
// (us), in bursts of one copy to each member, a burst every 5 ms, for `seconds`.
double sealed_send_us(const Star& star, size_t payload_bytes, double seconds) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return 0;
    zere::Key32 key{};
    random_bytes(key);
    zere::PacketBuilder builder(key, 1, 1, std::make_shared<std::atomic<uint64_t>>(0));
    const Bytes events[1] = {Bytes::from_string(std::string(payload_bytes, 'a'))};
    std::vector<zere::SocketAddr> to;
    for (const auto& m : star.members) to.push_back(m->local_addr());
    double cpu = 0;
    uint64_t sent = 0, seq = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        const double t0 = bench::thread_cpu_seconds();
        for (const auto& a : to) {
            auto packet = builder.build_subprotocol(0x0C00, seq++, events, 0, 0x0C00);
            if (!packet) break;
            if (::sendto(fd, packet->data(), packet->size(), 0, a.sockaddr_ptr(), a.sockaddr_len()) > 0) ++sent;
        }
        cpu += bench::thread_cpu_seconds() - t0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(fd);
    return sent > 0 ? cpu * 1e6 / static_cast<double>(sent) : 0;
}

// The hub's CPU (us) per relayed announcement copy while `announcers` members announce a changed set,
// one every 20 ms; the bytes of one announcement in `size`.
double hub_us_per_relayed_announcement(const Star& star, size_t announcers, size_t& size) {
    const size_t n = star.members.size();
    announcers = std::min(announcers, n);
    size = zere::announce::projected_announcement_bytes(*star.members[0]->announce(), {});
    const double hub0 = threads_cpu_seconds(kHubThreads);
    for (size_t i = 0; i < announcers; ++i) {
        auto& m = star.members[i];
        zere::capability::CapabilitySet set;
        if (auto tag = zere::capability::Tag::new_user("fleet-bench-" + std::to_string(i))) set.tags.insert(*tag);
        (void)rt::block_on(star.member_runtimes[i / kMembersPerRuntime]->handle(),
                           zere::announce::announce_capabilities(m->announce(), set));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The last relays leave the hub well within this.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double hub = threads_cpu_seconds(kHubThreads) - hub0;
    // The hub's idle work over the same time is in it too; at 20 ms per announcement it is small.
    const double copies = static_cast<double>(announcers * (n - 1));
    return copies > 0 ? hub * 1e6 / copies : 0;
}

// The announcement repair's messages of the star so far (control/repair.hpp): digests and wants the hub
// sent, and the members' together.
struct RepairSent {
    uint64_t hub_digests = 0, hub_wants = 0, member_digests = 0, member_wants = 0;
};
RepairSent repair_sent(const Star& star) {
    RepairSent r;
    auto add = [](const zere::node::ZereNode& n, uint64_t& digests, uint64_t& wants) {
        const auto state = zere::control::installed_control(n).state;
        if (!state) return;
        digests += state->counters.repair_digests_sent.load(std::memory_order_relaxed);
        wants += state->counters.repair_wants_sent.load(std::memory_order_relaxed);
    };
    add(*star.hub, r.hub_digests, r.hub_wants);
    for (const auto& m : star.members) add(*m, r.member_digests, r.member_wants);
    return r;
}

// The fleet of `n` members over `window_s`; false when it could not be made. The announcement
// figures are taken with the heartbeats together only (the phases change nothing there).
bool run_fleet(size_t n, double window_s, size_t announcers, Phases phases) {
    const std::string name =
        std::string(phases == Phases::Spread ? "idle_nodes/fleet_spread/" : "idle_nodes/fleet/") + std::to_string(n);
    auto star = start_star(n, phases);
    if (!star) {
        bench::print_ratio(name + "/pingwave_forward", std::nullopt, 1, "us", 0.5, true);
        return false;
    }
    // Every member's pingwaves reach the hub once its heartbeat has run; start-up is not idleness.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    const auto& counters = star->hub->peers()->proximity_graph->counters();
    // In a star every pingwave the hub forwards goes to the other n - 1 members.
    const uint64_t sends0 = counters.forwarded.load() * (n - 1);
    const double hub0 = threads_cpu_seconds(kHubThreads);
    const ThreadsUse members0 = threads_use(kMemberThreads);
    const RepairSent repair0 = repair_sent(*star);
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(window_s));
    const double hub = threads_cpu_seconds(kHubThreads) - hub0;
    const RepairSent repair1 = repair_sent(*star);
    const ThreadsUse members1 = threads_use(kMemberThreads);
    const double cpu = cpu_seconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const uint64_t sends = counters.forwarded.load() * (n - 1) - sends0;
    const size_t peers = star->hub->peers()->peers->size();
    const double sendto_us = raw_sendto_us(*star, std::min(window_s, 5.0));
    size_t announcement_bytes = 0;
    double announcement_us = 0, sealed_us = 0;
    if (phases == Phases::Together) {
        announcement_us = hub_us_per_relayed_announcement(*star, announcers, announcement_bytes);
        sealed_us = sealed_send_us(*star, announcement_bytes, std::min(window_s, 5.0));
    }
    stop_star(*star);

    const double per_forward_us = sends > 0 ? hub * 1e6 / static_cast<double>(sends) : 0;
    const double hub_cores = hub / wall;
    const double per_node = cpu / wall / static_cast<double>(n + 1);
    std::printf(
        "%s: hub with %zu peers forwarded %llu pingwave datagrams in %.1f s (%.0f/s): hub %.3f s CPU (%.4f of a core), "
        "%.2f us per forwarded datagram; raw sendto of 72 bytes %.2f us; process %.3f s CPU, %.5f cores per node\n",
        name.c_str(), peers, static_cast<unsigned long long>(sends), wall, static_cast<double>(sends) / wall, hub,
        hub_cores, per_forward_us, sendto_us, cpu, per_node);
    // The members' side: every forward is one pingwave a member hears; their runtimes (ten members
    // each) also run the members' own timers and heartbeats.
    const double member_cpu = members1.cpu_s - members0.cpu_s;
    const double member_sleeps = members1.sleeps - members0.sleeps;
    const auto runtimes = static_cast<double>(star->member_runtimes.size());
    std::printf(
        "%s: members %.5f cores each; %.2f us of a member's runtime per pingwave heard; each runtime of %zu woke "
        "%.0f times/s for %.0f pingwaves/s (%.2f pingwaves per wake-up)\n",
        name.c_str(), member_cpu / wall / static_cast<double>(n),
        sends > 0 ? member_cpu * 1e6 / static_cast<double>(sends) : 0, kMembersPerRuntime,
        member_sleeps / wall / runtimes, static_cast<double>(sends) / wall / runtimes,
        member_sleeps > 0 ? static_cast<double>(sends) / member_sleeps : 0);
    std::printf(
        "%s: announcement repair in the window: hub sent %llu digests, %llu wants; members %llu digests, %llu "
        "wants\n",
        name.c_str(), static_cast<unsigned long long>(repair1.hub_digests - repair0.hub_digests),
        static_cast<unsigned long long>(repair1.hub_wants - repair0.hub_wants),
        static_cast<unsigned long long>(repair1.member_digests - repair0.member_digests),
        static_cast<unsigned long long>(repair1.member_wants - repair0.member_wants));
    if (phases == Phases::Together) {
        std::printf("%s: hub %.2f us per relayed announcement copy (%zu bytes, %zu announcers); sealed send %.2f us\n",
                    name.c_str(), announcement_us, announcement_bytes, std::min(announcers, n), sealed_us);
        bench::print_ratio(name + "/announcement_forward",
                           announcement_us > 0 ? std::optional<double>(announcement_us) : std::nullopt, sealed_us, "us",
                           0.5, true);
    }
    bench::print_ratio(name + "/pingwave_forward",
                       per_forward_us > 0 ? std::optional<double>(per_forward_us) : std::nullopt, sendto_us, "us", 0.5,
                       true);
    // The hub's budget is set for a star of 200.
    if (n == 200) bench::print_ratio(name + "/hub", hub_cores > 0 ? hub_cores : 1e-9, kHubTarget200, "cores", 1, true);
    bench::print_ratio(name + "/per_node", per_node > 0 ? per_node : 1e-9, kBudgetCoresPerNode, "cores/node", 1, true);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    double window_s = 15;
    std::vector<size_t> counts = {1, 100};
    std::vector<size_t> fleet = {10, 200};
    size_t announcers = 50;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a.starts_with("--idle_seconds="))
            window_s = std::strtod(argv[i] + 15, nullptr);
        else if (a.starts_with("--idle_nodes="))
            counts = parse_counts(a.substr(13));
        else if (a.starts_with("--fleet_nodes="))
            fleet = parse_counts(a.substr(14));
        else if (a.starts_with("--fleet_announcers="))
            announcers = static_cast<size_t>(std::strtoul(argv[i] + 19, nullptr, 10));
    }
    if (!(window_s > 0) || (counts.empty() && fleet.empty())) {
        std::fprintf(
            stderr,
            "usage: %s [--idle_seconds=<s>] [--idle_nodes=<n,...>] [--fleet_nodes=<n,...>] [--fleet_announcers=<n>]\n",
            argv[0]);
        return 2;
    }

    int status = 0;
    for (const bool shared : {true, false}) {
        for (const size_t n : counts) {
            const std::string name =
                std::string("idle_nodes/") + (shared ? "shared_runtime/" : "own_runtime/") + std::to_string(n);
            auto idle = start_nodes(n, shared);
            if (!idle) {
                bench::print_ratio(name, std::nullopt, kBudgetCoresPerNode, "cores/node", 1, true);
                status = 1;
                continue;
            }
            // Start-up work (first announcements, the first passes of every loop) is not idleness.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const double cpu0 = cpu_seconds();
            const auto t0 = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::duration<double>(window_s));
            const double cpu = cpu_seconds() - cpu0;
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            const double per_node = cpu / wall / static_cast<double>(n);
            std::printf("%s: %zu nodes, %zu runtime(s), %.3f s CPU in %.1f s: %.5f cores per node\n", name.c_str(), n,
                        idle->runtimes.size(), cpu, wall, per_node);
            stop_nodes(*idle);
            // A node that used no measurable time at all is within the budget.
            bench::print_ratio(name, per_node > 0 ? per_node : 1e-9, kBudgetCoresPerNode, "cores/node", 1, true);
        }
    }
    for (const size_t n : fleet)
        for (const Phases phases : {Phases::Together, Phases::Spread})
            if (n >= 2 && !run_fleet(n, window_s, announcers, phases)) status = 1;
    return status;
}
