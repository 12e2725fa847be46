#pragma once
// Verification records: one signed record per observation the engine makes of a quote's settled
// payment, chained per quote (each record after the first carries `prev`, the BLAKE3 of the previous
// record's canonical JSON, signature included), signed by the provider under "qel.payment.verification@1".
//
// JSON (as the engine state holds it): object, quote_id, transaction?, tier ("observed" | "final" |
// {"confirmed":n}), status ("verified" | {"invalidated":{"reason":R}} | {"exception":{"kind":K}}),
// verifier ({"identity"?, "endpoint"}), prev?, checked_at_ns, signer, signature?, then extension
// members. The reader takes unit variants as strings or as one-member objects valued null, and keeps
// unknown members as extensions; it trusts the chain as stored (no tag, link or signature check).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "payments/envelope/envelope_error.hpp"
#include "payments/facilitator/facilitator.hpp"
#include "zere/identity/entity_keypair.hpp"

namespace qel::json_record {
class TextReader;
}

namespace qel::payments::engine {

using envelope::EnvelopeError;
using facilitator::VerifierRef;

struct VerificationTier {
    enum class Kind : uint8_t { Observed, Confirmed, Final };
    Kind kind = Kind::Observed;
    uint32_t confirmations = 0;  // Confirmed

    static VerificationTier observed() { return {}; }
    static VerificationTier confirmed(uint32_t n) { return {Kind::Confirmed, n}; }
    static VerificationTier final_tier() { return {Kind::Final, 0}; }
    // Observed < Confirmed(n) < Final, Confirmed by count.
    friend auto operator<=>(const VerificationTier& a, const VerificationTier& b) {
        if (a.kind != b.kind) return a.kind <=> b.kind;
        return a.confirmations <=> b.confirmations;
    }
    friend bool operator==(const VerificationTier&, const VerificationTier&) = default;
    bool satisfies(const VerificationTier& required) const { return !(*this < required); }
};

enum class InvalidationReason : uint8_t { Reorg, Expired, Replay, AmountMismatch, Rejected };
enum class ExceptionKind : uint8_t { Overpayment };
std::string_view reason_name(InvalidationReason r) noexcept;

struct VerificationStatus {
    enum class Kind : uint8_t { Verified, Invalidated, Exception };
    Kind kind = Kind::Verified;
    InvalidationReason reason = InvalidationReason::Rejected;
    ExceptionKind exception = ExceptionKind::Overpayment;

    static VerificationStatus verified() { return {}; }
    static VerificationStatus invalidated(InvalidationReason r) { return {Kind::Invalidated, r, {}}; }
    static VerificationStatus overpayment() {
        return {Kind::Exception, InvalidationReason::Rejected, ExceptionKind::Overpayment};
    }
    // Only the members the variant carries count.
    friend bool operator==(const VerificationStatus& a, const VerificationStatus& b) {
        if (a.kind != b.kind) return false;
        if (a.kind == Kind::Invalidated) return a.reason == b.reason;
        if (a.kind == Kind::Exception) return a.exception == b.exception;
        return true;
    }
};

struct VerificationEvent {
    std::string object;
    std::string quote_id;
    std::optional<std::string> transaction;
    VerificationTier tier;
    VerificationStatus status;
    VerifierRef verifier;
    std::optional<std::string> prev;
    uint64_t checked_at_ns = 0;
    zere::EntityId signer{};
    std::optional<zere::Signature> signature;
    nlohmann::json extensions = nlohmann::json::object();

    nlohmann::json to_json_value() const;
    // The members in declaration order, extensions last (the engine state's form).
    void append_declared(std::string& out) const;
    const zere::EntityId& signer_id() const noexcept { return signer; }
    static Result<VerificationEvent, TextError> read(json_record::TextReader& rd);
    friend bool operator==(const VerificationEvent&, const VerificationEvent&) = default;
};

// 64 lower-case hex digits of BLAKE3 over the record's canonical JSON (signature and extensions included).
Result<std::string, EnvelopeError> verification_digest(const VerificationEvent& e);

// Builds and signs the next record of `chain`. Extension pairs are sorted by key; the last of a
// repeated key wins.
Result<VerificationEvent, EnvelopeError> build_verification(
    const zere::EntityKeypair& keypair, const std::vector<VerificationEvent>& chain, std::string quote_id,
    std::optional<std::string> transaction, VerificationTier tier, VerificationStatus status, VerifierRef verifier,
    uint64_t checked_at_ns, const std::vector<std::pair<std::string, std::string>>& extensions);

// "reorg" anywhere -> Reorg; exactly "expired_requirements" -> Expired, "payload_replayed" -> Replay,
// "wrong_amount" -> AmountMismatch; anything else -> Rejected.
InvalidationReason classify_invalid_reason(std::string_view reason) noexcept;

// The best tier of a chain: a verified record raises it, an invalidation clears it; none is Observed.
VerificationTier best_tier(const std::vector<VerificationEvent>& chain);

}  // namespace qel::payments::engine
