// The payment engine: every outcome and freeze text, the in-flight window, publication, and the
// records it leaves in its state file and billing log.

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "payments/engine/fixtures_engine.hpp"
#include "payments/envelope/envelope.hpp"
#include "payments/facilitator/mock.hpp"
#include "payments/spend/offer.hpp"
#include "platform/fault_seam.hpp"
#include "support/wait.hpp"

namespace qel::payments::engine::test_engine {
namespace {

constexpr uint64_t kT0 = 1'767'225'600'000'000'000ULL;

// The quote's own writer gives the bytes of the generic canonical form (signed and unsigned), also for
// texts that need escaping; an ill-formed string fails both ways alike; extension members take the
// generic path.
TEST(QuoteDocument, TheDirectWriterGivesTheCanonicalBytes) {
    const auto provider = seeded_keypair(9);
    const auto registry = registry::AssetRegistry::builtin_default(provider.entity_id());
    auto req = *x402::PaymentRequirements::parse_validated(requirements_text());
    struct Row {
        std::string capability;
        std::optional<std::string> input_hash;
        bool extension = false;
    };
    const std::vector<Row> rows{
        {"12/echo", std::nullopt},
        {"7/tool \"q\" \\ \n\t\x01\x1f \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 /", std::string(64, 'f')},
        {"", std::string()},
        {"cap", std::string("h\"x"), true},
    };
    for (const auto& row : rows) {
        auto q = PaymentQuote::new_unsigned(provider.entity_id(), seeded_keypair(3).entity_id(), row.capability,
                                            row.input_hash, req, *registry.registry_ref(), kT0, kT0 + 1);
        if (row.extension) q.extra["zeta"] = 1;
        EXPECT_EQ(quote_canonical_json(q, false), envelope::signing_bytes(q)) << row.capability;
        ASSERT_TRUE(sign_quote(q, provider));
        EXPECT_TRUE(envelope::verify_envelope(q)) << row.capability;
        EXPECT_EQ(quote_canonical_json(q, true), envelope::to_canonical_json(q)) << row.capability;
        EXPECT_EQ(quote_document(q), envelope::to_canonical_json(q));
        EXPECT_TRUE(verify_quote_signature(q));
        q.issued_at_ns += 1;
        EXPECT_FALSE(verify_quote_signature(q));
    }
    auto bad = PaymentQuote::new_unsigned(provider.entity_id(), provider.entity_id(), "bad \xff", std::nullopt, req,
                                          *registry.registry_ref(), kT0, kT0 + 1);
    ASSERT_FALSE(envelope::signing_bytes(bad));
    EXPECT_EQ(sign_quote(bad, provider).error(), envelope::signing_bytes(bad).error());
    EXPECT_EQ(quote_canonical_json(bad, true).error(), envelope::to_canonical_json(bad).error());
    EXPECT_EQ(sign_quote(bad, seeded_keypair(4)).error().to_string(),
              envelope::sign_envelope(bad, seeded_keypair(4)).error().to_string());
}

TEST_F(EngineFixture, MockPaymentIsServedOnceBilledOnceAndPublished) {
    auto mock = std::make_shared<facilitator::MockFacilitator>();
    PaymentEngine engine(rt->handle(), config(mock));
    const auto req = requirements_text();
    const auto q = quote(req, kT0);
    const auto p = payment(req);
    auto first = pay(engine, q, p, kT0 + 1);
    ASSERT_EQ(describe(first), "served");
    const auto& served = std::get<Served>(*first);
    EXPECT_EQ(served.billing.quote_id, q.quote_id);
    EXPECT_EQ(served.billing.payer, payer.entity_id());
    EXPECT_EQ(served.billing.amount, x402::u128{1000});
    EXPECT_TRUE(billing::BillingEvent::parse_verified(*served.billing.to_canonical_json()));

    auto again = pay(engine, q, p, kT0 + 2);  // the mock would refuse a second settle
    ASSERT_EQ(describe(again), "served");
    EXPECT_EQ(std::get<Served>(*again).billing, served.billing);

    auto events = billing::BillingLog::read_events_now(dir.path / "billing.jsonl");
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ((*events)[0].billing_event_id, served.billing.billing_event_id);
    const auto s = state();
    const auto& rec = s.quotes.at(q.quote_id);
    EXPECT_TRUE(rec.served && !rec.in_flight);
    EXPECT_FALSE(rec.billing_published);  // its mark goes with the next claim's save
    ASSERT_EQ(rec.chain.size(), 1u);
    EXPECT_FALSE(rec.chain[0].prev);
    EXPECT_EQ(*served.billing.verification_ref, *verification_digest(rec.chain[0]));
    EXPECT_EQ(s.consumed.at(rec.payload_hash), q.quote_id);
    EXPECT_EQ(s.consumed_transactions.size(), 1u);

    // the same payment for another quote
    const auto q2 = quote(req, kT0 + 5);
    EXPECT_EQ(describe(pay(engine, q2, p, kT0 + 6)), "rejected: payload already consumed by another quote");
    EXPECT_EQ(describe(pay(engine, q, payment(req, "n2"), kT0 + 7)),
              "rejected: quote already has a different payment attached");
}

TEST_F(EngineFixture, ChecksBeforeStateInOrder) {
    PaymentEngine engine(rt->handle(), config());
    const auto req = requirements_text();
    const auto p = payment(req);
    auto good = quote(req, kT0);
    auto bad_hash = good;
    bad_hash.capability = "7/other";
    auto unsigned_q = good;
    unsigned_q.signature.reset();
    auto extra_member = good;
    extra_member.extra["note"] = "added";
    const auto stranger = seeded_keypair(4);
    auto foreign = PaymentQuote::new_unsigned(stranger.entity_id(), payer.entity_id(), "7/echo", std::nullopt,
                                              good.requirements, good.asset_registry, kT0, kT0 + 60'000'000'000ULL);
    ASSERT_TRUE(sign_quote(foreign, stranger));
    auto other_registry =
        PaymentQuote::new_unsigned(provider->entity_id(), payer.entity_id(), "7/echo", std::nullopt, good.requirements,
                                   {"qel-default-1", std::string(64, '0')}, kT0, kT0 + 60'000'000'000ULL);
    ASSERT_TRUE(sign_quote(other_registry, *provider));
    const auto unregistered_req =
        R"({"scheme":"mock","network":"mock:qel","amount":"1","asset":"nope","payTo":"p","maxTimeoutSeconds":60})";
    auto unregistered = quote(unregistered_req, kT0);
    const auto extra_req = requirements_text("1000", R"({"a":1,"b":2})");
    auto with_extra = quote(extra_req, kT0);

    struct Row {
        const PaymentQuote* q;
        x402::DecodedPaymentPayload p;
        uint64_t now;
        std::string want;
    };
    const Row rows[] = {
        {&bad_hash, p, kT0 + 1, "rejected: quote invalid: envelope field invalid: terms_hash mismatch: envelope says "},
        {&unsigned_q, p, kT0 + 1, "rejected: quote invalid: envelope is unsigned"},
        {&extra_member, p, kT0 + 1,
         "rejected: quote invalid: envelope signature does not verify against the signer identity"},
        {&foreign, p, kT0 + 1, "rejected: quote invalid: quote issued by another provider"},
        {&other_registry, p, kT0 + 1, "rejected: quote invalid: quote pinned to a different registry revision"},
        {&unregistered, payment(unregistered_req), kT0 + 1, "rejected: quote invalid: asset `nope` on `mock:qel`"},
        {&good, p, good.expires_at_ns, "rejected: quote expired"},
        {&with_extra, payment(requirements_text("1000", R"({"a":1,"b":3})")), kT0 + 1,
         "rejected: payload does not accept the quoted requirements"},
    };
    for (const auto& row : rows) {
        const auto got = describe(pay(engine, *row.q, row.p, row.now));
        EXPECT_TRUE(got.starts_with(row.want)) << got << "\n  wanted " << row.want;
    }
    EXPECT_EQ(scripted->verifies.load(), 0);
    EXPECT_TRUE(state().quotes.empty());
    // the same extra in another member order is accepted; a grace of 10 admits expiry + 9
    EXPECT_EQ(describe(pay(engine, with_extra, payment(requirements_text("1000", R"({"b":2,"a":1})")), kT0 + 1)),
              "served");
    auto graced = config();
    graced.expiry_grace_ns = 10;
    PaymentEngine lenient(rt->handle(), graced);
    EXPECT_EQ(describe(pay(lenient, good, payment(req, "n9"), good.expires_at_ns + 9)), "served");
}

TEST_F(EngineFixture, FacilitatorRefusalsRollTheClaimBack) {
    PaymentEngine engine(rt->handle(), config());
    const auto req = requirements_text();
    const auto q = quote(req, kT0);
    const auto p = payment(req);
    VerifyResponse invalid;
    invalid.is_valid = false;
    SettlementResponse failed;
    failed.success = false;
    failed.error_reason = "insufficient_funds";
    scripted->verify_answers = {std::unexpected(FacilitatorError::timeout("slow")), invalid};
    EXPECT_EQ(describe(pay(engine, q, p, kT0 + 1)), "failure: facilitator Timeout (retryable=true): slow");
    EXPECT_EQ(describe(pay(engine, q, p, kT0 + 2)), "rejected: facilitator verify rejected: unspecified");
    scripted->settle_answers = {failed};
    EXPECT_EQ(describe(pay(engine, q, p, kT0 + 3)), "rejected: facilitator settle failed: insufficient_funds");
    EXPECT_TRUE(state().quotes.empty());  // each refusal freed the quote
    EXPECT_TRUE(state().consumed.empty());
    EXPECT_EQ(describe(pay(engine, q, payment(req, "other"), kT0 + 4)), "served");  // another payment may try
}

TEST_F(EngineFixture, SettlementOutcomesAndFreezeTexts) {
    PaymentEngine engine(rt->handle(), config());
    const auto req = requirements_text();
    struct Row {
        SettlementResponse answer;
        std::string want;
        std::optional<std::string> frozen;
    };
    const Row rows[] = {
        {ScriptedFacilitator::settled("mock:other", "t1", std::nullopt), "invalidated: rejected",
         "settlement reported on `mock:other`, quote is on `mock:qel`"},
        {ScriptedFacilitator::settled("mock:qel", "t2", "999"), "invalidated: amount_mismatch", "amount_mismatch"},
        {ScriptedFacilitator::settled("mock:qel", "t3", "1001"), "exception", std::nullopt},
        {ScriptedFacilitator::settled("mock:qel", "t4", "1000"), "served", std::nullopt},
        {ScriptedFacilitator::settled("mock:qel", "t4", "1000"), "invalidated: replay",
         "settlement transaction replayed across quotes"},
    };
    uint64_t t = kT0;
    for (const auto& row : rows) {
        const auto q = quote(req, t += 10);
        scripted->settle_answers = {row.answer};
        EXPECT_EQ(describe(pay(engine, q, payment(req, q.quote_id), t + 1)), row.want);
        const auto rec = state().quotes.at(q.quote_id);
        EXPECT_EQ(rec.frozen, row.frozen) << row.want;
        if (row.frozen) {
            EXPECT_EQ(describe(pay(engine, q, payment(req, q.quote_id), t + 2)),
                      "rejected: quote is frozen: " + *row.frozen);
        }
        if (row.want == "exception") {
            // re-verifies and answers the same again while the facilitator still finds it valid
            EXPECT_EQ(describe(pay(engine, q, payment(req, q.quote_id), t + 2)), "exception");
            const auto chain = state().quotes.at(q.quote_id).chain;
            ASSERT_EQ(chain.size(), 2u);
            EXPECT_EQ(*chain[1].prev, *verification_digest(chain[0]));
            EXPECT_EQ(chain[0].extensions.at("delivered"), "1001");
        }
    }
}

TEST_F(EngineFixture, TiersAboveObservedStayPendingAndReverifyFreezesOnAFacilitatorReason) {
    PaymentEngine engine(rt->handle(), config());
    const auto req = requirements_text();
    const auto q = quote(req, kT0);
    const auto p = payment(req);
    const auto confirmed = VerificationTier::confirmed(1);
    EXPECT_EQ(describe(pay(engine, q, p, kT0 + 1, confirmed)), "pending_tier");
    auto again = pay(engine, q, p, kT0 + 2, confirmed);
    ASSERT_EQ(describe(again), "pending_tier");
    EXPECT_EQ(std::get<PendingTier>(*again).reached, VerificationTier::observed());
    EXPECT_EQ(scripted->settles.load(), 1);
    VerifyResponse reorg;
    reorg.is_valid = false;
    reorg.invalid_reason = "reorged_out";
    scripted->verify_answers = {reorg};
    EXPECT_EQ(describe(pay(engine, q, p, kT0 + 3)), "invalidated: reorg");
    EXPECT_EQ(describe(pay(engine, q, p, kT0 + 4)), "rejected: quote is frozen: reorged_out");
    const auto chain = state().quotes.at(q.quote_id).chain;
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain[2].extensions.at("facilitator_reason"), "reorged_out");
}

TEST_F(EngineFixture, InFlightUntilTheStaleWindowEndsThenTakenOver) {
    PaymentEngine engine(rt->handle(), config());
    const auto req = requirements_text();
    const auto q = quote(req, kT0, 3'600'000'000'000ULL);
    const auto p = payment(req);
    scripted->hold_verify = true;
    const uint64_t start = pay_clock.now_ns();
    auto first = rt::spawn(rt->handle(), engine.pay(q, p, start, VerificationTier::observed()));
    ASSERT_TRUE(qel::test::eventually([&] { return scripted->verifies.load() != 0; }));
    ASSERT_EQ(scripted->verifies.load(), 1);
    scripted->hold_verify = false;
    clock->advance(std::chrono::nanoseconds(299'999'999'999LL));
    EXPECT_EQ(describe(pay(engine, q, p, pay_clock.now_ns())), "in_progress");
    EXPECT_EQ(describe(pay(engine, q, payment(req, "n2"), pay_clock.now_ns())), "in_progress");
    clock->advance(std::chrono::nanoseconds(1));
    EXPECT_EQ(describe(pay(engine, q, payment(req, "n2"), pay_clock.now_ns())), "served");  // rebound and served
    EXPECT_EQ(state().consumed.size(), 1u);
    scripted->gate.add_permits(1);
    auto late = first.join_blocking();
    ASSERT_TRUE(late);
    EXPECT_EQ(describe(*late), "rejected: quote already has a different payment attached");
    EXPECT_EQ(scripted->settles.load(), 1);  // the attempt taken over never settles
}

TEST_F(EngineFixture, APublicationFailureIsServedLaterWithTheSameId) {
    PaymentEngine engine(rt->handle(), config());
    const auto req = requirements_text();
    const auto q = quote(req, kT0);
    const auto p = payment(req);
    // The state's settle note and booking are appended first; the third write is the billing line.
    platform::fault_seam_arm(platform::FaultOp::Write, 2, 1, ENOSPC);
    auto failed = pay(engine, q, p, kT0 + 1);
    platform::fault_seam_disarm_all();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().to_string().starts_with("billing log I/O error at ")) << failed.error().to_string();
    auto rec = state().quotes.at(q.quote_id);
    ASSERT_TRUE(rec.billing);
    EXPECT_FALSE(rec.billing_published);
    auto served = pay(engine, q, p, kT0 + 2);
    ASSERT_EQ(describe(served), "served");
    EXPECT_EQ(std::get<Served>(*served).billing.billing_event_id, rec.billing->billing_event_id);
    auto events = billing::BillingLog::read_events_now(dir.path / "billing.jsonl");
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ(scripted->settles.load(), 1);
    ASSERT_EQ(describe(pay(engine, quote(req, kT0 + 10), payment(req, "n2"), kT0 + 11)), "served");
    EXPECT_TRUE(state().quotes.at(q.quote_id).billing_published);  // saved with that claim
}

// A settle whose answer was lost: the record keeps the payment, the next claim settles again, and a
// resumed settle that fails freezes instead of freeing the quote.
TEST_F(EngineFixture, AnInterruptedSettleIsNeverRolledBack) {
    PaymentEngine engine(rt->handle(), config());
    const auto req = requirements_text();
    const auto q = quote(req, kT0);
    const auto p = payment(req);
    scripted->settle_answers = {std::unexpected(FacilitatorError::unavailable("connection reset"))};
    EXPECT_EQ(describe(pay(engine, q, p, kT0 + 1)),
              "failure: facilitator Unavailable (retryable=true): connection reset");
    auto rec = state().quotes.at(q.quote_id);
    EXPECT_TRUE(rec.settle_started_ns);
    EXPECT_FALSE(rec.in_flight);
    EXPECT_EQ(describe(pay(engine, q, payment(req, "n2"), kT0 + 2)),
              "rejected: quote already has a different payment attached");
    // past its expiry the quote still books this payment
    EXPECT_EQ(describe(pay(engine, q, p, q.expires_at_ns + 5)), "served");
    EXPECT_EQ(scripted->verifies.load(), 1);  // the resumed attempt went straight to settle

    const auto q2 = quote(req, kT0 + 100);
    const auto p2 = payment(req, "n3");
    SettlementResponse no;
    no.success = false;
    no.error_reason = "already_settled_elsewhere";
    scripted->settle_answers = {std::unexpected(FacilitatorError::timeout("lost")), no};
    EXPECT_TRUE(describe(pay(engine, q2, p2, kT0 + 101)).starts_with("failure"));
    EXPECT_EQ(describe(pay(engine, q2, p2, kT0 + 102)),
              "rejected: quote is frozen: settlement interrupted and not confirmed: already_settled_elsewhere");
    EXPECT_EQ(state().quotes.at(q2.quote_id).frozen,
              "settlement interrupted and not confirmed: already_settled_elsewhere");
    EXPECT_EQ(describe(pay(engine, q2, p2, kT0 + 103)),
              "rejected: quote is frozen: settlement interrupted and not confirmed: already_settled_elsewhere");
}

// The process stopped after the booked event reached the billing log and before the record holding it
// was saved: the record is left with its settle asked and nothing booked. The resumed payment books
// that very event from the log (the facilitator, which refuses a repeated settle, is not asked again):
// one transfer, one billing line, served.
TEST_F(EngineFixture, AnEventLoggedBeforeItsRecordIsBookedFromTheLog) {
    PaymentEngine engine(rt->handle(), config());
    const auto req = requirements_text();
    const auto q = quote(req, kT0, 3'600'000'000'000ULL);
    const auto p = payment(req);
    auto first = pay(engine, q, p, kT0 + 1);
    ASSERT_EQ(describe(first), "served");
    const billing::BillingEvent billed = std::get<Served>(*first).billing;

    auto s = state();
    QuoteRecord& r = s.quotes.at(q.quote_id);
    ASSERT_TRUE(r.settle_started_ns);
    r.billing.reset();
    r.billing_published = false;
    r.served = false;
    r.chain.clear();
    r.in_flight = true;
    r.in_flight_since_ns = kT0 + 1;
    s.consumed_transactions.clear();
    ASSERT_TRUE(save_store_file_now(dir.path / "state.json", s));

    SettlementResponse refused;
    refused.success = false;
    refused.error_reason = "already settled";
    scripted->settle_answers = {refused};
    PaymentEngine restarted(rt->handle(), config());
    const uint64_t later = kT0 + 1 + 300'000'000'000ULL;
    auto resumed = pay(restarted, q, p, later);
    ASSERT_EQ(describe(resumed), "served");
    EXPECT_EQ(std::get<Served>(*resumed).billing, billed);
    EXPECT_EQ(scripted->settles.load(), 1);
    const auto rec = state().quotes.at(q.quote_id);
    EXPECT_EQ(rec.billing, billed);
    EXPECT_TRUE(rec.billing_published);
    EXPECT_FALSE(rec.in_flight);
    ASSERT_EQ(rec.chain.size(), 1u);
    EXPECT_EQ(rec.chain[0].transaction, billed.transaction);
    EXPECT_EQ(state().consumed_transactions.size(), 1u);
    std::ifstream log(dir.path / "billing.jsonl");
    int lines = 0;
    for (std::string line; std::getline(log, line);) lines += !line.empty();
    EXPECT_EQ(lines, 1);
    EXPECT_EQ(describe(pay(restarted, q, p, later + 1)), "served");  // and stays booked
}

// A fresh payment writes the state three times, each an appended line and no file replaced: its
// claim (which also carries the mark of the payment before it), its settle note and the booking that
// stores its billing event. Its line is written after the booking, and its mark waits for the next claim.
TEST_F(EngineFixture, AFreshPaymentAppendsThreeStepsToTheState) {
    PaymentEngine engine(rt->handle(), config());
    const auto req = requirements_text();
    ASSERT_EQ(describe(pay(engine, quote(req, kT0), payment(req, "warm"), kT0 + 1)), "served");
    const fs::path path = dir.path / "state.json";
    auto text = [&] {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string before = text();
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A replacement writes a temporary file of its own.
    ASSERT_GE(::inotify_add_watch(fd, dir.path.c_str(), IN_CREATE), 0);
    ASSERT_EQ(describe(pay(engine, quote(req, kT0 + 10), payment(req, "fresh"), kT0 + 11)), "served");
    int replaced = 0;
    alignas(inotify_event) char buf[8192];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        for (char* at = buf; at < buf + n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(at);
            if (ev->len && std::string_view(ev->name).starts_with(".state.json.")) ++replaced;
            at += sizeof(inotify_event) + ev->len;
        }
    }
    ::close(fd);
    EXPECT_EQ(replaced, 0);
    // What was there stays byte for byte, and three whole lines follow it.
    const std::string after = text();
    ASSERT_TRUE(after.starts_with(before));
    EXPECT_EQ(std::count(after.begin() + static_cast<std::ptrdiff_t>(before.size()), after.end(), '\n'), 3);
    EXPECT_TRUE(after.ends_with("\n"));
    auto events = billing::BillingLog::read_events_now(dir.path / "billing.jsonl");
    ASSERT_TRUE(events);
    EXPECT_EQ(events->size(), 2u);
}

TEST_F(EngineFixture, SettlementCheckBeforePricing) {
    PaymentEngine mock_engine(rt->handle(), config(std::make_shared<facilitator::MockFacilitator>()));
    auto skipped = rt::block_on(rt->handle(), mock_engine.ensure_facilitator_settles({x402::PaymentRequirements{}}));
    ASSERT_TRUE(skipped && *skipped);  // the mock advertises nothing: nothing to check

    PaymentEngine engine(rt->handle(), config());
    auto run = [&](std::vector<std::pair<std::string, std::string>> reqs) {
        std::vector<x402::PaymentRequirements> list;
        for (auto& [scheme, network] : reqs) {
            x402::PaymentRequirements r;
            r.scheme = scheme;
            r.network = network;
            list.push_back(r);
        }
        auto r = rt::block_on(rt->handle(), engine.ensure_facilitator_settles(list));
        EXPECT_TRUE(r.has_value());
        return *r ? std::string("ok") : r->error().to_string();
    };
    facilitator::SupportedResponse offers;
    offers.kinds = {{2, "exact", "eip155:8453"}};
    scripted->supported_answer = std::optional(offers);
    EXPECT_EQ(run({{"exact", "eip155:8453"}}), "ok");
    EXPECT_EQ(run({{"exact", "eip155:8453"}, {"exact", "eip155:1"}}),
              "engine state inconsistent: the settlement backend does not settle (exact, eip155:1) \u2014 refusing to "
              "announce a price it cannot honour. It offers: [(exact, eip155:8453)]");
    EXPECT_TRUE(run({{"exact", "EIP155:8453"}})
                    .starts_with("engine state inconsistent: the settlement backend does not settle"));
    scripted->supported_answer = std::optional(facilitator::SupportedResponse{});
    EXPECT_TRUE(run({{"mock", "mock:qel"}}).ends_with("It offers: []"));
    EXPECT_EQ(run({}), "ok");
    scripted->supported_answer = std::unexpected(FacilitatorError::unavailable("down"));
    EXPECT_EQ(run({}),
              "engine state inconsistent: facilitator /supported: facilitator Unavailable (retryable=true): down");
}

// With the retention left at its default (six hours), so that state a caller configures nothing for
// does not grow without bound.
TEST_F(EngineFixture, HousekeepingDropsRedeemedPublishedRecordsPastRetention) {
    EngineConfig c0 = config();
    c0.quote_retention_ns = EngineConfig{}.quote_retention_ns;
    PaymentEngine engine(rt->handle(), c0);
    const auto req = requirements_text();
    const auto a = quote(req, kT0), b = quote(req, kT0 + 1);
    ASSERT_EQ(describe(pay(engine, a, payment(req, "a"), kT0 + 2)), "served");
    ASSERT_EQ(describe(pay(engine, b, payment(req, "b"), kT0 + 3)), "served");
    auto s = state();
    s.quotes.at(a.quote_id).redeemed = true;  // as the paid-tool gate leaves it
    ASSERT_TRUE(save_store_file_now(dir.path / "state.json", s));
    const uint64_t due = a.expires_at_ns + 21'600'000'000'000ULL;
    const auto c = quote(req, due - 1'000);
    ASSERT_EQ(describe(pay(engine, c, payment(req, "c"), due)), "served");  // its claim sweeps
    s = state();
    EXPECT_FALSE(s.quotes.contains(a.quote_id));
    EXPECT_TRUE(s.quotes.contains(b.quote_id));  // not redeemed: kept
    EXPECT_EQ(s.consumed.size(), 2u);
    // The dropped record's transaction goes with it; the others stay.
    EXPECT_EQ(s.consumed_transactions.size(), 2u);
    for (const auto& [tx, qid] : s.consumed_transactions) EXPECT_NE(qid, a.quote_id) << tx;
}

TEST_F(EngineFixture, SpendRequestFromAQuote) {
    const auto req = requirements_text("25");
    const auto q = quote(req, kT0);
    auto r = spend_request_for(q, q.requirements.requirements, registry, kT0);
    EXPECT_EQ(r.quote_id, q.quote_id);
    EXPECT_EQ(r.amount, "25");
    EXPECT_EQ(r.registry_asset_id, std::string("mock:qel/token:musd"));
    EXPECT_EQ(r.quote_document, *quote_document(q));
    auto odd = q.requirements.requirements;
    odd.asset = "nope";
    EXPECT_FALSE(spend_request_for(q, odd, registry, kT0).registry_asset_id);
    EXPECT_EQ(describe_offered_entries({q.requirements.requirements, odd}), "(mock, mock:qel), (mock, mock:qel)");
    auto n = normalize_requirements(q.requirements.requirements);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, q.requirements.requirements);
}

}  // namespace
}  // namespace qel::payments::engine::test_engine
