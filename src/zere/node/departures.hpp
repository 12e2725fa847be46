#pragma once
// The departure notice filter: for each (notifying peer, departed node) the highest notice sequence
// acted on, so that a notice repeated or overtaken by a newer one is not acted on twice.
//
// Who calls what:
//   - the dispatcher's departure-notice arm calls `consult` once per notice and acts only on true;
//   - session installation calls `purge_node_entries` for the peer it installs, so a reconnected
//     peer's notices start afresh;
//   - eviction of a dead peer calls `purge_node_entries` too.
//
// Every consultation stamps the entry with the next value of a use-tick counter. The table stays
// bounded without a timer: once it holds more than 8192 entries, every entry not among the 6144 most
// recent ticks goes. `bound_to_recent` applies the same bound to the node's other recency tables.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/keyed_hash.hpp"
#include "base/sharded_map.hpp"

namespace qel::zere::peers {

class DepartureFilter {
public:
    // Above this many entries a consultation trims the table ...
    static constexpr size_t kTrimAbove = 8192;
    // ... down to the entries of the most recent this many ticks.
    static constexpr uint64_t kKeepTicks = 6144;

    struct Entry {
        uint64_t sequence = 0;  // the highest notice sequence acted on
        uint64_t tick = 0;      // the use tick of the last consultation
    };

    DepartureFilter() = default;
    DepartureFilter(const DepartureFilter&) = delete;
    DepartureFilter& operator=(const DepartureFilter&) = delete;

    // A notice from `notifier` that `departed` left, with the notifier's sequence. True (act on it)
    // when the pair is new or `sequence` is above the stored one, which it then replaces. Either way
    // the entry takes the next use tick, and the table is trimmed when it grew past its bound.
    bool consult(uint64_t notifier, uint64_t departed, uint64_t sequence);

    // Removes every entry whose notifying peer is `notifier`, whatever the departed node; the number
    // removed.
    size_t purge_node_entries(uint64_t notifier);

    std::optional<Entry> entry(uint64_t notifier, uint64_t departed) const {
        return entries_.get({notifier, departed});
    }
    size_t size() const noexcept { return count_.load(std::memory_order_relaxed); }
    // The last tick handed out (0 before the first consultation).
    uint64_t ticks() const noexcept { return ticks_.load(std::memory_order_relaxed); }

private:
    using Key = std::pair<uint64_t, uint64_t>;
    ShardedMap<Key, Entry, KeyedHash<Key>> entries_;
    std::atomic<uint64_t> ticks_{0};
    std::atomic<size_t> count_{0};
};

// The same bound for a concurrent map whose values carry a recency stamp: when it holds more than
// `trim_above` entries, keeps only the `keep` entries with the largest stamps (entries with a stamp
// equal to the smallest kept one stay too) and returns the number removed. `stamp_of(const V&)`
// gives an entry's stamp. One pass to collect the stamps, one to remove, one shard lock at a time.
template <class Map, class StampOf>
size_t bound_to_recent(Map& map, StampOf&& stamp_of, size_t trim_above = DepartureFilter::kTrimAbove,
                       size_t keep = static_cast<size_t>(DepartureFilter::kKeepTicks)) {
    if (map.size() <= trim_above) return 0;
    std::vector<uint64_t> stamps;
    stamps.reserve(map.size());
    map.for_each([&](const auto&, const auto& v) { stamps.push_back(static_cast<uint64_t>(stamp_of(v))); });
    if (stamps.size() <= keep) return 0;
    if (keep == 0) return map.retain([](const auto&, auto&) { return false; });
    // The keep-th largest stamp: everything below it goes.
    auto nth = stamps.begin() + static_cast<std::ptrdiff_t>(keep - 1);
    std::nth_element(stamps.begin(), nth, stamps.end(), std::greater<uint64_t>());
    const uint64_t floor = *nth;
    return map.retain([&](const auto&, auto& v) { return static_cast<uint64_t>(stamp_of(v)) >= floor; });
}

}  // namespace qel::zere::peers
