#pragma once
// Every domain-separation tag and object tag of the payments core, in one place, so that no two
// digests can share a tag by accident and a tag is never spelled twice.
//
// Two ways of hashing under a tag are in use (see the functions that use each):
// - length-prefixed fields: BLAKE3(tag || (u64 LE length || bytes) for each field) — replay identity,
//   idempotency key, quote hashes;
// - plain concatenation: BLAKE3(tag || bytes...) — exact-EVM nonce, mock transaction id, billing id.

#include <string_view>

namespace qel::payments::tags {

// ---- digest domains

// The replay identity of one payment authorization.
inline constexpr std::string_view kReplayIdentity = "qel.payments.replay_identity@2";
// The EIP-3009 nonce of an exact-EVM authorization: tag || quote id || payer address.
inline constexpr std::string_view kExactEvmNonce = "qel.payments.exact_evm.nonce@1";
// The idempotency key of a billing event: payer, payee, capability, quote id (length-prefixed).
inline constexpr std::string_view kIdempotency = "qel.payments.idempotency@1";
// The mock facilitator's transaction id: tag || the raw payment payload.
inline constexpr std::string_view kMockTransaction = "qel.payments.mock.tx@1";
// A billing event's id: tag || idempotency key (22 bytes of tag).
inline constexpr std::string_view kBillingEventId = "qel.billing.event@1.id";
// A quote's terms hash and quote id (length-prefixed fields).
inline constexpr std::string_view kQuoteTermsHash = "qel.payment.quote@1.terms_hash";
inline constexpr std::string_view kQuoteId = "qel.payment.quote@1.quote_id";

// ---- object tags of the signed and canonical records

inline constexpr std::string_view kBillingEvent = "qel.billing.event@1";
inline constexpr std::string_view kVerification = "qel.payment.verification@1";
inline constexpr std::string_view kQuote = "qel.payment.quote@1";
inline constexpr std::string_view kQuoteRequest = "qel.payment.quote_request@1";
inline constexpr std::string_view kPricingTerms = "qel.pricing.terms@1";

static_assert(kReplayIdentity.size() == 30);
static_assert(kExactEvmNonce.size() == 30);
static_assert(kIdempotency.size() == 26);
static_assert(kBillingEventId.size() == 22);

}  // namespace qel::payments::tags
