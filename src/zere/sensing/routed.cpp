#include "zere/sensing/routed.hpp"

#include "zere/sensing/records.hpp"
#include "zere/sensing/serve.hpp"

namespace qel::zere::sensing {

std::optional<std::vector<uint8_t>> send_floor_record(SensingPlane& plane, SensingRecord record, uint64_t to) {
    if (!plane.config.keypair || record.origin != plane.config.own_node) return std::nullopt;
    auto bytes = sign_and_encode(*plane.config.keypair, record);
    if (!bytes) return std::nullopt;
    plane.emit(to, kSensingRecordSubprotocol, kSensingRecordSubprotocol, *bytes);
    return bytes;
}

std::optional<SensingMessage> forward_routed_interest(SensingPlane& plane, const RoutedInterestRequest& onward,
                                                      uint64_t wall_secs) {
    SensingMessage m;
    m.tag = SensingMessage::Tag::RoutedInterest;
    m.interest = make_interest_arm(onward.interest, onward.period, onward.lease);
    m.interest.target = onward.target;
    if (onward.org == 0) return m;
    if (!plane.authority) return std::nullopt;
    auto cert = own_org_certificate(*plane.authority, onward.owner, wall_secs);
    if (!cert) return std::nullopt;
    m.tag = SensingMessage::Tag::OrgRoutedInterest;
    m.interest.owner_cert = *cert;
    return m;
}

void handle_routed_interest(SensingPlane& plane, const RoutedInterestRequest& req, const OrgAdmission* admission,
                            uint64_t from, Instant now, uint64_t wall_secs) {
    const Duration max_lease = plane.config.max_lease;
    if (req.period.is_zero() || req.period > max_lease || req.lease.is_zero()) return;
    const Duration lease = std::min(req.lease, max_lease);
    const Id32 id = req.interest.digest();
    const SensingStreamKey key{req.interest.name, id, req.target};
    const SensingSubscriber from_sub = SensingSubscriber::remote(from);

    // The audience: a plain interest without an admission is filed under its owner root, which must be
    // this node's own (another root would let any peer make the node hold and forward streams for owners
    // it does not serve); an organisation-scoped one with a still-current admission under the
    // organisation's commitment. Anything else is refused.
    Id32 audience{};
    if (req.org == 0 && admission == nullptr) {
        if (req.owner != plane.config.owner_root) {
            plane.counters.identity_rejects.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        audience = req.owner;
    } else if (req.org == 1 && admission != nullptr && plane.authority &&
               org_admission_current(*plane.authority, *admission)) {
        audience = org_audience(req.owner);
    } else {
        plane.counters.audience_rejects.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    AdmitOutcome outcome;
    std::optional<Duration> floor;
    {
        std::lock_guard lock(plane.table_lock);
        outcome = plane.table.admit(key, from_sub, req.period, lease, audience, now);
        if (const StreamEntry* e = plane.table.get(key)) floor = e->floor;
    }
    if (outcome.kind == AdmitOutcome::Kind::LimitReached) {
        plane.counters.limit_rejects.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const bool at_target = req.target == plane.config.own_node;
    if (outcome.kind == AdmitOutcome::Kind::BelowFloor) {
        if (!at_target || !floor) return;
        plane.counters.floor_answers.fetch_add(1, std::memory_order_relaxed);
        std::optional<SensingRecord> record;
        {
            std::lock_guard lock(plane.producer_lock);
            if (!plane.producer) return;
            record = plane.producer->register_floor(req.interest, *floor, plane.sample_mark.load(), now);
        }
        plane.wake();
        (void)send_floor_record(plane, *record, from);
        return;
    }
    if (at_target) {
        const auto tag = req.interest.scope.tag;
        if (tag != SensingScope::Tag::Single && tag != SensingScope::Tag::U64Set) {
            plane.counters.target_admits.fetch_add(1, std::memory_order_relaxed);
            size_t remote = 0;
            {
                std::lock_guard lock(plane.table_lock);
                for (const auto& s : plane.table.live_subscribers(key, now))
                    if (s.kind == SensingSubscriber::kRemote) ++remote;
            }
            if (remote > 1) plane.counters.target_shared_admits.fetch_add(1, std::memory_order_relaxed);
        }
        serve_sensing_interest(plane, key, req.interest, from_sub, now);
        return;
    }
    if (outcome.change.is_cleared()) {
        send_sensing_withdraw(plane, key);
        return;
    }
    // Replay the last record once per previous hop.
    std::optional<SensingRecord> replay;
    {
        std::lock_guard lock(plane.store_lock);
        if (!plane.store.subscriptions.contains({key, from_sub})) {
            auto it = plane.store.records.find(key);
            if (it != plane.store.records.end()) {
                SubscriptionState st;
                st.last_delivered = std::pair(it->second.epoch, it->second.sequence);
                st.next_due = add_saturating(now, req.period);
                st.last_status = it->second.status;
                plane.store.subscriptions.emplace(std::pair(key, from_sub), st);
                replay = it->second;
            }
        }
    }
    if (replay) {
        if (auto bytes = encode_record(*replay))
            plane.emit(from, kSensingRelayStreamId, kSensingRecordSubprotocol, std::move(*bytes));
    }
    std::optional<Duration> g;
    {
        std::lock_guard lock(plane.table_lock);
        g = plane.table.live_period(key, now);
    }
    if (!g) return;
    {
        std::lock_guard lock(plane.store_lock);
        plane.store.received.apply_interval(key, g);
    }
    const auto mono_ns = now.as_nanos_saturating();
    if (!plane.gate.allow(req.target, id, forward_gap_ns(lease), mono_ns)) return;
    RoutedInterestRequest onward{req.target, *g, lease, req.interest, req.org, req.owner};
    auto m = forward_routed_interest(plane, onward, wall_secs);
    if (!m) return;
    if (auto ev = encode_message(*m))
        plane.emit(req.target, kSensingMessageSubprotocol, kSensingMessageSubprotocol, std::move(*ev));
}

}  // namespace qel::zere::sensing
