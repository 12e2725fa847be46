#pragma once
// The spend check: before a payer signs a payment, its spend policy decides whether the payment may go
// ahead (and reserves its amount against the day's total), must wait for the operator's approval, or
// is refused. Deny by default: a real network must be listed; a mock network ("mock:...") pays without
// approval only under the dev/test profile or the explicit unsafe flag; a broken limit asks for an
// approval instead of failing. Every change is one locked update of the policy file, so checks of
// all processes of the user are serialised and a day limit holds across them.
//
// Errors of the file operations are the payment store's texts; `Malformed` ("spend state malformed:
// <detail>") is a counter that does not read when the day's total is asked for.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "payments/error.hpp"
#include "payments/spend/policy_file.hpp"
#include "payments/store/store.hpp"
#include "runtime/runtime.hpp"

namespace qel::payments {

enum class PaymentProfile : uint8_t { Production, DevTest };

struct PaymentProfileParse {
    // "production" -> Production; "dev_test", "dev-test", "devtest" -> DevTest (exact, case-sensitive);
    // anything else is Unsupported, with unknown_profile_message(name) as its text.
    static Result<PaymentProfile, PaymentError> parse(std::string_view name);
};
// `unknown payment profile "<name>" (expected "production" or "dev_test")`, the name quoted as JSON.
std::string unknown_profile_message(std::string_view name);

struct SpendError {
    enum class Kind : uint8_t { Io, Corrupt, Malformed };
    Kind kind = Kind::Io;
    std::string path;
    std::string detail;

    static SpendError from(const StoreError& e);
    std::string to_string() const;
    friend bool operator==(const SpendError&, const SpendError&) = default;
};

// The per-call cap of limits that set none: 100000 atomic units, 0.10 of a six-decimal asset such as
// USDC. A payer given no cap must not pay whatever a server asks; above it a payment needs approval.
inline constexpr u128 kDefaultMaxPerCall = 100'000;

struct SpendPolicyConfig {
    std::filesystem::path path;
    PaymentProfile profile = PaymentProfile::Production;
    bool unsafe_mock_auto_allow = false;
    // The cap of limits whose max_per_call is unset; nothing: no cap at all (the caller removed it).
    std::optional<u128> default_max_per_call = kDefaultMaxPerCall;

