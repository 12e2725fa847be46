// Shard groups over a live workflow: fan-out order, the join's decision order, and a join that meets
// its own reduce submit before the fold has applied it.

#include <gtest/gtest.h>

#include "cortex/events.hpp"
#include "cortex/workflow/adapter.hpp"
#include "cortex_fixture.hpp"

namespace qel::cortex::test {
namespace {

using Kind = JoinOutcome::Kind;

class CortexShards : public CortexTest {
protected:
    void SetUp() override {
        CortexTest::SetUp();
        auto w = WorkflowAdapter::open_blocking(redex, 3);
        ASSERT_TRUE(w.has_value());
        wf = *w;
    }
    uint64_t apply(Result<uint64_t, CortexAdapterError> r) {
        EXPECT_TRUE(r.has_value());
        EXPECT_TRUE(wf.wait_for_seq_blocking(*r).reached);
        return *r;
    }
    JoinOutcome join(const ShardGroup& g) {
        auto r = wf.try_join(g);
        EXPECT_TRUE(r.has_value());
        return r.value_or(JoinOutcome{});
    }
    uint64_t next_seq() const { return wf.adapter()->file()->next_seq(); }
    WorkflowAdapter wf;
};

TEST_F(CortexShards, FanOutSubmitsEveryShardInOrder) {
    EXPECT_EQ(wf.fan_out(ShardGroup{{}, 9}).value(), 0u);
    EXPECT_EQ(next_seq(), 0u);  // nothing written
    const uint64_t last = apply(wf.fan_out(ShardGroup{{4, 5, 6}, 9}));
    EXPECT_EQ(last, 2u);
    for (uint64_t id : {4, 5, 6}) EXPECT_EQ(wf.get(id)->status, WorkflowStatus::Submitted);
    EXPECT_EQ(wf.get(9), std::nullopt);
    // Right after a fan-out the fold has not seen the shards yet or they are not done: pending.
    EXPECT_EQ(join(ShardGroup{{7, 8}, 9}).kind, Kind::Pending);
    wf.close();
    auto closed = wf.fan_out(ShardGroup{{1}, 2});
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().to_string(), "adapter closed");
}

TEST_F(CortexShards, DecisionOrder) {
    for (uint64_t id : {1, 2, 3}) apply(wf.submit(id));
    apply(wf.complete(1));
    apply(wf.fail(3));
    struct Case {
        const char* name;
        ShardGroup group;
        Kind kind;
        std::vector<uint64_t> failed;
    };
    const Case cases[] = {
        {"a shard still running", {{1, 2}, 90}, Kind::Pending, {}},
        {"a shard never submitted", {{1, 77}, 90}, Kind::Pending, {}},
        {"a failed shard, listed twice", {{3, 1, 3}, 90}, Kind::Failed, {3, 3}},
        {"known reduce beats failed shards", {{3}, 2}, Kind::AlreadySubmitted, {}},
    };
    for (const auto& c : cases) {
        const JoinOutcome out = join(c.group);
        EXPECT_EQ(out.kind, c.kind) << c.name;
        EXPECT_EQ(out.failed, c.failed) << c.name;
        EXPECT_EQ(out.seq, 0u) << c.name;
    }
    EXPECT_EQ(next_seq(), 5u);  // none of them wrote

    // Every shard done: the reduce is submitted; an empty group is ready at once.
    const JoinOutcome ready = join(ShardGroup{{1, 1}, 90});
    EXPECT_EQ(ready.kind, Kind::Submitted);
    EXPECT_EQ(ready.seq, 5u);
    apply(ready.seq);
    EXPECT_EQ(wf.get(90)->status, WorkflowStatus::Submitted);
    EXPECT_EQ(join(ShardGroup{{1, 1}, 90}).kind, Kind::AlreadySubmitted);
    EXPECT_EQ(join(ShardGroup{{}, 91}).kind, Kind::Submitted);
}

TEST_F(CortexShards, SecondJoinBeforeTheFoldDoesNotSubmitAgain) {
    apply(wf.submit(1));
    apply(wf.complete(1));
    const ShardGroup g{{1}, 9};
    JoinOutcome first, second;
    {
        // No runtime worker free, and an entry appended by other means ahead of the joins (so a write
        // does not fold its own record either): the reduce's submit stays unfolded between the joins.
        WorkersHeld held(*runtime, 2);
        const std::vector<uint8_t> other = encode_record(workflow::Event{workflow::Delete{500}}, 0x77, 0);
        ASSERT_TRUE(wf.adapter()->file()->append(other).has_value());
        first = join(g);
        second = join(g);
        EXPECT_EQ(wf.get(9), std::nullopt);  // still unfolded
    }
    EXPECT_EQ(first.kind, Kind::Submitted);
    EXPECT_EQ(second.kind, Kind::AlreadySubmitted);
    EXPECT_EQ(next_seq(), first.seq + 1);  // one submit record for the reduce
    apply(first.seq);
    EXPECT_EQ(join(g).kind, Kind::AlreadySubmitted);

    // Once the fold has consumed the submit the state answers again: a reduce deleted afterwards is
    // unknown and gets a new submit, as a join on the state alone would decide.
    apply(wf.remove(9));
    const JoinOutcome again = join(g);
    EXPECT_EQ(again.kind, Kind::Submitted);
    EXPECT_GT(again.seq, first.seq);
}

TEST_F(CortexShards, CopiesOfOneAdapterShareTheirPendingJoins) {
    apply(wf.submit(1));
    apply(wf.complete(1));
    const WorkflowAdapter copy = wf;
    WorkersHeld held(*runtime, 2);
    // An unfolded entry ahead, so the first join's submit is not folded by its write.
    const std::vector<uint8_t> ahead = encode_record(workflow::Event{workflow::Delete{500}}, 0x77, 0);
    ASSERT_TRUE(wf.adapter()->file()->append(ahead).has_value());
    EXPECT_EQ(join(ShardGroup{{1}, 9}).kind, Kind::Submitted);
    auto other = copy.try_join(ShardGroup{{1}, 9});
    ASSERT_TRUE(other);
    EXPECT_EQ(other->kind, Kind::AlreadySubmitted);
}

}  // namespace
}  // namespace qel::cortex::test
