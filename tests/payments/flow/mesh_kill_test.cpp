// Payments over the mesh with either side killed outright. The provider (a payment engine settling
// through the node stub facilitator on eip155:8453) and the payer (PayerFlowEngine with a wallet
// signing in node) run as processes of their own (tests/helpers/payment_node.cpp) on 127.0.0.1; what
// survives a kill is what each keeps on disk: the provider's state and billing log, the payer's spend
// file, the stub's ledger. Afterwards every acknowledged payment is checked: one transfer per
// authorization, one billing line, one reservation, no second quote.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "payments/billing/log.hpp"
#include "payments/engine/state.hpp"
#include "payments/facilitator/stub_process.hpp"
#include "payments/flow/documents.hpp"
#include "payments/spend/policy_file.hpp"
#include "payments/store/store.hpp"
#include "runtime/node_clock.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"

namespace qel::payments::flow {
namespace mesh_kill_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One payment_node process and what it said about itself.
struct PaymentNode {
    test::ChildProcess child;
    std::string addr, key;
    uint64_t id = 0;

    ::testing::AssertionResult start(const std::vector<std::string>& args) {
        std::vector<std::string> all{hex_encode(zere::node::test::test_psk())};
        all.insert(all.end(), args.begin(), args.end());
        child = test::ChildProcess(QEL_PAYMENT_NODE, all, {true, true});
        auto hello = child.read_line(30s);
        if (!hello || !hello->starts_with("node "))
            return ::testing::AssertionFailure() << "payment_node said " << hello.value_or("<nothing>");
        std::istringstream in(hello->substr(5));
        in >> addr >> key >> id;
        return ::testing::AssertionSuccess();
    }
    std::string say(const std::string& line, std::chrono::milliseconds bound = 60s) {
        if (!child.write_line(line)) return "error gone";
        return child.read_line(bound).value_or("error silent");
    }
    void kill() {
        child.kill();
        (void)child.wait_for(5s);
    }
    ~PaymentNode() {
        if (!child.started()) return;
        child.close_input();
        if (!child.wait_for(5s)) kill();
    }
};

struct MeshKill : ::testing::Test {
    test::TempDir dir{"qel-flow-mesh-kill"};
    fs::path provider_dir = dir.path / "provider";
    fs::path payer_dir = dir.path / "payer";
    test::StubFacilitatorProcess stub;

    void start_stub(std::vector<std::string> options = {}) {
        fs::create_directories(dir.path / "ledger");
        fs::create_directories(provider_dir);
        fs::create_directories(payer_dir);
        options.insert(options.begin(), {"--network", "eip155:8453"});
        std::string error;
        ASSERT_TRUE(stub.start(dir.path / "ledger", options, error)) << error;
        SpendPolicyFile allow;
        allow.defaults.allowed_networks = {"eip155:8453"};
        ASSERT_TRUE(save_store_file_now(payer_dir / "spend.json", allow));
    }

    std::unique_ptr<PaymentNode> provider(bool park = false, bool chain = false, std::vector<std::string> more = {},
                                          bool dev = false) {
        auto p = std::make_unique<PaymentNode>();
        std::vector<std::string> args{"provider", provider_dir.string(), dev ? "dev" : stub.base_url()};
        if (park) args.push_back("--park-after-settle");
        if (chain) args.insert(args.end(), {"--chain-rpc-url", stub.base_url() + "/rpc"});
        args.insert(args.end(), more.begin(), more.end());
        EXPECT_TRUE(p->start(args));
        return p;
    }
    // A payer process connected to `to`; both nodes started.
    // `second_device`: the payer's identity on a node of its own (see payment_node.cpp).
    // `more`: further payer options (--seed, --dev); `in`: its folder (payer_dir unless given).
    std::unique_ptr<PaymentNode> payer(PaymentNode& to, bool production = false, bool second_device = false,
                                       std::vector<std::string> more = {}, const fs::path& in = {}) {
        auto y = std::make_unique<PaymentNode>();
        std::vector<std::string> args{"payer", in.empty() ? payer_dir.string() : in.string()};
        if (production) args.push_back("--production");
        if (second_device) args.push_back("--second-device");
        args.insert(args.end(), more.begin(), more.end());
        EXPECT_TRUE(y->start(args));
        // The new node answers; the provider, started or not, dials it.
        EXPECT_EQ(y->say("accept " + std::to_string(to.id)), "ok");
        EXPECT_EQ(to.say("connect " + y->addr + " " + y->key + " " + std::to_string(y->id)), "ok");
        EXPECT_EQ(y->say("accepted"), "ok");
        EXPECT_EQ(y->say("start"), "ok");
        if (!started_.contains(to.child.pid())) {
            EXPECT_EQ(to.say("start"), "ok");
            started_.insert(to.child.pid());
        }
        return y;
    }

