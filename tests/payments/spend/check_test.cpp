// The spend check's rules, its holds and reservations, and the operator's verbs, on a real policy file.

#include <gtest/gtest.h>

#include <fstream>

#include "payments/spend/check.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace qel::payments {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kDayNs = 86'400'000'000'000ULL;
constexpr uint64_t kToday = 20802;
constexpr std::string_view kMockReason =
    "mock-network auto-allow requires a dev/test profile or the explicit unsafe flag; production profile requires "
    "approval per spend";

SpendRequest request(std::string network, std::string amount, std::string quote = "q1") {
    SpendRequest r;
    r.quote_id = std::move(quote);
    r.capability = "7/echo";
    r.network = std::move(network);
    r.asset = "musd";
    r.amount = std::move(amount);
    r.registry_asset_id = std::string("mock:qel/token:musd");
    r.quote_document = std::string(R"({"quote_id":"q1"})");
    r.now_ns = kToday * kDayNs + 1;
    return r;
}

std::string real_reason(std::string_view network) {
    return "real network `" + std::string(network) +
           "` is not enabled for `7/echo` \u2014 add it to allowed_networks (plus a signer + facilitator config) to "
           "enable; the default is deny";
}

struct Check {
    SpendPolicyFile file;
    SpendPolicyConfig config;
    bool changed = false;

    SpendDecision run(const SpendRequest& req) {
        changed = false;
        auto amount = parse_amount_text(req.amount);
        EXPECT_TRUE(amount);
        auto d = apply_spend_check(file, config, req, *amount, changed);
        EXPECT_TRUE(d) << (d ? "" : d.error().to_string());
        return d ? *d : SpendDecision{};
    }
};

SpendDecision held(std::string reason, std::string quote = "q1") {
    return SpendRequiresApproval{quote, std::move(reason), approval_hint(quote)};
}

TEST(SpendCheck, TheEmptyPolicyDeniesRealNetworksAndHoldsOrAllowsMockOnesByProfile) {
    Check prod;
    EXPECT_EQ(prod.run(request("eip155:8453", "5")), SpendDecision{SpendDenied{real_reason("eip155:8453")}});
    EXPECT_FALSE(prod.changed);
    EXPECT_EQ(prod.run(request("mock", "5")), SpendDecision{SpendDenied{real_reason("mock")}});  // no colon: real
    EXPECT_EQ(prod.run(request("mock:qel", "5")), held(std::string(kMockReason)));
    EXPECT_TRUE(prod.changed);
    ASSERT_TRUE(prod.file.approvals.contains("q1"));
    EXPECT_EQ(prod.file.approvals.at("q1"),
              (ApprovalRecord{ApprovalState::Pending, "7/echo", "eyJxdW90ZV9pZCI6InExIn0="}));

    for (const SpendPolicyConfig& config : {SpendPolicyConfig{{}, PaymentProfile::DevTest, false},
                                            SpendPolicyConfig{{}, PaymentProfile::Production, true}}) {
        Check dev{{}, config};
        EXPECT_EQ(dev.run(request("mock:qel", "5")), SpendDecision{SpendAllowed{}});
        EXPECT_EQ(dev.file.counters.at(counter_key(kToday, "mock:qel", "musd")), "5");
        EXPECT_EQ(dev.file.reservations.at("q1"), (Reservation{kToday, "mock:qel", "musd", 5, 1}));
    }
}

