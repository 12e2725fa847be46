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
// Arguments: --idle_seconds=<s> (the measured window, 15 by default), --idle_nodes=<a,b,...> (the node
// counts, 1 and 100 by default); Google Benchmark's flags, which `make bench` passes to every program,
// are ignored.

#include <sys/resource.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/random.hpp"
#include "ratio.hpp"
#include "runtime/runtime.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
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

}  // namespace

int main(int argc, char** argv) {
    double window_s = 15;
    std::vector<size_t> counts = {1, 100};
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a.starts_with("--idle_seconds="))
            window_s = std::strtod(argv[i] + 15, nullptr);
        else if (a.starts_with("--idle_nodes="))
            counts = parse_counts(a.substr(13));
    }
    if (!(window_s > 0) || counts.empty()) {
        std::fprintf(stderr, "usage: %s [--idle_seconds=<s>] [--idle_nodes=<n,...>]\n", argv[0]);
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
    return status;
}
