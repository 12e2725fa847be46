// The payer flow engine's reader of announced pricing terms and its entry choice: terms that read
// have a non-empty accepts[] whose entries keep their exact bytes; the choice is the first entry a
// payer without wallets can settle (a mock one), and the refusal's listing names every entry.

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "payments/flow/documents.hpp"
#include "payments/flow/payer_flow.hpp"

QEL_FUZZ_TARGET(payments_flow_payer_terms) {
    using namespace qel::payments::flow;
    qel::fuzz::FuzzInput in(data, size);
    const std::string text(qel::fuzz::FuzzInput::text(in.rest()));
    auto terms = PricingTerms::parse(text);
    if (!terms) return 0;
    qel::fuzz::require(!terms->accepts.empty());
    static const SignerMap no_signers;
    std::vector<qel::payments::x402::PaymentRequirements> offered;
    for (const auto& e : terms->accepts) {
        auto back = qel::payments::x402::PaymentRequirements::parse_validated(e.raw);
        qel::fuzz::require(back.has_value() && back->requirements == e.requirements);
        (void)signer_supports(no_signers, e.requirements);
        offered.push_back(e.requirements);
    }
    const std::string offers = settleable_offers(offered);
    qel::fuzz::require(offers.front() == '[' && offers.back() == ']');
    return 0;
}

QEL_FUZZ_SEEDS(payments_flow_payer_terms) {
    auto seed = [](std::string_view t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    const std::string provider(64, '2');
    const std::string mock =
        R"({"scheme":"mock","network":"mock:qel","amount":"5","asset":"musd","payTo":"p","maxTimeoutSeconds":60})";
    const std::string head =
        R"({"object":"qel.pricing.terms@1","provider":")" + provider + R"(","capability":"7/echo",)";
    const std::string reg = R"("asset_registry":{"version":"v","hash":"h"})";
    return {
        seed(head + R"("accepts":[)" + mock + "]," + reg + "}"),
        seed(head + R"("accepts":[]," )" + reg + "}"),
        seed(head + R"("accepts":[)" + mock + "]," + reg + R"(,"ext":{"a":[1,2]}})"),
        seed(R"({"object":"qel.pricing.terms@2"})"),
    };
}
