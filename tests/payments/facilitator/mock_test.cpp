// The mock facilitator: verdicts, one settlement per payload text, the scheme gate, concurrent settles.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/hex.hpp"
#include "crypto/blake3.hpp"
#include "payments/facilitator/fixtures.hpp"
#include "payments/facilitator/mock.hpp"

namespace qel::payments::facilitator {
namespace {

using namespace test_docs;

TEST(MockFacilitator, VerifiesAndSettlesOncePerPayloadText) {
    const MockFacilitator mock;
    EXPECT_EQ(mock.descriptor(), (VerifierRef{std::nullopt, "mock"}));
    const std::string req_text = mock_requirements_text("1000");
    const auto req = requirements(req_text);
    const std::string pay_text = payment_text(req_text);
    const auto pay = payment(pay_text);

    auto v = mock.verify_now(pay, req);
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    EXPECT_TRUE(v->is_valid);
    EXPECT_EQ(v->raw, R"({"isValid":true})");

    auto s = mock.settle_now(pay, req);
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    EXPECT_TRUE(s->success);
    EXPECT_EQ(s->network, "mock:qel");
    EXPECT_EQ(s->amount, "1000");
    crypto::Blake3Hasher h;
    h.update("qel.payments.mock.tx@1").update(pay_text);
    EXPECT_EQ(s->transaction, "mock:" + hex_encode(h.finalize()));
    EXPECT_EQ(s->transaction.size(), 5u + 64u);

    auto again = mock.settle_now(pay, req);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().to_string(), "facilitator Rejected (retryable=false): payment already settled");

    // Verify never consults the settled set.
    EXPECT_TRUE(mock.verify_now(pay, req).value().is_valid);

    // Another spelling of the same payment is another payment, with another transaction id.
    const std::string respaced = R"({"x402Version":2, "accepted":)" + req_text + R"(,"payload":{"nonce":"n1"}})";
    auto other = mock.settle_now(payment(respaced), req);
    ASSERT_TRUE(other.has_value()) << other.error().to_string();
    EXPECT_NE(other->transaction, s->transaction);

    // A new mock (a restarted provider) has forgotten every settlement.
    const MockFacilitator fresh;
    EXPECT_TRUE(fresh.settle_now(pay, req).has_value());
}

TEST(MockFacilitator, RefusesOtherSchemesAndComparesTerms) {
    const MockFacilitator mock;
    const std::string evm = mock_requirements_text("1000", nullptr, "exact", "eip155:8453");
    const auto evm_req = requirements(evm);
    const auto evm_pay = payment(payment_text(evm));
    const std::string gate =
        "facilitator Protocol (retryable=false): mock facilitator speaks scheme `mock` on `mock:qel`, got `exact` on "
        "`eip155:8453`";
    EXPECT_EQ(mock.verify_now(evm_pay, evm_req).error().to_string(), gate);
    EXPECT_EQ(mock.settle_now(evm_pay, evm_req).error().to_string(), gate);

    const auto quoted = requirements(mock_requirements_text("1000"));
    const std::string differing[] = {
        mock_requirements_text("1000", nullptr, "mock", "mock:qel", 61),  // maxTimeoutSeconds only
        mock_requirements_text("1000", "{}"),                             // an extra the quote lacks
        mock_requirements_text("1001"),
    };
    for (const std::string& accepted : differing) {
        auto v = mock.verify_now(payment(payment_text(accepted)), quoted);
        ASSERT_TRUE(v.has_value()) << v.error().to_string();
        EXPECT_FALSE(v->is_valid) << accepted;
        EXPECT_EQ(v->invalid_reason, "payload_requirements_mismatch");
    }
    // Extra compares as a JSON value: member order does not matter.
    auto ordered = mock.verify_now(payment(payment_text(mock_requirements_text("1000", R"({"b":1,"a":2})"))),
                                   requirements(mock_requirements_text("1000", R"({"a":2,"b":1})")));
    EXPECT_TRUE(ordered.value().is_valid);
}

TEST(MockFacilitator, SimultaneousSettlesPassTheGuardOnce) {
    const MockFacilitator mock;
    const std::string req_text = mock_requirements_text("5");
    const auto req = requirements(req_text);
    const auto pay = payment(payment_text(req_text, R"({"race":true})"));
    std::atomic<int> settled{0}, refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            auto r = mock.settle_now(pay, req);
            (r ? settled : refused).fetch_add(1);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(settled.load(), 1);
    EXPECT_EQ(refused.load(), 7);
}

TEST(MockFacilitator, AnswersThroughTheInterface) {
    auto runtime = rt::Runtime::create({.worker_threads = 1}).value();
    const std::shared_ptr<const Facilitator> f = std::make_shared<MockFacilitator>();
    const std::string req_text = mock_requirements_text("7");
    const auto req = requirements(req_text);
    const auto pay = payment(payment_text(req_text));
    auto task = [&]() -> rt::Task<bool> {
        auto v = co_await f->verify(pay, req);
        auto s = co_await f->settle(pay, req);
        auto k = co_await f->supported();
        co_return v && v->is_valid&& s && s->success&& k && !k->has_value();
    };
    EXPECT_TRUE(rt::block_on(*runtime, task()).value());
}

}  // namespace
}  // namespace qel::payments::facilitator
