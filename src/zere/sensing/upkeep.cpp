#include "zere/sensing/upkeep.hpp"

#include "zere/sensing/peer_loss.hpp"
#include "zere/sensing/records.hpp"

namespace qel::zere::sensing {

void sensing_upkeep(SensingPlane& plane, Instant now) {
    bool changed = false;
    std::vector<std::pair<SensingStreamKey, uint8_t>> states;
    {
        std::lock_guard lock(plane.store_lock);
        (void)plane.store.received.sweep(now);
        plane.store.received.for_each(
            [&](const SensingStreamKey& k, ContinuityState& st) { states.emplace_back(k, st.state); });
        changed |= plane.store.local_watch.sweep(now);
        // A lapsed stream whose record is gone is forgotten, so the table stays as bounded as the
        // record map that feeds it.
        std::vector<SensingStreamKey> stale;
        plane.store.received.for_each([&](const SensingStreamKey& k, ContinuityState& st) {
            if (st.state == kLapsed && !plane.store.records.contains(k)) stale.push_back(k);
        });
        for (const auto& k : stale) (void)plane.store.received.remove(k);
    }

    // Streams whose last live subscriber's lease ran out.
    const auto [present, stamp] = [&] {
        std::lock_guard lock(plane.producer_lock);
        return plane.producer ? std::pair(true, plane.producer->stamp()) : std::pair(false, uint64_t{0});
    }();
    std::vector<std::pair<SensingStreamKey, PeriodChange>> expired;
    {
        std::lock_guard lock(plane.table_lock);
        for (const auto& [k, s] : states)
            if (StreamEntry* e = plane.table.get_mut(k)) e->state = s;
        std::vector<SensingStreamKey> keys;
        plane.table.for_each([&](const SensingStreamKey& k, const StreamEntry&) { keys.push_back(k); });
        for (const auto& k : keys) {
            const PeriodChange c = plane.table.recompute(k, now);
            if (c.is_cleared()) plane.table.remove_stream(k);
            if (!c.is_unchanged()) expired.emplace_back(k, c);
        }
    }
    for (const auto& [k, c] : expired) {
        release_sensing_stream(plane, k, c, present, stamp, now);
        std::lock_guard update(plane.update_lock);
        plane.update_and_wake(k, now);
    }

    // The controller's requesters: lapses, expired leases, and the deliveries pacing held back.
    std::vector<DeliveryItem> items;
    {
        std::lock_guard lock(plane.controller_lock);
        if (plane.controller) {
            SensingDelivery& d = plane.controller->delivery();
            d.sweep(now);
            d.prune_expired(now);
            (void)plane.controller->prune_unused(now);
            items = d.flush_pending(now);
        }
    }
    send_sample(plane, items, now);

    // Pacing states of subscribers no longer live in the node's table go with them.
    std::vector<std::pair<SensingStreamKey, SensingSubscriber>> subs;
    {
        std::lock_guard lock(plane.store_lock);
        subs.reserve(plane.store.subscriptions.size());
        for (const auto& [k, st] : plane.store.subscriptions) subs.push_back(k);
    }
    std::vector<std::pair<SensingStreamKey, SensingSubscriber>> gone;
    {
        std::lock_guard lock(plane.table_lock);
        for (const auto& k : subs) {
            const auto e = plane.table.find_subscriber(k.first, k.second);
            if (!e || e->deadline <= now) gone.push_back(k);
        }
    }
    if (!gone.empty()) {
        std::lock_guard lock(plane.store_lock);
        for (const auto& k : gone) plane.store.subscriptions.erase(k);
    }
    if (changed) plane.changed();
}

}  // namespace qel::zere::sensing
