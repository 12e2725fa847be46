#pragma once
// Organisation admission limits: the two guards a node's organisation admission check rests on.
//
//   - AdmissionRateLimiter: a token bucket per caller, drawn down by refused admissions; a caller whose
//     bucket is empty is refused before its proof is evaluated. Organisation admission keys callers by
//     the sending node's id.
//   - OrgAdmissionReplay: the set of accepted admission proofs, bounded in total, per caller and per
//     external organisation, with a reserve for the node's own organisation.
//
// Construction, phase 3: check_rate_limit_config (an invalid value is an invariant failure with
// "invalid admission rate-limit config: {}"); phase 4: AdmissionRateLimiter::create, then
// OrgAdmissionReplay::create (an invalid limit is an invariant failure with
// "invalid AdmissionReplayConfig: {}"). The try_ forms return that whole text instead of stopping, for
// a caller that unwinds its own releases first.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/keyed_hash.hpp"
#include "base/lru.hpp"
#include "base/result.hpp"
#include "runtime/node_clock.hpp"
#include "zere/node/config.hpp"

namespace qel::zere::authority {

using AdmissionRateLimitConfig = node::AdmissionRateLimitConfig;
using AdmissionReplayConfig = node::AdmissionReplayConfig;

// The limiter's key for a caller: the origin hash of the entity id the sender's session is bound to.
uint64_t admission_caller_key(std::span<const uint8_t, 32> entity_id) noexcept;

// The detail text of the first zero rate-limit value (burst, refill_per_sec, max_tracked_callers), or
// nothing when the configuration is valid.
std::optional<std::string> check_rate_limit_config(const AdmissionRateLimitConfig& config);
// The text of the first failed replay rule, or nothing when the limits fit together.
std::optional<std::string> check_replay_config(const AdmissionReplayConfig& config);

class AdmissionRateLimiter {
public:
    // "invalid admission rate-limit config: {}" for an invalid configuration.
    static Result<std::shared_ptr<AdmissionRateLimiter>, TextError> try_create(const AdmissionRateLimitConfig& config);
    // The same, an invalid configuration being an invariant failure.
    static std::shared_ptr<AdmissionRateLimiter> create(const AdmissionRateLimitConfig& config);

    // Before a proof is evaluated. A caller without a bucket is allowed; otherwise its bucket is refilled
    // and marked seen, and an empty bucket refuses (counted in rejected_total).
    bool check(uint64_t caller, uint64_t now_ns);
    // After an admission was refused: the caller's bucket (made full when new, evicting the caller seen
    // least recently when the table is full) is refilled and loses one token, never going below zero.
    void charge_failure(uint64_t caller, uint64_t now_ns);

    uint64_t rejected_total() const noexcept { return rejected_total_.load(std::memory_order_relaxed); }
    // The caller's tokens, or nothing without a bucket (does not mark the caller seen).
    std::optional<uint32_t> tokens(uint64_t caller) const;
    uint64_t tracked_callers() const;

    const AdmissionRateLimitConfig& config() const noexcept { return config_; }

private:
    struct Bucket {
        uint64_t last_refill_ns = 0;
        uint64_t last_seen_ns = 0;
        uint32_t tokens = 0;
    };
    explicit AdmissionRateLimiter(const AdmissionRateLimitConfig& config);
    void refill(Bucket& b, uint64_t now_ns) const noexcept;

    AdmissionRateLimitConfig config_;
    mutable std::mutex mutex_;
    // Recency order is the order in which callers were last seen.
    LruCache<uint64_t, Bucket, KeyedHash<uint64_t>> buckets_;
    std::atomic<uint64_t> rejected_total_{0};
};

// A wall-clock reading and a monotonic reading taken together: wall-clock deadlines carried by proofs
// become monotonic deadlines, so entries do not move when the wall clock is set.
struct AdmissionClock {
    uint64_t wall_ns = 0;  // Unix nanoseconds (0 for a clock before 1970)
    uint64_t monotonic_ns = 0;

