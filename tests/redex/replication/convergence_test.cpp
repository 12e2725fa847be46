// The replication runtime's safety rules, each driven on one runtime with a recording transport and a
// manual clock: acknowledgements only from a verified prefix, elections by durable votes and log
// order, prompt step-down, the commit rule, and a leader that cannot serve an entry.
#include <gtest/gtest.h>

#include <vector>

#include "redex/replication/driven_runtime.hpp"
#include "support/temp_dir.hpp"

namespace qel::redex::replication {
namespace {

struct Member : driven::DrivenRuntime {
    explicit Member(uint64_t self = 1, std::optional<std::filesystem::path> epochs = std::nullopt,
                    std::vector<uint64_t> members = {1, 2, 3}, std::shared_ptr<RedexFile> own = nullptr,
                    std::optional<std::filesystem::path> channel_dir = std::nullopt)
        : DrivenRuntime({.channel = "rep/conv",
                         .self = self,
                         .members = std::move(members),
                         .file = std::move(own),
                         .epochs_path = std::move(epochs),
                         .channel_dir = std::move(channel_dir)}) {}
    Heartbeat hb(uint64_t next, uint8_t role, uint64_t log_epoch, uint64_t following = 0,
                 uint64_t following_epoch = 0) {
        return Heartbeat{id, next, role, 0, log_epoch, following, following_epoch};
    }
    void seed_log(int n) {
        std::vector<Bytes> b;
        for (int i = 0; i < n; ++i) b.push_back(Bytes::copy_from(std::string_view("local")));
        ASSERT_TRUE(file->append_replicated(b, file->next_seq()));
    }
};

// A member that restarts with a longer log than its leader's reports nothing as held (and follows
// nobody) until it checked its last entry against that leader.
TEST(ReplicationConvergence, UnverifiedMemberAcknowledgesNothing) {
    Member m(1);
    m.seed_log(5);
    m.run(m.rt_->join());
    m.transport->clear();
    m.hear(2, m.hb(3, 0, 1, 2, 1));
    m.tick();
    auto hbs = m.heartbeats_to(2);
    ASSERT_FALSE(hbs.empty());
    EXPECT_EQ(hbs.back().next_seq, 0u);
    EXPECT_EQ(hbs.back().following, 0u);
    // It asks for its last entry to check it (once, on the leader's heartbeat), though the leader
    // reports less.
    auto reqs = m.transport->of<SyncRequest>();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].second.from_seq, 4u);
}

// Verification holds only for the leader, its epoch and this member's role it was made under: after
// leading for a while, a member that follows its old leader again checks again.
TEST(ReplicationConvergence, VerificationIsRedoneAfterARoleChange) {
    Member m(1);
    m.seed_log(2);
    m.run(m.rt_->join());
    m.hear(2, m.hb(2, 0, 1, 2, 1));
    m.tick();
    auto reqs = m.transport->of<SyncRequest>();
    ASSERT_EQ(reqs.size(), 1u);
    ASSERT_EQ(reqs[0].second.from_seq, 1u);
    SyncResponse r{m.id, 1, 0, reqs[0].second.nonce, {{1, Bytes::copy_from(std::string_view("local"))}}};
    r.epochs = EpochRanges{1, 2, {}};
    m.hear(2, r);
    m.transport->clear();
    m.tick();
    ASSERT_EQ(m.heartbeats_to(2).back().next_seq, 2u);  // verified: reports its log
    // The leader falls silent; this member stands, then hears 2 lead again (re-elected) and follows it.
    m.ms(300);
    m.tick();
    ASSERT_EQ(m.rt_->role(), ReplicationRole::Candidate);
    m.hear(2, m.hb(2, 0, 3, 2, 3));
    m.transport->clear();
    m.tick();
    ASSERT_EQ(m.rt_->role(), ReplicationRole::Replica);
    EXPECT_EQ(m.heartbeats_to(2).back().next_seq, 0u);
    reqs = m.transport->of<SyncRequest>();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].second.from_seq, 1u);
}

