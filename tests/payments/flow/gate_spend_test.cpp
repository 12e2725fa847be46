// The MCP payment gate's eleven refusals and its schematic, the spend gate over the payer's policy
// file (approval, denial, limits, store failures), the held payment of a reservation, the signer
// adapters and payload authoring.

#include <fstream>
#include <thread>

#include "base/hex.hpp"
#include "payments/flow/authoring.hpp"
#include "payments/flow/fixtures_flow.hpp"
#include "payments/flow/mcp_gate.hpp"
#include "payments/flow/wire.hpp"
#include "payments/store/store.hpp"
#include "payments/x402/schemes/exact_ledger.hpp"
#include "support/wait.hpp"

namespace qel::payments::flow::test_flow {
namespace {

struct GateTest : FlowFixture {
    std::shared_ptr<engine::PaymentEngine> engine = make_engine();
    const zere::EntityKeypair& who = *payer;

    void put(const std::string& qid, engine::QuoteRecord r) {
        auto s = load_store_file_now<engine::EngineState>(dir.path / "state.json");
        ASSERT_TRUE(s);
        s->quotes[qid] = std::move(r);
        ASSERT_TRUE(save_store_file_now(dir.path / "state.json", *s));
    }
    engine::QuoteRecord billed(std::string capability = "12/echo") {
        engine::QuoteRecord r;
        r.capability = std::move(capability);
        r.caller_hex = hex_encode(who.entity_id());
        r.billing = billing::BillingEvent{};
        return r;
    }
    std::vector<uint8_t> sig(const std::string& qid, const std::string& tool) {
        const auto b = invocation_binding_bytes(qid, tool);
        auto s = who.sign({reinterpret_cast<const uint8_t*>(b.data()), b.size()});
        return {s.begin(), s.end()};
    }
    GateResult redeem(const std::string& tool, const std::string& qid, std::optional<std::vector<uint8_t>> s,
                      bool require = true) {
        EnginePaymentGate gate(engine, require);
        return run(gate.redeem(tool, qid, std::move(s)));
    }
    std::string reason(const GateResult& r) {
        return std::holds_alternative<GateAdmitted>(r) ? "admitted" : std::get<GateRejection>(r).schematic.reason;
    }
};

TEST_F(GateTest, RefusalRows) {
    put("billed", billed());
    auto frozen = billed();
    frozen.frozen = "amount_mismatch";
    frozen.billing.reset();
    put("frozen", frozen);
    auto unsettled = billed();
    unsettled.billing.reset();
    put("unsettled", unsettled);
    auto pending = unsettled;
    pending.chain.emplace_back();
    put("pending", pending);
    auto corrupt = billed();
    corrupt.caller_hex = "abcd";
    put("corrupt", corrupt);
    auto whole = billed("echo");
    put("whole", whole);

    const struct {
        const char* tool;
        const char* qid;
        int sig;  // 0 none, 1 good, 2 other tool, 3 63 bytes, 4 65 bytes
        bool require;
        const char* reason;
    } rows[] = {
        {"echo", "nope", 0, true, "binding_required"},
        {"echo", "nope", 1, true, "unknown_quote"},
        {"echo", "billed", 3, true, "binding_malformed"},
        {"echo", "billed", 4, true, "binding_malformed"},
        {"echo", "billed", 2, true, "binding_rejected"},
        {"echo", "corrupt", 1, true, "payer_record_corrupt"},
        {"echo", "frozen", 1, true, "quote_frozen"},
        {"echo", "unsettled", 1, true, "not_settled"},
        {"echo", "pending", 1, true, "settlement_pending"},
        {"other", "billed", 1, true, "wrong_tool_binding"},
        {"echo", "whole", 1, true, "admitted"},
        {"echo", "whole", 1, true, "already_redeemed"},
        {"echo", "billed", 0, false, "admitted"},
        {"echo", "billed", 1, false, "already_redeemed"},
    };
    for (const auto& row : rows) {
        std::optional<std::vector<uint8_t>> s;
        if (row.sig == 1) s = sig(row.qid, row.tool);
        if (row.sig == 2) s = sig(row.qid, "other");
        if (row.sig == 3) s = std::vector<uint8_t>(63, 1);
        if (row.sig == 4) s = std::vector<uint8_t>(65, 1);
        EXPECT_EQ(reason(redeem(row.tool, row.qid, s, row.require)), row.reason) << row.qid << " " << row.tool;
    }
    auto f = std::get<GateRejection>(redeem("echo", "frozen", sig("frozen", "echo")));
    EXPECT_EQ(f.description, "quote is frozen (amount_mismatch) \u2014 nothing serves against it");
    EXPECT_EQ(f.schematic.message, "quote is frozen \u2014 nothing serves against it");
    auto w = std::get<GateRejection>(redeem("other", "billed", sig("billed", "other")));
    EXPECT_EQ(w.schematic.message, "quote is bound to capability `12/echo`, not to tool `other`");
    auto again = std::get<GateRejection>(redeem("echo", "whole", sig("whole", "echo"))).schematic;
    EXPECT_EQ(again.object, "qel.payment.failure@1");
    EXPECT_EQ(again.code, "payment");
    EXPECT_EQ(again.stage, "redeem");
    EXPECT_EQ(again.funds_moved, "yes");
    EXPECT_EQ(again.prior_payment, "consumed");
    EXPECT_EQ(again.recovery.class_, "new_quote_required");
    EXPECT_EQ(again.recovery.next_action, "request_new_quote");
    EXPECT_FALSE(again.handler_executed);
    EXPECT_FALSE(again.retryable);
    EXPECT_EQ(again.quote_id, "whole");
    EXPECT_EQ(again.tool_id, "echo");
    auto p = std::get<GateRejection>(redeem("echo", "pending", sig("pending", "echo"))).schematic;
    EXPECT_TRUE(p.retryable && p.recovery.safe_to_retry && p.recovery.safe_to_requote);
}

// A quote is redeemed when its tool has answered, not when the call is admitted: while a call serves
// it, another is refused; a call whose provider died inside the tool (here: its engine, the holder of
// the call, gone) leaves it redeemable once more; a call refused before its tool ran gives it back.
TEST_F(GateTest, RedeemedWhenDeliveredNotWhenAdmitted) {
    put("q", billed("echo"));
    {
        auto dying = std::make_shared<engine::PaymentEngine>(rt->handle(), engine_config());
        EnginePaymentGate gate(dying);
        EXPECT_EQ(reason(run(gate.redeem("echo", "q", sig("q", "echo")))), "admitted");
        EXPECT_EQ(reason(run(gate.redeem("echo", "q", sig("q", "echo")))), "already_redeemed");
        EXPECT_FALSE(load_store_file_now<engine::EngineState>(dir.path / "state.json")->quotes.at("q").redeemed);
    }
    EnginePaymentGate gate(engine);
    EXPECT_EQ(reason(run(gate.redeem("echo", "q", sig("q", "echo")))), "admitted");
    rt::block_on(rt->handle(), gate.finish("q", false)).value();
    EXPECT_EQ(reason(run(gate.redeem("echo", "q", sig("q", "echo")))), "admitted");
    rt::block_on(rt->handle(), gate.finish("q", true)).value();
    EXPECT_TRUE(load_store_file_now<engine::EngineState>(dir.path / "state.json")->quotes.at("q").redeemed);
    EXPECT_EQ(reason(run(gate.redeem("echo", "q", sig("q", "echo")))), "already_redeemed");
}

// The same payment presented again through the MCP admission: while this gate's call serves it, the
// second presentation waits and is given that call's answer; presented after the answer, it is given
// the kept answer; a call that ended without an answer leaves the payment to the waiting one, which is
// admitted itself. A tool never runs twice for one payment here.
TEST_F(GateTest, SecondPresentationIsGivenTheServedAnswer) {
    put("q", billed("echo"));
    put("r", billed("echo"));
    EnginePaymentGate gate(engine);
    auto admit = [&](const std::string& qid) { return gate.admit("echo", qid, sig(qid, "echo")); };
    const mcp::PaidAnswer answer{std::nullopt, {'o', 'k'}, std::nullopt};
    auto body = [](const mcp::PaymentAdmissionResult& r) {
        const auto* a = std::get_if<mcp::PaidAnswer>(&r);
        return a ? std::string(a->body.begin(), a->body.end()) : std::string("<not an answer>");
    };

    ASSERT_TRUE(std::holds_alternative<std::monostate>(run(admit("q"))));
    auto waiting = rt::spawn(rt->handle(), admit("q"));
    rt::block_on(rt->handle(), gate.finished("echo", "q", answer)).value();
    auto second = waiting.join_blocking();
    ASSERT_TRUE(second);
    EXPECT_EQ(body(*second), "ok");
    EXPECT_EQ(body(run(admit("q"))), "ok");
    EXPECT_TRUE(load_store_file_now<engine::EngineState>(dir.path / "state.json")->quotes.at("q").redeemed);

    ASSERT_TRUE(std::holds_alternative<std::monostate>(run(admit("r"))));
    auto next = rt::spawn(rt->handle(), admit("r"));
    rt::block_on(rt->handle(), gate.finished("echo", "r", std::nullopt)).value();
    auto admitted = next.join_blocking();
    ASSERT_TRUE(admitted);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(*admitted));
    EXPECT_FALSE(load_store_file_now<engine::EngineState>(dir.path / "state.json")->quotes.at("r").redeemed);
}

// A call's end marks the quote redeemed first and records its answer after: a second presentation that
// comes between the two is given that answer too, not refused as already redeemed.
TEST_F(GateTest, PresentationBetweenTheMarkAndTheAnswerIsGivenTheAnswer) {
    put("q", billed("echo"));
    EnginePaymentGate gate(engine);
    auto admit = [&](const std::string& qid) { return gate.admit("echo", qid, sig(qid, "echo")); };
    ASSERT_TRUE(std::holds_alternative<std::monostate>(run(admit("q"))));
    rt::block_on(rt->handle(), gate.finish("q", true)).value();  // the mark of the call's end, its answer not yet
    auto second = rt::spawn(rt->handle(), admit("q"));
    EXPECT_TRUE(qel::test::nothing_within(std::chrono::milliseconds(200), [&] { return second.is_finished(); }))
        << "answered before the call's answer was recorded";
    rt::block_on(rt->handle(), gate.finished("echo", "q", mcp::PaidAnswer{std::nullopt, {'o', 'k'}, std::nullopt}))
        .value();
    auto got = second.join_blocking();
    ASSERT_TRUE(got);
    const auto* a = std::get_if<mcp::PaidAnswer>(&*got);
    ASSERT_NE(a, nullptr) << "the second presentation was refused";
    EXPECT_EQ(std::string(a->body.begin(), a->body.end()), "ok");
}

TEST_F(GateTest, FailsClosedOnTheStoreAndRecovers) {
    put("billed", billed());
    const auto good = [&] {
        std::ifstream in(dir.path / "state.json");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    { std::ofstream(dir.path / "state.json") << "{not json"; }
    auto r = std::get<GateRejection>(redeem("echo", "billed", sig("billed", "echo")));
    EXPECT_EQ(r.schematic.reason, "engine_unavailable");
    EXPECT_EQ(r.description, "payment engine unavailable (fail-closed)");
    EXPECT_EQ(r.schematic.recovery.next_action, "retry_later");
    EXPECT_TRUE(r.schematic.retryable);
    { std::ofstream(dir.path / "state.json") << good; }
    EXPECT_EQ(reason(redeem("echo", "billed", sig("billed", "echo"))), "admitted");
}

TEST(FlowGateText, MessagesCutOnACharacterBoundary) {
    std::string text(511, 'a');
    text += "\u00e9tail";  // the two-byte character straddles byte 512
    auto r = gate_rejection("wrong_tool_binding", text, "q", "t");
    EXPECT_EQ(r.schematic.message, std::string(511, 'a'));
    EXPECT_EQ(r.description, text);
    EXPECT_EQ(cut_utf8(std::string(600, 'b'), 512).size(), 512u);
}

struct SpendGateTest : FlowFixture {
    PaymentQuote quote(const std::string& req = mock_entry(), uint64_t issued = 0) {
        if (!issued) issued = clock->wall_ns();
        auto q = PaymentQuote::new_unsigned(provider->entity_id(), payer->entity_id(), "12/echo", std::nullopt,
                                            entry(req), *registry.registry_ref(), issued, issued + 60'000'000'000ULL);
        EXPECT_TRUE(engine::sign_quote(q, *provider));
        return q;
    }
    std::string admit(const SpendPolicy& p, const PaymentQuote& q) {
        auto a = run(admit_spend(p, q, clock->wall_ns(), registry));
        return std::visit(
            [](const auto& x) -> std::string {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, admission::Allowed>)
                    return "allowed";
                else if constexpr (std::is_same_v<T, admission::Denied>)
                    return "denied: " + x.reason;
                else if constexpr (std::is_same_v<T, admission::ApprovalNeeded>)
                    return "approval: " + x.reason;
                else
                    return "store: " + x.error.to_string();
            },
            a);
    }
    SpendPolicyFile file() { return *load_store_file_now<SpendPolicyFile>(dir.path / "spend.json"); }
};

TEST_F(SpendGateTest, ProfilesApprovalsAndDenials) {
    auto prod = policy(PaymentProfile::Production);
    const auto q = quote();
    EXPECT_EQ(admit(prod, q),
              "approval: mock-network auto-allow requires a dev/test profile or the explicit unsafe flag; production "
              "profile requires approval per spend");
    EXPECT_EQ(file().approvals.at(q.quote_id).state, ApprovalState::Pending);
    EXPECT_FALSE(*run(find_approved_quote(prod, "12/echo")));
    ASSERT_TRUE(*run(prod.approve(q.quote_id)));
    auto approved = run(find_approved_quote(prod, "12/echo"));
    ASSERT_TRUE(approved && *approved);
    EXPECT_EQ((*approved)->key, q.quote_id);
    EXPECT_EQ((*approved)->quote, *quote_canonical_bytes(q));
    EXPECT_FALSE(*run(find_approved_quote(prod, "12/other")));
    EXPECT_EQ(admit(prod, q), "allowed");
    EXPECT_EQ(file().reservations.at(q.quote_id).holders, 1u);

    // an unlisted real network is denied, approved or not
    const std::string base =
        R"({"scheme":"exact","network":"eip155:8453","amount":"5","asset":"0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913","payTo":"0x1111111111111111111111111111111111111111","maxTimeoutSeconds":60,"extra":{"name":"USD Coin","version":"2"}})";
    auto real = admit(policy(), quote(base));
    EXPECT_TRUE(real.starts_with("denied: ")) << real;

    // a corrupt policy file: a store failure, not retryable
    { std::ofstream(dir.path / "spend.json") << "{corrupt"; }
    auto broken = admit(prod, quote(mock_entry("2")));
    EXPECT_TRUE(broken.starts_with("store: ")) << broken;
    auto a = run(admit_spend(prod, quote(mock_entry("3")), clock->wall_ns(), registry));
    ASSERT_TRUE(std::holds_alternative<admission::StoreFailure>(a));
    EXPECT_EQ(std::get<admission::StoreFailure>(a).error.kind, SpendError::Kind::Corrupt);
}

TEST_F(SpendGateTest, LimitsAtAndOver) {
    auto dev = policy();
    SpendPolicyFile f;
    f.defaults.max_per_call = u128{1000};
    f.defaults.max_per_day = u128{1500};
    ASSERT_TRUE(save_store_file_now(dir.path / "spend.json", f));
    EXPECT_EQ(admit(dev, quote(mock_entry("1000"))), "allowed");
    auto over = admit(dev, quote(mock_entry("1001"), clock->wall_ns() + 1));
    EXPECT_EQ(over, "approval: amount 1001 exceeds max_per_call 1000 for `12/echo`");
    EXPECT_EQ(admit(dev, quote(mock_entry("500"), clock->wall_ns() + 2)), "allowed");
    auto day = admit(dev, quote(mock_entry("1"), clock->wall_ns() + 3));
    EXPECT_TRUE(
        day.starts_with("approval: spending 1 would take today's `musd` total on `mock:qel` to 1501, over "
                        "max_per_day 1500"))
        << day;
    // a corrupt counter denies
    auto g = file();
    for (auto& [k, v] : g.counters) v = "007";
    ASSERT_TRUE(save_store_file_now(dir.path / "spend.json", g));
    auto corrupt = admit(dev, quote(mock_entry("1"), clock->wall_ns() + 4));
    EXPECT_EQ(corrupt, "denied: spend counter corrupt: amount `007` is not an atomic-unit string: leading zero");
}

TEST_F(SpendGateTest, HeldPaymentIsAttachedOnceAndReleasedOnDetach) {
    auto dev = policy();
    const auto q = quote();
    const std::string qb = *quote_canonical_bytes(q);
    // no reservation: nothing is held
    auto none = run(attach_payment(dev, q, qb, "p0"));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->payload, "p0");
    EXPECT_FALSE(file().reservations.contains(q.quote_id));
    ASSERT_EQ(admit(dev, q), "allowed");
    auto first = run(attach_payment(dev, q, qb, "p1"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload, "p1");
    // a second run on the same quote is handed the first payment
    EXPECT_EQ(admit(dev, q), "allowed");
    auto second = run(attach_payment(dev, q, qb, "p2"));
    EXPECT_EQ(second->payload, "p1");
    auto held = run(find_held_payment(dev, "12/echo", mock_entry()));
    ASSERT_TRUE(held && *held);
    EXPECT_EQ((*held)->quote_id, q.quote_id);
    EXPECT_EQ((*held)->quote, qb);
    EXPECT_EQ((*held)->payload, "p1");
    EXPECT_FALSE(*run(find_held_payment(dev, "12/echo", mock_entry("5"))));
    EXPECT_FALSE(*run(find_held_payment(dev, "12/other", mock_entry())));
    // the file written by this build still reads in the core's form
    auto text = file();
    EXPECT_EQ(text.reservations.at(q.quote_id).payload_b64, b64_encode("p1"));
    ASSERT_TRUE(run(detach_payment(dev, q.quote_id, clock->wall_ns())));
    EXPECT_FALSE(*run(find_held_payment(dev, "12/echo", mock_entry())));
    EXPECT_EQ(file().reservations.at(q.quote_id).holders, 2u);  // the booking stays
    ASSERT_TRUE(run(release_reservation(dev, q, clock->wall_ns())));
    ASSERT_TRUE(run(release_reservation(dev, q, clock->wall_ns())));
    EXPECT_FALSE(file().reservations.contains(q.quote_id));
}

TEST_F(SpendGateTest, TwoRunsOnOneQuoteSendOnePayment) {
    auto dev = policy();
    const auto q = quote();
    const std::string qb = *quote_canonical_bytes(q);
    ASSERT_EQ(admit(dev, q), "allowed");
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(run(detach_payment(dev, q.quote_id, clock->wall_ns())));
        std::string got[2];
        std::thread t[2];
        for (int k = 0; k < 2; ++k)
            t[k] = std::thread([&, k] {
                auto r = rt::block_on(rt->handle(), attach_payment(dev, q, qb, "payment-" + std::to_string(k)));
                got[k] = r && *r ? (*r)->payload : "error";
            });
        for (auto& th : t) th.join();
        EXPECT_EQ(got[0], got[1]) << round;
        EXPECT_TRUE(got[0] == "payment-0" || got[0] == "payment-1") << got[0];
    }
}

struct EchoWallet {
    std::shared_ptr<std::string> seen = std::make_shared<std::string>();
    WalletCallback<nlohmann::json> evm() {
        return [seen = seen](nlohmann::json doc) -> rt::Task<SignResult> {
            *seen = doc.dump();
            co_return std::string("0x") + std::string(130, 'a');
        };
    }
};

TEST_F(SpendGateTest, SignersAndAuthoring) {
    EchoWallet w;
    auto failing = [](SvmTransferIntent) -> rt::Task<SignResult> {
        co_return std::unexpected(std::string("user said no"));
    };
    auto evm = std::make_shared<EvmCallbackSigner>("0x2222222222222222222222222222222222222222", w.evm());
    auto svm = std::make_shared<SvmCallbackSigner>("sol-addr", failing);
    auto xrpl = std::make_shared<XrplCallbackSigner>(
        "r-addr", [](XrplPaymentIntent) -> rt::Task<SignResult> { co_return std::string("AB"); });
    EXPECT_EQ(svm->address(), "sol-addr");
    EXPECT_EQ(run(svm->sign_typed_data(nlohmann::json::object())).error(),
              "this signer authors solana transactions, not EIP-712 documents");
    EXPECT_EQ(run(xrpl->sign_typed_data(nlohmann::json::object())).error(),
              "this signer authors xrpl transactions, not EIP-712 documents");
    EXPECT_EQ(run(evm->sign_svm_transfer({})).error(), "this signer does not author solana transactions");
    EXPECT_EQ(run(evm->sign_xrpl_payment({})).error(), "this signer does not author xrpl transactions");
    EXPECT_EQ(run(svm->sign_svm_transfer({})).error(), "user said no");

    // mock: any scheme, no signers; the two flows' nonces
    const auto q = quote();
    PayerContext none{{}, payer->entity_id()};
    auto mesh = run(author_payment(none, q, PaymentFlowKind::Mesh));
    ASSERT_TRUE(mesh) << mesh.error();
    EXPECT_EQ(mesh->bytes, R"({"x402Version":2,"accepted":)" + mock_entry() + R"(,"payload":{"mock_authorization":")" +
                               hex_encode(payer->entity_id()) + R"(","nonce":")" +
                               mesh_mock_nonce(q.quote_id, payer->entity_id()) + R"("}})");
    auto http = run(author_payment(none, q, PaymentFlowKind::Http));
    EXPECT_EQ(http->record.payload.at("nonce"), q.quote_id);
    EXPECT_NE(mesh_mock_nonce(q.quote_id, payer->entity_id()), mesh_mock_nonce(q.quote_id, provider->entity_id()));

    const std::string evm_entry =
        R"({"scheme":"exact","network":"eip155:8453","amount":"5","asset":"0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913","payTo":"0x1111111111111111111111111111111111111111","maxTimeoutSeconds":60,"extra":{"name":"USD Coin","version":"2"}})";
    const auto eq = quote(evm_entry);
    auto no_route = run(author_payment(none, eq, PaymentFlowKind::Mesh));
    EXPECT_EQ(no_route.error(),
              PaymentError::unsupported("no payload author for scheme `exact` on `eip155:8453` (fail-closed)"));
    EXPECT_EQ(run(author_payment(none, eq, PaymentFlowKind::Http)).error(),
              PaymentError::unsupported("no payload author for scheme `exact` on `eip155:8453`"));
    PayerContext wallet{{{"eip155", evm}, {"solana", svm}}, payer->entity_id()};
    auto paid = run(author_payment(wallet, eq, PaymentFlowKind::Mesh));
    ASSERT_TRUE(paid) << paid.error();
    EXPECT_NE(w.seen->find("TransferWithAuthorization"), std::string::npos);
    EXPECT_EQ(paid->record.payload.at("authorization").at("from"), evm->address());
    EXPECT_EQ(paid->bytes.find("resource"), std::string::npos);
    const std::string svm_entry =
        R"({"scheme":"exact","network":"solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp","amount":"5","asset":"mint","payTo":"EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v","maxTimeoutSeconds":60,"extra":{"feePayer":"fee"}})";
    auto refused = run(author_payment(wallet, quote(svm_entry), PaymentFlowKind::Mesh));
    EXPECT_EQ(refused.error(), PaymentError::signer("settlement signer: user said no"));

    // A recipient that is not an address of its network is refused before the wallet sees anything.
    const std::string seen_before = *w.seen;
    auto with_pay_to = [](std::string entry, const std::string& from, const std::string& to) {
        entry.replace(entry.find(from), from.size(), to);
        return entry;
    };
    const std::string evm_to = "0x1111111111111111111111111111111111111111";
    const std::string svm_to = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";
    const struct {
        std::string entry;
        const char* error;
    } rows[] = {
        {with_pay_to(evm_entry, evm_to, "0x1234"),
         "x402 document failed validation: requirements.payTo `0x1234` is not an EVM address (0x and 40 hex digits)"},
        {with_pay_to(evm_entry, evm_to, "0x11111111111111111111111111111111111111zz"),
         "x402 document failed validation: requirements.payTo `0x11111111111111111111111111111111111111zz` is not an "
         "EVM address (0x and 40 hex digits)"},
        {with_pay_to(evm_entry, evm_to, "provider-1"),
         "x402 document failed validation: requirements.payTo `provider-1` is not an EVM address (0x and 40 hex "
         "digits)"},
        {with_pay_to(evm_entry, evm_to, "0x0000000000000000000000000000000000000000"),
         "x402 document failed validation: requirements.payTo is the zero address: a payment to it is burnt, never "
         "received"},
        // Mixed case is an EIP-55 checksum: one letter's case off is a mistyped address.
        {with_pay_to(evm_entry, evm_to, "0x209693Bc6afc0C5328bA36FaF03C514EF312287c"),
         "x402 document failed validation: requirements.payTo `0x209693Bc6afc0C5328bA36FaF03C514EF312287c` fails its "
         "EIP-55 checksum (a mistyped address?)"},
        {with_pay_to(evm_entry, evm_to, "0xABCDEFabcdef11111111111111111111111111ff"),
         "x402 document failed validation: requirements.payTo `0xABCDEFabcdef11111111111111111111111111ff` fails its "
         "EIP-55 checksum (a mistyped address?)"},
        {with_pay_to(svm_entry, svm_to, "dest"),
         "x402 document failed validation: requirements.payTo `dest` is not a Solana address (base58 of 32 bytes)"},
        {with_pay_to(svm_entry, svm_to, "0OIl"),
         "x402 document failed validation: requirements.payTo `0OIl` is not a Solana address (base58 of 32 bytes)"},
    };
    for (const auto& r : rows) {
        auto out = run(author_payment(wallet, quote(r.entry), PaymentFlowKind::Http));
        ASSERT_FALSE(out) << r.entry;
        EXPECT_EQ(out.error(), PaymentError::invalid(r.error));
    }
    EXPECT_EQ(*w.seen, seen_before);
    // One case throughout carries no checksum; a checksum that holds is accepted.
    for (const char* to : {"0xabcdefabcdef11111111111111111111111111ff", "0xABCDEFABCDEF11111111111111111111111111FF",
                           "0x209693Bc6afc0C5328bA36FaF03C514EF312287C"})
        EXPECT_TRUE(run(author_payment(wallet, quote(with_pay_to(evm_entry, evm_to, to)), PaymentFlowKind::Http)))
            << to;
    // A demand for nothing is not signed.
    std::string zero = evm_entry;
    zero.replace(zero.find(R"("amount":")"), std::string(R"("amount":")").size() + 1, R"("amount":"0)");
    auto nothing = run(author_payment(wallet, quote(zero), PaymentFlowKind::Http));
    ASSERT_FALSE(nothing) << zero;
    EXPECT_EQ(nothing.error().kind, PaymentError::Kind::Refused) << nothing.error().message;
    EXPECT_TRUE(x402::exact_xrpl_check_pay_to("rHb9CJAWyB4rj91VRWn96DkukG4bwdtyTh"));
    EXPECT_FALSE(x402::exact_xrpl_check_pay_to("rDest"));
    EXPECT_FALSE(x402::exact_xrpl_check_pay_to("xHb9CJAWyB4rj91VRWn96DkukG4bwdtyTh"));
}

}  // namespace
}  // namespace qel::payments::flow::test_flow
