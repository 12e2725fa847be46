#include "zere/peers/departures.hpp"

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
    const size_t size = inserted ? count_.fetch_add(1, std::memory_order_relaxed) + 1
                                 : count_.load(std::memory_order_relaxed);
    if (size > kTrimAbove && tick > kKeepTicks) {
        // Ticks are handed out one per consultation, so the most recent kKeepTicks ticks are the ones
        // above tick - kKeepTicks; consultations that run meanwhile only add newer ones.
        const uint64_t cut = tick - kKeepTicks;
        const size_t removed = entries_.retain([cut](const Key&, Entry& e) { return e.tick > cut; });
        if (removed) count_.fetch_sub(removed, std::memory_order_relaxed);
    }
    return act;
}

size_t DepartureFilter::purge_node_entries(uint64_t notifier) {
    const size_t removed = entries_.retain([notifier](const Key& k, Entry&) { return k.first != notifier; });
    if (removed) count_.fetch_sub(removed, std::memory_order_relaxed);
    return removed;
}

}  // namespace qel::zere::peers