// A member that voted for a later epoch takes nothing more from the leader it followed, and no
// longer reports following it: that leader could otherwise count, toward a commit, entries the
// winner of the later epoch (elected on this member's log as it was) does not hold.
TEST(ReplicationConvergence, VoterForALaterEpochTakesNothingMoreFromItsOldLeader) {
    Member m(1);
    m.run(m.rt_->join());
    m.hear(2, m.hb(2, 0, 1, 2, 1));
    m.tick();
    auto reqs = m.transport->of<SyncRequest>();
    ASSERT_EQ(reqs.size(), 1u);
    SyncResponse first{m.id, 0, 0, reqs[0].second.nonce, {}};
    for (uint64_t s = 0; s < 2; ++s) first.entries.push_back({s, Bytes::copy_from(std::string_view("old"))});
    first.epochs = EpochRanges{1, 2, {{0, 1}}};
    m.hear(2, first);
    ASSERT_EQ(m.file->next_seq(), 2u);
    ASSERT_EQ(m.heartbeats_to(2).back().following, 2u);
    // The leader reports more; the request for it is answered late, after 3 silent intervals in
    // which this member voted for candidate 3 in epoch 2.
    m.transport->clear();
    m.hear(2, m.hb(3, 0, 1, 2, 1));
    reqs = m.transport->of<SyncRequest>();
    ASSERT_EQ(reqs.size(), 1u);
    m.ms(300);
    ASSERT_TRUE(m.ask(3, 2, 1, 2));
    SyncResponse late{m.id, 2, 0, reqs[0].second.nonce, {{2, Bytes::copy_from(std::string_view("unsafe"))}}};
    late.epochs = EpochRanges{1, 3, {{0, 1}}};
    m.transport->clear();
    m.hear(2, late);
    EXPECT_EQ(m.file->next_seq(), 2u);
    m.tick();
    for (const auto& hb : m.heartbeats_to(2)) EXPECT_NE(hb.following, 2u);
}

// A member never follows a leader of an epoch older than its own last entry's: checked against such a
// leader, its newer entries would read as a divergence and be cut.
TEST(ReplicationConvergence, MemberFollowsNoLeaderOlderThanItsLastEntry) {
    // With its votes on disk it does not sit out its start (which would count every epoch it hears
    // as voted in, and hide the rule).
    qel::test::TempDir dir("qel-conv");
    Member m(1, dir.path / "epochs");
    m.run(m.rt_->join());
    m.hear(2, m.hb(2, 0, 3, 2, 3));
    m.tick();
    auto reqs = m.transport->of<SyncRequest>();
    ASSERT_EQ(reqs.size(), 1u);
    SyncResponse r{m.id, 0, 0, reqs[0].second.nonce, {}};
    for (uint64_t s = 0; s < 2; ++s) r.entries.push_back({s, Bytes::copy_from(std::string_view("three"))});
    r.epochs = EpochRanges{3, 2, {{0, 3}}};
    m.hear(2, r);
    ASSERT_EQ(m.file->next_seq(), 2u);
    // Leader 2 falls silent; node 3 still leads epoch 1 (cut off since) with a longer log.
    m.ms(300);
    m.hear(3, m.hb(9, 0, 1, 3, 1));
    m.transport->clear();
    m.tick();
    EXPECT_NE(m.rt_->leader(), std::optional<uint64_t>(3));
    EXPECT_TRUE(m.transport->of<SyncRequest>().empty());
    EXPECT_EQ(m.file->next_seq(), 2u);
}

// A leader counts toward its majority only members that follow it in its epoch; without them for 3
// intervals it steps down and refuses appends.
TEST(ReplicationConvergence, LeaderWithoutFollowersInItsEpochStepsDown) {
    Member m(1);
    m.lead();
    const uint64_t e = m.rt_->epoch();
    for (int i = 0; i < 5; ++i) {
        // Both others are live, but follow someone else (as under an asymmetric partition).
        m.hear(2, m.hb(0, 1, e, 3, e + 1));
        m.hear(3, m.hb(0, 1, e, 0, 0));
        m.ms(100);
        m.tick();
    }
    EXPECT_NE(m.rt_->role(), ReplicationRole::Leader);
    EXPECT_FALSE(m.file->append(test::bytes_of("late")));
    // Followers in its own epoch keep a leader in place.
    Member k(1);
    k.lead();
    const uint64_t ke = k.rt_->epoch();
    for (int i = 0; i < 5; ++i) {
        k.hear(2, k.hb(0, 1, 0, 1, ke));
        k.ms(100);
        k.tick();
    }
    EXPECT_EQ(k.rt_->role(), ReplicationRole::Leader);
}

// Any message carrying a later epoch deposes a leader at once.
TEST(ReplicationConvergence, LaterEpochDeposesALeaderAtOnce) {
    for (int kind = 0; kind < 3; ++kind) {
        Member m(1);
        m.lead();
        const uint64_t e = m.rt_->epoch();
        if (kind == 0) m.hear(2, m.hb(0, 1, e, 3, e + 1));                              // a replica of a later leader
        if (kind == 1) m.hear(3, Vote{m.id, Vote::Kind::Request, e + 1, 0, 0, false});  // a later candidate
        if (kind == 2) m.hear(2, Vote{m.id, Vote::Kind::Answer, e + 2, 0, 0, false});   // an answer from later
        EXPECT_EQ(m.rt_->role(), ReplicationRole::Replica) << kind;
    }
}

