// Billing events (identities, reading, the validity checks in order) and the billing log (append,
// read back, refusals), on real files.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "payments/billing/log.hpp"
#include "payments/envelope/envelope.hpp"
#include "platform/fault_seam.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"
#include "zere/support/seeds.hpp"

namespace qel::payments::billing {
namespace {

namespace fs = std::filesystem;

zere::EntityId filled(uint8_t b) {
    zere::EntityId id;
    id.fill(b);
    return id;
}

zere::EntityKeypair provider_key() { return zere::node::test::seeded_keypair(7); }

BillingEvent make_event(const zere::EntityKeypair& key, std::string quote_id, x402::u128 amount = 5,
                        nlohmann::json extra = nlohmann::json::object()) {
    BillingEvent e;
    e.object = "qel.billing.event@1";
    e.payer = filled(1);
    e.payee = key.entity_id();
    e.capability = "7/echo";
    e.quote_id = std::move(quote_id);
    e.idempotency_key = derive_idempotency_key(e.payer, e.payee, e.capability, e.quote_id);
    e.billing_event_id = billing_event_id_for(e.idempotency_key);
    e.transaction = "mock:ab";
    e.network = "mock:qel";
    e.asset = "musd";
    e.amount = amount;
    e.occurred_at_ns = 1'700'000'000'000'000'000ULL;
    e.extra = std::move(extra);
    EXPECT_TRUE(envelope::sign_envelope(e, key));
    return e;
}

std::string line_of(const BillingEvent& e) { return *e.to_canonical_json(); }

TEST(BillingIds, PublishedVectorAndFieldBoundaries) {
    const auto key = derive_idempotency_key(filled(1), filled(2), "7/echo", "q1");
    EXPECT_EQ(key, "1e5084a7569ce79edef4184365715528fbda4b1413d50ed2648e1eb09767979b");
    EXPECT_EQ(billing_event_id_for(key), "bbd006bd7c0fef9a358a4428a31482f419e97c37336e08f44369f5e8c0a3e489");
    EXPECT_NE(derive_idempotency_key(filled(2), filled(1), "7/echo", "q1"), key);
    EXPECT_NE(derive_idempotency_key(filled(1), filled(2), "ab", "c"),
              derive_idempotency_key(filled(1), filled(2), "a", "bc"));
    EXPECT_EQ(derive_idempotency_key(filled(1), filled(2), "", "").size(), 64u);
}

TEST(BillingEvents, ParseVerifiedChecksInOrder) {
    const auto key = provider_key();
    const auto good = make_event(key, "q1", 5, {{"note", "x"}});
    auto ok = BillingEvent::parse_verified(line_of(good));
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(*ok, good);

    // another member order with white space verifies the same
    auto spaced = good.to_declared_json();
    spaced.insert(1, " \n ");
    EXPECT_TRUE(BillingEvent::parse_verified(spaced + "\r\n"));

    auto mutate = [&](auto&& change) {
        auto v = good.to_json_value();
        change(v);
        return v.dump();
    };
    auto upper = good.billing_event_id;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto other = make_event(key, "q2");
    struct Row {
        std::string text;
        std::string error;
    };
    const Row rows[] = {
        {mutate([](auto& v) { v["amount"] = "007"; }),
         "envelope does not canonicalize: amount `007` is not an atomic-unit string: leading zero"},
        {mutate([](auto& v) { v["amount"] = 7; }),
         "envelope does not canonicalize: invalid type: integer `7`, expected a string"},
        {mutate([](auto& v) { v.erase("payee"); }), "envelope does not canonicalize: missing field `payee`"},
        {mutate([](auto& v) { v["payer"] = "0102"; }), "envelope does not canonicalize: entity_id must be 32 bytes"},
        {mutate([](auto& v) { v["object"] = "qel.billing.event@2"; }),
         "envelope object tag mismatch: unsupported_version: qel.billing.event got @2, this build speaks @1"},
        {mutate([&](auto& v) { v["billing_event_id"] = upper; }),
         "envelope field invalid: billing_event_id does not derive from the idempotency key"},
        {mutate([&](auto& v) { v["idempotency_key"] = other.idempotency_key; }),
         "envelope field invalid: billing_event_id does not derive from the idempotency key"},
        {mutate([&](auto& v) {
             v["idempotency_key"] = other.idempotency_key;
             v["billing_event_id"] = other.billing_event_id;
         }),
         "envelope field invalid: idempotency_key does not derive from the event's own {payer, payee, capability, "
         "quote} scope"},
        {mutate([](auto& v) { v.erase("signature"); }), "envelope is unsigned"},
        {mutate([](auto& v) { v["signature"] = nullptr; }), "envelope is unsigned"},
        {mutate([](auto& v) { v.erase("note"); }), "envelope signature does not verify against the signer identity"},
        {mutate([](auto& v) { v["amount"] = "6"; }), "envelope signature does not verify against the signer identity"},
        {mutate([](auto& v) { v["note"] = 1.5; }), "floats are not representable in payment envelopes (got 1.5)"},
    };
    for (const auto& row : rows) {
        auto r = BillingEvent::parse_verified(row.text);
        ASSERT_FALSE(r) << row.text;
        EXPECT_TRUE(r.error().to_string().starts_with(row.error))
            << r.error().to_string() << "\n  wanted " << row.error;
    }
    // null for invocation_id reads as absent; a duplicate named member is refused
    auto with_null = mutate([](auto& v) { v["invocation_id"] = nullptr; });
    EXPECT_TRUE(BillingEvent::parse_verified(with_null));
    auto dup = line_of(good);
    dup.insert(1, R"("asset":"x",)");
    EXPECT_TRUE(BillingEvent::parse_verified(dup).error().to_string().starts_with(
        "envelope does not canonicalize: duplicate field `asset`"));
}

struct LogFixture : ::testing::Test {
    std::shared_ptr<rt::Runtime> rt = *rt::Runtime::create({});
    test::TempDir dir{"qel-billing"};
    fs::path path = dir.path / "logs" / "billing.jsonl";
    zere::EntityKeypair key = provider_key();

