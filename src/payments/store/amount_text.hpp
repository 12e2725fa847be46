#pragma once
// Atomic-unit amounts as the payment stores hold them, through the x402 amount rules: the texts of
// AtomicAmount::parse on a refusal, canonical decimal when written.

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "payments/x402/amount.hpp"

namespace qel::payments {

using x402::kU128Max;
using x402::u128;

// The amount rules' refusal (its text: "amount `<text>` is not an atomic-unit string: <reason>").
inline Result<u128, x402::AmountError> parse_amount_text(std::string_view text) {
    auto a = x402::AtomicAmount::parse(text);
    if (!a) return std::unexpected(std::move(a.error()));
    return a->value;
}
inline std::string amount_text(u128 v) { return x402::format_atomic_amount(v); }

}  // namespace qel::payments