TEST(SpendCheck, LimitsHoldWithTheirReasonsAndEqualValuesPass) {
    Check c{{}, {{}, PaymentProfile::DevTest, false}};
    c.file.defaults.allowed_networks = {"eip155:8453"};
    c.file.defaults.max_per_call = 100;
    c.file.defaults.max_per_day = 100;
    c.file.counters[counter_key(kToday, "eip155:8453", "musd")] = "60";
    EXPECT_EQ(c.run(request("eip155:8453", "101", "a")), held("amount 101 exceeds max_per_call 100 for `7/echo`", "a"));
    EXPECT_EQ(c.run(request("eip155:8453", "40", "b")), SpendDecision{SpendAllowed{}});
    EXPECT_EQ(c.file.counters.at(counter_key(kToday, "eip155:8453", "musd")), "100");
    EXPECT_EQ(c.run(request("eip155:8453", "1", "c")),
              held("spending 1 would take today's `musd` total on `eip155:8453` to 101, over max_per_day 100", "c"));
    // once approved, the day limit no longer holds it, and it is counted
    c.file.approvals.at("c").state = ApprovalState::Approved;
    EXPECT_EQ(c.run(request("eip155:8453", "1", "c")), SpendDecision{SpendAllowed{}});
    EXPECT_EQ(c.file.counters.at(counter_key(kToday, "eip155:8453", "musd")), "101");
    // an approval never opens a real network that is not listed
    c.file.approvals["d"] = {ApprovalState::Approved, "7/echo", ""};
    EXPECT_EQ(c.run(request("eip155:1", "1", "d")), SpendDecision{SpendDenied{real_reason("eip155:1")}});
    // a per-capability entry replaces the defaults whole; assets and mock allow-lists
    c.file.per_capability["7/echo"] = SpendLimits{{}, {}, {"mock:other"}, {"mock:qel/token:other"}};
    EXPECT_EQ(c.run(request("mock:qel", "1", "e")), held("network `mock:qel` is not in allowed_networks", "e"));
    c.file.per_capability["7/echo"].allowed_networks.clear();
    EXPECT_EQ(c.run(request("mock:qel", "1", "f")),
              held("asset `mock:qel/token:musd` is not in allowed_assets (CAIP-19 ids or asset addresses)", "f"));
    // the demand's own asset text is listed as well as its CAIP-19 id
    c.file.per_capability["7/echo"].allowed_assets = {"musd"};
    EXPECT_EQ(c.run(request("mock:qel", "1", "g")), SpendDecision{SpendAllowed{}});
    c.file.per_capability["7/echo"].allowed_assets = {"mock:qel/token:other"};
    // a hold leaves an existing record (here approved "c"-style) untouched
    c.file.approvals["f"].quote_b64 = "kept";
    EXPECT_EQ(c.run(request("mock:qel", "1", "f")),
              held("asset `mock:qel/token:musd` is not in allowed_assets (CAIP-19 ids or asset addresses)", "f"));
    EXPECT_EQ(c.file.approvals.at("f").quote_b64, "kept");
}

TEST(SpendCheck, RepeatsJoinTheReservationAndCountersAreCheckedWhenUsed) {
    Check c{{}, {{}, PaymentProfile::DevTest, false}};
    c.file.defaults.max_per_day = 10;
    EXPECT_EQ(c.run(request("mock:qel", "10")), SpendDecision{SpendAllowed{}});
    auto next_day = request("mock:qel", "10");
    next_day.now_ns += kDayNs;
    EXPECT_EQ(c.run(next_day), SpendDecision{SpendAllowed{}});  // joins: no limit, no new counter
    EXPECT_EQ(c.file.reservations.at("q1").holders, 2u);
    EXPECT_FALSE(c.file.counters.contains(counter_key(kToday + 1, "mock:qel", "musd")));
    c.file.reservations.at("q1").holders = UINT32_MAX;
    c.run(request("mock:qel", "10"));
    EXPECT_EQ(c.file.reservations.at("q1").holders, UINT32_MAX);

    c.file.counters[counter_key(kToday, "mock:qel", "musd")] = "abc";
    EXPECT_EQ(c.run(request("mock:qel", "1", "z")),
              SpendDecision{SpendDenied{
                  "spend counter corrupt: amount `abc` is not an atomic-unit string: non-digit character"}});
    EXPECT_FALSE(c.changed);
    c.file.defaults.max_per_day.reset();
    c.file.counters[counter_key(kToday, "mock:qel", "musd")] = "340282366920938463463374607431768211455";
    EXPECT_EQ(c.run(request("mock:qel", "1", "z")), SpendDecision{SpendDenied{"per-day counter overflow"}});
}

TEST(SpendCheck, PruningDropsOldAndUnreadableCountersEvenOnADenial) {
    Check c;
    c.file.counters = {{"20799|n|a", "1"}, {"20800|n|a", "1"}, {"x|n|a", "1"}, {"+20803|n|a", "1"}};
    c.file.reservations = {{"old", {20799, "n", "a", 1, 1}}, {"kept", {20800, "n", "a", 1, 1}}};
    EXPECT_EQ(c.run(request("eip155:1", "1")), SpendDecision{SpendDenied{real_reason("eip155:1")}});
    EXPECT_TRUE(c.changed);
    EXPECT_EQ(c.file.counters, (std::map<std::string, std::string>{{"20800|n|a", "1"}, {"+20803|n|a", "1"}}));
    EXPECT_EQ(c.file.reservations.size(), 1u);
    EXPECT_TRUE(c.file.reservations.contains("kept"));
}

