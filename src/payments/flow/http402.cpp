#include "payments/flow/http402.hpp"

#include <unistd.h>

#include <chrono>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/text.hpp"
#include "crypto/blake3.hpp"
#include "payments/facilitator/responses.hpp"
#include "payments/flow/payer_flow.hpp"
#include "payments/flow/spend_before_quote.hpp"
#include "payments/flow/spend_gate.hpp"
#include "payments/http/capped_body.hpp"
#include "payments/http/url.hpp"

namespace qel::payments::flow {

namespace http402_detail {

// Names the operator calls that exist: any client of the same spend-policy file approves the held quote.
constexpr std::string_view kApproveHintFmt =
    "approve quote {0} with approve_payment(\"{0}\") on a PaymentHttpClient of this spend-policy file "
    "(pending_payments() lists the held quotes)";

FetchOutcome denied(std::string reason) { return {fetch::Denied{std::move(reason)}}; }
FetchOutcome transport(std::string error, bool retryable) {
    return {fetch::TransportError{std::move(error), retryable}};
}

// Visible ASCII (tab allowed): a header value that is text.
bool visible_ascii(std::string_view v) noexcept {
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

bool iequal(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// The first value of a header as text; a value that is not visible ASCII counts as absent.
std::optional<std::string> text_header(const http::Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (iequal(k, name)) {
            if (!visible_ascii(v)) return std::nullopt;
            return v;
        }
    return std::nullopt;
}

// The error is the destination policy's refusal of an address (not a failed lookup).
bool policy_refusal(const http::HttpError& e) noexcept {
    return e.kind == http::HttpError::Kind::Policy && e.address_refused;
}
bool transient(const http::HttpError& e) noexcept {
    return e.kind == http::HttpError::Kind::Timeout || e.kind == http::HttpError::Kind::Connect;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) noexcept {
    uint64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<uint64_t>::max();
    return r;
}
uint64_t saturating_add(uint64_t a, uint64_t b) noexcept {
    uint64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<uint64_t>::max();
    return r;
}

bool mock_network(std::string_view network) noexcept { return network.starts_with("mock:"); }

struct HeldSend {
    PaymentQuote quote;
    std::string payload;
    bool unconfirmed = false;
};

// A payment this payer attached earlier to a reservation of the same capability and entry: re-sent
// as it is, without a new admission.
rt::Task<std::optional<HeldSend>> held_payment(const PaymentHttpClient& client, const std::string& capability,
                                               const std::string& entry_raw, PaymentTake take) {
    auto held = co_await find_held_payment(*client.policy, capability, entry_raw, std::move(take));
    if (!held || !*held) co_return std::nullopt;
    auto quote = read_quote((*held)->quote);
    if (!quote || quote->quote_id != (*held)->quote_id || quote->requirements.raw != entry_raw ||
        quote->capability != capability)
        co_return std::nullopt;
    co_return HeldSend{std::move(*quote), std::move((*held)->payload), (*held)->unconfirmed};
}

// A spend admission other than `Allowed` as the fetch's outcome.
FetchOutcome fetch_admission_outcome(const SpendAdmission& admitted) {
    if (auto* d = std::get_if<admission::Denied>(&admitted)) return denied(d->reason);
    if (auto* a = std::get_if<admission::ApprovalNeeded>(&admitted))
        return {fetch::RequiresPaymentApproval{
            a->quote_id, a->reason, a->quote_id.empty() ? a->hint : fmt::format(kApproveHintFmt, a->quote_id)}};
    return transport(std::get<admission::StoreFailure>(admitted).error.to_string(), false);
}

}  // namespace http402_detail
using namespace http402_detail;

Result<x402::DecodedPaymentRequired, PaymentError> read_payment_demand(std::string_view header) {
    Result<std::string, PaymentError> carried = [&]() -> Result<std::string, PaymentError> {
        auto b = x402::decode_carry(header);
        if (!b) return std::unexpected(PaymentError::malformed(b.error().message));
        return std::move(*b);
    }();
    auto demand = x402::PaymentRequired::decode(std::move(carried));
    if (!demand) {
        PaymentError e = std::move(demand.error());
        e.message = fmt::format("PAYMENT-REQUIRED header: {}", e.message);
        return std::unexpected(std::move(e));
    }
    return std::move(*demand);
}

Result<x402::ValidatedRequirements, PaymentError> normalize_entry(const x402::PaymentRequirements& entry) {
    auto v = x402::PaymentRequirements::parse_validated(entry.to_json());
    if (!v) return std::unexpected(x402::payment_error_of(v.error()));
    return std::move(*v);
}

std::optional<std::string> read_settlement_header(std::string_view header) {
    if (!visible_ascii(header)) return std::nullopt;
    auto bytes = x402::decode_carry(header);
    if (!bytes) return std::nullopt;
    if (!facilitator::SettlementResponse::decode(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

std::string body_excerpt(std::string_view body, std::size_t max) {
    return lossy_utf8(body.substr(0, std::min(body.size(), max)));
}

std::string_view FetchOutcome::status() const noexcept {
    static constexpr std::string_view names[] = {
        "fetched", "paid", "requires_payment_approval", "denied", "provider_refused", "transport_error"};
    return names[value.index()];
}

const std::string& process_tag() {
    static std::once_flag once;
    static std::string tag;
    std::call_once(once, [] {
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        const std::string seed = fmt::format("{}:{}", static_cast<long long>(::getpid()), ns);
        crypto::Blake3Hasher h;
        h.update(seed);
        const auto digest = h.finalize();
        tag = hex_encode(std::span<const uint8_t>(digest.data(), 6));
    });
    return tag;
}

std::string attempt_key(uint64_t n) {
    return fmt::format("x402-http-attempt:{}:{}:{}", process_tag(), static_cast<long long>(::getpid()), n);
}

std::string http_capability(std::string_view host) { return fmt::format("x402-http/{}", host); }

rt::Task<FetchOutcome> fetch_paid(std::shared_ptr<const PaymentHttpClient> client, std::string url) {
    co_return co_await fetch_paid(*client, std::move(url));
}

namespace {

// What the unpaid request found: a 402 demand from `host` and the entry of it this client pays.
struct Demand {
    std::string host;
    x402::ValidatedRequirements entry;
};

// The payment a fetch sends, with its quote; `unconfirmed` when a failed settlement was reported for it.
struct Payment {
    PaymentQuote quote;
    std::string payload;
    bool unconfirmed = false;
};

// The first request, unpaid: its answer when it is not a 402 demand, else the demand's entry this
// client can pay.
rt::Task<std::variant<Demand, FetchOutcome>> ask_unpaid(const PaymentHttpClient& client, const std::string& url) {
    const http::DestinationPolicy destination = client.http->settings().policy;
    auto parsed = http::parse_url(url);
    if (!parsed)
        co_return denied(fmt::format("refusing to fetch an unparseable URL `{}`: {}", url, parsed.error().message));
    if (!parsed->has_host || parsed->host.empty())
        co_return denied(fmt::format("refusing to fetch a URL with no host: `{}`", url));
    const std::string host = parsed->host;
    if (auto literal = http::check_literal_host(*parsed, destination); !literal)
        co_return denied(fmt::format("refusing to fetch `{}`: {}", url, literal.error().message));

    // Built as a named request (see the g++ 12 note in runtime/runtime.hpp).
    http::HttpRequest request;
    request.url = url;
    auto first = co_await client.http->send(std::move(request));
    if (!first) {
        if (policy_refusal(first.error()))
            co_return transport(fmt::format("{} (destination policy admits {} — a refused address surfaces here)",
                                            first.error().message, http::display_name(destination)),
                                false);
        co_return transport(first.error().message, transient(first.error()));
    }
    const int status = first->status();
    if (status >= 300 && status <= 399) {
        const auto location = text_header(first->headers(), "location");
        co_return transport(fmt::format("refusing to follow a {} redirect to `{}` on a paid fetch", status,
                                        location ? *location : std::string("<none>")),
                            false);
    }
    if (status != 402) {
        auto body = co_await http::read_capped_body(std::move(*first), kFetchBodyCap);
        if (!body)
            co_return transport(fmt::format("reading the response body: {}", body.error().to_string()),
                                body.error().kind != http::BodyReadError::Kind::TooLarge);
        co_return FetchOutcome{fetch::Fetched{static_cast<uint16_t>(status), std::move(*body)}};
    }

    // The 402 demand. Redirects are never followed, so the answer comes from the URL asked; its host is
    // still compared so that the rule holds whatever the client does.
    if (parsed->host != host)
        co_return transport(fmt::format("402 demand origin `{}` does not match the intended host `{}`",
                                        parsed->host.empty() ? std::string("<none>") : parsed->host, host),
                            false);
    if (!http::endpoint_url_ok(url))
        co_return denied(fmt::format("refusing to send a signed payment over cleartext to `{}` — use https", url));
    const auto demand_text = text_header(first->headers(), "payment-required");
    if (!demand_text) co_return transport("402 without a PAYMENT-REQUIRED header is not x402 v2", false);
    auto demand = read_payment_demand(*demand_text);
    if (!demand) co_return transport(demand.error().to_string(), false);
    const auto& accepts = demand->document.accepts;

    const x402::PaymentRequirements* chosen = nullptr;
    for (const auto& entry : accepts)
        if (signer_supports(client.signers, entry)) {
            chosen = &entry;
            break;
        }
    if (!chosen)
        co_return denied(
            fmt::format("no settleable accepts[] entry: the server offers {}", settleable_offers(accepts)));
    // A demand whose entry does not check (a failed checksum, the zero address, an amount of 0) is
    // refused here, before anything is signed.
    auto entry = normalize_entry(*chosen);
    if (!entry) co_return denied(entry.error().to_string());
    co_return Demand{host, std::move(*entry)};
}

// The payment this fetch sends: one already attached to a reservation of this demand (sent again, not
// bought twice), else a quote chosen, admitted, authored and attached.
rt::Task<std::variant<Payment, FetchOutcome>> obtain_payment(const PaymentHttpClient& client, const Demand& demand,
                                                             const PaymentTake& take, uint64_t now) {
    const x402::ValidatedRequirements* entry = &demand.entry;
    const uint64_t lifetime_s =
        entry->requirements.max_timeout_seconds == 0 ? 1 : entry->requirements.max_timeout_seconds;
    const uint64_t expires = saturating_add(now, saturating_mul(lifetime_s, 1'000'000'000ULL));
    const std::string capability = http_capability(demand.host);
    const SpendPolicy& policy = *client.policy;
    if (auto held = co_await held_payment(client, capability, entry->raw, take))
        co_return Payment{std::move(held->quote), std::move(held->payload), held->unconfirmed};

    std::optional<PaymentQuote> quote;
    // Choosing the quote: an approved one of this capability that still matches, else a fresh one.
    bool reused = false;
    auto approved = co_await find_approved_quote(policy, capability);
    if (approved && *approved) {
        const auto& record = **approved;
        auto held = read_quote(record.quote);
        if (held && held->quote_id == record.key && now < held->expires_at_ns && held->requirements.raw == entry->raw) {
            quote = std::move(*held);
            reused = true;
        } else {
            (void)co_await policy.consume_approval(record.key);
        }
    }
    if (!quote) {
        // A fetch the policy refuses, or holds while a quote of this resource already waits for the
        // operator, makes no quote of its own: repeated fetches hold one quote, not one each.
        if (auto before = co_await admit_before_quote(policy, capability, *entry, now, client.registry))
            co_return fetch_admission_outcome(*before);
        auto ref = client.registry.registry_ref();
        if (!ref) co_return transport(ref.error().to_string(), false);
        const uint64_t n = client.attempt_counter.fetch_add(1, std::memory_order_seq_cst);
        const zere::EntityId me = client.identity->entity_id();
        quote = PaymentQuote::new_unsigned(me, me, capability, attempt_key(n), *entry, std::move(*ref), now, expires);
    }

    // Admitting the spend.
    auto admitted = co_await admit_spend(policy, *quote, now, client.registry);
    if (!std::holds_alternative<admission::Allowed>(admitted)) co_return fetch_admission_outcome(admitted);
    if (reused) (void)co_await policy.consume_approval(quote->quote_id);

    // Authoring, then attaching: a payment attached first to this reservation is the one sent.
    const PayerContext payer{client.signers, client.identity->entity_id()};
    auto authored = co_await author_payment(payer, *quote, PaymentFlowKind::Http);
    if (!authored) {
        (void)co_await release_reservation(policy, *quote, now);
        co_return transport(authored.error().to_string(), false);
    }
    std::string payload = std::move(authored->bytes);
    auto quote_bytes = quote_canonical_bytes(*quote);
    if (quote_bytes) {
        auto kept = co_await attach_payment(policy, *quote, std::move(*quote_bytes), payload, take);
        if (kept && kept->busy) {
            (void)co_await release_reservation(policy, *quote, now);
            co_return transport(fmt::format("the payment for quote {} is being sent by another fetch", quote->quote_id),
                                true);
        }
        if (kept) payload = std::move(kept->payload);
    }
    co_return Payment{std::move(*quote), std::move(payload), false};
}

// The paid request and what its answer leaves of the payment: kept attached where money may have
// moved, detached once the answer is final.
rt::Task<FetchOutcome> send_payment(const PaymentHttpClient& client, const std::string& url, const Demand& demand,
                                    Payment payment, const PaymentTake& take, uint64_t now) {
    const http::DestinationPolicy destination = client.http->settings().policy;
    const std::string capability = http_capability(demand.host);
    const SpendPolicy& policy = *client.policy;
    const bool mock = mock_network(demand.entry.requirements.network);
    const bool unconfirmed = payment.unconfirmed;
    const PaymentQuote& quote = payment.quote;
    http::HttpRequest paid;
    paid.url = url;
    paid.headers.emplace_back("payment-signature", x402::encode_carry(payment.payload));
    // The paid request is the one that moves money: the transport never sends it twice.
    paid.at_most_once = true;
    auto answer = co_await client.http->send(std::move(paid));
    if (!answer) {
        if (policy_refusal(answer.error())) {
            (void)co_await release_reservation(policy, quote, now);
            (void)co_await detach_payment(policy, quote.quote_id, now);
            co_return denied(fmt::format("destination policy refused the paid retry (admits {}): {}",
                                         http::display_name(destination), answer.error().message));
        }
        // The payment may have reached the server: it stays attached for the next fetch.
        (void)co_await release_payment_take(policy, quote.quote_id, take.holder);
        co_return transport(answer.error().message, transient(answer.error()));
    }
    const int paid_status = answer->status();
    const bool ok_status = paid_status >= 200 && paid_status <= 299;
    const auto settlement_header = text_header(answer->headers(), "payment-response");
    auto settlement = settlement_header ? read_settlement_header(*settlement_header) : std::nullopt;
    auto body = co_await http::read_capped_body(std::move(*answer), kFetchBodyCap);
    if (!body && ok_status) {
        // The server took the payment; only its content was lost. The payment stays attached, so a
        // retry of this request presents it again rather than paying a second time.
        (void)co_await release_payment_take(policy, quote.quote_id, take.holder);
        std::string error = fmt::format("reading the paid response body: {}", body.error().to_string());
        if (settlement)
            co_return FetchOutcome{
                fetch::Paid{static_cast<uint16_t>(paid_status), {}, std::move(settlement), std::move(error)}};
        co_return transport(std::move(error), true);
    }
    // A refusal that reports a failed settlement ("fetch failed" when the server's facilitator lost its
    // answer) may follow money that moved: the payment stays attached, unconfirmed, so the next fetch
    // presents it again, and a new payment for this capability is held for approval meanwhile.
    if (paid_status == 402 && settlement) {
        auto reported = facilitator::SettlementResponse::decode(*settlement);
        if (reported && !reported->success) {
            (void)co_await mark_settlement_unconfirmed(policy, quote.quote_id, capability);
            (void)co_await release_payment_take(policy, quote.quote_id, take.holder);
            co_return FetchOutcome{fetch::ProviderRefused{
                static_cast<uint16_t>(paid_status),
                fmt::format("settlement unconfirmed ({}): the payment for quote {} is kept and presented again by the "
                            "next fetch; a new payment is held for approval",
                            reported->error_reason.value_or("unspecified"), quote.quote_id)}};
        }
    }
    // Any other answer is final for the attached payment.
    (void)co_await detach_payment(policy, quote.quote_id, now);
    if (ok_status) (void)co_await clear_settlement_unconfirmed(policy, capability);
    if (!body) {
        if (mock && !unconfirmed) (void)co_await release_reservation(policy, quote, now);
        co_return transport(fmt::format("reading the paid response body: {}", body.error().to_string()), false);
    }
    if (ok_status)
        co_return FetchOutcome{
            fetch::Paid{static_cast<uint16_t>(paid_status), std::move(*body), std::move(settlement)}};
    // A payment that may have been paid keeps its reservation: its note holds the next one for approval.
    // A 402 that confirms nothing may follow a settlement all the same (the server settled, then failed):
    // the authorization handed out keeps its share of the day's and the call's limits, and the next
    // payment for this resource waits for the operator, as after a reported failed settlement.
    if (mock && !unconfirmed)
        (void)co_await release_reservation(policy, quote, now);
    else if (!mock && paid_status == 402 && !settlement)
        (void)co_await mark_settlement_unconfirmed(policy, quote.quote_id, capability);
    co_return FetchOutcome{fetch::ProviderRefused{static_cast<uint16_t>(paid_status), body_excerpt(*body)}};
}

}  // namespace

rt::Task<FetchOutcome> fetch_paid(const PaymentHttpClient& client, std::string url) {
    auto asked = co_await ask_unpaid(client, url);
    if (auto* end = std::get_if<FetchOutcome>(&asked)) co_return std::move(*end);
    const Demand demand = std::get<Demand>(std::move(asked));
    const uint64_t now = client.clock->wall_ns();
    // This fetch's claim on the payment it sends: its lease outlives the paid GET's time-out.
    const auto timeout_ns = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(client.http->settings().request_timeout).count());
    const PaymentTake take{fmt::format("{}:{}:{}", process_tag(), static_cast<long long>(::getpid()),
                                       client.fetch_counter.fetch_add(1, std::memory_order_relaxed)),
                           now, saturating_add(now, saturating_add(saturating_mul(timeout_ns, 2), 10'000'000'000ULL))};

    auto obtained = co_await obtain_payment(client, demand, take, now);
    if (auto* end = std::get_if<FetchOutcome>(&obtained)) co_return std::move(*end);
    co_return co_await send_payment(client, url, demand, std::get<Payment>(std::move(obtained)), take, now);
}

}  // namespace qel::payments::flow
