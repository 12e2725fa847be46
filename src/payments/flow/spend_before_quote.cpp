#include "payments/flow/spend_before_quote.hpp"

#include "payments/flow/documents.hpp"
#include "payments/flow/wire.hpp"
#include "payments/store/amount_text.hpp"
#include "payments/store/store.hpp"

namespace qel::payments::flow {

namespace {

SpendError before_quote_malformed(std::string detail) { return {SpendError::Kind::Malformed, {}, std::move(detail)}; }

// A quote of `capability` at exactly the entry `entry_raw` that waits for the operator's approval and
// can still be paid once approved: its id, the smallest first. Mesh quotes are kept signed, local
// (HTTP 402) quotes unsigned: both read back with the quote reader.
std::optional<std::string> held_for_approval(const SpendPolicyFile& file, const std::string& capability,
                                             const std::string& entry_raw, uint64_t now_ns) {
    for (const auto& [quote_id, rec] : file.approvals) {
        if (rec.state != ApprovalState::Pending || rec.capability != capability || rec.quote_b64.empty()) continue;
        if (rec.expires_at_ns && now_ns >= *rec.expires_at_ns) continue;
        auto bytes = b64_decode(rec.quote_b64);
        if (!bytes) continue;
        auto quote = read_quote(*bytes);
        if (!quote || quote->quote_id != quote_id || quote->capability != capability) continue;
        if (quote->requirements.raw != entry_raw || now_ns >= quote->expires_at_ns) continue;
        return quote_id;
    }
    return std::nullopt;
}

}  // namespace

rt::Task<std::optional<SpendAdmission>> admit_before_quote(const SpendPolicy& policy, const std::string& capability,
                                                           const x402::ValidatedRequirements& entry, uint64_t now_ns,
                                                           const registry::AssetRegistry& registry) {
    const auto& req = entry.requirements;
    // The gate's own order: the amount, then the registry, then the policy file.
    auto amount = parse_amount_text(req.amount);
    if (!amount) co_return SpendAdmission{admission::StoreFailure{before_quote_malformed(amount.error().to_string())}};
    SpendRequest r;
    r.capability = capability;  // with a quote id no file holds: nothing of this request is booked
    if (auto refused = set_offer_terms(r, req, registry))
        co_return SpendAdmission{admission::Denied{std::move(*refused)}};
    r.quote_document = std::unexpected(PaymentError::internal("no quote yet"));
    r.now_ns = now_ns;
    auto file = co_await load_store_file<SpendPolicyFile>(policy.runtime(), policy.config().path);
    if (!file) co_return SpendAdmission{admission::StoreFailure{SpendError::from(file.error())}};
    // Read without the lock: a change between here and the gate only means one quote more or less.
    SpendPolicyFile trial = *file;
    bool changed = false;
    auto decision = apply_spend_check(trial, policy.config(), r, *amount, changed);
    if (!decision) co_return SpendAdmission{admission::StoreFailure{std::move(decision.error())}};
    if (auto* d = std::get_if<SpendDenied>(&*decision)) co_return SpendAdmission{admission::Denied{d->reason}};
    if (auto* held = std::get_if<SpendRequiresApproval>(&*decision)) {
        if (auto quote_id = held_for_approval(trial, capability, entry.raw, now_ns))
            co_return SpendAdmission{admission::ApprovalNeeded{*quote_id, held->reason, approval_hint(*quote_id)}};
        // No place to hold a quote: one asked for now could not be approved either.
        if (const std::size_t waiting = pending_approvals(trial); waiting >= kMaxHeldApprovals)
            co_return SpendAdmission{admission::ApprovalNeeded{{}, held->reason, approvals_full_note(waiting)}};
    }
    co_return std::nullopt;
}

}  // namespace qel::payments::flow
