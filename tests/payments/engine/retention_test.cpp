// What the provider's state keeps of served quotes: done records (billed, written to the log,
// redeemed) shed their settlement detail, the most recently billed keep their event, older ones become
// tombstones while their quote can still be presented and go after; so the file stops growing with the
// number of calls served.

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "payments/engine/fixtures_engine.hpp"
#include "payments/facilitator/mock.hpp"

namespace qel::payments::engine::test_engine {
namespace {

constexpr uint64_t kRetentionT0 = 1'767'225'600'000'000'000ULL;
// A paid call every 3 s: 20 quotes live at once (a quote lives 60 s), 8 kept whole.
constexpr uint64_t kRetentionApartNs = 3'000'000'000ULL;
constexpr std::size_t kKept = 8;

struct RetainedCall {
    PaymentQuote quote;
    x402::DecodedPaymentPayload payment;
};

struct Retention : EngineFixture {
    // Marks the quote redeemed, as the paid-tool gate does once the tool has answered.
    void redeem(const std::string& quote_id) {
        auto r = rt::block_on(
            rt->handle(), update_store_file<EngineState>(rt->handle(), dir.path / "state.json", [&](EngineState& s) {
                s.quotes.at(quote_id).redeemed = true;
            }));
        ASSERT_TRUE(r.has_value());
    }
    // The live state's size (what a compaction writes); the file itself also holds the steps appended
    // since, up to its compaction bound.
    uint64_t state_bytes() { return state().encode_log().size(); }
};

TEST_F(Retention, ServedQuotesAreCompactedSoTheStateStopsGrowing) {
    EngineConfig c = config();
    c.kept_served_quotes = kKept;
    PaymentEngine engine(rt->handle(), c);
    const auto req = requirements_text();
    std::vector<RetainedCall> calls;
    uint64_t bytes_at_40 = 0;
    for (int i = 0; i < 60; ++i) {
        const uint64_t at = kRetentionT0 + static_cast<uint64_t>(i) * kRetentionApartNs;
        calls.push_back({quote(req, at), payment(req, "n" + std::to_string(i))});
        ASSERT_EQ(describe(pay(engine, calls.back().quote, calls.back().payment, at + 1)), "served") << i;
        redeem(calls.back().quote.quote_id);
        if (i == 39) bytes_at_40 = state_bytes();
    }
    // Past the live window the state holds as much after 60 calls as after 40, and the file stays
    // within its compaction bound of that.
    EXPECT_LE(state_bytes(), bytes_at_40 + bytes_at_40 / 20) << bytes_at_40;
    EXPECT_LE(fs::file_size(dir.path / "state.json"),
              state_bytes() + std::max<uint64_t>(state_bytes() / 2, record_log::kCompactSlack) + uint64_t{16} * 1024);

    const uint64_t last = kRetentionT0 + 59 * kRetentionApartNs;
    auto s = state();
    std::size_t whole = 0, tombstones = 0;
    for (const auto& [qid, r] : s.quotes) {
        if (r.is_tombstone()) {
            ++tombstones;
            EXPECT_GT(*r.expires_at_ns, last) << "a tombstone outlives its quote";
            EXPECT_TRUE(r.requirements_b64.empty() && r.payload_b64.empty() && r.chain.empty());
            EXPECT_FALSE(r.caller_hex.empty());
            EXPECT_EQ(s.consumed.at(r.payload_hash), qid);
            continue;
        }
        ASSERT_TRUE(r.billing) << qid;
        ++whole;
    }
    // The last call's record is compacted by the next claim.
    EXPECT_EQ(whole, kKept + 1);
    EXPECT_GT(tombstones, 0u);

    // A kept quote presented again is answered from its event; a tombstone refuses; the billing log
    // holds one line per call either way.
    const auto& kept = calls[57];
    auto again = pay(engine, kept.quote, kept.payment, last + 2);
    ASSERT_EQ(describe(again), "served");
    EXPECT_EQ(std::get<Served>(*again).billing, *s.quotes.at(kept.quote.quote_id).billing);
    const RetainedCall* buried = nullptr;
    for (const auto& c : calls)
        if (s.quotes.contains(c.quote.quote_id) && s.quotes.at(c.quote.quote_id).is_tombstone()) buried = &c;
    ASSERT_NE(buried, nullptr);
    EXPECT_EQ(describe(pay(engine, buried->quote, buried->payment, last + 3)),
              "rejected: quote invalid: quote already served and redeemed");
    EXPECT_EQ(scripted->settles.load(), 60);
    auto lines = billing::BillingLog::read_events_now(dir.path / "billing.jsonl");
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->size(), 60u);

