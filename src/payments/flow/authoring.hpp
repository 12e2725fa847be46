#pragma once
// Payment payload authoring: turns a quote the payer decided to pay into the x402 PaymentPayload that
// pays it. The route follows the quote's requirement (mock, exact EVM, exact Solana, exact XRPL); the
// route's signer is asked for its one signature or signed transaction; the payload is written as
// compact JSON and read back through the x402 reader before it is returned.

#include <string>

#include "base/result.hpp"
#include "payments/flow/documents.hpp"
#include "payments/flow/signers.hpp"
#include "payments/x402/documents.hpp"
#include "runtime/runtime.hpp"
#include "zere/identity/entity_keypair.hpp"

namespace qel::payments::flow {

inline constexpr std::string_view kMockPayloadNonceTag = "qel.payments.mock.payload_nonce@1";

// The two flows differ in the mock nonce and in the no-route text.
enum class PaymentFlowKind : uint8_t {
    Http,  // mock nonce = quote_id; "no payload author for scheme `<s>` on `<n>`"
    Mesh,  // mock nonce = hex BLAKE3(tag || quote_id || payer id); the same text + " (fail-closed)"
};

struct PayerContext {
    SignerMap signers;
    zere::EntityId payer{};
};

struct AuthoredPayment {
    std::string bytes;  // compact JSON of the payload
    x402::PaymentPayload record;
};

// The mesh flow's mock nonce.
std::string mesh_mock_nonce(std::string_view quote_id, const zere::EntityId& payer);

// Invalid: a requirement or recipient its scheme refuses (Malformed, Unsupported: the x402 reader's
// read-back); Unsupported: no route or no signer for it; Signer: the wallet's refusal.
rt::Task<Result<AuthoredPayment, PaymentError>> author_payment(const PayerContext& payer, const PaymentQuote& quote,
                                                               PaymentFlowKind flow);

}  // namespace qel::payments::flow
