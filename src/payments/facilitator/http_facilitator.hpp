#pragma once
// The HTTP facilitator: POST "/verify", POST "/settle" and GET "/supported" under a configured base
// URL, with an optional bearer token.
//
// The request body of verify and settle is {"x402Version":2,"paymentPayload":P,"paymentRequirements":R}
// where P and R are the payer's and the quote's JSON texts spliced in byte for byte (trimmed of the
// white space around them, never re-encoded), so the facilitator sees exactly what was signed and
// quoted. Every answer body is read in full, under RESPONSE_BODY_CAP, before its status is looked at:
// the cap and the body's read failures apply to error answers too. Nothing is retried here; a call
// that fails after its request went out does not tell whether the facilitator acted on it.
//
// The client is built for the destination policy AllowPrivate (public, loopback and private
// addresses; never link-local or the other special ranges), without proxies and without following
// redirects, with a 30 s limit on a whole exchange and 10 s on opening a connection.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "payments/facilitator/facilitator.hpp"
#include "payments/http/client.hpp"

namespace qel::payments::facilitator {

inline constexpr uint64_t RESPONSE_BODY_CAP = 4'194'304;
inline constexpr std::size_t STATUS_EXCERPT_BYTES = 256;

class HttpFacilitator final : public Facilitator {
public:
    // Builds the facilitator for `facilitator_url` (trailing "/" removed) with a bearer credential when
    // a token is given (the empty one included). Every failure is Protocol, not retryable:
    // "facilitator " + the endpoint check's message; "facilitator endpoint: " + the literal-address
    // refusal; the client builder's "http tls config: ..." / "http client build: ...".
    static Result<std::shared_ptr<HttpFacilitator>, FacilitatorError> create(
        std::string_view facilitator_url, std::optional<std::string> facilitator_auth_token);

    // The same with the client's settings given: tests shorten the time limits and name a test CA
    // file. The destination policy is always AllowPrivate.
    static Result<std::shared_ptr<HttpFacilitator>, FacilitatorError> create(
        std::string_view facilitator_url, std::optional<std::string> facilitator_auth_token,
        http::HttpClientSettings settings);

    VerifierRef descriptor() const override;
    rt::Task<Result<VerifyResponse, FacilitatorError>> verify(
        const x402::DecodedPaymentPayload& payment, const x402::ValidatedRequirements& requirements) const override;
    rt::Task<Result<SettlementResponse, FacilitatorError>> settle(
        const x402::DecodedPaymentPayload& payment, const x402::ValidatedRequirements& requirements) const override;
    rt::Task<Result<std::optional<SupportedResponse>, FacilitatorError>> supported() const override;

    const std::string& base_url() const noexcept { return base_url_; }

    // The shared POST of verify and settle: the answer body of a 2xx answer, or the error.
    rt::Task<Result<std::string, FacilitatorError>> post_documents(std::string_view path, std::string_view payload_text,
                                                                   std::string_view requirements_text) const;

    HttpFacilitator(std::string base_url, std::shared_ptr<http::HttpClient> client,
                    std::shared_ptr<const FacilitatorAuth> auth)
        : base_url_(std::move(base_url)), client_(std::move(client)), auth_(std::move(auth)) {}

private:
    rt::Task<Result<std::string, FacilitatorError>> exchange(std::string_view path, http::HttpRequest request) const;

    std::string base_url_;
    std::shared_ptr<http::HttpClient> client_;
    std::shared_ptr<const FacilitatorAuth> auth_;
};

// The request body of verify and settle from the two raw texts; Protocol errors "payload carry: ...",
// "requirements carry: ..." when a text is not exactly one JSON value (with white space around it).
Result<std::string, FacilitatorError> splice_request_body(std::string_view payload_text,
                                                          std::string_view requirements_text);

// "{path} -> {code} {IANA reason phrase or <unknown status code>}: {excerpt}" with the first 256 bytes
// of the body (invalid UTF-8 replaced by U+FFFD); 500-599 Unavailable (retryable), any other code
// Rejected.
FacilitatorError status_error(std::string_view path, int status, std::string_view body);

// A failure of the HTTP client, by the first rule that matches: the destination policy refused (or the
// lookup failed) -> Protocol "endpoint refused by policy: ..."; a time-out -> Timeout; a connection or
// send failure (TLS included) -> Unavailable; anything else (a request that could not be built, a body
// that broke off) -> Protocol.
FacilitatorError classify_transport_error(const http::HttpError& error);

// The registered reason phrase of an HTTP status code, or empty when the code has none.
std::string_view reason_phrase(int status) noexcept;

}  // namespace qel::payments::facilitator
