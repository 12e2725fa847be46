#pragma once
// The spend gate of the payer flows, over the payer's spend-policy file (the core's one check and
// release): `admit_spend` books a quote's amount or asks for the operator's approval or refuses;
// `release_reservation` gives one holder of a booking back; `find_approved_quote` looks, without the
// lock, for a quote the operator approved for a capability.
//
// A reservation may also hold the payment authored for its quote (`attach_payment`), so that a
// payer that crashed or met an ambiguous failure re-presents that very payment (`find_held_payment`)
// instead of buying and paying a second quote, and two runs on one approved quote send one payment.
// A final answer detaches it (`detach_payment`).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/result.hpp"
#include "payments/flow/documents.hpp"
#include "payments/registry/asset_registry.hpp"
#include "payments/spend/check.hpp"
#include "runtime/runtime.hpp"

namespace qel::payments::flow {

namespace admission {
struct Allowed {
    friend bool operator==(const Allowed&, const Allowed&) = default;
};
struct ApprovalNeeded {
    std::string quote_id;
    std::string reason;
    std::string hint;
    friend bool operator==(const ApprovalNeeded&, const ApprovalNeeded&) = default;
};
struct Denied {
    std::string reason;
    friend bool operator==(const Denied&, const Denied&) = default;
};
struct StoreFailure {
    SpendError error;
    friend bool operator==(const StoreFailure&, const StoreFailure&) = default;
};
}  // namespace admission

using SpendAdmission =
    std::variant<admission::Allowed, admission::ApprovalNeeded, admission::Denied, admission::StoreFailure>;

// The offer's terms on `r` (network, asset, amount) and its asset's registry row; the asset is kept
// under its registered spelling, whatever its case in the offer. The registry's refusal text when the
// asset is not registered.
std::optional<std::string> set_offer_terms(SpendRequest& r, const x402::PaymentRequirements& req,
                                           const registry::AssetRegistry& registry);

// The quote's amount under the quote's capability limits; `policy` carries the path and the mock
// auto-allow setting.
rt::Task<SpendAdmission> admit_spend(const SpendPolicy& policy, const PaymentQuote& quote, uint64_t now_ns,
                                     const registry::AssetRegistry& registry);

// One holder of the quote's reservation back (the last one takes its amount off the day's counter).
rt::Task<Result<void, SpendError>> release_reservation(const SpendPolicy& policy, const PaymentQuote& quote,
                                                       uint64_t now_ns);

struct ApprovedQuote {
    std::string key;    // the approval's quote id
    std::string quote;  // the decoded quote bytes
};
// The approved record of `capability` with the smallest key and a non-empty quote_b64 (no lock).
rt::Task<Result<std::optional<ApprovedQuote>, SpendError>> find_approved_quote(const SpendPolicy& policy,
                                                                               std::string capability);

struct HeldPayment {
    std::string quote_id;
    std::string quote;    // quote bytes
    std::string payload;  // payload bytes
    // Another live fetch holds the payment attached first: the caller must not send it.
    bool busy = false;
    // Its paid answer reported a failed settlement: it may have been paid.
    bool unconfirmed = false;
};
// The sender's claim on a held payment: who sends it, and the wall time (ns) its lease ends. A take
// whose lease ended (a holder that died) is free again; `now_ns` decides that.
struct PaymentTake {
    std::string holder;
    uint64_t now_ns = 0;
    uint64_t until_ns = 0;
};
// Attaches the payment to the quote's reservation in one locked update, or hands back the payment
// attached first (which the caller sends instead, unless another live holder has it: `busy`). A
// quote without a reservation attaches nothing and gives its own payment back. With a take, the
// payment is marked as being sent by its holder in the same update.
rt::Task<Result<HeldPayment, SpendError>> attach_payment(const SpendPolicy& policy, const PaymentQuote& quote,
                                                         std::string quote_bytes, std::string payload_bytes,
                                                         std::optional<PaymentTake> take = std::nullopt);
// A reservation of `capability` whose quote prices exactly `entry_raw` and that holds a payment no
// live holder is sending; the smallest quote id wins. With a take, this is one locked update that
// marks the payment as taken by the holder, so that two fetches never present one payment at once;
// without one, a read without the lock.
rt::Task<Result<std::optional<HeldPayment>, SpendError>> find_held_payment(
    const SpendPolicy& policy, std::string capability, std::string entry_raw,
    std::optional<PaymentTake> take = std::nullopt);
// Gives up the holder's take of a held payment (it stays attached for a later fetch).
rt::Task<Result<void, SpendError>> release_payment_take(const SpendPolicy& policy, std::string quote_id,
                                                        std::string holder);
// Removes the held payment of the quote's reservation (and any take of it); the reservation counts as
// settled from `now_ns` on (compact_settled_reservations).
rt::Task<Result<void, SpendError>> detach_payment(const SpendPolicy& policy, std::string quote_id, uint64_t now_ns);
// The quote's payment was answered with a failed settlement: its reservation notes `capability`, so
// that a new payment for it is held for approval while this one may have been paid.
rt::Task<Result<void, SpendError>> mark_settlement_unconfirmed(const SpendPolicy& policy, std::string quote_id,
                                                               std::string capability);
// A payment of `capability` went through: the unconfirmed notes of its earlier payments go.
rt::Task<Result<void, SpendError>> clear_settlement_unconfirmed(const SpendPolicy& policy, std::string capability);

}  // namespace qel::payments::flow
