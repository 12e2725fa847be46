#pragma once
// The producer interest table: the interests this node serves as a producer, each attested on its own
// interval by the attestation loop. An entry is active while it carries its stream name; the loop retires
// an entry nobody subscribes to any more by dropping the name (the slot stays, so a late registration can
// reuse it). Active entries are bounded by the table's active limit (at most 1024); retired slots are
// pruned once they pass 8192, oldest stamp first, down to 6144. Never touched concurrently: the owner's
// mutex guards it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/keyed_hash.hpp"
#include "zere/sensing/duration.hpp"
#include "zere/sensing/wire.hpp"

namespace qel::zere::sensing {

struct ProducerInterestEntry {
    std::optional<std::string> stream_name;  // absent: retired, never due
    Id32 stream_id{};
    Duration interval;
    Instant next_due;
    std::optional<Instant> last_attested;
    std::shared_ptr<const SensingInterest> interest;  // what the source is asked for
    Id32 signer{};                                    // the served interest's owner root
    uint64_t registration_stamp = 0;
    uint64_t attested_count = 0;
    uint64_t attested_stamp = 0;
};

// One due entry as a pass took it: everything the rest of the pass needs without the table.
struct AttestationSnapshot {
    std::string stream_name;
    Id32 stream_id{};
    Duration interval;
    std::shared_ptr<const SensingInterest> interest;
    Id32 signer{};
    uint64_t origin = 0;
    uint64_t epoch = 0;
    uint64_t sample_mark = 0;
    uint64_t sequence = 0;
    uint64_t stamp = 0;
};

struct OfferRegistered {};
struct OfferFull {};
// The table's minimum period: the offered period was shorter.
struct OfferMinimum {
    Duration minimum;
};
using OfferOutcome = std::variant<OfferRegistered, OfferFull, OfferMinimum>;

class SensingInterestTable {
public:
    static constexpr uint64_t kMaxActive = 1024;
    static constexpr size_t kPruneAbove = 8192;
    static constexpr size_t kPruneTo = 6144;
    // A due time that cannot be represented moves a year ahead instead.
    static constexpr Duration kOverflowStep = Duration::from_secs(31'536'000);

    // `active_limit` is clamped to 1..1024.
    SensingInterestTable(uint64_t origin, uint64_t epoch, Duration minimum_period, uint64_t active_limit);

    // Registers (or refreshes) the interest at `period` when the period is at least the minimum and the
    // table has room for a new active entry.
    OfferOutcome offer(const SensingInterest& interest, Duration period, Instant now);
    // Registers the interest at `period` whatever the minimum (a new one only while there is room) and
    // returns the record that tells subscribers the served period: kind 5, status 0, no extent, sequence =
    // the entry's attested count, unsigned.
    SensingRecord register_floor(const SensingInterest& interest, Duration period, uint64_t sample_mark, Instant now);

    // The earliest next due among active entries.
    std::optional<Instant> next_deadline() const;
    // One attestation pass at `now`: stamps and advances every due entry and returns their snapshots.
    std::vector<AttestationSnapshot> take_due(Instant now, uint64_t sample_mark);
    // Retires the entry unless a registration touched it after `stamp` was read (a pass's own stamp, or
    // the table stamp read when the last subscriber went); true when it retired one.
    bool remove_if_not_newer(const Id32& stream_id, uint64_t stamp);

    const ProducerInterestEntry* find(const Id32& stream_id) const;
    uint64_t origin() const noexcept { return origin_; }
    uint64_t epoch() const noexcept { return epoch_; }
    uint64_t stamp() const noexcept { return stamp_; }
    uint64_t active_count() const noexcept { return active_; }
    uint64_t active_limit() const noexcept { return active_limit_; }
    Duration minimum_period() const noexcept { return minimum_; }
    size_t size() const noexcept { return entries_.size(); }

private:
    // Inserts or refreshes; false when a new active entry would pass the limit.
    bool upsert(const SensingInterest& interest, const Id32& id, Duration period, Instant now);
    void prune();

    boost::unordered_flat_map<Id32, ProducerInterestEntry, KeyedHash<Id32>> entries_;
    uint64_t origin_;
    uint64_t epoch_;
    Duration minimum_;
    uint64_t active_limit_;
    uint64_t active_ = 0;
    uint64_t stamp_ = 0;
};

}  // namespace qel::zere::sensing
