#include "zere/sensing/peer_loss.hpp"

#include "zere/sensing/records.hpp"
#include "zere/sensing/serve.hpp"

namespace qel::zere::sensing {

namespace {

std::pair<bool, uint64_t> producer_stamp(SensingPlane& plane) {
    std::lock_guard lock(plane.producer_lock);
    if (!plane.producer) return {false, 0};
    return {true, plane.producer->stamp()};
}
}  // namespace

void close_peer_sensing_entries(SensingPlane& plane, uint64_t node, uint8_t reason) {
    std::vector<SensingStreamKey> closed;
    bool view_changed = false;
    {
        std::lock_guard lock(plane.store_lock);
        plane.store.received.for_each([&](const SensingStreamKey& k, ContinuityState& st) {
            if (k.peer != node || st.state == kLapsed) return;
            st.close(reason);
            closed.push_back(k);
        });
        plane.store.local_watch.for_each([&](const SensingStreamKey& k, ContinuityState& st) {
            if (k.peer != node) return;
            const uint8_t before = st.state;
            st.close(reason);
            if (st.last) {
                const uint8_t status = st.last->status;
                if ((before == kRefreshed && (status & 1) != 0) || (before == kSourced && status != 2))
                    view_changed = true;
            }
        });
    }
    if (!closed.empty()) {
        std::lock_guard lock(plane.table_lock);
        for (const auto& k : closed)
            if (StreamEntry* e = plane.table.get_mut(k)) e->state = kLapsed;
    }
    if (view_changed) plane.changed();
}

std::vector<uint64_t> sensing_tracked_nodes(SensingPlane& plane) {
    std::vector<uint64_t> out;
    {
        std::lock_guard lock(plane.store_lock);
        plane.store.received.for_each([&](const SensingStreamKey& k, ContinuityState&) { out.push_back(k.peer); });
        plane.store.local_watch.for_each([&](const SensingStreamKey& k, ContinuityState&) { out.push_back(k.peer); });
    }
    {
        std::lock_guard lock(plane.controller_lock);
        if (plane.controller)
            plane.controller->delivery().table().for_each(
                [&](const SensingStreamKey& k, const StreamEntry&) { out.push_back(k.peer); });
    }
    return out;
}

void close_node_streams(SensingPlane& plane, uint64_t node, uint8_t reason) {
    close_peer_sensing_entries(plane, node, reason);
    std::lock_guard lock(plane.controller_lock);
    if (plane.controller) plane.controller->delivery().close_peer_streams(node, reason);
}

void release_sensing_stream(SensingPlane& plane, const SensingStreamKey& key, const PeriodChange& change, bool present,
                            uint64_t stamp, Instant now) {
    if (change.is_unchanged()) return;
    if (change.is_changed()) {
        std::lock_guard lock(plane.store_lock);
        if (ContinuityState* st = plane.store.received.find(key)) st->set_interval(change.period());
        return;
    }
    plane.release_stream_locally(key, now);
    if (key.peer != plane.config.own_node) {
        send_sensing_withdraw(plane, key);
        return;
    }
    std::lock_guard lock(plane.producer_lock);
    if (plane.producer && present) (void)plane.producer->remove_if_not_newer(key.stream_id, stamp);
}

void forget_peer_interests(SensingPlane& plane, uint64_t lost, Instant now) {
    const auto [present, stamp] = producer_stamp(plane);
    std::vector<std::pair<SensingStreamKey, PeriodChange>> changes;
    {
        std::lock_guard lock(plane.table_lock);
        changes = plane.table.withdraw_peer(lost, now);
    }
    for (const auto& [k, c] : changes) release_sensing_stream(plane, k, c, present, stamp, now);
}

void forget_peer(SensingPlane& plane, uint64_t lost, Instant now) {
    forget_requester(plane, now, [lost, now](SensingTable& t) { return t.withdraw_peer(lost, now); });
}

void forget_requester(
    SensingPlane& plane, Instant now,
    const std::function<std::vector<std::pair<SensingStreamKey, PeriodChange>>(SensingTable&)>& withdraw) {
    std::vector<std::pair<SensingStreamKey, PeriodChange>> changes;
    {
        std::lock_guard lock(plane.controller_lock);
        if (!plane.controller) return;
        SensingController& c = *plane.controller;
        SensingDelivery& d = c.delivery();
        changes = withdraw(d.table());
        for (const auto& [k, ch] : changes) {
            if (ch.is_changed()) {
                if (DeliveryStream* s = d.stream_mut(k)) s->continuity.set_interval(ch.period());
            } else if (ch.is_cleared()) {
                d.remove_stream(k);
                if (const InterestEntry* e = c.find(k.name, k.stream_id)) {
                    bool kept = false;
                    for (uint64_t p : e->primaries) {
                        if (!d.table().live_subscribers(SensingStreamKey{k.name, k.stream_id, p}, now).empty()) {
                            kept = true;
                            break;
                        }
                    }
                    if (!kept) c.forget(k.name, k.stream_id);
                }
            }
        }
        d.prune_expired(now);
    }
    for (const auto& [k, ch] : changes) {
        if (ch.is_changed()) {
            AdmitOutcome admitted;
            std::optional<Duration> g;
            {
                std::lock_guard lock(plane.table_lock);
                admitted =
                    plane.table.admit(k, kHolder, ch.period(), plane.config.max_lease, plane.config.owner_root, now);
                g = plane.table.live_period(k, now);
            }
            if (admitted.admitted() && g) {
                std::lock_guard lock(plane.store_lock);
                if (ContinuityState* st = plane.store.received.find(k)) st->set_interval(*g);
            }
        } else if (ch.is_cleared()) {
            const auto [present, stamp] = producer_stamp(plane);
            std::vector<std::pair<SensingStreamKey, PeriodChange>> released;
            {
                std::lock_guard lock(plane.table_lock);
                released = plane.table.withdraw_matching(k.stream_id, true, k.peer, kHolder, now);
            }
            for (const auto& [rk, rc] : released) release_sensing_stream(plane, rk, rc, present, stamp, now);
        }
    }
}

}  // namespace qel::zere::sensing
