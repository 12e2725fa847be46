// What an idle node holds over time. A star of 20 nodes on 127.0.0.1 (a hub and 19 members joined to
// it, started and announced, the default five-second heartbeat, the system clock) left idle for
// QEL_IDLE_MEMORY_MINUTES minutes (unset: skipped; the suite runs the departed-peers test below), the
// process's heap in use (mallinfo2) and resident set (after malloc_trim) sampled every minute and
// printed, with the sizes of a member's and the hub's tables and their announcement fan-outs (in flight,
// finished, refused for the cap). QEL_IDLE_MEMORY_HEARTBEAT_MS sets a shorter heartbeat,
// QEL_IDLE_MEMORY_NODES a larger star. The table of announcements seen, which
// grew by one entry per peer at each of its periodic announcements, keeps one entry per origin. Over
// the second half of the window the heap may not grow by more than 768 bytes a node a minute.

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "runtime/runtime.hpp"
#include "support/node_pair.hpp"
#include "support/rss.hpp"
#include "support/wait.hpp"
#include "zere/announce/attempt.hpp"
#include "zere/capability/sets.hpp"
#include "zere/connect/connect.hpp"
#include "zere/connect/redial.hpp"
#include "zere/control/install.hpp"
#include "zere/folds/folds.hpp"
#include "zere/maintenance/liveness_component.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/node/routing.hpp"
#include "zere/peers/peer_lives.hpp"
#include "zere/peers/peers.hpp"
#include "zere/support/nodes.hpp"

