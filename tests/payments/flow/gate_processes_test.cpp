// Two provider processes sharing one state file: this test's and a child serving a paid call through
// a gate of its own. A payment presented here while the child's call serves it waits for that call
// to end, never refused as redeemed: when the child answered (its answer stays in the child) it is
// served here once more, and presentations here during and after that run are given its answer; when
// the child was killed inside the tool, it is served here. The payment is settled and billed once either way.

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

std::vector<uint8_t> binding_of(const zere::EntityKeypair& who, const std::string& qid) {
    const auto b = invocation_binding_bytes(qid, "echo");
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
// quote it names, says "serving", and ends the call with the answer "first" once a line arrives.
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
    rt::block_on(rt->handle(), gate->finished("echo", qid, answer("first"))).value();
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
    engine::QuoteRecord record(const std::string& qid) {
        return load_store_file_now<engine::EngineState>(dir.path / "state.json")->quotes.at(qid);
    }
    test::ChildProcess server(const std::string& qid) {
        setenv(kServerDirEnv, dir.path.c_str(), 1);
        setenv(kServerQuoteEnv, qid.c_str(), 1);
        test::ChildProcess child("/proc/self/exe",
                                 {"--gtest_brief=1", "--gtest_filter=GateServerHelper.ServeFromEnvironment"},
                                 test::ChildPipes{true, true});
        unsetenv(kServerDirEnv);
        unsetenv(kServerQuoteEnv);
        return child;
    }
};

TEST_F(GateProcesses, PresentedWhileAnotherProcessServesItIsAnsweredWhenThatCallEnds) {
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "the child killed inside the tool" : "the child answers");
        const std::string qid = killed ? "q-killed" : "q-answered";
        put_billed(qid);
        const auto billed = record(qid).billing;
        auto child = server(qid);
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
    }
}

}  // namespace
}  // namespace qel::payments::flow::test_flow
