#include "zere/sensing/serve.hpp"

#include <variant>

namespace qel::zere::sensing {

std::optional<std::vector<uint8_t>> routed_interest_event(uint64_t target, const SensingInterest& interest,
                                                          Duration period, Duration lease) {
    SensingMessage m;
    m.tag = SensingMessage::Tag::RoutedInterest;
    m.interest = make_interest_arm(interest, period, lease);
    m.interest.target = target;
    auto bytes = encode_message(m);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

void serve_sensing_interest(SensingPlane& plane, const SensingStreamKey& key, const SensingInterest& interest,
                            const SensingSubscriber& holder, Instant now) {
    std::optional<Duration> period;
    {
        std::lock_guard lock(plane.table_lock);
        period = plane.table.live_period(key, now);
    }
    if (!period) return;

    OfferOutcome answer;
    uint64_t stamp = 0;
    {
        std::lock_guard lock(plane.producer_lock);
        if (!plane.producer) return;
        answer = plane.producer->offer(interest, *period, now);
        stamp = plane.producer->stamp();
    }
    if (std::holds_alternative<OfferRegistered>(answer)) {
        plane.wake();
        return;
    }
    if (std::holds_alternative<OfferFull>(answer)) {
        // The producer cannot take another stream: the holder's subscription goes.
        std::lock_guard update(plane.update_lock);
        {
            std::lock_guard lock(plane.table_lock);
            (void)plane.table.withdraw_matching(key.stream_id, true, key.peer, holder, now);
        }
        plane.update_and_wake(key, now);
        return;
    }

    const Duration minimum = std::get<OfferMinimum>(answer).minimum;
    plane.counters.floor_answers.fetch_add(1, std::memory_order_relaxed);
    std::vector<SensingSubscriber> evicted;
    PeriodChange change;
    {
        std::lock_guard update(plane.update_lock);
        {
            std::lock_guard lock(plane.table_lock);
            std::tie(evicted, change) = plane.table.set_floor(key, minimum, now);
        }
        plane.update_and_wake(key, now);
    }

    SensingRecord record;
    {
        std::lock_guard lock(plane.producer_lock);
        if (!plane.producer) return;
        record = plane.producer->register_floor(interest, minimum, plane.sample_mark.load(), now);
        if (change.is_changed()) {
            (void)plane.producer->offer(interest, change.period(), now);
        } else if (change.is_cleared()) {
            (void)plane.producer->remove_if_not_newer(key.stream_id, stamp);
        }
    }
    plane.wake();

    if (!plane.config.keypair) return;
    auto bytes = sign_and_encode(*plane.config.keypair, record);
    if (!bytes) return;
    bool holder_evicted = false;
    for (const auto& sub : evicted) {
        if (sub.kind == SensingSubscriber::kRemote) {
            plane.emit(sub.node, kSensingRecordSubprotocol, kSensingRecordSubprotocol, *bytes);
        } else if (sub.kind == SensingSubscriber::kLocalHolder) {
            holder_evicted = true;
        }
    }
    if (holder_evicted) relay_sensing_record(plane, key, minimum, *bytes, now);
}

void relay_sensing_record(SensingPlane& plane, const SensingStreamKey& key, Duration floor,
                          const std::vector<uint8_t>& record, Instant now) {
    std::optional<InterestEntry> first;
    std::optional<InterestEntry> second;
    std::vector<SensingSubscriber> evicted;
    PeriodChange change;
    {
        std::lock_guard lock(plane.controller_lock);
        if (!plane.controller) return;
        SensingController& c = *plane.controller;
        if (const InterestEntry* e = c.find(key.name, key.stream_id)) first = *e;
        SensingDelivery& d = c.delivery();
        std::tie(evicted, change) = d.table().set_floor(key, floor, now);
        if (change.is_cleared()) {
            d.remove_stream(key);
            if (first) {
                bool any_live = false;
                for (uint64_t p : first->primaries) {
                    if (d.table().live_period(SensingStreamKey{key.name, key.stream_id, p}, now)) {
                        any_live = true;
                        break;
                    }
                }
                if (!any_live) c.forget(key.name, key.stream_id);
            }
        } else {
            d.prune_expired(now);
            if (auto live = d.table().live_period(key, now)) {
                if (DeliveryStream* s = d.stream_mut(key)) s->continuity.set_interval(*live);
            }
        }
        if (const InterestEntry* e = c.find(key.name, key.stream_id)) second = *e;
    }

    // A producer's floor record goes on unchanged, as the producer sent it.
    for (const auto& sub : evicted) {
        if (sub.kind == SensingSubscriber::kRemote)
            plane.emit(sub.node, kSensingRecordSubprotocol, kSensingRecordSubprotocol, record);
    }

    if (!change.is_changed() || !first) return;
    const Duration d = change.period();
    AdmitOutcome admitted;
    std::optional<Duration> g;
    {
        std::lock_guard lock(plane.table_lock);
        admitted = plane.table.admit(key, kHolder, d, plane.config.max_lease, plane.config.owner_root, now);
        g = plane.table.live_period(key, now);
    }
    if (!admitted.admitted()) return;
    if (key.peer == plane.config.own_node) {
        serve_sensing_interest(plane, key, first->interest, kHolder, now);
        return;
    }
    if (!g || !second || second->org != 0) return;
    if (auto ev = routed_interest_event(key.peer, second->interest, *g, plane.config.max_lease))
        plane.emit(key.peer, kSensingMessageSubprotocol, kSensingMessageSubprotocol, std::move(*ev));
}

}  // namespace qel::zere::sensing