    // Once their quotes can no longer be presented the tombstones go, with their entries; nothing
    // in consumed or consumed_transactions names a record that is not there.
    const uint64_t later = last + 120'000'000'000ULL;
    const auto fresh = quote(req, later);
    ASSERT_EQ(describe(pay(engine, fresh, payment(req, "fresh"), later + 1)), "served");
    s = state();
    for (const auto& [qid, r] : s.quotes) EXPECT_FALSE(r.is_tombstone()) << qid;
    EXPECT_EQ(s.quotes.size(), kKept + 1);
    for (const auto& [key, qid] : s.consumed) EXPECT_TRUE(s.quotes.contains(qid)) << key;
    for (const auto& [tx, qid] : s.consumed_transactions) EXPECT_TRUE(s.quotes.contains(qid)) << tx;
    EXPECT_EQ(describe(pay(engine, buried->quote, buried->payment, later + 2)), "rejected: quote expired");
}

// Records that are not done keep everything: a billed quote not yet redeemed, and one whose tool is
// still being served.
TEST_F(Retention, OnlyDoneRecordsAreCompacted) {
    PaymentEngine engine(rt->handle(), config());
    const auto req = requirements_text();
    std::vector<RetainedCall> calls;
    for (int i = 0; i < 3; ++i) {
        const uint64_t at = kRetentionT0 + static_cast<uint64_t>(i) * kRetentionApartNs;
        calls.push_back({quote(req, at), payment(req, "n" + std::to_string(i))});
        ASSERT_EQ(describe(pay(engine, calls.back().quote, calls.back().payment, at + 1)), "served");
    }
    redeem(calls[0].quote.quote_id);
    auto serving = rt::block_on(
        rt->handle(), update_store_file<EngineState>(rt->handle(), dir.path / "state.json", [&](EngineState& s) {
            auto& r = s.quotes.at(calls[1].quote.quote_id);
            r.redeemed = true;
            r.serving_owner = "someone";
        }));
    ASSERT_TRUE(serving);
    const uint64_t at = kRetentionT0 + 10 * kRetentionApartNs;
    ASSERT_EQ(describe(pay(engine, quote(req, at), payment(req, "next"), at + 1)), "served");
    const auto s = state();
    const auto& done = s.quotes.at(calls[0].quote.quote_id);
    EXPECT_TRUE(done.requirements_b64.empty() && done.payload_b64.empty() && done.chain.empty());
    EXPECT_TRUE(done.billing && !done.is_tombstone());
    for (int i : {1, 2}) {
        const auto& r = s.quotes.at(calls[i].quote.quote_id);
        EXPECT_FALSE(r.requirements_b64.empty() || r.payload_b64.empty() || r.chain.empty()) << i;
    }
}

// 3,000 paid calls at 10 a second of the engine's clock (600 quotes live at once), each redeemed: the
// state file stays under 1 MiB, and it is appended to, not replaced per call (its file changes only
// at a compaction), while every call is billed once.
TEST_F(Retention, ThreeThousandPaidCallsKeepTheFileSmallAndAppendedTo) {
    // In memory: the run is about what the file holds and how it is written, not the disk's syncs.
    test::TempDir mem{"qel-engine-3000", test::TempDir::Where::Memory};
    EngineConfig c = config(std::make_shared<facilitator::MockFacilitator>());
    c.state_path = mem.path / "state.json";
    c.billing_log_path = mem.path / "billing.jsonl";
    PaymentEngine engine(rt->handle(), c);
    const std::string req =
        R"({"scheme":"mock","network":"mock:qel","amount":"1000","asset":"musd","payTo":"p","maxTimeoutSeconds":60})";
    const fs::path& path = c.state_path;
    auto redeem_here = [&](const std::string& quote_id) {
        auto r = rt::block_on(rt->handle(), update_store_file<EngineState>(rt->handle(), path, [&](EngineState& s) {
                                  s.quotes.at(quote_id).redeemed = true;
                              }));
        ASSERT_TRUE(r.has_value() && r->has_value());
    };
    constexpr int kCalls = 3000;
    int replaced = 0;
    uint64_t largest = 0;
    ino_t last_inode = 0;
    uint64_t last_size = 0, appended = 0;
    for (int i = 0; i < kCalls; ++i) {
        const uint64_t at = kRetentionT0 + static_cast<uint64_t>(i) * 100'000'000ULL;
        const auto q = quote(req, at);
        ASSERT_EQ(describe(pay(engine, q, payment(req, "n" + std::to_string(i)), at + 1)), "served") << i;
        redeem_here(q.quote_id);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        if (i > 0 && st.st_ino != last_inode) ++replaced;
        if (i > 0 && st.st_ino == last_inode) appended += static_cast<uint64_t>(st.st_size) - last_size;
        last_inode = st.st_ino;
        last_size = static_cast<uint64_t>(st.st_size);
        largest = std::max<uint64_t>(largest, static_cast<uint64_t>(st.st_size));
    }
    EXPECT_LT(largest, uint64_t{1} << 20);
    EXPECT_LT(replaced, kCalls / 20) << "replaced " << replaced << " times";
    // A call appends the records it changed (a few KB), whatever the state holds.
    const uint64_t per_call = appended / static_cast<uint64_t>(kCalls - replaced);
    EXPECT_LT(per_call, 16u * 1024);
    RecordProperty("state_bytes_appended_per_call", static_cast<int>(per_call));
    RecordProperty("state_replacements", replaced);
    auto loaded = load_store_file_now<EngineState>(path);
    ASSERT_TRUE(loaded);
    const EngineState& s = *loaded;
    std::size_t whole = 0;
    for (const auto& [qid, r] : s.quotes) whole += r.billing ? 1 : 0;
    EXPECT_LE(whole, kKeptServedQuotes + 1);
    EXPECT_LE(s.quotes.size(), 600 + kKeptServedQuotes + 2);
    auto events = billing::BillingLog::read_events_now(*c.billing_log_path);
    ASSERT_TRUE(events);
    EXPECT_EQ(events->size(), static_cast<std::size_t>(kCalls));
}

}  // namespace
}  // namespace qel::payments::engine::test_engine
