#include "payments/flow/channel.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/le_bytes.hpp"
#include "crypto/blake3.hpp"
#include "payments/domain_tags.hpp"
#include "payments/envelope/tagged_hash.hpp"
#include "sdk/json_call.hpp"
#include "zere/node/node.hpp"

namespace qel::payments::flow {

namespace {

PaymentChannelError chan_fixed(std::string message) { return {std::move(message), false}; }

std::optional<uint64_t> chan_parse_u64(std::string_view digits, unsigned base) {
    if (digits.empty()) return std::nullopt;
    uint64_t v = 0;
    for (const char c : digits) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        if (v > (UINT64_MAX - d) / base) return std::nullopt;
        v = v * base + d;
    }
    return v;
}

}  // namespace

PaymentChannelError channel_error(const zere::rpc::RpcError& e) {
    using K = zere::rpc::RpcError::Kind;
    return {e.to_string(), e.kind == K::NoRoute || e.kind == K::Timeout};
}

PaymentChannelError channel_deadline_error(std::string_view service, uint64_t target, uint64_t deadline_ms) {
    return {fmt::format("no answer from node {} to `{}` within {} ms (the provider is unreachable, down, or does not "
                        "serve the mesh payment services)",
                        target, service, deadline_ms),
            true};
}

namespace {
// The call's options: its deadline, a monotonic instant on the node's clock.
sdk::TypedCallOptions call_within(const zere::node::ZereNode& node, uint64_t deadline_ms) {
    sdk::TypedCallOptions o;
    const uint64_t now = node.clock()->monotonic_ns();
    const uint64_t span = deadline_ms > UINT64_MAX / 1'000'000 ? UINT64_MAX : deadline_ms * 1'000'000;
    o.call.deadline_ns = now > UINT64_MAX - span ? UINT64_MAX : now + span;
    return o;
}
}  // namespace

Result<uint64_t, PaymentChannelError> provider_node_id(std::string_view capability) {
    std::string_view part = capability.substr(0, capability.find('/'));
    std::optional<uint64_t> v;
    if (part.starts_with("0x")) {
        std::string_view rest = part.substr(2);
        if (rest.starts_with('+')) rest.remove_prefix(1);
        v = chan_parse_u64(rest, 16);
    } else {
        if (part.starts_with('+')) part.remove_prefix(1);
        v = chan_parse_u64(part, 10);
    }
    if (!v)
        return std::unexpected(chan_fixed("capability `" + std::string(capability) +
                                          "` has no resolvable provider node id \u2014 the mesh payment channel needs "
                                          "`<node_id>/<capability>`"));
    return *v;
}

std::atomic<uint64_t>& quote_request_counter() noexcept {
    static std::atomic<uint64_t> counter{0};
    return counter;
}

std::string quote_request_nonce(const zere::EntityId& caller, std::string_view capability,
                                std::string_view template_bytes, uint64_t issued_ns, uint64_t n) {
    uint8_t issued[8];
    uint8_t seq[8];
    le::put64(issued, issued_ns);
    le::put64(seq, n);
    const std::array<std::string_view, 5> fields = {envelope::id_bytes(caller), capability, template_bytes,
                                                    std::string_view(reinterpret_cast<const char*>(issued), 8),
                                                    std::string_view(reinterpret_cast<const char*>(seq), 8)};
    const auto digest = envelope::hash_fields(kQuoteRequestNonceTag, fields);
    return hex_encode(std::span<const uint8_t>(digest.data(), 16));
}

Result<QuoteWireRequest, PaymentChannelError> ZerePaymentChannel::build_quote_request(
    const zere::EntityId& caller, const zere::EntityId& provider, std::string_view capability,
    std::string_view template_bytes) const {
    if (caller != identity_->entity_id())
        return std::unexpected(
            chan_fixed("the flow's caller identity does not match this channel's signing identity \u2014 "
                       "a quote request must be signed by the identity it names"));
    if (auto node = provider_node_id(capability); !node) return std::unexpected(std::move(node.error()));
    const uint64_t issued = clock_->wall_ns();
    const uint64_t n = quote_request_counter().fetch_add(1, std::memory_order_seq_cst);
    QuoteRequest req;
    req.object = std::string(tags::kQuoteRequest);
    req.provider = provider;
    req.caller = caller;
    req.capability = std::string(capability);
    req.template_hash = blake3_hex(template_bytes);
    req.issued_at_ns = issued;
    req.expires_at_ns = issued > UINT64_MAX - kQuoteRequestLifetimeNs ? UINT64_MAX : issued + kQuoteRequestLifetimeNs;
    req.nonce = quote_request_nonce(caller, capability, template_bytes, issued, n);
    if (auto s = req.sign(*identity_); !s)
        return std::unexpected(chan_fixed("signing the quote request: " + s.error().to_string()));
    auto bytes = req.canonical_bytes();
    if (!bytes) return std::unexpected(chan_fixed(bytes.error().to_string()));
    return QuoteWireRequest{b64_encode(*bytes), b64_encode(template_bytes)};
}

