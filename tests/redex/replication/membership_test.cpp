// Standard placement among members that see different peers, simulated: five runtimes in one
// process on one manual clock, each proposing its list from the nodes it has sessions with, their
// messages carried (late, now and then lost) over those sessions only. Whatever the seed, the nodes
// settle on one list (a proposal that wins starts a node's runtime again on it), its members elect
// one leader, and a name is one log.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "redex/file_support.hpp"
#include "redex/replication/members.hpp"
#include "redex/replication/runtime.hpp"

namespace qel::redex::replication {
namespace {

constexpr uint64_t kHeartbeatMs = 100;
constexpr uint64_t kStepMs = 5;

struct Flight {
    uint64_t at_ns, from, to;
    MessageBody body;
};

struct Cluster;

class SessionTransport final : public ReplicationTransport {
public:
    SessionTransport(Cluster* c, uint64_t self) : c_(c), self_(self) {}
    rt::Task<SendResult> send(uint64_t peer, MessageBody message) override;
    rt::Task<SendResult> send_paced(uint64_t peer, MessageBody message, uint64_t) override {
        return send(peer, std::move(message));
    }

private:
    Cluster* c_;
    uint64_t self_;
};

struct Cluster {
    std::mt19937_64 rng;
    std::set<std::pair<uint64_t, uint64_t>> sessions;
    std::shared_ptr<rt::Runtime> runtime = test::small_runtime();
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::map<uint64_t, std::shared_ptr<ReplicationRuntime>> rts;
    std::map<uint64_t, std::shared_ptr<RedexFile>> files;
    std::map<uint64_t, uint64_t> next_tick, candidacy_at;
    std::set<uint64_t> opened;  // a node takes in nothing for the channel before it opens it
    std::map<uint64_t, std::vector<uint64_t>> views;
    std::vector<std::pair<uint64_t, Proposal>> taken_up;
    std::vector<Flight> flying;
    ChannelId id{};

