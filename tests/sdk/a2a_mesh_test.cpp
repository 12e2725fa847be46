// A2A tasks between nodes on 127.0.0.1: B serves an executor, A and C submit, ask and cancel. Also the
// eviction ages on the nodes' manual clock, the refusals in the ack, and a runner that never got its
// first turn.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "runtime/sync.hpp"
#include "sdk/a2a/client.hpp"
#include "sdk/a2a/server.hpp"
#include "sdk/json_call.hpp"
#include "zere/rpc/client/zere_rpc.hpp"
#include "zere/rpc/rpc_fixture.hpp"

namespace qel::sdk::a2a {
namespace a2a_mesh_tests {

using namespace std::chrono_literals;
using Node = zere::rpc::test::Node;

// "r:<prompt>" for a prompt without "wait" or "throw"; "wait" waits for the cancel signal, "throw"
// throws.
rt::Task<TaskOutcome> execute(TaskBrief brief, std::shared_ptr<CancelSignal> signal) {
    if (brief.prompt == "throw") throw std::runtime_error("boom");
    if (brief.prompt == "wait") {
        co_await signal->wait_raised();
        co_return std::string("late");
    }
    if (brief.prompt == "fail") co_return std::unexpected(std::string("no luck"));
    co_return "r:" + brief.prompt;
}

class A2aMesh : public zere::rpc::test::RpcFixture {
protected:
    void SetUp() override {
        RpcFixture::SetUp();
        auto served = serve_a2a(b, execute);
        ASSERT_TRUE(served) << served.error();
        handle = std::move(*served);
    }
    void TearDown() override {
        handle = {};
        RpcFixture::TearDown();
    }
    TaskAck submit(const Node& from, TaskBrief brief) {
        auto ack = run(a2a_submit_task(from, b->node_id(), std::move(brief)));
        EXPECT_TRUE(ack) << ack.error().to_string();
        return ack ? *ack : TaskAck{};
    }
    std::optional<TaskRecord> status(const Node& from, const std::string& id) {
        auto r = run(a2a_task_status(from, b->node_id(), id));
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? *r : std::nullopt;
    }
    // The record once its state is terminal (bounded).
    std::optional<TaskRecord> settled(const Node& from, const std::string& id) {
        std::optional<TaskRecord> rec;
        EXPECT_TRUE(zere::node::test::eventually([&] {
            rec = status(from, id);
            return rec && !rec->state.in_flight();
        }));
        return rec;
    }
    A2aServeHandle handle;
};

TEST_F(A2aMesh, CompletionFailureAndPanic) {
    const TaskAck ack = submit(a, TaskBrief{"t1", "p1", {"ref"}, {"gpu"}});
    EXPECT_EQ(ack, (TaskAck{"t1", true, std::nullopt}));
    auto done = settled(a, "t1");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->state, TaskState::completed("r:p1"));
    EXPECT_EQ(done->brief.tags, std::vector<std::string>{"gpu"});
    // An identical re-submission: accepted, nothing run again, updated_at unchanged.
    EXPECT_TRUE(submit(a, TaskBrief{"t1", "p1", {"ref"}, {"gpu"}}).accepted);
    EXPECT_EQ(status(a, "t1")->updated_at, done->updated_at);
    // A completed task's cancel is false and leaves it completed.
    EXPECT_FALSE(*run(a2a_cancel_task(a, b->node_id(), "t1")));
    EXPECT_EQ(status(a, "t1")->state, TaskState::completed("r:p1"));