// Raft's commit rule: entries of an earlier epoch count as acknowledged only once an entry of the
// leader's own epoch is on a majority at or above them.
TEST(ReplicationConvergence, OlderEntriesCommitOnlyThroughAnEntryOfTheLeadersEpoch) {
    Member m(1);
    m.seed_log(3);
    m.lead();
    const uint64_t e = m.rt_->epoch();
    m.hear(2, m.hb(3, 1, 0, 1, e));
    EXPECT_EQ(m.rt_->acknowledgements(2), 1u);
    EXPECT_FALSE(m.rt_->committed(2));
    ASSERT_TRUE(m.file->append(test::bytes_of("mine")));
    m.hear(2, m.hb(4, 1, e, 1, e));
    EXPECT_TRUE(rt::block_on(*m.runtime, m.rt_->wait_acknowledged(2, 1, 1)).value());
    EXPECT_TRUE(rt::block_on(*m.runtime, m.rt_->wait_acknowledged(3, 1, 1)).value());
}

// Votes: a candidate must be at least as up to date by (last entry's epoch, next_seq).
TEST(ReplicationConvergence, VoteRuleByLogOrder) {
    struct Row {
        uint64_t cand_log_epoch, cand_next;
        bool granted;
    };
    // The voter's log: 3 entries of epoch 0.
    const std::vector<Row> rows = {
        {0, 2, false},  // shorter, same epoch
        {0, 3, true},   // equal
        {0, 9, true},   // longer
        {1, 1, true},   // later last epoch beats length
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        Member m(1);
        m.seed_log(3);
        m.run(m.rt_->join());
        m.ms(300);  // past the start's sit-out
        EXPECT_EQ(m.ask(2, 5, rows[i].cand_log_epoch, rows[i].cand_next), rows[i].granted) << "row " << i;
    }
}

// A vote whose record cannot be made durable is refused; so is leadership.
TEST(ReplicationConvergence, UnwritableEpochsRefusesVotes) {
    qel::test::TempDir dir("qel-conv");
    const auto blocked = dir.path / "no-such-dir" / "epochs";
    Member m(1, blocked);
    m.run(m.rt_->join());
    m.ms(300);
    EXPECT_FALSE(m.ask(2, 1, 0, 0));
    m.tick();  // times out: cannot record its own candidacy either
    EXPECT_TRUE(m.requests().empty());
    EXPECT_NE(m.rt_->role(), ReplicationRole::Leader);
    m.hear(3, Vote{m.id, Vote::Kind::Answer, 1, 0, 0, true});
    m.hear(2, Vote{m.id, Vote::Kind::Answer, 1, 0, 0, true});
    EXPECT_NE(m.rt_->role(), ReplicationRole::Leader);
}

// A member that lost its vote record (unreadable `epochs`, or a heap-only channel) sits out one
// election timeout, then votes only above every epoch it heard meanwhile.
TEST(ReplicationConvergence, MemberWithoutItsVotesSitsOutAnElectionTimeout) {
    qel::test::TempDir dir("qel-conv");
    const auto path = dir.path / "epochs";
    test::write_file(path, std::vector<uint8_t>(40, 0xAB));  // fails its checksum
    for (bool persistent : {true, false}) {
        Member m(1, persistent ? std::optional(path) : std::nullopt);
        m.run(m.rt_->join());
        EXPECT_FALSE(m.ask(2, 4, 0, 0)) << persistent;
        m.ms(200);
        EXPECT_FALSE(m.ask(3, 6, 0, 0)) << persistent;
        m.ms(100);
        EXPECT_FALSE(m.ask(2, 6, 0, 0)) << persistent;  // not above what it heard
        EXPECT_TRUE(m.ask(2, 7, 0, 0)) << persistent;
    }
    // A channel that never voted (no record at all) has lost nothing: it votes at once.
    EXPECT_TRUE(epochs_missing(dir.path / "never-written"));
    EXPECT_FALSE(epochs_missing(path));
    Member fresh(1, dir.path / "never-written");
    fresh.run(fresh.rt_->join());
    EXPECT_TRUE(fresh.ask(2, 1, 0, 0));
}

// A leader whose entry fails its checksum says so; it never tells the replica to skip past it.
TEST(ReplicationConvergence, LeaderThatCannotServeAnEntryDoesNotSkipTheReplica) {
    Member m(1);
    m.lead();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(m.file->append(test::bytes_of("entry")));
    ASSERT_TRUE(m.file->flip_heap_byte_for_test(5));  // seq 1
    m.hear(2, SyncRequest{m.id, 1, 262144, 42, 0});
    auto rejects = m.transport->of<SyncReject>();
    ASSERT_EQ(rejects.size(), 1u);
    EXPECT_NE(rejects[0].second.reason, RejectReason::SkipAhead);
    EXPECT_EQ(rejects[0].second.text.rfind("leader cannot serve seq 1: ", 0), 0u) << rejects[0].second.text;
}

