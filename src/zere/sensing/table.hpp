#pragma once
// The sensing table: per stream, who is subscribed, at which period and until when, and the effective
// period (the shortest among live subscribers) that the stream's producer is told about. A subscriber
// is live while its deadline is strictly after now. Every admission, withdrawal and expiry reports how
// the effective period changed. No internal locking: the owner's mutex guards it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/keyed_hash.hpp"
#include "zere/sensing/duration.hpp"
#include "zere/sensing/interest.hpp"

namespace qel::zere::sensing {

struct SensingStreamKey {
    std::string name;
    Id32 stream_id{};
    uint64_t peer = 0;
    friend bool operator==(const SensingStreamKey&, const SensingStreamKey&) = default;
};

// Kinds 0 and 1 are local subscriptions, 2 the node holding a stream for its own delivery, 3 a remote
// node named by `node`; only kind 3 compares the node id.
struct SensingSubscriber {
    uint64_t kind = 0;
    uint64_t node = 0;
    static constexpr uint64_t kRemote = 3;
    static constexpr uint64_t kLocalHolder = 2;
    static SensingSubscriber remote(uint64_t node_id) { return {kRemote, node_id}; }
    friend bool operator==(const SensingSubscriber& a, const SensingSubscriber& b) noexcept {
        return a.kind == b.kind && (a.kind != kRemote || a.node == b.node);
    }
};

// The node's own holder of the streams it keeps for downstream requesters.
inline constexpr SensingSubscriber kHolder{SensingSubscriber::kLocalHolder, 0};

// Hashers under per-table random keys; a subscriber hashes only what its equality compares.
struct StreamKeyHash {
    HasherKeys keys = HasherKeys::random();
    size_t operator()(const SensingStreamKey& k) const noexcept;
};
struct SubscriberHash {
    HasherKeys keys = HasherKeys::random();
    size_t operator()(const SensingSubscriber& s) const noexcept;
};

struct SubscriberEntry {
    Id32 audience{};
    Duration period;
    Duration lease;
    Instant deadline;
};

// The result of a recomputation. Stored as a duration: a real period, or the nanosecond markers
// 1,000,000,000 (unchanged) and 1,000,000,002 (cleared).
struct PeriodChange {
    static constexpr uint32_t kUnchanged = 1'000'000'000u;
    static constexpr uint32_t kCleared = 1'000'000'002u;
    Duration value{0, kUnchanged};

    static PeriodChange changed(Duration p) { return {p}; }
    static PeriodChange unchanged() { return {Duration{0, kUnchanged}}; }
    static PeriodChange cleared() { return {Duration{0, kCleared}}; }
    bool is_changed() const noexcept { return value.nanos < kNanosPerSec; }
    bool is_unchanged() const noexcept { return value.nanos == kUnchanged; }
    bool is_cleared() const noexcept { return value.nanos == kCleared; }
    Duration period() const noexcept { return value; }
    friend bool operator==(const PeriodChange&, const PeriodChange&) = default;
};

using SubscriberMap = boost::unordered_flat_map<SensingSubscriber, SubscriberEntry, SubscriberHash>;

struct StreamEntry {
    std::optional<Duration> floor;
    std::optional<Duration> effective_period;
    SubscriberMap subscribers;
    uint8_t state = 0;
};

struct AdmitOutcome {
    enum class Kind : uint8_t { Admitted = 0, BelowFloor = 1, LimitReached = 2 };
    Kind kind = Kind::Admitted;
    PeriodChange change;
    bool admitted() const noexcept { return kind == Kind::Admitted; }
};

class SensingTable {
public:
    explicit SensingTable(uint64_t per_subscriber_limit);

    const StreamEntry* get(const SensingStreamKey& key) const;
    StreamEntry* get_mut(const SensingStreamKey& key);
    AdmitOutcome admit(const SensingStreamKey& key, const SensingSubscriber& sub, Duration period, Duration lease,
                       const Id32& audience, Instant now);
    PeriodChange recompute(const SensingStreamKey& key, Instant now);
    std::pair<std::vector<SensingSubscriber>, PeriodChange> set_floor(const SensingStreamKey& key, Duration floor,
                                                                      Instant now);
    std::vector<std::pair<SensingStreamKey, PeriodChange>> withdraw_matching(const Id32& stream_id, bool match_peer,
                                                                             uint64_t peer,
                                                                             const SensingSubscriber& sub, Instant now);
    std::vector<std::pair<SensingStreamKey, PeriodChange>> withdraw_peer(uint64_t node, Instant now);
    std::vector<SensingSubscriber> live_subscribers(const SensingStreamKey& key, Instant now) const;
    std::optional<Duration> local_period(const SensingStreamKey& key, Instant now) const;
    std::optional<Duration> live_period(const SensingStreamKey& key, Instant now) const;
    std::optional<SubscriberEntry> find_subscriber(const SensingStreamKey& key, const SensingSubscriber& sub) const;
    // Drops the floor of every stream the node produces (its producer restarted).
    void clear_peer_floors(uint64_t node);
    // Takes a stream out whole (each subscriber's count drops by one); false when it was missing.
    bool remove_stream(const SensingStreamKey& key);

    size_t stream_count() const noexcept { return streams_.size(); }
    uint64_t subscriber_count(const SensingSubscriber& sub) const;
    uint64_t per_subscriber_limit() const noexcept { return limit_; }
    template <class Fn>
    void for_each(Fn&& fn) const {
        for (const auto& [k, e] : streams_) fn(k, e);
    }

private:
    void drop_count(const SensingSubscriber& sub);
    std::vector<std::pair<SensingStreamKey, PeriodChange>> withdraw_keys(std::vector<SensingStreamKey> keys,
                                                                         const SensingSubscriber& sub, Instant now);

    boost::unordered_flat_map<SensingStreamKey, StreamEntry, StreamKeyHash> streams_;
    boost::unordered_flat_map<SensingSubscriber, uint64_t, SubscriberHash> counts_;
    uint64_t limit_;
    HasherKeys subscriber_keys_ = HasherKeys::random();
};

}  // namespace qel::zere::sensing
