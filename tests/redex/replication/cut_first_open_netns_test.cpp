// A mesh of seven cut into sides of four and three before any node opened the channel, with nodes
// in processes of their own, each in a network namespace (member_namespaces.hpp): every pair linked,
// then the cut (nftables in each namespace, both ways), then replication enabled at each process's
// first open under the default placement (three copies), every process appending all along, then the
// heal. The cut is short: each side still holds the other in its tables, so it counts all seven, the
// side of three agrees on nothing and acknowledges nothing, and the side of four acts. After the heal
// every acknowledged append is in the log on every node, member and outside reader, and no two nodes
// hold different entries at one seq. Two runs. Skipped, saying why, where namespaces cannot be made.
//
// The same cut held past the tables' memory (short session settings: a peer cut off fails and is
// evicted within seconds, its announcements go with it), so each side counts only itself at the first
// open and agrees on a list of its own; both acknowledge appends; the sides meet through one link
// first (a node of the winning side outside its list, one member of the losing list: every member of
// that list must stop, the others hearing the winner through that one), then the heal. Every acknowledged
// append is on every member of the winning list at its seq afterwards, or its writer's appends fail
// with the typed list conflict naming the seqs its copy holds; an outside reader's checked reads return
// a prefix of its members' log or the stop text, never anything else. Plain, and with two nodes new
// to the mesh joining the small side during the cut.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "netns/topology.hpp"
#include "redex/error.hpp"
#include "redex/file_support.hpp"
#include "redex/replication/member_namespaces.hpp"
#include "redex/replication/member_process.hpp"
#include "support/wait.hpp"

namespace qel::redex::replication::process {
namespace cut_first_open_netns {

constexpr size_t kNodes = 7, kSideA = 4;
constexpr int kFactor = 3;
constexpr auto kBound = std::chrono::seconds(60);

TEST(ReplicationCutBeforeTheFirstOpen, SevenProcessesCutFourAndThreeLoseNoAcknowledgedAppend) {
    const std::string why = zere::netns::Topology::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    for (uint8_t seed : {uint8_t(0x71), uint8_t(0x91)}) {
        SCOPED_TRACE(fmt::format("seed {:#x}", seed));
        MemberNamespaces ns(kNodes);
        ASSERT_TRUE(ns.build()) << ns.error();
        test::ScratchDir root;
        std::vector<Cluster::Slot> slots;
        for (size_t i = 0; i < kNodes; ++i)
            slots.push_back({ns.member(i), MemberNamespaces::ip(i) + ":7000", static_cast<uint8_t>(seed + i)});
        Cluster c(root.path(), std::move(slots));
        ASSERT_TRUE(c.start_linked());
        ASSERT_TRUE(qel::test::eventually(
            [&] {
            for (size_t i = 0; i < kNodes; ++i) {
                auto s = c.sessions(i);
                if (!s || s->size() < kNodes - 1) return false;
            }
            return true;
            },
            kBound))
            << c.missing_sessions();
        // The sides by node id: the four smallest, and the other three.
        std::vector<size_t> by_id(kNodes);
        std::iota(by_id.begin(), by_id.end(), 0);
        std::sort(by_id.begin(), by_id.end(), [&](size_t a, size_t b) { return c.id(a) < c.id(b); });
        const std::vector<size_t> side_a(by_id.begin(), by_id.begin() + kSideA);
        const std::vector<size_t> side_b(by_id.begin() + kSideA, by_id.end());
        for (size_t i : side_a) ASSERT_TRUE(ns.cut(i, side_b, side_b)) << ns.error();
        for (size_t i : side_b) ASSERT_TRUE(ns.cut(i, side_a, side_a)) << ns.error();

        // Replication enabled after the cut, at each first open; every process appends from then on.
        ASSERT_TRUE(c.set_writing(true));
        for (size_t i = 0; i < kNodes; ++i) ASSERT_TRUE(c.open_standard(i, kFactor));
        ASSERT_TRUE(qel::test::eventually(
            [&] {
            (void)c.collect();
            return c.acked().size() >= 40;
            },
            kBound))
            << c.acked().size() << " acknowledged";
        ASSERT_TRUE(c.collect());
        for (size_t i : side_b) {
            auto w = c.member(i).call("members");
            EXPECT_EQ(w.rfind("ok 0", 0), 0u) << "node " << i << " of the side of three agreed: " << w;
        }

        for (size_t i = 0; i < kNodes; ++i) ASSERT_TRUE(ns.heal(i)) << ns.error();
        // Writes go on a while over the healed mesh, then stop; every node comes to hold one log.
        const size_t before = c.acked().size();
        ASSERT_TRUE(qel::test::eventually(
            [&] {
            (void)c.collect();
            return c.acked().size() >= before + 20;
            },
            kBound));
        ASSERT_TRUE(c.set_writing(false));
        ASSERT_TRUE(qel::test::eventually(
            [&] {
            auto first = log_of(c.member(0));
            if (!first) return false;
            for (size_t i = 1; i < kNodes; ++i)
                if (log_of(c.member(i)) != first) return false;
            return true;
            },
            kBound));
        EXPECT_TRUE(c.check_live());
        std::string lists;
        for (size_t i = 0; i < kNodes; ++i) lists += " " + c.member(i).call("members");
        std::printf(
            "FIGURE replication_cut_first_open/netns seed=%#x acknowledged_in_cut=%zu acknowledged=%zu log=%zu%s\n",
            seed, before, c.acked().size(), log_of(c.member(0))->size(), lists.c_str());
        ASSERT_TRUE(c.quit_all());
    }
}

// Short mesh settings: a peer cut off fails after 1.5 s (and its announcements are purged then), and is
// evicted 3 s later, so a side forgets the other within seconds.
constexpr uint64_t kShortSessionMs = 1500, kShortEvictionMs = 3000;
constexpr size_t kAppendsEachSide = 20;

class TwoListsApart {
public:
    TwoListsApart(uint8_t seed, size_t newcomers) : seed_(seed), newcomers_(newcomers), ns_(kNodes + newcomers) {}

