#pragma once
// The engine tests' provider: a keypair, the built-in default registry, quotes over a mock requirement,
// payments that accept them, and a facilitator whose answers a test scripts (and may hold).

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "payments/engine/engine.hpp"
#include "runtime/sync.hpp"
#include "support/temp_dir.hpp"
#include "zere/support/seeds.hpp"

namespace qel::payments::engine::test_engine {

namespace fs = std::filesystem;
using facilitator::FacilitatorError;
using facilitator::SettlementResponse;
using facilitator::VerifyResponse;

inline std::string requirements_text(const std::string& amount = "1000", const char* extra = nullptr) {
    std::string t = R"({"scheme":"mock","network":"mock:qel","amount":")" + amount +
                    R"(","asset":"musd","payTo":"provider-1","maxTimeoutSeconds":60)";
    if (extra) t += std::string(R"(,"extra":)") + extra;
    return t + "}";
}

inline x402::DecodedPaymentPayload payment(const std::string& req_text, const std::string& nonce = "n1") {
    auto p = x402::PaymentPayload::decode(R"({"x402Version":2,"accepted":)" + req_text + R"(,"payload":{"nonce":")" +
                                          nonce + R"("}})");
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().render());
    return p.value();
}

using zere::node::test::seeded_keypair;

// verify / settle answer from their queues (then the defaults); `hold` parks each call on the gate.
class ScriptedFacilitator final : public facilitator::Facilitator {
public:
    facilitator::VerifierRef descriptor() const override { return {std::nullopt, "scripted"}; }

    rt::Task<Result<VerifyResponse, FacilitatorError>> verify(const x402::DecodedPaymentPayload&,
                                                              const x402::ValidatedRequirements&) const override {
        ++verifies;
        if (hold_verify) co_await gate.acquire();
        std::lock_guard l(m);
        if (!verify_answers.empty()) {
            auto a = verify_answers.front();
            verify_answers.pop_front();
            co_return a;
        }
        VerifyResponse v;
        v.is_valid = true;
        co_return v;
    }

    rt::Task<Result<SettlementResponse, FacilitatorError>> settle(
        const x402::DecodedPaymentPayload&, const x402::ValidatedRequirements& req) const override {
        const int n = ++settles;
        std::lock_guard l(m);
        if (!settle_answers.empty()) {
            auto a = settle_answers.front();
            settle_answers.pop_front();
            co_return a;
        }
        SettlementResponse s;
        s.success = true;
        s.network = req.requirements.network;
        s.transaction = "tx-" + std::to_string(n);
        s.payer = "payer-addr";
        co_return s;
    }

    rt::Task<Result<std::optional<facilitator::SupportedResponse>, FacilitatorError>> supported() const override {
        std::lock_guard l(m);
        co_return supported_answer;
    }

    static SettlementResponse settled(std::string network, std::string tx, std::optional<std::string> amount) {
        SettlementResponse s;
        s.success = true;
        s.network = std::move(network);
        s.transaction = std::move(tx);
        s.amount = std::move(amount);
        return s;
    }

    mutable std::mutex m;
    mutable std::deque<Result<VerifyResponse, FacilitatorError>> verify_answers;
    mutable std::deque<Result<SettlementResponse, FacilitatorError>> settle_answers;
    mutable std::atomic<int> verifies{0}, settles{0};
    mutable Result<std::optional<facilitator::SupportedResponse>, FacilitatorError> supported_answer = std::nullopt;
    std::atomic<bool> hold_verify{false};
    rt::Semaphore gate{0};
};

struct EngineFixture : ::testing::Test {
    std::shared_ptr<rt::Runtime> rt = *rt::Runtime::create({});
    test::TempDir dir{"qel-engine"};
    std::shared_ptr<const zere::EntityKeypair> provider = std::make_shared<zere::EntityKeypair>(seeded_keypair(9));
    zere::EntityKeypair payer = seeded_keypair(3);
    std::shared_ptr<ScriptedFacilitator> scripted = std::make_shared<ScriptedFacilitator>();
    registry::AssetRegistry registry = registry::AssetRegistry::builtin_default(zere::EntityId{});
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    SystemClock pay_clock{clock};

    EngineConfig config(std::shared_ptr<const facilitator::Facilitator> f = nullptr) {
        EngineConfig c;
        c.quote_retention_ns = 21'600'000'000'000ULL;
        c.registry = registry;
        c.registry_ref = *registry.registry_ref();
        c.provider = provider;
        c.state_path = dir.path / "state.json";
        c.facilitator = f ? f : scripted;
        c.billing_log_path = dir.path / "billing.jsonl";
        return c;
    }

    PaymentQuote quote(const std::string& req_text, uint64_t issued_ns, uint64_t lifetime_ns = 60'000'000'000ULL) {
        auto req = x402::PaymentRequirements::parse_validated(req_text);
        EXPECT_TRUE(req.has_value());
        auto q = PaymentQuote::new_unsigned(provider->entity_id(), payer.entity_id(), "7/echo", std::nullopt, *req,
                                            *registry.registry_ref(), issued_ns, issued_ns + lifetime_ns);
        EXPECT_TRUE(sign_quote(q, *provider));
        return q;
    }

    Result<PayOutcome, EngineError> pay(const PaymentEngine& e, const PaymentQuote& q,
                                        const x402::DecodedPaymentPayload& p, uint64_t now_ns,
                                        VerificationTier tier = VerificationTier::observed()) {
        auto r = rt::block_on(rt->handle(), e.pay(q, p, now_ns, tier));
        EXPECT_TRUE(r.has_value());
        return r ? std::move(*r) : Result<PayOutcome, EngineError>(std::unexpected(EngineError{}));
    }

    EngineState state() {
        auto s = load_store_file_now<EngineState>(dir.path / "state.json");
        EXPECT_TRUE(s.has_value());
        return s ? *s : EngineState{};
    }
};

inline std::string describe(const Result<PayOutcome, EngineError>& r) {
    if (!r) return "error: " + r.error().to_string();
    std::string out(outcome_status(*r));
    if (auto* rej = std::get_if<Rejected>(&*r)) out += ": " + rej->reason.to_string();
    if (auto* f = std::get_if<Failure>(&*r)) out += ": " + f->error.to_string();
    if (auto* i = std::get_if<Invalidated>(&*r)) out += std::string(": ") + std::string(reason_name(i->reason));
    return out;
}

}  // namespace qel::payments::engine::test_engine
