#include "zere/sensing/delivery.hpp"

#include <algorithm>
#include <tuple>

namespace qel::zere::sensing {

DuplicateVerdict SensingDuplicateFilter::check(uint64_t peer, const Id32& stream_id, uint64_t e, uint64_t s,
                                               const Id32& d) {
    const uint64_t t = touch_++;
    auto it = map_.find(Key{peer, stream_id});
    if (it != map_.end()) {
        Entry& en = it->second;
        en.last_touch = t;
        if (en.closed && e <= en.closed_epoch) return DuplicateVerdict::Closed;
        if (e < en.epoch) return DuplicateVerdict::OlderEpoch;
        if (e > en.epoch) {
            en.epoch = e;
            en.sequence = s;
            en.digest = d;
            return DuplicateVerdict::Fresh;
        }
        if (s > en.sequence) {
            en.sequence = s;
            en.digest = d;
            return DuplicateVerdict::Fresh;
        }
        if (s < en.sequence) return DuplicateVerdict::Stale;
        if (en.digest == d) return DuplicateVerdict::Stale;
        en.closed = true;
        en.closed_epoch = e;
        return DuplicateVerdict::Conflict;
    }
    map_.emplace(Key{peer, stream_id}, Entry{false, 0, e, s, d, t});
    if (map_.size() >= kTrimAt) trim();
    return DuplicateVerdict::Fresh;
}

void SensingDuplicateFilter::trim() {
    // Open entries go before closed ones, least recently touched first: a selection finds the cut.
    std::vector<std::pair<bool, uint64_t>> order;
    order.reserve(map_.size());
    for (const auto& [k, e] : map_) order.emplace_back(e.closed, e.last_touch);
    const size_t drop = map_.size() - kTrimTo;
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(drop - 1), order.end());
    const auto cut = order[drop - 1];  // touches are unique, so exactly `drop` entries are at or below it
    boost::unordered::erase_if(
        map_, [&](const auto& kv) { return std::make_pair(kv.second.closed, kv.second.last_touch) <= cut; });
}

SensingDelivery::SensingDelivery(uint64_t per_subscriber_limit, uint32_t lapse_multiplier)
    : table_(per_subscriber_limit), multiplier_(lapse_multiplier) {}

const DeliveryStream* SensingDelivery::stream(const SensingStreamKey& key) const {
    auto it = streams_.find(key);
    return it == streams_.end() ? nullptr : &it->second;
}

DeliveryStream* SensingDelivery::stream_mut(const SensingStreamKey& key) {
    auto it = streams_.find(key);
    return it == streams_.end() ? nullptr : &it->second;
}

SensingDelivery::SubscribeResult SensingDelivery::subscribe(const SensingStreamKey& key, const SensingSubscriber& sub,
                                                            Duration interval, Duration lease, const Id32& audience,
                                                            Instant now) {
    const AdmitOutcome admitted = table_.admit(key, sub, interval, lease, audience, now);
    if (!admitted.admitted()) return admitted.kind;
    const std::optional<Duration> live = table_.live_period(key, now);
    auto it = streams_.find(key);
    if (it == streams_.end())
        it = streams_.emplace(key, DeliveryStream{std::nullopt, ContinuityState::make(now, interval, multiplier_)})
                 .first;
    if (live) it->second.continuity.set_interval(*live);

    auto [st, fresh] = states_.try_emplace(std::make_pair(key, sub), SubscriptionState{std::nullopt, now, false, 0xFF});
    std::optional<DeliveryItem> replay;
    if (fresh && it->second.last) {
        const DeliveryRecord& r = *it->second.last;
        st->second.last_status = r.status;
        st->second.last_delivered = std::make_pair(r.epoch, r.sequence);
        st->second.next_due = add_saturating(now, interval);
        st->second.pending = false;
        replay = DeliveryItem{sub, r, false};
    }
    return replay;
}

DeliveryItem SensingDelivery::make_item(SubscriptionState& st, const SensingSubscriber& sub, const DeliveryRecord& r,
                                        Duration interval, bool sourced, Instant now) {
    st.last_status = r.status;
    st.last_delivered = std::make_pair(r.epoch, r.sequence);
    st.next_due = add_saturating(now, interval);
    st.pending = false;
    return DeliveryItem{sub, r, sourced};
}

std::vector<DeliveryItem> SensingDelivery::deliver(Instant now, const DeliveryRecord& r, bool source) {
    std::vector<DeliveryItem> out;
    const SensingStreamKey key = r.key();
    auto it = streams_.find(key);
    if (it == streams_.end()) return out;
    if (filter_.check(r.peer, r.stream_id, r.epoch, r.sequence, r.digest) != DuplicateVerdict::Fresh) return out;
    DeliveryStream& ds = it->second;
    ds.continuity.observe(now, r.observation(source));
    StreamEntry* entry = table_.get_mut(key);
    if (entry) entry->state = ds.continuity.state;
    ds.last = r;
    const bool sourced = ds.continuity.state == kSourced;
    if (!entry) return out;
    for (const auto& [sub, se] : entry->subscribers) {
        if (se.deadline <= now) continue;
        auto st = states_.find(std::make_pair(key, sub));
        if (st == states_.end()) continue;
        const bool due = now >= st->second.next_due;
        if (st->second.last_status == r.status && !due) {
            st->second.pending = true;
            continue;
        }
        out.push_back(make_item(st->second, sub, r, se.period, sourced, now));
    }
    return out;
}

std::vector<DeliveryItem> SensingDelivery::flush_pending(Instant now) {
    std::vector<DeliveryItem> out;
    for (auto& [key, ds] : streams_) {
        if (!ds.last) continue;
        const StreamEntry* entry = table_.get(key);
        if (!entry) continue;
        const DeliveryRecord& r = *ds.last;
        const bool sourced = ds.continuity.state == kSourced;
        for (const auto& [sub, se] : entry->subscribers) {
            if (se.deadline <= now) continue;
            auto st = states_.find(std::make_pair(key, sub));
            if (st == states_.end() || !st->second.pending) continue;
            if (st->second.last_delivered && !(*st->second.last_delivered < std::make_pair(r.epoch, r.sequence)))
                continue;
            if (now < st->second.next_due) continue;
            out.push_back(make_item(st->second, sub, r, se.period, sourced, now));
        }
    }
    return out;
}

void SensingDelivery::remove_stream(const SensingStreamKey& key) {
    streams_.erase(key);
    boost::unordered::erase_if(states_, [&](const auto& kv) { return kv.first.first == key; });
}

void SensingDelivery::prune_expired(Instant bound) {
    boost::unordered::erase_if(states_, [&](const auto& kv) {
        const auto e = table_.find_subscriber(kv.first.first, kv.first.second);
        return !e || e->deadline <= bound;
    });
}

void SensingDelivery::close_peer_streams(uint64_t node, uint8_t reason) {
    for (auto& [key, ds] : streams_) {
        if (key.peer != node || ds.continuity.state == kLapsed) continue;
        ds.continuity.close(reason);
        if (StreamEntry* e = table_.get_mut(key)) e->state = kLapsed;
    }
}

void SensingDelivery::sweep(Instant now) {
    for (auto& [key, ds] : streams_) {
        ds.continuity.sweep(now);
        if (StreamEntry* e = table_.get_mut(key)) e->state = ds.continuity.state;
    }
}

}  // namespace qel::zere::sensing
