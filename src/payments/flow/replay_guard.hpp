#pragma once
// The quote service's single-use nonces: one entry per accepted (caller, nonce), kept in memory until
// its expiry (the request's expiry plus the clock tolerance) has passed and a prune drops it. Bounded
// globally (`capacity`) and per caller (`caller_share`, a sixteenth), so neither a flood nor one
// identity can make the guard forget a nonce that is still presentable: when full it refuses.
//
// A caller at its share is told when its allowance lapses: the earliest expiry of its entries. The
// guard then prunes as soon as one of them may have expired (at most once a second on such
// refusals), so the share frees when that time comes, not only once the guard has grown by an eighth.
// A caller refused because the whole guard is full is told the guard's earliest expiry, at which the
// next request prunes.
//
// Not thread-safe by itself: the quote service holds it behind one mutex.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zere/identity/entity_keypair.hpp"

namespace qel::payments::flow {

inline constexpr std::size_t kMaxNonceBytes = 128;
inline constexpr uint64_t kClockToleranceNs = 5'000'000'000ULL;

enum class GuardRefusal : uint8_t { NonceTooLong, NonceReused, GuardFull, CallerShareExhausted };

class QuoteReplayGuard {
public:
    static constexpr uint64_t kDefaultCapacity = 100'000;

    explicit QuoteReplayGuard(uint64_t capacity = kDefaultCapacity);

    // The single-use check and insertion; nothing on success.
    std::optional<GuardRefusal> reserve(const zere::EntityId& caller, std::string_view nonce, uint64_t expires_at_ns,
                                        uint64_t now_ns);
    // Takes back a reservation whose quote was not issued.
    void release(const zere::EntityId& caller, std::string_view nonce);
    void prune(uint64_t now_ns);
    // When the caller's refusal for its share lapses: a time after `now_ns` at which a new request of
    // it prunes and finds a free place (unless it has filled the place again meanwhile).
    uint64_t caller_lapse_ns(const zere::EntityId& caller, uint64_t now_ns) const;
    // When a refusal for the whole guard lapses: a time after `now_ns` at which a new request prunes
    // (the earliest expiry held) and finds a free place unless others have filled it again meanwhile.
    uint64_t guard_lapse_ns(uint64_t now_ns) const;

    uint64_t capacity() const noexcept { return capacity_; }
    uint64_t caller_share() const noexcept { return caller_share_; }
    uint64_t prune_threshold() const noexcept { return prune_threshold_; }
    uint64_t earliest_expiry() const noexcept { return earliest_expiry_; }
    std::size_t size() const noexcept { return entries_.size(); }
    uint64_t caller_count(const zere::EntityId& caller) const;

private:
    struct Key {
        zere::EntityId caller;
        std::string nonce;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept;
    };
    struct IdHash {
        std::size_t operator()(const zere::EntityId& id) const noexcept;
    };
    uint64_t step() const noexcept { return capacity_ < 8 ? 1 : capacity_ / 8; }
    // Per caller: its entry count and the earliest expiry among them (exact after a prune; a release
    // may leave it earlier than the true one).
    struct CallerRow {
        uint64_t count = 0;
        uint64_t earliest = UINT64_MAX;
    };
    static constexpr uint64_t kSharePruneGapNs = 1'000'000'000ULL;

    std::unordered_map<Key, uint64_t, KeyHash> entries_;
    std::unordered_map<zere::EntityId, CallerRow, IdHash> caller_counts_;
    uint64_t capacity_;
    uint64_t caller_share_;
    uint64_t prune_threshold_;
    uint64_t earliest_expiry_ = UINT64_MAX;
    uint64_t next_share_prune_ns_ = 0;  // the earliest time a refusal for a share prunes again
};

}  // namespace qel::payments::flow
