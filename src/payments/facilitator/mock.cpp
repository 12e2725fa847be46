#include "payments/facilitator/mock.hpp"

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/json.hpp"
#include "crypto/blake3.hpp"
#include "payments/domain_tags.hpp"
#include "payments/x402/documents.hpp"

namespace qel::payments::facilitator {

namespace {

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

Result<void, FacilitatorError> scheme_gate(const x402::PaymentRequirements& r) {
    if (r.scheme == kMockScheme && r.network == kMockNetwork) return {};
    return std::unexpected(FacilitatorError::protocol(
        fmt::format("mock facilitator speaks scheme `mock` on `mock:qel`, got `{}` on `{}`", r.scheme, r.network)));
}

bool same_terms(const x402::PaymentRequirements& a, const x402::PaymentRequirements& b) {
    return a.max_timeout_seconds == b.max_timeout_seconds && a.scheme == b.scheme && a.network == b.network &&
           a.amount == b.amount && a.asset == b.asset && a.pay_to == b.pay_to && a.extra == b.extra;
}

}  // namespace

VerifierRef MockFacilitator::descriptor() const { return VerifierRef{std::nullopt, "mock"}; }

Result<VerifyResponse, FacilitatorError> MockFacilitator::verify_now(
    const x402::DecodedPaymentPayload& payment, const x402::ValidatedRequirements& requirements) const {
    if (auto g = scheme_gate(requirements.requirements); !g) return std::unexpected(std::move(g.error()));
    std::string answer = same_terms(payment.document.accepted, requirements.requirements)
                             ? R"({"isValid":true})"
                             : R"({"isValid":false,"invalidReason":"payload_requirements_mismatch"})";
    auto decoded = VerifyResponse::decode(std::move(answer));
    if (!decoded) return std::unexpected(FacilitatorError::protocol(decoded.error().render()));
    return std::move(*decoded);
}

Result<SettlementResponse, FacilitatorError> MockFacilitator::settle_now(
    const x402::DecodedPaymentPayload& payment, const x402::ValidatedRequirements& requirements) const {
    if (auto g = scheme_gate(requirements.requirements); !g) return std::unexpected(std::move(g.error()));
    const std::string digest = hex_encode(crypto::blake3_hash(bytes_of(payment.raw)));
    crypto::Blake3Hasher tx;
    tx.update(tags::kMockTransaction).update(payment.raw);
    std::string answer = R"({"success":true,"transaction":)";
    json_append_quoted(answer, "mock:" + hex_encode(tx.finalize()));
    answer += R"(,"network":"mock:qel","amount":)";
    json_append_quoted(answer, requirements.requirements.amount);
    answer += "}";
    {
        std::lock_guard lock(mutex_);
        if (!settled_.emplace(digest, answer).second)
            return std::unexpected(FacilitatorError::rejected("payment already settled"));
    }
    auto decoded = SettlementResponse::decode(std::move(answer));
    if (!decoded) return std::unexpected(FacilitatorError::protocol(decoded.error().render()));
    return std::move(*decoded);
}

rt::Task<Result<std::optional<SettlementResponse>, FacilitatorError>> MockFacilitator::settlement_of(
    const x402::DecodedPaymentPayload& payment, const x402::ValidatedRequirements&) const {
    const std::string digest = hex_encode(crypto::blake3_hash(bytes_of(payment.raw)));
    std::string answer;
    {
        std::lock_guard lock(mutex_);
        auto it = settled_.find(digest);
        if (it == settled_.end()) co_return std::optional<SettlementResponse>{};
        answer = it->second;
    }
    auto decoded = SettlementResponse::decode(std::move(answer));
    if (!decoded) co_return std::unexpected(FacilitatorError::protocol(decoded.error().render()));
    co_return std::optional<SettlementResponse>(std::move(*decoded));
}

rt::Task<Result<VerifyResponse, FacilitatorError>> MockFacilitator::verify(
    const x402::DecodedPaymentPayload& payment, const x402::ValidatedRequirements& requirements) const {
    co_return verify_now(payment, requirements);
}

rt::Task<Result<SettlementResponse, FacilitatorError>> MockFacilitator::settle(
    const x402::DecodedPaymentPayload& payment, const x402::ValidatedRequirements& requirements) const {
    co_return settle_now(payment, requirements);
}

}  // namespace qel::payments::facilitator
