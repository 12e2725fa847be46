// The engine's stored records: the state file's reader and writer, verification records (tiers,
// statuses, chaining, digests) and the texts of outcomes and errors.

#include <gtest/gtest.h>

#include <functional>

#include "base/hex.hpp"
#include "base/json_record_text.hpp"
#include "crypto/blake3.hpp"
#include "payments/engine/engine.hpp"
#include "payments/envelope/canonical_json.hpp"
#include "payments/envelope/envelope.hpp"
#include "zere/support/seeds.hpp"

namespace qel::payments::engine {
namespace {

zere::EntityKeypair key9() { return zere::node::test::seeded_keypair(9); }

const std::string kRecord =
    R"({"idempotency_key":"k","payload_hash":"h","capability":"c","caller_hex":"00","requirements_b64":"","payload_b64":"","in_flight":true,"served":false})";

TEST(EngineStateFile, ReaderTolerancesAndRefusals) {
    for (std::string_view empty : {"{}", R"({"consumed":{}})", "[]"}) {
        auto s = EngineState::decode(empty);
        ASSERT_TRUE(s) << empty;
        EXPECT_EQ(*s, EngineState{});
    }
    // unknown members anywhere; defaults of the optional members; the last of a repeated quote id
    auto s = EngineState::decode(R"({"x":[1,{"y":null}],"quotes":{"q":{"bogus":1.5,)" + kRecord.substr(1) + R"(,"q":)" +
                                 kRecord + "}}");
    ASSERT_TRUE(s) << s.error().message;
    const auto& r = s->quotes.at("q");
    EXPECT_FALSE(r.redeemed);
    EXPECT_TRUE(r.chain.empty());
    EXPECT_FALSE(r.billing);
    EXPECT_FALSE(r.billing_published);
    EXPECT_FALSE(r.frozen);
    EXPECT_FALSE(r.settle_started_ns);
    auto with = [](std::string_view member) {
        std::string t = kRecord;
        t.insert(t.size() - 1, std::string(",") + std::string(member));
        return R"({"quotes":{"q":)" + t + "}}";
    };
    EXPECT_TRUE(EngineState::decode(with(R"("billing":null)")));
    struct Row {
        std::string text;
        std::string_view error;
    };
    const Row rows[] = {
        {with(R"("chain":null)"), "invalid type: null, expected a sequence"},
        {with(R"("expires_at_ns":-1)"), "invalid value: integer `-1`, expected u64"},
        {with(R"("expires_at_ns":1.5)"), "invalid type: floating point `1.5`, expected u64"},
        {R"({"quotes":{"q":{"payload_hash":"h","capability":"c","caller_hex":"","requirements_b64":"","payload_b64":"","in_flight":true,"served":true}}})",
         "missing field `idempotency_key`"},
        {R"({"quotes":{"q":{"idempotency_key":"k","payload_hash":"h","capability":"c","caller_hex":"","requirements_b64":"","payload_b64":"","served":true}}})",
         "missing field `in_flight`"},
        {R"({"quotes":{},"quotes":{}})", "duplicate field `quotes`"},
        {R"({"quotes":{"q":["k","h","c","00","","",null,true,null]}})",
         "invalid length 9, expected struct QuoteRecord with 15 elements"},
        {R"({"consumed":{"a":1}})", "invalid type: integer `1`, expected a string"},
    };
    for (const auto& row : rows) {
        auto bad = EngineState::decode(row.text);
        ASSERT_FALSE(bad) << row.text;
        EXPECT_TRUE(bad.error().message.starts_with(row.error)) << bad.error().message << "\n  wanted " << row.error;
    }
    // the array form with its required places
    EXPECT_TRUE(EngineState::decode(R"({"quotes":{"q":["k","h","c","00","","",null,true,null,null,false]}})"));
}

TEST(EngineStateFile, WritesAllMembersInOrderWithNulls) {
    EngineState s;
    QuoteRecord r;
    r.idempotency_key = "k";
    s.quotes["b"] = r;
    s.quotes["B"] = r;
    s.consumed["h"] = "b";
    const auto text = s.encode();
    EXPECT_TRUE(
        text.starts_with(R"({"consumed":{"h":"b"},"consumed_transactions":{},"quotes":{"B":{"idempotency_key":"k",)"));
    EXPECT_NE(
        text.find(
            R"("expires_at_ns":null,"in_flight":false,"in_flight_since_ns":null,"frozen":null,"served":false,"redeemed":false,"chain":[],"billing":null,"billing_published":false})"),
        std::string::npos);
    EXPECT_EQ(text.find("settle_started_ns"), std::string::npos);  // written only once set
    s.quotes["b"].settle_started_ns = 7;
    auto back = EngineState::decode(s.encode());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
}

// The state is written whole many times while one record changes: each writing holds every record as
// it is now, also when a record changes back and forth and when one id moves between states.
TEST(EngineStateFile, EveryWritingHoldsTheRecordsAsTheyAreNow) {
    EngineState s;
    for (int i = 0; i < 5; ++i) {
        QuoteRecord r;
        r.idempotency_key = "k" + std::to_string(i);
        r.payload_hash = std::string(64, static_cast<char>('a' + i));
        s.quotes["q" + std::to_string(i)] = r;
    }
    const std::vector<std::function<void(QuoteRecord&)>> steps{
        [](QuoteRecord& r) { r.in_flight = true; },         [](QuoteRecord& r) { r.in_flight_since_ns = 7; },
        [](QuoteRecord& r) { r.settle_started_ns = 8; },    [](QuoteRecord& r) { r.frozen = "f \"x\""; },
        [](QuoteRecord& r) { r.frozen.reset(); },           [](QuoteRecord& r) { r.in_flight = false; },
        [](QuoteRecord& r) { r.billing_published = true; }, [](QuoteRecord& r) { r.capability = "caf\xc3\xa9"; },
    };
    for (const auto& step : steps) {
        step(s.quotes.at("q2"));
        const std::string text = s.encode();
        auto back = EngineState::decode(text);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, s) << text;
    }
    // Another state that holds a different record under the same id.
    EngineState other;
    other.quotes["q2"].idempotency_key = "other";
    auto back = EngineState::decode(other.encode());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, other);
    back = EngineState::decode(s.encode());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
}

