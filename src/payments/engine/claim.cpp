// The claim of a pay call (see engine.hpp and pay_detail.hpp).

#include <algorithm>
#include <functional>
#include <set>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "payments/engine/pay_detail.hpp"
#include "payments/store/holder_life.hpp"

namespace qel::payments::engine::pay_detail {

namespace {

// The consumed and transaction entries of dropped records: their quotes can no longer be presented,
// and the facilitator refuses a payment or a settlement used before.
void forget_entries(EngineState& s, const std::set<std::string>& gone) {
    for (auto it = s.consumed.begin(); it != s.consumed.end();)
        it = gone.contains(it->second) ? s.consumed.erase(it) : std::next(it);
    for (auto it = s.consumed_transactions.begin(); it != s.consumed_transactions.end();)
        it = gone.contains(it->second) ? s.consumed_transactions.erase(it) : std::next(it);
}

// What a served quote keeps once done (billed, its line written, redeemed, nothing running on it):
// the `kept_served_quotes` most recently billed keep their billing event (a re-presentation is answered
// from it), the older ones are compacted to a tombstone that refuses a second payment on its quote; a
// tombstone goes when its quote can no longer be presented, a kept record once its retention has passed.
bool done(const QuoteRecord& q) {
    return q.expires_at_ns && !q.frozen && q.billing && q.billing_published && q.redeemed && !q.in_flight &&
           !q.serving_owner;
}

// A done record needs none of what led to its billing: the requirements and payload it was paid
// with and its verification events (the billing event holds the digest of the last one, and the log
// holds the event).
void drop_settlement_detail(QuoteRecord& q, bool& changed) {
    if (q.requirements_b64.empty() && q.payload_b64.empty() && q.chain.empty()) return;
    q.requirements_b64.clear();
    q.payload_b64.clear();
    q.chain.clear();
    changed = true;
}

// The tombstone of a done record: who paid (the binding is checked against it) for which capability
// (the tool a presentation names must match) with which payment (its consumed entry refuses that
// payment on another quote), until when (it goes once the quote can no longer be presented), and the
// served and redeemed marks. The paid-tool gate decides a second presentation on these alone, as it
// would on the whole record: a payer whose answer was lost is answered, never sent to pay again.
void to_tombstone(QuoteRecord& q) {
    q.idempotency_key.clear();
    q.requirements_b64.clear();
    q.payload_b64.clear();
    q.chain.clear();
    q.billing.reset();
    q.billing_log_offset.reset();
    q.settle_started_ns.reset();
    q.settle_unknown_until_ns.reset();
    q.served = true;
    q.redeemed = true;
    q.billing_published = true;
}

void housekeeping(EngineState& s, const EngineConfig& c, uint64_t now, bool& changed,
                  std::vector<UnmarkedRecord>& unmarked) {
    if (!c.quote_retention_ns) return;
    std::set<std::string> gone;  // records dropped: their consumed and transaction entries go too
    std::vector<std::pair<uint64_t, std::string>> kept;  // done records keeping their event: (billed at, id)
    for (auto it = s.quotes.begin(); it != s.quotes.end();) {
        QuoteRecord& q = it->second;
        const bool presentable = q.expires_at_ns && add_sat(*q.expires_at_ns, c.expiry_grace_ns) > now;
        if (q.is_tombstone()) {
            if (presentable) {
                ++it;
                continue;
            }
            gone.insert(it->first);
            it = s.quotes.erase(it);
            changed = true;
            continue;
        }
        if (done(q)) drop_settlement_detail(q, changed);
        const bool finished = q.expires_at_ns && !q.frozen && q.billing && q.redeemed && !q.in_flight;
        if (!finished || add_sat(add_sat(*q.expires_at_ns, *c.quote_retention_ns), c.expiry_grace_ns) > now) {
            if (done(q)) kept.emplace_back(q.billing->occurred_at_ns, it->first);
            ++it;
            continue;
        }
        if (!q.billing_published) {
            // Its line may be missing (a stop between its booking and the line): kept until it is seen.
            if (unmarked.size() < kUnmarkedPerClaim)
                unmarked.push_back({it->first, *q.billing, q.billing_log_offset.value_or(0)});
            ++it;
            continue;
        }
        gone.insert(it->first);
        it = s.quotes.erase(it);
        changed = true;
    }
    if (kept.size() > c.kept_served_quotes) {
        // The most recently billed stay whole; the rest become tombstones, or go when past presenting.
        std::sort(kept.begin(), kept.end(), std::greater<>());
        for (std::size_t i = c.kept_served_quotes; i < kept.size(); ++i) {
            auto it = s.quotes.find(kept[i].second);
            if (add_sat(*it->second.expires_at_ns, c.expiry_grace_ns) > now) {
                to_tombstone(it->second);
            } else {
                gone.insert(it->first);
                s.quotes.erase(it);
            }
            changed = true;
        }
    }
    if (!gone.empty()) forget_entries(s, gone);
}

// The record is this claim's attempt from now on.
void take_flight(QuoteRecord& r, const ClaimInput& in) {
    r.in_flight = true;
    r.in_flight_since_ns = in.now_ns;
    if (in.life) r.in_flight_owner = *in.life;
}

// An attempt in flight that may still answer: its holder lives and its stale window has not passed.
bool flight_fresh(const QuoteRecord& r, const ClaimInput& in) {
    if (!r.in_flight || !r.in_flight_since_ns) return false;
    if (r.in_flight_owner && !holder_is_live(*r.in_flight_owner)) return false;
    const uint64_t age = in.now_ns > *r.in_flight_since_ns ? in.now_ns - *r.in_flight_since_ns : 0;
    return age < in.config->in_flight_stale_ns;
}

void rebind(EngineState& s, QuoteRecord& r, const std::string& qid, const ClaimInput& in) {
    s.consumed.erase(r.payload_hash);
    r.payload_hash = *in.key;
    r.payload_b64 = base64_encode(*in.payload_raw);
    s.consumed[*in.key] = qid;
    take_flight(r, in);
}

ClaimResult decide(EngineState& s, bool& changed, const ClaimInput& in);

}  // namespace

ClaimResult claim_step(EngineState& s, bool& changed, const ClaimInput& in) {
    std::vector<UnmarkedRecord> unmarked;
    housekeeping(s, *in.config, in.now_ns, changed, unmarked);
    ClaimResult out = decide(s, changed, in);
    out.unmarked = std::move(unmarked);
    return out;
}

void PublishedMarks::add(std::string quote_id, std::string billing_event_id) {
    const std::lock_guard lock(mu_);
    pending_.insert_or_assign(std::move(quote_id), std::move(billing_event_id));
}

std::vector<std::pair<std::string, std::string>> PublishedMarks::apply(EngineState& s) {
    std::vector<std::pair<std::string, std::string>> laid;
    const std::lock_guard lock(mu_);
    for (auto m = pending_.begin(); m != pending_.end();) {
        auto it = s.quotes.find(m->first);
        QuoteRecord* r = it == s.quotes.end() ? nullptr : &it->second;
        if (!r || !r->billing || r->billing->billing_event_id != m->second || r->billing_published) {
            m = pending_.erase(m);
            continue;
        }
        r->billing_published = true;
        r->billing_log_offset.reset();
        laid.emplace_back(m->first, m->second);
        ++m;
    }
    return laid;
}

void PublishedMarks::saved(const std::vector<std::pair<std::string, std::string>>& laid) {
    const std::lock_guard lock(mu_);
    for (const auto& [qid, id] : laid) {
        auto m = pending_.find(qid);
        if (m != pending_.end() && m->second == id) pending_.erase(m);
    }
}

namespace {

ClaimResult decide(EngineState& s, bool& changed, const ClaimInput& in) {
    const std::string& qid = in.quote->quote_id;
    const std::string& key = *in.key;
    auto con = s.consumed.find(key);
    const bool elsewhere = con != s.consumed.end() && con->second != qid;
    auto it = s.quotes.find(qid);
    if (it == s.quotes.end()) {
        if (elsewhere) return {ClaimKind::ConsumedElsewhere};
        QuoteRecord r;
        r.idempotency_key = billing::derive_idempotency_key(in.quote->caller, in.config->provider->entity_id(),
                                                            in.quote->capability, qid);
        r.payload_hash = key;
        r.capability = in.quote->capability;
        r.caller_hex = hex_encode(in.quote->caller);
        r.requirements_b64 = base64_encode(in.quote->requirements.raw);
        r.payload_b64 = base64_encode(*in.payload_raw);
        r.expires_at_ns = in.quote->expires_at_ns;
        take_flight(r, in);
        s.quotes.emplace(qid, std::move(r));
        s.consumed[key] = qid;
        changed = true;
        return {ClaimKind::Proceed};
    }
    QuoteRecord& r = it->second;
    if (r.frozen) return {ClaimKind::Frozen, false, {}, false, {}, *r.frozen};
    if (r.is_tombstone()) return {ClaimKind::Redeemed};
    if (r.billing) {
        if (r.payload_hash != key) return {ClaimKind::DifferentPayment};
        return {ClaimKind::AlreadyBilled,        false, r.billing, r.billing_published, best_tier(r.chain), {},
                r.billing_log_offset.value_or(0)};
    }
    if (!r.chain.empty()) return {r.payload_hash == key ? ClaimKind::Reverify : ClaimKind::DifferentPayment};
    const bool fresh = flight_fresh(r, in);
    if (r.settle_started_ns) {
        // A settle was asked and never booked: only this payment may finish it, and only by settling.
        if (r.payload_hash != key) return {ClaimKind::DifferentPayment};
        // An attempt in flight is waited for no longer than the authorization is valid: no settle it
        // asked can complete after that.
        if (fresh && !(in.valid_before_ns && in.now_ns >= *in.valid_before_ns)) return {ClaimKind::InFlight};
        if (r.settle_unknown_until_ns && in.now_ns < *r.settle_unknown_until_ns) {
            // Not settled again before validBefore; the chain, when one is named, is asked by one
            // attempt at a time.
            if (!in.config->chain) return {ClaimKind::SettleUnknown};
            take_flight(r, in);
            changed = true;
            return {ClaimKind::SettleUnknown};
        }
        take_flight(r, in);
        changed = true;
        return {ClaimKind::Proceed, true};
    }
    if (fresh) return {ClaimKind::InFlight};
    changed = true;
    if (r.payload_hash == key) {
        take_flight(r, in);
        return {ClaimKind::Proceed};
    }
    if (elsewhere) {
        changed = false;
        return {ClaimKind::ConsumedElsewhere};
    }
    rebind(s, r, qid, in);
    return {ClaimKind::Proceed};
}

}  // namespace

}  // namespace qel::payments::engine::pay_detail
