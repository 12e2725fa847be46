#include "zere/sensing/table.hpp"

#include "base/siphash.hpp"

namespace qel::zere::sensing {

size_t StreamKeyHash::operator()(const SensingStreamKey& k) const noexcept {
    detail::HashFeed f;
    detail::feed(f, k.name);
    f.add(k.stream_id.data(), k.stream_id.size());
    f.add(&k.peer, sizeof k.peer);
    return static_cast<size_t>(siphash13(f.bytes(), keys.k0, keys.k1));
}

size_t SubscriberHash::operator()(const SensingSubscriber& s) const noexcept {
    const uint64_t words[2] = {s.kind, s.kind == SensingSubscriber::kRemote ? s.node : 0};
    return static_cast<size_t>(
        siphash13(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(words), sizeof words), keys.k0, keys.k1));
}

namespace {

bool live(const SubscriberEntry& e, Instant now) { return e.deadline > now; }

template <class Pred>
std::optional<Duration> shortest_live(const StreamEntry& e, Instant now, Pred&& pred) {
    std::optional<Duration> best;
    for (const auto& [sub, se] : e.subscribers) {
        if (!live(se, now) || !pred(sub)) continue;
        if (!best || se.period < *best) best = se.period;
    }
    return best;
}

}  // namespace

SensingTable::SensingTable(uint64_t per_subscriber_limit) : limit_(per_subscriber_limit) {}

const StreamEntry* SensingTable::get(const SensingStreamKey& key) const {
    auto it = streams_.find(key);
    return it == streams_.end() ? nullptr : &it->second;
}

StreamEntry* SensingTable::get_mut(const SensingStreamKey& key) {
    auto it = streams_.find(key);
    return it == streams_.end() ? nullptr : &it->second;
}

uint64_t SensingTable::subscriber_count(const SensingSubscriber& sub) const {
    auto it = counts_.find(sub);
    return it == counts_.end() ? 0 : it->second;
}

AdmitOutcome SensingTable::admit(const SensingStreamKey& key, const SensingSubscriber& sub, Duration period,
                                 Duration lease, const Id32& audience, Instant now) {
    auto it = streams_.find(key);
    if (it != streams_.end() && it->second.floor && period < *it->second.floor)
        return {AdmitOutcome::Kind::BelowFloor, PeriodChange::unchanged()};
    const bool renewal = it != streams_.end() && it->second.subscribers.contains(sub);
    if (!renewal && subscriber_count(sub) >= limit_)
        return {AdmitOutcome::Kind::LimitReached, PeriodChange::unchanged()};
    if (it == streams_.end()) {
        StreamEntry fresh;
        fresh.subscribers = SubscriberMap(0, SubscriberHash{subscriber_keys_});
        it = streams_.emplace(key, std::move(fresh)).first;
    }
    // A lease that would carry the deadline past the largest instant clamps to it.
    const Instant deadline = add_saturating(now, lease);
    it->second.subscribers.insert_or_assign(sub, SubscriberEntry{audience, period, lease, deadline});
    if (!renewal) ++counts_[sub];
    return {AdmitOutcome::Kind::Admitted, recompute(key, now)};
}

PeriodChange SensingTable::recompute(const SensingStreamKey& key, Instant now) {
    auto it = streams_.find(key);
    if (it == streams_.end()) return PeriodChange::unchanged();
    StreamEntry& e = it->second;
    const std::optional<Duration> next = shortest_live(e, now, [](const SensingSubscriber&) { return true; });
    PeriodChange out = PeriodChange::unchanged();
    if (!e.effective_period && next)
        out = PeriodChange::changed(*next);
    else if (e.effective_period && !next)
        out = PeriodChange::cleared();
    else if (e.effective_period && next && *e.effective_period != *next)
        out = PeriodChange::changed(*next);
    e.effective_period = next;
    return out;
}

void SensingTable::drop_count(const SensingSubscriber& sub) {
    auto it = counts_.find(sub);
    if (it == counts_.end()) return;
    if (--it->second == 0) counts_.erase(it);
}