    // One run, repeated while the provider reports another attempt in flight (its stale window is 1 s).
    static std::string pay_until_final(PaymentNode& y, uint64_t provider_id) {
        std::string r;
        for (int i = 0; i < 40; ++i) {
            r = y.say("pay " + std::to_string(provider_id));
            if (!r.starts_with("ok unavailable 1 another attempt")) break;
            std::this_thread::sleep_for(250ms);  // paces the asks while the provider comes back (40 at most)
        }
        return r;
    }

    // A payer pays through `p` (started with --park-after-settle); both are killed once the facilitator
    // has answered the settle, before the provider records anything of it.
    ::testing::AssertionResult pay_and_kill_after_settle(PaymentNode& p) {
        auto y = payer(p);
        if (!y->child.write_line("pay " + std::to_string(p.id))) return ::testing::AssertionFailure() << "payer gone";
        const std::string said = p.child.read_line(60s).value_or("<nothing>");
        p.kill();
        y->kill();
        if (said != "settled") return ::testing::AssertionFailure() << "provider said " << said;
        return ::testing::AssertionSuccess();
    }

    SpendPolicyFile spend() { return load_store_file_now<SpendPolicyFile>(payer_dir / "spend.json").value(); }
    int billing_lines(const std::string& quote_id) {
        auto events = billing::BillingLog::read_events_now(provider_dir / "billing.jsonl");
        EXPECT_TRUE(events);
        int n = 0;
        for (const auto& e : events.value_or(std::vector<billing::BillingEvent>{})) n += e.quote_id == quote_id;
        return n;
    }
    bool wait_for(const std::function<bool()>& pred) { return zere::node::test::eventually(pred, 60s); }
    // `invoke` asked until the payer's gateway finds the provider (its announcement is in): that answer.
    // A restarted provider's new life is taken once its signed announcement reaches the payer; until
    // then the payer still holds the old life failed and the describe before the call says no provider
    // is reachable, at once and before anything is paid or run: asked again.
    std::string invoke_until_found(PaymentNode& y, const std::string& invoke) {
        std::string r;
        EXPECT_TRUE(wait_for([&] {
            r = y.say(invoke);
            return r.find(R"("status":"not_found")") == std::string::npos &&
                   r.find("no reachable provider") == std::string::npos;
        })) << r;
        return r;
    }
    // Killed at once in the even rounds, `step` a round into the answer delay in the odd ones.
    static void kill_point(int round, std::chrono::milliseconds step) {
        if (round % 2 == 1) std::this_thread::sleep_for(step * round);  // kill point
    }

