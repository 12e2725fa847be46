#pragma once
// The provider's "qel.payments.quote.v1": checks that a quote request is well formed, signed by the
// caller it names, sent by that caller (the RPC sender's origin is the caller's: a peer holding
// another's signed request cannot spend that caller's nonce or be quoted in its name), addressed to this provider,
// bound to the template bytes it came with, inside a short validity window and not seen before (a single-use nonce in
// the replay guard), then has the quote issued and answers with its bytes. A failed issuance gives the nonce back.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "payments/flow/documents.hpp"
#include "payments/flow/replay_guard.hpp"
#include "payments/flow/wire.hpp"
#include "runtime/runtime.hpp"
#include "sdk/json_call.hpp"
#include "zere/rpc/serve_loop/serve_loop.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::payments::flow {

inline constexpr uint64_t kMaxQuoteRequestLifetimeNs = 60'000'000'000ULL;

struct QuoteRequestError {
    enum class Kind : uint8_t {
        EnvelopeInvalid,
        CallerNotSender,
        WrongProvider,
        TemplateMismatch,
        EmptyWindow,
        LifetimeTooLong,
        Expired,
        NotYetValid,
        NonceReused,
        NonceTooLong,
        GuardFull,
        CallerShareExhausted,
    };
    Kind kind = Kind::EnvelopeInvalid;
    std::string envelope;  // EnvelopeInvalid: the envelope error's text
    uint64_t value = 0;    // LifetimeTooLong: the lifetime; GuardFull: capacity; CallerShareExhausted: share
    // GuardFull, CallerShareExhausted: in how many ms (rounded up) the refusal lapses; 0: not said.
    uint64_t lapses_in_ms = 0;

    std::string to_string() const;
    friend bool operator==(const QuoteRequestError&, const QuoteRequestError&) = default;
};

// A caller over its quote-request allowance, as the payer reads it from the provider's refusal text:
// the share text or the full guard's, with "; this refusal lapses in <n> ms" after it where the
// provider says when (a provider that does not say gives the text alone: `lapses_in_ms` is then
// nothing).
struct QuoteAllowanceRefusal {
    std::optional<uint64_t> lapses_in_ms;
    friend bool operator==(const QuoteAllowanceRefusal&, const QuoteAllowanceRefusal&) = default;
};
std::optional<QuoteAllowanceRefusal> read_quote_allowance_refusal(std::string_view message);

// V1-V10 over a read request, the decoded template bytes and the current time; after the signature,
// the request's caller must be the peer that sent it (`sender_origin_hash`, the RPC sender's origin).
Result<void, QuoteRequestError> verify_quote_request(const QuoteRequest& req, std::string_view template_bytes,
                                                     const zere::EntityId& provider, uint64_t sender_origin_hash,
                                                     uint64_t now_ns);

class QuoteService {
public:
    explicit QuoteService(QuoteIssueContext ctx, uint64_t guard_capacity = QuoteReplayGuard::kDefaultCapacity);

    // `sender_origin_hash`: the origin hash of the peer the request came from. Malformed: a member
    // that does not read; Invalid: a request that fails its checks; Refused: the replay guard's
    // refusal, or issue_quote's.
    rt::Task<Result<QuoteWireResponse, PaymentError>> handle(QuoteWireRequest request, uint64_t sender_origin_hash);

    const zere::EntityId& provider() const noexcept { return provider_; }
    // The guard, for inspection (take `guard_mutex()` first).
    const QuoteReplayGuard& guard() const noexcept { return guard_; }
    std::mutex& guard_mutex() noexcept { return mu_; }

private:
    QuoteIssueContext ctx_;
    zere::EntityId provider_{};
    std::mutex mu_;
    QuoteReplayGuard guard_;
};

// The typed handler of the service.
std::shared_ptr<zere::rpc::UnaryHandler> quote_service_handler(std::shared_ptr<QuoteService> service);

}  // namespace qel::payments::flow