std::pair<std::vector<SensingSubscriber>, PeriodChange> SensingTable::set_floor(const SensingStreamKey& key,
                                                                                Duration floor, Instant now) {
    auto it = streams_.find(key);
    if (it == streams_.end()) return {{}, PeriodChange::unchanged()};
    it->second.floor = floor;
    std::vector<SensingSubscriber> evicted;
    for (const auto& [sub, se] : it->second.subscribers)
        if (se.period < floor) evicted.push_back(sub);
    for (const auto& sub : evicted) {
        it->second.subscribers.erase(sub);
        drop_count(sub);
    }
    const PeriodChange change = recompute(key, now);
    if (it->second.subscribers.empty()) streams_.erase(it);
    return {std::move(evicted), change};
}

std::vector<std::pair<SensingStreamKey, PeriodChange>> SensingTable::withdraw_keys(std::vector<SensingStreamKey> keys,
                                                                                   const SensingSubscriber& sub,
                                                                                   Instant now) {
    std::vector<std::pair<SensingStreamKey, PeriodChange>> out;
    for (auto& key : keys) {
        auto it = streams_.find(key);
        if (it == streams_.end()) continue;
        if (it->second.subscribers.erase(sub) == 0) continue;
        drop_count(sub);
        const PeriodChange change = recompute(key, now);
        if (it->second.subscribers.empty()) streams_.erase(it);
        if (!change.is_unchanged()) out.emplace_back(std::move(key), change);
    }
    return out;
}

std::vector<std::pair<SensingStreamKey, PeriodChange>> SensingTable::withdraw_matching(const Id32& stream_id,
                                                                                       bool match_peer, uint64_t peer,
                                                                                       const SensingSubscriber& sub,
                                                                                       Instant now) {
    std::vector<SensingStreamKey> keys;
    for (const auto& [k, e] : streams_) {
        if (k.stream_id != stream_id || (match_peer && k.peer != peer)) continue;
        if (e.subscribers.contains(sub)) keys.push_back(k);
    }
    return withdraw_keys(std::move(keys), sub, now);
}

std::vector<std::pair<SensingStreamKey, PeriodChange>> SensingTable::withdraw_peer(uint64_t node, Instant now) {
    const SensingSubscriber sub = SensingSubscriber::remote(node);
    std::vector<SensingStreamKey> keys;
    for (const auto& [k, e] : streams_)
        if (e.subscribers.contains(sub)) keys.push_back(k);
    return withdraw_keys(std::move(keys), sub, now);
}

std::vector<SensingSubscriber> SensingTable::live_subscribers(const SensingStreamKey& key, Instant now) const {
    std::vector<SensingSubscriber> out;
    if (const StreamEntry* e = get(key))
        for (const auto& [sub, se] : e->subscribers)
            if (live(se, now)) out.push_back(sub);
    return out;
}

std::optional<Duration> SensingTable::local_period(const SensingStreamKey& key, Instant now) const {
    const StreamEntry* e = get(key);
    if (!e) return std::nullopt;
    return shortest_live(*e, now, [](const SensingSubscriber& s) { return s.kind == 0 || s.kind == 1; });
}

std::optional<Duration> SensingTable::live_period(const SensingStreamKey& key, Instant now) const {
    const StreamEntry* e = get(key);
    if (!e) return std::nullopt;
    return shortest_live(*e, now, [](const SensingSubscriber&) { return true; });
}

std::optional<SubscriberEntry> SensingTable::find_subscriber(const SensingStreamKey& key,
                                                             const SensingSubscriber& sub) const {
    const StreamEntry* e = get(key);
    if (!e) return std::nullopt;
    auto it = e->subscribers.find(sub);
    if (it == e->subscribers.end()) return std::nullopt;
    return it->second;
}

bool SensingTable::remove_stream(const SensingStreamKey& key) {
    auto it = streams_.find(key);
    if (it == streams_.end()) return false;
    for (const auto& [sub, se] : it->second.subscribers) drop_count(sub);
    streams_.erase(it);
    return true;
}

void SensingTable::clear_peer_floors(uint64_t node) {
    for (auto& [k, e] : streams_)
        if (k.peer == node) e.floor.reset();
}

}  // namespace qel::zere::sensing
