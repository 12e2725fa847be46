#include "payments/facilitator/facilitator.hpp"

#include <fmt/format.h>

#include "base/secure.hpp"

namespace qel::payments::facilitator {

std::string_view kind_name(FacilitatorErrorKind kind) noexcept {
    switch (kind) {
        case FacilitatorErrorKind::Timeout: return "Timeout";
        case FacilitatorErrorKind::Unavailable: return "Unavailable";
        case FacilitatorErrorKind::Protocol: return "Protocol";
        case FacilitatorErrorKind::Rejected: return "Rejected";
    }
    return "Protocol";
}

std::string FacilitatorError::to_string() const {
    return fmt::format("facilitator {} (retryable={}): {}", kind_name(kind), retryable ? "true" : "false", message);
}

rt::Task<Result<std::optional<SupportedResponse>, FacilitatorError>> Facilitator::supported() const {
    co_return std::optional<SupportedResponse>{};
}

rt::Task<Result<std::optional<SettlementResponse>, FacilitatorError>> Facilitator::settlement_of(
    const x402::DecodedPaymentPayload&, const x402::ValidatedRequirements&) const {
    co_return std::optional<SettlementResponse>{};
}

rt::Task<Result<HeaderPairs, FacilitatorError>> NoAuth::headers() const { co_return HeaderPairs{}; }

BearerAuth::~BearerAuth() {
    if (!token_.empty()) secure_zero(token_.data(), token_.size());
}

rt::Task<Result<HeaderPairs, FacilitatorError>> BearerAuth::headers() const {
    HeaderPairs out;
    out.emplace_back("authorization", "Bearer " + token_);
    co_return out;
}

}  // namespace qel::payments::facilitator