    void run() {
        ASSERT_TRUE(ns_.build()) << ns_.error();
        std::vector<Cluster::Slot> slots;
        for (size_t i = 0; i < kNodes; ++i) slots.push_back(slot(i));
        c_ = std::make_unique<Cluster>(root_.path(), std::move(slots));
        c_->allow_lists_apart();
        ASSERT_TRUE(c_->start_linked());
        ASSERT_TRUE(qel::test::eventually([&] { return whole(all_nodes()); }, kBound)) << c_->missing_sessions();
        ASSERT_NO_FATAL_FAILURE(cut_until_forgotten());
        // Nodes new to the mesh join the small side during the cut, each linked to all of it.
        for (size_t k = 0; k < newcomers_; ++k) {
            const size_t i = c_->add_linked(slot(kNodes + k), side_[1]);
            ASSERT_FALSE(::testing::Test::HasFailure());
            side_[1].push_back(i);
        }
        ASSERT_TRUE(qel::test::eventually([&] { return whole(side_[1]); }, kBound)) << c_->missing_sessions();
        ASSERT_NO_FATAL_FAILURE(agree_and_acknowledge_apart());
        expect_readers_checked("during the cut");

        // Between two agreed lists the smaller wins.
        const int won = list_[0] < list_[1] ? 0 : 1;
        // The sides meet first through one link: a node of the winning side outside its list (it tells
        // every peer the list it holds) and one member of the losing list. That member hears the winner
        // and every member of its list must stop, the others through it.
        ASSERT_NO_FATAL_FAILURE(meet_through_one_link(won));
        ASSERT_NO_FATAL_FAILURE(expect_losers_told(1 - won));
        expect_readers_checked("after the sides met");
        // The heal: the sessions of the mesh before the cut come back (the newcomers, which never met the
        // large side, reach it through the small side's nodes).
        for (size_t i = 0; i < kNodes + newcomers_; ++i) ASSERT_TRUE(ns_.heal(i)) << ns_.error();
        std::vector<size_t> first(kNodes);
        std::iota(first.begin(), first.end(), 0);
        ASSERT_TRUE(qel::test::eventually([&] { return whole(first); }, kBound)) << c_->missing_sessions();
        // The winning list still acts, then every member of it comes to hold one log.
        const size_t before = acked_on(won);
        ASSERT_TRUE(qel::test::eventually(
            [&] {
            (void)c_->collect();
            return acked_on(won) >= before + 8;
            },
            kBound))
            << "the winning list acknowledged nothing after the heal";
        ASSERT_TRUE(c_->set_writing(false));
        ASSERT_NO_FATAL_FAILURE(expect_every_acknowledged_append_named(won));
        expect_readers_checked("after the heal");
        std::printf(
            "FIGURE replication_cut_first_open/netns_two_lists seed=%#x newcomers=%zu acknowledged_a=%zu "
            "acknowledged_b=%zu won=%c conflicts=%zu not_in_log_named=%zu readers_checked=%zu readers_stopped=%zu\n",
            seed_, newcomers_, acked_on(0), acked_on(1), won == 0 ? 'a' : 'b', conflicts_, named_, readers_checked_,
            readers_stopped_);
        ASSERT_TRUE(c_->quit_all());
    }

private:
    Cluster::Slot slot(size_t i) const {
        Cluster::Slot s{ns_.member(i), MemberNamespaces::ip(i) + ":7000", static_cast<uint8_t>(seed_ + i)};
        s.session_timeout_ms = kShortSessionMs;
        s.eviction_ms = kShortEvictionMs;
        return s;
    }
    std::vector<size_t> all_nodes() const {
        std::vector<size_t> all = side_[0];
        all.insert(all.end(), side_[1].begin(), side_[1].end());
        if (all.empty())
            for (size_t i = 0; i < c_->size(); ++i) all.push_back(i);
        return all;
    }
    // Every pair of `nodes` holds a session.
    bool whole(const std::vector<size_t>& nodes) {
        for (size_t i : nodes) {
            auto s = c_->sessions(i);
            if (!s) return false;
            for (size_t j : nodes)
                if (j != i && !s->contains(c_->id(j))) return false;
        }
        return true;
    }
    size_t side_of(uint64_t id) const {
        for (int s = 0; s < 2; ++s)
            for (size_t i : side_[s])
                if (c_->id(i) == id) return s;
        return 2;
    }
    size_t acked_on(int s) const {
        std::set<uint64_t> seqs;
        for (size_t i : side_[s])
            for (const auto& [seq, what] : c_->acked_by(i)) seqs.insert(seq);
        return seqs.size();
    }