// A replica keeps its log when its leader cannot serve what it asks for: a response that starts past
// the asked seq inside the leader's retained range (a hole in the leader's log) or an "unservable"
// rejection is no reason to skip; it asks again after its stall back-off.
TEST(ReplicationConvergence, ReplicaKeepsItsLogWhenTheLeaderCannotServe) {
    Member m(1);
    m.seed_log(3);
    m.run(m.rt_->join());
    m.hear(2, m.hb(3, 0, 1, 2, 1));
    m.tick();
    auto reqs = m.transport->of<SyncRequest>();
    ASSERT_EQ(reqs.size(), 1u);
    SyncResponse v{m.id, 2, 0, reqs[0].second.nonce, {{2, Bytes::copy_from(std::string_view("local"))}}};
    v.epochs = EpochRanges{1, 10, {}};
    m.hear(2, v);
    ASSERT_TRUE(m.rt_->verified());
    m.transport->clear();
    m.hear(2, m.hb(10, 0, 1, 2, 1));
    reqs = m.transport->of<SyncRequest>();
    ASSERT_EQ(reqs.size(), 1u);
    ASSERT_EQ(reqs[0].second.from_seq, 3u);
    SyncResponse hole{m.id, 5, 0, reqs[0].second.nonce, {}};
    for (uint64_t s = 5; s < 7; ++s) hole.entries.push_back({s, Bytes::copy_from(std::string_view("x"))});
    hole.epochs = EpochRanges{1, 10, {}};
    m.hear(2, hole);
    EXPECT_EQ(m.file->next_seq(), 3u);
    EXPECT_EQ(m.file->read_range(0, 3).size(), 3u);
    EXPECT_EQ(m.rt_->parts().metrics->skip_ahead_total.load(), 0u);
    // Unservable rejections: the log stays; after four stalls in a row (the hole and three of these)
    // the next request waits 1 s.
    for (int i = 0; i < 3; ++i) {
        m.transport->clear();
        m.ms(10);
        m.hear(2, m.hb(10, 0, 1, 2, 1));
        reqs = m.transport->of<SyncRequest>();
        ASSERT_EQ(reqs.size(), 1u) << i;
        m.hear(2, SyncReject{m.id, 3, RejectReason::Unservable, 0, reqs[0].second.nonce,
                             "leader cannot serve seq 3: decode failed: checksum mismatch at seq 3"});
        EXPECT_EQ(m.file->next_seq(), 3u);
    }
    m.transport->clear();
    m.hear(2, m.hb(10, 0, 1, 2, 1));
    EXPECT_TRUE(m.transport->of<SyncRequest>().empty());
    m.ms(1000);
    m.hear(2, m.hb(10, 0, 1, 2, 1));
    EXPECT_EQ(m.transport->of<SyncRequest>().size(), 1u);
}

// A member verified against leader 2 in epoch 1 (its log: 3 entries, checked by the last one).
void verify_against_leader(Member& m) {
    m.seed_log(3);
    m.run(m.rt_->join());
    m.hear(2, m.hb(3, 0, 1, 2, 1));
    m.tick();
    auto reqs = m.transport->of<SyncRequest>();
    ASSERT_EQ(reqs.size(), 1u);
    SyncResponse v{m.id, 2, 0, reqs[0].second.nonce, {{2, Bytes::copy_from(std::string_view("local"))}}};
    v.epochs = EpochRanges{1, 3, {}};
    m.hear(2, v);
    ASSERT_TRUE(m.rt_->verified());
    m.transport->clear();
}

// What the leader cannot serve, a replica takes from another member that follows the same leader in
// its epoch and reported holding it, and only what that member holds as the leader's; then it asks
// the leader again from there.
TEST(ReplicationConvergence, ReplicaTakesWhatTheLeaderCannotServeFromAnotherMember) {
    Member m(1);
    verify_against_leader(m);
    m.hear(3, m.hb(5, 1, 1, 2, 1));  // member 3 holds 5 entries, following 2 in epoch 1
    m.hear(2, m.hb(10, 0, 1, 2, 1));
    auto reqs = m.transport->of<SyncRequest>();
    ASSERT_EQ(reqs.size(), 1u);
    ASSERT_EQ(reqs[0].first, 2u);
    ASSERT_EQ(reqs[0].second.from_seq, 3u);
    EXPECT_EQ(reqs[0].second.via_leader, 0u);
    m.transport->clear();
    m.hear(2, SyncReject{m.id, 3, RejectReason::Unservable, 0, reqs[0].second.nonce,
                         "leader cannot serve seq 3: decode failed: checksum mismatch at seq 3"});
    EXPECT_EQ(m.file->next_seq(), 3u);
    reqs = m.transport->of<SyncRequest>();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].first, 3u);
    EXPECT_EQ(reqs[0].second.from_seq, 3u);
    EXPECT_EQ(reqs[0].second.via_leader, 2u);
    EXPECT_EQ(reqs[0].second.via_epoch, 1u);
    m.transport->clear();
    // A response it did not ask for (another nonce) is dropped; the one it asked for is taken up to
    // what member 3 holds as the leader's (seq 5 is beyond it).
    SyncResponse got{m.id, 3, 0, reqs[0].second.nonce + 1, {}};
    for (uint64_t s = 3; s < 6; ++s) got.entries.push_back({s, Bytes::copy_from(std::string_view("from-3"))});
    got.epochs = EpochRanges{1, 5, {}};
    m.hear(3, got);
    EXPECT_EQ(m.file->next_seq(), 3u);
    got.nonce = reqs[0].second.nonce;
    m.hear(3, got);
    ASSERT_EQ(m.file->next_seq(), 5u);
    EXPECT_EQ(test::payload_text(m.file->read_range(4, 5).at(0)), "from-3");
    EXPECT_EQ(m.rt_->parts().metrics->member_fetch_total.load(), 1u);
    // It reports them held, and asks the leader for the rest at once.
    auto hbs = m.heartbeats_to(2);
    ASSERT_FALSE(hbs.empty());
    EXPECT_EQ(hbs.back().next_seq, 5u);
    reqs = m.transport->of<SyncRequest>();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().first, 2u);
    EXPECT_EQ(reqs.back().second.from_seq, 5u);
}

