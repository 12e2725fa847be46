#pragma once
// The exact-EVM scheme: an EIP-3009 TransferWithAuthorization for exactly the quoted amount, signed by
// the payer's wallet under EIP-712. The scheme holds no key: it derives the authorization from the
// quote, builds the typed data the wallet signs, and wraps the wallet's signature into the payload.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "payments/x402/documents.hpp"

namespace qel::payments::x402 {

struct ExactEvmAuthorization {
    std::string from;           // the payer's address as the wallet reported it
    std::string to;             // the requirements' payTo
    std::string value;          // the requirements' amount
    uint64_t valid_after = 0;   // Unix seconds
    uint64_t valid_before = 0;  // Unix seconds
    std::string nonce;          // "0x" + 64 lower-case hex digits
};

// Nonce = "0x" + hex BLAKE3(tag || quote_id || payer_address); validAfter = issued_s - 60 (floor 0);
// validBefore = min(validAfter + 3600, expires_s).
ExactEvmAuthorization exact_evm_authorization_params(std::string_view quote_id, const PaymentRequirements& requirements,
                                                     uint64_t issued_at_ns, uint64_t expires_at_ns,
                                                     std::string_view payer_address);

// The EIP-712 typed data (a generic value: keys sorted), or a Validation refusal.
Result<nlohmann::json, X402DocumentError> exact_evm_author(const PaymentRequirements& requirements,
                                                           const ExactEvmAuthorization& authorization);

// {"authorization":{from,nonce,to,validAfter,validBefore,value} (all strings),"signature":<text>}.
nlohmann::json exact_evm_payload(const ExactEvmAuthorization& authorization, std::string_view signature);

// The recipient is an EVM address: "0x" and 40 hex digits, in any case (the checksum case or not).
// Refused (Validation): "requirements.payTo `<value>` is not an EVM address (0x and 40 hex digits)".
Result<void, X402DocumentError> exact_evm_check_pay_to(std::string_view pay_to);

}  // namespace qel::payments::x402
