#include "zere/sensing/arms.hpp"

#include "zere/sensing/peer_loss.hpp"
#include "zere/sensing/records.hpp"
#include "zere/sensing/routed.hpp"
#include "zere/sensing/serve.hpp"

namespace qel::zere::sensing {

namespace {

void interest_arm(SensingPlane& plane, uint64_t sender, const SensingMessage& m, Instant now) {
    const Duration max_lease = plane.config.max_lease;
    const InterestArm& a = m.interest;
    if (a.period.is_zero() || a.period > max_lease || a.lease.is_zero()) return;
    auto& ct = plane.counters;
    const Id32 entity = plane.peer_entity ? plane.peer_entity(sender).value_or(Id32{}) : Id32{};
    // Who sent it and whether it may be registered at all is settled first: the producer candidates
    // come from a scan of the capability index, which no refused interest may cost.
    const InterestCounters checks{ct.constraint_rejects, ct.digest_mismatches, ct.identity_rejects};
    if (!check_sensing_interest(m, sender, entity, plane.config.owner_root, checks)) return;
    {
        std::lock_guard lock(plane.controller_lock);
        if (!plane.controller) return;
    }
    const auto candidates = plane.candidates ? plane.candidates(a.name) : std::vector<ProducerCandidate>{};
    InterestRegistration reg;
    {
        std::lock_guard lock(plane.controller_lock);
        if (!plane.controller) return;
        auto r = handle_sensing_interest(
            *plane.controller, m, sender, entity, plane.config.owner_root,
            InterestCounters{ct.constraint_rejects, ct.digest_mismatches, ct.identity_rejects}, candidates, now);
        if (!r) return;
        reg = std::move(*r);
    }
    send_sample(plane, reg.replays, now);
    auto interest = check_constraints(m, ConstraintCounters{ct.constraint_rejects, ct.digest_mismatches});
    if (!interest) return;
    const Duration lease = std::min(a.lease, max_lease);
    const uint32_t gap = forward_gap_ns(lease);
    const Id32 id = interest->digest();
    for (uint64_t p : reg.accepted) {
        const SensingStreamKey key{interest->name, id, p};
        AdmitOutcome admitted;
        std::optional<Duration> live;
        {
            std::lock_guard lock(plane.table_lock);
            admitted = plane.table.admit(key, kHolder, a.period, lease, plane.config.owner_root, now);
            live = plane.table.live_period(key, now);
        }
        if (!admitted.admitted()) continue;
        {
            std::lock_guard lock(plane.store_lock);
            plane.store.received.apply_interval(key, live);
        }
        if (p == plane.config.own_node) {
            serve_sensing_interest(plane, key, *interest, kHolder, now);
            continue;
        }
        if (!live || !plane.gate.allow(p, id, gap, now.as_nanos_saturating())) continue;
        std::optional<SensingInterest> held;
        {
            std::lock_guard lock(plane.controller_lock);
            if (plane.controller)
                if (const InterestEntry* e = plane.controller->find(interest->name, id)) held = e->interest;
        }
        if (!held) continue;
        if (auto ev = routed_interest_event(p, *held, *live, lease))
            plane.emit(p, kSensingMessageSubprotocol, kSensingMessageSubprotocol, std::move(*ev));
    }
}

void withdraw_arm(SensingPlane& plane, uint64_t sender, const WithdrawArm& w, Instant now) {
    bool present = false;
    uint64_t stamp = 0;
    {
        std::lock_guard lock(plane.producer_lock);
        if (plane.producer) {
            present = true;
            stamp = plane.producer->stamp();
        }
    }
    const SensingSubscriber sub = SensingSubscriber::remote(sender);
    std::vector<std::pair<SensingStreamKey, PeriodChange>> changes;
    {
        std::lock_guard lock(plane.table_lock);
        changes = plane.table.withdraw_matching(w.interest_id, w.peer.has_value(), w.peer.value_or(0), sub, now);
    }
    for (const auto& [k, c] : changes) release_sensing_stream(plane, k, c, present, stamp, now);
    // A requester that withdraws leaves the streams this node holds for it too.
    forget_requester(plane, now, [&](SensingTable& t) {
        return t.withdraw_matching(w.interest_id, w.peer.has_value(), w.peer.value_or(0), sub, now);
    });
}

}  // namespace

void handle_sensing_message(SensingPlane& plane, uint64_t sender, std::span<const uint8_t> event, Instant now,
                            uint64_t wall_secs) {
    if (plane.penalty_active && plane.penalty_active(sender)) {
        plane.counters.penalised_messages.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (event.size() > kSensingMaxEncoded) {
        plane.counters.oversized_messages.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    auto m = decode_message(event);
    if (!m) return;
    switch (m->tag) {
        case SensingMessage::Tag::Interest: interest_arm(plane, sender, *m, now); return;
        case SensingMessage::Tag::Withdraw: withdraw_arm(plane, sender, m->withdraw, now); return;
        case SensingMessage::Tag::RoutedInterest: {
            auto& ct = plane.counters;
            auto interest = check_constraints(*m, ConstraintCounters{ct.constraint_rejects, ct.digest_mismatches});
            if (!interest) return;
            RoutedInterestRequest req{m->interest.target,  m->interest.period, m->interest.lease, *interest, 0,
                                      interest->owner_root};
            handle_routed_interest(plane, req, nullptr, sender, now, wall_secs);
            return;
        }
        case SensingMessage::Tag::OrgRoutedInterest: {
            auto& ct = plane.counters;
            auto interest = check_constraints(*m, ConstraintCounters{ct.constraint_rejects, ct.digest_mismatches});
            if (!interest) return;
            // The carried certificate must prove that the sending peer belongs to the organisation.
            OrgCheck check;
            if (plane.authority)
                check = check_org_certificate(*plane.authority, plane.entity_of(sender), m->interest.owner_cert,
                                              wall_secs, plane.grant_audiences.get());
            if (!check.admission) {
                ct.org_check_rejects.fetch_add(1, std::memory_order_relaxed);
                if (check.refusal == OrgCheckRefusal::ForeignOrg)
                    ct.foreign_org_rejects.fetch_add(1, std::memory_order_relaxed);
                if (plane.record_strike) plane.record_strike(sender);
                return;
            }
            if (plane.clear_strikes) plane.clear_strikes(sender);
            RoutedInterestRequest req{m->interest.target, m->interest.period, m->interest.lease, *interest, 1,
                                      check.org};
            handle_routed_interest(plane, req, &*check.admission, sender, now, wall_secs);
            return;
        }
        case SensingMessage::Tag::OrgInterest: return;
    }
}

void SensingMessageArm::handle(const node::InboundEvent& event) {
    if (event.from_node == 0) return;
    handle_sensing_message(*plane_, event.from_node, event.bytes, instant_from_nanos(clock_->monotonic_ns()),
                           clock_->wall_secs());
}

void SensingRecordArm::handle(const node::InboundEvent& event) {
    if (event.from_node == 0) return;
    const uint32_t sid = event.stream_id > UINT32_MAX ? 0 : static_cast<uint32_t>(event.stream_id);
    (void)intake_sensing_event(*plane_, sid, event.bytes, instant_from_nanos(clock_->monotonic_ns()));
}

}  // namespace qel::zere::sensing
