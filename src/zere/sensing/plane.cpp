#include "zere/sensing/plane.hpp"

#include <algorithm>

namespace qel::zere::sensing {

SensingPlane::SensingPlane(SensingPlaneConfig c) : config(std::move(c)), table(config.per_subscriber_limit) {
    controller.emplace(config.controller_limits, config.per_subscriber_limit, config.lapse_multiplier);
    if (config.producer_cap) {
        producer.emplace(config.own_node, config.producer_epoch, config.producer_min_period, *config.producer_cap);
    }
}

void SensingPlane::store_record(const SensingStreamKey& key, const SensingRecord& record) {
    std::lock_guard lock(store_lock);
    auto it = store.records.find(key);
    if (it != store.records.end()) {
        it->second = record;
        return;
    }
    if (store.records.size() >= ContinuityStore::kMaxRecords) return;
    store.records.emplace(key, record);
}

OriginMarkStep SensingPlane::compare_origin_mark(uint64_t origin, uint64_t epoch, uint64_t sample_mark) {
    std::lock_guard lock(store_lock);
    auto& marks = store.origin_marks;
    const uint64_t t = ++store.touch;
    auto it = marks.find(origin);
    if (it != marks.end()) {
        auto& m = it->second;
        const auto seen = std::pair(m.epoch, m.sample_mark);
        const auto now = std::pair(epoch, sample_mark);
        if (now < seen) return OriginMarkStep::Older;
        m.touched = t;
        if (now == seen) return OriginMarkStep::Equal;
        const bool new_epoch = epoch > m.epoch;
        m.epoch = epoch;
        m.sample_mark = sample_mark;
        return new_epoch ? OriginMarkStep::NewEpoch : OriginMarkStep::NewMark;
    }
    marks.emplace(origin, ContinuityStore::OriginMark{epoch, sample_mark, t});
    if (marks.size() > ContinuityStore::kMaxOriginMarks) {
        std::vector<std::pair<uint64_t, uint64_t>> by_touch;
        by_touch.reserve(marks.size());
        for (const auto& [o, m] : marks) by_touch.emplace_back(m.touched, o);
        const size_t n = marks.size() - ContinuityStore::kOriginMarksTrimTo;
        std::partial_sort(by_touch.begin(), by_touch.begin() + static_cast<std::ptrdiff_t>(n), by_touch.end());
        for (size_t i = 0; i < n; ++i) marks.erase(by_touch[i].second);
    }
    return OriginMarkStep::First;
}

void SensingPlane::release_stream_locally(const SensingStreamKey& key, Instant now) {
    std::lock_guard update(update_lock);
    bool live;
    {
        std::lock_guard lock(table_lock);
        live = !table.live_subscribers(key, now).empty();
    }
    if (live) return;
    std::lock_guard lock(store_lock);
    store.records.erase(key);
    store.floor_records.erase(key);
}

void SensingPlane::update_and_wake(const SensingStreamKey& key, Instant now) {
    std::optional<Duration> local;
    {
        std::lock_guard lock(table_lock);
        local = table.local_period(key, now);
    }
    bool wake = false;
    {
        std::lock_guard lock(store_lock);
        if (!local) {
            wake = store.local_watch.remove(key).has_value();
        } else if (ContinuityState* st = store.local_watch.find(key)) {
            const uint8_t before = st->effective_status();
            st->set_interval(*local);
            wake = st->effective_status() != before;
        }
    }
    if (wake) changed();
}

void SensingPlane::note_origin_entity(uint64_t node, const Id32& entity) {
    std::lock_guard lock(origin_entities_lock);
    const uint64_t t = ++origin_entities_clock;
    origin_entities.insert_or_assign(node, OriginEntity{entity, t});
    if (origin_entities.size() <= kMaxOriginEntities) return;
    std::vector<std::pair<uint64_t, uint64_t>> by_use;
    by_use.reserve(origin_entities.size());
    for (const auto& [n, e] : origin_entities) by_use.emplace_back(e.used, n);
    const size_t drop = origin_entities.size() - kOriginEntitiesTrimTo;
    std::partial_sort(by_use.begin(), by_use.begin() + static_cast<std::ptrdiff_t>(drop), by_use.end());
    for (size_t i = 0; i < drop; ++i) origin_entities.erase(by_use[i].second);
}

std::optional<Id32> SensingPlane::origin_entity(uint64_t node) {
    std::lock_guard lock(origin_entities_lock);
    auto it = origin_entities.find(node);
    if (it == origin_entities.end()) return std::nullopt;
    it->second.used = ++origin_entities_clock;
    return it->second.entity;
}

std::optional<Id32> SensingPlane::entity_of(uint64_t node) {
    // The node's own records come back to it when it requested its own stream through a peer.
    if (node == config.own_node && config.keypair) return config.keypair->entity_id();
    if (peer_entity)
        if (auto e = peer_entity(node)) return e;
    return origin_entity(node);
}

std::optional<std::vector<uint8_t>> sign_and_encode(const EntityKeypair& keypair, SensingRecord& record) {
    if (keypair.is_read_only()) return std::nullopt;
    const Id32 digest = attestation_digest(record);
    auto sig = keypair.try_sign(digest);
    if (!sig) return std::nullopt;
    record.signature = *sig;
    auto bytes = encode_record(record);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace qel::zere::sensing
