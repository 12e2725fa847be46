// Partitions with real routing: three member processes (member_process.hpp), each in a network
// namespace of its own on one bridge (10.79.0.11-13), heartbeat 100 ms, every member's client
// appending. nftables in the leader's namespace cut it off:
// - PartitionRounds (5 rounds, one test each): from both others, both ways, for 10 s, then healed;
// - AsymmetricRound: the leader hears one member (m2 below) that it can no longer send to, and nothing
//   of the third (m3) either way. m2 and m3 elect a new leader; m2 follows it and still reaches the
//   old one, whose majority is gone.
// The old leader must refuse appends within 3 intervals of losing its majority (the time from the
// cut to its fence is printed and bounded: the liveness window, then 3 intervals). After the heal: the members
// converge, every acknowledged entry is on every member at its seq with its bytes, no seq holds two entries, no member
// is left unverified, and what the old leader wrote alone is in its quarantine folder; at the end the files are read
// here too. Skipped, saying why, where namespaces cannot be made.
// ReplicationRoutedOneWayCut (below): one-way cuts of longer than an eviction, routed through a router.
//
// Each test runs one round by default. QEL_NETNS_ROUNDS=N runs N rounds on one cluster (each after a
// seeded while of writing, the seed QEL_NETNS_SEED), QEL_NETNS_MEMBERS=n (3 to 7) members, and
// QEL_NETNS_HEARTBEAT_MS=ms heartbeats (the bounds scale with it); the replay line is printed on failure.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "netns/topology.hpp"
#include "redex/file_support.hpp"
#include "redex/replication/member_namespaces.hpp"
#include "redex/replication/member_process.hpp"
#include "redex/replication/runtime.hpp"

namespace qel::redex::replication::process {
namespace {

uint64_t env_or(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

class ReplicationNetns : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = zere::netns::Topology::unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        ns_ = std::make_unique<MemberNamespaces>(members_);
        ASSERT_TRUE(ns_->build()) << ns_->error();
    }

    std::unique_ptr<Cluster> cluster(uint8_t seed) {
        std::vector<Cluster::Slot> slots;
        for (size_t i = 0; i < members_; ++i)
            slots.push_back(
                {ns_->member(i), MemberNamespaces::ip(i) + ":7000", static_cast<uint8_t>(seed + i), interval_});
        return std::make_unique<Cluster>(root_.path(), std::move(slots));
    }

    // Cuts the leader as `cut` says for `hold`, then heals and checks everything, for each round on
    // one cluster. `cut(leader)` applies the rules.
    void partition_round(uint8_t seed, std::chrono::milliseconds hold, const std::function<bool(size_t)>& cut) {
        const uint64_t first = env_or("QEL_NETNS_SEED", seed), rounds = env_or("QEL_NETNS_ROUNDS", 1);
        SCOPED_TRACE(
            fmt::format("replay: QEL_NETNS_SEED={} QEL_NETNS_ROUNDS={} QEL_NETNS_MEMBERS={} "
                        "QEL_NETNS_HEARTBEAT_MS={}",
                        first, rounds, members_, interval_));
        auto c = cluster(seed);
        ASSERT_TRUE(c->start_all());
        ASSERT_TRUE(c->set_writing(true));
        std::mt19937 rng(static_cast<uint32_t>(first));
        for (uint64_t round = 0; round < rounds; ++round) {
            SCOPED_TRACE(fmt::format("round {}", round));
            one_round(*c, round, rng, hold, cut);
            if (HasFatalFailure()) return;
            ASSERT_TRUE(c->set_writing(true));
        }
        ASSERT_TRUE(c->converge(std::chrono::seconds(15 * interval_ / kMemberHeartbeatMs)));
        ASSERT_TRUE(c->check_live());
        ASSERT_TRUE(c->quit_all());
        ASSERT_TRUE(c->check_files());
        std::printf("%llu rounds: %zu acknowledged entries on all %zu members\n",
                    static_cast<unsigned long long>(rounds), c->acked().size(), members_);
    }