    std::set<pid_t> started_;
};

// "ok paid <quote id> <billing id>" -> {quote id, billing id}.
std::pair<std::string, std::string> paid(const std::string& r) {
    std::istringstream in(r);
    std::string ok, word, quote_id, billing_id;
    in >> ok >> word >> quote_id >> billing_id;
    EXPECT_EQ(ok + " " + word, "ok paid") << r;
    return {quote_id, billing_id};
}

// The provider dies after the facilitator moved the money and answered, before anything of that
// answer was recorded; the payer dies waiting for its pay answer. Restarted on their files, the
// payer re-presents the held payment and is served once: one transfer, one billing line, one
// reservation, and no quote is asked for again.
TEST_F(MeshKill, ProviderKilledAfterSettleAnswered) {
    start_stub();
    auto p1 = provider(true);
    const uint64_t provider_id = p1->id;
    ASSERT_TRUE(pay_and_kill_after_settle(*p1));
    ASSERT_EQ(stub.transfers(), 1);
    const auto held = spend();
    ASSERT_EQ(held.reservations.size(), 1u);
    const std::string quote_id = held.reservations.begin()->first;
    ASSERT_TRUE(held.reservations.begin()->second.payload_b64.has_value());

    auto p2 = provider();
    ASSERT_EQ(p2->id, provider_id);
    auto y2 = payer(*p2);
    const auto [paid_quote, billing_id] = paid(pay_until_final(*y2, provider_id));
    EXPECT_EQ(paid_quote, quote_id);
    EXPECT_NE(billing_id, "-");
    EXPECT_EQ(p2->say("quotes"), "ok 0");
    EXPECT_EQ(stub.transfers(), 1);
    EXPECT_EQ(billing_lines(quote_id), 1);
    const auto after = spend();
    ASSERT_EQ(after.reservations.size(), 1u);
    EXPECT_EQ(after.reservations.begin()->first, quote_id);
    EXPECT_FALSE(after.reservations.begin()->second.payload_b64.has_value());
}

// The payer dies after sending its payment; the provider serves it meanwhile and the answer is lost.
// The payer's next run is served the same billing event, with no second quote.
TEST_F(MeshKill, PayerKilledAfterSendingPay) {
    start_stub({"--settle-delay-ms", "1500"});
    auto p = provider();
    auto y1 = payer(*p);
    ASSERT_TRUE(y1->child.write_line("pay " + std::to_string(p->id)));
    ASSERT_TRUE(wait_for([&] { return stub.transfers() == 1; }));
    y1->kill();
    const auto held = spend();
    ASSERT_EQ(held.reservations.size(), 1u);
    const std::string quote_id = held.reservations.begin()->first;
    // The provider finishes the payment on its own.
    ASSERT_TRUE(wait_for([&] { return billing_lines(quote_id) == 1; }));
    const auto events = billing::BillingLog::read_events_now(provider_dir / "billing.jsonl").value();

    auto y2 = payer(*p);
    const auto [paid_quote, billing_id] = paid(pay_until_final(*y2, p->id));
    EXPECT_EQ(paid_quote, quote_id);
    EXPECT_EQ(billing_id, events.back().billing_event_id);
    EXPECT_EQ(p->say("quotes"), "ok 1");
    EXPECT_EQ(stub.transfers(), 1);
    EXPECT_EQ(billing_lines(quote_id), 1);
    EXPECT_EQ(spend().reservations.size(), 1u);
}

// Two payer processes run at once on one approved quote: one payment is authored and settled, and
// every run that is paid names that quote and its one billing event. The second runs on a node of
// its own under the same payment identity: it pays the quote it holds, but a fresh quote is refused
// to it (the quote service quotes a caller only to that caller's node).
TEST_F(MeshKill, TwoPayersShareOneApprovedQuote) {
    start_stub({"--settle-delay-ms", "300"});
    // Above the per-call limit: the production profile asks for approval.
    auto limits = spend();
    limits.defaults.max_per_call = u128{1000};
    ASSERT_TRUE(save_store_file_now(payer_dir / "spend.json", limits));
    auto p = provider();
    std::string quote_id;
    {
        auto y0 = payer(*p, true);
        const std::string r = y0->say("pay " + std::to_string(p->id));
        ASSERT_TRUE(r.starts_with("ok approval ")) << r;
        quote_id = r.substr(12);
        ASSERT_EQ(y0->say("approve " + quote_id), "ok");
    }
    auto y1 = payer(*p, true);
    auto y2 = payer(*p, true, true);
    ASSERT_TRUE(y1->child.write_line("pay " + std::to_string(p->id)));
    ASSERT_TRUE(y2->child.write_line("pay " + std::to_string(p->id)));
    std::vector<std::string> answers;
    for (PaymentNode* y : {y1.get(), y2.get()}) {
        std::string r = y->child.read_line(60s).value_or("error silent");
        if (r.starts_with("ok unavailable 1 another attempt")) r = pay_until_final(*y, p->id);
        answers.push_back(r);
    }
    int served = 0;
    std::string billing_id;
    const std::string refused_fresh =
        "ok unavailable 0 server returned status 0x8001: quote request names a caller other than the peer that sent "
        "it \u2014 a quote is asked for by the identity it is issued to";
    for (size_t i = 0; i < answers.size(); ++i) {
        const std::string& r = answers[i];
        if (!r.starts_with("ok paid ")) {
            // A run that found the quote in flight and came back after it was served buys afresh.
            if (i == 0) {
                EXPECT_TRUE(r.starts_with("ok approval ")) << r;
            } else {
                EXPECT_EQ(r, refused_fresh);
            }
            continue;
        }
        const auto [q, b] = paid(r);
        EXPECT_EQ(q, quote_id);
        if (!billing_id.empty()) {
            EXPECT_EQ(b, billing_id);
        }
        billing_id = b;
        ++served;
    }
    EXPECT_GE(served, 1) << answers[0] << " / " << answers[1];
    EXPECT_EQ(stub.transfers(), 1);
    EXPECT_EQ(billing_lines(quote_id), 1);
    EXPECT_FALSE(spend().approvals.contains(quote_id));
}

// The same without a chain to ask: the settlement stays unknown, the payer keeps its payment and its
// next run presents that payment again; no second quote, no second transfer.
TEST_F(MeshKill, SettlementPendingWithoutAChainKeepsThePayment) {
    start_stub({"--settle-pending", "1"});
    auto p = provider();
    auto y = payer(*p);
    for (int run = 0; run < 2; ++run) {
        const std::string r = pay_until_final(*y, p->id);
        EXPECT_TRUE(r.starts_with("ok unavailable 1 settlement unknown: ")) << run << ": " << r;
    }
    EXPECT_EQ(p->say("quotes"), "ok 1");
    EXPECT_EQ(stub.transfers(), 1);
    const auto held = spend();
    ASSERT_EQ(held.reservations.size(), 1u);
    EXPECT_TRUE(held.reservations.begin()->second.payload_b64.has_value());
}

// The provider is SIGKILLed while its paid tool runs: the money moved and was booked, nothing was
// delivered. The payer's invoke ends as a transport error and its gateway lists the payment as
// unredeemed; the provider restarted on its files admits that payment once more (the quote was not
// redeemed: its serving holder is dead), so the next invoke is served without paying again. The tool
// ran twice and answered once; one transfer, one billing line, one quote. (One round here, about 5 s:
// the payer's tool call ends at its 5 s bound; run it in a loop with --gtest_repeat for more.)
TEST_F(MeshKill, ProviderKilledInsideThePaidTool) {
    start_stub();
    auto p1 = provider(false, true, {"--paid-tool", "--hang-in-tool"});
    const uint64_t provider_id = p1->id;
    auto y = payer(*p1);
    const std::string invoke = "invoke " + std::to_string(provider_id);
    ASSERT_TRUE(y->child.write_line(invoke));
    ASSERT_EQ(p1->child.read_line(60s).value_or("<nothing>"), "in tool");
    p1->kill();
    const std::string lost = y->child.read_line(60s).value_or("error silent");
    EXPECT_NE(lost.find(R"("status":"transport_error")"), std::string::npos) << lost;
    const auto quote_id = spend().reservations.begin()->first;
    const std::string listed = y->say("unredeemed");
    EXPECT_NE(listed.find(R"("quote_id":")" + quote_id + "\""), std::string::npos) << listed;
    EXPECT_EQ(stub.transfers(), 1);
    EXPECT_EQ(billing_lines(quote_id), 1);

