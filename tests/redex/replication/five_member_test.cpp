// Five member processes (member_process.hpp), each in a network namespace of its own on one bridge
// (member_namespaces.hpp), heartbeat 500 ms, every member's client appending and waiting for a
// majority (3 of 5); member 1's wall clock reads 60 s ahead and member 3's 60 s behind (through their
// node clocks), and member 2 runs under libfaketime's offset mode with all its clocks 60 s ahead. Each
// round, drawn from its seed:
// - DeafLeader: nftables in the leader's namespace drop everything the others send it (it can send,
//   hears nothing);
// - MuteLeader: they drop everything it sends (it hears all, reaches nobody);
// - KilledLeader: the leader is SIGKILLed and started again.
// Acknowledgements must resume on another member within two election timeouts (6 intervals) of the
// cut or kill. After each round the cut is healed (or the member restarted) and the members converge:
// every acknowledged entry on every member at its seq with its bytes, no seq with two payloads, no
// epoch with two acknowledging leaders (checked as the events come), what a deposed leader wrote
// alone in its quarantine; at the end the files are read here, so the members with offset clocks
// hold the whole log too.
//
// The suite runs one round of each kind; QEL_FIVE_MEMBER_ROUNDS=N runs N, and
// QEL_FIVE_MEMBER_SEED=S replays the round of seed S (printed on failure). Skipped, saying why, where
// namespaces cannot be made.

#include <cstdlib>
#include <filesystem>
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
constexpr int64_t kSkewMs[kMembers] = {0, 60'000, 0, -60'000, 0};
// Member 2 runs under libfaketime with every clock a minute ahead (where the library is installed).
constexpr size_t kFaketimeMember = 2;

enum class Fault { DeafLeader, MuteLeader, KilledLeader };

const char* name_of(Fault f) {
    switch (f) {
        case Fault::DeafLeader: return "the others' messages to the leader dropped";
        case Fault::MuteLeader: return "the leader's messages to the others dropped";
        case Fault::KilledLeader: return "the leader killed";
    }
    return "";
}

std::vector<uint64_t> round_seeds(uint64_t first) {
    if (const char* one = std::getenv("QEL_FIVE_MEMBER_SEED")) return {std::strtoull(one, nullptr, 10)};
    uint64_t n = 1;
    if (const char* r = std::getenv("QEL_FIVE_MEMBER_ROUNDS")) n = std::strtoull(r, nullptr, 10);
    std::vector<uint64_t> out;
    for (uint64_t i = 0; i < n; ++i) out.push_back(first + i);
    return out;
}

class ReplicationFiveMembers : public ::testing::TestWithParam<Fault> {
protected:
    void SetUp() override {
        const std::string why = zere::netns::Topology::unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        ns_ = std::make_unique<MemberNamespaces>(kMembers);
        ASSERT_TRUE(ns_->build()) << ns_->error();
    }

    std::vector<Cluster::Slot> slots() const {
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizer's runtime must come first among a process's libraries: nothing is preloaded.
        const bool faketime = false;
        std::printf("sanitized build: member %zu runs on the real clock\n", kFaketimeMember);
#else
        const bool faketime = std::filesystem::exists(kFaketimeLibrary);
        if (!faketime)
            std::printf("libfaketime is not installed: member %zu runs on the real clock\n", kFaketimeMember);
#endif
        std::vector<Cluster::Slot> out;
        for (size_t i = 0; i < kMembers; ++i)
            out.push_back({ns_->member(i), MemberNamespaces::ip(i) + ":7000", static_cast<uint8_t>(0x51 + i),
                           kHeartbeatMs, kSkewMs[i], faketime && i == kFaketimeMember ? "+60s" : ""});
        return out;
    }

    std::unique_ptr<MemberNamespaces> ns_;
    test::ScratchDir root_;
};

