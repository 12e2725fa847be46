#include "zere/sensing/controller.hpp"

#include <algorithm>

#include "crypto/blake3.hpp"

namespace qel::zere::sensing {

Id32 org_audience_key(const Id32& org_root) {
    return crypto::blake3_derive_key("ann.zxjtzqa.jbo-pasylavd.q0", org_root);
}

bool next_eligible(const ProducerCandidate& c, const SensingScope& scope, const Id32& audience_root) {
    if (c.eligible != 1 || !c.reachable) return false;
    switch (scope.tag) {
        case SensingScope::Tag::Unscoped:
        case SensingScope::Tag::Single: return true;
        case SensingScope::Tag::U64Set: return std::find(scope.set.begin(), scope.set.end(), c.node) != scope.set.end();
        case SensingScope::Tag::Key:
            return std::find(c.entity_ids.begin(), c.entity_ids.end(), scope.key) != c.entity_ids.end();
        case SensingScope::Tag::Pairs:
            if (scope.pairs.empty()) return true;
            if (c.scoped_tags.empty()) return false;
            for (const auto& [k, v] : scope.pairs) {
                const bool found = std::any_of(c.scoped_tags.begin(), c.scoped_tags.end(), [&](const ScopedTag& t) {
                    return t.key == k && t.value == v && t.scope == audience_root;
                });
                if (!found) return false;
            }
            return true;
    }
    return false;
}

SensingController::SensingController(SensingControllerLimits limits, uint64_t per_subscriber_limit,
                                     uint32_t lapse_multiplier)
    : limits_(limits), delivery_(per_subscriber_limit, lapse_multiplier) {}

const InterestEntry* SensingController::find(const std::string& name, const Id32& interest_id) const {
    auto it = interests_.find(Key{name, interest_id});
    return it == interests_.end() ? nullptr : &it->second;
}

Result<ProducerSelection, SensingInterestError> SensingController::select_producers(
    const SensingScope& scope, uint16_t kind_tag, uint16_t kind_count, const std::vector<ProducerCandidate>& candidates,
    const Id32& audience_root) const {
    using K = SensingInterestError::Kind;
    if (scope.tag == SensingScope::Tag::Single) return ProducerSelection{{scope.single}, {}};
    std::vector<const ProducerCandidate*> kept;
    for (const auto& c : candidates)
        if (next_eligible(c, scope, audience_root)) kept.push_back(&c);
    // Stable by RTT; equal RTTs keep candidate order.
    if (kept.size() <= 20) {
        for (size_t i = 1; i < kept.size(); ++i)
            for (size_t j = i; j > 0 && kept[j]->rtt < kept[j - 1]->rtt; --j) std::swap(kept[j], kept[j - 1]);
    } else {
        std::stable_sort(kept.begin(), kept.end(), [](auto* a, auto* b) { return a->rtt < b->rtt; });
    }
    const uint64_t n = kept.size();
    uint64_t c = 0;
    switch (kind_tag) {
        case 0: c = limits_.default_producers; break;
        case 1:
            c = std::min<uint64_t>(std::max<uint64_t>(kind_count, limits_.default_producers), limits_.max_producers);
            break;
        case 2:
            if (n > limits_.max_all_producers)
                return std::unexpected(SensingInterestError{K::TooManyCandidates, n, limits_.max_all_producers});
            c = n;
            break;
        default:
            if (kind_count > limits_.max_producers)
                return std::unexpected(SensingInterestError{K::CountAboveMaximum, kind_count, limits_.max_producers});
            c = std::min<uint64_t>(std::max<uint64_t>(kind_count, limits_.default_producers), limits_.max_producers);
            break;
    }
    ProducerSelection sel;
    const uint64_t p = std::min(c, n);
    for (uint64_t i = 0; i < p; ++i) sel.primaries.push_back(kept[i]->node);
    if (limits_.backup_producers != 0 && p < n) {
        const uint64_t b = std::min(limits_.backup_producers, n - p);
        for (uint64_t i = p; i < p + b; ++i) sel.backups.push_back(kept[i]->node);
    }
    return sel;
}

size_t SensingController::prune_unused(Instant now) {
    return boost::unordered::erase_if(interests_, [&](const auto& kv) {
        const InterestEntry& e = kv.second;
        return std::none_of(e.primaries.begin(), e.primaries.end(), [&](uint64_t p) {
            return delivery_.table().live_period(SensingStreamKey{kv.first.first, kv.first.second, p}, now).has_value();
        });
    });
}

Result<InterestRegistration, SensingInterestError> SensingController::register_interest(
    const SensingInterest& interest, uint64_t requester, Duration requested_interval, Duration lease,
    const std::vector<ProducerCandidate>& candidates, Instant now) {
    using K = SensingInterestError::Kind;
    const Id32 id = interest.digest();
    const Key key{interest.name, id};
    InterestRegistration out;
    out.name = interest.name;
    out.interest_id = id;
    auto it = interests_.find(key);
    if (it != interests_.end()) {
        if (it->second.org != 0 || it->second.audience_root != interest.owner_root)
            return std::unexpected(SensingInterestError{K::InterestConflict});
        out.created = 0;
    } else {
        if (interests_.size() >= limits_.max_interests) prune_unused(now);
        if (interests_.size() >= limits_.max_interests)
            return std::unexpected(SensingInterestError{K::TableFull, interests_.size(), limits_.max_interests});
        auto sel =
            select_producers(interest.scope, interest.kind.tag, interest.kind.value, candidates, interest.owner_root);
        if (!sel) return std::unexpected(sel.error());
        it = interests_
                 .insert_or_assign(key,
                                   InterestEntry{requester, requested_interval, lease, interest, 0, interest.owner_root,
                                                 std::move(sel->primaries), std::move(sel->backups)})
                 .first;
        out.created = 1;
    }
    const InterestEntry& e = it->second;
    out.primaries = e.primaries;
    for (uint64_t p : e.primaries) {
        auto r = delivery_.subscribe(SensingStreamKey{interest.name, id, p}, SensingSubscriber::remote(requester),
                                     requested_interval, lease, e.audience_root, now);
        if (auto* ok = std::get_if<std::optional<DeliveryItem>>(&r)) {
            out.accepted.push_back(p);
            if (*ok) out.replays.push_back(std::move(**ok));
        }
    }
    if (!out.accepted.empty()) return out;
    const bool any_live = std::any_of(e.primaries.begin(), e.primaries.end(), [&](uint64_t p) {
        return delivery_.table().live_period(SensingStreamKey{interest.name, id, p}, now).has_value();
    });
    if (!any_live) interests_.erase(it);
    return std::unexpected(SensingInterestError{K::NoProducerAccepted});
}

void SensingController::take_out(const SensingStreamKey& key) {
    delivery_.table().remove_stream(key);
    delivery_.remove_stream(key);
}

ReplanOutcome SensingController::replan_stream(const std::string& name,
                                               const std::vector<ProducerCandidate>& candidates, Instant now) {
    ReplanOutcome out;
    std::vector<Key> keys;
    for (const auto& [k, e] : interests_)
        if (k.first == name) keys.push_back(k);
    for (const Key& k : keys) {
        auto it = interests_.find(k);
        if (it == interests_.end()) continue;
        InterestEntry& e = it->second;
        const Id32 audience = e.org == 1 ? org_audience_key(e.audience_root) : e.audience_root;
        auto sel = select_producers(e.interest.scope, e.interest.kind.tag, e.interest.kind.value, candidates, audience);
        if (!sel) continue;
        std::vector<uint64_t> new_set = sel->primaries;
        new_set.insert(new_set.end(), sel->backups.begin(), sel->backups.end());
        auto in = [](const std::vector<uint64_t>& v, uint64_t x) {
            return std::find(v.begin(), v.end(), x) != v.end();
        };

        struct Demand {
            SensingSubscriber sub;
            Duration period;
            Duration lease;
        };
        std::vector<Demand> demand;
        for (uint64_t p : e.primaries) {
            const SensingStreamKey sk{name, k.second, p};
            const StreamEntry* se = delivery_.table().get(sk);
            if (!se) continue;
            for (const auto& [sub, entry] : se->subscribers) {
                if (entry.deadline <= now) continue;
                auto d = std::find_if(demand.begin(), demand.end(), [&](const Demand& x) { return x.sub == sub; });
                if (d == demand.end()) {
                    demand.push_back({sub, entry.period, entry.lease});
                } else {
                    d->period = std::min(d->period, entry.period);
                    d->lease = std::max(d->lease, entry.lease);
                }
            }
        }

        std::vector<uint64_t> kept;
        for (uint64_t p : e.primaries) {
            if (in(new_set, p)) {
                kept.push_back(p);
            } else {
                const SensingStreamKey sk{name, k.second, p};
                take_out(sk);
                out.withdrawn.push_back(sk);
            }
        }
        for (uint64_t n : sel->primaries) {
            if (kept.size() >= sel->primaries.size()) break;
            if (in(kept, n)) continue;
            const SensingStreamKey sk{name, k.second, n};
            for (const auto& d : demand) (void)delivery_.subscribe(sk, d.sub, d.period, d.lease, audience, now);
            if (delivery_.table().live_period(sk, now)) {
                kept.push_back(n);
                out.upstream.push_back(UpstreamRegistration{e.interest, sk});
            } else {
                take_out(sk);
            }
        }
        if (!kept.empty()) {
            for (const auto& d : demand) {
                const bool holds = std::any_of(kept.begin(), kept.end(), [&](uint64_t p) {
                    return delivery_.table().find_subscriber(SensingStreamKey{name, k.second, p}, d.sub).has_value();
                });
                if (holds) continue;
                for (uint64_t p : kept)
                    (void)delivery_.subscribe(SensingStreamKey{name, k.second, p}, d.sub, d.period, d.lease, audience,
                                              now);
            }
        }
        std::vector<uint64_t> remaining;
        for (uint64_t b : sel->backups)
            if (!in(kept, b)) remaining.push_back(b);
        if (!kept.empty()) {
            if (kept != e.primaries || remaining != e.backups) out.changed = 1;
            e.primaries = std::move(kept);
            e.backups = std::move(remaining);
        } else {
            interests_.erase(it);
            out.changed = 1;
        }
    }
    return out;
}

Result<SensingInterest, SensingInterestError> check_sensing_interest(const SensingMessage& m, uint64_t sender,
                                                                     const Id32& sender_entity,
                                                                     const Id32& sensing_owner_root,
                                                                     InterestCounters counters) {
    using K = SensingInterestError::Kind;
    if (m.tag != SensingMessage::Tag::Interest) return std::unexpected(SensingInterestError{K::Malformed});
    if (m.interest.subscriber != sender) {
        counters.identity_rejects.fetch_add(1, std::memory_order_relaxed);
        counters.digest_mismatches.fetch_add(1, std::memory_order_relaxed);
        return std::unexpected(SensingInterestError{K::OriginMismatch, m.interest.subscriber, sender});
    }
    auto interest = check_constraints(m, ConstraintCounters{counters.constraint_rejects, counters.digest_mismatches});
    if (!interest) {
        const auto code = interest.error().code;
        const uint64_t c = static_cast<uint64_t>(code);
        if (code == ConstraintCheckCode::NotAnInterest)
            return std::unexpected(SensingInterestError{K::Malformed, c, interest.error().detail});
        if (code == ConstraintCheckCode::InterestIdMismatch)
            return std::unexpected(SensingInterestError{K::InterestIdInvalid, c, interest.error().detail});
        return std::unexpected(SensingInterestError{K::ConstraintsInvalid, c, interest.error().detail});
    }
    if (m.interest.owner_root != sender_entity) {
        counters.identity_rejects.fetch_add(1, std::memory_order_relaxed);
        counters.digest_mismatches.fetch_add(1, std::memory_order_relaxed);
        return std::unexpected(SensingInterestError{K::IdentityMismatch, 0});
    }
    if (sender_entity != sensing_owner_root) {
        counters.identity_rejects.fetch_add(1, std::memory_order_relaxed);
        return std::unexpected(SensingInterestError{K::IdentityMismatch, 1});
    }
    if (interest->owner_root != sender_entity) {
        counters.identity_rejects.fetch_add(1, std::memory_order_relaxed);
        return std::unexpected(SensingInterestError{K::IdentityMismatch, 2});
    }
    return std::move(*interest);
}

Result<InterestRegistration, SensingInterestError> handle_sensing_interest(
    SensingController& controller, const SensingMessage& m, uint64_t sender, const Id32& sender_entity,
    const Id32& sensing_owner_root, InterestCounters counters, const std::vector<ProducerCandidate>& candidates,
    Instant now) {
    using K = SensingInterestError::Kind;
    auto interest = check_sensing_interest(m, sender, sender_entity, sensing_owner_root, counters);
    if (!interest) return std::unexpected(interest.error());
    const Duration lease = std::min(m.interest.lease, controller.limits().max_interest_lease);
    auto r = controller.register_interest(*interest, sender, m.interest.period, lease, candidates, now);
    if (!r && r.error().kind == K::InterestConflict) counters.digest_mismatches.fetch_add(1, std::memory_order_relaxed);
    return r;
}

}  // namespace qel::zere::sensing