    bool mock_auto_allow() const noexcept { return profile == PaymentProfile::DevTest || unsafe_mock_auto_allow; }
};

// One payment presented to the check. What the caller derives from the offered requirements and the
// quote comes in already worked out: the amount text, the registry's asset id (or the registry's
// refusal), and the quote's canonical text (or why it does not encode).
struct SpendRequest {
    std::string quote_id;
    std::string capability;
    std::string network;
    std::string asset;                                                    // the x402 asset of the requirements
    std::string amount;                                                   // the requirements' amount text
    Result<std::string, PaymentError> registry_asset_id = std::string();  // Refused: not in the registry
    Result<std::string, PaymentError> quote_document = std::string();     // canonical JSON of the quote; Internal
    uint64_t now_ns = 0;
    uint64_t quote_expires_at_ns = 0;  // 0: not known (a hold of it then stays until approved or rejected)
};

// The most quotes held for approval at once. A payer that keeps calling past a limit holds a quote per
// call: the records of expired quotes go with each check, and past the cap a call is still held for
// approval but its quote is not stored (the refusal's note says so, with the count).
inline constexpr std::size_t kMaxHeldApprovals = 32;
// The quotes of `file` that wait for approval, and the note of a call held while they fill the cap.
std::size_t pending_approvals(const SpendPolicyFile& file);
std::string approvals_full_note(std::size_t held);

// The records of settled payments (detached, no settlement left unconfirmed, nobody sending them): the
// day's counter already holds their amounts, so a record is kept only while its quote may still be
// presented, an hour, and at most this many at once (the oldest settled go first).
inline constexpr uint64_t kSettledKeepNs = 3'600'000'000'000ULL;
inline constexpr std::size_t kMaxSettledReservations = 128;
// Drops what of those is older than kSettledKeepNs at `now_ns` or past the cap; true when any went.
bool compact_settled_reservations(SpendPolicyFile& file, uint64_t now_ns);

struct SpendAllowed {
    friend bool operator==(const SpendAllowed&, const SpendAllowed&) = default;
};
struct SpendDenied {
    std::string reason;
    friend bool operator==(const SpendDenied&, const SpendDenied&) = default;
};
struct SpendRequiresApproval {
    std::string quote_id;
    std::string reason;
    std::string next_action;
    // Why no approval record could be stored: the quote's encoding failure (nothing when one was).
    std::optional<std::string> note;
    friend bool operator==(const SpendRequiresApproval&, const SpendRequiresApproval&) = default;
};
using SpendDecision = std::variant<SpendAllowed, SpendDenied, SpendRequiresApproval>;

// "approve quote <id> via the payments consent API (operator surface)"
std::string approval_hint(std::string_view quote_id);

// The check's change of the policy file (the locked update's step), for callers that hold the lock;
// `amount` is the request's amount already parsed. A hold whose quote does not encode stores nothing
// and is still RequiresApproval, with the encoder's text as its note (pruning is still saved).
Result<SpendDecision, SpendError> apply_spend_check(SpendPolicyFile& file, const SpendPolicyConfig& config,
                                                    const SpendRequest& req, u128 amount, bool& changed);

// The hold step: an approval record for the quote unless one exists (pending or approved); the
// quote's canonical text goes in as base64. Returns RequiresApproval.
SpendRequiresApproval record_pending_approval(SpendPolicyFile& file, const std::string& quote_id,
                                              const Result<std::string, PaymentError>& quote_document,
                                              const std::string& capability, std::string reason,
                                              std::optional<std::string>& failure_note, bool& changed,
                                              uint64_t expires_at_ns = 0);

class SpendPolicy {
public:
    SpendPolicy(rt::RuntimeHandle rt, SpendPolicyConfig config) : rt_(std::move(rt)), config_(std::move(config)) {}

    // The amount is parsed first (a refusal is Malformed with the amount's text), then the registry's
    // verdict is taken (a refusal is Denied with its text); then one locked update.
    rt::Task<Result<SpendDecision, SpendError>> check_and_reserve(SpendRequest req) const;
    // Gives back one holder of the quote's reservation (the last one gives back its amount). Returns
    // the store's error, which callers may ignore: a reservation not released is pruned later.
    rt::Task<Result<void, SpendError>> release(std::string quote_id, uint64_t now_ns) const;
    // Removes the quote's approval record, if any; the file is saved either way.
    rt::Task<Result<void, SpendError>> consume_approval(std::string quote_id) const;
    // The payer flows' names of the two follow-up operations.
    rt::Task<Result<void, SpendError>> remove_approval(std::string quote_id) const {
        return consume_approval(std::move(quote_id));
    }
    rt::Task<Result<void, SpendError>> release_reservation(std::string quote_id, uint64_t now_ns) const {
        return release(std::move(quote_id), now_ns);
    }
    // Pending -> approved: true; already approved or absent: false (nothing saved).
    rt::Task<Result<bool, SpendError>> approve(std::string quote_id) const;
    // Removes the record whatever its state: true when one existed; the file is saved either way.
    rt::Task<Result<bool, SpendError>> reject(std::string quote_id) const;
    // Quote ids of the pending records in key order (no lock).
    rt::Task<Result<std::vector<std::string>, SpendError>> pending() const;
    // The day's counter for (network, asset) at `now_ns` in canonical decimal, "0" when absent (no lock).
    rt::Task<Result<std::string, SpendError>> spent_today(std::string network, std::string asset,
                                                          uint64_t now_ns) const;

    const SpendPolicyConfig& config() const noexcept { return config_; }
    const rt::RuntimeHandle& runtime() const noexcept { return rt_; }

private:
    rt::RuntimeHandle rt_;
    SpendPolicyConfig config_;
};

}  // namespace qel::payments