    // The provider comes back on its files and dials the payer, which stayed up.
    auto p2 = provider(false, true, {"--paid-tool"});
    ASSERT_EQ(p2->id, provider_id);
    ASSERT_EQ(p2->say("connect " + y->addr + " " + y->key + " " + std::to_string(y->id)), "ok");
    ASSERT_EQ(p2->say("start"), "ok");
    std::string served;
    // The payer's gateway finds the restarted provider once its announcement is in.
    ASSERT_TRUE(wait_for([&] {
        served = y->say(invoke);
        return served.find(R"("status":"not_found")") == std::string::npos;
    })) << served;
    EXPECT_NE(served.find(R"("status":"ok")"), std::string::npos) << served;
    EXPECT_NE(served.find("echo: done"), std::string::npos) << served;
    EXPECT_EQ(y->say("unredeemed"), R"(ok {"payments":[],"status":"ok"})");
    EXPECT_EQ(stub.transfers(), 1);
    EXPECT_EQ(billing_lines(quote_id), 1);
    EXPECT_EQ(p2->say("quotes"), "ok 0");
    std::ifstream log(provider_dir / "tool.log");
    std::string runs((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(runs, "enter\nenter\nserved\n");
    // That payment is spent: the next invoke buys afresh, a second transfer for a second service.
    const std::string again = y->say(invoke);
    EXPECT_NE(again.find(R"("status":"ok")"), std::string::npos) << again;
    EXPECT_EQ(stub.transfers(), 2);
}

// A settle whose answer is lost, behind a real HTTP facilitator (the node stub) that refuses a
// repeated settle as a real one does (`nonce_already_used`), with the stub's chain behind
// `chain_rpc_url`. Each round ends with one transfer, one billing line and the payer served with the
// quote it paid.
struct MeshSettleLost : MeshKill, ::testing::WithParamInterface<int> {
    static constexpr const char* kNonceUsed = "fail:invalid_exact_evm_nonce_already_used";
    // One run served, with one transfer and one billing line: the quote paid.
    std::string served_once(PaymentNode& y, PaymentNode& p) {
        const auto [quote_id, billing_id] = paid(pay_until_final(y, p.id));
        EXPECT_NE(billing_id, "-");
        EXPECT_EQ(stub.transfers(), 1);
        EXPECT_EQ(billing_lines(quote_id), 1);
        return quote_id;
    }
};

// The provider is SIGKILLed while the facilitator settles (the money moved, its answer not yet
// given); the payer, waiting on the dead provider, goes too. Restarted on their files, the payer
// presents its held payment again; the provider's repeated settle is refused as already done, and the
// chain says the authorization was used: the payment is booked and served once.
TEST_P(MeshSettleLost, ProviderKilledDuringSettle) {
    start_stub({"--settle-delay-ms", "2000", "--repeat-settle", kNonceUsed});
    auto p1 = provider(false, true);
    auto y1 = payer(*p1);
    const uint64_t provider_id = p1->id;
    ASSERT_TRUE(y1->child.write_line("pay " + std::to_string(provider_id)));
    ASSERT_TRUE(wait_for([&] { return stub.transfers() == 1; }));
    // Killed at once or a little into the facilitator's answer delay, by round.
    kill_point(GetParam(), 150ms);
    p1->kill();
    y1->kill();
    const auto held = spend();
    ASSERT_EQ(held.reservations.size(), 1u);
    const std::string quote_id = held.reservations.begin()->first;

    auto p2 = provider(false, true);
    auto y2 = payer(*p2);
    const auto [paid_quote, billing_id] = paid(pay_until_final(*y2, provider_id));
    EXPECT_EQ(paid_quote, quote_id);
    EXPECT_NE(billing_id, "-");
    EXPECT_EQ(stub.transfers(), 1);
    EXPECT_EQ(billing_lines(quote_id), 1);
    EXPECT_EQ(p2->say("quotes"), "ok 0");
}

// The provider is killed with its settle in flight (answered, not yet booked) and restarted with a
// stale window of five minutes: the claim its previous life left is that dead process's, so the
// restarted provider takes it up as soon as it serves, before any payer asks (the repeated settle
// refused as done, the chain says used), and books it; the payer's first retry is served, not told
// that another attempt is in flight.
TEST_P(MeshSettleLost, RestartedProviderResumesTheDeadClaimAtOnce) {
    start_stub({"--repeat-settle", kNonceUsed});
    const std::vector<std::string> five_minutes{"--stale-ms", "300000"};
    auto p1 = provider(true, true, five_minutes);
    const uint64_t provider_id = p1->id;
    ASSERT_TRUE(pay_and_kill_after_settle(*p1));
    const std::string quote_id = spend().reservations.begin()->first;
    ASSERT_EQ(billing_lines(quote_id), 0);

    auto p2 = provider(false, true, five_minutes);
    ASSERT_EQ(p2->say("start"), "ok");
    started_.insert(p2->child.pid());
    // Booked by the provider on its own: no payer is connected yet.
    ASSERT_TRUE(wait_for([&] { return billing_lines(quote_id) == 1; }));
    auto y2 = payer(*p2);
    const auto [paid_quote, billing_id] = paid(y2->say("pay " + std::to_string(provider_id)));
    EXPECT_EQ(paid_quote, quote_id);
    EXPECT_NE(billing_id, "-");
    EXPECT_EQ(stub.transfers(), 1);
    EXPECT_EQ(billing_lines(quote_id), 1);
    EXPECT_EQ(p2->say("quotes"), "ok 0");
}

// Both sides alive: the facilitator settles and the connection drops before its answer. The settle
// is not re-sent by the transport (which a refusal as already used would have turned into "denied"
// and a second payment); the provider looks the authorization up on the chain and serves this very
// call.
TEST_P(MeshSettleLost, SettleAnswerDropped) {
    start_stub({"--drop-settle-answers", "1", "--repeat-settle", kNonceUsed});
    auto p = provider(false, true);
    auto y = payer(*p);
    const std::string quote_id = served_once(*y, *p);
    // A second call buys afresh (the first was served): a second transfer for a second service.
    const auto [second_quote, second_billing] = paid(pay_until_final(*y, p->id));
    EXPECT_NE(second_quote, quote_id);
    EXPECT_EQ(stub.transfers(), 2);
    EXPECT_EQ(billing_lines(quote_id), 1);
    EXPECT_EQ(billing_lines(second_quote), 1);
}

// The facilitator moves the money but answers `settlement_pending` with the transaction (its wait for
// the receipt failed). That is no refusal: the chain says the authorization was used, and the payer
// is served in this very call, once.
TEST_P(MeshSettleLost, SettlementPendingIsServedOnce) {
    start_stub({"--settle-pending", "1"});
    auto p = provider(false, true);
    auto y = payer(*p);
    const std::string quote_id = served_once(*y, *p);
    EXPECT_EQ(p->say("quotes"), "ok 1");
}

// Without a chain to ask, the provider is SIGKILLed while the facilitator settles an invoke's payment
// and restarted on the same identity and port while the payer stays up. The pay call the dead
// provider never answers ends while the authorization is still valid, as "settlement unknown"; the
// payment is listed as unredeemed from that answer on, and the next invoke presents that very
// authorization and is served: one transfer per service, no second quote.
// How many seeded rounds of the long kill cases run (QEL_PAYMENT_ROUNDS, default 1): each round is a
// provider killed and restarted across processes, half a minute or more, so the suite runs the first
// and a stress or soak run asks for all five.
int payment_rounds() {
    const char* r = std::getenv("QEL_PAYMENT_ROUNDS");
    return r ? std::max(1, std::atoi(r)) : 1;
}
// The first statement of such a round's test (a skip returns from the test's body).
#define SKIP_PAST_PAYMENT_ROUNDS(round)                 \
    if (const int at = (round); at >= payment_rounds()) \
    GTEST_SKIP() << "round " << at << ": set QEL_PAYMENT_ROUNDS to run it"

TEST_P(MeshSettleLost, ProviderKilledDuringSettleWithoutAChain) {
    SKIP_PAST_PAYMENT_ROUNDS(GetParam());
    start_stub({"--settle-delay-ms", "3000"});
    auto p1 = provider(false, false, {"--paid-tool"});
    const uint64_t provider_id = p1->id;
    const std::string port = p1->addr.substr(p1->addr.rfind(':') + 1);
    auto y = payer(*p1);
    const std::string invoke = "invoke " + std::to_string(provider_id);
    const std::string first = invoke_until_found(*y, invoke);
    ASSERT_NE(first.find(R"("status":"ok")"), std::string::npos) << first;
    ASSERT_EQ(stub.transfers(), 1);

    ASSERT_TRUE(y->child.write_line(invoke));
    ASSERT_TRUE(wait_for([&] { return stub.transfers() == 2; }));
    kill_point(GetParam(), 200ms);
    p1->kill();
    auto p2 = provider(false, false, {"--paid-tool", "--port", port});
    ASSERT_EQ(p2->id, provider_id);
    ASSERT_EQ(p2->addr, p1->addr);
    ASSERT_EQ(p2->say("connect " + y->addr + " " + y->key + " " + std::to_string(y->id)), "ok");
    ASSERT_EQ(p2->say("start"), "ok");

    const std::string lost = y->child.read_line(90s).value_or("error silent");
    EXPECT_NE(lost.find("settlement unknown"), std::string::npos) << lost;
    const auto held = spend();
    std::string quote_id;
    for (const auto& [id, r] : held.reservations)
        if (r.payload_b64) quote_id = id;
    ASSERT_FALSE(quote_id.empty());
    // Answered while the authorization (valid as long as the quote) can still be presented.
    const auto quote_bytes = base64_decode(held.reservations.at(quote_id).quote_b64.value_or(""));
    ASSERT_TRUE(quote_bytes);
    const auto quote = quote_from_signed_bytes(std::string(quote_bytes->begin(), quote_bytes->end()));
    ASSERT_TRUE(quote);
    EXPECT_LT(rt::system_node_clock()->wall_ns(), quote->expires_at_ns);
    const std::string listed = y->say("unredeemed");
    EXPECT_NE(listed.find(R"("quote_id":")" + quote_id + "\""), std::string::npos) << listed;

    const std::string served = invoke_until_found(*y, invoke);
    EXPECT_NE(served.find(R"("status":"ok")"), std::string::npos) << served;
    EXPECT_EQ(stub.transfers(), 2);
    EXPECT_EQ(billing_lines(quote_id), 1);
    EXPECT_EQ(p2->say("quotes"), "ok 0");
    EXPECT_EQ(y->say("unredeemed"), R"(ok {"payments":[],"status":"ok"})");
}

INSTANTIATE_TEST_SUITE_P(Rounds, MeshSettleLost, ::testing::Range(0, 5));

// Paid calls that come together: pairs of invokes of the paid tool at once, either through one
// gateway or from two payers of their own, settled through the node stub behind a real HTTP
// facilitator or through the development facilitator. Every call is paid once and served once: the
// transfers (for the development facilitator: the billing lines), the tool's runs and the `ok`
// answers are one count. (A round is 10 pairs; run 5 with --gtest_repeat=5.)
struct Together : MeshKill {
    virtual bool dev() const = 0;
    fs::path second_dir = dir.path / "payer-2";

