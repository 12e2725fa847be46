#pragma once
// The replay identity of a payment: the key under which a provider remembers one authorization, built
// only from what the payer's signature binds (or, for the mock scheme, the whole payload in canonical
// form), so that re-wrapping a payment never mints a fresh identity.

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "payments/error.hpp"
#include "payments/x402/documents.hpp"

namespace qel::payments::x402 {

// 64 lower-case hex digits, or the refusal (Malformed: a member missing or unreadable; Unsupported). A scheme / network
// pair without defined parts is refused rather than hashed whole.
Result<std::string, PaymentError> payment_replay_identity(const PaymentPayload& payment);

// ASCII upper case lowered, then one leading "0x" removed.
std::string normalize_hex_text(std::string_view text);

}  // namespace qel::payments::x402