// A member asked for entries on behalf of a leader serves them only while it follows that leader in
// that epoch, from the log it verified, and nothing beyond it.
TEST(ReplicationConvergence, MemberServesOnlyWhatItVerifiedAgainstTheNamedLeader) {
    Member m(1);
    verify_against_leader(m);
    struct Row {
        uint64_t via_leader, via_epoch, from_seq;
        size_t served;  // 0: refused as not leader
    };
    for (const Row& r :
         std::vector<Row>{{2, 1, 0, 3}, {2, 1, 2, 1}, {2, 1, 3, 0}, {2, 2, 0, 0}, {4, 1, 0, 0}, {0, 0, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << r.via_leader << "/" << r.via_epoch << " from " << r.from_seq);
        m.transport->clear();
        SyncRequest rq{m.id, r.from_seq, 262144, 77, 0};
        rq.via_leader = r.via_leader;
        rq.via_epoch = r.via_epoch;
        m.hear(3, rq);
        auto resps = m.transport->of<SyncResponse>();
        auto rejects = m.transport->of<SyncReject>();
        if (r.served == 0) {
            EXPECT_TRUE(resps.empty());
            ASSERT_EQ(rejects.size(), 1u);
            EXPECT_EQ(rejects[0].second.reason, RejectReason::NotLeader);
            continue;
        }
        ASSERT_EQ(resps.size(), 1u);
        EXPECT_EQ(resps[0].first, 3u);
        EXPECT_EQ(resps[0].second.entries.size(), r.served);
        EXPECT_EQ(resps[0].second.first_seq, r.from_seq);
        ASSERT_TRUE(resps[0].second.epochs);
        EXPECT_EQ(resps[0].second.epochs->leader_epoch, 1u);
        EXPECT_EQ(resps[0].second.epochs->next_seq, 3u);
    }
}

// A heap-only member's divergent tail goes to a quarantine channel in memory, readable from its
// runtime, before the log is cut and caught up.
TEST(ReplicationConvergence, HeapOnlyMemberKeepsItsDivergentTailInMemory) {
    Member m(1);
    for (const char* p : {"a", "b", "mine-2"})
        ASSERT_TRUE(
            m.file->append_replicated(std::vector<Bytes>{Bytes::copy_from(std::string_view(p))}, m.file->next_seq()));
    m.run(m.rt_->join());
    m.hear(2, m.hb(4, 0, 3, 2, 3));
    m.tick();
    auto reqs = m.transport->of<SyncRequest>();
    ASSERT_EQ(reqs.size(), 1u);
    ASSERT_EQ(reqs[0].second.from_seq, 2u);
    // The leader's entries were all written under epochs this member's (unlabelled, epoch 0) are not.
    SyncResponse r{m.id, 2, 0, reqs[0].second.nonce, {{2, Bytes::copy_from(std::string_view("theirs-2"))}}};
    r.epochs = EpochRanges{3, 4, {{0, 1}, {2, 3}}};
    m.hear(2, r);
    EXPECT_EQ(m.rt_->diverged_at(), 2u);
    EXPECT_EQ(m.file->next_seq(), 0u);
    const auto tails = m.rt_->quarantined();
    ASSERT_EQ(tails.size(), 1u);
    EXPECT_EQ(tails[0].name.rfind("00000000000000000000-00000000000000000003-", 0), 0u) << tails[0].name;
    std::vector<std::string> held;
    for (auto& ev : tails[0].file->read_range(0, 10)) held.push_back(test::payload_text(ev));
    EXPECT_EQ(held, (std::vector<std::string>{"a", "b", "mine-2"}));
}

// A member whose tail was written under an epoch the leader's log does not have repairs itself:
// the tail goes to quarantine (kept, readable as a RedEX channel), the log is cut where the epoch
// ranges agree and catches up; meanwhile it answers no vote.
TEST(ReplicationConvergence, DivergentMemberQuarantinesItsTailAndCatchesUp) {
    qel::test::TempDir dir("qel-conv");
    auto rt = test::small_runtime();
    auto opened = RedexFile::open_persistent(dir.path, "rep/div", test::persistent_config(), {rt->handle(), nullptr});
    ASSERT_TRUE(opened);
    auto file = *opened;
    const auto channel_dir = dir.path / "rep" / "div";
    {
        // Entries 0-2 of epoch 1 (on the leader too), 3-4 of epoch 2 (written alone, never acknowledged).
        auto labels = EntryEpochs::open(channel_dir / kEntryEpochsFile, 0);
        ASSERT_TRUE(labels);
        ASSERT_TRUE(labels->mark(0, 1));
        ASSERT_TRUE(labels->mark(3, 2));
        for (const char* p : {"a", "b", "c", "mine-3", "mine-4"}) ASSERT_TRUE(file->append(test::bytes_of(p)));
        ASSERT_TRUE(file->sync());
    }
    Member m(1, channel_dir / "epochs", {1, 2, 3}, file, channel_dir);
    m.run(m.rt_->join());
    const std::vector<EpochPair> leader_ranges = {{0, 1}, {3, 3}};
    auto answer = [&](uint64_t from_seq, std::vector<std::string> payloads) {
        auto reqs = m.transport->of<SyncRequest>();
        ASSERT_FALSE(reqs.empty());
        ASSERT_EQ(reqs.back().second.from_seq, from_seq);
        SyncResponse r{m.id, from_seq, 0, reqs.back().second.nonce, {}};
        for (size_t i = 0; i < payloads.size(); ++i)
            r.entries.push_back({from_seq + i, Bytes::copy_from(std::string_view(payloads[i]))});
        r.epochs = EpochRanges{3, 6, leader_ranges};
        m.transport->clear();
        m.hear(2, r);
    };
    m.hear(2, m.hb(6, 0, 3, 2, 3));
    m.tick();
    answer(4, {"theirs-4", "theirs-5"});
    EXPECT_EQ(m.rt_->diverged_at(), 4u);
    EXPECT_EQ(m.rt_->parts().metrics->diverged_total.load(), 1u);
    EXPECT_EQ(file->next_seq(), 3u);
    EXPECT_EQ(m.rt_->role(), ReplicationRole::Replica);
    m.ms(300);  // the leader not heard for 3 intervals: only the repair keeps it from voting
    EXPECT_FALSE(m.ask(3, 9, 9, 99)) << "a member unverified after a divergence voted";
    m.hear(2, m.hb(6, 0, 3, 2, 3));
    answer(2, {"c", "theirs-3", "theirs-4", "theirs-5"});
    EXPECT_TRUE(m.rt_->verified());
    ASSERT_EQ(file->next_seq(), 6u);
    std::vector<std::string> got;
    for (auto& ev : file->read_range(0, 6)) got.push_back(test::payload_text(ev));
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "theirs-3", "theirs-4", "theirs-5"}));
    EXPECT_EQ(m.rt_->entry_epochs(), leader_ranges);
    m.ms(300);  // leader silent again: the verified member votes
    EXPECT_TRUE(m.ask(3, 9, 9, 99));
    // The tail is in quarantine, readable as a channel of its own.
    const auto root = quarantine_root(channel_dir);
    EXPECT_EQ(root, dir.path / "rep" / "div.quarantine");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root)) names.push_back(e.path().filename().string());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("00000000000000000003-00000000000000000005-", 0), 0u) << names[0];
    auto q = RedexFile::open_persistent(root, names[0], test::persistent_config(), {rt->handle(), nullptr});
    ASSERT_TRUE(q);
    std::vector<std::string> held;
    for (auto& ev : (*q)->read_range(0, 10)) held.push_back(test::payload_text(ev));
    EXPECT_EQ(held, (std::vector<std::string>{"mine-3", "mine-4"}));
    // After a restart the labels and the cut log agree.
    auto again = EntryEpochs::open(channel_dir / kEntryEpochsFile, file->next_seq());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->pairs(), leader_ranges);
}

