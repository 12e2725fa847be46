// Back-to-back minority cuts: five member processes, each in a network namespace of its own
// (member_namespaces.hpp), replication heartbeat 500 ms, the mesh's session time-out 1.5 s (its
// heartbeat 500 ms, a failed peer evicted after 3 s), every member's client appending and waiting for
// a majority. Each round cuts two members, drawn from the seed, off the other three both ways for
// 3.5-4.5 s (long enough for the mesh to mark and evict the peers across the cut), then heals. Every
// round, the majority's acknowledgements resume within two election timeouts of the cut (at once
// when the leader was on the majority's side), and within 4 s of the heal every pair of members
// holds a direct session again, with no restart; the next cut follows 0.3-1 s later. At the end the
// members converge on one log holding every acknowledged entry.
//
// QEL_CUT_ROUNDS=N runs N rounds instead of 3, QEL_CUT_SEED=S draws them from seed S, and
// QEL_CUT_HOLD_MS=LO-HI and QEL_CUT_GAP_MS=LO-HI set the ranges the cuts' lengths and the pauses
// between them are drawn from. The figure line gives, per round, when the majority's acknowledgements
// resumed after the cut and the longest time without any acknowledgement from the cut to the next one.
// Skipped, saying why, where namespaces cannot be made.
//
// Without the mesh's re-dial of an evicted peer, a pair cut apart stayed without a session after the
// heal (round 2 of seed 152 found no acknowledgement for 20 s, its majority's members holding no
// session to each other). When replication reached a member through a third one while the mesh was
// still re-dialling it, the pair healed on that relayed path, and the next cut of the third member
// took the pair apart with it for good (every seed left relayed pairs after a heal on a loaded
// machine; seed 153 then had no acknowledgement for 20 s).

#include <algorithm>
#include <cstdlib>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "redex/file_support.hpp"
#include "redex/replication/member_namespaces.hpp"
#include "redex/replication/member_process.hpp"

