// The replication runtime driven directly: a fake transport records what it sends, a manual clock
// decides what is live, ticks and messages are run one at a time.
#include <gtest/gtest.h>

#include <vector>

#include "redex/replication/driven_runtime.hpp"

namespace qel::redex::replication {
namespace {

constexpr uint64_t kMs = 1'000'000ull;

struct Fixture : driven::DrivenRuntime {
    explicit Fixture(std::vector<uint64_t> members, uint64_t self = 1)
        : DrivenRuntime({.channel = "rep/rt", .self = self, .members = std::move(members), .id_byte = 7}) {}
    Heartbeat heartbeat(uint64_t next, uint8_t role, uint64_t log_epoch = 1) {
        return Heartbeat{id, next, role, 0, log_epoch, 0};
    }
};

TEST(ReplicationRuntime, IdleAnswersNotLeaderAndSendsNothing) {
    Fixture f({2, 3}, 1);  // this node is not in the list: it stays Idle
    f.run(f.rt_->join());
    f.tick();
    EXPECT_TRUE(f.transport->sent.empty());
    f.hear(2, SyncRequest{f.id, 5, 262144, 77, 0});
    auto rejects = f.transport->of<SyncReject>();
    ASSERT_EQ(rejects.size(), 1u);
    EXPECT_EQ(rejects[0].first, 2u);
    EXPECT_EQ(rejects[0].second.reason, RejectReason::NotLeader);
    EXPECT_EQ(rejects[0].second.nonce, 77u);
    EXPECT_EQ(rejects[0].second.from_seq, 5u);
    EXPECT_TRUE(rejects[0].second.text.empty());
    // A non-member is ignored altogether.
    f.hear(9, SyncRequest{f.id, 5, 262144, 78, 0});
    EXPECT_EQ(f.transport->of<SyncReject>().size(), 1u);
}

TEST(ReplicationRuntime, ReplicaFollowsTheLiveLeaderAndTimesOut) {
    Fixture f({1, 2, 3, 2}, 1);  // a duplicate in the list
    f.run(f.rt_->join());
    EXPECT_EQ(f.rt_->role(), ReplicationRole::Replica);
    EXPECT_TRUE(f.file->writer_fenced());
    f.hear(2, f.heartbeat(0, 0));  // leader 2, same next_seq: no request
    f.tick();
    EXPECT_EQ(f.rt_->leader(), 2u);
    EXPECT_EQ(f.transport->of<Heartbeat>().size(), 2u);  // one per other member
    EXPECT_TRUE(f.transport->of<SyncRequest>().empty());
    // The leader reports more: one request, from next_seq (nothing to verify on an empty log).
    f.transport->clear();
    f.hear(2, f.heartbeat(5, 0));
    auto reqs = f.transport->of<SyncRequest>();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].second.from_seq, 0u);
    EXPECT_EQ(reqs[0].second.max_bytes, kInitialMaxBytes);
    // The response is applied and acknowledged by a heartbeat at once.
    f.transport->clear();
    SyncResponse resp{f.id, 0, 0, reqs[0].second.nonce, {}};
    for (uint64_t s = 0; s < 5; ++s) resp.entries.push_back({s, Bytes::copy_from(std::string_view("x"))});
    resp.epochs = EpochRanges{1, 5, {{0, 1}}};
    f.hear(2, resp);
    EXPECT_EQ(f.file->next_seq(), 5u);
    auto hbs = f.transport->of<Heartbeat>();
    ASSERT_FALSE(hbs.empty());
    EXPECT_EQ(hbs[0].second.next_seq, 5u);
    EXPECT_EQ(hbs[0].second.following, 2u);
    // The same response again (nonce already taken) changes nothing.
    f.hear(2, resp);
    EXPECT_EQ(f.file->next_seq(), 5u);
    // Appends on a replica are refused.
    auto refused = f.file->append(test::bytes_of("no"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "channel error: replication: not leader of 'rep/rt'");
    // Exactly 3 intervals of silence: the leader counts as silent and an election starts.
    f.clock->advance(std::chrono::milliseconds(300));
    f.transport->clear();
    f.tick();
    EXPECT_EQ(f.rt_->role(), ReplicationRole::Candidate);
    auto votes = f.requests();
    ASSERT_EQ(votes.size(), 2u);
    EXPECT_EQ(votes[0].second.kind, Vote::Kind::Request);
    EXPECT_EQ(votes[0].second.next_seq, 5u);
    // One grant of a three-member list makes a majority with its own vote.
    f.hear(3, Vote{f.id, Vote::Kind::Answer, votes[0].second.epoch, 0, 0, true});
    EXPECT_EQ(f.rt_->role(), ReplicationRole::Leader);
    EXPECT_FALSE(f.file->writer_fenced());
    EXPECT_GT(f.rt_->epoch(), 1u);
}

// One request outstanding, and only its own answer ends it. A request unanswered for 2 intervals
// (a large entry on a slow path, or behind a leader busy serving the others) is asked again; the
// first answer may still come, and the request asked after it is then still on its way. The late
// answer of a request given up must not end that one: a third request for the same entries would go
// at the next tick, and the leader, which serves requests one after another, sends all of them in
// full (a 1 MiB entry three times over), falling further behind with every one.
TEST(ReplicationRuntime, LateAnswerOfARequestGivenUpLeavesItsSuccessorOutstanding) {
    Fixture f({1, 2, 3}, 1);
    f.run(f.rt_->join());
    f.hear(2, f.heartbeat(6, 0));  // leader 2 holds 6 entries
    auto first = f.requests_to(2);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].from_seq, 0u);
    // Unanswered for 2 intervals (the leader still heard): given up, asked again.
    f.ms(200);
    f.hear(2, f.heartbeat(6, 0));
    f.transport->clear();
    f.tick();
    auto again = f.requests_to(2);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].from_seq, 0u);
    EXPECT_NE(again[0].nonce, first[0].nonce);
    auto answer = [&](uint64_t nonce, uint64_t from, uint64_t to) {
        SyncResponse resp{f.id, from, 0, nonce, {}};
        for (uint64_t s = from; s < to; ++s) resp.entries.push_back({s, Bytes::copy_from(std::string_view("x"))});
        resp.epochs = EpochRanges{1, 6, {{0, 1}}};
        return resp;
    };
    // The first answer comes after all: applied, and the next entries asked for at once.
    f.transport->clear();
    f.hear(2, answer(first[0].nonce, 0, 3));
    EXPECT_EQ(f.file->next_seq(), 3u);
    auto next = f.requests_to(2);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].from_seq, 3u);
    // Then the answer to the second, for entries it already holds; the request for 3 is still
    // outstanding, and neither this answer nor the next tick asks for 3 again.
    f.transport->clear();
    f.hear(2, answer(again[0].nonce, 0, 3));
    EXPECT_EQ(f.file->next_seq(), 3u);
    f.ms(100);
    f.hear(2, f.heartbeat(6, 0));
    f.tick();
    EXPECT_TRUE(f.requests_to(2).empty());
    // Its own answer ends it, and nothing is left waiting.
    f.hear(2, answer(next[0].nonce, 3, 6));
    EXPECT_EQ(f.file->next_seq(), 6u);
    EXPECT_EQ(f.rt_->pending().size(), 0u);
}

