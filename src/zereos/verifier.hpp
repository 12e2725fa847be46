#pragma once
// Operator verification: the cluster's operator registry, the policy a runtime verifies signed
// commands under, and the verifier the loop's source step calls.
//
// A signed admin command passes freshness, its one signature, then the replay guard. An ICE commit
// passes the simulation sentinel, freshness, its cooldown class, the signature bundle (at least
// `threshold` distinct registered operators), then the replay guard; only then is its cooldown
// recorded. The replay guard remembers the digest of every signed payload it let through until the
// payload could no longer pass freshness; the same payload seen again is refused. No order among one
// operator's commands is kept: each client of an operator stamps on its own clock, so their fresh
// commands may arrive interleaved. Unsigned commands are refused outright under an operator policy.
//
// A runtime without an operator policy still holds every signed command and ICE commit to the
// freshness window and the replay guard (an unenforced policy): nothing says whose signatures they
// are, so those are not checked, no cooldown is kept, and what passes is audited Unverified.

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.hpp"
#include "zereos/events.hpp"
#include "zereos/signing.hpp"
#include "zereos/snapshot.hpp"
#include "zereos/source_step.hpp"

namespace qel::zereos {

struct AdminVerifyError {
    enum class Kind : uint8_t {
        NotAuthorized = 0,
        SignatureInvalid = 1,
        InsufficientSignatures = 2,
        EnvelopeExpired = 3,
        EnvelopeFromFuture = 4,
        SimulationRequired = 5,
        IceCooldownActive = 6,
        Replayed = 7,
    };
    Kind kind = Kind::NotAuthorized;
    std::string message;

    // "not_authorized", "signature_invalid", ...
    const char* kind_text() const noexcept;
    const std::string& to_string() const noexcept { return message; }
    // The audit outcome of this refusal.
    AuditOutcome outcome() const;

    static AdminVerifyError not_authorized(uint64_t operator_id);
    static AdminVerifyError unsigned_refused();
    static AdminVerifyError bad_length(uint64_t operator_id, size_t length);
    static AdminVerifyError bad_signature(uint64_t operator_id);
    static AdminVerifyError insufficient(size_t got, size_t required);
    static AdminVerifyError expired(uint64_t issued_at_ms, uint64_t now_ms, uint64_t window_ms);
    static AdminVerifyError from_future(uint64_t issued_at_ms, uint64_t now_ms, uint64_t skew_ms);
    static AdminVerifyError simulation_required();
    static AdminVerifyError cooldown(std::optional<uint64_t> target, uint64_t until_ms, uint64_t now_ms);
    static AdminVerifyError replayed(const std::array<uint8_t, 32>& digest);
};

// Operator id -> Ed25519 public key.
class OperatorRegistry {
public:
    using PublicKey = std::array<uint8_t, 32>;

    void insert(uint64_t operator_id, const PublicKey& key) { keys_[operator_id] = key; }
    bool contains(uint64_t operator_id) const { return keys_.contains(operator_id); }
    size_t size() const noexcept { return keys_.size(); }
    const std::map<uint64_t, PublicKey>& keys() const noexcept { return keys_; }

    // One signature over `payload`: not_authorized for an unknown id, signature_invalid for a
    // signature that is not 64 bytes or does not verify under the registered key.
    Result<void, AdminVerifyError> verify(const OperatorSignature& sig, std::span<const uint8_t> payload) const;
    // A bundle: more than max(64, threshold) signatures is refused before any check; otherwise every
    // signature in order must verify, and at least `threshold` distinct operators must have signed.
    // Returns the distinct signers.
    Result<size_t, AdminVerifyError> verify_bundle(std::span<const OperatorSignature> sigs,
                                                   std::span<const uint8_t> payload, size_t threshold) const;

private:
    std::map<uint64_t, PublicKey> keys_;
};

inline constexpr uint64_t kDefaultFreshnessWindowMs = 300'000;
inline constexpr uint64_t kDefaultFutureSkewMs = 30'000;
inline constexpr uint64_t kDefaultIceCooldownMs = 300'000;
inline constexpr size_t kMaxBundleFloor = 64;

// The cluster's operator policy, as a runtime is configured with it.
struct OperatorPolicy {
    OperatorRegistry registry;
    size_t threshold = 1;
    uint64_t freshness_window_ms = kDefaultFreshnessWindowMs;
    uint64_t future_skew_ms = kDefaultFutureSkewMs;
    uint64_t ice_cooldown_ms = kDefaultIceCooldownMs;
    // False for a runtime without an operator policy: freshness and the replay guard only.
    bool enforced = true;

