#pragma once
// Continuity of a sensing stream: is it still flowing as expected? A record keeps the deadline for the
// next sample, the interval expected, the lapse multiplier and the last observation. States: 0
// Refreshed, 1 Sourced, 2 Lapsed. Observations with the source flag make a stream Sourced; flagless
// ones refresh it on a new sample mark and lapse a Sourced stream whose epoch changed; the sweep lapses
// streams whose deadline passed.

#include <cstdint>
#include <optional>

#include <boost/unordered/unordered_flat_map.hpp>

#include "zere/sensing/duration.hpp"
#include "zere/sensing/table.hpp"

namespace qel::zere::sensing {

inline constexpr uint8_t kRefreshed = 0;
inline constexpr uint8_t kSourced = 1;
inline constexpr uint8_t kLapsed = 2;
inline constexpr uint8_t kCauseNone = 0xFF;

struct LastObservation {
    Duration declared_period;
    Instant seen_at;
    std::optional<Duration> extent;
    uint64_t epoch = 0;
    uint64_t sample_mark = 0;
    uint64_t sequence = 0;
    uint8_t status = 0;
    uint8_t outcome = 0;
};

struct ContinuityObservation {
    Duration declared_period;
    std::optional<Duration> extent;
    uint64_t epoch = 0;
    uint64_t sample_mark = 0;
    uint64_t sequence = 0;
    uint8_t status = 0;
    bool source = false;
};

struct ContinuityState {
    Instant deadline;
    Duration interval;
    uint32_t multiplier = 0;
    uint8_t state = kRefreshed;
    uint8_t cause = kCauseNone;
    std::optional<LastObservation> last;

    static ContinuityState make(Instant now, Duration interval, uint32_t multiplier);
    void set_interval(Duration next);
    // Returns (outcome, the observation's status).
    std::pair<uint8_t, uint8_t> observe(Instant now, const ContinuityObservation& obs);
    uint8_t effective_status() const noexcept;
    // The sweep: lapses a stream whose deadline is at or before now. True when it lapsed here.
    bool sweep(Instant now);
    // Peer loss: lapsed with the given reason.
    void close(uint8_t reason);

private:
    Duration window(Duration with_interval) const noexcept;
};

class SensingContinuity {
public:
    ContinuityState& entry(const SensingStreamKey& key, Instant now, Duration interval, uint32_t multiplier);
    ContinuityState* find(const SensingStreamKey& key);
    std::optional<ContinuityState> remove(const SensingStreamKey& key);
    // One record observed; true when the stream's visible view (effective status, extent, sample mark)
    // changed.
    bool advance(const SensingStreamKey& key, const ContinuityObservation& obs, Duration interval, uint32_t multiplier,
                 Instant now);
    // Applies a new interval to an existing record; nothing when the key has none or `interval` is absent.
    void apply_interval(const SensingStreamKey& key, std::optional<Duration> interval);
    // Lapses every record whose deadline passed; true when any effective status changed.
    bool sweep(Instant now);
    size_t size() const noexcept { return map_.size(); }
    template <class Fn>
    void for_each(Fn&& fn) {
        for (auto& [k, s] : map_) fn(k, s);
    }

private:
    boost::unordered_flat_map<SensingStreamKey, ContinuityState, StreamKeyHash> map_;
};

}  // namespace qel::zere::sensing