// A member whose `entry_epochs` record in the middle is damaged beyond one bit, and whose own tail
// (of an epoch it led alone) the leader lacks: the disagreement found at its last entry costs that
// tail only. The entries under the damaged record are kept and compared byte for byte with the
// leader's, and take its labels; they were not moved to quarantine with everything above them.
TEST(ReplicationConvergence, DivergenceAboveADamagedLabelCostsOnlyTheTail) {
    qel::test::TempDir dir("qel-conv");
    auto rt = test::small_runtime();
    auto opened = RedexFile::open_persistent(dir.path, "rep/mid", test::persistent_config(), {rt->handle(), nullptr});
    ASSERT_TRUE(opened);
    auto file = *opened;
    const auto channel_dir = dir.path / "rep" / "mid";
    const auto labels_path = channel_dir / kEntryEpochsFile;
    {
        // Entries 0-2 of epoch 1, 3-5 of epoch 2 (on the leader too), 6-7 of epoch 4 (written alone).
        auto labels = EntryEpochs::open(labels_path, 0);
        ASSERT_TRUE(labels);
        ASSERT_TRUE(labels->mark(0, 1));
        ASSERT_TRUE(labels->mark(3, 2));
        ASSERT_TRUE(labels->mark(6, 4));
        for (const char* p : {"a", "b", "c", "d", "e", "f", "mine-6", "mine-7"})
            ASSERT_TRUE(file->append(test::bytes_of(p)));
        ASSERT_TRUE(file->sync());
    }
    auto bytes = test::read_file(labels_path);
    ASSERT_EQ(bytes.size(), 3 * kEntryEpochRecordBytes);
    bytes[kEntryEpochRecordBytes + 1] ^= 0x30;
    bytes[kEntryEpochRecordBytes + 20] ^= 0x01;
    test::write_file(labels_path, bytes);
    ASSERT_EQ(EntryEpochs::open(labels_path, 8)->unvouched(), (std::vector<std::pair<uint64_t, uint64_t>>{{1, 6}}));

    const std::vector<std::string> leader = {"a", "b", "c", "d", "e", "f", "theirs-6", "theirs-7", "theirs-8"};
    const std::vector<EpochPair> leader_ranges = {{0, 1}, {3, 2}, {6, 5}};
    Member m(1, channel_dir / "epochs", {1, 2, 3}, file, channel_dir);
    m.run(m.rt_->join());
    auto answer = [&](uint64_t from_seq) {
        auto reqs = m.transport->of<SyncRequest>();
        ASSERT_FALSE(reqs.empty());
        ASSERT_EQ(reqs.back().second.from_seq, from_seq);
        SyncResponse r{m.id, from_seq, 0, reqs.back().second.nonce, {}};
        for (uint64_t s = from_seq; s < leader.size(); ++s)
            r.entries.push_back({s, Bytes::copy_from(std::string_view(leader[s]))});
        r.epochs = EpochRanges{5, 9, leader_ranges};
        m.transport->clear();
        m.hear(2, r);
    };
    m.hear(2, m.hb(9, 0, 5, 2, 5));
    m.tick();
    answer(7);  // its last entry is of epoch 4, the leader's of epoch 5
    EXPECT_EQ(m.rt_->diverged_at(), 7u);
    ASSERT_EQ(file->next_seq(), 6u) << "entries the leader holds went to quarantine";
    m.hear(2, m.hb(9, 0, 5, 2, 5));
    m.tick();
    answer(0);  // checked below the unvouched labels, 1-5 compared, 6-8 appended
    EXPECT_TRUE(m.rt_->verified());
    ASSERT_EQ(file->next_seq(), 9u);
    std::vector<std::string> got;
    for (auto& ev : file->read_range(0, 9)) got.push_back(test::payload_text(ev));
    EXPECT_EQ(got, leader);
    EXPECT_EQ(m.rt_->entry_epochs(), leader_ranges);
    std::vector<std::string> held;
    for (const auto& e : std::filesystem::directory_iterator(quarantine_root(channel_dir))) {
        auto q = RedexFile::open_persistent(quarantine_root(channel_dir), e.path().filename().string(),
                                            test::persistent_config(), {rt->handle(), nullptr});
        ASSERT_TRUE(q);
        for (auto& ev : (*q)->read_range(0, 10)) held.push_back(test::payload_text(ev));
    }
    EXPECT_EQ(held, (std::vector<std::string>{"mine-6", "mine-7"}));
}