    int settled() {
        if (!dev()) return stub.transfers();
        auto events = billing::BillingLog::read_events_now(provider_dir / "billing.jsonl");
        return events ? static_cast<int>(events->size()) : 0;
    }
    int tool_runs(const char* what) {
        std::ifstream log(provider_dir / "tool.log");
        int n = 0;
        for (std::string line; std::getline(log, line);) n += line == what;
        return n;
    }
    std::vector<std::string> more(int seed) const {
        std::vector<std::string> m{"--seed", std::to_string(seed)};
        if (dev()) m.push_back("--dev");
        return m;
    }
    void allow_in(const fs::path& d) {
        fs::create_directories(d);
        SpendPolicyFile allow;
        allow.defaults.allowed_networks = {dev() ? "mock:qel" : "eip155:8453"};
        ASSERT_TRUE(save_store_file_now(d / "spend.json", allow));
    }
    // One pair of invokes at once: the two result texts.
    std::vector<std::string> pair(PaymentNode& y1, PaymentNode* y2, uint64_t provider_id) {
        const std::string invoke = "invoke " + std::to_string(provider_id);
        if (!y2) {
            const std::string r = y1.say(invoke + " 2");
            auto list = nlohmann::json::parse(r.substr(r.starts_with("ok ") ? 3 : 0), nullptr, false);
            if (!list.is_array() || list.size() != 2) return {r, r};
            return {list[0].dump(), list[1].dump()};
        }
        EXPECT_TRUE(y1.child.write_line(invoke));
        EXPECT_TRUE(y2->child.write_line(invoke));
        return {y1.child.read_line(60s).value_or("error silent"), y2->child.read_line(60s).value_or("error silent")};
    }
};

struct MeshTogether : Together, ::testing::WithParamInterface<std::tuple<bool, bool>> {
    bool dev() const override { return std::get<0>(GetParam()); }
    bool two_payers() const { return std::get<1>(GetParam()); }
};

bool answered_ok(const std::string& r) { return r.find(R"("status":"ok")") != std::string::npos; }

TEST_P(MeshTogether, PairsAtOnceArePaidAndServedOnce) {
    start_stub();
    allow_in(payer_dir);
    allow_in(second_dir);
    auto p = provider(false, false, {"--paid-tool"}, dev());
    auto y1 = payer(*p, false, false, more(3));
    std::unique_ptr<PaymentNode> y2;
    if (two_payers()) y2 = payer(*p, false, false, more(4), second_dir);
    const std::string first = invoke_until_found(*y1, "invoke " + std::to_string(p->id));
    ASSERT_TRUE(answered_ok(first)) << first;
    int ok = 1;
    for (int i = 0; i < 10; ++i)
        for (const auto& r : pair(*y1, y2.get(), p->id)) {
            EXPECT_TRUE(answered_ok(r)) << "pair " << i << ": " << r;
            ok += answered_ok(r);
        }
    EXPECT_EQ(ok, 21);
    EXPECT_EQ(tool_runs("served"), ok);
    EXPECT_EQ(settled(), ok);
}

INSTANTIATE_TEST_SUITE_P(Facilitators, MeshTogether, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
    return std::string(std::get<0>(info.param) ? "Dev" : "Stub") +
           (std::get<1>(info.param) ? "TwoPayers" : "OneGateway");
});

