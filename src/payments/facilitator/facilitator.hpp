#pragma once
// The facilitator interface: the service that verifies and settles a payer's payment for a provider.
//
// One facilitator object serves a provider and is shared (std::shared_ptr) by its engine and every
// task that pays through it; its operations may run at the same time from any task. Each operation
// borrows the facilitator and its arguments until it completes: the caller keeps them alive while
// it awaits, and may abandon the wait at any time (an HTTP request in flight is then cancelled;
// nothing is undone at the facilitator).
//
// A verdict of "not valid" and a settlement with `success` false are answers, not errors: the call
// succeeds and the caller decides. FacilitatorError is for calls that produced no usable answer.
//
// Two implementations: HttpFacilitator (http_facilitator.hpp), which talks to an x402 facilitator
// service, and MockFacilitator (mock.hpp), which settles the valueless mock network in process.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "payments/facilitator/responses.hpp"
#include "runtime/runtime.hpp"
#include "zere/identity/entity_keypair.hpp"

namespace qel::payments::x402 {
struct DecodedPaymentPayload;
struct ValidatedRequirements;
}  // namespace qel::payments::x402

namespace qel::payments::facilitator {

// The class of a failed facilitator call, in this order. Each kind comes with one retry flag:
// Timeout and Unavailable are retryable, Protocol and Rejected are not.
enum class FacilitatorErrorKind : uint8_t {
    Timeout,      // no answer in time
    Unavailable,  // unreachable, or a server error status
    Protocol,     // the exchange failed: request not formed, destination refused, answer too large or unreadable
    Rejected,     // a refusing status that is not a server error
};

// The kind's name as errors render it ("Timeout", "Unavailable", "Protocol", "Rejected").
std::string_view kind_name(FacilitatorErrorKind kind) noexcept;

struct FacilitatorError {
    std::string message;
    bool retryable = false;
    FacilitatorErrorKind kind = FacilitatorErrorKind::Protocol;

    static FacilitatorError timeout(std::string message) {
        return {std::move(message), true, FacilitatorErrorKind::Timeout};
    }
    static FacilitatorError unavailable(std::string message) {
        return {std::move(message), true, FacilitatorErrorKind::Unavailable};
    }
    static FacilitatorError protocol(std::string message) {
        return {std::move(message), false, FacilitatorErrorKind::Protocol};
    }
    static FacilitatorError rejected(std::string message) {
        return {std::move(message), false, FacilitatorErrorKind::Rejected};
    }

    // "facilitator {kind} (retryable={true|false}): {message}"
    std::string to_string() const;
    friend bool operator==(const FacilitatorError&, const FacilitatorError&) = default;
};

// Names the verifier of a verification record: the HTTP facilitator's base URL, or "mock".
struct VerifierRef {
    std::optional<zere::EntityId> identity;
    std::string endpoint;
    friend bool operator==(const VerifierRef&, const VerifierRef&) = default;
};

class Facilitator {
public:
    virtual ~Facilitator() = default;

    virtual VerifierRef descriptor() const = 0;
    // The payment, then the quoted requirements; each keeps the exact text it was decoded from.
    virtual rt::Task<Result<VerifyResponse, FacilitatorError>> verify(
        const x402::DecodedPaymentPayload& payment, const x402::ValidatedRequirements& requirements) const = 0;
    virtual rt::Task<Result<SettlementResponse, FacilitatorError>> settle(
        const x402::DecodedPaymentPayload& payment, const x402::ValidatedRequirements& requirements) const = 0;
    // What the facilitator settles. The default (kept by a facilitator that does not advertise its
    // kinds, the mock among them) answers at once with nothing: callers then have nothing to check.
    virtual rt::Task<Result<std::optional<SupportedResponse>, FacilitatorError>> supported() const;
    // What became of this very authorization: the settlement that moved its money, when the
    // facilitator knows of one. Asked by a provider whose settle answer was lost and whose repeated
    // settle is refused as already done (the authorization's nonce makes a settlement happen once).
    // The default (a facilitator with no way to look one up) answers at once with nothing.
    virtual rt::Task<Result<std::optional<SettlementResponse>, FacilitatorError>> settlement_of(
        const x402::DecodedPaymentPayload& payment, const x402::ValidatedRequirements& requirements) const;
};

// The credential headers added to each request of the HTTP facilitator.
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

class FacilitatorAuth {
public:
    virtual ~FacilitatorAuth() = default;
    virtual rt::Task<Result<HeaderPairs, FacilitatorError>> headers() const = 0;
};

// No credential: no header.
class NoAuth final : public FacilitatorAuth {
public:
    rt::Task<Result<HeaderPairs, FacilitatorError>> headers() const override;
};

// "authorization: Bearer <token>". The token is the operator's credential, taken exactly as given
// (an empty one included); it is kept only here, wiped when released, and never part of a message.
class BearerAuth final : public FacilitatorAuth {
public:
    explicit BearerAuth(std::string token) : token_(std::move(token)) {}
    ~BearerAuth() override;
    BearerAuth(const BearerAuth&) = delete;
    BearerAuth& operator=(const BearerAuth&) = delete;

    rt::Task<Result<HeaderPairs, FacilitatorError>> headers() const override;

private:
    std::string token_;
};

}  // namespace qel::payments::facilitator