    static AdmissionClock capture(const rt::NodeClock& clock) noexcept {
        return {clock.wall_ns(), clock.monotonic_ns()};
    }
    uint64_t now_secs() const noexcept { return wall_ns / 1'000'000'000ULL; }
    // The monotonic instant of wall-clock time `wall`: a wall time before the capture maps to the
    // capture's instant. An instant past the monotonic clock's range is an invariant failure.
    uint64_t instant_for(uint64_t wall) const;
};

// What check_and_record answers (the deny reason is the answer + 22 for answers 1 to 6).
enum class ReplayVerdict : uint8_t {
    Recorded = 0,
    Replay = 1,
    CallIdCollision = 2,
    ReplayCapacity = 3,
    PerCallerReplayCapacity = 4,
    PerOrganizationReplayCapacity = 5,
    ExternalPoolReplayCapacity = 6,
};

class OrgAdmissionReplay {
public:
    using Id32 = std::array<uint8_t, 32>;

    // "invalid AdmissionReplayConfig: {}" with the text of the first failed rule.
    static Result<std::shared_ptr<OrgAdmissionReplay>, TextError> try_create(const AdmissionReplayConfig& config);
    // The same, an invalid configuration being an invariant failure.
    static std::shared_ptr<OrgAdmissionReplay> create(const AdmissionReplayConfig& config);

    const AdmissionReplayConfig& limits() const noexcept { return limits_; }
    // The room callers of other organisations share.
    uint64_t external_pool() const noexcept { return limits_.max_entries - limits_.owner_reserved_entries; }

    // After a proof verified: refuses a replayed proof, a reused call id and requests over the limits,
    // else records the proof until `forget_at_ns` (monotonic). Entries whose forget-at instant is not
    // later than `now_ns` are purged when a limit is reached.
    ReplayVerdict check_and_record(const Id32& caller, const Id32& acting_org, const Id32& provider_org,
                                   uint64_t call_id, const Id32& replay_key, uint64_t forget_at_ns, uint64_t now_ns);

    uint64_t total_entries() const;
    uint64_t external_entries() const;
    uint64_t caller_count() const;
    uint64_t org_count() const;
    // Capacity refusals by verdict (3 to 6), counted.
    uint64_t refusals(ReplayVerdict verdict) const noexcept {
        const size_t i = static_cast<size_t>(verdict);
        return i >= 3 && i <= 6 ? refusals_[i - 3].load(std::memory_order_relaxed) : 0;
    }

private:
    struct Entry {
        uint64_t forget_at_ns = 0;
        Id32 replay_key{};
        Id32 acting_org{};
        bool external = false;
    };
    // One caller's accepted proofs by call id.
    using CallerEntries = boost::unordered_flat_map<uint64_t, Entry, KeyedHash<uint64_t>>;
    explicit OrgAdmissionReplay(const AdmissionReplayConfig& limits);

    ReplayVerdict refuse(ReplayVerdict v) noexcept;
    // Counts of an entry that goes away.
    void forget(const Entry& e);
    // Removes the caller's entries not later than now.
    void purge_caller(const Id32& caller, CallerEntries& entries, uint64_t now_ns);
    // Removes every entry not later than now, and callers left without entries.
    void purge(uint64_t now_ns);

    AdmissionReplayConfig limits_;
    mutable std::mutex mutex_;
    boost::unordered_flat_map<Id32, CallerEntries, KeyedHash<Id32>> callers_;
    boost::unordered_flat_map<Id32, uint64_t, KeyedHash<Id32>> org_entries_;  // entries per acting org
    // (forget-at, caller, call id) of every entry, for purges in deadline order.
    std::set<std::tuple<uint64_t, Id32, uint64_t>> deadlines_;
    uint64_t total_ = 0;
    uint64_t external_total_ = 0;
    std::array<std::atomic<uint64_t>, 4> refusals_{};
};

}  // namespace qel::zere::authority
