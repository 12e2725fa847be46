// Three nodes on 127.0.0.1 replicating one persistent channel (Pinned, heartbeat 100 ms): one leader,
// appends (many over one packet) reach both followers byte for byte, acknowledged by a follower.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/xxh3.hpp"
#include "redex/file_support.hpp"
#include "redex/manager.hpp"
#include "redex/replication/coordinator.hpp"
#include "redex/replication/engine.hpp"
#include "redex/replication/mesh_members.hpp"
#include "zere/announce/attempt.hpp"
#include "zere/announce/state.hpp"
#include "zere/capability/sets.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/islands/chain_tags.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/node/receive_slots.hpp"

namespace qel::redex::replication {
namespace {

// How long a leader waits for a batch's acknowledgement: the wait ends as soon as it comes, and a
// sanitizer build on a loaded machine can take many seconds over a MiB of fragments.
constexpr uint64_t kAckBoundNs = 60'000'000'000ull;

using Member = test::MeshMember;

class ReplicationMesh : public ::testing::Test {
protected:
    void SetUp() override {
        install_replication_engine();
        ASSERT_TRUE(test::start_connected(members_, *rt_, 0xA0));
    }
    void TearDown() override { test::close_members(members_, rt_->handle()); }

    void open_all(const std::string& name) { test::open_pinned(members_, dirs_, rt_->handle(), name); }

    std::vector<Member*> leaders() {
        std::vector<Member*> out;
        for (auto& m : members_)
            if (m.runtime->role() == ReplicationRole::Leader) out.push_back(&m);
        return out;
    }

    Member* settled_leader() { return test::settled_leader(members_); }

    // Each member's view: role, epochs, log length, the leader it follows, whether its log is checked,
    // its last disagreement, how often it led and timed its leader out, its entries' epoch labels, and
    // what it heard the others hold (following it in its epoch or not).
    std::string state() {
        auto follows = [&](std::optional<uint64_t> id) {
            for (auto& o : members_)
                if (id == o.node->node_id()) return std::to_string(&o - members_);
            return std::string("none");
        };
        auto seq = [](std::optional<uint64_t> v) { return v ? std::to_string(*v) : std::string("-"); };
        std::string out;
        for (auto& m : members_) {
            const auto& r = *m.runtime;
            out += "\n  " + std::to_string(&m - members_) + ": role " + std::to_string(int(r.role())) + " epoch " +
                   std::to_string(r.epoch()) + "/" + std::to_string(r.log_epoch()) + " next_seq " +
                   std::to_string(m.file->next_seq()) + " follows " + follows(r.leader()) + " verified " +
                   std::to_string(r.verified()) + " pending " + std::to_string(r.pending().size()) + " diverged at " +
                   seq(r.diverged_at()) + " led " + std::to_string(r.parts().metrics->leader_changes_total.load()) +
                   " timeouts " + std::to_string(r.parts().metrics->election_thrash_total.load()) + " epochs from";
            for (const auto& e : r.entry_epochs())
                out += " " + std::to_string(e.first_seq) + ":" + std::to_string(e.epoch);
            for (auto& o : members_) {
                if (&o == &m) continue;
                const uint64_t id = o.node->node_id();
                out += " | " + std::to_string(&o - members_) + " reports " + seq(r.reported_next_seq(id)) +
                       " following " + seq(r.following_next_seq(id));
            }
        }
        return out;
    }

    // Appends `count` random payloads as one batch on the leader and waits until `acks` followers hold them.
    ::testing::AssertionResult append_acked(Member& leader, std::mt19937& rng, size_t count, size_t acks) {
        std::uniform_int_distribution<size_t> size(0, 3000);
        std::vector<Bytes> payloads;
        for (size_t i = 0; i < count; ++i) payloads.push_back(test::random_payload(rng, size(rng)));
        auto first = leader.file->append_batch(std::span<const Bytes>(payloads));
        if (!first || !*first) return ::testing::AssertionFailure() << "append refused";
        if (!leader.file->sync()) return ::testing::AssertionFailure() << "sync failed";
        auto acked =
            rt::block_on(rt_->handle(), leader.runtime->wait_acknowledged(**first + count - 1, acks, kAckBoundNs));
        if (!acked || !*acked) return ::testing::AssertionFailure() << "not acknowledged";
        return ::testing::AssertionSuccess();
    }

