#include "zere/node/departures.hpp"

namespace qel::zere::peers {

bool DepartureFilter::consult(uint64_t notifier, uint64_t departed, uint64_t sequence) {
    const uint64_t tick = ticks_.fetch_add(1, std::memory_order_relaxed) + 1;
    bool inserted = false;
    const bool act = entries_.update_or_insert(
        {notifier, departed},
        [&] {
        inserted = true;
        return Entry{};
        },
        [&](Entry& e) {
        e.tick = tick;
        if (inserted || e.sequence < sequence) {
            e.sequence = sequence;
            return true;
        }
        return false;
    });
    const size_t size =
        inserted ? count_.fetch_add(1, std::memory_order_relaxed) + 1 : count_.load(std::memory_order_relaxed);
    if (size > kTrimAbove) {
        // Keep the kKeepTicks most recently used entries. Ticks alone do not tell which those are: a
        // pair consulted many times holds only its last tick, so the threshold is selected among
        // the entries' own ticks.
        std::vector<uint64_t> ticks;
        ticks.reserve(size);
        entries_.for_each([&](const Key&, const Entry& e) { ticks.push_back(e.tick); });
        if (ticks.size() > kKeepTicks) {
            const auto nth = ticks.begin() + static_cast<std::ptrdiff_t>(ticks.size() - kKeepTicks);
            std::nth_element(ticks.begin(), nth, ticks.end());
            const uint64_t threshold = *nth;
            const size_t removed = entries_.retain([threshold](const Key&, Entry& e) { return e.tick >= threshold; });
            if (removed) count_.fetch_sub(removed, std::memory_order_relaxed);
        }
    }
    return act;
}

size_t DepartureFilter::purge_node_entries(uint64_t notifier) {
    const size_t removed = entries_.retain([notifier](const Key& k, Entry&) { return k.first != notifier; });
    if (removed) count_.fetch_sub(removed, std::memory_order_relaxed);
    return removed;
}

}  // namespace qel::zere::peers
