// The trigger engine: the firing table over a live workflow.

#include <gtest/gtest.h>

#include <limits>

#include "cortex/workflow/triggers.hpp"
#include "cortex_fixture.hpp"

namespace qel::cortex::test {
namespace {

constexpr auto kSubmit = TriggerActionKind::Submit;
constexpr auto kStart = TriggerActionKind::Start;

class CortexTriggers : public CortexTest {
protected:
    void SetUp() override {
        CortexTest::SetUp();
        auto w = WorkflowAdapter::open_blocking(redex, 1);
        ASSERT_TRUE(w.has_value());
        wf = *w;
    }
    // Applies a write and waits until the fold has it.
    void apply(Result<uint64_t, CortexAdapterError> r) {
        ASSERT_TRUE(r.has_value());
        ASSERT_TRUE(wf.wait_for_seq_blocking(*r).reached);
    }
    WorkflowAdapter wf;
};

TEST_F(CortexTriggers, AfterTaskWaitsForDoneAndDropsOnFailure) {
    TriggerEngine e(wf);
    apply(wf.submit(7));
    apply(wf.start(7));
    e.arm_after_task(7, kSubmit, 8);
    EXPECT_TRUE(e.on_task_change(7).empty());  // running: stays armed
    EXPECT_EQ(e.armed_count(), 1u);
    apply(wf.complete(7));
    EXPECT_EQ(e.on_task_change(7), (std::vector<TriggerAction>{{kSubmit, 8}}));
    EXPECT_EQ(e.armed_count(), 0u);

    apply(wf.submit(17));
    apply(wf.fail(17));
    e.arm_after_task(17, kSubmit, 18);
    EXPECT_TRUE(e.on_task_change(17).empty());  // failed: can never fire
    EXPECT_EQ(e.armed_count(), 0u);
}

TEST_F(CortexTriggers, AfterTerminalFiresForDoneAndFailed) {
    TriggerEngine e(wf);
    apply(wf.submit(1));
    apply(wf.submit(2));
    apply(wf.complete(1));
    apply(wf.fail(2));
    e.arm_after_terminal(1, kStart, 10);
    e.arm_after_terminal(2, kStart, 20);
    EXPECT_EQ(e.on_task_change(1), (std::vector<TriggerAction>{{kStart, 10}}));
    EXPECT_EQ(e.on_task_change(2), (std::vector<TriggerAction>{{kStart, 20}}));
}

TEST_F(CortexTriggers, IfResultTable) {
    struct Case {
        const char* name;
        std::optional<std::string> recorded;
        bool done;
        size_t fired;
        uint64_t armed_after;
    };
    const Case cases[] = {
        {"ok and done fires", "ok", true, 1, 0},
        {"other value dropped", "nope", true, 0, 0},
        {"no result dropped", std::nullopt, true, 0, 0},
        {"running stays armed", "ok", false, 0, 1},
        {"running stays armed without result", std::nullopt, false, 0, 1},
    };
    uint64_t id = 100;
    for (const Case& c : cases) {
        TriggerEngine e(wf);
        ++id;
        apply(wf.submit(id));
        apply(c.done ? wf.complete(id) : wf.start(id));
        e.arm_if_result(id, "verdict", "ok", kSubmit, id + 1000);
        if (c.recorded) e.record_result(id, "verdict", *c.recorded);
        EXPECT_EQ(e.on_task_change(id).size(), c.fired) << c.name;
        EXPECT_EQ(e.armed_count(), c.armed_after) << c.name;
    }
}

TEST_F(CortexTriggers, OnlyTheReadyTriggerFiresAndArmingEvaluatesNothing) {
    TriggerEngine e(wf);
    apply(wf.submit(7));
    apply(wf.complete(7));
    // Armed on a task that is done already: nothing fires until on_task_change.
    e.arm_after_terminal(7, kSubmit, 8);
    e.arm_if_result(7, "verdict", "ok", kStart, 9);
    e.record_result(7, "verdict", "ok");
    e.arm_after_task(70, kStart, 71);  // a task without record
    EXPECT_EQ(e.armed_count(), 3u);
    EXPECT_EQ(e.on_task_change(7), (std::vector<TriggerAction>{{kSubmit, 8}, {kStart, 9}}));

    // Without a record nothing fires and nothing is dropped; a task with no triggers changes nothing.
    EXPECT_TRUE(e.on_task_change(70).empty());
    EXPECT_TRUE(e.on_task_change(12345).empty());
    EXPECT_EQ(e.armed_count(), 1u);

    // Two triggers on one task: the first fires, the second (needing a result) stays.
    apply(wf.submit(30));
    apply(wf.start(30));
    e.arm_after_terminal(30, kStart, 31);
    e.arm_if_result(30, "k", "v", kSubmit, 32);
    apply(wf.wait(30));
    EXPECT_TRUE(e.on_task_change(30).empty());
    apply(wf.fail(30));
    EXPECT_EQ(e.on_task_change(30), (std::vector<TriggerAction>{{kStart, 31}}));
    EXPECT_EQ(e.armed_count(), 1u);  // task 70's; the IfResult on failed 30 was dropped
}

TEST_F(CortexTriggers, TicksFireInAscendingOrder) {
    TriggerEngine e(wf);
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    e.arm_at_tick(100, kStart, 1);
    e.arm_at_tick(50, kSubmit, 2);
    e.arm_at_tick(50, kStart, 3);
    e.arm_at_tick(kMax, kSubmit, 4);
    EXPECT_EQ(e.armed_count(), 4u);
    EXPECT_EQ(e.on_tick(60), (std::vector<TriggerAction>{{kSubmit, 2}, {kStart, 3}}));
    EXPECT_EQ(e.on_tick(100), (std::vector<TriggerAction>{{kStart, 1}}));
    EXPECT_TRUE(e.on_tick(kMax - 1).empty());
    EXPECT_EQ(e.on_tick(kMax), (std::vector<TriggerAction>{{kSubmit, 4}}));
    EXPECT_EQ(e.armed_count(), 0u);
}

}  // namespace
}  // namespace qel::cortex::test