    submit(a, TaskBrief{"t2", "fail", {}, {}});
    EXPECT_EQ(settled(a, "t2")->state, TaskState::failed("no luck"));
    submit(a, TaskBrief{"t3", "throw", {}, {}});
    EXPECT_EQ(settled(a, "t3")->state, TaskState::failed("executor panicked"));
    EXPECT_FALSE(status(a, "never"));
    EXPECT_FALSE(*run(a2a_cancel_task(a, b->node_id(), "never")));
}

TEST_F(A2aMesh, CancelAndSubmitters) {
    EXPECT_TRUE(submit(a, TaskBrief{"same", "wait", {}, {}}).accepted);
    EXPECT_TRUE(submit(c, TaskBrief{"same", "p", {}, {}}).accepted);  // another submitter: its own task
    EXPECT_EQ(settled(c, "same")->state, TaskState::completed("r:p"));
    EXPECT_TRUE(status(a, "same")->state.in_flight());
    EXPECT_TRUE(*run(a2a_cancel_task(a, b->node_id(), "same")));
    EXPECT_EQ(settled(a, "same")->state, TaskState{TaskState::Kind::Cancelled});
    EXPECT_FALSE(*run(a2a_cancel_task(a, b->node_id(), "same")));
    EXPECT_EQ(status(c, "same")->state, TaskState::completed("r:p"));

    // A different brief under a known id, the id holding a quote: refused, the id escaped.
    submit(a, TaskBrief{"q\"1", "p", {}, {}});
    const TaskAck conflict = submit(a, TaskBrief{"q\"1", "other", {}, {}});
    EXPECT_FALSE(conflict.accepted);
    EXPECT_EQ(conflict.task_id, "");
    EXPECT_EQ(conflict.reason, conflicting_brief_reason("q\"1"));
    EXPECT_NE(conflict.reason->find(R"("q\"1")"), std::string::npos);
}

TEST_F(A2aMesh, EvictionAgeAndRefusedPayloads) {
    submit(a, TaskBrief{"old", "p", {}, {}});
    const auto done = settled(a, "old");
    ASSERT_TRUE(done);
    clock->set_wall_ns((done->updated_at + 3600) * 1'000'000'000ULL);
    submit(c, TaskBrief{"other", "p", {}, {}});  // any submission sweeps: 3600 s old stays
    EXPECT_TRUE(status(a, "old"));
    clock->set_wall_ns((done->updated_at + 3601) * 1'000'000'000ULL);
    submit(c, TaskBrief{"other2", "p", {}, {}});
    EXPECT_FALSE(status(a, "old"));  // 3601 s: removed

    // A payload of [] (no document at all) is refused in the ack.
    auto rpc = zere::rpc::ZereRpc::for_node(*a);
    auto raw = run(rpc.call(b->node_id(), std::string(kTaskService), Bytes::copy_from("[]")));
    ASSERT_TRUE(raw);
    auto inner = json_decode<std::vector<uint8_t>>(raw->body.span());
    ASSERT_TRUE(inner);
    auto ack = parse_ack(std::string(inner->begin(), inner->end()));
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, (TaskAck{"", false, "a2a decode error: EOF while parsing a value at line 1 column 0"}));
}

TEST(A2aRunner, DroppedBeforeItsFirstTurnRecordsAnOutcome) {
    auto runtime = *rt::Runtime::create({});
    auto clock = std::make_shared<rt::ManualClock>();
    auto table = std::make_shared<TaskTable>(clock);
    auto exec = std::make_shared<const TaskExecutor>(execute);
    const rt::RuntimeHandle handle = runtime->handle();
    runtime->shutdown();  // the runner is dropped unstarted
    const std::string brief = to_json(TaskBrief{"t", "p", {}, {}});
    A2aServer::serve_task(table, exec, handle, 7, json_encode(std::vector<uint8_t>(brief.begin(), brief.end()), false));
    auto rec = table->record(TaskKey{7, "t"});
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->state, TaskState::failed("executor panicked"));  // not Accepted for ever
}

TEST(A2aRunner, OneSubmitterHoldsAtMost1024TasksInFlight) {
    auto runtime = *rt::Runtime::create({});
    auto table = std::make_shared<TaskTable>(std::make_shared<rt::ManualClock>());
    auto exec = std::make_shared<const TaskExecutor>(execute);
    auto submit = [&](uint64_t caller, int i) {
        const std::string brief = to_json(TaskBrief{std::to_string(i), "wait", {}, {}});
        const auto payload =
            A2aServer::serve_task(table, exec, runtime->handle(), caller,
                                  json_encode(std::vector<uint8_t>(brief.begin(), brief.end()), false));
        auto inner = json_decode<std::vector<uint8_t>>(payload);
        return *parse_ack(std::string(inner->begin(), inner->end()));
    };
    for (int i = 0; i < 1024; ++i) ASSERT_TRUE(submit(1, i).accepted) << i;
    EXPECT_EQ(submit(1, 1024), (TaskAck{"", false, "too many tasks in flight for this submitter (the limit is 1024)"}));
    EXPECT_TRUE(submit(2, 1024).accepted);  // another submitter is not held back
    EXPECT_TRUE(submit(1, 5).accepted);     // a known task is still answered
    runtime->shutdown();
}

// Ended records are capped in count, not only aged out after an hour: a submitter's own oldest goes
// to make room for its new task, a full table gives up the oldest ended record of anyone, and when
// every entry is in flight a new task is refused (a known one is still answered).
TEST(A2aRunner, EndedRecordsAreCappedPerSubmitterAndInAll) {
    auto runtime = *rt::Runtime::create({});
    auto clock = std::make_shared<rt::ManualClock>();
    auto exec = std::make_shared<const TaskExecutor>(execute);
    auto submit = [&](const std::shared_ptr<TaskTable>& table, uint64_t caller, const std::string& id,
                      const std::string& prompt) {
        const std::string brief = to_json(TaskBrief{id, prompt, {}, {}});
        const auto payload =
            A2aServer::serve_task(table, exec, runtime->handle(), caller,
                                  json_encode(std::vector<uint8_t>(brief.begin(), brief.end()), false));
        auto inner = json_decode<std::vector<uint8_t>>(payload);
        return *parse_ack(std::string(inner->begin(), inner->end()));
    };
    // One task run to its end, one second after the one before.
    auto ended = [&](const std::shared_ptr<TaskTable>& table, uint64_t caller, const std::string& id) {
        clock->advance(std::chrono::seconds(1));
        EXPECT_TRUE(submit(table, caller, id, "p").accepted) << id;
        EXPECT_TRUE(zere::node::test::eventually([&] {
            auto rec = table->record(TaskKey{caller, id});
            return rec && !rec->state.in_flight();
        })) << id;
    };
    auto held = [&](const std::shared_ptr<TaskTable>& table, uint64_t caller, const std::string& id) {
        return table->record(TaskKey{caller, id}).has_value();
    };

    auto table = std::make_shared<TaskTable>(clock, TaskTableLimits{1024, 3, 8});
    for (const char* id : {"t0", "t1", "t2", "t3"}) ended(table, 1, id);
    EXPECT_FALSE(held(table, 1, "t0"));  // its own oldest made room
    EXPECT_TRUE(held(table, 1, "t1") && held(table, 1, "t3"));
    for (const char* id : {"u0", "u1", "u2"}) ended(table, 2, id);
    for (const char* id : {"v0", "v1"}) ended(table, 3, id);
    EXPECT_EQ(table->size(), 8u);
    EXPECT_EQ(table->evicted_ended(), 1u);
    ended(table, 3, "v2");  // full: the oldest ended record of anyone goes
    EXPECT_FALSE(held(table, 1, "t1"));
    EXPECT_TRUE(held(table, 1, "t2") && held(table, 2, "u0") && held(table, 3, "v2"));
    EXPECT_EQ(table->size(), 8u);
    EXPECT_EQ(table->evicted_ended(), 2u);
    ended(table, 1, "t0");  // an evicted id runs afresh
    EXPECT_EQ(table->record(TaskKey{1, "t0"})->state, TaskState::completed("r:p"));

    auto busy = std::make_shared<TaskTable>(clock, TaskTableLimits{1024, 1024, 2});
    EXPECT_TRUE(submit(busy, 1, "w0", "wait").accepted);
    EXPECT_TRUE(submit(busy, 2, "w1", "wait").accepted);
    EXPECT_EQ(submit(busy, 3, "w2", "wait"), (TaskAck{"", false, "too many tasks on this node"}));
    EXPECT_EQ(busy->refused_full(), 1u);
    EXPECT_TRUE(submit(busy, 1, "w0", "wait").accepted);  // a known task is still answered
    runtime->shutdown();
}

// The bytes briefs hold are bounded per submitter and in all: ended records make room oldest first,
// work still in flight never does, and what does not fit is refused with its reason (and counted).
TEST(A2aRunner, BriefBytesAreBoundedPerSubmitterAndInAll) {
    auto runtime = *rt::Runtime::create({});
    auto clock = std::make_shared<rt::ManualClock>();
    auto exec = std::make_shared<const TaskExecutor>(execute);
    // Each brief below holds 2 (id) + 98 (prompt and a tag) = 100 bytes.
    auto brief = [](const std::string& id, const std::string& kind) {
        return TaskBrief{id, kind, {}, {std::string(98 - kind.size(), '.')}};
    };
    auto submit = [&](const std::shared_ptr<TaskTable>& table, uint64_t caller, const TaskBrief& b) {
        const std::string text = to_json(b);
        const auto payload = A2aServer::serve_task(table, exec, runtime->handle(), caller,
                                                   json_encode(std::vector<uint8_t>(text.begin(), text.end()), false));
        auto inner = json_decode<std::vector<uint8_t>>(payload);
        return *parse_ack(std::string(inner->begin(), inner->end()));
    };
    auto refused = [](const char* reason) { return TaskAck{"", false, std::string(reason)}; };
    EXPECT_EQ(brief_bytes(brief("w0", "wait")), 100u);
    auto table = std::make_shared<TaskTable>(clock, TaskTableLimits{1024, 1024, 16384, 250, 450});
    EXPECT_EQ(submit(table, 1, TaskBrief{"big", std::string(300, 'x'), {}, {}}),
              refused("task brief too large for this node: 303 bytes, above its limit of 250 bytes"));
    EXPECT_TRUE(submit(table, 1, brief("w0", "wait")).accepted);
    EXPECT_TRUE(submit(table, 1, brief("w1", "wait")).accepted);
    EXPECT_EQ(submit(table, 1, brief("w2", "wait")),
              refused("too many task bytes held for this submitter: 200 held in tasks in flight, 100 "
                      "more would pass the limit of 250 bytes per submitter; wait "
                      "for a task to end"));
    EXPECT_TRUE(submit(table, 1, brief("w0", "wait")).accepted);  // a known task is still answered
    EXPECT_TRUE(submit(table, 2, brief("w0", "wait")).accepted);  // another submitter is not held back
    // Ended records of submitter 3 fill the node's bytes; each new one makes room by its own oldest.
    auto ended = [&](uint64_t caller, const std::string& id) {
        clock->advance(std::chrono::seconds(1));
        EXPECT_TRUE(submit(table, caller, brief(id, "p")).accepted) << id;
        EXPECT_TRUE(zere::node::test::eventually([&] {
            auto rec = table->record(TaskKey{caller, id});
            return rec && !rec->state.in_flight();
        })) << id;
    };
    ended(3, "e0");
    ended(3, "e1");
    EXPECT_FALSE(table->record(TaskKey{3, "e0"}));  // 300 + 100 > 450: the node's oldest ended record went
    ended(3, "e2");
    EXPECT_FALSE(table->record(TaskKey{3, "e1"}));
    EXPECT_TRUE(table->record(TaskKey{3, "e2"}));
    // In flight everywhere: nothing can make room.
    EXPECT_TRUE(submit(table, 4, brief("w0", "wait")).accepted);  // e2 made room
    EXPECT_FALSE(table->record(TaskKey{3, "e2"}));
    EXPECT_EQ(submit(table, 5, brief("w0", "wait")),
              refused("too many task bytes on this node: 400 held in tasks in flight, 100 more would "
                      "pass the node's limit of 450 bytes; wait for a task to end"));
    EXPECT_EQ(table->refused_bytes(), 3u);
    EXPECT_EQ(table->evicted_ended(), 3u);
    runtime->shutdown();
}

// Ill-formed UTF-8 in a brief is refused with the reader's text, and names no task in a status query.
TEST(A2aRunner, IllFormedUtf8IsRefused) {
    auto runtime = *rt::Runtime::create({});
    auto table = std::make_shared<TaskTable>(std::make_shared<rt::ManualClock>());
    auto exec = std::make_shared<const TaskExecutor>(execute);
    auto bytes = [](std::string_view text) {
        return json_encode(std::vector<uint8_t>(text.begin(), text.end()), false);
    };
    auto answer = [](const std::vector<uint8_t>& payload) {
        auto inner = json_decode<std::vector<uint8_t>>(payload);
        return std::string(inner->begin(), inner->end());
    };
    for (std::string_view brief :
         {std::string_view("{\"task_id\":\"a\xff\",\"prompt\":\"p\",\"context_refs\":[],\"tags\":[]}"),
          std::string_view("{\"task_id\":\"b\",\"prompt\":\"p\xc3\",\"context_refs\":[],\"tags\":[]}"),
          std::string_view("{\"task_id\":\"c\",\"prompt\":\"p\",\"context_refs\":[\"\xed\xa0\x80\"],\"tags\":[]}")}) {
        auto ack = parse_ack(answer(A2aServer::serve_task(table, exec, runtime->handle(), 1, bytes(brief))));
        ASSERT_TRUE(ack);
        EXPECT_FALSE(ack->accepted);
        ASSERT_TRUE(ack->reason);
        EXPECT_EQ(ack->reason->rfind("a2a decode error: ", 0), 0u) << *ack->reason;
    }
    EXPECT_EQ(table->size(), 0u);
    EXPECT_FALSE(parse_brief("{\"task_id\":\"a\xff\",\"prompt\":\"p\",\"context_refs\":[],\"tags\":[]}"));
    EXPECT_EQ(answer(A2aServer::serve_status(*table, 1, bytes("\"a\xff\""))), "null");
    runtime->shutdown();
}

// Cancel only raises the signal: the task stays in flight, and a second cancel answers true again,
// until the runner records Cancelled. The runtime's one worker is held busy while both cancels land,
// so the runner cannot record anything in between; an executor that would complete at once ("p") is
// cancelled as surely as one that waits for the signal.
TEST(A2aRunner, CancelTwiceAnswersTrueUntilTheRunnerRecordsCancelled) {
    for (const std::string prompt : {"wait", "p"}) {
        SCOPED_TRACE(prompt);
        rt::RuntimeOptions opts;
        opts.worker_threads = 1;
        auto runtime = *rt::Runtime::create(opts);
        auto table = std::make_shared<TaskTable>(std::make_shared<rt::ManualClock>());
        auto exec = std::make_shared<const TaskExecutor>(execute);
        std::promise<void> busy, release;
        auto released = release.get_future().share();
        rt::spawn(runtime->handle(), [](std::promise<void>& busy, std::shared_future<void> released) -> rt::Task<void> {
            busy.set_value();
            released.wait();  // holds the only worker
            co_return;
        }(busy, released));
        busy.get_future().wait();

        auto bytes = [](const std::string& text) {
            return json_encode(std::vector<uint8_t>(text.begin(), text.end()), false);
        };
        auto answer = [](const std::vector<uint8_t>& payload) {
            auto inner = json_decode<std::vector<uint8_t>>(payload);
            return inner ? std::string(inner->begin(), inner->end()) : std::string("undecodable");
        };
        A2aServer::serve_task(table, exec, runtime->handle(), 7, bytes(to_json(TaskBrief{"t", prompt, {}, {}})));
        const TaskKey key{7, "t"};
        EXPECT_EQ(table->record(key)->state, TaskState{TaskState::Kind::Accepted});
        EXPECT_EQ(answer(A2aServer::serve_cancel(*table, 7, bytes("\"t\""))), "true");
        EXPECT_TRUE(table->record(key)->state.in_flight());
        EXPECT_EQ(answer(A2aServer::serve_cancel(*table, 7, bytes("\"t\""))), "true");
        EXPECT_EQ(answer(A2aServer::serve_cancel(*table, 8, bytes("\"t\""))), "false");  // not this caller's

        release.set_value();
        EXPECT_TRUE(zere::node::test::eventually([&] { return !table->record(key)->state.in_flight(); }));
        EXPECT_EQ(table->record(key)->state, TaskState{TaskState::Kind::Cancelled});
        EXPECT_EQ(answer(A2aServer::serve_cancel(*table, 7, bytes("\"t\""))), "false");
        runtime->shutdown();
    }
}

}  // namespace a2a_mesh_tests
}  // namespace qel::sdk::a2a
