#include "payments/flow/quote_service.hpp"

#include <charconv>

#include "payments/domain_tags.hpp"
#include "payments/envelope/envelope.hpp"
#include "zere/identity/node_id.hpp"
#include "zere/node/node.hpp"
#include "zere/rpc/node_parts.hpp"

namespace qel::payments::flow {

namespace {
uint64_t qs_add_sat(uint64_t a, uint64_t b) noexcept { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

QuoteRequestError qs_error(QuoteRequestError::Kind k, std::string envelope = {}, uint64_t value = 0) {
    return {k, std::move(envelope), value};
}

uint64_t ms_until(uint64_t at_ns, uint64_t now_ns) noexcept {
    const uint64_t left = at_ns > now_ns ? at_ns - now_ns : 1;
    return left / 1'000'000 + (left % 1'000'000 ? 1 : 0);  // rounded up
}

QuoteRequestError guard_error(GuardRefusal r, const QuoteReplayGuard& g, const zere::EntityId& caller, uint64_t now) {
    using K = QuoteRequestError::Kind;
    switch (r) {
        case GuardRefusal::NonceTooLong: return qs_error(K::NonceTooLong);
        case GuardRefusal::NonceReused: return qs_error(K::NonceReused);
        case GuardRefusal::GuardFull: {
            auto e = qs_error(K::GuardFull, {}, g.capacity());
            e.lapses_in_ms = ms_until(g.guard_lapse_ns(now), now);
            return e;
        }
        default: break;
    }
    auto e = qs_error(K::CallerShareExhausted, {}, g.caller_share());
    e.lapses_in_ms = ms_until(g.caller_lapse_ns(caller, now), now);
    return e;
}

// The two allowance refusals' own texts, as far as a payer looks for them: the number between head
// and tail.
constexpr std::string_view kShareHead = "this caller already holds its share (";
constexpr std::string_view kShareTail =
    ") of the provider's quote-request replay guard \u2014 refusing rather than letting one identity take "
    "issuance away from every other";
constexpr std::string_view kFullHead = "the provider's quote-request replay guard is at capacity (";
constexpr std::string_view kFullTail = ") \u2014 refusing rather than forgetting a nonce that is still presentable";
constexpr std::string_view kLapseHead = "; this refusal lapses in ";

// What follows `head` in `message` up to `tail`, when both are there in that order.
std::optional<std::string_view> after_refusal(std::string_view message, std::string_view head, std::string_view tail) {
    const auto at = message.find(head);
    if (at == std::string_view::npos) return std::nullopt;
    const auto end = message.find(tail, at + head.size());
    if (end == std::string_view::npos) return std::nullopt;
    return message.substr(end + tail.size());
}

std::string allowance_text(std::string_view head, uint64_t value, std::string_view tail, uint64_t lapses_in_ms) {
    std::string text = std::string(head) + std::to_string(value) + std::string(tail);
    if (lapses_in_ms) text += std::string(kLapseHead) + std::to_string(lapses_in_ms) + " ms";
    return text;
}
}  // namespace

std::optional<QuoteAllowanceRefusal> read_quote_allowance_refusal(std::string_view message) {
    auto rest = after_refusal(message, kShareHead, kShareTail);
    if (!rest) rest = after_refusal(message, kFullHead, kFullTail);
    if (!rest) return std::nullopt;
    QuoteAllowanceRefusal r;
    if (!rest->starts_with(kLapseHead)) return r;
    rest->remove_prefix(kLapseHead.size());
    uint64_t ms = 0;
    auto [end, ec] = std::from_chars(rest->data(), rest->data() + rest->size(), ms);
    if (ec == std::errc{} && std::string_view(end, rest->data() + rest->size()).starts_with(" ms")) r.lapses_in_ms = ms;
    return r;
}

std::string QuoteRequestError::to_string() const {
    using K = Kind;
    switch (kind) {
        case K::EnvelopeInvalid: return "quote request envelope invalid: " + envelope;
        case K::CallerNotSender:
            return "quote request names a caller other than the peer that sent it \u2014 a quote is asked for by the "
                   "identity it is issued to";
        case K::WrongProvider: return "quote request is addressed to a different provider";
        case K::TemplateMismatch: return "quote request does not bind the template it was sent with";
        case K::EmptyWindow: return "quote request validity window is empty or inverted";
        case K::LifetimeTooLong:
            return "quote request claims a " + std::to_string(value) + "ns lifetime, over the " +
                   std::to_string(kMaxQuoteRequestLifetimeNs) +
                   "ns ceiling \u2014 a long-lived signed request is a replayable credential";
        case K::Expired: return "quote request expired";
        case K::NotYetValid: return "quote request is not yet valid (issued in the future beyond tolerance)";
        case K::NonceReused:
            return "quote request nonce was already used \u2014 a signed quote request is single-use; derive a new one "
                   "rather than re-sending this one";
        case K::NonceTooLong:
            return "quote request nonce is longer than the " + std::to_string(kMaxNonceBytes) + "-byte limit";
        case K::GuardFull: return allowance_text(kFullHead, value, kFullTail, lapses_in_ms);
        default: break;
    }
    // A payer reads the lapse back (read_quote_allowance_refusal); the text before it is unchanged, so a
    // payer that does not look for it still shows the refusal.
    return allowance_text(kShareHead, value, kShareTail, lapses_in_ms);
}

Result<void, QuoteRequestError> verify_quote_request(const QuoteRequest& req, std::string_view template_bytes,
                                                     const zere::EntityId& provider, uint64_t sender_origin_hash,
                                                     uint64_t now) {
    using K = QuoteRequestError::Kind;
    if (auto t = envelope::check_object_tag(tags::kQuoteRequest, req.object); !t)
        return std::unexpected(qs_error(K::EnvelopeInvalid, EnvelopeError::object_tag(t.error()).to_string()));
    if (req.nonce.size() > kMaxNonceBytes) return std::unexpected(qs_error(K::NonceTooLong));
    if (!req.signature)
        return std::unexpected(qs_error(K::EnvelopeInvalid, EnvelopeError::unsigned_envelope().to_string()));
    auto bytes = req.signing_bytes();
    if (!bytes) return std::unexpected(qs_error(K::EnvelopeInvalid, bytes.error().to_string()));
    if (auto v = envelope::verify_bytes(req.caller, *req.signature, *bytes); !v)
        return std::unexpected(qs_error(K::EnvelopeInvalid, v.error().to_string()));
    if (zere::derive_origin_hash(req.caller) != sender_origin_hash)
        return std::unexpected(qs_error(K::CallerNotSender));
    if (req.provider != provider) return std::unexpected(qs_error(K::WrongProvider));
    if (req.template_hash != blake3_hex(template_bytes)) return std::unexpected(qs_error(K::TemplateMismatch));
    if (req.issued_at_ns >= req.expires_at_ns) return std::unexpected(qs_error(K::EmptyWindow));
    const uint64_t lifetime = req.expires_at_ns - req.issued_at_ns;
    if (lifetime > kMaxQuoteRequestLifetimeNs) return std::unexpected(qs_error(K::LifetimeTooLong, {}, lifetime));
    if (now >= qs_add_sat(req.expires_at_ns, kClockToleranceNs)) return std::unexpected(qs_error(K::Expired));
    if (req.issued_at_ns > qs_add_sat(now, kClockToleranceNs)) return std::unexpected(qs_error(K::NotYetValid));
    return {};
}

QuoteService::QuoteService(QuoteIssueContext ctx, uint64_t guard_capacity)
    : ctx_(std::move(ctx)), provider_(ctx_.engine->config().provider->entity_id()), guard_(guard_capacity) {}

rt::Task<Result<QuoteWireResponse, PaymentError>> QuoteService::handle(QuoteWireRequest wire,
                                                                       uint64_t sender_origin_hash) {
    auto request_bytes = b64_decode(wire.request_b64);
    if (!request_bytes)
        co_return std::unexpected(
            PaymentError::malformed("quote request is not base64: " + request_bytes.error().message));
    auto req = QuoteRequest::parse(*request_bytes);
    if (!req)
        co_return std::unexpected(
            PaymentError::malformed("quote request is not a valid envelope: " + req.error().message));
    auto template_bytes = b64_decode(wire.template_b64);
    if (!template_bytes)
        co_return std::unexpected(PaymentError::malformed("template is not base64: " + template_bytes.error().message));
    auto tmpl = x402::PaymentRequirements::parse_validated(*template_bytes);
    if (!tmpl) co_return std::unexpected(x402::payment_error_of(tmpl.error()));
    const uint64_t now = ctx_.clock->wall_ns();
    if (auto v = verify_quote_request(*req, *template_bytes, provider_, sender_origin_hash, now); !v)
        co_return std::unexpected(PaymentError::invalid(v.error().to_string()));
    {
        std::lock_guard lk(mu_);
        if (auto refused = guard_.reserve(req->caller, req->nonce, req->expires_at_ns, now))
            co_return std::unexpected(
                PaymentError::refused(guard_error(*refused, guard_, req->caller, now).to_string()));
    }
    // The guard's mutex is not held while the quote is issued.
    auto issued = issue_quote_now(ctx_, req->caller, req->capability, std::move(*tmpl));
    if (!issued) {
        std::lock_guard lk(mu_);
        guard_.release(req->caller, req->nonce);
        co_return std::unexpected(std::move(issued.error()));
    }
    co_return QuoteWireResponse{b64_encode(*issued)};
}

namespace {
// A handler error travels as its text.
rt::Task<sdk::TypedHandlerResult<QuoteWireResponse>> handle_quote(std::shared_ptr<QuoteService> service,
                                                                  QuoteWireRequest req, uint64_t sender_origin_hash) {
    auto r = co_await service->handle(std::move(req), sender_origin_hash);
    if (!r) co_return std::unexpected(std::move(r.error().message));
    co_return std::move(*r);
}
}  // namespace

std::shared_ptr<zere::rpc::UnaryHandler> quote_service_handler(std::shared_ptr<QuoteService> service) {
    sdk::TypedHandlerFn<QuoteWireRequest, QuoteWireResponse> fn =
        [service](QuoteWireRequest req, zere::rpc::RpcCallContext ctx) {
        return handle_quote(service, std::move(req), ctx.caller_origin_hash);
    };
    return sdk::typed_handler<QuoteWireRequest, QuoteWireResponse>(std::move(fn));
}

}  // namespace qel::payments::flow