    // The sides by node id (the four smallest, and the other three), cut both ways, the newcomers'
    // namespaces with the small side; held until no node of a side counts any node of the other.
    void cut_until_forgotten() {
        std::vector<size_t> by_id(kNodes);
        std::iota(by_id.begin(), by_id.end(), 0);
        std::sort(by_id.begin(), by_id.end(), [&](size_t a, size_t b) { return c_->id(a) < c_->id(b); });
        side_[0].assign(by_id.begin(), by_id.begin() + kSideA);
        side_[1].assign(by_id.begin() + kSideA, by_id.end());
        std::vector<size_t> small = side_[1];
        for (size_t k = 0; k < newcomers_; ++k) small.push_back(kNodes + k);
        for (size_t i : side_[0]) ASSERT_TRUE(ns_.cut(i, small, small)) << ns_.error();
        for (size_t i : small) ASSERT_TRUE(ns_.cut(i, side_[0], side_[0])) << ns_.error();
        std::string counted;
        ASSERT_TRUE(qel::test::eventually(
            [&] {
            for (int s = 0; s < 2; ++s)
                for (size_t i : side_[s]) {
                    const std::string seen = c_->member(i).call("seen");
                    for (uint64_t id : ids_in(seen, 1))
                        if (side_of(id) != size_t(s)) return counted = fmt::format("node {}: {}", i, seen), false;
                }
            return true;
            },
            kBound))
            << "the sides did not forget each other: " << counted;
    }

    // Replication enabled at each first open after the cut; each side agrees on a list of its own
    // nodes and acknowledges appends.
    void agree_and_acknowledge_apart() {
        ASSERT_TRUE(c_->set_writing(true));
        for (int s = 0; s < 2; ++s)
            for (size_t i : side_[s]) ASSERT_TRUE(c_->open_standard(i, kFactor));
        for (int s = 0; s < 2; ++s) {
            std::string last;
            ASSERT_TRUE(qel::test::eventually(
                [&] {
                (void)c_->collect();
                // One list on the side, held by all and agreed by its members.
                std::set<std::set<uint64_t>> lists;
                for (size_t i : side_[s]) {
                    last = c_->member(i).call("members");
                    if (last.rfind("ok ", 0) != 0) return false;
                    const auto list = ids_in(last, 2);
                    if (list.contains(c_->id(i)) && last.rfind("ok 1 ", 0) != 0) return false;
                    lists.insert(list);
                }
                if (lists.size() != 1 || lists.begin()->size() != size_t(kFactor)) return false;
                for (uint64_t id : *lists.begin())
                    if (side_of(id) != size_t(s)) return false;
                list_[s] = std::vector<uint64_t>(lists.begin()->begin(), lists.begin()->end());
                return acked_on(s) >= kAppendsEachSide;
                },
                kBound))
                << "side " << s << ": " << last << ", " << acked_on(s) << " acknowledged";
        }
        ASSERT_NE(list_[0], list_[1]);
    }

