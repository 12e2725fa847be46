// The HTTP facilitator against the node stub facilitator (tests/payments/node/stub_facilitator.mjs):
// a viem-signed exact-EVM payment verifies and settles once; the ledger holds one transfer; repeats
// are answered as the stub is told; a tampered signature is refused. Node and the pinned packages are
// required: a missing one fails the test.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "payments/facilitator/fixtures.hpp"
#include "payments/facilitator/http_facilitator.hpp"
#include "payments/facilitator/stub_process.hpp"
#include "payments/x402/schemes/exact_evm.hpp"
#include "support/process.hpp"

namespace qel::payments::facilitator {
namespace {

using namespace test_docs;

constexpr const char* kPayer = test::kStubPayerAddress;

class StubFacilitatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_ = rt::Runtime::create({.worker_threads = 2}).value();
        dir_ =
            std::filesystem::temp_directory_path() / ("qel_stub_" + std::to_string(::getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ / "ledger");
    }
    void TearDown() override {
        stub_.reset();
        std::filesystem::remove_all(dir_);
    }

    void start_stub(std::vector<std::string> extra) {
        extra.insert(extra.begin(), {"--token", "op-token"});
        stub_ = std::make_unique<test::StubFacilitatorProcess>();
        std::string error;
        ASSERT_TRUE(stub_->start(dir_ / "ledger", extra, error)) << error;
        http::HttpClientSettings s;
        s.runtime = runtime_->handle();
        facilitator_ = HttpFacilitator::create(stub_->base_url(), std::string("op-token"), s).value();
    }

    // Requirements and an exact-EVM payment for them, signed by the viem account of key 1.
    void author(const std::string& quote_id, bool tamper = false) {
        req_text_ = R"({"scheme":"exact","network":"eip155:84532","amount":"10000",)"
                    R"("asset":"0x036CbD53842c5426634e7929541eC2318f3dCF7e",)"
                    R"("payTo":"0x209693Bc6afc0C5328bA36FaF03C514EF312287C","maxTimeoutSeconds":60,)"
                    R"("extra":{"name":"USDC","version":"2"}})";
        const auto req = requirements(req_text_);
        const uint64_t now_ns = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        const auto auth = x402::exact_evm_authorization_params(quote_id, req.requirements, now_ns,
                                                               now_ns + 600'000'000'000ULL, kPayer);
        auto td = x402::exact_evm_author(req.requirements, auth);
        ASSERT_TRUE(td.has_value()) << td.error().render();
        std::string error;
        std::string signature = test::sign_typed_data(td->dump(), dir_, error);
        ASSERT_FALSE(signature.empty()) << error;
        if (tamper) signature[10] = signature[10] == 'a' ? 'b' : 'a';
        pay_text_ = payment_text(req_text_, x402::exact_evm_payload(auth, signature).dump());
        nonce_ = auth.nonce;
    }

    Result<VerifyResponse, FacilitatorError> verify() {
        const auto pay = payment(pay_text_);
        const auto req = requirements(req_text_);
        return rt::block_on(*runtime_, facilitator_->verify(pay, req)).value();
    }
    Result<SettlementResponse, FacilitatorError> settle() {
        const auto pay = payment(pay_text_);
        const auto req = requirements(req_text_);
        return rt::block_on(*runtime_, facilitator_->settle(pay, req)).value();
    }
    int transfers() const { return stub_->transfers(); }

    std::shared_ptr<rt::Runtime> runtime_;
    std::filesystem::path dir_;
    std::unique_ptr<test::StubFacilitatorProcess> stub_;
    std::shared_ptr<HttpFacilitator> facilitator_;
    std::string req_text_, pay_text_, nonce_;
};

TEST_F(StubFacilitatorTest, SignedPaymentSettlesOnce) {
    start_stub({"--repeat-verify", "invalid:payload_replayed"});
    author("quote-1");
    auto v = verify();
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    EXPECT_TRUE(v->is_valid) << v->raw;
    EXPECT_EQ(v->payer, kPayer);

    auto s = settle();
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    EXPECT_TRUE(s->success) << s->raw;
    EXPECT_EQ(s->network, "eip155:84532");
    EXPECT_EQ(s->amount, "10000");
    EXPECT_EQ(s->transaction.size(), 66u);
    EXPECT_EQ(transfers(), 1);

    // A repeated settle reports the recorded transfer and moves nothing; a re-verification is answered
    // as the stub was told.
    auto again = settle();
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_EQ(again->transaction, s->transaction);
    EXPECT_EQ(transfers(), 1);
    auto re = verify();
    ASSERT_TRUE(re.has_value());
    EXPECT_FALSE(re->is_valid);
    EXPECT_EQ(re->invalid_reason, "payload_replayed");

    auto supported = rt::block_on(*runtime_, facilitator_->supported()).value();
    ASSERT_TRUE(supported.has_value()) << supported.error().to_string();
    ASSERT_TRUE(supported->has_value());
    EXPECT_EQ((*supported)->kinds, (std::vector<SupportedKind>{{2, "exact", "eip155:84532"}}));
}

TEST_F(StubFacilitatorTest, RefusalsAndRepeatsAsTold) {
    start_stub({"--repeat-settle", "fail:already_settled", "--delivered-delta", "1"});
    author("quote-2", /*tamper=*/true);
    auto v = verify();
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    EXPECT_FALSE(v->is_valid);
    EXPECT_EQ(v->invalid_reason, "invalid_exact_evm_payload_signature");
    auto refused = settle();
    ASSERT_TRUE(refused.has_value()) << refused.error().to_string();
    EXPECT_FALSE(refused->success);
    EXPECT_EQ(transfers(), 0);

    author("quote-3");
    auto s = settle();
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    EXPECT_TRUE(s->success);
    EXPECT_EQ(s->amount, "10001");
    auto again = settle();
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_FALSE(again->success);
    EXPECT_EQ(again->error_reason, "already_settled");
    EXPECT_EQ(transfers(), 1);

    // Without the operator's token the stub refuses, and the call says so.
    http::HttpClientSettings st;
    st.runtime = runtime_->handle();
    auto anonymous = HttpFacilitator::create(facilitator_->base_url(), std::nullopt, st).value();
    auto r = rt::block_on(*runtime_, anonymous->supported()).value();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with("/supported -> 401 Unauthorized: ")) << r.error().message;
}

}  // namespace
}  // namespace qel::payments::facilitator