rt::Task<Result<std::string, PaymentChannelError>> ZerePaymentChannel::quote(zere::EntityId caller,
                                                                             zere::EntityId provider,
                                                                             std::string capability,
                                                                             std::string template_bytes) {
    return quote(caller, provider, std::move(capability), std::move(template_bytes), std::nullopt);
}

rt::Task<Result<std::string, PaymentChannelError>> ZerePaymentChannel::quote(zere::EntityId caller,
                                                                             zere::EntityId provider,
                                                                             std::string capability,
                                                                             std::string template_bytes,
                                                                             std::optional<uint64_t> deadline_ms) {
    auto wire = build_quote_request(caller, provider, capability, template_bytes);
    if (!wire) co_return std::unexpected(std::move(wire.error()));
    const uint64_t target = *provider_node_id(capability);
    const uint64_t wait_ms = deadline_ms.value_or(deadlines_.quote_ms);
    auto reply = co_await sdk::typed_call<QuoteWireRequest, QuoteWireResponse>(
        node_, target, std::string(kQuoteService), std::move(*wire), call_within(*node_, wait_ms));
    if (!reply && reply.error().kind == zere::rpc::RpcError::Kind::Timeout)
        co_return std::unexpected(channel_deadline_error(kQuoteService, target, wait_ms));
    if (!reply) {
        PaymentChannelError e = channel_error(reply.error());
        if (reply.error().kind == zere::rpc::RpcError::Kind::ServerError &&
            reply.error().status == sdk::QRPC_TYPED_HANDLER_ERROR)
            if (auto over = read_quote_allowance_refusal(reply.error().message)) {
                // The provider's refusal as it gave it, without the call's status prefix.
                e.message = reply.error().message;
                e.over_allowance = over;
                e.retryable = true;
            }
        co_return std::unexpected(std::move(e));
    }
    auto bytes = b64_decode(reply->quote_b64);
    if (!bytes) co_return std::unexpected(chan_fixed("quote is not base64: " + bytes.error().to_string()));
    co_return std::move(*bytes);
}

uint64_t pay_wait_ms(uint64_t longest_ms, uint64_t expires_at_ns, uint64_t now_ns) noexcept {
    // Half of what is left of the quote's validity: a call whose answer is lost (a provider restarted
    // on the same identity, which answers liveness but not this call) ends while the payment can still
    // be presented again and settled, not after it.
    const uint64_t left_ms = expires_at_ns > now_ns ? (expires_at_ns - now_ns) / 1'000'000 : 0;
    return std::min(longest_ms, std::max(kShortestPayWaitMs, left_ms / 2));
}

rt::Task<Result<PayResponse, PaymentChannelError>> ZerePaymentChannel::pay(std::string quote_bytes,
                                                                           std::string payload_bytes) {
    return pay(std::move(quote_bytes), std::move(payload_bytes), std::nullopt);
}

rt::Task<Result<PayResponse, PaymentChannelError>> ZerePaymentChannel::pay(std::string quote_bytes,
                                                                           std::string payload_bytes,
                                                                           std::optional<uint64_t> deadline_ms) {
    auto quote = quote_from_signed_bytes(quote_bytes);
    if (!quote) co_return std::unexpected(chan_fixed(quote.error().to_string()));
    auto target = provider_node_id(quote->capability);
    if (!target) co_return std::unexpected(std::move(target.error()));
    PayWireRequest wire{b64_encode(quote_bytes), b64_encode(payload_bytes)};
    const uint64_t wait_ms =
        deadline_ms.value_or(pay_wait_ms(deadlines_.pay_ms, quote->expires_at_ns, clock_->wall_ns()));
    auto reply = co_await sdk::typed_call<PayWireRequest, PayResponse>(node_, *target, std::string(kPayService),
                                                                       std::move(wire), call_within(*node_, wait_ms));
    if (!reply && reply.error().kind == zere::rpc::RpcError::Kind::Timeout)
        co_return std::unexpected(channel_deadline_error(kPayService, *target, wait_ms));
    if (!reply) co_return std::unexpected(channel_error(reply.error()));
    co_return std::move(*reply);
}

}  // namespace qel::payments::flow