    // The freshness and replay rules alone, for a runtime that has no operator registry.
    static OperatorPolicy unenforced(uint64_t freshness_window_ms = kDefaultFreshnessWindowMs,
                                     uint64_t future_skew_ms = kDefaultFutureSkewMs);
    static OperatorPolicy with_threshold(OperatorRegistry registry, size_t threshold);
    static OperatorPolicy with_freshness(OperatorRegistry registry, size_t threshold, uint64_t freshness_window_ms,
                                         uint64_t future_skew_ms);
    static OperatorPolicy with_full_policy(OperatorRegistry registry, size_t threshold, uint64_t freshness_window_ms,
                                           uint64_t future_skew_ms, uint64_t ice_cooldown_ms);
};

// Which cooldown an ICE action falls in: none (ThawCluster), the cluster-wide class, or one node's.
struct CooldownClass {
    enum class Kind : uint8_t { None, ClusterWide, PerNode };
    Kind kind = Kind::None;
    uint64_t node = 0;
};
CooldownClass cooldown_class(const AdminEvent& ice_action) noexcept;

class AdminVerifier final : public CommandVerifier {
public:
    // The registry is copied: later changes to the caller's registry are not seen. A threshold of 0
    // counts as 1.
    explicit AdminVerifier(OperatorPolicy policy);

    // The loop's entry points (CommandVerifier).
    AuditOutcome verify_signed(const ev::SignedAdminCommand& cmd, uint64_t now_ms) override;
    AuditOutcome verify_ice(const ev::IceCommit& commit, uint64_t now_ms) override;
    AuditOutcome verify_unsigned(const AdminEvent& event, uint64_t now_ms) override;
    bool enforces_signatures() const noexcept override { return policy_.enforced; }

    // The same checks with the refusal as an error value; acceptance records the command (cooldown,
    // replay guard).
    Result<void, AdminVerifyError> check_signed(const ev::SignedAdminCommand& cmd, uint64_t now_ms);
    Result<void, AdminVerifyError> check_ice(const ev::IceCommit& commit, uint64_t now_ms);

    // Rebuilding the state from stored history: a command accepted earlier (by its signature and
    // stamp; ICE commits with the time they were committed at). Nothing is verified here.
    void restore_signed(const ev::SignedAdminCommand& cmd, uint64_t now_ms);
    void restore_ice(const ev::IceCommit& commit, uint64_t committed_at_ms, uint64_t now_ms, bool cooldown = true);
    // One stored audit record with what its command carried: signed commands that were let through
    // (accepted, or unverified before a policy was installed) are remembered; the cooldown of an ICE
    // commit is restored only when it was accepted.
    void restore(const AdminAuditRecord& record, const CommandProvenance& provenance, uint64_t now_ms);

    // What the verifier remembers (the replay guard's digests by stamp, the cooldowns), as a journal
    // checkpoint keeps it; `load_memory` adds to what is held (a digest out of the window is dropped).
    struct Memory {
        std::vector<std::pair<uint64_t, std::array<uint8_t, 32>>> digests;  // (issued_at_ms, digest)
        std::optional<uint64_t> cluster_until_ms;
        std::vector<std::pair<uint64_t, uint64_t>> node_until_ms;  // (node, until)
    };
    Memory memory() const;
    void load_memory(const Memory& m, uint64_t now_ms);

    const OperatorPolicy& policy() const noexcept { return policy_; }
    // Digests the replay guard currently holds.
    size_t remembered() const;

private:
    using Digest = std::array<uint8_t, 32>;
    struct DigestHash {
        size_t operator()(const Digest& d) const noexcept;
    };

    Result<void, AdminVerifyError> check_freshness(uint64_t issued_at_ms, uint64_t now_ms) const;
    Result<void, AdminVerifyError> check_cooldown(const CooldownClass& c, uint64_t now_ms) const;
    void record_cooldown(const CooldownClass& c, uint64_t until_ms, uint64_t now_ms);
    Digest admin_digest(uint64_t operator_id, std::span<const uint8_t> payload) const;
    Digest ice_digest(std::span<const uint8_t> payload) const;
    // Refuses a digest already let through.
    Result<void, AdminVerifyError> check_replay(const Digest& d) const;
    void remember(const Digest& d, uint64_t issued_at_ms, uint64_t now_ms);
    // What a command that passed is audited as: Accepted under a policy, Unverified without one.
    AuditOutcome passed() const;

    const OperatorPolicy policy_;

    // Cooldowns: the cluster-wide blocked-until and one per node, in ms.
    mutable std::mutex cooldown_mutex_;
    std::optional<uint64_t> cluster_until_;
    std::map<uint64_t, uint64_t> node_until_;

    // Replay guard: accepted digests by stamp (for pruning) and as a set.
    mutable std::mutex replay_mutex_;
    std::multimap<uint64_t, Digest> by_stamp_;
    std::unordered_set<Digest, DigestHash> accepted_;
};

}  // namespace qel::zereos
