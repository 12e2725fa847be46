// The flows the Python face hands on: a provider's terms authored from its engine after its backend
// confirmed what it settles, and a blocking wallet asked from the blocking pool.

#include <atomic>
#include <future>

#include "payments/flow/fixtures_flow.hpp"
#include "payments/flow/pricing_authoring.hpp"
#include "payments/flow/signers.hpp"

namespace qel::payments::flow::test_flow {
namespace face_flows_test {

using facilitator::FacilitatorError;

// A backend that settles only the kinds it is given, and counts the times it is asked.
class Supports final : public facilitator::Facilitator {
public:
    explicit Supports(std::vector<facilitator::SupportedKind> kinds) : kinds_(std::move(kinds)) {}
    facilitator::VerifierRef descriptor() const override { return {std::nullopt, "supports"}; }
    rt::Task<Result<facilitator::VerifyResponse, FacilitatorError>> verify(
        const x402::DecodedPaymentPayload&, const x402::ValidatedRequirements&) const override {
        co_return std::unexpected(FacilitatorError::unavailable("not used"));
    }
    rt::Task<Result<facilitator::SettlementResponse, FacilitatorError>> settle(
        const x402::DecodedPaymentPayload&, const x402::ValidatedRequirements&) const override {
        co_return std::unexpected(FacilitatorError::unavailable("not used"));
    }
    rt::Task<Result<std::optional<facilitator::SupportedResponse>, FacilitatorError>> supported() const override {
        ++asked;
        facilitator::SupportedResponse r;
        r.kinds = kinds_;
        co_return std::optional<facilitator::SupportedResponse>(std::move(r));
    }
    mutable std::atomic<int> asked{0};

private:
    std::vector<facilitator::SupportedKind> kinds_;
};

struct FaceFlows : FlowFixture {};

TEST_F(FaceFlows, EnginePricingTermsCarryItsIdentityAndRegistryAndWhatItsBackendSettles) {
    const std::string accepts = "[" + mock_entry("5") + "]";
    auto settling = std::make_shared<Supports>(std::vector<facilitator::SupportedKind>{{2, "mock", "mock:qel"}});
    auto other = std::make_shared<Supports>(std::vector<facilitator::SupportedKind>{{2, "exact", "eip155:8453"}});
    struct Row {
        std::shared_ptr<const facilitator::Facilitator> backend;
        bool production;
        std::string requirements;
        std::string expected;  // the terms' text, or the refusal's
    };
    const std::string mock_terms = *author_pricing_terms(provider->entity_id(), "7/echo", accepts, false);
    const std::vector<Row> rows{
        {facilitator, false, accepts, mock_terms},  // the mock announces nothing to check
        {settling, false, accepts, mock_terms},
        {other, false, accepts,
         "engine state inconsistent: the settlement backend does not settle (mock, mock:qel) \u2014 refusing to "
         "announce a price it cannot honour. It offers: [(exact, eip155:8453)]"},
        // an engine quoting under the production registry authors under it, which lists no mock asset
        {settling, true, accepts, author_pricing_terms(provider->entity_id(), "7/echo", accepts, true).error().message},
        {settling, false, "[]", parse_requirements_json("[]").error().message},
    };
    for (const auto& row : rows) {
        facilitator = row.backend;
        auto c = engine_config();
        if (row.production) {
            c.registry = registry::AssetRegistry::builtin_production(provider->entity_id());
            c.registry_ref = *c.registry.registry_ref();
        }
        auto engine = std::make_shared<const engine::PaymentEngine>(rt->handle(), std::move(c));
        auto got = run(author_engine_pricing_terms(engine, "7/echo", row.requirements));
        EXPECT_EQ(got ? *got : got.error().message, row.expected) << row.requirements;
    }
    EXPECT_EQ(settling->asked.load(), 1);  // asked only for terms that were authored
    EXPECT_EQ(other->asked.load(), 1);
}

// Each request's call runs on the blocking pool: a wallet that blocks until a second request has been
// answered does not hold up the only worker that runs both requests.
TEST_F(FaceFlows, ABlockingWalletIsAskedFromTheBlockingPool) {
    auto one_worker = *rt::Runtime::create({.worker_threads = 1});
    std::promise<void> second_answered;
    std::shared_future<void> answered = second_answered.get_future().share();
    BlockingWalletCall call = [answered](const std::string& request) -> SignResult {
        if (request == "first" && answered.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            return std::unexpected(std::string("the second request never ran"));
        return "signed " + request;
    };
    auto first = rt::spawn(one_worker->handle(), ask_blocking_wallet(call, "first", rt->handle(), "task: "));
    auto second = rt::block_on(one_worker->handle(), ask_blocking_wallet(call, "second", rt->handle(), "task: "));
    ASSERT_TRUE(second && *second);
    EXPECT_EQ(**second, "signed second");
    second_answered.set_value();
    auto r = first.join_blocking();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, "signed first");
}

}  // namespace face_flows_test
}  // namespace qel::payments::flow::test_flow
