// The channel roster: both indexes in step, queue-group rotation, copy-on-write removal order, and the
// tidying of empty entries.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "zere/channel/roster.hpp"

namespace qel::zere::channel {
namespace {

ChannelId id(std::string_view n) { return ChannelId::parse(n).value(); }

TEST(ChannelRosterTest, PlainSubscribersThenOneGroupPickInTurn) {
    ChannelRoster r;
    const auto c = id("feed");
    constexpr uint64_t A = 1, B = 2, X = 10, Y = 11, Z = 12;
    r.add(c, A);
    r.add(c, B);
    for (uint64_t n : {X, Y, Z}) r.add(c, n, std::string("g"));
    const uint64_t picks[] = {X, Y, Z, X};
    for (uint64_t pick : picks) {
        auto m = r.members(c);
        ASSERT_EQ(m.size(), 3u);
        EXPECT_EQ(std::set<uint64_t>(m.begin(), m.begin() + 2), (std::set<uint64_t>{A, B}));
        EXPECT_EQ(m[2], pick);
    }
    EXPECT_EQ(r.channel_count(X), 1u);
    EXPECT_TRUE(r.is_subscribed(Y, c));
    // A channel without entry: empty, and nothing created.
    EXPECT_TRUE(r.members(id("none")).empty());
    EXPECT_EQ(r.channel_entries(), 1u);
}

TEST(ChannelRosterTest, GroupRemovalMovesTheLastMemberIntoTheHole) {
    struct Row {
        uint64_t removed;
        std::vector<uint64_t> left;
    };
    const Row rows[] = {{11, {10, 12}}, {10, {12, 11}}, {12, {10, 11}}};
    for (const auto& row : rows) {
        ChannelRoster r;
        const auto c = id("feed");
        for (uint64_t n : {10, 11, 12}) r.add(c, n, std::string("g"));
        r.remove(c, row.removed);
        EXPECT_EQ(r.get(c)->group_members("g"), row.left) << row.removed;
        EXPECT_EQ(r.channel_count(row.removed), 0u);
        EXPECT_EQ(r.peer_entries(), 2u);
    }
}

TEST(ChannelRosterTest, ResubscribingIsIdempotentAndMovesBetweenPlacesAndGroups) {
    ChannelRoster r;
    const auto c = id("feed");
    r.add(c, 5);
    r.add(c, 5);
    EXPECT_EQ(r.members(c), (std::vector<uint64_t>{5}));
    EXPECT_EQ(r.channel_count(5), 1u);

    r.add(c, 5, std::string("a"));  // plain -> group a
    EXPECT_FALSE(r.get(c)->has_subscriber(5));
    EXPECT_EQ(r.get(c)->group_of(5), "a");
    r.add(c, 5, std::string("b"));  // a -> b; a emptied and removed
    EXPECT_EQ(r.get(c)->group_of(5), "b");
    EXPECT_EQ(r.get(c)->group_count(), 1u);
    r.add(c, 5);  // back to plain
    EXPECT_TRUE(r.get(c)->has_subscriber(5));
    EXPECT_EQ(r.get(c)->group_count(), 0u);
    EXPECT_EQ(r.members(c), (std::vector<uint64_t>{5}));
    EXPECT_EQ(r.channel_count(5), 1u);
}

TEST(ChannelRosterTest, RemovalsTidyEntriesAndChangeNothingForStrangers) {
    ChannelRoster r;
    const auto c1 = id("one"), c2 = id("two");
    r.add(c1, 1);
    r.add(c2, 1, std::string("g"));
    r.add(c2, 2);
    r.remove(c1, 99);      // not subscribed
    r.remove(id("x"), 1);  // no entry
    EXPECT_EQ(r.channel_entries(), 2u);
    EXPECT_EQ(r.channel_count(1), 2u);

    r.remove(c1, 1);  // last subscriber of c1: entry gone; node 1 keeps its set (c2)
    EXPECT_EQ(r.get(c1), nullptr);
    EXPECT_EQ(r.channel_count(1), 1u);
    r.remove(c2, 1);  // only member of g: group gone, channel kept for node 2
    ASSERT_NE(r.get(c2), nullptr);
    EXPECT_EQ(r.get(c2)->group_count(), 0u);
    EXPECT_EQ(r.channel_count(1), 0u);
    EXPECT_EQ(r.peer_entries(), 1u);

    EXPECT_TRUE(r.remove_peer(42).empty());
    auto left = r.remove_peer(2);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0] == c2);
    EXPECT_EQ(r.channel_entries(), 0u);
    EXPECT_EQ(r.peer_entries(), 0u);
}

