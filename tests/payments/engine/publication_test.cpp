// Publishing a booked billing event: the booking is saved first, the line written with the state's
// lock released, its mark saved with the next claim, and each event ends with one line in the log,
// whatever crash or second attempt comes between the booking, the line and its mark.

#include <algorithm>
#include <fstream>

#include "payments/engine/fixtures_engine.hpp"
#include "payments/store/store.hpp"
#include "support/wait.hpp"

namespace qel::payments::engine::test_engine {
namespace publication_test {

using namespace std::chrono_literals;

constexpr uint64_t kT0 = 1'767'225'600'000'000'000ULL;

// The lines of the log holding `id`, every one counted (the reader would drop a repeat).
int lines_with(const fs::path& log, const std::string& id) {
    std::ifstream in(log);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(id) != std::string::npos;
    return n;
}

// While the billing log's lock is held, so that no line can be written, the booking is already saved
// and the state's lock is free: a second pay of the quote gets through its claim and waits for the
// log as well. Neither answers before its line is down; both then answer Served with the one event,
// written once.
TEST_F(EngineFixture, TheLineIsWrittenWithTheStateUnlockedAndOnceForTwoPays) {
    PaymentEngine engine(rt->handle(), config());
    const auto req = requirements_text();
    const auto q = quote(req, kT0);
    const auto p = payment(req);
    const fs::path log = dir.path / "billing.jsonl";
    const fs::path state_path = dir.path / "state.json";
    auto held = StoreLock::acquire_blocking(log);
    ASSERT_TRUE(held);
    std::optional<StoreLock> log_lock(std::move(*held));

    auto first = rt::spawn(rt->handle(), engine.pay(q, p, kT0 + 1, VerificationTier::observed()));
    const bool booked = test::eventually([&] {
        auto s = load_store_file_now<EngineState>(state_path);
        return s && s->quotes.contains(q.quote_id) && s->quotes.at(q.quote_id).billing;
    });
    // (Its save may still be finishing: the lock goes once the folder is synced.)
    auto state_unlocked = [&] {
        auto tried = StoreLock::try_acquire_now(state_path);
        return tried && *tried;
    };
    const bool state_free = booked && test::eventually(state_unlocked);
    auto second = rt::spawn(rt->handle(), engine.pay(q, p, kT0 + 2, VerificationTier::observed()));
    // Served is answered only once the line is written, and it cannot be while the log is locked.
    const bool both_waited = test::nothing_within(300ms, [&] { return first.is_finished() || second.is_finished(); });
    log_lock.reset();
    auto a = first.join_blocking();
    auto b = second.join_blocking();
    EXPECT_TRUE(booked) << "the booking is saved before the line is written";
    EXPECT_TRUE(state_free) << "the state's lock is held while the line waits";
    EXPECT_TRUE(both_waited);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(describe(*a), "served");
    ASSERT_EQ(describe(*b), "served");
    const auto& event = std::get<Served>(**a).billing;
    EXPECT_EQ(std::get<Served>(**b).billing, event);
    EXPECT_EQ(lines_with(log, event.billing_event_id), 1);
    // The mark costs no rewrite of its own: it goes with the next claim's save.
    EXPECT_FALSE(state().quotes.at(q.quote_id).billing_published);
    ASSERT_EQ(describe(pay(engine, quote(req, kT0 + 10), payment(req, "next"), kT0 + 11)), "served");
    const auto rec = state().quotes.at(q.quote_id);
    EXPECT_TRUE(rec.billing_published);
    EXPECT_FALSE(rec.billing_log_offset);
    EXPECT_EQ(lines_with(log, event.billing_event_id), 1);
    EXPECT_EQ(scripted->settles.load(), 2);
}

// A provider that stopped after saving the booking: before its line (the log holds none of it) or
// after the line and before its mark (the log holds it). The next pay of the quote, by a restarted
// engine, answers Served with the stored event and leaves exactly one line of it, marked written.
TEST_F(EngineFixture, AStopAroundTheLineEndsWithOneLine) {
    const auto req = requirements_text();
    const fs::path log = dir.path / "billing.jsonl";
    int round = 0;
    for (const bool line_written : {false, true}) {
        SCOPED_TRACE(line_written ? "stopped before the mark" : "stopped before the line");
        const uint64_t t = kT0 + 1'000'000ULL * ++round;
        const auto q = quote(req, t);
        const auto p = payment(req, "stop-" + std::to_string(round));
        const uint64_t log_before = billing::BillingLog::size_now(log);
        PaymentEngine engine(rt->handle(), config());
        auto first = pay(engine, q, p, t + 1);
        ASSERT_EQ(describe(first), "served");
        const auto event = std::get<Served>(*first).billing;

        // The state and the log as the stop left them.
        auto s = state();
        QuoteRecord& r = s.quotes.at(q.quote_id);
        r.billing_published = false;
        r.billing_log_offset = log_before;
        ASSERT_TRUE(save_store_file_now(dir.path / "state.json", s));
        if (!line_written) fs::resize_file(log, log_before);

        PaymentEngine restarted(rt->handle(), config());
        auto resumed = pay(restarted, q, p, t + 2);
        ASSERT_EQ(describe(resumed), "served");
        EXPECT_EQ(std::get<Served>(*resumed).billing, event);
        EXPECT_EQ(lines_with(log, event.billing_event_id), 1);
        EXPECT_EQ(scripted->settles.load(), 2 * round - 1);  // never settled again
        EXPECT_EQ(describe(pay(restarted, q, p, t + 3)), "served");
        EXPECT_EQ(lines_with(log, event.billing_event_id), 1);
        // the next claim saves the mark
        ASSERT_EQ(describe(pay(restarted, quote(req, t + 4), payment(req, "next-" + std::to_string(round)), t + 5)),
                  "served");
        const auto rec = state().quotes.at(q.quote_id);
        EXPECT_TRUE(rec.billing_published);
        EXPECT_FALSE(rec.billing_log_offset);
        EXPECT_EQ(lines_with(log, event.billing_event_id), 1);
    }
}

// A provider that stops after the line, its mark only in memory, leaves the record unmarked in the
// state file with the log's size from its booking. Restarted, a pay of the quote is served with the
// one line. Housekeeping, past the redeemed record's retention, first looks for its line (and writes
// it when a stop fell before the line) and drops the record only at the claim after that: the record
// is never gone while its line may be missing.
TEST_F(EngineFixture, AMarkLostWithTheProcessIsFoundInTheLogBeforeTheRecordIsDropped) {
    const auto req = requirements_text();
    const fs::path log = dir.path / "billing.jsonl";
    const fs::path state_path = dir.path / "state.json";
    const EngineConfig c = config();
    int round = 0;
    for (const bool line_lost : {false, true}) {
        SCOPED_TRACE(line_lost ? "stopped before the line" : "stopped before the mark's save");
        const uint64_t t = kT0 + 1'000'000ULL * ++round;
        const auto q = quote(req, t);
        const auto p = payment(req, "lag-" + std::to_string(round));
        const uint64_t log_before = billing::BillingLog::size_now(log);
        billing::BillingEvent event;
        {
            PaymentEngine stopped(rt->handle(), c);
            auto first = pay(stopped, q, p, t + 1);
            ASSERT_EQ(describe(first), "served");
            event = std::get<Served>(*first).billing;
        }
        auto s = state();
        QuoteRecord& r = s.quotes.at(q.quote_id);
        EXPECT_FALSE(r.billing_published);
        EXPECT_EQ(r.billing_log_offset, log_before);
        ASSERT_EQ(lines_with(log, event.billing_event_id), 1);
        if (line_lost) {
            fs::resize_file(log, log_before);
        } else {
            PaymentEngine restarted(rt->handle(), c);
            auto again = pay(restarted, q, p, t + 2);
            ASSERT_EQ(describe(again), "served");
            EXPECT_EQ(std::get<Served>(*again).billing, event);
            EXPECT_EQ(lines_with(log, event.billing_event_id), 1);
            s = state();
            EXPECT_FALSE(s.quotes.at(q.quote_id).billing_published);  // stopped again before a save
        }
        s.quotes.at(q.quote_id).redeemed = true;  // as the paid-tool gate leaves it
        ASSERT_TRUE(save_store_file_now(state_path, s));

        PaymentEngine sweeping(rt->handle(), c);
        const uint64_t due = q.expires_at_ns + *c.quote_retention_ns + c.expiry_grace_ns;
        const std::string tag = std::to_string(round);
        ASSERT_EQ(describe(pay(sweeping, quote(req, due - 1'000), payment(req, "sweep-a" + tag), due)), "served");
        ASSERT_TRUE(state().quotes.contains(q.quote_id)) << "dropped by the claim that looked for its line";
        EXPECT_EQ(lines_with(log, event.billing_event_id), 1);
        ASSERT_EQ(describe(pay(sweeping, quote(req, due), payment(req, "sweep-b" + tag), due + 1)), "served");
        EXPECT_FALSE(state().quotes.contains(q.quote_id));
        EXPECT_EQ(lines_with(log, event.billing_event_id), 1);
        auto events = billing::BillingLog::read_events_now(log);
        ASSERT_TRUE(events) << events.error().to_string();
        EXPECT_EQ(std::count_if(events->begin(), events->end(), [&](const auto& e) { return e == event; }), 1);
    }
}

// Without a billing log there is nothing to publish: the booking is the record's last step, and a
// served, redeemed record is dropped past its retention like any other.
TEST_F(EngineFixture, WithoutALogTheBookingIsFinalAndHousekeepingDropsIt) {
    EngineConfig c = config();
    c.billing_log_path.reset();
    PaymentEngine engine(rt->handle(), c);
    const auto req = requirements_text();
    const auto a = quote(req, kT0);
    ASSERT_EQ(describe(pay(engine, a, payment(req, "a"), kT0 + 1)), "served");
    auto s = state();
    EXPECT_TRUE(s.quotes.at(a.quote_id).billing_published);
    EXPECT_FALSE(s.quotes.at(a.quote_id).billing_log_offset);
    s.quotes.at(a.quote_id).redeemed = true;  // as the paid-tool gate leaves it
    ASSERT_TRUE(save_store_file_now(dir.path / "state.json", s));
    const uint64_t due = a.expires_at_ns + *c.quote_retention_ns;
    ASSERT_EQ(describe(pay(engine, quote(req, due - 1'000), payment(req, "b"), due)), "served");  // its claim sweeps
    EXPECT_FALSE(state().quotes.contains(a.quote_id));
    EXPECT_FALSE(fs::exists(dir.path / "billing.jsonl"));
}

}  // namespace publication_test
}  // namespace qel::payments::engine::test_engine
