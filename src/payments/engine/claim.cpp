// The claim of a pay call (see engine.hpp and pay_detail.hpp).

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "payments/engine/pay_detail.hpp"

namespace qel::payments::engine::pay_detail {

namespace {

void housekeeping(EngineState& s, const EngineConfig& c, uint64_t now, bool& changed) {
    if (!c.quote_retention_ns) return;
    for (auto it = s.quotes.begin(); it != s.quotes.end();) {
        const QuoteRecord& q = it->second;
        const bool done =
            q.expires_at_ns && !q.frozen && q.billing && q.billing_published && q.redeemed && !q.in_flight;
        if (done && add_sat(add_sat(*q.expires_at_ns, *c.quote_retention_ns), c.expiry_grace_ns) <= now) {
            auto con = s.consumed.find(q.payload_hash);
            if (con != s.consumed.end() && con->second == it->first) s.consumed.erase(con);
            it = s.quotes.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
}

void rebind(EngineState& s, QuoteRecord& r, const std::string& qid, const ClaimInput& in) {
    s.consumed.erase(r.payload_hash);
    r.payload_hash = *in.key;
    r.payload_b64 = base64_encode(*in.payload_raw);
    s.consumed[*in.key] = qid;
    r.in_flight = true;
    r.in_flight_since_ns = in.now_ns;
}

}  // namespace

ClaimResult claim_step(EngineState& s, bool& changed, const ClaimInput& in) {
    housekeeping(s, *in.config, in.now_ns, changed);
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
        r.in_flight = true;
        r.in_flight_since_ns = in.now_ns;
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
    const bool fresh =
        r.in_flight && r.in_flight_since_ns &&
        (in.now_ns > *r.in_flight_since_ns ? in.now_ns - *r.in_flight_since_ns : 0) < in.config->in_flight_stale_ns;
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
            r.in_flight = true;
            r.in_flight_since_ns = in.now_ns;
            changed = true;
            return {ClaimKind::SettleUnknown};
        }
        r.in_flight = true;
        r.in_flight_since_ns = in.now_ns;
        changed = true;
        return {ClaimKind::Proceed, true};
    }
    if (fresh) return {ClaimKind::InFlight};
    changed = true;
    if (r.payload_hash == key) {
        r.in_flight = true;
        r.in_flight_since_ns = in.now_ns;
        return {ClaimKind::Proceed};
    }
    if (elsewhere) {
        changed = false;
        return {ClaimKind::ConsumedElsewhere};
    }
    rebind(s, r, qid, in);
    return {ClaimKind::Proceed};
}

}  // namespace qel::payments::engine::pay_detail