// The same through the stub facilitator with the stub's chain, the provider SIGKILLed while both
// settles of a pair are under way (both transfers made, neither answered) and restarted on its files,
// identity and port while the payers stay up. The pay calls the dead provider never answers end as
// "settlement unknown" while their authorizations are valid, each payment listed as unredeemed; the
// next invokes present those payments and are served, and the pairs after that go on as before.
// Transfers, services and `ok` answers stay one count. (5 rounds each way, by kill point.)
struct MeshTogetherKilled : Together, ::testing::WithParamInterface<std::tuple<bool, int>> {
    bool dev() const override { return false; }
    bool two_payers() const { return std::get<0>(GetParam()); }
    int round() const { return std::get<1>(GetParam()); }
};

TEST_P(MeshTogetherKilled, ProviderKilledWhileBothSettle) {
    SKIP_PAST_PAYMENT_ROUNDS(round());
    start_stub({"--settle-delay-ms", "3000", "--repeat-settle", "fail:invalid_exact_evm_nonce_already_used"});
    allow_in(payer_dir);
    allow_in(second_dir);
    auto p1 = provider(false, true, {"--paid-tool"});
    const uint64_t provider_id = p1->id;
    const std::string port = p1->addr.substr(p1->addr.rfind(':') + 1);
    const std::string invoke = "invoke " + std::to_string(provider_id);
    std::vector<std::unique_ptr<PaymentNode>> payers;
    payers.push_back(payer(*p1, false, false, more(3)));
    if (two_payers()) payers.push_back(payer(*p1, false, false, more(4), second_dir));
    int ok = 0;
    // Each payer's gateway finds the provider once its announcement is in (a call served, or none).
    auto first_found = [&](PaymentNode& y) {
        const std::string r = invoke_until_found(y, invoke);
        EXPECT_TRUE(answered_ok(r)) << r;
        ok += answered_ok(r);
    };
    for (auto& y : payers) first_found(*y);

    const int before = stub.transfers();
    if (two_payers()) {
        for (auto& y : payers) ASSERT_TRUE(y->child.write_line(invoke));
    } else {
        ASSERT_TRUE(payers[0]->child.write_line(invoke + " 2"));
    }
    ASSERT_TRUE(wait_for([&] { return stub.transfers() == before + 2; }));
    kill_point(round(), 150ms);
    p1->kill();
    auto p2 = provider(false, true, {"--paid-tool", "--port", port});
    ASSERT_EQ(p2->id, provider_id);
    for (auto& y : payers) ASSERT_EQ(p2->say("connect " + y->addr + " " + y->key + " " + std::to_string(y->id)), "ok");
    ASSERT_EQ(p2->say("start"), "ok");
    std::string lost;
    for (auto& y : payers) lost += y->child.read_line(90s).value_or("error silent") + "\n";
    std::size_t unknown = 0;
    for (std::size_t at = lost.find("settlement unknown"); at != std::string::npos;
         at = lost.find("settlement unknown", at + 1))
        ++unknown;
    EXPECT_EQ(unknown, 2u) << lost;
    std::size_t listed = 0;
    for (auto& y : payers) {
        const std::string text = y->say("unredeemed");
        for (std::size_t at = text.find(R"("quote_id")"); at != std::string::npos;
             at = text.find(R"("quote_id")", at + 1))
            ++listed;
    }
    EXPECT_EQ(listed, 2u);

    // Served on the payments they made, then pairs as before.
    for (auto& y : payers) first_found(*y);
    for (int i = 0; i < 2; ++i)
        for (const auto& r : pair(*payers[0], two_payers() ? payers[1].get() : nullptr, provider_id)) {
            EXPECT_TRUE(answered_ok(r)) << "pair " << i << ": " << r;
            ok += answered_ok(r);
        }
    // (The one gateway's first call after the restart presents one of the two payments; the other
    // goes with the next pair.)
    EXPECT_EQ(ok, two_payers() ? 8 : 6);
    EXPECT_EQ(tool_runs("served"), ok);
    EXPECT_EQ(settled(), ok);
    for (const fs::path& d : {payer_dir, second_dir}) {
        auto held = load_store_file_now<SpendPolicyFile>(d / "spend.json");
        ASSERT_TRUE(held);
        for (const auto& [id, r] : held->reservations) EXPECT_FALSE(r.payload_b64.has_value()) << id;
    }
}

INSTANTIATE_TEST_SUITE_P(Rounds, MeshTogetherKilled, ::testing::Combine(::testing::Bool(), ::testing::Range(0, 5)),
                         [](const auto& info) {
    return std::string(std::get<0>(info.param) ? "TwoPayers" : "OneGateway") + std::to_string(std::get<1>(info.param));
});

}  // namespace mesh_kill_test
}  // namespace qel::payments::flow
