#include "zere/sensing/records.hpp"

#include <expected>

#include "zere/identity/entity_keypair.hpp"
#include "zere/identity/node_id.hpp"
#include "zere/sensing/peer_loss.hpp"
#include "zere/sensing/serve.hpp"

namespace qel::zere::sensing {

namespace {

size_t live_count(SensingPlane& plane, const SensingStreamKey& key, Instant now) {
    std::lock_guard lock(plane.table_lock);
    return plane.table.live_subscribers(key, now).size();
}

void count_one(std::atomic<uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

std::optional<DeliveryRecord> sensing_record_matches(const SensingStreamKey& key, const SensingRecord& r) {
    if (r.stream_name != key.name || r.stream_id != key.stream_id) return std::nullopt;
    return DeliveryRecord{key.name, key.stream_id, r.origin,   r.sample_mark,         r.declared_period,
                          r.extent, r.epoch,       r.sequence, attestation_digest(r), r.status};
}

void send_sensing_withdraw(SensingPlane& plane, const SensingStreamKey& key) {
    SensingMessage m;
    m.tag = SensingMessage::Tag::Withdraw;
    m.withdraw.interest_id = key.stream_id;
    m.withdraw.peer = key.peer;
    auto bytes = encode_message(m);
    if (!bytes) return;
    plane.emit(key.peer, kSensingMessageSubprotocol, kSensingMessageSubprotocol, std::move(*bytes));
}

void send_sample(SensingPlane& plane, const std::vector<DeliveryItem>& items, Instant now) {
    bool changed = false;
    for (const DeliveryItem& item : items) {
        const SensingStreamKey key = item.record.key();
        std::optional<SensingRecord> copy;
        {
            std::lock_guard lock(plane.store_lock);
            auto it = plane.store.records.find(key);
            if (it != plane.store.records.end() && it->second.epoch == item.record.epoch &&
                it->second.sequence == item.record.sequence)
                copy = it->second;
        }
        if (!copy) continue;  // removed, or superseded by a newer record with items of its own
        const uint64_t kind = item.subscriber.kind;
        if (kind == SensingSubscriber::kLocalHolder) continue;
        if (kind == SensingSubscriber::kRemote) {
            auto bytes = encode_record(*copy);
            if (!bytes) continue;
            plane.emit(item.subscriber.node, item.sourced ? kSensingRecordSubprotocol : kSensingRelayStreamId,
                       kSensingRecordSubprotocol, std::move(*bytes));
            continue;
        }
        if (kind > 1) continue;
        std::lock_guard lock(plane.store_lock);
        const ContinuityObservation obs{copy->declared_period, copy->extent, copy->epoch, copy->sample_mark,
                                        copy->sequence,        copy->status, item.sourced};
        changed |= plane.store.local_watch.advance(key, obs, copy->declared_period, plane.config.lapse_multiplier, now);
    }
    if (changed) plane.changed();
}

void handle_sensing_records(SensingPlane& plane, const SensingStreamKey& key, const SensingRecord& r,
                            std::span<const uint8_t> bytes, bool sourced, Instant now) {
    bool changed = false;
    bool release_relay = false;
    std::vector<uint64_t> forward;
    {
        std::lock_guard update(plane.update_lock);
        std::vector<std::pair<SensingSubscriber, Duration>> subs;
        {
            std::lock_guard lock(plane.table_lock);
            for (const auto& u : plane.table.live_subscribers(key, now))
                if (auto e = plane.table.find_subscriber(key, u)) subs.emplace_back(u, e->period);
        }
        std::optional<Duration> local;
        for (const auto& [u, p] : subs)
            if (u.kind <= 1 && (!local || p < *local)) local = p;

        std::lock_guard lock(plane.store_lock);
        bool stepped = false;
        for (const auto& [u, p] : subs) {
            auto [it, fresh] = plane.store.subscriptions.try_emplace({key, u});
            SubscriptionState& st = it->second;
            if (fresh) st.next_due = now;
            const bool due = now >= st.next_due;
            if (r.status == st.last_status && !due) {
                st.pending = true;
                continue;
            }
            st.last_status = r.status;
            st.last_delivered = std::pair(r.epoch, r.sequence);
            st.next_due = add_saturating(now, p);
            st.pending = false;
            if (u.kind == SensingSubscriber::kRemote) {
                forward.push_back(u.node);
            } else if (u.kind <= 1) {
                if (!stepped) {
                    const ContinuityObservation obs{r.declared_period, r.extent, r.epoch, r.sample_mark,
                                                    r.sequence,        r.status, sourced};
                    changed = plane.store.local_watch.advance(key, obs, local.value_or(p),
                                                              plane.config.lapse_multiplier, now);
                    stepped = true;
                }
            } else if (u.kind == SensingSubscriber::kLocalHolder) {
                release_relay = true;
            }
        }
    }
    if (changed) plane.changed();
    if (release_relay) {
        if (auto d = sensing_record_matches(key, r)) {
            std::vector<DeliveryItem> items;
            {
                std::lock_guard lock(plane.controller_lock);
                if (plane.controller) items = plane.controller->delivery().deliver(now, *d, sourced);
            }
            send_sample(plane, items, now);
        }
    }
    plane.counters.forwarded_records.fetch_add(forward.size(), std::memory_order_relaxed);
    const uint32_t sid = sourced ? kSensingRecordSubprotocol : kSensingRelayStreamId;
    for (uint64_t n : forward)
        plane.emit(n, sid, kSensingRecordSubprotocol, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

namespace {

// A record the checks let in: the record, its stream and the subscription awaited for it, if any.
struct Admitted {
    SensingRecord record;
    SensingStreamKey key;
    std::optional<SensingPlane::Expectation> expect;
};

// The checks of a received record, in order: its size, its encoding, a subscriber for it, its origin's
// signature, the awaited entity, its floor and its freshness. The outcome of the first that refuses it.
std::expected<Admitted, IntakeOutcome> admit_record(SensingPlane& plane, std::span<const uint8_t> event, Instant now) {
    auto& ct = plane.counters;
    if (event.size() > kSensingMaxEncoded) {
        count_one(ct.rejected_records);
        return std::unexpected(IntakeOutcome::TooLarge);
    }
    auto decoded = decode_record(event);
    if (!decoded) {
        count_one(ct.rejected_records);
        return std::unexpected(IntakeOutcome::Malformed);
    }
    const SensingRecord& r = *decoded;
    const SensingStreamKey key{r.stream_name, r.stream_id, r.origin};

    std::optional<SensingPlane::Expectation> expect;
    {
        std::lock_guard lock(plane.expectations_lock);
        auto it = plane.expectations.find({r.stream_name, r.stream_id});
        if (it != plane.expectations.end() && it->second.expiry > now) expect = it->second;
    }
    const size_t live = live_count(plane, key, now);
    if (live == 0 && !expect) return std::unexpected(IntakeOutcome::Unwanted);

    std::optional<Id32> entity = plane.entity_of(r.origin);
    if (!entity) return std::unexpected(IntakeOutcome::UnknownOrigin);
    const Id32 digest = attestation_digest(r);
    if (derive_node_id(*entity) != r.origin || !verify_ed25519(*entity, digest, r.signature)) {
        count_one(ct.rejected_records);
        return std::unexpected(IntakeOutcome::BadSignature);
    }
    if (expect && expect->entity != *entity) {
        count_one(ct.entity_mismatches);
        expect.reset();
        if (live == 0) return std::unexpected(IntakeOutcome::EntityMismatch);
    }
    if (r.kind.tag == 5 && (r.declared_period.is_zero() || r.declared_period > plane.config.max_lease)) {
        count_one(ct.rejected_records);
        return std::unexpected(IntakeOutcome::BadFloor);
    }
    DuplicateVerdict verdict;
    {
        std::lock_guard lock(plane.filter_lock);
        verdict = plane.filter.check(r.origin, r.stream_id, r.epoch, r.sequence, digest);
    }
    if (verdict == DuplicateVerdict::Conflict) {
        count_one(ct.rejected_records);
        return std::unexpected(IntakeOutcome::Conflict);
    }
    if (verdict != DuplicateVerdict::Fresh) {
        count_one(ct.duplicate_records);
        return std::unexpected(IntakeOutcome::Duplicate);
    }
    return Admitted{std::move(*decoded), key, expect};
}

// A record of a new epoch or a new mark of its origin closes what the origin's older records left
// (its floors, entries and delivery streams). False for a record older than its origin's mark.
bool step_origin_mark(SensingPlane& plane, const SensingRecord& r) {
    const auto mark = plane.compare_origin_mark(r.origin, r.epoch, r.sample_mark);
    if (mark == OriginMarkStep::Older) return false;
    if (mark == OriginMarkStep::NewEpoch || mark == OriginMarkStep::NewMark) {
        const uint8_t reason = mark == OriginMarkStep::NewEpoch ? 1 : 2;
        {
            std::lock_guard lock(plane.table_lock);
            plane.table.clear_peer_floors(r.origin);
        }
        {
            std::lock_guard lock(plane.controller_lock);
            if (plane.controller) plane.controller->delivery().table().clear_peer_floors(r.origin);
        }
        close_peer_sensing_entries(plane, r.origin, reason);
        std::lock_guard lock(plane.controller_lock);
        if (plane.controller) plane.controller->delivery().close_peer_streams(r.origin, reason);
    }
    return true;
}

// A sample (any kind but a floor): stored, its stream's continuity observed, handed to its subscribers.
IntakeOutcome intake_sample(SensingPlane& plane, const Admitted& admitted, std::span<const uint8_t> event,
                            bool sourced_on_arrival, Instant now) {
    const SensingRecord& r = admitted.record;
    const SensingStreamKey& key = admitted.key;
    const auto& expect = admitted.expect;
    Duration interval;
    {
        std::lock_guard lock(plane.table_lock);
        interval = plane.table.live_period(key, now).value_or(r.declared_period);
    }
    uint8_t state;
    {
        std::lock_guard lock(plane.store_lock);
        auto& records = plane.store.records;
        auto it = records.find(key);
        if (it == records.end() && records.size() >= ContinuityStore::kMaxRecords) return IntakeOutcome::StoreFull;
        if (it == records.end())
            records.emplace(key, r);
        else
            it->second = r;
        ContinuityState& st = plane.store.received.entry(key, now, interval, plane.config.lapse_multiplier);
        st.set_interval(interval);
        const ContinuityObservation obs{r.declared_period, r.extent, r.epoch,           r.sample_mark,
                                        r.sequence,        r.status, sourced_on_arrival};
        (void)st.observe(now, obs);
        state = st.state;
    }
    if (!expect || expect->expiry <= now) {
        if (live_count(plane, key, now) == 0) {
            std::lock_guard lock(plane.store_lock);
            plane.store.records.erase(key);
            plane.store.floor_records.erase(key);
            return IntakeOutcome::NoSubscriber;
        }
    }
    {
        std::lock_guard lock(plane.table_lock);
        if (StreamEntry* e = plane.table.get_mut(key)) e->state = state;
    }
    handle_sensing_records(plane, key, r, event, state == kSourced, now);
    if (expect) {
        bool changed;
        {
            std::lock_guard lock(plane.store_lock);
            const ContinuityObservation obs{r.declared_period, r.extent, r.epoch,          r.sample_mark,
                                            r.sequence,        r.status, state == kSourced};
            changed = plane.store.local_watch.advance(key, obs, expect->interval, plane.config.lapse_multiplier, now);
        }
        if (changed) plane.changed();
    }
    return IntakeOutcome::Handled;
}

// A producer's served floor: kept, the stream's table updated, the subscribers it displaced told.
IntakeOutcome intake_floor(SensingPlane& plane, const Admitted& admitted, std::span<const uint8_t> event, Instant now) {
    const SensingRecord& r = admitted.record;
    const SensingStreamKey& key = admitted.key;
    {
        std::lock_guard lock(plane.store_lock);
        auto& floors = plane.store.floor_records;
        if (floors.size() < ContinuityStore::kMaxRecords || floors.contains(key)) floors.insert_or_assign(key, r);
    }
    std::vector<SensingSubscriber> evicted;
    PeriodChange change;
    {
        std::lock_guard update(plane.update_lock);
        {
            std::lock_guard lock(plane.table_lock);
            std::tie(evicted, change) = plane.table.set_floor(key, r.declared_period, now);
        }
        plane.update_and_wake(key, now);
    }
    const std::vector<uint8_t> copy(event.begin(), event.end());
    for (const auto& u : evicted) {
        if (u.kind == SensingSubscriber::kLocalHolder) {
            relay_sensing_record(plane, key, r.declared_period, copy, now);
            break;
        }
    }
    for (const auto& u : evicted)
        if (u.kind == SensingSubscriber::kRemote)
            plane.emit(u.node, kSensingRecordSubprotocol, kSensingRecordSubprotocol, copy);
    if (change.is_cleared()) {
        bool gone;
        {
            std::lock_guard update(plane.update_lock);
            {
                std::lock_guard lock(plane.table_lock);
                gone = plane.table.live_subscribers(key, now).empty();
            }
            if (gone) {
                std::lock_guard lock(plane.store_lock);
                plane.store.records.erase(key);
            }
        }
        if (gone) {
            if (r.origin != plane.config.own_node) send_sensing_withdraw(plane, key);
            return IntakeOutcome::Floor;
        }
    }
    std::optional<Duration> period;
    {
        std::lock_guard lock(plane.table_lock);
        period = plane.table.live_period(key, now);
    }
    std::lock_guard lock(plane.store_lock);
    plane.store.received.apply_interval(key, period);
    return IntakeOutcome::Floor;
}

}  // namespace

IntakeOutcome intake_sensing_event(SensingPlane& plane, uint32_t packet_stream_id, std::span<const uint8_t> event,
                                   Instant now) {
    if (packet_stream_id != kSensingRecordSubprotocol && packet_stream_id != kSensingRelayStreamId) {
        count_one(plane.counters.rejected_records);
        return IntakeOutcome::BadStreamId;
    }
    auto admitted = admit_record(plane, event, now);
    if (!admitted) return admitted.error();
    if (!step_origin_mark(plane, admitted->record)) {
        count_one(plane.counters.stale_origin_records);
        return IntakeOutcome::StaleOrigin;
    }
    if (admitted->record.kind.tag != 5)
        return intake_sample(plane, *admitted, event, packet_stream_id == kSensingRecordSubprotocol, now);
    return intake_floor(plane, *admitted, event, now);
}

}  // namespace qel::zere::sensing
