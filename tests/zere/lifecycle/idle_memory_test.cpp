// What an idle node holds over time. A star of 20 nodes on 127.0.0.1 (a hub and 19 members joined to
// it, started and announced, the default five-second heartbeat, the system clock) left idle for
// QEL_IDLE_MEMORY_MINUTES minutes (unset: skipped; the suite's round is the departed-peers test), the
// process's heap in use (mallinfo2) and resident set (after malloc_trim) sampled every minute and
// printed, with the sizes of a member's and the hub's tables. After its first five minutes the heap
// may not grow by more than 1 KiB a node a minute.

#include <gtest/gtest.h>

#include <malloc.h>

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
#include "zere/announce/attempt.hpp"
#include "zere/capability/sets.hpp"
#include "zere/folds/folds.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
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

std::string tables_of(const ZereNode& n) {
    return fmt::format("peers {} failed {}", n.peers()->peers->size(), n.peers()->peer_lives->failed_count());
}

TEST(IdleMemory, AFleetMemberHeldIdleKeepsItsMemoryFlat) {
    const char* minutes_env = std::getenv("QEL_IDLE_MEMORY_MINUTES");
    if (minutes_env == nullptr) GTEST_SKIP() << "a long round: set QEL_IDLE_MEMORY_MINUTES";
    const int minutes = std::max(6, std::atoi(minutes_env));
    constexpr size_t kNodes = 20;
    auto rt = test::make_runtime(4);
    std::vector<std::shared_ptr<ZereNode>> nodes;
    for (size_t i = 0; i < kNodes; ++i) {
        nodes.push_back(test::make_seeded_node(static_cast<uint8_t>(0x20 + i), rt->handle()));
        ASSERT_TRUE(nodes.back());
    }
    for (size_t i = 1; i < kNodes; ++i) ASSERT_TRUE(test::pair_nodes(*rt, *nodes[0], *nodes[i]));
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
    const int64_t grown = static_cast<int64_t>(heap.back()) - static_cast<int64_t>(heap[5]);
    const double per_node_minute = static_cast<double>(grown) / kNodes / (minutes - 5);
    std::printf("heap growth after minute 5: %lld bytes, %.1f bytes a node a minute\n", static_cast<long long>(grown),
                per_node_minute);
    EXPECT_LE(per_node_minute, 1024.0);
    for (auto& n : nodes) ASSERT_TRUE(rt::block_on(rt->handle(), shutdown(*n)));
}

}  // namespace
}  // namespace qel::zere::node
