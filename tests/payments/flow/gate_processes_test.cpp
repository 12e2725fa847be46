// Two provider processes sharing one state file: this test's and a child serving a paid call through
// a gate of its own. A payment presented here while the child's call serves it waits for that call
// to end, never refused as redeemed: when the child answered (its answer stays in the child) it is
// served here once more, and presentations here during and after that run are given its answer; when
// the child was killed inside the tool, it is served here. The same when the child's record is compacted
// to its tombstone (newer billed calls past the count cap) before this process looks again. The payment
// is settled and billed once either way.

#include <iostream>

#include "base/hex.hpp"
#include "payments/flow/fixtures_flow.hpp"
#include "payments/flow/mcp_gate.hpp"
#include "payments/flow/wire.hpp"
#include "payments/store/store.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"

namespace qel::payments::flow::test_flow {
namespace {

constexpr const char* kServerDirEnv = "QEL_FLOW_TEST_GATE_DIR";
constexpr const char* kServerQuoteEnv = "QEL_FLOW_TEST_GATE_QUOTE";
constexpr const char* kServerBuryEnv = "QEL_FLOW_TEST_GATE_BURY";

std::vector<uint8_t> binding_of(const zere::EntityKeypair& who, const std::string& qid,
                                const std::string& tool = "echo") {
    const auto b = invocation_binding_bytes(qid, tool);
    auto s = who.sign({reinterpret_cast<const uint8_t*>(b.data()), b.size()});
    return {s.begin(), s.end()};
}

std::string body_of(const mcp::PaymentAdmissionResult& r) {
    const auto* a = std::get_if<mcp::PaidAnswer>(&r);
    return a ? std::string(a->body.begin(), a->body.end()) : std::string("<not an answer>");
}

// Whether the child says `word` on a line of its own (gtest's lines before it skipped).
bool says(test::ChildProcess& child, const std::string& word) {
    for (auto line = child.read_line(); line; line = child.read_line())
        if (*line == word) return true;
    return false;
}

mcp::PaidAnswer answer(std::string text) { return {std::nullopt, {text.begin(), text.end()}, std::nullopt}; }

// Run as a child: a provider process over the state in the folder the environment names; admits the
// quote it names, says "serving", and ends the call with the answer "first" once a line arrives. Told
// to bury it, the call's end and the compaction of its record to a tombstone are one step, so the other
// process never sees the whole record redeemed.
struct GateServerHelper : FlowFixture {};

TEST_F(GateServerHelper, ServeFromEnvironment) {
    const char* folder = std::getenv(kServerDirEnv);
    if (folder == nullptr) GTEST_SKIP() << "helper for the two-process gate test";
    const std::string qid = std::getenv(kServerQuoteEnv);
    auto c = engine_config();
    c.state_path = std::filesystem::path(folder) / "state.json";
    c.billing_log_path = std::filesystem::path(folder) / "billing.jsonl";
    auto gate = std::make_shared<EnginePaymentGate>(std::make_shared<engine::PaymentEngine>(rt->handle(), c));
    auto admitted = run(gate->admit("echo", qid, binding_of(*payer, qid)));
    ASSERT_TRUE(std::holds_alternative<std::monostate>(admitted));
    std::printf("serving\n");
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    if (std::getenv(kServerBuryEnv) != nullptr) {
        auto ended = rt::block_on(rt->handle(), update_store_file<engine::EngineState>(rt->handle(), c.state_path,
                                                                                       [&](engine::EngineState& s) {
            auto& r = s.quotes.at(qid);
            r.serving_owner.reset();
            r.redeemed = r.served = true;
            r.billing.reset();
                                  }));
        ASSERT_TRUE(ended.has_value() && ended->has_value());
    } else {
        rt::block_on(rt->handle(), gate->finished("echo", qid, answer("first"))).value();
    }
    std::printf("served\n");
    std::fflush(stdout);
}

struct GateProcesses : FlowFixture {
    std::shared_ptr<EnginePaymentGate> gate = std::make_shared<EnginePaymentGate>(make_engine());