TEST(ReplicationRuntime, VotesOncePerEpochAndOnlyForAnUpToDateLog) {
    Fixture f({1, 2, 3}, 1);
    f.run(f.rt_->join());
    f.clock->advance(std::chrono::milliseconds(300));  // a heap-only member sits out its start
    ASSERT_TRUE(f.file->append_replicated(std::vector<Bytes>{Bytes::copy_from(std::string_view("a"))}, 0));
    auto answer = [&](uint64_t from, uint64_t epoch, uint64_t log_epoch, uint64_t next) {
        f.transport->clear();
        f.hear(from, Vote{f.id, Vote::Kind::Request, epoch, log_epoch, next, false});
        auto v = f.transport->of<Vote>();
        EXPECT_EQ(v.size(), 1u);
        return !v.empty() && v[0].second.granted;
    };
    EXPECT_FALSE(answer(2, 1, 0, 0));  // behind this node's log
    EXPECT_TRUE(answer(2, 1, 0, 1));
    EXPECT_FALSE(answer(3, 1, 0, 5));  // epoch 1 already given to 2
    EXPECT_TRUE(answer(2, 1, 0, 1));   // the same candidate asking again
    // Another candidate within 3 intervals of a grant is refused: the one voted for may have won.
    EXPECT_FALSE(answer(3, 2, 0, 5));
    f.clock->advance(std::chrono::milliseconds(300));
    EXPECT_TRUE(answer(3, 2, 0, 5));
    // While a live leader is heard, no candidate gets a vote; once it is silent for 3 intervals, one does.
    f.hear(2, f.heartbeat(1, 0, 0));
    EXPECT_FALSE(answer(3, 3, 0, 5));
    f.clock->advance(std::chrono::milliseconds(300));
    EXPECT_TRUE(answer(3, 3, 0, 5));
}