    bool member_of(int s, size_t i) const { return std::ranges::find(list_[s], c_->id(i)) != list_[s].end(); }

    // Only `reader` (of the winning side, outside its list) and `member` (of the losing list) pass
    // between the sides; every other pair across stays cut.
    void meet_through_one_link(int won) {
        std::optional<size_t> reader, member;
        for (size_t i : side_[won])
            if (!member_of(won, i)) reader = i;
        // Both of the mesh before the cut, so that the session between them comes back by itself.
        for (size_t i : side_[1 - won])
            if (member_of(1 - won, i) && i < kNodes) member = i;
        ASSERT_TRUE(reader && member) << "no node of the winning side outside its list, or no member of the losing "
                                         "list that met it before the cut";
        auto others = [](const std::vector<size_t>& of, size_t but) {
            std::vector<size_t> out;
            for (size_t i : of)
                if (i != but) out.push_back(i);
            return out;
        };
        std::vector<size_t> losing_side = side_[1 - won];
        for (size_t i = kNodes; i < kNodes + newcomers_; ++i)
            if (std::ranges::find(losing_side, i) == losing_side.end()) losing_side.push_back(i);
        const auto far_of_reader = others(losing_side, *member), far_of_member = others(side_[won], *reader);
        ASSERT_TRUE(ns_.heal(*reader) && ns_.cut(*reader, far_of_reader, far_of_reader)) << ns_.error();
        ASSERT_TRUE(ns_.heal(*member) && ns_.cut(*member, far_of_member, far_of_member)) << ns_.error();
        ASSERT_TRUE(qel::test::eventually([&] { return whole({*reader, *member}); }, kBound)) << c_->missing_sessions();
    }

    // Every member of the losing list: its writer's appends fail with the typed conflict naming every seq
    // its copy holds, and that copy still holds what it acknowledged.
    void expect_losers_told(int lost) {
        const std::string kind = fmt::format("err {} ", int(RedexError::Kind::ListConflict));
        for (size_t i : side_[lost]) {
            if (!member_of(lost, i)) continue;
            std::string refused;
            ASSERT_TRUE(qel::test::eventually(
                [&] {
                refused = c_->member(i).call("refusal");
                return refused.rfind(kind, 0) == 0;
                },
                kBound))
                << "member " << i << " of the losing list: " << refused;
            auto log = log_of(c_->member(i));
            ASSERT_TRUE(log && !log->empty()) << "member " << i << " gave no log; alive " << c_->member(i).alive()
                                              << ", state " << c_->member(i).call("state");
            EXPECT_NE(refused.find(fmt::format("seqs 0 to {}", log->size() - 1)), std::string::npos) << refused;
            told_[i] = log->size();
            ++conflicts_;
        }
    }

    // Each acknowledged append: at its seq, with its bytes, on every member of the winning list; or its
    // writer was told its list lost, naming a range of seqs that holds it, and its copy still holds it.
    void expect_every_acknowledged_append_named(int won) {
        ASSERT_TRUE(c_->collect());
        std::vector<uint64_t> log;
        ASSERT_TRUE(qel::test::eventually(
            [&] {
            std::optional<std::vector<uint64_t>> first;
            for (size_t i : all_nodes()) {
                if (!member_of(won, i)) continue;
                auto l = log_of(c_->member(i));
                if (!l || (first && *l != *first)) return false;
                first = std::move(l);
            }
            log = std::move(*first);
            return true;
            },
            kBound))
            << "the winning list's members hold different logs";
        for (size_t i : all_nodes()) {
            const auto& acked = c_->acked_by(i);
            if (acked.empty()) continue;
            SCOPED_TRACE(fmt::format("writer {} (side {})", i, side_of(c_->id(i))));
            const auto told = told_.find(i);
            std::optional<std::vector<uint64_t>> own;
            if (told != told_.end()) own = log_of(c_->member(i));
            for (const auto& [seq, what] : acked) {
                const uint64_t hash = payload_hash(member_payload(seq, what.seed, what.salt));
                if (seq < log.size() && log[seq] == hash) continue;
                ASSERT_NE(told, told_.end()) << "seq " << seq << " was acknowledged, is not in the log, and nothing "
                                             << "names it";
                ASSERT_LT(seq, told->second) << "the conflict's range leaves out acknowledged seq " << seq;
                ASSERT_TRUE(own && seq < own->size() && (*own)[seq] == hash) << "seq " << seq << " gone from its copy";
                ++named_;
            }
        }
    }