    Cluster(uint64_t seed, std::vector<std::pair<uint64_t, uint64_t>> links) : rng(seed) {
        id.fill(0x6C);
        std::set<uint64_t> nodes;
        for (auto [a, b] : links) {
            sessions.insert({a, b});
            sessions.insert({b, a});
            nodes.insert(a);
            nodes.insert(b);
        }
        for (uint64_t m : nodes) {
            // As the manager chooses: the 3 smallest ids among this node and its peers.
            std::vector<uint64_t> view{m};
            for (uint64_t o : nodes)
                if (sessions.contains({m, o})) view.push_back(o);
            std::sort(view.begin(), view.end());
            views[m] = view;
            files[m] = RedexFile::create_in_memory("sim/members", RedexFileConfig{});
            std::vector<uint64_t> members = view;
            members.resize(std::min<size_t>(3, view.size()));
            build(m, Proposal{members, 0, false});
            // Members open the channel at different instants within a few intervals.
            next_tick[m] = (rng() % (4 * kHeartbeatMs / kStepMs)) * kStepMs * 1'000'000;
        }
    }
    // Node m's runtime on `proposal`; as the engine does, a proposal taken up starts it again.
    void build(uint64_t m, Proposal proposal) {
        RuntimeParts p;
        p.channel = "sim/members";
        p.file = files[m];
        p.channel_id = id;
        p.self = m;
        p.members = proposal.members;
        p.proposer = proposal.proposer;
        p.proposal_agreed = proposal.agreed;
        p.audience = views[m];
        // Every node knows the five: a list is agreed only once three of them hold it.
        for (const auto& [node, seen] : views) p.known.push_back(node);
        p.agree_members = true;
        p.config.heartbeat_ms = kHeartbeatMs;
        p.clock = clock;
        p.transport = std::make_shared<SessionTransport>(this, m);
        p.runtime = runtime->handle();
        p.random = [r = std::make_shared<std::mt19937_64>(rng())]() { return (*r)(); };
        p.take_up = [this, m](const ReplicationRuntime&, Proposal taken) { taken_up.push_back({m, std::move(taken)}); };
        rts[m] = std::make_shared<ReplicationRuntime>(std::move(p));
        rts[m]->set_candidacy_waker([this, m](uint64_t at) { candidacy_at[m] = at; });
    }
    void start_taken_up() {
        auto taken = std::exchange(taken_up, {});
        for (auto& [m, proposal] : taken) {
            build(m, std::move(proposal));
            if (opened.contains(m)) {
                ASSERT_TRUE(rt::block_on(*runtime, rts[m]->join()));
            }
        }
    }
    void step() {
        clock->advance(std::chrono::milliseconds(kStepMs));
        const uint64_t now = clock->monotonic_ns();
        for (auto& [m, r] : rts) {
            if (now < next_tick[m]) continue;
            if (opened.insert(m).second) {
                ASSERT_TRUE(rt::block_on(*runtime, r->join()));
            }
            next_tick[m] = now + kHeartbeatMs * 1'000'000;
            ASSERT_TRUE(rt::block_on(*runtime, r->tick()));
        }
        for (auto it = candidacy_at.begin(); it != candidacy_at.end();) {
            if (now < it->second) {
                ++it;
                continue;
            }
            const uint64_t m = it->first;
            it = candidacy_at.erase(it);
            ASSERT_TRUE(rt::block_on(*runtime, rts[m]->candidacy_due()));
        }
        std::vector<Flight> due;
        std::erase_if(flying, [&](Flight& f) {
            if (f.at_ns > now) return false;
            due.push_back(std::move(f));
            return true;
        });
        for (auto& f : due) {
            if (!opened.contains(f.to)) continue;
            ASSERT_TRUE(rt::block_on(*runtime, rts[f.to]->handle(f.from, f.body)));
            ASSERT_NO_FATAL_FAILURE(start_taken_up());
        }
    }
    std::vector<uint64_t> leaders() const {
        std::vector<uint64_t> out;
        for (const auto& [m, r] : rts)
            if (r->role() == ReplicationRole::Leader) out.push_back(m);
        return out;
    }
};

rt::Task<SendResult> SessionTransport::send(uint64_t peer, MessageBody message) {
    // Only over a session (the mesh has no route to a node it holds no session with), and through the
    // wire form, as a real send.
    if (!c_->sessions.contains({self_, peer})) co_return SendResult{};
    if (c_->rng() % 50 == 0) co_return SendResult{};
    auto decoded = decode_message(encode(message));
    if (!decoded) co_return SendResult{};
    const uint64_t delay = (c_->rng() % 8) * 1'000'000;
    c_->flying.push_back({c_->clock->monotonic_ns() + delay, self_, peer, std::move(*decoded)});
    co_return SendResult{};
}

// Sessions 1-2, 1-5, 2-5, 3-4, 3-5, 4-5: nodes 1 and 2 propose {1, 2, 5}, 3 and 4 {3, 4, 5}, 5 proposes
// {1, 2, 3} (without itself, and with 1 and 3 that hold no session). Node 1's proposal wins on every
// seed: node 5 takes it up, 3 and 4 read outside it, one leader is elected among 1, 2 and 5 and its
// entries reach both others, and 3 and 4 too (4 only through 3 or 5; every node was refused for good,
// naming the lists).
TEST(ReplicationMembership, PartialViewsSettleOnNodeOnesListOnEverySeed) {
    for (uint64_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(seed);
        Cluster c(seed, {{1, 2}, {1, 5}, {2, 5}, {3, 4}, {3, 5}, {4, 5}});
        for (uint64_t i = 0; i < 40 * kHeartbeatMs / kStepMs && c.leaders().empty(); ++i)
            ASSERT_NO_FATAL_FAILURE(c.step());
        ASSERT_EQ(c.leaders().size(), 1u) << "no leader within 40 intervals";
        const uint64_t leader = c.leaders()[0];
        for (uint64_t m = 1; m <= 5; ++m) EXPECT_EQ(c.rts[m]->parts().members, (std::vector<uint64_t>{1, 2, 5})) << m;
        for (uint64_t m : {1, 2, 5}) EXPECT_TRUE(c.rts[m]->members_agreed()) << m;
        ASSERT_TRUE(c.files[leader]->append(test::bytes_of("one log")));
        for (uint64_t i = 0; i < 20 * kHeartbeatMs / kStepMs; ++i) {
            ASSERT_NO_FATAL_FAILURE(c.step());
            ASSERT_LE(c.leaders().size(), 1u);
        }
        for (uint64_t m : {1, 2, 5}) EXPECT_EQ(c.files[m]->next_seq(), 1u) << m;
        for (uint64_t m : {3, 4}) {
            EXPECT_EQ(c.rts[m]->role(), ReplicationRole::Idle) << m;
            EXPECT_EQ(c.files[m]->next_seq(), 1u) << m;  // an outside reader reads the members' log
        }
    }
}

// Where the members' views agree on a list (every node sees the others: all choose {1, 2, 3}), its
// members agree within a few intervals and elect one leader, whose entries reach both others; the
// two nodes outside it vote on nothing and read the members' log. Then the leader's messages stop
// reaching the other two members: the entry it takes is on no majority, and the other two elect a
// leader of their own and go on. An outside reader takes only committed entries: neither ever
// holds that entry, and once the cut heals every node, both readers included, holds the new
// leader's log.
TEST(ReplicationMembership, AgreedListElectsOneLeaderOnEverySeed) {
    for (uint64_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(seed);
        std::vector<std::pair<uint64_t, uint64_t>> all;
        for (uint64_t a = 1; a <= 5; ++a)
            for (uint64_t b = a + 1; b <= 5; ++b) all.push_back({a, b});
        Cluster c(seed, all);
        uint64_t steps = 0;
        for (; steps < 40 * kHeartbeatMs / kStepMs && c.leaders().empty(); ++steps) ASSERT_NO_FATAL_FAILURE(c.step());
        ASSERT_EQ(c.leaders().size(), 1u) << "no leader within 40 intervals";
        const uint64_t leader = c.leaders()[0];
        EXPECT_LE(leader, 3u);
        for (uint64_t m : {1, 2, 3}) EXPECT_TRUE(c.rts[m]->members_agreed()) << m;
        ASSERT_TRUE(c.files[leader]->append(test::bytes_of("one log")));
        for (uint64_t i = 0; i < 20 * kHeartbeatMs / kStepMs; ++i) {
            ASSERT_NO_FATAL_FAILURE(c.step());
            ASSERT_LE(c.leaders().size(), 1u);
        }
        for (uint64_t m : {1, 2, 3}) EXPECT_EQ(c.files[m]->next_seq(), 1u) << m;
        for (uint64_t m : {4, 5}) {
            EXPECT_EQ(c.rts[m]->role(), ReplicationRole::Idle) << m;
            EXPECT_EQ(c.files[m]->next_seq(), 1u) << m;  // an outside reader reads the members' log
        }
        if (::testing::Test::HasFailure()) return;

        // The leader's messages stop reaching the other two members (it still hears them, and
        // still reaches 4 and 5): the entry it takes then is on no majority.
        const uint64_t old = leader;
        for (uint64_t m : {1, 2, 3})
            if (m != old) c.sessions.erase({old, m});
        ASSERT_TRUE(c.files[old]->append(test::bytes_of("on no majority")));
        bool taken = false;
        auto watch = [&] {
            for (uint64_t m : {4, 5})
                for (const auto& e : c.files[m]->read_range(1, c.files[m]->next_seq()))
                    taken |= std::ranges::equal(e.payload, test::bytes_of("on no majority"));
        };
        std::optional<uint64_t> next;
        for (uint64_t i = 0; i < 60 * kHeartbeatMs / kStepMs && !next; ++i) {
            ASSERT_NO_FATAL_FAILURE(c.step());
            watch();
            for (uint64_t m : c.leaders())
                if (m != old) next = m;
        }
        ASSERT_TRUE(next) << "the other two elected nobody";
        ASSERT_TRUE(c.files[*next]->append(test::bytes_of("after")));
        for (uint64_t i = 0; i < 20 * kHeartbeatMs / kStepMs; ++i) {
            ASSERT_NO_FATAL_FAILURE(c.step());
            watch();
        }
        for (uint64_t m : {1, 2, 3})
            if (m != old) c.sessions.insert({old, m});
        for (uint64_t i = 0; i < 40 * kHeartbeatMs / kStepMs; ++i) {
            ASSERT_NO_FATAL_FAILURE(c.step());
            watch();
        }
        EXPECT_FALSE(taken) << "an outside reader took the entry on no majority";
        const auto log = c.files[*next]->read_range(0, c.files[*next]->next_seq());
        ASSERT_EQ(log.size(), 2u);
        for (uint64_t m = 1; m <= 5; ++m) {
            const auto held = c.files[m]->read_range(0, c.files[m]->next_seq());
            ASSERT_EQ(held.size(), log.size()) << m;
            for (size_t e = 0; e < log.size(); ++e)
                EXPECT_TRUE(std::ranges::equal(held[e].payload, log[e].payload)) << m;
        }
    }
}

}  // namespace
}  // namespace qel::redex::replication
