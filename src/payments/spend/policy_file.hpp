#pragma once
// The spend policy file: the payer's limits, the day counters, the operator's approvals of held quotes
// and the reservations that tie a quote to its share of a day's total. One compact JSON document that
// every payer process of the user shares through the payment store (payments/store/store.hpp).
//
// Written: {"defaults":{...},"per_capability":{...},"counters":{...},"approvals":{...},"reservations":{...}},
// all five always, maps in byte order of their keys, no white space. Limits write max_per_call and
// max_per_day only when set (as strings), both lists always. Approvals write state ("pending" |
// "approved"), capability, quote_b64, then expires_at_ns only when set; reservations day, network, asset, amount (a
// string), holders, then capability, quote_b64, payload_b64, taken_by and taken_until_ns only when set.
//
// Read: records as objects (any member order, unknown members skipped whatever their value, a member
// twice refused, required members: an approval's state, a reservation's day/network/asset/amount) or
// as arrays of their values in the written order (trailing optional values may be left off); a key
// twice in a map keeps the last value; amounts are strings in the atomic-amount grammar (a JSON number
// is refused), null meaning "no limit"; counter values stay text until an operation uses them;
// nesting is limited to 128 levels. Every refusal ends with " at line L column C".

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "payments/store/amount_text.hpp"

namespace qel::payments {

struct SpendLimits {
    std::optional<u128> max_per_call;
    std::optional<u128> max_per_day;
    std::vector<std::string> allowed_networks;
    std::vector<std::string> allowed_assets;
    friend bool operator==(const SpendLimits&, const SpendLimits&) = default;
};

enum class ApprovalState : uint8_t { Pending, Approved };

struct ApprovalRecord {
    ApprovalState state = ApprovalState::Pending;
    std::string capability;
    std::string quote_b64;
    // When the held quote expires (written only when set): an approval of an expired quote can no longer
    // be used, so the record goes with the next check.
    std::optional<uint64_t> expires_at_ns;
    friend bool operator==(const ApprovalRecord&, const ApprovalRecord&) = default;
};

struct Reservation {
    uint64_t day = 0;
    std::string network;
    std::string asset;
    u128 amount = 0;
    uint32_t holders = 1;
    // The payment authored for the quote, held so that a payer that crashed or met an ambiguous
    // answer re-presents it instead of paying again (written only when set).
    std::optional<std::string> capability;
    std::optional<std::string> quote_b64;
    std::optional<std::string> payload_b64;
    // The fetch that is sending the held payment now, and the wall time (ns) its lease ends: no other
    // fetch presents the payment while the lease runs; a holder that died loses it when it ends.
    std::optional<std::string> taken_by;
    std::optional<uint64_t> taken_until_ns;
    // A paid answer said its settlement failed, so the money may have moved ("settlement_unconfirmed",
    // written only when set): the capability whose next new payment is held for the operator's
    // approval. Kept when the payment is detached.
    std::optional<std::string> settlement_unconfirmed;
    // The wall time (ns) its payment got a final answer and was detached (written only when set): the
    // amount stays counted in the day's counter, and the record itself is needed only while its quote
    // may still be presented, so it goes an hour later, or sooner past kMaxSettledReservations.
    std::optional<uint64_t> settled_at_ns;
    friend bool operator==(const Reservation&, const Reservation&) = default;
};

struct SpendPolicyFile {
    SpendLimits defaults;
    std::map<std::string, SpendLimits> per_capability;
    std::map<std::string, std::string> counters;
    std::map<std::string, ApprovalRecord> approvals;
    std::map<std::string, Reservation> reservations;

    static Result<SpendPolicyFile, TextError> decode(std::string_view text);
    std::string encode() const;
    friend bool operator==(const SpendPolicyFile&, const SpendPolicyFile&) = default;
};

// Whole days of 86,400,000,000,000 ns since the Unix epoch.
inline uint64_t day_index(uint64_t now_ns) noexcept { return now_ns / 86'400'000'000'000ULL; }
// "<day>|<network>|<asset>"
std::string counter_key(uint64_t day, std::string_view network, std::string_view asset);
// The day of a counter key: the text before its first '|' (all of it when there is none) as an
// unsigned 64-bit decimal, one leading '+' allowed; nothing for anything else.
std::optional<uint64_t> parse_decimal_suffix(std::string_view key) noexcept;

}  // namespace qel::payments