// Limits that set no per-call cap still have one: the default. Above it a payment needs approval; the
// caller can set another or remove it; a cap in the policy file wins over it.
TEST(SpendCheck, NoCapMeansTheDefaultCapPerCall) {
    const std::string huge = "1000000000000000000000000000000";  // 10^30
    const std::string over_default =
        "amount 100001 exceeds the default per-call cap 100000 for `7/echo` (no max_per_call is set: set one in the "
        "spend policy, or set or remove the client's default cap)";
    struct Row {
        std::optional<u128> default_cap;
        std::optional<u128> file_cap;
        std::string amount;
        bool allowed;
        std::string reason;
    };
    const Row rows[] = {
        {kDefaultMaxPerCall, std::nullopt, "100000", true, ""},
        {kDefaultMaxPerCall, std::nullopt, "0", true, ""},
        {kDefaultMaxPerCall, std::nullopt, "100001", false, over_default},
        {kDefaultMaxPerCall, std::nullopt, huge, false,
         "amount " + huge +
             " exceeds the default per-call cap 100000 for `7/echo` (no max_per_call is set: set one in the spend "
             "policy, or set or remove the client's default cap)"},
        {u128{10}, std::nullopt, "11", false,
         "amount 11 exceeds the default per-call cap 10 for `7/echo` (no max_per_call is set: set one in the spend "
         "policy, or set or remove the client's default cap)"},
        {std::nullopt, std::nullopt, huge, true, ""},
        {kDefaultMaxPerCall, u128{500'000}, "400000", true, ""},
        {kDefaultMaxPerCall, u128{5}, "6", false, "amount 6 exceeds max_per_call 5 for `7/echo`"},
    };
    for (const auto& r : rows) {
        Check c;
        c.config.profile = PaymentProfile::DevTest;
        c.config.default_max_per_call = r.default_cap;
        c.file.defaults.max_per_call = r.file_cap;
        const auto d = c.run(request("mock:qel", r.amount));
        if (r.allowed)
            EXPECT_EQ(d, SpendDecision{SpendAllowed{}}) << r.amount;
        else
            EXPECT_EQ(d, held(r.reason)) << r.amount;
    }
    EXPECT_EQ(SpendPolicyConfig{}.default_max_per_call, kDefaultMaxPerCall);
}

// A hold whose quote cannot be stored is still a hold: the outcome needs approval, with the encoding
// failure beside it, and no record is written.
TEST(SpendCheck, AQuoteThatDoesNotEncodeStillNeedsApprovalAndStoresNoRecord) {
    Check c;
    auto req = request("mock:qel", "1");
    req.quote_document =
        std::unexpected(PaymentError::internal("floats are not representable in payment envelopes (got 1.5)"));
    bool changed = false;
    auto d = apply_spend_check(c.file, c.config, req, 1, changed);
    ASSERT_TRUE(d) << d.error().to_string();
    ASSERT_TRUE(std::holds_alternative<SpendRequiresApproval>(*d));
    const auto& held = std::get<SpendRequiresApproval>(*d);
    EXPECT_EQ(held.quote_id, req.quote_id);
    EXPECT_EQ(held.note, "floats are not representable in payment envelopes (got 1.5)");
    EXPECT_TRUE(c.file.approvals.empty());
}

// Paid calls leave a reservation each; once a payment is settled (detached) its record is needed only
// while its quote may be presented again: settled records go an hour after, and past 128 the oldest
// settled go first. Records still holding a payment, or a settlement left unconfirmed, stay. The day's
// counter keeps every amount.
TEST(SpendCheck, SettledReservationsAreCompacted) {
    Check c{{}, SpendPolicyConfig{{}, PaymentProfile::DevTest, false}};
    const uint64_t t0 = kToday * kDayNs + 1;
    for (int i = 0; i < 500; ++i) {
        auto req = request("mock:qel", "5", "p" + std::to_string(i));
        req.now_ns = t0 + static_cast<uint64_t>(i) * 20'000'000ULL;  // 10 s in all
        ASSERT_EQ(c.run(req), SpendDecision{SpendAllowed{}}) << i;
        // Settled as the flows detach a payment with its final answer (all but the first two).
        if (i >= 2) c.file.reservations.at(req.quote_id).settled_at_ns = req.now_ns;
    }
    c.file.reservations.at("p0").payload_b64 = "held";
    c.file.reservations.at("p1").settled_at_ns = t0;
    c.file.reservations.at("p1").settlement_unconfirmed = "cap";
    auto next = request("mock:qel", "5", "next");
    next.now_ns = t0 + 10'000'000'000ULL;
    ASSERT_EQ(c.run(next), SpendDecision{SpendAllowed{}});
    EXPECT_EQ(c.file.reservations.size(), kMaxSettledReservations + 3);  // + p0, p1 and `next` itself
    EXPECT_TRUE(c.file.reservations.contains("p0") && c.file.reservations.contains("p1"));
    EXPECT_TRUE(c.file.reservations.contains("p499") && !c.file.reservations.contains("p371"));
    EXPECT_TRUE(c.file.reservations.contains("p372"));
    EXPECT_LT(c.file.encode().size(), 24u * 1024u);
    EXPECT_EQ(c.file.counters.begin()->second, "2505");
    // An hour later the settled ones are gone.
    auto later = request("mock:qel", "5", "later");
    later.now_ns = next.now_ns + kSettledKeepNs;
    ASSERT_EQ(c.run(later), SpendDecision{SpendAllowed{}});
    EXPECT_EQ(c.file.reservations.size(), 4u);
    EXPECT_EQ(SpendPolicyFile::decode(c.file.encode()).value(), c.file);
}

// A payer calling past its limits for a minute (2,500 refused calls, a quote of 60 s each, a realistic
// quote document) keeps the file small: the holds of expired quotes go with each check, and past the
// cap a call is held without its quote stored, the note giving the count.
TEST(SpendCheck, HeldQuotesExpireAndAreCappedSoTheFileStaysSmall) {
    Check c;
    c.file.defaults.max_per_call = u128{1};
    const std::string document(900, 'q');
    const uint64_t t0 = kToday * kDayNs + 1;
    std::optional<std::string> last_note;
    for (int i = 0; i < 2500; ++i) {
        auto req = request("mock:qel", "5", "q" + std::to_string(i));
        req.quote_document = document;
        req.now_ns = t0 + static_cast<uint64_t>(i) * 24'000'000ULL;  // 60 s in all
        req.quote_expires_at_ns = req.now_ns + 60'000'000'000ULL;
        auto amount = parse_amount_text(req.amount);
        bool changed = false;
        auto d = apply_spend_check(c.file, c.config, req, *amount, changed);
        ASSERT_TRUE(d && std::holds_alternative<SpendRequiresApproval>(*d)) << i;
        last_note = std::get<SpendRequiresApproval>(*d).note;
    }
    EXPECT_EQ(c.file.approvals.size(), kMaxHeldApprovals);
    EXPECT_LT(c.file.encode().size(), 64u * 1024u);
    EXPECT_EQ(last_note,
              "not held: 32 quotes already await approval (at most 32); approve or reject them, or let them expire");
    // Once they expire they go, and a hold is stored again.
    auto later = request("mock:qel", "5", "later");
    later.now_ns = t0 + 200'000'000'000ULL;
    later.quote_expires_at_ns = later.now_ns + 60'000'000'000ULL;
    (void)c.run(later);
    EXPECT_EQ(c.file.approvals.size(), 1u);
    EXPECT_EQ(c.file.approvals.at("later").expires_at_ns, later.quote_expires_at_ns);
    EXPECT_EQ(SpendPolicyFile::decode(c.file.encode()).value(), c.file);
}

TEST(SpendProfile, NamesAndMessage) {
    EXPECT_EQ(PaymentProfileParse::parse("production"), PaymentProfile::Production);
    for (auto n : {"dev_test", "dev-test", "devtest"})
        EXPECT_EQ(PaymentProfileParse::parse(n), PaymentProfile::DevTest);
    for (auto n : {"Production", "", " devtest"})
        EXPECT_EQ(PaymentProfileParse::parse(n).error(), PaymentError::unsupported(unknown_profile_message(n)));
    EXPECT_EQ(unknown_profile_message("a\"b"),
              R"(unknown payment profile "a\"b" (expected "production" or "dev_test"))");
}

// ---- through the store

struct PolicyFixture : ::testing::Test {
    std::shared_ptr<rt::Runtime> rt = *rt::Runtime::create({});
    test::TempDir dir{"qel-spend"};
    fs::path path = dir.path / "policy.json";
    SpendPolicy policy{rt->handle(), {path, PaymentProfile::DevTest, false}};

    template <class T>
    T run(rt::Task<T> task) {
        auto r = rt::block_on(rt->handle(), std::move(task));
        EXPECT_TRUE(r.has_value());
        return std::move(*r);
    }
};

TEST_F(PolicyFixture, ReserveReleaseAndTheDaysTotal) {
    const uint64_t now = kToday * kDayNs + 1;
    ASSERT_EQ(*run(policy.check_and_reserve(request("mock:qel", "7"))), SpendDecision{SpendAllowed{}});
    ASSERT_EQ(*run(policy.check_and_reserve(request("mock:qel", "7"))), SpendDecision{SpendAllowed{}});
    EXPECT_EQ(*run(policy.spent_today("mock:qel", "musd", now)), "7");
    ASSERT_TRUE(run(policy.release("q1", now)));  // holders 2 -> 1, counter kept
    EXPECT_EQ(*run(policy.spent_today("mock:qel", "musd", now)), "7");
    ASSERT_TRUE(run(policy.release("q1", now)));
    EXPECT_EQ(*run(policy.spent_today("mock:qel", "musd", now)), "0");
    auto f = run(load_store_file<SpendPolicyFile>(rt->handle(), path));
    EXPECT_TRUE(f->reservations.empty());
    EXPECT_EQ(f->counters.at(counter_key(kToday, "mock:qel", "musd")), "0");  // kept at zero
    EXPECT_EQ(*run(policy.spent_today("mock:qel", "other", now)), "0");

    auto bad = *f;
    bad.counters[counter_key(kToday, "mock:qel", "musd")] = "abc";
    ASSERT_TRUE(run(save_store_file(rt->handle(), path, bad)));
    auto r = run(policy.spent_today("mock:qel", "musd", now));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "spend state malformed: amount `abc` is not an atomic-unit string: non-digit character");

    auto bad_amount = request("mock:qel", "0x10");
    auto m = run(policy.check_and_reserve(bad_amount));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().to_string(),
              "spend state malformed: amount `0x10` is not an atomic-unit string: non-digit character");
    auto unregistered = request("mock:qel", "1");
    unregistered.registry_asset_id =
        std::unexpected(PaymentError::refused("asset `musd` on `mock:qel` is not in registry"));
    EXPECT_EQ(*run(policy.check_and_reserve(unregistered)),
              SpendDecision{SpendDenied{"asset `musd` on `mock:qel` is not in registry"}});
}