    void one_round(Cluster& c, uint64_t round, std::mt19937& rng, std::chrono::milliseconds hold,
                   const std::function<bool(size_t)>& cut) {
        const int li = c.settled_leader(std::chrono::seconds(10 * interval_ / kMemberHeartbeatMs));
        ASSERT_GE(li, 0) << "no leader had a write acknowledged";
        // Later rounds: writes go on for a seeded while before the cut.
        if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % (5 * interval_)));
        const size_t old = static_cast<size_t>(li);
        ASSERT_TRUE(c.collect());
        ASSERT_TRUE(cut(old)) << ns_->error();
        const uint64_t cut_at = wall_ms();
        // Clients on both sides write on; the others elect a leader of their own.
        std::optional<uint64_t> new_ack;
        const auto until = std::chrono::steady_clock::now() + hold;
        while (std::chrono::steady_clock::now() < until) {
            ASSERT_TRUE(c.collect());
            for (size_t i = 0; i < members_ && !new_ack; ++i)
                if (i != old) new_ack = c.first_ack_after(i, cut_at);
            // The poll step of the look for an acknowledgement after the cut.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(c.collect());
        ASSERT_TRUE(new_ack.has_value()) << "the majority side had nothing acknowledged while cut off";
        // Deposed: from then on its file refuses appends (the client, which may have been waiting
        // on an acknowledgement meanwhile, meets the refusal at its next append).
        const auto deposed = c.last_deposed(old);
        ASSERT_TRUE(deposed.has_value() && *deposed >= cut_at) << "the old leader never stopped leading";
        // Its client's append after the deposition waits for this member to win, up to
        // kLeaderWaitIntervals intervals, before it is refused (longer than the hold at slow heartbeats).
        auto refused = c.last_refused(old);
        ASSERT_TRUE(test::eventually(
            [&] {
            EXPECT_TRUE(c.collect());
            refused = c.last_refused(old);
            return refused.has_value() && *refused >= *deposed;
            },
            std::chrono::milliseconds((kLeaderWaitIntervals + 6) * interval_)))
            << "the old leader's client was never refused";
        const uint64_t interval = interval_;
        const uint64_t deposed_ms = *deposed - cut_at;
        // Measured by the old leader: from the close of its majority's liveness window (3 intervals
        // after their last heartbeats following it) to its fence.
        const auto [taking, refusing] =
            c.last_deposed_after_loss(old).value_or(std::pair<int64_t, int64_t>{INT64_MAX, INT64_MAX});
        std::printf(
            "old leader refused appends %llu ms after the cut; after it lost its majority (its "
            "followers' heartbeats out of the %llu ms liveness window) it was seen taking appends until "
            "%lld ms (bound %llu ms) and refusing them at %lld ms; its client refused after %llu ms; the "
            "other side's first acknowledged write after %llu ms\n",
            static_cast<unsigned long long>(deposed_ms), 3ULL * static_cast<unsigned long long>(interval),
            static_cast<long long>(taking), 3ULL * static_cast<unsigned long long>(interval),
            static_cast<long long>(refusing), static_cast<unsigned long long>(*refused - cut_at),
            static_cast<unsigned long long>(*new_ack - cut_at));
        ::testing::Test::RecordProperty("deposed_ms", std::to_string(deposed_ms));
        ::testing::Test::RecordProperty("taking_after_loss_ms", std::to_string(taking));
        // Taking appends at most 3 intervals after the loss: the lease is checked at every append, so
        // no tick adds to it (2 ms for the watcher's reading of the lease beside the fence). From
        // the cut: the liveness window as well.
        EXPECT_LE(taking, static_cast<int64_t>(3 * interval + 2));
        EXPECT_LE(deposed_ms, 6 * interval + 200);
        ASSERT_TRUE(ns_->heal(old)) << ns_->error();
        ASSERT_TRUE(c.converge(std::chrono::seconds(15 * interval_ / kMemberHeartbeatMs)));
        ASSERT_TRUE(c.check_live());
        const int now_leader = c.leader();
        ASSERT_GE(now_leader, 0);
        for (size_t i = 0; i < members_; ++i) {
            ASSERT_TRUE(c.check_quarantined(i, c.wrote(i), static_cast<size_t>(now_leader))) << "member " << i;
            c.forget_wrote(i);
        }
        std::printf("entries the old leader wrote alone, found in its quarantine: %zu\n", c.found_in_quarantine());
    }

    // QEL_NETNS_MEMBERS (3 to 7) members, heartbeat QEL_NETNS_HEARTBEAT_MS (100 to 1000).
    const size_t members_ = std::clamp<size_t>(env_or("QEL_NETNS_MEMBERS", 3), 3, 7);
    const uint64_t interval_ = std::clamp<uint64_t>(env_or("QEL_NETNS_HEARTBEAT_MS", kMemberHeartbeatMs), 100, 1000);
    std::unique_ptr<MemberNamespaces> ns_;
    test::ScratchDir root_;
};

class ReplicationNetnsRounds : public ReplicationNetns, public ::testing::WithParamInterface<int> {};

TEST_P(ReplicationNetnsRounds, LeaderCutOffTenSecondsThenHealed) {
    partition_round(static_cast<uint8_t>(0xA1 + 3 * GetParam()), std::chrono::seconds(10), [&](size_t old) {
        std::vector<size_t> others;
        for (size_t i = 0; i < members_; ++i)
            if (i != old) others.push_back(i);
        return ns_->cut(old, others, others);
    });
}

