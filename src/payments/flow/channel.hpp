#pragma once
// The payer's mesh channel to a provider's quote and pay services. A capability priced over the mesh
// is named "<node id>/<capability name>"; only the node id addresses the calls. Each operation makes
// exactly one typed call with default call options (no deadline), never retries, and reports every
// failure as a `PaymentChannelError` whose `retryable` is true only for NoRoute and Timeout.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "payments/flow/documents.hpp"
#include "payments/flow/quote_service.hpp"
#include "payments/flow/wire.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/rpc/client/zere_rpc.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::payments::flow {

inline constexpr std::string_view kQuoteRequestNonceTag = "qel.payments.quote_request.nonce@1";
inline constexpr uint64_t kQuoteRequestLifetimeNs = 30'000'000'000ULL;

struct PaymentChannelError {
    std::string message;
    bool retryable = false;
    // The provider refused the quote request because this caller is over its quote-request allowance
    // (its share of the replay guard, or the whole guard is full); retryable once the allowance
    // lapses. `message` is then the provider's own text.
    std::optional<QuoteAllowanceRefusal> over_allowance;
    friend bool operator==(const PaymentChannelError&, const PaymentChannelError&) = default;
};

// The error of a failed mesh call: its display text; retryable for NoRoute and Timeout only.
PaymentChannelError channel_error(const zere::rpc::RpcError& e);

// How long each call waits for the provider's answer. The pay call covers the provider's
// verification and settlement with its facilitator, so it waits longer.
struct PaymentChannelDeadlines {
    uint64_t quote_ms = 15'000;
    uint64_t pay_ms = 120'000;
    friend bool operator==(const PaymentChannelDeadlines&, const PaymentChannelDeadlines&) = default;
};

// The pay call's wait: `longest_ms`, but no more than half of what is left until the quote expires at
// `expires_at_ns` (never under kShortestPayWaitMs).
inline constexpr uint64_t kShortestPayWaitMs = 2'000;
uint64_t pay_wait_ms(uint64_t longest_ms, uint64_t expires_at_ns, uint64_t now_ns) noexcept;

// "no answer from node <target> to `<service>` within <ms> ms (the provider is unreachable, down, or
// does not serve the mesh payment services)"; retryable.
PaymentChannelError channel_deadline_error(std::string_view service, uint64_t target, uint64_t deadline_ms);

class PaymentChannel {
public:
    virtual ~PaymentChannel() = default;
    // The provider's quote bytes as sent (unchecked), for the raw `template_bytes` the payer picked.
    virtual rt::Task<Result<std::string, PaymentChannelError>> quote(zere::EntityId caller, zere::EntityId provider,
                                                                     std::string capability,
                                                                     std::string template_bytes) = 0;
    // The provider's answer of whatever variant; the quote must be a valid signed quote.
    virtual rt::Task<Result<PayResponse, PaymentChannelError>> pay(std::string quote_bytes,
                                                                   std::string payload_bytes) = 0;
};

// The node id before the first "/": "0x" + hex (either case) or decimal, one leading "+", at most
// 2^64 - 1. Otherwise: "capability `<capability>` has no resolvable provider node id — the mesh
// payment channel needs `<node_id>/<capability>`" (not retryable).
Result<uint64_t, PaymentChannelError> provider_node_id(std::string_view capability);

// The process-wide quote request counter (fetch-and-add, seq_cst), shared by every channel.
std::atomic<uint64_t>& quote_request_counter() noexcept;

// The 32 lower-case hex characters of the first 16 bytes of the nonce hash.
std::string quote_request_nonce(const zere::EntityId& caller, std::string_view capability,
                                std::string_view template_bytes, uint64_t issued_ns, uint64_t n);

class ZerePaymentChannel final : public PaymentChannel {
public:
    ZerePaymentChannel(std::shared_ptr<zere::node::ZereNode> node, std::shared_ptr<const zere::EntityKeypair> identity,
                       std::shared_ptr<rt::NodeClock> clock, PaymentChannelDeadlines deadlines = {})
        : node_(std::move(node)), identity_(std::move(identity)), clock_(std::move(clock)), deadlines_(deadlines) {}

    rt::Task<Result<std::string, PaymentChannelError>> quote(zere::EntityId caller, zere::EntityId provider,
                                                             std::string capability,
                                                             std::string template_bytes) override;
    rt::Task<Result<PayResponse, PaymentChannelError>> pay(std::string quote_bytes, std::string payload_bytes) override;
    // The same, waiting at most `deadline_ms` (nothing: the channel's deadline).
    rt::Task<Result<std::string, PaymentChannelError>> quote(zere::EntityId caller, zere::EntityId provider,
                                                             std::string capability, std::string template_bytes,
                                                             std::optional<uint64_t> deadline_ms);
    rt::Task<Result<PayResponse, PaymentChannelError>> pay(std::string quote_bytes, std::string payload_bytes,
                                                           std::optional<uint64_t> deadline_ms);

    const PaymentChannelDeadlines& deadlines() const noexcept { return deadlines_; }

    // The signed request and its wire record, as `quote` builds them (steps before the call).
    Result<QuoteWireRequest, PaymentChannelError> build_quote_request(const zere::EntityId& caller,
                                                                      const zere::EntityId& provider,
                                                                      std::string_view capability,
                                                                      std::string_view template_bytes) const;

private:
    std::shared_ptr<zere::node::ZereNode> node_;
    std::shared_ptr<const zere::EntityKeypair> identity_;
    std::shared_ptr<rt::NodeClock> clock_;
    PaymentChannelDeadlines deadlines_;
};

}  // namespace qel::payments::flow