TEST(VerificationRecords, ChainDigestsAndExtensions) {
    const auto key = key9();
    auto first =
        build_verification(key, {}, "q", std::nullopt, VerificationTier::observed(), VerificationStatus::verified(),
                           {std::nullopt, "mock"}, 5, {{"b", "1"}, {"a", "2"}, {"b", "3"}});
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->prev);
    EXPECT_EQ(first->extensions, (nlohmann::json{{"a", "2"}, {"b", "3"}}));
    auto second =
        build_verification(key, {*first}, "q", std::string("t"), VerificationTier::observed(),
                           VerificationStatus::invalidated(InvalidationReason::Reorg), {std::nullopt, "mock"}, 6, {});
    ASSERT_TRUE(second);
    const auto canonical = *envelope::canonical_json(first->to_json_value());
    EXPECT_NE(canonical.find("\"signature\""), std::string::npos);
    EXPECT_EQ(*second->prev,
              hex_encode(crypto::blake3_hash({reinterpret_cast<const uint8_t*>(canonical.data()), canonical.size()})));
    EXPECT_TRUE(envelope::verify_envelope(*second));
    auto changed = *first;
    changed.extensions["a"] = "x";
    EXPECT_NE(*verification_digest(changed), *second->prev);
    auto public_only = zere::EntityKeypair::public_only(key.entity_id());
    auto refused = build_verification(public_only, {}, "q", std::nullopt, VerificationTier::observed(),
                                      VerificationStatus::verified(), {std::nullopt, "mock"}, 5, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "signing failed: keypair is public-only; signing is not available");
}