    // Every member holds the leader's entries byte for byte.
    void expect_identical(Member& leader) {
        const uint64_t n = leader.file->next_seq();
        for (auto& m : members_) {
            // Above the kit's bound: a member's whole log caught up, or an election, over the mesh on real timers.
            ASSERT_TRUE(test::eventually([&] { return m.file->next_seq() == n; }, std::chrono::seconds(30)));
            auto mine = m.file->read_range(0, n);
            auto theirs = leader.file->read_range(0, n);
            ASSERT_EQ(mine.size(), theirs.size());
            for (size_t i = 0; i < mine.size(); ++i) {
                ASSERT_EQ(mine[i].seq(), theirs[i].seq());
                ASSERT_EQ(mine[i].checksum(), theirs[i].checksum());
                ASSERT_TRUE(std::ranges::equal(mine[i].payload, theirs[i].payload)) << i;
            }
        }
    }

    std::shared_ptr<rt::Runtime> rt_ = zere::node::test::make_runtime(4);
    test::ScratchDir dirs_[3];
    Member members_[3];
};

// Elections and acknowledged appends on real sockets, every message within one packet.
TEST_F(ReplicationMesh, OneLeaderIsElectedAndSmallAppendsAreAcknowledged) {
    open_all("rep/small");
    Member* leader = nullptr;
    ASSERT_TRUE(test::eventually([&] { return (leader = settled_leader()) != nullptr; }));
    std::mt19937 rng(45);
    std::uniform_int_distribution<size_t> size(0, 600);
    uint64_t last = 0;
    for (int batch = 0; batch < 20; ++batch) {
        std::vector<Bytes> payloads;
        for (int i = 0; i < 8; ++i) payloads.push_back(test::random_payload(rng, size(rng)));
        auto first = leader->file->append_batch(std::span<const Bytes>(payloads));
        ASSERT_TRUE(first) << first.error().to_string();
        ASSERT_TRUE(leader->file->sync());
        last = **first + payloads.size() - 1;
        auto acked = rt::block_on(rt_->handle(), leader->runtime->wait_acknowledged(last, 1, kAckBoundNs));
        ASSERT_TRUE(acked && *acked) << "batch " << batch;
    }
    const uint64_t n = leader->file->next_seq();
    for (auto& m : members_) {
        // Above the kit's bound: every batch of the run replicated to each member over the mesh.
        ASSERT_TRUE(test::eventually([&] { return m.file->next_seq() == n; }, std::chrono::seconds(60)));
        auto mine = m.file->read_range(0, n);
        auto theirs = leader->file->read_range(0, n);
        ASSERT_EQ(mine.size(), theirs.size());
        for (size_t i = 0; i < mine.size(); ++i) {
            ASSERT_EQ(mine[i].checksum(), theirs[i].checksum());
            ASSERT_TRUE(std::ranges::equal(mine[i].payload, theirs[i].payload)) << i;
        }
        if (&m != leader) {
            auto refused = m.file->append(test::bytes_of("no"));
            ASSERT_FALSE(refused);
            // It names the leader, so that the writer goes there.
            EXPECT_EQ(refused.error().to_string(),
                      fmt::format("channel error: replication: not leader of 'rep/small': its leader is {:#x}",
                                  leader->node->node_id()));
        }
    }
    EXPECT_EQ(leaders().size(), 1u);
}

// Entries up to 70 KiB and one of 1 MiB: responses of many fragments (the 1 MiB one some 130), paced
// so a receive buffer of the mesh's default size takes them, each batch acknowledged by a follower.
TEST_F(ReplicationMesh, OneLeaderReplicatesAndFollowersAcknowledge) {
    open_all("rep/mesh");
    Member* leader = nullptr;
    ASSERT_TRUE(test::eventually([&] { return (leader = settled_leader()) != nullptr; }));
    std::mt19937 rng(44);
    std::uniform_int_distribution<size_t> size(0, size_t{70} * 1024);
    uint64_t last = 0;
    for (int batch = 0; batch < 20; ++batch) {
        std::vector<Bytes> payloads;
        for (int i = 0; i < 8; ++i)
            payloads.push_back(test::random_payload(rng, batch == 3 && i == 0 ? (1u << 20) : size(rng)));
        // The batch goes to whichever member leads: on a loaded machine a follower's heartbeats can come
        // late enough for the leadership to pass on. A leader that keeps the leadership and gets no
        // acknowledgement fails the test; one that lost it hands the batch to the next (what it held of
        // the batch was never acknowledged, and the members end with the new leader's log).
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kAckBoundNs);
        std::string why = "not acknowledged";
        for (bool acked = false; !acked;) {
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "batch " << batch << ": " << why << state();
            ASSERT_TRUE(test::eventually([&] { return (leader = settled_leader()) != nullptr; }))
                << "batch " << batch << state();
            auto first = leader->file->append_batch(std::span<const Bytes>(payloads));
            if (!first || !*first) {  // no longer the leader
                why = first ? "append refused" : first.error().to_string();
                // The leadership is passing on: the next round starts once another member settled (or
                // this one again, after a while).
                (void)qel::test::wait_until([&] { return settled_leader() != leader; }, std::chrono::seconds(1),
                                            std::chrono::milliseconds(20));
                continue;
            }
            if (!leader->file->sync()) {
                why = "sync failed";
                continue;
            }
            last = **first + payloads.size() - 1;
            // In slices, so that a leadership that moves is seen.
            while (!acked && std::chrono::steady_clock::now() < give_up) {
                auto got = rt::block_on(rt_->handle(), leader->runtime->wait_acknowledged(last, 1, 2'000'000'000));
                acked = got && *got;
                if (!acked && (leader->runtime->role() != ReplicationRole::Leader || settled_leader() != leader)) break;
            }
        }
    }
    const uint64_t n = leader->file->next_seq();
    EXPECT_EQ(n, last + 1);
    // The follower that did not acknowledge catches up at its own pace.
    for (auto& m : members_) {
        // Above the kit's bound: every batch of the run replicated to each member over the mesh.
        ASSERT_TRUE(test::eventually([&] { return m.file->next_seq() == n; }, std::chrono::seconds(60)));
        auto mine = m.file->read_range(0, n);
        auto theirs = leader->file->read_range(0, n);
        ASSERT_EQ(mine.size(), theirs.size());
        for (size_t i = 0; i < mine.size(); ++i) {
            ASSERT_EQ(mine[i].seq(), theirs[i].seq());
            ASSERT_EQ(mine[i].checksum(), theirs[i].checksum());
            ASSERT_TRUE(std::ranges::equal(mine[i].payload, theirs[i].payload)) << i;
        }
    }
    EXPECT_EQ(leaders().size(), 1u);
}

// 100,000 appends from 0 B to 70 KiB in batches of 500, each batch acknowledged by one follower: most
// entries are small (as a log's usually are), one in a hundred lies between one packet (8,104 bytes)
// and 70 KiB, and one is 1 MiB, so responses mix single packets and fragmented messages. Both
// followers end byte-identical to the leader, whose log holds every payload at its seq once; every
// node carries the chain's causal tag; a follower refuses appends.
TEST_F(ReplicationMesh, AHundredThousandAppendsReachBothFollowers) {
    const std::string name = "rep/100k";
    open_all(name);
    Member* leader = nullptr;
    ASSERT_TRUE(test::eventually([&] { return (leader = settled_leader()) != nullptr; }));
    constexpr size_t kAppends = 100'000;
    constexpr size_t kBatch = 500;
    // A batch fails only when nothing moves this long.
    constexpr auto kStill = std::chrono::seconds(60);
    std::mt19937 rng(47);
    std::uniform_int_distribution<size_t> small(0, 512);
    std::uniform_int_distribution<size_t> large(8105, size_t{70} * 1024);
    std::uniform_int_distribution<size_t> pick(0, 99);
    size_t over_packet = 0;
    std::vector<uint64_t> expected;  // the hash of each payload appended, by seq
    expected.reserve(kAppends + 8);
    // Entries from `acked` on are appended but not yet acknowledged; `open` holds their payloads.
    uint64_t acked = 0;
    std::vector<Bytes> open;
    // The leader, in its epoch, that last took an append: only a leader holding an entry of its own
    // epoch acknowledges anything (what it inherited commits with that entry).
    std::pair<Member*, uint64_t> took{nullptr, 0};
    auto give = [&](std::span<const Bytes> payloads) {
        auto first = leader->file->append_batch(payloads);
        if (!first || !*first) return false;
        took = {leader, leader->runtime->log_epoch()};
        return true;
    };
    // What counts as moving: a member's log grows, or a leader of a later epoch settles (elections
    // that settle nobody do not count).
    uint64_t settled_epoch = leader->runtime->log_epoch();
    auto moves = [&] {
        std::vector<uint64_t> v{settled_epoch};
        for (auto& m : members_) v.push_back(m.file->next_seq());
        return v;
    };
    for (size_t done = 0; done < kAppends; done += kBatch) {
        for (size_t i = 0; i < kBatch; ++i) {
            size_t n = pick(rng) == 0 ? large(rng) : small(rng);
            if (done + i == kAppends / 2) n = 1u << 20;
            over_packet += n > 8104;
            Bytes p = test::random_payload(rng, n);
            expected.push_back(xxh3_64(p.span()));
            open.push_back(std::move(p));
        }
        const bool last = done + kBatch == kAppends;
        // Whichever member leads takes the batch: under a sanitizer on a loaded machine a follower's
        // heartbeats can come late enough for the leader's lease to end and the leadership to pass
        // on. A new leader may already hold the head of what is open (replicated before the change);
        // it is given the rest. One that holds all of it and took nothing in its epoch acknowledges
        // it with the next batch, or, after the last, with one closing entry.
        bool done_batch = false;
        std::string why = "no settled leader";
        auto seen = moves();
        auto still_since = std::chrono::steady_clock::now();
        while (!done_batch) {
            if (auto current = moves(); current != seen) {
                seen = std::move(current);
                still_since = std::chrono::steady_clock::now();
            }
            ASSERT_TRUE(std::chrono::steady_clock::now() - still_since < kStill)
                << "batch at " << done << ", nothing moved: " << why << state();
            if (leader->runtime->role() != ReplicationRole::Leader || settled_leader() != leader) {
                Member* settled = nullptr;
                if (!qel::test::wait_until([&] { return (settled = settled_leader()) != nullptr; }, kStill,
                                           std::chrono::milliseconds(20)))
                    continue;  // the check above ends a wait in which nothing moved
                leader = settled;
                settled_epoch = std::max(settled_epoch, leader->runtime->log_epoch());
            }
            const uint64_t have = leader->file->next_seq();
            const uint64_t end = acked + open.size();
            ASSERT_GE(have, acked) << "an acknowledged batch was lost" << state();
            ASSERT_LE(have, end);
            if (have < end && !give(std::span<const Bytes>(open).subspan(have - acked))) {
                why = "a refused append at " + std::to_string(have);
                continue;
            }
            if (took != std::pair{leader, leader->runtime->log_epoch()}) {
                if (!last) break;
                Bytes closing = test::random_payload(rng, 16);
                if (!give(std::span<const Bytes>(&closing, 1))) {
                    why = "a refused closing append at " + std::to_string(have);
                    continue;
                }
                expected.push_back(xxh3_64(closing.span()));
                open.push_back(std::move(closing));
            }
            if (!leader->file->sync()) continue;
            auto ok = rt::block_on(rt_->handle(),
                                   leader->runtime->wait_acknowledged(acked + open.size() - 1, 1, 5'000'000'000ull));
            done_batch = ok && *ok;
            why = "an unacknowledged batch at " + std::to_string(done);
        }
        if (done_batch) {
            acked += open.size();
            open.clear();
        }
    }
    EXPECT_GT(over_packet, 800u);
    EXPECT_EQ(acked, expected.size());
    EXPECT_EQ(leader->file->next_seq(), expected.size());
    expect_identical(*leader);
    auto held = leader->file->read_range(0, expected.size());
    ASSERT_EQ(held.size(), expected.size());
    for (size_t i = 0; i < held.size(); ++i) {
        ASSERT_EQ(held[i].seq(), i);
        ASSERT_EQ(xxh3_64(held[i].payload.span()), expected[i]) << "seq " << i;
    }
    const uint64_t chain = chain_id_of(replication_channel_id(name));
    for (auto& m : members_) {
        const auto caps = zere::announce::base_capabilities(*m.node->announce());
        EXPECT_EQ(
            std::ranges::count_if(caps.tags, [&](const auto& t) { return is_causal_tag_of(t.to_string(), chain); }), 1);
        // The leadership may have passed on once more since the last batch (a late heartbeat under a
        // sanitizer): every member that does not lead now refuses.
        if (&m == leader || m.runtime->role() == ReplicationRole::Leader) continue;
        auto refused = m.file->append(test::bytes_of("no"));
        if (refused) {
            // An append waits for a leader while an election is under way, and this member can win it
            // meanwhile: then it leads, and only then may it take the append.
            EXPECT_EQ(m.runtime->role(), ReplicationRole::Leader);
            continue;
        }
        EXPECT_TRUE(refused.error().to_string().starts_with("channel error: replication: not leader of 'rep/100k'"))
            << refused.error().to_string();
    }
    EXPECT_EQ(leaders().size(), 1u);
}

// The node's chain announcer keeps one causal tag per chain: a later seq replaces the earlier tag,
// a withdrawal removes it, other chains' tags and plain tags stay.
TEST_F(ReplicationMesh, TheChainAnnouncerReplacesAndWithdrawsItsOwnTag) {
    auto announce = members_[0].node->announce();
    zere::capability::CapabilitySet base;
    base.add_tag(zere::capability::Tag::parse("plain").value());
    base.add_tag(zere::capability::Tag::parse(causal_tag(7, 3)).value());
    ASSERT_TRUE(rt::block_on(rt_->handle(), zere::announce::announce_capabilities(announce, base)));
    NodeChainAnnouncer chain(zere::islands::chain_tag_sink_for(*members_[0].node));
    auto tags = [&] {
        std::set<std::string> out;
        for (const auto& t : zere::announce::base_capabilities(*announce).tags) out.insert(t.to_string());
        return out;
    };
    ASSERT_TRUE(rt::block_on(rt_->handle(), chain.announce_chain(255, 5)));
    ASSERT_TRUE(rt::block_on(rt_->handle(), chain.announce_chain(255, 9)));
    EXPECT_EQ(tags(), (std::set<std::string>{"plain", causal_tag(7, 3), causal_tag(255, 9)}));
    ASSERT_TRUE(rt::block_on(rt_->handle(), chain.withdraw_chain(255)));
    EXPECT_EQ(tags(), (std::set<std::string>{"plain", causal_tag(7, 3)}));
}

// A node that shuts down ends its replication runtimes: they go Idle (appends refused) and stop.
TEST_F(ReplicationMesh, ShuttingANodeDownEndsItsRuntimes) {
    open_all("rep/end");
    Member* leader = nullptr;
    ASSERT_TRUE(test::eventually([&] { return (leader = settled_leader()) != nullptr; }));
    auto ended = leader->runtime->ended_signal()->notified();
    ASSERT_TRUE(rt::block_on(rt_->handle(), zere::node::shutdown(*leader->node)));
    ASSERT_TRUE(
        rt::block_on(rt_->handle(), [](rt::Notified n) -> rt::Task<void> { co_await n.wait(); }(std::move(ended))));
    EXPECT_EQ(leader->runtime->role(), ReplicationRole::Idle);
    EXPECT_FALSE(leader->file->append(test::bytes_of("after shutdown")));
    leader->node.reset();
}

// A follower cut off from both others for 3 s (each side drops the other's datagrams): it stands for
// election but never wins without a majority, the majority side keeps acknowledging appends, and once
// the partition heals the follower follows the leader again and catches up. Never two leaders of one
// epoch at any sample. Under a sanitizer on a loaded machine the leadership may pass between the two
// members of the majority side: the appends go to whichever of them leads.
TEST_F(ReplicationMesh, PartitionedFollowerNeverLeadsAndCatchesUpAfterHealing) {
    open_all("rep/partition");
    Member* leader = nullptr;
    ASSERT_TRUE(test::eventually([&] { return (leader = settled_leader()) != nullptr; }));
    Member* cut = leader == &members_[0] ? &members_[1] : &members_[0];
    std::mt19937 rng(46);
    bool two_in_one_epoch = false;
    auto sample = [&] {
        std::map<uint64_t, int> per_epoch;
        for (Member* l : leaders()) two_in_one_epoch |= ++per_epoch[l->runtime->log_epoch()] > 1;
    };
    // Appends on the member that leads now (never the cut one), once more on the next leader if the
    // leadership passes meanwhile.
    auto write = [&](size_t count, size_t acks) -> ::testing::AssertionResult {
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (leader->runtime->role() != ReplicationRole::Leader) {
                // Above the kit's bound: a member's whole log caught up, or an election, over the mesh on real timers.
                const bool found = test::eventually(
                    [&] {
                    for (auto& m : members_)
                        if (&m != cut && m.runtime->role() == ReplicationRole::Leader) leader = &m;
                    return leader->runtime->role() == ReplicationRole::Leader;
                    },
                    std::chrono::seconds(30));
                if (!found) return ::testing::AssertionFailure() << "no leader on the majority side";
            }
            if (append_acked(*leader, rng, count, acks)) return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "not acknowledged on 5 leaders in turn";
    };
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(write(16, 2));

    auto suppress = [&](bool on) {
        for (auto& m : members_) {
            if (&m == cut) continue;
            if (on) {
                m.node->receive()->suppressed_addrs.insert(cut->node->local_addr());
                cut->node->receive()->suppressed_addrs.insert(m.node->local_addr());
            } else {
                m.node->receive()->suppressed_addrs.erase(cut->node->local_addr());
                cut->node->receive()->suppressed_addrs.erase(m.node->local_addr());
            }
        }
    };
    suppress(true);
    bool was_candidate = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(write(8, 1));  // the other follower acknowledges
        was_candidate |= cut->runtime->role() == ReplicationRole::Candidate;
        EXPECT_NE(cut->runtime->role(), ReplicationRole::Leader);
        sample();
        // The sampling pace while the cut member is watched.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(was_candidate) << "the cut-off follower never stood for election";
    EXPECT_LT(cut->file->next_seq(), leader->file->next_seq());
    // Nothing can be written on the minority side.
    EXPECT_FALSE(cut->file->append(test::bytes_of("minority")));
    suppress(false);

    // Healed: the cut-off member follows the leader (whichever member it is now) and catches up.
    auto caught_up = [&] {
        sample();
        auto ls = leaders();
        if (ls.size() != 1 || ls.front() == cut) return false;
        leader = ls.front();
        return cut->runtime->role() == ReplicationRole::Replica && cut->runtime->leader() == leader->node->node_id() &&
               cut->file->next_seq() == leader->file->next_seq();
    };
    EXPECT_TRUE(test::eventually(caught_up))
        << "cut-off member: role " << int(cut->runtime->role()) << ", following " << cut->runtime->leader().value_or(0);
    ASSERT_TRUE(write(8, 2));
    expect_identical(*leader);
    EXPECT_FALSE(two_in_one_epoch);
}

}  // namespace
}  // namespace qel::redex::replication