INSTANTIATE_TEST_SUITE_P(Rounds, ReplicationNetnsRounds, ::testing::Values(0, 1, 2, 3, 4));

TEST_F(ReplicationNetns, AsymmetricRoundDeposesTheOldLeader) {
    partition_round(0xB1, std::chrono::seconds(5), [&](size_t old) {
        // It hears m2 (which will follow the new leader), sends it nothing, and is cut off from the
        // rest (m3 up) both ways.
        const size_t m2 = (old + 1) % members_;
        std::vector<size_t> rest, mute{m2};
        for (size_t k = 2; k < members_; ++k)
            rest.push_back((old + k) % members_), mute.push_back((old + k) % members_);
        return ns_->cut(old, rest, mute);
    });
}

// One-way cuts with real routing: three member processes, each on a LAN of its own behind one router
// namespace (RoutedMembers), the mesh's heartbeat 250 ms, session time-out 1.25 s and eviction after 5 s
// of silence (the defaults' 5 s, 30 s and 60 s over 20, the heartbeat scaled less), replication
// heartbeat 250 ms, every member's client appending. The router drops one direction between the leader
// and each follower for 6.5 s: five session time-outs, long enough for the end that stops hearing to
// evict, too short for the end that still hears (its silence starts only at that eviction) to evict as
// well. Then it heals. Within a few heartbeat intervals of the heal every pair must hold a direct session
// both ways again, and the group must be whole: one leader, its newest entry held by every member.
//
// A pair's handshake teaches its answering end no static key of the dialling end (the dialler knows the
// answerer's), so the hard case is a cut that makes the answering end stop hearing: it evicts first and
// cannot dial back, and the dialler still holds the session its peer dropped. The first round cuts each
// of the leader's pairs that way (the leader mute towards the members it dialled, deaf to the members
// that dialled it), so the deposed leader is the end left holding a dropped session on one side of
// it; the second round mutes the leader towards every follower. The third mutes it for 12 s, past both
// ends' evictions: both re-dial, and replication reaches the leader through the third member once the
// heal lets it, which ended the re-dials there and kept the pair on that path (seen apart more than 20 s
// after the heal, the group not whole). At the end the members converge on one log holding every
// acknowledged entry. Skipped, saying why, where namespaces cannot be made.
class ReplicationRoutedOneWayCut : public ::testing::Test {
protected:
    static constexpr size_t kMembers = 3;
    static constexpr uint64_t kHeartbeatMs = 250;
    static constexpr uint64_t kSessionTimeoutMs = 1250;
    static constexpr uint64_t kEvictionMs = 5000;
    static constexpr std::chrono::milliseconds kCut{6500};
    static constexpr std::chrono::milliseconds kLongCut{12000};
    // "A few heartbeat intervals": a re-dial's attempt lost to the cut, then its longest pause (about
    // three and a half intervals), a round trip, and room for a loaded machine.
    static constexpr uint64_t kWholeWithinHeartbeats = 8;

    void SetUp() override {
        const std::string why = zere::netns::Topology::unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        ns_ = std::make_unique<RoutedMembers>(kMembers);
        ASSERT_TRUE(ns_->build()) << ns_->error();
    }

    std::unique_ptr<Cluster> cluster() {
        std::vector<Cluster::Slot> slots;
        for (size_t i = 0; i < kMembers; ++i)
            slots.push_back({.netns = ns_->member(i),
                             .bind = RoutedMembers::ip(i) + ":7000",
                             .seed = static_cast<uint8_t>(0xC1 + i),
                             .heartbeat_ms = kHeartbeatMs,
                             .session_timeout_ms = kSessionTimeoutMs,
                             .mesh_heartbeat_ms = kHeartbeatMs,
                             .eviction_ms = kEvictionMs});
        return std::make_unique<Cluster>(root_.path(), std::move(slots));
    }

