#include "payments/flow/spend_gate.hpp"

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "payments/flow/wire.hpp"
#include "payments/store/store.hpp"

namespace qel::payments::flow {

namespace {
SpendError gate_malformed(std::string detail) { return {SpendError::Kind::Malformed, {}, std::move(detail)}; }
}  // namespace

std::optional<std::string> set_offer_terms(SpendRequest& r, const x402::PaymentRequirements& req,
                                           const registry::AssetRegistry& registry) {
    r.network = req.network;
    r.asset = req.asset;
    r.amount = req.amount;
    auto row = registry.validate_requirements(req);
    if (!row) return row.error().to_string();
    r.registry_asset_id = (*row)->id.text();
    // The day's counter is kept under the registered spelling of the address, whatever its case here.
    if (!(*row)->x402_asset.empty()) r.asset = (*row)->x402_asset;
    return std::nullopt;
}

rt::Task<SpendAdmission> admit_spend(const SpendPolicy& policy, const PaymentQuote& quote, uint64_t now_ns,
                                     const registry::AssetRegistry& registry) {
    const auto& req = quote.requirements.requirements;
    SpendRequest r;
    r.quote_id = quote.quote_id;
    r.capability = quote.capability;
    if (auto refused = set_offer_terms(r, req, registry))
        r.registry_asset_id = std::unexpected(PaymentError::refused(std::move(*refused)));
    if (auto doc = quote_canonical_bytes(quote); doc)
        r.quote_document = std::move(*doc);
    else
        r.quote_document = std::unexpected(PaymentError::internal(doc.error().to_string()));
    r.now_ns = now_ns;
    r.quote_expires_at_ns = quote.expires_at_ns;
    auto decision = co_await policy.check_and_reserve(std::move(r));
    if (!decision) co_return admission::StoreFailure{std::move(decision.error())};
    co_return std::visit(
        [](auto& d) -> SpendAdmission {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, SpendAllowed>)
                return admission::Allowed{};
            else if constexpr (std::is_same_v<T, SpendDenied>)
                return admission::Denied{std::move(d.reason)};
            else
                return admission::ApprovalNeeded{std::move(d.quote_id), std::move(d.reason), std::move(d.next_action)};
        },
        *decision);
}

rt::Task<Result<void, SpendError>> release_reservation(const SpendPolicy& policy, const PaymentQuote& quote,
                                                       uint64_t now_ns) {
    return policy.release(quote.quote_id, now_ns);
}

rt::Task<Result<std::optional<ApprovedQuote>, SpendError>> find_approved_quote(const SpendPolicy& policy,
                                                                               std::string capability) {
    auto f = co_await load_store_file<SpendPolicyFile>(policy.runtime(), policy.config().path);
    if (!f) co_return std::unexpected(SpendError::from(f.error()));
    for (const auto& [key, rec] : f->approvals) {
        if (rec.state != ApprovalState::Approved || rec.capability != capability || rec.quote_b64.empty()) continue;
        auto bytes = b64_decode(rec.quote_b64);
        if (!bytes) co_return std::unexpected(gate_malformed(bytes.error().to_string()));
        co_return std::optional<ApprovedQuote>(ApprovedQuote{key, std::move(*bytes)});
    }
    co_return std::optional<ApprovedQuote>();
}

namespace {
// The process of a holder named "<process tag>:<pid>:<n>" is gone from this machine. A holder
// elsewhere, or a pid in use again, keeps its take until its lease ends.
bool holder_process_gone(std::string_view holder) {
    const auto a = holder.find(':');
    if (a == std::string_view::npos) return false;
    const auto b = holder.find(':', a + 1);
    if (b == std::string_view::npos) return false;
    long long pid = 0;
    const auto digits = holder.substr(a + 1, b - a - 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc{} || end != digits.data() + digits.size() || pid <= 0) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
}

// Another holder's take whose lease still runs, held by a process that is still there.
bool taken_by_other(const Reservation& r, const std::string& holder, uint64_t now_ns) {
    return r.taken_by && *r.taken_by != holder && r.taken_until_ns && now_ns < *r.taken_until_ns &&
           !holder_process_gone(*r.taken_by);
}
void mark_taken(Reservation& r, const PaymentTake& t) {
    r.taken_by = t.holder;
    r.taken_until_ns = t.until_ns;
}
}  // namespace

rt::Task<Result<HeldPayment, SpendError>> attach_payment(const SpendPolicy& policy, const PaymentQuote& quote,
                                                         std::string quote_bytes, std::string payload_bytes,
                                                         std::optional<PaymentTake> take) {
    struct Kept {
        std::optional<std::string> first;
        bool busy = false;
    };
    auto change = [qid = quote.quote_id, cap = quote.capability, qb = b64_encode(quote_bytes),
                   pb = b64_encode(payload_bytes), take](SpendPolicyFile& f, bool& changed) -> Kept {
        auto it = f.reservations.find(qid);
        if (it == f.reservations.end()) return {};
        if (it->second.payload_b64) {  // another run attached first
            if (take && taken_by_other(it->second, take->holder, take->now_ns)) return {*it->second.payload_b64, true};
            if (take) {
                mark_taken(it->second, *take);
                changed = true;
            }
            return {*it->second.payload_b64, false};
        }
        it->second.capability = cap;
        it->second.quote_b64 = qb;
        it->second.payload_b64 = pb;
        it->second.settled_at_ns.reset();
        if (take) mark_taken(it->second, *take);
        changed = true;
        return {};
    };
    auto r = co_await update_store_file_if_changed<SpendPolicyFile>(policy.runtime(), policy.config().path,
                                                                    std::move(change));
    if (!r) co_return std::unexpected(SpendError::from(r.error()));
    HeldPayment held{quote.quote_id, std::move(quote_bytes), std::move(payload_bytes)};
    held.busy = r->busy;
    if (r->first) {
        auto first = b64_decode(*r->first);
        if (!first) co_return std::unexpected(gate_malformed(first.error().to_string()));
        held.payload = std::move(*first);
    }
    co_return held;
}