    template <class T>
    T run(rt::Task<T> task) {
        auto r = rt::block_on(rt->handle(), std::move(task));
        EXPECT_TRUE(r.has_value());
        return std::move(*r);
    }
    std::vector<BillingEvent> read_ok() {
        auto r = BillingLog::read_events_now(path);
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? *r : std::vector<BillingEvent>{};
    }
    void write(std::string_view text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
};

TEST_F(LogFixture, AppendCreatesAnOwnerOnlyFileSyncsItsFolderAndKeepsTheHandle) {
    EXPECT_TRUE(read_ok().empty());  // no file: empty
    BillingLog log(path);
    const auto a = make_event(key, "a");
    const uint64_t syncs0 = platform::fault_seam_calls(platform::FaultOp::Datasync);
    ASSERT_TRUE(run(log.append(rt->handle(), a)));
    // the line and the folder holding the new name
    EXPECT_EQ(platform::fault_seam_calls(platform::FaultOp::Datasync) - syncs0, 2u);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(fs::file_size(path), line_of(a).size() + 1);

    const uint64_t syncs1 = platform::fault_seam_calls(platform::FaultOp::Datasync);
    ASSERT_TRUE(run(log.append(rt->handle(), a)));  // a repeat: a second line, read once
    ASSERT_TRUE(run(log.append(rt->handle(), make_event(key, "b"))));
    EXPECT_EQ(platform::fault_seam_calls(platform::FaultOp::Datasync) - syncs1, 2u);  // one per line now
    auto events = read_ok();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].quote_id, "a");
    EXPECT_EQ(events[1].quote_id, "b");