TEST(ChannelRosterTest, RemovePeerKeepsChannelsOthersStillHold) {
    ChannelRoster r;
    const auto c = id("feed");
    r.add(c, 1, std::string("g"));
    r.add(c, 2, std::string("g"));
    EXPECT_EQ(r.remove_peer(1).size(), 1u);
    ASSERT_NE(r.get(c), nullptr);
    EXPECT_EQ(r.get(c)->group_members("g"), (std::vector<uint64_t>{2}));
}

TEST(ChannelRosterTest, LargeDeliveryListsStayFreeOfDuplicates) {
    ChannelRoster r;
    const auto c = id("big");
    for (uint64_t n = 1; n <= 40; ++n) r.add(c, n);
    // Groups whose members are all distinct from the plain set, and two groups sharing a member.
    r.add(c, 100, std::string("g1"));
    r.add(c, 200, std::string("g2"));
    auto m = r.members(c);
    EXPECT_EQ(m.size(), 42u);
    EXPECT_EQ(std::set<uint64_t>(m.begin(), m.end()).size(), m.size());
    // Below the linear limit as well.
    ChannelRoster s;
    s.add(c, 1);
    s.add(c, 2, std::string("g"));
    s.add(c, 3, std::string("h"));
    auto n = s.members(c);
    EXPECT_EQ(std::set<uint64_t>(n.begin(), n.end()), (std::set<uint64_t>{1, 2, 3}));
}

// Publishes read the delivery list from snapshots while subscribers come and go on other threads: every
// list read is one the roster held (the steady subscribers always in it, no duplicates, no id that never
// subscribed), and once the writers are done the list is exactly what remains.
TEST(ChannelRosterTest, DeliveryListsReadDuringChurnAreWholeSnapshots) {
    ChannelRoster r;
    const auto c = id("churn");
    constexpr uint64_t kSteady = 8;
    for (uint64_t n = 1; n <= kSteady; ++n) r.add(c, n);
    r.add(c, 500, std::string("g"));
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (uint64_t w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
            for (uint64_t i = 0; i < 2000; ++i) {
                const uint64_t n = 1000 + w * 100 + i % 50;
                if (i % 3 == 2) {
                    r.add(c, n, std::string("g"));
                } else {
                    r.add(c, n);
                }
                if (i % 2 == 1) r.remove(c, n);
            }
        });
    }
    std::atomic<uint64_t> bad{0};
    std::thread reader([&] {
        while (!stop.load()) {
            const auto m = r.members(c);
            const std::set<uint64_t> seen(m.begin(), m.end());
            if (seen.size() != m.size()) ++bad;
            for (uint64_t n = 1; n <= kSteady; ++n)
                if (!seen.contains(n)) ++bad;
            for (uint64_t n : m)
                if (!(n <= kSteady || n == 500 || (n >= 1000 && n < 1200))) ++bad;
        }
    });
    for (auto& t : writers) t.join();
    stop.store(true);
    reader.join();
    EXPECT_EQ(bad.load(), 0u);
    // What stays: the steady ones, plus whatever each writer's last add of an id left (it removes
    // every odd step's id, so the even steps' ids of the last round stay), and one group pick.
    std::set<uint64_t> expected;
    for (uint64_t n = 1; n <= kSteady; ++n) expected.insert(n);
    for (uint64_t w = 0; w < 2; ++w)
        for (uint64_t i = 1950; i < 2000; ++i)
            if (i % 2 == 0 && i % 3 != 2) expected.insert(1000 + w * 100 + i % 50);
    const auto m = r.members(c);
    std::set<uint64_t> plain;
    for (uint64_t n : m)
        if (!r.get(c)->group_of(n)) plain.insert(n);
    EXPECT_EQ(plain, expected);
    EXPECT_EQ(m.size(), plain.size() + 1);  // one pick of group "g"
}

}  // namespace
}  // namespace qel::zere::channel
