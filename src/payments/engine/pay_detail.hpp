#pragma once
// What the payment engine's own files share (engine.cpp, claim.cpp, lost_settle.cpp): nothing outside
// the engine includes this.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "payments/engine/engine.hpp"

namespace qel::payments::engine::pay_detail {

inline constexpr std::string_view kNoChainToAsk =
    "the facilitator does not confirm it and no chain_rpc_url is configured to look it up";
// A chain's block times and this clock may differ: an authorization counts as expired unused only
// this long after its validBefore.
inline constexpr uint64_t kChainClockMarginNs = 60'000'000'000ULL;

inline uint64_t add_sat(uint64_t a, uint64_t b) noexcept { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Seconds of an authorization's validBefore as nanoseconds (saturating).
inline uint64_t valid_before_as_ns(uint64_t secs) noexcept {
    return secs > UINT64_MAX / 1'000'000'000ULL ? UINT64_MAX : secs * 1'000'000'000ULL;
}

inline PayOutcome reject(RejectReason::Kind kind, std::string text = {}) {
    return Rejected{RejectReason{kind, std::move(text)}};
}

// The publications this engine knows written to the billing log and whose records are not marked in
// the state file yet (quote id -> billing id). A mark costs no rewrite of its own: it is laid on the
// state by every engine step under the state's lock before that step decides, so that the step sees
// the record published, and it is saved with the first of those steps that changes the state anyway
// (the next claim, as a rule). A mark lost with the process leaves its record unmarked, holding the
// log's size from its booking: the next pay of the quote, or housekeeping before dropping the record,
// looks for the line from there (and writes it only when it is not there) and marks it again.
class PublishedMarks {
public:
    void add(std::string quote_id, std::string billing_event_id);
    // Marks the records of `s` whose publication is known, dropping the marks that no longer apply (the
    // record gone, holding another event or marked already); the marks it laid.
    std::vector<std::pair<std::string, std::string>> apply(EngineState& s);
    // The marks laid on a state that was then saved: they are in the file now.
    void saved(const std::vector<std::pair<std::string, std::string>>& laid);

private:
    std::mutex mu_;
    std::map<std::string, std::string> pending_;
};

// A state step (for `update_store_file_if_changed`) that first lays the pending marks; they count as
// saved only when the step changed the state for its own reasons (its save carries them), so that no
// step is saved for a mark alone.
template <class Step>
auto with_marks(std::shared_ptr<PublishedMarks> marks, Step step) {
    return [marks = std::move(marks), step = std::move(step)](EngineState& s, bool& changed) mutable {
        auto laid = marks->apply(s);
        auto out = step(s, changed);
        if (changed && !laid.empty()) marks->saved(laid);
        return out;
    };
}

// A served, redeemed record past its retention whose line is not known written: before it is dropped,
// the line is looked for (and written when missing) with the state's lock released.
struct UnmarkedRecord {
    std::string quote_id;
    billing::BillingEvent event;
    uint64_t logged_from = 0;
};
inline constexpr size_t kUnmarkedPerClaim = 8;  // looked at by one claim, the rest by the next ones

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
    DifferentPayment,
    Redeemed  // a done quote compacted to its tombstone
};

struct ClaimResult {
    ClaimKind kind = ClaimKind::Proceed;
    bool resume_settle = false;  // a settle was asked before and its answer never booked
    std::optional<billing::BillingEvent> billing;
    bool published = false;
    VerificationTier tier;
    std::string frozen;
    uint64_t logged_from = 0;              // AlreadyBilled and not published: where a line of it would begin
    std::vector<UnmarkedRecord> unmarked;  // housekeeping's, whatever the decision
};

struct ClaimInput {
    const PaymentQuote* quote;
    const std::string* payload_raw;
    const std::string* key;
    uint64_t now_ns;
    const EngineConfig* config;
    std::optional<uint64_t> valid_before_ns;  // the authorization's, for a payment that has one
    const std::string* life = nullptr;        // the claiming engine's holder text
};

// Housekeeping, then the decision: a published record sheds its settlement detail; done records past
// their retention go (those whose line is not known written are named instead); past the
// `kept_served_quotes` most recently billed, done records become tombstones; a tombstone goes once its quote
// can no longer be presented.
ClaimResult claim_step(EngineState& s, bool& changed, const ClaimInput& in);

}  // namespace qel::payments::engine::pay_detail