TEST_P(ReplicationFiveMembers, AcknowledgementsResumeWithinTwoElectionTimeouts) {
    const Fault fault = GetParam();
    Cluster c(root_.path(), slots());
    ASSERT_TRUE(c.start_all());
    ASSERT_TRUE(c.set_writing(true));
    std::vector<uint64_t> resumed_ms;
    const uint64_t first_seed = 1000 * (static_cast<uint64_t>(fault) + 1);
    for (uint64_t seed : round_seeds(first_seed)) {
        SCOPED_TRACE(::testing::Message() << "replay: QEL_FIVE_MEMBER_SEED=" << seed << " (" << name_of(fault) << ")");
        std::mt19937 rng(static_cast<uint32_t>(seed));
        const int li = c.settled_leader(std::chrono::seconds(20));
        ASSERT_GE(li, 0) << "no leader had a write acknowledged";
        const size_t old = static_cast<size_t>(li);
        // Writes go on for a while before the fault.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 1500)(rng)));
        ASSERT_TRUE(c.collect());
        std::vector<size_t> others;
        for (size_t i = 0; i < kMembers; ++i)
            if (i != old) others.push_back(i);
        const uint64_t at = wall_ms();
        if (std::getenv("QEL_MEMBER_TRACE"))
            std::fprintf(stderr, "seed %llu: fault on member %zu at %llu\n", static_cast<unsigned long long>(seed), old,
                         static_cast<unsigned long long>(at));
        switch (fault) {
            case Fault::DeafLeader: ASSERT_TRUE(ns_->cut(old, others, {})) << ns_->error(); break;
            case Fault::MuteLeader: ASSERT_TRUE(ns_->cut(old, {}, others)) << ns_->error(); break;
            case Fault::KilledLeader: c.kill(old); break;
        }
        // The first write another member had acknowledged after the fault.
        std::optional<uint64_t> resumed;
        // Above the kit's bound: a new election among five after the fault, on real timers.
        ASSERT_TRUE(test::eventually(
            [&] {
            EXPECT_TRUE(c.collect());
            for (size_t i : others)
                if (auto t = c.first_ack_after(i, at); t && (!resumed || *t < *resumed)) resumed = t;
            return resumed.has_value();
            },
            std::chrono::seconds(30)))
            << "no acknowledged write within 30 s of the fault on leader " << old;
        const uint64_t ms = *resumed - at;
        resumed_ms.push_back(ms);
        if (std::getenv("QEL_MEMBER_TRACE"))
            std::fprintf(stderr, "seed %llu: resumed after %llu ms\n", static_cast<unsigned long long>(seed),
                         static_cast<unsigned long long>(ms));
        EXPECT_LE(ms, 2 * kElectionTimeoutMs)
            << "acknowledgements resumed " << ms << " ms after " << name_of(fault) << " (member " << old << ")";
        // Hold the fault a little longer, then heal (or restart) and converge.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 2000)(rng)));
        if (fault == Fault::KilledLeader)
            ASSERT_TRUE(c.restart(old));
        else
            ASSERT_TRUE(ns_->heal(old)) << ns_->error();
        ASSERT_TRUE(c.converge(std::chrono::seconds(30)));
        ASSERT_TRUE(c.check_live());
        const int now_leader = c.leader();
        ASSERT_GE(now_leader, 0);
        for (size_t i = 0; i < kMembers; ++i) {
            ASSERT_TRUE(c.check_quarantined(i, c.wrote(i), static_cast<size_t>(now_leader))) << "member " << i;
            c.forget_wrote(i);
        }
        ASSERT_TRUE(c.set_writing(true));
    }
    ASSERT_TRUE(c.converge(std::chrono::seconds(30)));
    ASSERT_TRUE(c.check_live());
    ASSERT_TRUE(c.quit_all());
    ASSERT_TRUE(c.check_files());
    EXPECT_FALSE(c.acked().empty());
    std::string figures;
    uint64_t worst = 0;
    for (uint64_t ms : resumed_ms) figures += " " + std::to_string(ms), worst = std::max(worst, ms);
    std::printf(
        "FIGURE replication_five_members/%s rounds=%zu worst_resume_ms=%llu acknowledged=%zu "
        "quarantined=%zu (election timeout %llu ms); resume ms:%s\n",
        fault == Fault::DeafLeader   ? "deaf_leader"
        : fault == Fault::MuteLeader ? "mute_leader"
                                     : "killed_leader",
        resumed_ms.size(), static_cast<unsigned long long>(worst), c.acked().size(), c.found_in_quarantine(),
        static_cast<unsigned long long>(kElectionTimeoutMs), figures.c_str());
}

INSTANTIATE_TEST_SUITE_P(Faults, ReplicationFiveMembers,
                         ::testing::Values(Fault::DeafLeader, Fault::MuteLeader, Fault::KilledLeader),
                         [](const auto& info) {
    switch (info.param) {
        case Fault::DeafLeader: return std::string("DeafLeader");
        case Fault::MuteLeader: return std::string("MuteLeader");
        case Fault::KilledLeader: return std::string("KilledLeader");
    }
    return std::string("Unknown");
});

}  // namespace
}  // namespace qel::redex::replication::process
