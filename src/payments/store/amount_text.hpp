#pragma once
// Atomic-unit amounts as the payment stores hold them: unsigned 128-bit integers carried as canonical
// decimal text.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qel::payments {

using u128 = unsigned __int128;
inline constexpr u128 kU128Max = ~static_cast<u128>(0);

// "amount `<text>` is not an atomic-unit string: <reason>" on a refusal (reasons "non-digit
// character", "empty", "leading zero", "exceeds u128", the whole text checked for digits first).
Result<u128, std::string> parse_amount_text(std::string_view text);
// The shortest decimal digits, "0" for zero.
std::string amount_text(u128 v);

}  // namespace qel::payments