namespace qel::redex::replication::process {
namespace {

constexpr size_t kMembers = 5;
constexpr uint64_t kHeartbeatMs = 500;
constexpr uint64_t kElectionTimeoutMs = 3 * kHeartbeatMs;
constexpr uint64_t kSessionTimeoutMs = 1500;

uint64_t env_or(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v ? std::strtoull(v, nullptr, 10) : fallback;
}

// A range "LO-HI" (ms) from the environment, or the fallback.
std::pair<uint64_t, uint64_t> range_or(const char* name, std::pair<uint64_t, uint64_t> fallback) {
    const char* v = std::getenv(name);
    if (!v) return fallback;
    char* end = nullptr;
    const uint64_t lo = std::strtoull(v, &end, 10);
    if (!end || *end != '-') return fallback;
    const uint64_t hi = std::strtoull(end + 1, nullptr, 10);
    return hi >= lo ? std::pair{lo, hi} : fallback;
}

// The longest time (ms) within [from, to] without an acknowledgement on any member.
uint64_t longest_quiet(Cluster& c, uint64_t from, uint64_t to) {
    std::vector<uint64_t> at{from, to};
    for (size_t i = 0; i < kMembers; ++i)
        for (uint64_t t : c.acks_at(i))
            if (t > from && t < to) at.push_back(t);
    std::sort(at.begin(), at.end());
    uint64_t longest = 0;
    for (size_t k = 1; k < at.size(); ++k) longest = std::max(longest, at[k] - at[k - 1]);
    return longest;
}

TEST(ReplicationBackToBackCuts, EveryCutAnsweredAndEverySessionBackWithoutARestart) {
    const std::string why = zere::netns::Topology::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    MemberNamespaces ns(kMembers);
    ASSERT_TRUE(ns.build()) << ns.error();
    test::ScratchDir root;
    std::vector<Cluster::Slot> slots;
    for (size_t i = 0; i < kMembers; ++i)
        slots.push_back({.netns = ns.member(i),
                         .bind = MemberNamespaces::ip(i) + ":7000",
                         .seed = static_cast<uint8_t>(0x91 + i),
                         .heartbeat_ms = kHeartbeatMs,
                         .session_timeout_ms = kSessionTimeoutMs});
    Cluster c(root.path(), slots);
    ASSERT_TRUE(c.start_all());
    ASSERT_TRUE(c.set_writing(true));
    ASSERT_GE(c.settled_leader(std::chrono::seconds(20)), 0) << "no leader had a write acknowledged";

    const uint64_t seed = env_or("QEL_CUT_SEED", 152);
    const uint64_t rounds = env_or("QEL_CUT_ROUNDS", 3);
    const auto hold_range = range_or("QEL_CUT_HOLD_MS", {3500, 4500});
    const auto gap_range = range_or("QEL_CUT_GAP_MS", {300, 1000});
    std::mt19937 rng(static_cast<uint32_t>(seed));
    std::vector<uint64_t> resumed_ms;
    std::vector<uint64_t> cut_at;
    for (uint64_t round = 0; round < rounds; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round << " (QEL_CUT_SEED=" << seed << ")");
        std::vector<size_t> order{0, 1, 2, 3, 4};
        std::shuffle(order.begin(), order.end(), rng);
        const std::vector<size_t> minority{order[0], order[1]};
        const std::vector<size_t> majority{order[2], order[3], order[4]};
        ASSERT_TRUE(c.collect());
        const uint64_t at = wall_ms();
        cut_at.push_back(at);
        for (size_t i : minority) ASSERT_TRUE(ns.cut(i, majority, majority)) << ns.error();
        // The first write a majority member had acknowledged after the cut.
        std::optional<uint64_t> resumed;
        ASSERT_TRUE(test::eventually([&] {
            EXPECT_TRUE(c.collect());
            for (size_t i : majority)
                if (auto t = c.first_ack_after(i, at); t && (!resumed || *t < *resumed)) resumed = t;
            return resumed.has_value();
        })) << "no acknowledged write within 20 s of cutting off members "
            << minority[0] << " and " << minority[1]
            << "; pairs without a session (holder-peer):" << c.missing_sessions() << c.peer_views();
        resumed_ms.push_back(*resumed - at);
        EXPECT_LE(*resumed - at, 2 * kElectionTimeoutMs)
            << "acknowledgements resumed " << (*resumed - at) << " ms after the cut";
        const uint64_t hold_ms = std::uniform_int_distribution<uint64_t>(hold_range.first, hold_range.second)(rng);
        const uint64_t elapsed = wall_ms() - at;
        if (elapsed < hold_ms)
            // The seeded length of the partition.
            std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms - elapsed));
        for (size_t i : minority) ASSERT_TRUE(ns.heal(i)) << ns.error();
        // Every pair the cut took apart holds a session again within a few heartbeat intervals.
        std::string missing;
        EXPECT_TRUE(test::eventually(
            [&] {
            missing = c.missing_sessions();
            return missing.empty();
            },
            std::chrono::seconds(4)))
            << "4 s after the heal, pairs without a session (holder-peer):" << missing << c.peer_views();
        // The pause between one heal and the next cut, drawn from its range.
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<uint64_t>(gap_range.first, gap_range.second)(rng)));
    }
    ASSERT_TRUE(c.collect());
    cut_at.push_back(wall_ms());

    // Every pair holds a session again within a few of the mesh's heartbeat intervals.
    std::string missing;
    const bool whole = test::eventually(
        [&] {
        missing = c.missing_sessions();
        return missing.empty();
        },
        std::chrono::seconds(8));
    EXPECT_TRUE(whole) << "members without a session to each other (holder-peer):" << missing << c.peer_views();
    ASSERT_TRUE(c.converge(std::chrono::seconds(20)));
    ASSERT_TRUE(c.check_live());
    ASSERT_TRUE(c.quit_all());
    ASSERT_TRUE(c.check_files());
    std::string figures;
    for (uint64_t ms : resumed_ms) figures += " " + std::to_string(ms);
    std::string quiet;
    for (size_t r = 0; r + 1 < cut_at.size(); ++r)
        quiet += " " + std::to_string(longest_quiet(c, cut_at[r], cut_at[r + 1]));
    std::printf(
        "FIGURE replication_back_to_back_cuts rounds=%zu acknowledged=%zu (election timeout %llu ms); "
        "resume ms:%s; longest ms without an acknowledgement:%s\n",
        resumed_ms.size(), c.acked().size(), static_cast<unsigned long long>(kElectionTimeoutMs), figures.c_str(),
        quiet.c_str());
}

}  // namespace
}  // namespace qel::redex::replication::process