rt::Task<Result<std::optional<HeldPayment>, SpendError>> find_held_payment(const SpendPolicy& policy,
                                                                           std::string capability,
                                                                           std::string entry_raw,
                                                                           std::optional<PaymentTake> take) {
    // The held payment of a reservation, when it matches and no live holder sends it.
    auto match = [&capability, &entry_raw](const std::string& qid, const Reservation& res,
                                           const std::optional<PaymentTake>& t) -> std::optional<HeldPayment> {
        if (!res.payload_b64 || !res.quote_b64 || res.capability != capability) return std::nullopt;
        if (t && taken_by_other(res, t->holder, t->now_ns)) return std::nullopt;
        auto quote = b64_decode(*res.quote_b64);
        auto payload = b64_decode(*res.payload_b64);
        if (!quote || !payload) return std::nullopt;  // a damaged record is not presented; it ages out
        auto q = read_quote(*quote);
        if (!q || q->quote_id != qid || q->requirements.raw != entry_raw) return std::nullopt;
        HeldPayment held{qid, std::move(*quote), std::move(*payload)};
        held.unconfirmed = res.settlement_unconfirmed.has_value();
        return held;
    };
    if (!take) {
        auto f = co_await load_store_file<SpendPolicyFile>(policy.runtime(), policy.config().path);
        if (!f) co_return std::unexpected(SpendError::from(f.error()));
        for (const auto& [qid, res] : f->reservations)
            if (auto h = match(qid, res, std::nullopt)) co_return std::optional<HeldPayment>(std::move(*h));
        co_return std::optional<HeldPayment>();
    }
    auto change = [&match, t = *take](SpendPolicyFile& f, bool& changed) -> std::optional<HeldPayment> {
        for (auto& [qid, res] : f.reservations) {
            auto h = match(qid, res, t);
            if (!h) continue;
            mark_taken(res, t);
            changed = true;
            return h;
        }
        return std::nullopt;
    };
    auto r = co_await update_store_file_if_changed<SpendPolicyFile>(policy.runtime(), policy.config().path,
                                                                    std::move(change));
    if (!r) co_return std::unexpected(SpendError::from(r.error()));
    co_return std::move(*r);
}

namespace {

// One change of the spend-policy file under its lock; `change` says whether it changed anything.
template <class Change>
rt::Task<Result<void, SpendError>> update_policy(const SpendPolicy& policy, Change change) {
    auto r = co_await update_store_file_if_changed<SpendPolicyFile>(policy.runtime(), policy.config().path,
                                                                    std::move(change));
    if (!r) co_return std::unexpected(SpendError::from(r.error()));
    co_return Result<void, SpendError>{};
}

}  // namespace

rt::Task<Result<void, SpendError>> release_payment_take(const SpendPolicy& policy, std::string quote_id,
                                                        std::string holder) {
    // Named, not a temporary in the co_await (see the g++ 12 note in runtime/runtime.hpp).
    auto change = [qid = std::move(quote_id), holder = std::move(holder)](SpendPolicyFile& f, bool& changed) {
        auto it = f.reservations.find(qid);
        if (it == f.reservations.end() || it->second.taken_by != holder) return;
        it->second.taken_by.reset();
        it->second.taken_until_ns.reset();
        changed = true;
    };
    auto r = co_await update_policy(policy, std::move(change));
    co_return r;
}

rt::Task<Result<void, SpendError>> detach_payment(const SpendPolicy& policy, std::string quote_id, uint64_t now_ns) {
    auto change = [qid = std::move(quote_id), now_ns](SpendPolicyFile& f, bool& changed) {
        auto it = f.reservations.find(qid);
        if (it == f.reservations.end() || !it->second.payload_b64) return;
        it->second.capability.reset();
        it->second.quote_b64.reset();
        it->second.payload_b64.reset();
        it->second.taken_by.reset();
        it->second.taken_until_ns.reset();
        it->second.settled_at_ns = now_ns;
        (void)compact_settled_reservations(f, now_ns);
        changed = true;
    };
    auto r = co_await update_policy(policy, std::move(change));
    co_return r;
}

rt::Task<Result<void, SpendError>> mark_settlement_unconfirmed(const SpendPolicy& policy, std::string quote_id,
                                                               std::string capability) {
    auto change = [qid = std::move(quote_id), cap = std::move(capability)](SpendPolicyFile& f, bool& changed) {
        auto it = f.reservations.find(qid);
        if (it == f.reservations.end() || it->second.settlement_unconfirmed == cap) return;
        it->second.settlement_unconfirmed = cap;
        changed = true;
    };
    auto r = co_await update_policy(policy, std::move(change));
    co_return r;
}

rt::Task<Result<void, SpendError>> clear_settlement_unconfirmed(const SpendPolicy& policy, std::string capability) {
    auto change = [cap = std::move(capability)](SpendPolicyFile& f, bool& changed) {
        for (auto& [qid, r] : f.reservations)
            if (r.settlement_unconfirmed == cap) {
                r.settlement_unconfirmed.reset();
                changed = true;
            }
    };
    auto r = co_await update_policy(policy, std::move(change));
    co_return r;
}

}  // namespace qel::payments::flow
