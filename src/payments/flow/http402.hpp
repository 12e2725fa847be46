#pragma once
// The paid HTTP fetch: the payer side of x402 over plain HTTP. One GET; a 402 answer's
// `payment-required` demand is read, the first entry this payer can settle becomes a local unsigned
// quote, the payer's spend-policy file decides, the wallet authors the payment and the GET is sent once
// more with it in `payment-signature`. Every outcome, refusals and transport failures included, is a
// `FetchOutcome`; nothing is retried and nothing is raised.
//
// A payment authored for a reservation is attached to it in the spend-policy file before it is sent,
// so a payer that died after the paid GET re-sends that same header on its next fetch of the same
// demand instead of paying again. The fetch sending a held payment takes it for a lease (about twice
// the request time-out) in the same locked update, so that concurrent fetches, in any process, never
// present one payment twice at once; the take ends with the fetch's outcome, or with the lease of a
// holder that died. Any answer to the paid GET detaches the payment, except a success whose body could
// not be read: the payment stays attached, so a retry of the request re-presents it (the server has
// it settled) instead of signing another.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "payments/flow/authoring.hpp"
#include "payments/flow/documents.hpp"
#include "payments/flow/signers.hpp"
#include "payments/http/client.hpp"
#include "payments/registry/asset_registry.hpp"
#include "payments/spend/check.hpp"
#include "payments/x402/documents.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/identity/entity_keypair.hpp"

namespace qel::payments::flow {

// Both bodies are read up to this many bytes.
inline constexpr uint64_t kFetchBodyCap = 33'554'432;
// A refused paid answer's error text is at most this many bytes of its body.
inline constexpr std::size_t kRefusalExcerptBytes = 256;

namespace fetch {
struct Fetched {
    uint16_t http_status = 0;
    std::string body;
    friend bool operator==(const Fetched&, const Fetched&) = default;
};
struct Paid {
    uint16_t http_status = 0;
    std::string body;
    std::optional<std::string> settlement;  // the decoded `payment-response` JSON, when it validated
    // Why the body could not be read (the payment was settled all the same; `body` is then empty).
    std::optional<std::string> body_error;
    friend bool operator==(const Paid&, const Paid&) = default;
};
struct RequiresPaymentApproval {
    std::string quote_id;
    std::string policy_reason;
    std::string approve_hint;
    friend bool operator==(const RequiresPaymentApproval&, const RequiresPaymentApproval&) = default;
};
struct Denied {
    std::string policy_reason;
    friend bool operator==(const Denied&, const Denied&) = default;
};
struct ProviderRefused {
    uint16_t http_status = 0;
    std::string error;
    friend bool operator==(const ProviderRefused&, const ProviderRefused&) = default;
};
struct TransportError {
    std::string error;
    bool retryable = false;
    friend bool operator==(const TransportError&, const TransportError&) = default;
};
}  // namespace fetch

struct FetchOutcome {
    std::variant<fetch::Fetched, fetch::Paid, fetch::RequiresPaymentApproval, fetch::Denied, fetch::ProviderRefused,
                 fetch::TransportError>
        value;
    // "fetched", "paid", "requires_payment_approval", "denied", "provider_refused", "transport_error"
    std::string_view status() const noexcept;
    friend bool operator==(const FetchOutcome&, const FetchOutcome&) = default;
};

// The client state every fetch of one payer shares. The destination policy is the HTTP client's.
struct PaymentHttpClient {
    std::shared_ptr<const SpendPolicy> policy;  // path, profile and the unsafe mock auto-allow flag
    registry::AssetRegistry registry;
    SignerMap signers;
    std::shared_ptr<const zere::EntityKeypair> identity;
    std::shared_ptr<rt::NodeClock> clock;
    std::shared_ptr<http::HttpClient> http;
    mutable std::atomic<uint64_t> attempt_counter{0};
    mutable std::atomic<uint64_t> fetch_counter{0};
};

// 12 lower-case hex characters: the first 6 bytes of BLAKE3("<pid>:<unix ns>"), made once per process.
const std::string& process_tag();
// "x402-http-attempt:<process tag>:<pid>:<n>".
std::string attempt_key(uint64_t n);
// "x402-http/<host>".
std::string http_capability(std::string_view host);

// The server's demand from the `payment-required` header value: base64, then the x402 reader and its
// checks; the refusal is "PAYMENT-REQUIRED header: <error>".
Result<x402::DecodedPaymentRequired, PaymentError> read_payment_demand(std::string_view header);
// The entry a payer pays on: written by our own writer, read back and validated.
Result<x402::ValidatedRequirements, PaymentError> normalize_entry(const x402::PaymentRequirements& entry);
// The settlement report of a `payment-response` header value (visible ASCII, base64, a settlement
// that reads and validates): its decoded JSON bytes, or nothing.
std::optional<std::string> read_settlement_header(std::string_view header);
// The first `max` bytes of a body as text, ill-formed UTF-8 replaced by U+FFFD.
std::string body_excerpt(std::string_view body, std::size_t max = kRefusalExcerptBytes);

rt::Task<FetchOutcome> fetch_paid(const PaymentHttpClient& client, std::string url);
// The same, holding a share of the client until the fetch ends (a face's object may go first).
rt::Task<FetchOutcome> fetch_paid(std::shared_ptr<const PaymentHttpClient> client, std::string url);

}  // namespace qel::payments::flow
