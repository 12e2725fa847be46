#include "payments/flow/spend_gate.hpp"

#include "payments/flow/wire.hpp"
#include "payments/store/store.hpp"

namespace qel::payments::flow {

namespace {
SpendError gate_malformed(std::string detail) { return {SpendError::Kind::Malformed, {}, std::move(detail)}; }
}  // namespace

rt::Task<SpendAdmission> admit_spend(const SpendPolicy& policy, const PaymentQuote& quote, uint64_t now_ns,
                                     const registry::AssetRegistry& registry) {
    const auto& req = quote.requirements.requirements;
    SpendRequest r;
    r.quote_id = quote.quote_id;
    r.capability = quote.capability;
    r.network = req.network;
    r.asset = req.asset;
    r.amount = req.amount;
    if (auto row = registry.validate_requirements(req); row)
        r.registry_asset_id = (*row)->id.text();
    else
        r.registry_asset_id = std::unexpected(row.error().to_string());
    if (auto doc = quote_canonical_bytes(quote); doc)
        r.quote_document = std::move(*doc);
    else
        r.quote_document = std::unexpected(doc.error().to_string());
    r.now_ns = now_ns;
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
        if (!bytes) co_return std::unexpected(gate_malformed(bytes.error()));
        co_return std::optional<ApprovedQuote>(ApprovedQuote{key, std::move(*bytes)});
    }
    co_return std::optional<ApprovedQuote>();
}

rt::Task<Result<HeldPayment, SpendError>> attach_payment(const SpendPolicy& policy, const PaymentQuote& quote,
                                                         std::string quote_bytes, std::string payload_bytes) {
    auto change = [qid = quote.quote_id, cap = quote.capability, qb = b64_encode(quote_bytes),
                   pb = b64_encode(payload_bytes)](SpendPolicyFile& f, bool& changed) -> std::optional<std::string> {
        auto it = f.reservations.find(qid);
        if (it == f.reservations.end()) return std::nullopt;
        if (it->second.payload_b64) return *it->second.payload_b64;  // another run attached first
        it->second.capability = cap;
        it->second.quote_b64 = qb;
        it->second.payload_b64 = pb;
        changed = true;
        return std::nullopt;
    };
    auto r = co_await update_store_file_if_changed<SpendPolicyFile>(policy.runtime(), policy.config().path,
                                                                    std::move(change));
    if (!r) co_return std::unexpected(SpendError::from(r.error()));
    HeldPayment held{quote.quote_id, std::move(quote_bytes), std::move(payload_bytes)};
    if (*r) {
        auto first = b64_decode(**r);
        if (!first) co_return std::unexpected(gate_malformed(first.error()));
        held.payload = std::move(*first);
    }
    co_return held;
}

rt::Task<Result<std::optional<HeldPayment>, SpendError>> find_held_payment(const SpendPolicy& policy,
                                                                           std::string capability,
                                                                           std::string entry_raw) {
    auto f = co_await load_store_file<SpendPolicyFile>(policy.runtime(), policy.config().path);
    if (!f) co_return std::unexpected(SpendError::from(f.error()));
    for (const auto& [qid, res] : f->reservations) {
        if (!res.payload_b64 || !res.quote_b64 || res.capability != capability) continue;
        auto quote = b64_decode(*res.quote_b64);
        auto payload = b64_decode(*res.payload_b64);
        if (!quote || !payload) continue;  // a damaged record is not presented; it ages out
        auto q = read_quote(*quote);
        if (!q || q->quote_id != qid || q->requirements.raw != entry_raw) continue;
        co_return std::optional<HeldPayment>(HeldPayment{qid, std::move(*quote), std::move(*payload)});
    }
    co_return std::optional<HeldPayment>();
}

rt::Task<Result<void, SpendError>> detach_payment(const SpendPolicy& policy, std::string quote_id) {
    auto change = [qid = std::move(quote_id)](SpendPolicyFile& f, bool& changed) {
        auto it = f.reservations.find(qid);
        if (it == f.reservations.end() || !it->second.payload_b64) return;
        it->second.capability.reset();
        it->second.quote_b64.reset();
        it->second.payload_b64.reset();
        changed = true;
    };
    auto r = co_await update_store_file_if_changed<SpendPolicyFile>(policy.runtime(), policy.config().path,
                                                                    std::move(change));
    if (!r) co_return std::unexpected(SpendError::from(r.error()));
    co_return Result<void, SpendError>{};
}

}  // namespace qel::payments::flow
