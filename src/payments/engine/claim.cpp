// The claim of a pay call (see engine.hpp and pay_detail.hpp).

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "payments/engine/pay_detail.hpp"
#include "payments/store/holder_life.hpp"

namespace qel::payments::engine::pay_detail {

namespace {

void housekeeping(EngineState& s, const EngineConfig& c, uint64_t now, bool& changed,
                  std::vector<UnmarkedRecord>& unmarked) {
    if (!c.quote_retention_ns) return;
    for (auto it = s.quotes.begin(); it != s.quotes.end();) {
        const QuoteRecord& q = it->second;
        const bool done = q.expires_at_ns && !q.frozen && q.billing && q.redeemed && !q.in_flight;
        if (!done || add_sat(add_sat(*q.expires_at_ns, *c.quote_retention_ns), c.expiry_grace_ns) > now) {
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
        auto con = s.consumed.find(q.payload_hash);
        if (con != s.consumed.end() && con->second == it->first) s.consumed.erase(con);
        it = s.quotes.erase(it);
        changed = true;
    }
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