    // an existing file opened by a fresh log is narrowed to owner-only
    ::chmod(path.c_str(), 0644);
    BillingLog again(path);
    ASSERT_TRUE(run(again.append(rt->handle(), make_event(key, "c"))));
    ::stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// An append "once" looks for the event's billing id in the lines from its byte on, under the log's
// lock: a line there (a publication made already) means nothing is written; a line before it is not
// looked at; a start inside a line never mistakes that line's piece for the event.
TEST_F(LogFixture, AppendOnceWritesAnEventsLineOnlyWhenNoneFollowsItsStart) {
    BillingLog log(path);
    const auto a = make_event(key, "a"), b = make_event(key, "b");
    ASSERT_TRUE(run(log.append(rt->handle(), a)));
    const uint64_t after_a = fs::file_size(path);
    EXPECT_EQ(BillingLog::size_now(path), after_a);
    EXPECT_EQ(BillingLog::size_now(dir.path / "missing.jsonl"), 0u);
    struct Row {
        const BillingEvent& event;
        uint64_t from;
        bool writes;
    };
    const Row rows[] = {
        {a, 0, false},        // its line follows the start
        {a, 1, true},         // the start lies inside its line: that line is not the event's publication
        {b, 0, true},         // no line of b
        {b, after_a, false},  // b's line, written by the row above, follows its own start
    };
    std::size_t lines = 1;
    for (const auto& row : rows) {
        auto r = run(log.append_once(rt->handle(), row.event, row.from));
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(*r, row.writes) << row.event.quote_id << " from " << row.from;
        lines += row.writes;
        std::ifstream in(path);
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) n += !line.empty();
        EXPECT_EQ(n, lines) << row.event.quote_id << " from " << row.from;
    }
}

// A writer killed inside its write leaves a line without its line feed (a write that crosses a page
// of the file can stop between pages). The next append, under the log's lock, cuts that fragment off
// before it writes: its own line starts a line, and every line before the fragment stays readable.
TEST_F(LogFixture, AnAppendAfterAWriterKilledMidLineCutsThePieceOff) {
    const auto a = line_of(make_event(key, "a")) + "\n", b = line_of(make_event(key, "b"));
    const auto c = make_event(key, "c");
    struct Row {
        std::string name, before, kept;
    };
    const Row rows[] = {
        {"a fragment after whole lines", a + b.substr(0, 40), a},
        {"only a fragment", b.substr(0, 40), ""},
        {"a fragment longer than one read", a + std::string(9000, 'x'), a},
        {"a fragment ending in a carriage return", a + a.substr(0, a.size() - 1) + "\r", a},
        {"whole lines only", a, a},
        {"empty", "", ""},
    };
    for (const auto& row : rows) {
        write(row.before);
        BillingLog log(path);
        ASSERT_TRUE(run(log.append(rt->handle(), c))) << row.name;
        std::ifstream in(path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(text, row.kept + line_of(c) + "\n") << row.name;
        auto events = read_ok();
        ASSERT_FALSE(events.empty()) << row.name;
        EXPECT_EQ(events.back().quote_id, "c") << row.name;
    }
}

TEST_F(LogFixture, AFailedSyncIsReportedAndTheNextAppendWorks) {
    BillingLog log(path);
    ASSERT_TRUE(run(log.append(rt->handle(), make_event(key, "a"))));
    platform::fault_seam_arm(platform::FaultOp::Datasync, 0, 1, EIO);
    auto r = run(log.append(rt->handle(), make_event(key, "b")));
    platform::fault_seam_disarm_all();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with("billing log I/O error at " + path.string() + ": "))
        << r.error().to_string();
    ASSERT_TRUE(run(log.append(rt->handle(), make_event(key, "c"))));
    EXPECT_EQ(read_ok().size(), 3u);
}

TEST_F(LogFixture, LinksAndDirectoriesAreRefused) {
    fs::create_directories(path.parent_path());
    const auto target = dir.path / "target";
    std::ofstream(target) << "";
    fs::create_symlink(target, path);
    const std::string refusal = "billing log I/O error at " + path.string() + ": " + path.string() +
                                " is not a regular file; refusing to append bearer-adjacent records through it";
    BillingLog log(path);
    auto r = run(log.append(rt->handle(), make_event(key, "a")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), refusal);
    EXPECT_EQ(fs::file_size(target), 0u);  // the link's target is never written
    fs::remove(path);
    fs::create_directory(path);
    auto d = run(log.append(rt->handle(), make_event(key, "a")));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().to_string(), refusal);
    auto read = BillingLog::read_events_now(path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, BillingLogError::Kind::Io);
}

TEST_F(LogFixture, ReadingSkipsEmptyLinesCountsThemAndStopsAtTheFirstBadOne) {
    const auto a = line_of(make_event(key, "a")), b = line_of(make_event(key, "b")), c = line_of(make_event(key, "c"));
    write("\n\n");
    EXPECT_TRUE(read_ok().empty());
    write(a + "\r\n" + b + "\n" + c + "\n" + a);  // CR LF endings, no final line feed, a repeat
    auto events = read_ok();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].quote_id, "c");
    // A last line still being written (no line feed yet) is left for its writer: not read, not an error.
    write(a + "\n" + b.substr(0, 40));
    ASSERT_EQ(read_ok().size(), 1u);

    auto tampered = b;
    tampered.replace(tampered.find(R"("amount":"5")"), 12, R"("amount":"6")");
    struct Row {
        std::string text;
        uint64_t line;
        std::string detail;
    };
    const Row rows[] = {
        {a + "\n\n" + tampered + "\n", 3, "envelope signature does not verify against the signer identity"},
        {a + "\n \n" + b, 2, "envelope does not canonicalize: EOF while parsing a value"},
        {"\r\n" + a, 1, "envelope does not canonicalize: EOF while parsing a value"},
    };
    for (const auto& row : rows) {
        write(row.text);
        auto r = BillingLog::read_events_now(path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, BillingLogError::Kind::InvalidRecord);
        EXPECT_EQ(r.error().line, row.line);
        const auto prefix =
            "billing log at " + path.string() + " holds an invalid record (line " + std::to_string(row.line) + "): ";
        EXPECT_TRUE(r.error().to_string().starts_with(prefix + row.detail)) << r.error().to_string();
    }
}

}  // namespace
}  // namespace qel::payments::billing