// A member whose last `entry_epochs` record is damaged beyond one bit (whole: no torn append) cannot
// vouch for the labels of its entries past the record before it. It answers no vote, checks its log
// from below them and compares the rest byte for byte, a response at a time: the entries that match
// keep their place and take the leader's labels; only those from the first that differs go to
// quarantine. Then it follows, and votes, as before.
TEST(ReplicationConvergence, DamagedLastLabelIsCheckedByItsEntriesBytes) {
    struct Row {
        const char* what;
        std::vector<std::string> leader;  // the leader's log, seqs 0-5
        std::optional<uint64_t> parts_at;
    };
    const std::vector<Row> rows = {
        {"the leader's entries", {"a", "b", "c", "d", "e", "f"}, std::nullopt},
        {"a tail the leader lacks", {"a", "b", "c", "d", "theirs-4", "theirs-5"}, 4},
    };
    // Entries 0-2 of epoch 1, 3-4 of epoch 2; the leader of epoch 3 wrote seq 5.
    const std::vector<EpochPair> leader_ranges = {{0, 1}, {3, 2}, {5, 3}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        qel::test::TempDir dir("qel-conv");
        auto rt = test::small_runtime();
        auto opened =
            RedexFile::open_persistent(dir.path, "rep/lbl", test::persistent_config(), {rt->handle(), nullptr});
        ASSERT_TRUE(opened);
        auto file = *opened;
        const auto channel_dir = dir.path / "rep" / "lbl";
        const auto labels_path = channel_dir / kEntryEpochsFile;
        {
            auto labels = EntryEpochs::open(labels_path, 0);
            ASSERT_TRUE(labels);
            ASSERT_TRUE(labels->mark(0, 1));
            ASSERT_TRUE(labels->mark(3, 2));
            for (const char* p : {"a", "b", "c", "d", "e"}) ASSERT_TRUE(file->append(test::bytes_of(p)));
            ASSERT_TRUE(file->sync());
        }
        auto bytes = test::read_file(labels_path);
        ASSERT_EQ(bytes.size(), 2 * kEntryEpochRecordBytes);
        bytes[kEntryEpochRecordBytes + 1] ^= 0x30;
        bytes[kEntryEpochRecordBytes + 20] ^= 0x01;
        test::write_file(labels_path, bytes);
        EXPECT_EQ(EntryEpochs::open(labels_path, 5)->unvouched(), (std::vector<std::pair<uint64_t, uint64_t>>{{1, 5}}));

        Member m(1, channel_dir / "epochs", {1, 2, 3}, file, channel_dir);
        m.run(m.rt_->join());
        m.ms(300);
        EXPECT_FALSE(m.ask(3, 9, 9, 99)) << "voted with its last entry's epoch unknown";
        auto answer = [&](uint64_t from_seq, uint64_t count) {
            auto reqs = m.transport->of<SyncRequest>();
            ASSERT_FALSE(reqs.empty());
            ASSERT_EQ(reqs.back().second.from_seq, from_seq);
            SyncResponse r{m.id, from_seq, 0, reqs.back().second.nonce, {}};
            for (uint64_t s = from_seq; s < from_seq + count && s < row.leader.size(); ++s)
                r.entries.push_back({s, Bytes::copy_from(std::string_view(row.leader[s]))});
            r.epochs = EpochRanges{3, 6, leader_ranges};
            m.transport->clear();
            m.hear(2, r);
        };
        m.hear(2, m.hb(6, 0, 3, 2, 3));
        m.tick();
        answer(0, 3);  // checked at seq 0 (below the unvouched labels); 1-2 compared
        EXPECT_FALSE(m.rt_->verified());
        answer(2, 6);  // checked at seq 2; 3-4 compared
        if (row.parts_at) {
            EXPECT_EQ(m.rt_->diverged_at(), *row.parts_at);
            EXPECT_EQ(file->next_seq(), *row.parts_at);
            m.hear(2, m.hb(6, 0, 3, 2, 3));
            m.tick();
            answer(*row.parts_at - 1, 6);
        }
        if (!row.parts_at) {
            EXPECT_FALSE(m.rt_->diverged_at()) << "parted from the leader's own entries";
        }
        EXPECT_TRUE(m.rt_->verified());
        ASSERT_EQ(file->next_seq(), 6u);
        std::vector<std::string> got;
        for (auto& ev : file->read_range(0, 6)) got.push_back(test::payload_text(ev));
        EXPECT_EQ(got, row.leader);
        EXPECT_EQ(m.rt_->entry_epochs(), leader_ranges);
        auto again = EntryEpochs::open(labels_path, file->next_seq());
        ASSERT_TRUE(again);
        EXPECT_EQ(again->pairs(), leader_ranges);
        EXPECT_TRUE(again->unvouched().empty());
        // Only what differs is in quarantine.
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(quarantine_root(channel_dir), ec))
            names.push_back(e.path().filename().string());
        if (row.parts_at) {
            ASSERT_EQ(names.size(), 1u);
            EXPECT_EQ(names[0].rfind("00000000000000000004-00000000000000000005-", 0), 0u) << names[0];
        } else {
            EXPECT_TRUE(names.empty());
        }
        m.ms(300);  // leader silent: the checked member votes
        EXPECT_TRUE(m.ask(3, 9, 9, 99));
    }
}

TEST(ReplicationConvergence, QuarantineNames) {
    struct Row {
        uint64_t first, end, ms;
        const char* want;
    };
    for (const Row& r :
         std::vector<Row>{{3, 5, 1735400000000, "00000000000000000003-00000000000000000005-1735400000000"},
                          {0, 1, 0, "00000000000000000000-00000000000000000001-0"},
                          {UINT64_MAX - 1, UINT64_MAX, 7, "18446744073709551614-18446744073709551615-7"}})
        EXPECT_EQ(quarantine_name(r.first, r.end, r.ms), r.want);
    EXPECT_EQ(quarantine_root("/p/rep/kill"), std::filesystem::path("/p/rep/kill.quarantine"));
}

}  // namespace
}  // namespace qel::redex::replication