    // Each outside reader: its checked reads are a prefix of the log of a member of the list it holds,
    // or the stop text.
    void expect_readers_checked(const char* when) {
        SCOPED_TRACE(when);
        for (size_t i : all_nodes()) {
            const std::string m = c_->member(i).call("members");
            const auto list = ids_in(m, 2);
            if (list.contains(c_->id(i)) || list.empty()) continue;
            const std::string read = c_->member(i).call("read_checked");
            if (read.rfind("err ", 0) == 0) {
                EXPECT_NE(read.find("it reads no more"), std::string::npos) << "reader " << i << ": " << read;
                ++readers_stopped_;
                continue;
            }
            const auto served = ids_of_hex(read);
            std::optional<std::vector<uint64_t>> source;
            for (size_t j : all_nodes())
                if (list.contains(c_->id(j))) source = log_of(c_->member(j));
            ASSERT_TRUE(source) << "reader " << i << " names no member it can be checked against: " << m;
            ASSERT_LE(served.size(), source->size()) << "reader " << i << " serves past its members' log";
            for (size_t e = 0; e < served.size(); ++e)
                ASSERT_EQ(served[e], (*source)[e]) << "reader " << i << " serves another entry at seq " << e;
            ++readers_checked_;
        }
    }
    static std::vector<uint64_t> ids_of_hex(const std::string& read) {
        std::vector<uint64_t> out;
        size_t at = read.find(' ', 3);  // past "ok <count>"
        while (at != std::string::npos && at + 1 < read.size()) {
            const size_t end = read.find(' ', at + 1);
            out.push_back(std::stoull(read.substr(at + 1, end - at - 1), nullptr, 16));
            at = end;
        }
        return out;
    }

    uint8_t seed_;
    size_t newcomers_;
    MemberNamespaces ns_;
    test::ScratchDir root_;
    std::unique_ptr<Cluster> c_;
    std::vector<size_t> side_[2];
    std::vector<uint64_t> list_[2];
    std::map<size_t, size_t> told_;  // member of the losing list -> the length of its copy when told
    size_t conflicts_ = 0, readers_checked_ = 0, readers_stopped_ = 0;
    size_t named_ = 0;  // acknowledged appends not in the log, each in a conflict's range
};

// Both seeds by default; QEL_NETNS_SEED picks one.
std::vector<uint8_t> two_lists_seeds() {
    if (const char* one = std::getenv("QEL_NETNS_SEED")) return {static_cast<uint8_t>(std::strtoul(one, nullptr, 0))};
    return {uint8_t(0x51), uint8_t(0xC1)};
}

TEST(ReplicationCutBeforeTheFirstOpen, HeldPastTheTablesMemoryTwoListsLoseNothingUnnamed) {
    const std::string why = zere::netns::Topology::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    for (uint8_t seed : two_lists_seeds()) {
        SCOPED_TRACE(fmt::format("seed {:#x}", seed));
        TwoListsApart(seed, 0).run();
        if (::testing::Test::HasFatalFailure()) return;
    }
}

TEST(ReplicationCutBeforeTheFirstOpen, NodesNewToTheSmallSideDuringTheLongCutLoseNothingUnnamed) {
    const std::string why = zere::netns::Topology::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    for (uint8_t seed : two_lists_seeds()) {
        SCOPED_TRACE(fmt::format("seed {:#x}", seed));
        TwoListsApart(static_cast<uint8_t>(seed + 0x10), 2).run();
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace cut_first_open_netns
}  // namespace qel::redex::replication::process