// A candidate that grants its vote for a later epoch no longer counts grants for its own: it would
// lead an epoch older than the one it helped elect and be deposed at once.
TEST(ReplicationRuntime, CandidateVotingForALaterEpochGivesUpItsOwn) {
    Fixture f({1, 2, 3}, 1);
    f.run(f.rt_->join());
    f.clock->advance(std::chrono::milliseconds(300));
    f.tick();
    ASSERT_EQ(f.rt_->role(), ReplicationRole::Candidate);
    auto votes = f.requests();
    ASSERT_FALSE(votes.empty());
    const uint64_t mine = votes[0].second.epoch;
    f.transport->clear();
    f.hear(3, Vote{f.id, Vote::Kind::Request, mine + 1, 0, 0, false});
    auto answers = f.transport->of<Vote>();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].second.granted);
    f.hear(2, Vote{f.id, Vote::Kind::Answer, mine, 0, 0, true});  // late grant for its own epoch
    EXPECT_EQ(f.rt_->role(), ReplicationRole::Candidate);
}

// A pre-vote records nothing and deposes nobody: a leader refuses it and stays, a member that hears
// a live leader refuses it, and one that heard none for an election timeout says yes without
// raising its epoch. So a member that cannot hear the answers never disturbs the others.
TEST(ReplicationRuntime, PreVoteChangesNothingAndIsRefusedWhileALeaderIsLive) {
    auto prevote = [](Fixture& f, uint64_t from, uint64_t epoch) {
        f.transport->clear();
        f.hear(from, Vote{f.id, Vote::Kind::PreRequest, epoch, 0, 0, false});
        auto v = f.transport->of<Vote>();
        EXPECT_EQ(v.size(), 1u);
        EXPECT_TRUE(v.empty() || v[0].second.kind == Vote::Kind::PreAnswer);
        return !v.empty() && v[0].second.granted;
    };
    {
        Fixture f({1, 2, 3}, 1);
        f.lead();
        const uint64_t e = f.rt_->log_epoch();
        EXPECT_FALSE(prevote(f, 2, e + 5));
        EXPECT_EQ(f.rt_->role(), ReplicationRole::Leader);
        EXPECT_EQ(f.rt_->epoch(), e);
    }
    {
        Fixture f({1, 2, 3}, 1);
        f.run(f.rt_->join());
        f.clock->advance(std::chrono::milliseconds(300));  // a heap-only member sits out its start
        f.hear(2, f.heartbeat(0, 0, 1));
        EXPECT_FALSE(prevote(f, 3, 2));
        f.clock->advance(std::chrono::milliseconds(300));
        const uint64_t before = f.rt_->epoch();
        EXPECT_TRUE(prevote(f, 3, 2));
        EXPECT_EQ(f.rt_->epoch(), before);
        // Its own candidacy asks for pre-votes first, at an epoch nobody has recorded.
        f.transport->clear();
        f.tick();
        ASSERT_EQ(f.rt_->role(), ReplicationRole::Candidate);
        auto sent = f.transport->of<Vote>();
        ASSERT_EQ(sent.size(), 2u);
        for (auto& [to, v] : sent) EXPECT_EQ(v.kind, Vote::Kind::PreRequest);
        EXPECT_EQ(f.rt_->epoch(), before);
        // Refusals leave it a candidate of no epoch; a majority of yes makes it stand for real.
        f.hear(2, Vote{f.id, Vote::Kind::PreAnswer, sent[0].second.epoch, 0, 0, false});
        EXPECT_TRUE(f.transport->of<Vote>().size() == 2u);
        f.hear(3, Vote{f.id, Vote::Kind::PreAnswer, sent[0].second.epoch, 0, 0, true});
        size_t requests = 0;
        for (auto& [to, v] : f.transport->of<Vote>()) requests += v.kind == Vote::Kind::Request;
        EXPECT_EQ(requests, 2u);
    }
}

