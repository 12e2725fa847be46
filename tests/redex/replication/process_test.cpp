// Three member processes (member_process.hpp) on 127.0.0.1, real files, heartbeat 100 ms: the leader is
// SIGKILLed at seeded moments while every member's client appends (acknowledged by a majority), 20
// rounds in four quarters of 5 (each its own test, so the suite runs them side by side; a quarter
// draws the moments of the rounds before it first, so every round keeps its moments). After each
// round the killed member is started again, the members converge, and every acknowledged entry is on
// every member at its seq with its bytes, no seq holds two entries, and what a killed leader wrote
// alone is in its quarantine folder. At the end the members quit and their files are read here, byte
// for byte. Printed: the failover time of each kill (kill to the new leader's first acknowledged
// write).

#include <algorithm>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "redex/file_support.hpp"
#include "redex/replication/member_process.hpp"

namespace qel::redex::replication::process {
namespace {

class ReplicationProcesses : public ::testing::TestWithParam<int> {};

TEST_P(ReplicationProcesses, SeededLeaderKillsLoseNoAcknowledgedWrite) {
    test::ScratchDir root;
    const uint8_t base = static_cast<uint8_t>(0xE1 + 3 * GetParam());
    Cluster c(
        root.path(),
        {{"-", "127.0.0.1:0", base}, {"-", "127.0.0.1:0", uint8_t(base + 1)}, {"-", "127.0.0.1:0", uint8_t(base + 2)}});
    ASSERT_TRUE(c.start_all());
    ASSERT_TRUE(c.set_writing(true));
    std::mt19937 rng(70);
    std::uniform_int_distribution<int> run_ms(50, 600);
    const int rounds = 5, first_round = GetParam() * rounds;
    for (int r = 0; r < first_round; ++r) (void)run_ms(rng);
    std::vector<uint64_t> failover_ms;
    for (int round = first_round; round < first_round + rounds; ++round) {
        SCOPED_TRACE(round);
        // A leader with something acknowledged; then writes go on until the seeded kill.
        const int li = c.settled_leader(std::chrono::seconds(10));
        ASSERT_GE(li, 0) << "no leader had a write acknowledged";
        std::this_thread::sleep_for(std::chrono::milliseconds(run_ms(rng)));  // seeded writing time before the kill
        ASSERT_TRUE(c.collect());
        c.kill(static_cast<size_t>(li));
        const uint64_t killed = wall_ms();
        // A new leader among the other two, with a write of its own acknowledged.
        std::optional<uint64_t> first_ack;
        ASSERT_TRUE(test::eventually([&] {
            EXPECT_TRUE(c.collect());
            for (size_t i = 0; i < c.size(); ++i)
                if (i != static_cast<size_t>(li))
                    if (auto t = c.first_ack_after(i, killed)) first_ack = t;
            return first_ack.has_value();
        })) << "no acknowledged write within 10 s of the kill";
        failover_ms.push_back(*first_ack - killed);
        ASSERT_TRUE(c.restart(static_cast<size_t>(li)));
        ASSERT_TRUE(c.converge(std::chrono::seconds(15)));
        ASSERT_TRUE(c.check_live());
        const int now_leader = c.leader();
        ASSERT_GE(now_leader, 0);
        for (size_t i = 0; i < c.size(); ++i) {
            ASSERT_TRUE(c.check_quarantined(i, c.wrote(i), static_cast<size_t>(now_leader))) << "member " << i;
            c.forget_wrote(i);
        }
        ASSERT_TRUE(c.set_writing(true));
    }
    ASSERT_TRUE(c.converge(std::chrono::seconds(15)));
    ASSERT_TRUE(c.check_live());
    ASSERT_TRUE(c.quit_all());
    ASSERT_TRUE(c.check_files());
    EXPECT_FALSE(c.acked().empty());
    std::string figures;
    for (uint64_t ms : failover_ms) figures += " " + std::to_string(ms);
    std::printf(
        "failover ms (kill to first acknowledged write), rounds %d-%d:%s; acknowledged entries %zu, "
        "unacknowledged entries of killed leaders found in quarantine %zu\n",
        first_round, first_round + rounds - 1, figures.c_str(), c.acked().size(), c.found_in_quarantine());
    ::testing::Test::RecordProperty("failover_ms", figures);
}

INSTANTIATE_TEST_SUITE_P(Quarters, ReplicationProcesses, ::testing::Values(0, 1, 2, 3));

}  // namespace
}  // namespace qel::redex::replication::process