    // Holds the cut `apply` made for `hold` (the members' events taken meanwhile), checks that the
    // leader stopped leading and a member evicted a peer across it (a machine too loaded to evict by
    // then holds the cut until one has: the other end's eviction is an eviction time-out later still),
    // heals it and gives how long after the heal every pair held a direct session again and the group was
    // whole (ms).
    std::pair<uint64_t, uint64_t> cut_and_heal(Cluster& c, size_t leader, std::chrono::milliseconds hold,
                                               const std::function<bool()>& apply) {
        EXPECT_TRUE(c.collect());
        const uint64_t cut_at = wall_ms();
        const auto until = std::chrono::steady_clock::now() + hold;
        EXPECT_TRUE(apply()) << ns_->error();
        while (std::chrono::steady_clock::now() < until) {
            EXPECT_TRUE(c.collect());
            // The poll step of the cut's length: the members' events are taken while it lasts.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::string apart;
        EXPECT_TRUE(test::eventually(
            [&] {
            EXPECT_TRUE(c.collect());
            apart = c.missing_sessions();
            return !apart.empty();
            },
            std::chrono::milliseconds(kEvictionMs / 2)))
            << "no member evicted a peer across the cut" << c.peer_views();
        EXPECT_TRUE(c.collect());
        const auto deposed = c.last_deposed(leader);
        EXPECT_TRUE(deposed && *deposed >= cut_at) << "the leader m" << leader << " never stopped leading";
        EXPECT_TRUE(ns_->heal()) << ns_->error();
        const auto healed = std::chrono::steady_clock::now();
        auto since = [&] {
            return static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - healed)
                    .count());
        };
        std::string missing;
        const bool paired = test::eventually(
            [&] {
            EXPECT_TRUE(c.collect());
            missing = c.missing_sessions();
            return missing.empty();
            },
            std::chrono::seconds(20));
        const uint64_t paired_ms = since();
        EXPECT_TRUE(paired) << "20 s after the heal, pairs without a session (holder-peer):" << missing
                            << c.peer_views();
        std::string last;
        const bool whole = test::eventually(
            [&] {
            EXPECT_TRUE(c.collect());
            const int li = c.leader();
            if (li < 0) {
                last = "no one leader";
                return false;
            }
            last = c.member(static_cast<size_t>(li)).call("all_acked " + std::to_string(kHeartbeatMs));
            return last.rfind("ok", 0) == 0;
            },
            std::chrono::seconds(20));
        const uint64_t whole_ms = since();
        EXPECT_TRUE(whole) << "20 s after the heal the group was not whole: " << last;
        EXPECT_LE(paired_ms, kWholeWithinHeartbeats * kHeartbeatMs)
            << "pairs apart " << paired_ms << " ms after the heal, before:" << apart;
        EXPECT_LE(whole_ms, kWholeWithinHeartbeats * kHeartbeatMs)
            << "the group whole " << whole_ms << " ms after the heal";
        return {paired_ms, whole_ms};
    }

    std::unique_ptr<RoutedMembers> ns_;
    test::ScratchDir root_;
};

TEST_F(ReplicationRoutedOneWayCut, BothSidesWholeWithinAFewHeartbeatsOfTheHeal) {
    auto c = cluster();
    ASSERT_TRUE(c->start_all());
    ASSERT_TRUE(c->set_writing(true));
    std::string figures;
    struct Round {
        bool answering_end_deaf;
        std::chrono::milliseconds hold;
    };
    for (const auto [answering_end_deaf, hold] : {Round{true, kCut}, Round{false, kCut}, Round{false, kLongCut}}) {
        SCOPED_TRACE(fmt::format("{} for {} ms",
                                 answering_end_deaf
                                     ? "each pair of the leader cut so that its answering end stops hearing"
                                     : "the leader mute towards every follower",
                                 hold.count()));
        const int li = c->settled_leader(std::chrono::seconds(10));
        ASSERT_GE(li, 0) << "no leader had a write acknowledged";
        const size_t leader = static_cast<size_t>(li);
        const auto [paired_ms, whole_ms] = cut_and_heal(*c, leader, hold, [&] {
            bool ok = true;
            for (size_t f = 0; f < kMembers; ++f) {
                if (f == leader) continue;
                // A later member dialled each earlier one (Cluster::start_all).
                const bool leader_dialled = leader > f;
                ok = ok && ((!answering_end_deaf || leader_dialled) ? ns_->cut_one_way(leader, f)
                                                                    : ns_->cut_one_way(f, leader));
            }
            return ok;
        });
        if (HasFailure()) return;
        figures += fmt::format(" [{} {} ms: leader m{}, pairs whole {} ms, group whole {} ms]",
                               answering_end_deaf ? "answering ends deaf" : "leader mute", hold.count(), leader,
                               paired_ms, whole_ms);
    }
    ASSERT_TRUE(c->converge(std::chrono::seconds(20)));
    ASSERT_TRUE(c->check_live());
    ASSERT_TRUE(c->quit_all());
    ASSERT_TRUE(c->check_files());
    std::printf("FIGURE replication_routed_one_way_cut (heartbeat %llu ms, eviction %llu ms):%s\n",
                static_cast<unsigned long long>(kHeartbeatMs), static_cast<unsigned long long>(kEvictionMs),
                figures.c_str());
}

}  // namespace
}  // namespace qel::redex::replication::process