// A pre-vote majority is for the epoch it asked about. When an answer tells of that epoch already
// taken (the member heard another candidate ask for it, which may have won it meanwhile), the
// candidate asks again above it rather than standing above it at once: a leader just elected in
// that epoch by the same majority is not deposed a moment later by a request that majority would
// have refused.
TEST(ReplicationRuntime, PreVoteMajorityForAnEpochTakenMeanwhileAsksAgainAboveIt) {
    Fixture f({1, 2, 3, 4, 5}, 1);
    f.run(f.rt_->join());
    f.ms(600);
    f.tick();
    ASSERT_EQ(f.rt_->role(), ReplicationRole::Candidate);
    std::optional<uint64_t> asked;
    for (auto& [to, v] : f.transport->of<Vote>())
        if (v.kind == Vote::Kind::PreRequest) asked = v.epoch;
    ASSERT_TRUE(asked);
    const uint64_t p = *asked;
    f.transport->clear();
    // Member 2 says yes but heard member 3 ask for epoch p; member 4 says yes.
    f.hear(2, Vote{f.id, Vote::Kind::PreAnswer, p, p, 0, true});
    f.hear(4, Vote{f.id, Vote::Kind::PreAnswer, p, 0, 0, true});
    std::vector<Vote> sent;
    for (auto& [to, v] : f.transport->of<Vote>()) sent.push_back(v);
    ASSERT_FALSE(sent.empty());
    for (const auto& v : sent) {
        EXPECT_EQ(v.kind, Vote::Kind::PreRequest) << "a vote request for epoch " << v.epoch;
        EXPECT_EQ(v.epoch, p + 1);
    }
    // Member 3 won epoch p and its majority heard it: the new round is refused, and no member is
    // ever asked for a real vote above the new leader.
    f.hear(3, f.heartbeat(0, 0, p));
    f.transport->clear();
    for (uint64_t m : {2, 4}) f.hear(m, Vote{f.id, Vote::Kind::PreAnswer, p + 1, p, 0, false});
    f.tick();
    for (auto& [to, v] : f.transport->of<Vote>()) EXPECT_NE(v.kind, Vote::Kind::Request);
    EXPECT_EQ(f.rt_->role(), ReplicationRole::Replica);
    EXPECT_EQ(f.rt_->leader(), 3u);
}

// A leader that hears nothing from its followers (what they send is cut) steps down at the tick
// after its majority's liveness window closed, and its followers, hearing that, stand without
// waiting for an election timeout of their own.
TEST(ReplicationRuntime, FollowerStandsAtOnceWhenItsLeaderStepsDown) {
    Fixture f({1, 2, 3}, 1);
    f.run(f.rt_->join());
    f.hear(2, f.heartbeat(0, 0, 1));
    f.tick();
    ASSERT_EQ(f.rt_->leader(), 2u);
    f.clock->advance(std::chrono::milliseconds(300));  // past its sit-out; the leader still heard:
    f.hear(2, f.heartbeat(0, 0, 1));
    f.transport->clear();
    f.hear(2, f.heartbeat(0, 1, 1));  // it stepped down
    EXPECT_EQ(f.rt_->role(), ReplicationRole::Candidate);
    size_t pre = 0;
    for (auto& [to, v] : f.transport->of<Vote>()) pre += v.kind == Vote::Kind::PreRequest;
    EXPECT_EQ(pre, 2u);
}

// A replica left without a live leader (its leader stepped down, another member ranked first and
// stood) follows the next leader on that leader's first heartbeat, not at its own next tick: the new
// leader's writes are acknowledged only once a majority follows it.
TEST(ReplicationRuntime, ReplicaFollowsTheNextLeaderOnItsFirstHeartbeat) {
    Fixture f({1, 2, 3, 4, 5}, 1);
    f.run(f.rt_->join());
    f.hear(2, f.heartbeat(0, 0, 1));
    f.tick();
    ASSERT_EQ(f.rt_->leader(), 2u);
    f.ms(300);
    f.hear(2, f.heartbeat(0, 0, 1));
    f.hear(4, f.heartbeat(3, 1, 1));  // a replica whose log ranks before this one's
    f.hear(2, f.heartbeat(0, 1, 1));  // the leader stepped down: 4 stands, this one does not
    ASSERT_EQ(f.rt_->role(), ReplicationRole::Replica);
    f.transport->clear();
    f.ms(20);
    f.hear(4, f.heartbeat(3, 0, 2));  // 4 won epoch 2
    EXPECT_EQ(f.rt_->leader(), 4u);
    EXPECT_EQ(f.requests_to(4).size(), 1u);
    // A second leader heard meanwhile that ranks after the one followed changes nothing.
    f.transport->clear();
    f.hear(5, f.heartbeat(1, 0, 1));
    EXPECT_EQ(f.rt_->leader(), 4u);
    EXPECT_TRUE(f.requests_to(5).empty());
}

