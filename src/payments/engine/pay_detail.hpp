#pragma once
// What the payment engine's own files share (engine.cpp, claim.cpp, lost_settle.cpp): nothing outside
// the engine includes this.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "payments/engine/engine.hpp"

namespace qel::payments::engine::pay_detail {

inline constexpr std::string_view kNoChainToAsk =
    "the facilitator does not confirm it and no chain_rpc_url is configured to look it up";
// A chain's block times and this clock may differ: an authorization counts as expired unused only
// this long after its validBefore.
inline constexpr uint64_t kChainClockMarginNs = 60'000'000'000ULL;

inline uint64_t add_sat(uint64_t a, uint64_t b) noexcept { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

inline PayOutcome reject(RejectReason::Kind kind, std::string text = {}) {
    return Rejected{RejectReason{kind, std::move(text)}};
}

// The claim: the decision on a quote's record that a pay call makes under the state's lock before any
// facilitator call (claim.cpp).
enum class ClaimKind : uint8_t {
    Proceed,
    SettleUnknown,
    Reverify,
    AlreadyBilled,
    InFlight,
    Frozen,
    ConsumedElsewhere,
    DifferentPayment
};

struct ClaimResult {
    ClaimKind kind = ClaimKind::Proceed;
    bool resume_settle = false;  // a settle was asked before and its answer never booked
    std::optional<billing::BillingEvent> billing;
    bool published = false;
    VerificationTier tier;
    std::string frozen;
    uint64_t logged_from = 0;  // AlreadyBilled and not published: where a line of it would begin
};

struct ClaimInput {
    const PaymentQuote* quote;
    const std::string* payload_raw;
    const std::string* key;
    uint64_t now_ns;
    const EngineConfig* config;
    std::optional<uint64_t> valid_before_ns;  // the authorization's, for a payment that has one
};

// Drops the records of redeemed, published quotes past their retention, then decides.
ClaimResult claim_step(EngineState& s, bool& changed, const ClaimInput& in);

}  // namespace qel::payments::engine::pay_detail
