// Wire records (PayResponse tagged anywhere, null transaction, array forms, canonical base64), the
// replay guard's bounds and prune bookkeeping, and provider_node_id.

#include "payments/flow/channel.hpp"
#include "payments/flow/fixtures_flow.hpp"
#include "payments/flow/quote_service.hpp"
#include "payments/flow/replay_guard.hpp"
#include "payments/flow/wire.hpp"

namespace qel::payments::flow::test_flow {
namespace {

TEST(FlowWire, PayResponseForms) {
    const struct {
        PayResponse value;
        const char* text;
    } rows[] = {
        {{pay::Served{"{}", std::nullopt}}, R"({"status":"served","billing_event":"{}","transaction":null})"},
        {{pay::Served{"e", std::string("0xab")}}, R"({"status":"served","billing_event":"e","transaction":"0xab"})"},
        {{pay::PendingTier{"Observed", "Confirmed(3)"}},
         R"j({"status":"pending_tier","reached":"Observed","required":"Confirmed(3)"})j"},
        {{pay::Rejected{"quote expired"}}, R"({"status":"rejected","reason":"quote expired"})"},
        {{pay::Invalidated{"Reorg"}}, R"({"status":"invalidated","reason":"Reorg"})"},
        {{pay::Exception{"Overpayment"}}, R"({"status":"exception","kind":"Overpayment"})"},
        {{pay::InProgress{}}, R"({"status":"in_progress"})"},
        {{pay::Failure{true, "/verify -> 503"}}, R"({"status":"failure","retryable":true,"message":"/verify -> 503"})"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(to_json(row.value), row.text);
        auto back = read_pay_response(row.text);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, row.value);
    }
    // the tag anywhere, unknown members skipped, transaction absent = none, the array form
    EXPECT_EQ(*read_pay_response(R"( {"reason":"r","x":[1,{"status":2}],"status":"rejected"} )"),
              (PayResponse{pay::Rejected{"r"}}));
    EXPECT_EQ(*read_pay_response(R"({"billing_event":"e","status":"served"})"),
              (PayResponse{pay::Served{"e", std::nullopt}}));
    EXPECT_EQ(*read_pay_response(R"(["failure",false,"m"])"), (PayResponse{pay::Failure{false, "m"}}));
    EXPECT_EQ(*read_pay_response(R"({"status":"in_progress","junk":1})"), PayResponse{pay::InProgress{}});
    const struct {
        const char* text;
        const char* error;
    } bad[] = {
        {R"({"reason":"r"})", "missing field `status`"},
        {R"({"status":"rejected","status":"rejected","reason":"r"})", "duplicate field `status`"},
        {R"({"status":"rejected"})", "missing field `reason`"},
        {R"({"status":"nope"})", "unknown variant `nope`"},
        {R"({"status":"served","billing_event":"e"} x)", "trailing characters"},
        {R"(["served","e"])", "invalid length"},
    };
    for (const auto& b : bad) {
        auto r = read_pay_response(b.text);
        ASSERT_FALSE(r) << b.text;
        EXPECT_NE(r.error().message.find(b.error), std::string::npos) << b.text << " -> " << r.error().message;
    }
}

TEST(FlowWire, RequestRecords) {
    EXPECT_EQ(*read_quote_wire_request(R"(["a","b"])"), (QuoteWireRequest{"a", "b"}));
    EXPECT_EQ(*read_quote_wire_request(R"({"template_b64":"","request_b64":"","more":1})"), (QuoteWireRequest{"", ""}));
    EXPECT_NE(read_quote_wire_request(R"({"request_b64":"a","request_b64":"a","template_b64":""})")
                  .error()
                  .message.find("duplicate field `request_b64`"),
              std::string::npos);
    EXPECT_NE(read_quote_wire_response(R"({})").error().message.find("missing field `quote_b64`"), std::string::npos);
    EXPECT_EQ(to_json(PayWireRequest{"q", "p"}), R"({"quote_b64":"q","payload_b64":"p"})");
    EXPECT_EQ(*b64_decode("YQ=="), "a");
    EXPECT_FALSE(b64_decode("YQ"));
    EXPECT_FALSE(b64_decode("YR=="));
    EXPECT_FALSE(b64_decode("YQ==\n"));
    EXPECT_EQ(tier_text(engine::VerificationTier::final_tier()), "Final");
}

TEST(FlowWire, ProviderNodeId) {
    const struct {
        const char* capability;
        std::optional<uint64_t> id;
    } rows[] = {
        {"12/search", 12},
        {"0x1F/search", 31},
        {"0x1f/search", 31},
        {"+7/search", 7},
        {"42", 42},
        {"12/a/b", 12},
        {"007/x", 7},
        {"0X1F/search", std::nullopt},
        {"/search", std::nullopt},
        {"0x/search", std::nullopt},
        {"-1/search", std::nullopt},
        {" 12/search", std::nullopt},
        {"+/x", std::nullopt},
        {"18446744073709551616/search", std::nullopt},
        {"18446744073709551615/search", UINT64_MAX},
        {"0xffffffffffffffff", UINT64_MAX},
        {"0x10000000000000000", std::nullopt},
    };
    for (const auto& row : rows) {
        auto r = provider_node_id(row.capability);
        if (row.id) {
            ASSERT_TRUE(r) << row.capability;
            EXPECT_EQ(*r, *row.id) << row.capability;
        } else {
            ASSERT_FALSE(r) << row.capability;
            EXPECT_FALSE(r.error().retryable);
            EXPECT_EQ(r.error().message, "capability `" + std::string(row.capability) +
                                             "` has no resolvable provider node id \u2014 the mesh payment channel "
                                             "needs `<node_id>/<capability>`");
        }
    }
}

zere::EntityId caller_of(uint8_t b) {
    zere::EntityId id{};
    id.fill(b);
    return id;
}

TEST(FlowReplayGuard, SingleUseAndRelease) {
    QuoteReplayGuard g;
    EXPECT_EQ(g.capacity(), 100000u);
    EXPECT_EQ(g.caller_share(), 6250u);
    EXPECT_EQ(g.prune_threshold(), 12500u);
    const auto a = caller_of(1), b = caller_of(2);
    EXPECT_FALSE(g.reserve(a, "n", 100, 10));
    EXPECT_EQ(g.reserve(a, "n", 100, 10), GuardRefusal::NonceReused);
    EXPECT_FALSE(g.reserve(b, "n", 100, 10));  // the key includes the caller
    EXPECT_EQ(g.earliest_expiry(), 100 + kClockToleranceNs);
    g.release(a, "n");
    EXPECT_EQ(g.caller_count(a), 0u);
    EXPECT_FALSE(g.reserve(a, "n", 100, 10));
    EXPECT_EQ(g.reserve(a, std::string(129, 'x'), 100, 10), GuardRefusal::NonceTooLong);
    EXPECT_FALSE(g.reserve(a, std::string(128, 'x'), 100, 10));
    // an expired entry is no obstacle and keeps the count
    EXPECT_FALSE(g.reserve(a, "n", 200, 100 + kClockToleranceNs));
    EXPECT_EQ(g.caller_count(a), 2u);
    // saturating expiry
    EXPECT_FALSE(g.reserve(b, "late", UINT64_MAX - 1, 10));
}

TEST(FlowReplayGuard, ShareCapacityAndPrune) {
    QuoteReplayGuard g(160);  // share 10, prune step 20
    EXPECT_EQ(g.caller_share(), 10u);
    const auto a = caller_of(1);
    for (int i = 0; i < 10; ++i) ASSERT_FALSE(g.reserve(a, "a" + std::to_string(i), 100, 1));
    EXPECT_EQ(g.reserve(a, "over", 100, 1), GuardRefusal::CallerShareExhausted);
    // other callers fill the guard
    for (int c = 2; g.size() < 160; ++c)
        for (int i = 0; i < 10 && g.size() < 160; ++i)
            ASSERT_FALSE(g.reserve(caller_of(static_cast<uint8_t>(c)), std::to_string(i), 1000, 1));
    EXPECT_EQ(g.reserve(caller_of(99), "x", 1000, 1), GuardRefusal::GuardFull);
    // once the earliest expiry is reached, the next request prunes and is served
    const uint64_t t = 100 + kClockToleranceNs;
    EXPECT_FALSE(g.reserve(caller_of(99), "x", 5000, t));
    EXPECT_EQ(g.caller_count(a), 0u);
    EXPECT_EQ(g.size(), 151u);
    EXPECT_EQ(g.prune_threshold(), 160u);  // min(capacity, 150 + 20)
    EXPECT_FALSE(g.reserve(a, "again", 5000, t));
    g.prune(UINT64_MAX);
    EXPECT_EQ(g.size(), 0u);
    EXPECT_EQ(g.earliest_expiry(), UINT64_MAX);
    EXPECT_EQ(g.prune_threshold(), 20u);
}

// A caller alone at its share, far below the prune threshold: refused with the earliest expiry of its
// entries as the lapse, and served again from that time on (a prune at most once a second).
TEST(FlowReplayGuard, LoneCallerAtItsShareIsServedAgainWhenItsEntryExpires) {
    QuoteReplayGuard g(160);  // share 10, prune step 20
    const auto a = caller_of(1);
    for (uint64_t i = 0; i < 10; ++i) ASSERT_FALSE(g.reserve(a, "a" + std::to_string(i), 100 + i * 10, 1));
    EXPECT_EQ(g.reserve(a, "over", 500, 1), GuardRefusal::CallerShareExhausted);
    const uint64_t first = 100 + kClockToleranceNs;
    EXPECT_EQ(g.caller_lapse_ns(a, 1), first);
    EXPECT_EQ(g.reserve(a, "over", 500, first - 1), GuardRefusal::CallerShareExhausted);
    EXPECT_FALSE(g.reserve(a, "over", 500, first));
    EXPECT_EQ(g.caller_count(a), 10u);
    // the second entry has expired too, but the last prune for a share was just now
    EXPECT_EQ(g.reserve(a, "over2", 500, first + 10), GuardRefusal::CallerShareExhausted);
    EXPECT_EQ(g.caller_lapse_ns(a, first + 10), first + 1'000'000'000ULL);
    EXPECT_FALSE(g.reserve(a, "over2", 500, first + 1'000'000'000ULL));
}

// The allowance refusals (the caller's share, the whole guard) as a payer reads them: with the lapse
// the provider adds, without it (a provider that does not say), and texts that are not such a refusal.
TEST(FlowReplayGuard, AllowanceRefusalReadsBack) {
    QuoteRequestError e{QuoteRequestError::Kind::CallerShareExhausted, {}, 6250, 35'000};
    const std::string plain =
        "this caller already holds its share (6250) of the provider's quote-request replay guard \u2014 refusing "
        "rather than letting one identity take issuance away from every other";
    EXPECT_EQ(e.to_string(), plain + "; this refusal lapses in 35000 ms");
    // The whole guard full: its own text, with its lapse after it the same way.
    QuoteRequestError full{QuoteRequestError::Kind::GuardFull, {}, 100000, 12};
    const std::string full_plain =
        "the provider's quote-request replay guard is at capacity (100000) \u2014 refusing rather than forgetting a "
        "nonce that is still presentable";
    EXPECT_EQ(full.to_string(), full_plain + "; this refusal lapses in 12 ms");
    const struct {
        std::string text;
        std::optional<QuoteAllowanceRefusal> want;
    } rows[] = {
        {"server returned status 0x8001: " + e.to_string(), QuoteAllowanceRefusal{35'000}},
        {plain, QuoteAllowanceRefusal{std::nullopt}},
        {plain + "; this refusal lapses in soon", QuoteAllowanceRefusal{std::nullopt}},
        {full.to_string(), QuoteAllowanceRefusal{12}},
        {"server returned status 0x8001: " + full_plain, QuoteAllowanceRefusal{std::nullopt}},
        {"this caller already holds its share (6250)", std::nullopt},
        {"the provider's quote-request replay guard is at capacity (100000)", std::nullopt},
        {"quote request nonce was already used; this refusal lapses in 5 ms", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(read_quote_allowance_refusal(row.text), row.want) << row.text;
}

// A full guard's refusal lapses at its earliest expiry, when the next request prunes and is served;
// before that nothing of it is pruned, however often it is asked.
TEST(FlowReplayGuard, FullGuardRefusalLapsesAtItsEarliestExpiry) {
    QuoteReplayGuard g(32);  // share 2
    for (uint8_t c = 1; c <= 16; ++c)
        for (uint64_t i = 0; i < 2; ++i) ASSERT_FALSE(g.reserve(caller_of(c), std::to_string(i), 100 + c * 10 + i, 1));
    const uint64_t first = 100 + 10 + kClockToleranceNs;
    EXPECT_EQ(g.reserve(caller_of(99), "x", 5000, 1), GuardRefusal::GuardFull);
    EXPECT_EQ(g.guard_lapse_ns(1), first);
    EXPECT_EQ(g.reserve(caller_of(99), "x", 5000, first - 1), GuardRefusal::GuardFull);
    EXPECT_EQ(g.guard_lapse_ns(first - 1), first);
    EXPECT_FALSE(g.reserve(caller_of(99), "x", 5000, first));
    EXPECT_EQ(g.size(), 32u);
    // full again: the next lapse is the next earliest expiry, never now or before it
    EXPECT_EQ(g.reserve(caller_of(98), "y", 5000, first), GuardRefusal::GuardFull);
    EXPECT_EQ(g.guard_lapse_ns(first), first + 1);
}

}  // namespace
}  // namespace qel::payments::flow::test_flow