namespace qel::zere::node {
namespace {

using namespace std::chrono_literals;

uint64_t heap_in_use() {
    const auto m = mallinfo2();
    return static_cast<uint64_t>(m.uordblks + m.hblkhd);
}

uint64_t trimmed_rss_kib() {
    malloc_trim(0);
    return qel::test::rss_kib();
}

// The sizes of the node's tables that its peers fill.
std::string tables_of(const ZereNode& n) {
    const auto& p = *n.peers();
    const auto control = control::installed_control(n);
    return fmt::format(
        "peers {} addrs {} addr_index {} subnets {} entities {} origins {} sessions {} graph_nodes {} routes {} "
        "liveness {} failed {} redials {} fan_outs {} done {} busy {}",
        p.peers->size(), p.peer_addrs->size(), p.addr_index->size(), p.peer_subnets->size(), p.peer_entity_ids->size(),
        p.origin_nodes->size(), p.session_index->size(), p.proximity_graph->node_count(),
        n.routing()->routing_table->route_count(), n.liveness()->peer_liveness->entries().size(),
        p.peer_lives->failed_count(), connect::redial_stats(*n.liveness()->redials)[0].second,
        control.send.transport->detached_budget().in_flight(DetachedKind::AnnouncementFanOut),
        control.state->counters.fan_out_done.load(), control.state->counters.fan_out_busy.load());
}

TEST(IdleMemory, AFleetMemberHeldIdleKeepsItsMemoryFlat) {
    const char* minutes_env = std::getenv("QEL_IDLE_MEMORY_MINUTES");
    if (minutes_env == nullptr) GTEST_SKIP() << "a long round: set QEL_IDLE_MEMORY_MINUTES";
    const int minutes = std::max(2, std::atoi(minutes_env));
    // QEL_IDLE_MEMORY_HEARTBEAT_MS: a shorter heartbeat (its session time-out three of them), which
    // makes what grows by heartbeat grow faster (to find it with a heap profiler).
    const char* beat_env = std::getenv("QEL_IDLE_MEMORY_HEARTBEAT_MS");
    const uint64_t beat_ms = beat_env != nullptr ? std::strtoull(beat_env, nullptr, 10) : 0;
    const auto tweak = [&](ZereNodeConfig& cfg) {
        if (beat_ms == 0) return;
        cfg.heartbeat_interval = Duration::from_millis(beat_ms);
        cfg.session_timeout = Duration::from_millis(3 * beat_ms);
    };
    const int settled = minutes >= 10 ? 5 : 1;  // the first minutes, which may still fill caches
    // QEL_IDLE_MEMORY_NODES: a larger star (at most 200), for what a member and the hub hold per node.
    const char* nodes_env = std::getenv("QEL_IDLE_MEMORY_NODES");
    const size_t node_count =
        std::clamp<size_t>(nodes_env != nullptr ? std::strtoull(nodes_env, nullptr, 10) : 20, 2, 200);
    auto rt = test::make_runtime(4);
    std::vector<std::shared_ptr<ZereNode>> nodes;
    for (size_t i = 0; i < node_count; ++i) {
        nodes.push_back(test::make_seeded_node(static_cast<uint8_t>(0x20 + i), rt->handle(), tweak));
        ASSERT_TRUE(nodes.back());
    }
    for (size_t i = 1; i < node_count; ++i) ASSERT_TRUE(test::pair_nodes(*rt, *nodes[0], *nodes[i]));
    for (auto& n : nodes) start_arc(n);
    for (auto& n : nodes) {
        auto announced =
            rt::block_on(rt->handle(), announce::announce_capabilities(n->announce(), capability::CapabilitySet{}));
        ASSERT_TRUE(announced && *announced);
    }
    std::vector<uint64_t> heap;
    for (int minute = 0; minute <= minutes; ++minute) {
        if (minute > 0) std::this_thread::sleep_for(60s);  // the sampling period of a long measurement
        heap.push_back(heap_in_use());
        std::printf("minute %d heap %llu KiB rss %llu KiB member %s hub %s\n", minute,
                    static_cast<unsigned long long>(heap.back() / 1024),
                    static_cast<unsigned long long>(trimmed_rss_kib()), tables_of(*nodes[1]).c_str(),
                    tables_of(*nodes[0]).c_str());
        std::fflush(stdout);
    }
    const int64_t grown = static_cast<int64_t>(heap.back()) - static_cast<int64_t>(heap[settled]);
    const double per_node_minute = static_cast<double>(grown) / static_cast<double>(node_count) / (minutes - settled);
    std::printf("heap growth after minute %d: %lld bytes, %.1f bytes a node a minute\n", settled,
                static_cast<long long>(grown), per_node_minute);
    const int half = minutes / 2;
    const double late_per_node_minute =
        static_cast<double>(static_cast<int64_t>(heap.back()) - static_cast<int64_t>(heap[half])) /
        static_cast<double>(node_count) / (minutes - half);
    std::printf("heap growth after minute %d: %.1f bytes a node a minute\n", half, late_per_node_minute);
    EXPECT_LE(late_per_node_minute, 768.0);
    for (auto& n : nodes) ASSERT_TRUE(rt::block_on(rt->handle(), shutdown(*n)));
}

// Nodes that each dial one long-lived node, start, announce and shut down, one after another
// (QEL_DEPARTED_PEERS of them, 30 by default). Once the long-lived node has failed and evicted each,
// no table keeps it but the two that are meant to, each capped: the record of its life (its cause, at
// most PeerLives::kMaxFailed records) and its re-dial (one task a peer, at most 256, for an hour). The
// heap the long-lived node holds a departed peer after the first ten is printed.
TEST(IdleMemory, DepartedPeersLeaveOnlyTheirRecordAndTheirRedial) {
    auto rt = test::make_runtime(4);
    BuildHooks hooks;
    hooks.eviction_timeout = Duration::from_millis(600);
    auto hub = test::make_seeded_node(
        0x10, rt->handle(),
        [](ZereNodeConfig& cfg) {
        cfg.heartbeat_interval = Duration::from_millis(100);
        cfg.session_timeout = Duration::from_millis(300);
        },
        rt::system_node_clock(), std::move(hooks));
    ASSERT_TRUE(hub);
    start_arc(hub);
    const char* count_env = std::getenv("QEL_DEPARTED_PEERS");
    const size_t count = std::max<size_t>(count_env != nullptr ? std::strtoull(count_env, nullptr, 10) : 30, 11);
    uint64_t after_ten = 0;
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(testing::Message() << "peer " << i);
        std::array<uint8_t, 32> seed{};
        seed[0] = 0x77;
        seed[1] = static_cast<uint8_t>(i);
        seed[2] = static_cast<uint8_t>(i >> 8);
        auto n = test::build_node(EntityKeypair::from_seed(seed), test::loopback_config(), rt->handle(),
                                  rt::system_node_clock(), {});
        ASSERT_TRUE(n);
        // It dials the started hub (which answers any node that holds the mesh key), then starts.
        bool dialled = false;
        for (int attempt = 0; attempt < 3 && !dialled; ++attempt) {
            auto r = rt::block_on(rt->handle(),
                                  connect::connect(*n, hub->local_addr(), test::static_key_of(*hub), hub->node_id()));
            dialled = r && *r;
        }
        ASSERT_TRUE(dialled);
        start_arc(n);
        auto announced =
            rt::block_on(rt->handle(), announce::announce_capabilities(n->announce(), capability::CapabilitySet{}));
        ASSERT_TRUE(announced && *announced);
        ASSERT_TRUE(rt::block_on(rt->handle(), shutdown(*n)));
        n.reset();
        ASSERT_TRUE(qel::test::eventually([&] { return hub->peers()->peers->size() == 0; }, 20s))
            << "the hub still holds " << tables_of(*hub);
        if (i + 1 == 10) after_ten = heap_in_use();
    }
    const auto& p = *hub->peers();
    // Every table a peer fills is empty of the departed, the graph and the routes hold the hub itself.
    const size_t peer_tables[] = {p.peers->size(),           p.peer_addrs->size(),
                                  p.addr_index->size(),      p.peer_subnets->size(),
                                  p.peer_entity_ids->size(), p.origin_nodes->size(),
                                  p.session_index->size(),   hub->liveness()->peer_liveness->entries().size()};
    for (size_t held : peer_tables) EXPECT_EQ(held, 0u) << tables_of(*hub);
    EXPECT_LE(p.proximity_graph->node_count(), 1u) << tables_of(*hub);
    EXPECT_LE(hub->routing()->routing_table->route_count(), 1u) << tables_of(*hub);
    // What is kept of each: its record (capped) and its re-dial (capped, ending within the hour).
    EXPECT_EQ(p.peer_lives->failed_count(), std::min(count, peers::PeerLives::kMaxFailed));
    EXPECT_EQ(connect::redial_stats(*hub->liveness()->redials)[0].second, std::min<size_t>(count, 256));
    const uint64_t after_all = heap_in_use();
    std::printf("hub heap after %zu departed peers %llu KiB, after 10 %llu KiB: %lld bytes a departed peer; %s\n",
                count, static_cast<unsigned long long>(after_all / 1024),
                static_cast<unsigned long long>(after_ten / 1024),
                static_cast<long long>((static_cast<int64_t>(after_all) - static_cast<int64_t>(after_ten)) /
                                       static_cast<int64_t>(count - 10)),
                tables_of(*hub).c_str());
    ASSERT_TRUE(rt::block_on(rt->handle(), shutdown(*hub)));
}

}  // namespace
}  // namespace qel::zere::node