TEST_F(PolicyFixture, OperatorVerbs) {
    SpendPolicy prod{rt->handle(), {path, PaymentProfile::Production, false}};
    ASSERT_EQ(*run(prod.check_and_reserve(request("mock:qel", "1", "b"))), held(std::string(kMockReason), "b"));
    ASSERT_EQ(*run(prod.check_and_reserve(request("mock:qel", "1", "a"))), held(std::string(kMockReason), "a"));
    EXPECT_EQ(*run(prod.pending()), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(*run(prod.approve("a")));
    EXPECT_FALSE(*run(prod.approve("a")));
    EXPECT_FALSE(*run(prod.approve("nope")));
    EXPECT_EQ(*run(prod.pending()), (std::vector<std::string>{"b"}));
    EXPECT_EQ(*run(prod.check_and_reserve(request("mock:qel", "1", "a"))), SpendDecision{SpendAllowed{}});
    ASSERT_TRUE(run(prod.consume_approval("a")));
    EXPECT_TRUE(*run(prod.reject("b")));
    EXPECT_FALSE(*run(prod.reject("b")));
    auto f = run(load_store_file<SpendPolicyFile>(rt->handle(), path));
    EXPECT_TRUE(f->approvals.empty());
    EXPECT_TRUE(f->reservations.contains("a"));
}

}  // namespace
}  // namespace qel::payments