TEST(ReplicationRuntime, TwoLeadersTheLargerIdStepsDown) {
    Fixture f({1, 2, 3}, 2);
    f.run(f.rt_->join());
    f.clock->advance(std::chrono::milliseconds(300));
    f.tick();
    ASSERT_EQ(f.rt_->role(), ReplicationRole::Candidate);
    auto votes = f.requests();
    ASSERT_FALSE(votes.empty());
    f.hear(3, Vote{f.id, Vote::Kind::Answer, votes[0].second.epoch, 0, 0, true});
    ASSERT_EQ(f.rt_->role(), ReplicationRole::Leader);
    const uint64_t e = f.rt_->log_epoch();
    // Node 3 as leader with the same epoch and next_seq ranks after node 2: 2 stays.
    f.hear(3, f.heartbeat(0, 0, e));
    EXPECT_EQ(f.rt_->role(), ReplicationRole::Leader);
    // Node 1 ranks first: 2 steps down and follows it.
    f.hear(1, f.heartbeat(0, 0, e));
    EXPECT_EQ(f.rt_->role(), ReplicationRole::Replica);
    EXPECT_EQ(f.rt_->leader(), 1u);
}

// A leader's majority is lost when the last following heartbeat of its majority leaves the liveness
// window (3 intervals); from then its file refuses appends, at that instant and whether a tick came
// or not, and its next tick steps it down. A stale report of an earlier epoch counts for nothing.
TEST(ReplicationRuntime, LeaderRefusesAppendsOnceItsMajorityExpired) {
    Fixture f({1, 2, 3, 4, 5}, 1);
    f.run(f.rt_->join());
    f.clock->advance(std::chrono::milliseconds(300));
    f.tick();
    auto votes = f.requests();
    ASSERT_FALSE(votes.empty());
    f.hear(2, Vote{f.id, Vote::Kind::Answer, votes[0].second.epoch, 0, 0, true});
    f.hear(3, Vote{f.id, Vote::Kind::Answer, votes[0].second.epoch, 0, 0, true});
    ASSERT_EQ(f.rt_->role(), ReplicationRole::Leader);
    const uint64_t e = f.rt_->log_epoch();
    auto follows = [&](uint64_t from, uint64_t epoch) {
        Heartbeat hb = f.heartbeat(0, 1, 0);
        hb.following = 1;
        hb.following_epoch = epoch;
        f.hear(from, hb);
    };
    const uint64_t interval = 100 * kMs;
    // No follower heard yet: the count starts when it took office.
    EXPECT_EQ(f.rt_->lease_until(), f.clock->monotonic_ns() + 3 * interval);
    f.clock->advance(std::chrono::milliseconds(50));
    follows(2, e);
    const uint64_t at2 = f.clock->monotonic_ns();
    f.clock->advance(std::chrono::milliseconds(30));
    follows(3, e);
    const uint64_t second_latest = f.clock->monotonic_ns();
    follows(4, e - 1);  // of an earlier epoch: not a follower of this one
    // Its majority (itself and two others) lasts as long as the older of the two heartbeats.
    EXPECT_EQ(f.rt_->lease_until(), at2 + 3 * interval);
    f.clock->advance(std::chrono::milliseconds(10));
    follows(5, e);  // three follow it now: member 3's heartbeat is the second latest
    EXPECT_EQ(f.rt_->lease_until(), second_latest + 3 * interval);
    EXPECT_EQ(f.rt_->following_next_seq(4), std::nullopt);
    EXPECT_EQ(f.rt_->following_next_seq(5), 0u);
    // Member 3 stops following it (its next heartbeat follows nobody): the lease shrinks at once,
    // back to member 2's heartbeat.
    f.hear(3, f.heartbeat(0, 2, 0));
    EXPECT_EQ(f.rt_->lease_until(), at2 + 3 * interval);
    // Silence: still leading and taking appends 1 ns before the lease ends (no tick in between).
    f.clock->advance(std::chrono::nanoseconds(at2 + 3 * interval - 1 - f.clock->monotonic_ns()));
    EXPECT_TRUE(f.file->append(test::bytes_of("in")));
    f.clock->advance(std::chrono::nanoseconds(1));
    auto refused = f.file->append(test::bytes_of("late"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "channel error: replication: not leader of 'rep/rt'");
    EXPECT_EQ(f.rt_->role(), ReplicationRole::Leader);
    f.tick();
    EXPECT_EQ(f.rt_->role(), ReplicationRole::Replica);
}

// After its file grows a leader tells the members that reported less at once, not at the next tick.
TEST(ReplicationRuntime, LeaderHeartbeatsTheMembersBehindWhenItsFileGrows) {
    Fixture f({1, 2, 3}, 1);
    f.lead();
    ASSERT_TRUE(f.file->append(test::bytes_of("a")));
    f.hear(2, f.heartbeat(0, 1));
    f.hear(3, f.heartbeat(1, 1));
    f.transport->clear();
    f.run(f.rt_->on_grown());
    auto hbs = f.transport->of<Heartbeat>();
    ASSERT_EQ(hbs.size(), 1u);
    EXPECT_EQ(hbs[0].first, 2u);
    EXPECT_EQ(hbs[0].second.next_seq, 1u);
    EXPECT_EQ(hbs[0].second.role, 0);
    EXPECT_EQ(hbs[0].second.following, 1u);
    // Nobody behind: nothing; a replica does not do it at all.
    f.hear(2, f.heartbeat(1, 1));
    f.transport->clear();
    f.run(f.rt_->on_grown());
    EXPECT_TRUE(f.transport->sent.empty());
    Fixture r({1, 2, 3}, 1);
    r.run(r.rt_->join());
    r.hear(2, r.heartbeat(5, 1));
    r.transport->clear();
    r.run(r.rt_->on_grown());
    EXPECT_TRUE(r.transport->sent.empty());
}

// A replica asking again for the entries it was sent lost that response: the next goes slower, and
// faster again once it gets ahead; a response of one packet is never slowed.
TEST(ReplicationRuntime, ServingSlowsDownForAReplicaThatLosesResponses) {
    Fixture f({1, 2, 3}, 1);
    f.lead();
    std::vector<Bytes> big;
    for (int i = 0; i < 4; ++i) big.emplace_back(std::vector<uint8_t>(60000, static_cast<uint8_t>(i)));
    ASSERT_TRUE(f.file->append_batch(std::span<const Bytes>(big)));
    ASSERT_TRUE(f.file->append(test::bytes_of("small")));
    auto ask = [&](uint64_t from_seq, uint32_t max_bytes) {
        f.transport->pauses.clear();
        f.hear(2, SyncRequest{f.id, from_seq, max_bytes, from_seq * 10 + f.transport->sent.size(), 0});
        EXPECT_EQ(f.transport->pauses.size(), 1u);
        return f.transport->pauses.empty() ? 0 : f.transport->pauses[0];
    };
    EXPECT_EQ(ask(0, kMaxRequestBytes), kBurstPauseNs);
    EXPECT_EQ(ask(0, kMaxRequestBytes), 2 * kBurstPauseNs);
    EXPECT_EQ(ask(0, kMaxRequestBytes), 4 * kBurstPauseNs);
    EXPECT_EQ(ask(2, kMaxRequestBytes), 2 * kBurstPauseNs);
    for (int i = 0; i < 10; ++i) ask(2, kMaxRequestBytes);
    // At most kBurstPauseNs << kMaxSlowness per pause, and within one interval for the whole response.
    EXPECT_EQ(ask(2, kMaxRequestBytes), kBurstPauseNs << kMaxSlowness);
    const uint64_t one = ask(4, 262144);  // one small entry: one packet
    ask(4, 262144);
    EXPECT_EQ(ask(4, 262144), one);
}

}  // namespace
}  // namespace qel::redex::replication