    void put_billed(const std::string& qid) {
        auto s = load_store_file_now<engine::EngineState>(dir.path / "state.json");
        ASSERT_TRUE(s);
        engine::QuoteRecord r;
        r.capability = "echo";
        r.caller_hex = hex_encode(payer->entity_id());
        r.billing = billing::BillingEvent{};
        s->quotes[qid] = std::move(r);
        ASSERT_TRUE(save_store_file_now(dir.path / "state.json", *s));
    }
    // What the engine's compaction leaves of a done record: its billing event goes.
    void bury(const std::string& qid) {
        auto s = load_store_file_now<engine::EngineState>(dir.path / "state.json");
        ASSERT_TRUE(s);
        auto& r = s->quotes.at(qid);
        r.served = r.redeemed = r.billing_published = true;
        r.billing.reset();
        ASSERT_TRUE(save_store_file_now(dir.path / "state.json", *s));
    }
    engine::QuoteRecord record(const std::string& qid) {
        return load_store_file_now<engine::EngineState>(dir.path / "state.json")->quotes.at(qid);
    }
    test::ChildProcess server(const std::string& qid, bool bury) {
        setenv(kServerDirEnv, dir.path.c_str(), 1);
        setenv(kServerQuoteEnv, qid.c_str(), 1);
        if (bury) setenv(kServerBuryEnv, "1", 1);
        test::ChildProcess child("/proc/self/exe",
                                 {"--gtest_brief=1", "--gtest_filter=GateServerHelper.ServeFromEnvironment"},
                                 test::ChildPipes{true, true});
        unsetenv(kServerDirEnv);
        unsetenv(kServerQuoteEnv);
        unsetenv(kServerBuryEnv);
        return child;
    }
};

TEST_F(GateProcesses, PresentedWhileAnotherProcessServesItIsAnsweredWhenThatCallEnds) {
    enum class End { Answers, AnswersAndIsCompacted, Killed };
    const struct {
        End end;
        const char* qid;
        const char* what;
    } cases[] = {
        {End::Answers, "q-answered", "the child answers"},
        {End::AnswersAndIsCompacted, "q-buried", "the child answers and its record becomes a tombstone"},
        {End::Killed, "q-killed", "the child killed inside the tool"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool killed = c.end == End::Killed;
        const bool buried = c.end == End::AnswersAndIsCompacted;
        const std::string qid = c.qid;
        put_billed(qid);
        std::optional<billing::BillingEvent> billed;
        if (!buried) billed = record(qid).billing;
        auto child = server(qid, buried);
        ASSERT_TRUE(says(child, "serving"));
        auto second = rt::spawn(rt->handle(), gate->admit("echo", qid, binding_of(*payer, qid)));
        // Not refused: it waits while the child serves.
        EXPECT_TRUE(qel::test::nothing_within(std::chrono::milliseconds(300), [&] { return second.is_finished(); }));
        if (killed) {
            child.kill();
        } else {
            ASSERT_TRUE(child.write_line("end"));
            ASSERT_TRUE(says(child, "served"));
            ASSERT_TRUE(record(qid).redeemed);
            ASSERT_EQ(record(qid).is_tombstone(), buried);
        }
        auto admitted = second.join_blocking();
        ASSERT_TRUE(admitted);
        ASSERT_TRUE(std::holds_alternative<std::monostate>(*admitted))
            << (std::holds_alternative<mcp::PaymentRefusal>(*admitted)
                    ? std::get<mcp::PaymentRefusal>(*admitted).schematic.reason
                    : body_of(*admitted));
        // Presented again while it serves here (the quote already marked redeemed by the child when it
        // answered): waits for this run's answer.
        auto third = rt::spawn(rt->handle(), gate->admit("echo", qid, binding_of(*payer, qid)));
        EXPECT_TRUE(qel::test::nothing_within(std::chrono::milliseconds(100), [&] { return third.is_finished(); }));
        rt::block_on(rt->handle(), gate->finished("echo", qid, answer("second"))).value();
        auto waited = third.join_blocking();
        ASSERT_TRUE(waited);
        EXPECT_EQ(body_of(*waited), "second");
        // Presented again: this gate's kept answer, no third run.
        EXPECT_EQ(body_of(run(gate->admit("echo", qid, binding_of(*payer, qid)))), "second");
        const auto after = record(qid);
        EXPECT_TRUE(after.redeemed);
        EXPECT_FALSE(after.serving_owner);
        EXPECT_EQ(after.billing, billed);
        EXPECT_EQ(after.is_tombstone(), buried);
    }
}

// A payment a provider process served, its answer lost with that process (it exited, or was killed
// after serving), presented to this process afterwards: served once more here, not refused as
// redeemed (the payer would pay again), then given this run's kept answer; billed once.
TEST_F(GateProcesses, ServedByAProcessThatEndedIsServedOnceMoreHere) {
    const struct {
        const char* qid;
        bool kill;
        bool compacted;
        const char* what;
    } cases[] = {
        {"q-exited", false, false, "the child served and exited"},
        {"q-killed-after", true, false, "the child was killed after serving"},
        {"q-exited-buried", false, true, "the child served and exited, its record compacted since"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string qid = c.qid;
        put_billed(qid);
        const auto billed = record(qid).billing;
        auto child = server(qid, false);
        ASSERT_TRUE(says(child, "serving"));
        ASSERT_TRUE(child.write_line("end"));
        ASSERT_TRUE(says(child, "served"));
        if (c.kill)
            child.kill();
        else
            ASSERT_TRUE(child.wait_for(std::chrono::seconds(30)).has_value());
        if (c.compacted) bury(qid);
        ASSERT_TRUE(record(qid).redeemed);
        auto again = run(gate->admit("echo", qid, binding_of(*payer, qid)));
        ASSERT_TRUE(std::holds_alternative<std::monostate>(again))
            << (std::holds_alternative<mcp::PaymentRefusal>(again)
                    ? std::get<mcp::PaymentRefusal>(again).schematic.reason
                    : body_of(again));
        rt::block_on(rt->handle(), gate->finished("echo", qid, answer("second"))).value();
        EXPECT_EQ(body_of(run(gate->admit("echo", qid, binding_of(*payer, qid)))), "second");
        const auto after = record(qid);
        EXPECT_TRUE(after.redeemed);
        EXPECT_FALSE(after.serving_owner);
        if (!c.compacted) {
            EXPECT_EQ(after.billing, billed);
        }
    }
}

// A payment served here whose answer was lost, its record compacted to a tombstone by newer billed
// calls before the payer presents it again: given the kept answer, and still bound to its tool.
TEST_F(GateProcesses, ServedHereThenCompactedIsAnsweredFromTheKeptAnswer) {
    const std::string qid = "q-lost";
    put_billed(qid);
    ASSERT_TRUE(std::holds_alternative<std::monostate>(run(gate->admit("echo", qid, binding_of(*payer, qid)))));
    rt::block_on(rt->handle(), gate->finished("echo", qid, answer("kept"))).value();
    bury(qid);
    ASSERT_TRUE(record(qid).is_tombstone());
    EXPECT_EQ(body_of(run(gate->admit("echo", qid, binding_of(*payer, qid)))), "kept");
    auto other = run(gate->admit("other", qid, binding_of(*payer, qid, "other")));
    const auto* refused = std::get_if<mcp::PaymentRefusal>(&other);
    ASSERT_NE(refused, nullptr) << body_of(other);
    EXPECT_EQ(refused->schematic.reason, "wrong_tool_binding");
    EXPECT_FALSE(record(qid).serving_owner);
}

}  // namespace
}  // namespace qel::payments::flow::test_flow