TEST(VerificationRecords, ReaderFormsAndTierOrder) {
    auto read = [](std::string text) {
        json_record::TextReader rd(text);
        return VerificationEvent::read(rd);
    };
    const std::string head =
        R"({"object":"o","quote_id":"q","verifier":{"endpoint":"e","x":1},"checked_at_ns":1,"signer":")" +
        std::string(64, '0') + R"(","note":"kept",)";
    struct Row {
        std::string tail;
        bool ok;
        VerificationTier tier;
        VerificationStatus status;
    };
    const Row rows[] = {
        {R"("tier":"observed","status":"verified"})", true, VerificationTier::observed(),
         VerificationStatus::verified()},
        {R"("tier":{"observed":null},"status":{"verified":null}})", true, VerificationTier::observed(),
         VerificationStatus::verified()},
        {R"("tier":{"confirmed":4294967295},"status":{"exception":{"kind":"overpayment"}}})", true,
         VerificationTier::confirmed(UINT32_MAX), VerificationStatus::overpayment()},
        {R"("tier":"final","status":{"invalidated":["replay"]}})", true, VerificationTier::final_tier(),
         VerificationStatus::invalidated(InvalidationReason::Replay)},
        {R"("tier":{"confirmed":4294967296},"status":"verified"})", false, {}, {}},
        {R"("tier":"Observed","status":"verified"})", false, {}, {}},
    };
    for (const auto& row : rows) {
        auto e = read(head + row.tail);
        ASSERT_EQ(e.has_value(), row.ok) << row.tail;
        if (!row.ok) continue;
        EXPECT_EQ(e->tier, row.tier);
        EXPECT_EQ(e->status, row.status);
        EXPECT_EQ(e->extensions.at("note"), "kept");
        EXPECT_FALSE(e->verifier.identity);
    }
    EXPECT_TRUE(VerificationTier::final_tier().satisfies(VerificationTier::confirmed(9)));
    EXPECT_TRUE(VerificationTier::confirmed(3).satisfies(VerificationTier::confirmed(3)));
    EXPECT_FALSE(VerificationTier::confirmed(3).satisfies(VerificationTier::confirmed(4)));
    EXPECT_FALSE(VerificationTier::observed().satisfies(VerificationTier::confirmed(1)));
}

TEST(VerificationRecords, ClassifiesFacilitatorReasons) {
    const std::pair<std::string_view, InvalidationReason> rows[] = {
        {"reorg", InvalidationReason::Reorg},
        {"reorged_out", InvalidationReason::Reorg},
        {"Reorg", InvalidationReason::Rejected},
        {"expired_requirements", InvalidationReason::Expired},
        {"expired", InvalidationReason::Rejected},
        {"payload_replayed", InvalidationReason::Replay},
        {"wrong_amount", InvalidationReason::AmountMismatch},
        {"", InvalidationReason::Rejected},
        {"unspecified", InvalidationReason::Rejected}};
    for (const auto& [text, want] : rows) EXPECT_EQ(classify_invalid_reason(text), want) << text;
}

TEST(EngineTexts, ReasonsAndErrors) {
    using K = RejectReason::Kind;
    const std::pair<RejectReason, std::string_view> rows[] = {
        {{K::Expired, ""}, "quote expired"},
        {{K::Frozen, "amount_mismatch"}, "quote is frozen: amount_mismatch"},
        {{K::Invalid, "quote issued by another provider"}, "quote invalid: quote issued by another provider"},
        {{K::RequirementsMismatch, ""}, "payload does not accept the quoted requirements"},
        {{K::PayloadConsumed, ""}, "payload already consumed by another quote"},
        {{K::QuoteHasOtherPayment, ""}, "quote already has a different payment attached"},
        {{K::VerifyRejected, "unspecified"}, "facilitator verify rejected: unspecified"},
        {{K::SettleFailed, "x"}, "facilitator settle failed: x"},
    };
    for (const auto& [r, text] : rows) EXPECT_EQ(r.to_string(), text);
    EXPECT_EQ(EngineError::inconsistent("record vanished mid-settle").to_string(),
              "engine state inconsistent: record vanished mid-settle");
    EXPECT_EQ((EngineError{EngineError::Kind::AdmissionDenied, "again"}).to_string(), "admission denied: again");
    EXPECT_EQ(EngineError::store(StoreError::corrupt("p", "d")).to_string(), "payment store at p is corrupt: d");
}

}  // namespace
}  // namespace qel::payments::engine
