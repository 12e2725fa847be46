#include "mcp/gateway/consent_gate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/json.hpp"
#include "mcp/gateway/grouping.hpp"
#include "mcp/gateway/invoke.hpp"
#include "sdk/pins/store.hpp"
#include "zere/node/node.hpp"

namespace qel::mcp {

namespace consent_gate_detail {

using sdk::pins::PinState;

// A read-only view of the pin store for one call: display id -> state; none approves nothing.
using PinSnapshot = PinCache::Pins;

// The pin store through the face's cache, or one read of the file without it; a file that cannot be
// read or parsed approves nothing.
rt::Task<PinSnapshot> load_pins(const GatewayHandles& h) {
    if (h.pins) {
        PinSnapshot kept = co_await h.pins->load(h.gateway->node()->runtime());
        co_return kept;
    }
    if (!h.pin_store_path) co_return nullptr;
    sdk::pins::PinStore store(h.gateway->node()->runtime(), *h.pin_store_path);
    auto set = co_await store.load();
    if (!set) co_return nullptr;
    co_return std::make_shared<const std::map<std::string, PinState>>(std::move(set->pins));
}

bool requires_approval(const GatewayHandles& h, const PinSnapshot& pins, const CapabilityId& id) {
    if (h.consent->allowlist.contains(id) || h.consent->pinned.contains(id)) return false;
    if (pins) {
        auto it = pins->find(id.display());
        if (it != pins->end() && it->second == PinState::Approved) return false;
    }
    return true;
}

nlohmann::json optional_text(const std::optional<std::string>& s) {
    return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}

std::string requires_approval_text(const std::string& cap) {
    nlohmann::json j = nlohmann::json::object();
    j["approve_command"] = "qel mcp pin approve " + cap;
    j["cap_id"] = cap;
    j["message"] = fmt::format(
        "Capability `{}` requires local approval before it can be invoked; a human approves it out of band via "
        "`qel mcp pin approve {}`.",
        cap, cap);
    j["status"] = "requires_approval";
    return json_write_compact(j);
}

std::string held_payment_text(const std::string& cap, const payer_outcome::RequiresApproval& held) {
    nlohmann::json j = nlohmann::json::object();
    j["approve_hint"] = held.approve_hint;
    j["cap_id"] = cap;
    j["policy_reason"] = held.policy_reason;
    j["quote_id"] = held.quote_id;
    j["status"] = "requires_payment_approval";
    return json_write_compact(j);
}

// The provider's refusal to quote a payer over its quote-request allowance, with when it lapses
// (null when the provider did not say).
std::string over_allowance_text(const std::string& cap, const payer_outcome::Unavailable& down) {
    nlohmann::json j = nlohmann::json::object();
    j["cap_id"] = cap;
    j["error"] = down.message;
    const uint64_t at = down.allowance_lapses_at_ns.value_or(0);
    j["lapses_at_ns"] = at ? nlohmann::json(at) : nlohmann::json(nullptr);
    j["status"] = "quote_allowance_exhausted";
    return json_write_compact(j);
}

// A proof for this call: an abandoned payment of the capability first, else the payer's run. The
// failure text when the call ends here.
struct Payment {
    std::optional<PaymentProof> proof;
    std::string ended;
};

rt::Task<Payment> pay_for(const GatewayHandles& h, const CapabilityId& id, const std::string& terms,
                          const nlohmann::json& arguments) {
    const std::string cap = id.display();
    if (!h.payer)
        co_return Payment{std::nullopt,
                          gateway_failure_text("denied", fmt::format("capability `{}` is paid but this caller has no "
                                                                     "payment flow configured (fail-closed: paid "
                                                                     "capabilities never serve unpaid)",
                                                                     cap))};
    if (h.ledger)
        if (auto kept = h.ledger->take_abandoned(cap)) co_return Payment{std::move(*kept), {}};
    PayerFlowOutcome paid = co_await h.payer->run_payer_flow(id, terms, arguments);
    if (h.ledger) {
        // A payment sent without a final answer is listed until the payer has one.
        if (auto* down = std::get_if<payer_outcome::Unavailable>(&paid.value)) {
            if (down->held_quote_id) h.ledger->note_unsettled(cap, *down->held_quote_id, down->message);
        } else {
            h.ledger->drop_unsettled(cap);
        }
    }
    if (auto* ok = std::get_if<payer_outcome::Paid>(&paid.value)) co_return Payment{std::move(ok->proof), {}};
    if (auto* held = std::get_if<payer_outcome::RequiresApproval>(&paid.value))
        co_return Payment{std::nullopt, held_payment_text(cap, *held)};
    if (auto* failed = std::get_if<payer_outcome::Failed>(&paid.value))
        co_return Payment{std::nullopt, json_write_compact(gateway_failure_object(failed->error))};
    const auto& down = std::get<payer_outcome::Unavailable>(paid.value);
    if (down.allowance_lapses_at_ns) co_return Payment{std::nullopt, over_allowance_text(cap, down)};
    GatewayCallError e{GatewayCallError::Kind::Unreachable,
                       fmt::format("payment flow unavailable (retryable={}): {}", down.retryable, down.message)};
    co_return Payment{std::nullopt, json_write_compact(gateway_failure_object(e))};
}

}  // namespace consent_gate_detail

using namespace consent_gate_detail;

// ---- the ledger of paid calls -------------------------------------------------------------------

std::shared_ptr<PaidCallLedger::Hold> PaidCallLedger::hold(std::string cap_id, PaymentProof proof) {
    auto holder = std::make_shared<Hold>();
    std::lock_guard lock(mu_);
    if (entries_.size() >= kMaxEntries) {
        // The oldest abandoned entry goes; entries still held by a running invoke stay.
        auto it = std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.holder.expired(); });
        if (it != entries_.end())
            entries_.erase(it);
        else
            entries_.erase(entries_.begin());
    }
    entries_.push_back(Entry{next_++, std::move(cap_id), std::move(proof), holder});
    return holder;
}

void PaidCallLedger::release(const std::shared_ptr<Hold>& hold) {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [&](const Entry& e) { return e.holder.lock() == hold; });
}

std::optional<PaymentProof> PaidCallLedger::take_abandoned(const std::string& cap_id) {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->cap_id != cap_id || !it->holder.expired() || it->unsettled) continue;
        PaymentProof proof = std::move(it->proof);
        entries_.erase(it);
        return proof;
    }
    return std::nullopt;
}

std::vector<PaidCallLedger::Unredeemed> PaidCallLedger::abandoned() const {
    std::lock_guard lock(mu_);
    std::vector<Unredeemed> out;
    for (const auto& e : entries_)
        if (e.holder.expired()) out.push_back({e.cap_id, e.proof});
    return out;
}

void PaidCallLedger::note_unsettled(std::string cap_id, std::string quote_id, std::string why) {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [&](const Entry& e) { return e.unsettled && e.proof.quote_id == quote_id; });
    if (entries_.size() >= kMaxEntries) {
        auto it = std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.holder.expired(); });
        entries_.erase(it != entries_.end() ? it : entries_.begin());
    }
    nlohmann::json receipt = nlohmann::json::object();
    receipt["detail"] = std::move(why);
    receipt["settlement"] = "unknown";
    entries_.push_back(Entry{next_++, std::move(cap_id), PaymentProof{std::move(quote_id), std::nullopt, receipt},
                             std::weak_ptr<Hold>(), true});
}

void PaidCallLedger::drop_unsettled(const std::string& cap_id) {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [&](const Entry& e) { return e.unsettled && e.cap_id == cap_id; });
}

// ---- texts --------------------------------------------------------------------------------------

std::string gateway_failure_text(std::string_view status, std::string error) {
    nlohmann::json j = nlohmann::json::object();
    j["error"] = std::move(error);
    j["status"] = std::string(status);
    return json_write_compact(j);
}

nlohmann::json gateway_failure_object(const GatewayCallError& e) {
    using K = GatewayCallError::Kind;
    nlohmann::json j = nlohmann::json::object();
    switch (e.kind) {
        case K::NotFound:
            j["status"] = "not_found";
            j["error"] = fmt::format("no capability found for `{}`", e.message);
            break;
        case K::Refused:
            j["status"] = "denied";
            j["error"] = e.message;
            break;
        case K::NoDaemon:
            j["status"] = "no_daemon";
            j["error"] = "no Qel daemon is running";
            break;
        case K::Unreachable:
            j["status"] = "transport_error";
            j["error"] = "transport error: " + e.message;
            break;
        case K::Codec:
            j["status"] = "error";
            j["error"] = e.message;
            break;
    }
    return j;
}

std::string invalid_id_text(const sdk::pins::CapabilityIdError& e) {
    return gateway_failure_text("invalid_capability_id", e.to_string());
}

Result<nlohmann::json, std::string> parse_invoke_arguments(std::string_view text) {
    auto parsed = json_parse_strict(text);
    if (!parsed)
        return std::unexpected(
            gateway_failure_text("invalid_arguments", "arguments must be a JSON object: " + parsed.error().message));
    if (parsed->is_null()) return nlohmann::json::object();
    if (!parsed->is_object())
        return std::unexpected(gateway_failure_text("invalid_arguments", "arguments must be a JSON object"));
    return std::move(*parsed);
}

std::string unredeemed_payments_text(const PaidCallLedger& ledger) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& u : ledger.abandoned()) {
        nlohmann::json r = nlohmann::json::object();
        r["cap_id"] = u.cap_id;
        r["quote_id"] = u.proof.quote_id;
        r["receipt"] = u.proof.receipt;
        list.push_back(std::move(r));
    }
    nlohmann::json out = nlohmann::json::object();
    out["payments"] = std::move(list);
    out["status"] = "ok";
    return json_write_compact(out);
}

// ---- the operations -----------------------------------------------------------------------------

rt::Task<std::string> search_text(GatewayHandles h, std::string query) {
    auto found = co_await search_capabilities_reporting(h.gateway, std::move(query));
    const PinSnapshot pins = co_await load_pins(h);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& row : found.rows) {
        const CapabilityId id = CapabilityId::make(row.provider, row.capability);
        nlohmann::json r = nlohmann::json::object();
        r["cap_id"] = id.display();
        r["compat_tier"] = row.compat_tier;
        r["credential_status"] = row.credential_status;
        r["description"] = optional_text(row.description);
        r["name"] = row.name;
        r["providers"] = row.providers;
        r["requires_approval"] = requires_approval(h, pins, id);
        list.push_back(std::move(r));
    }
    nlohmann::json out = nlohmann::json::object();
    out["capabilities"] = std::move(list);
    // Only when a provider's describe failed: its tools are missing from the list above.
    if (!found.skipped.empty()) {
        nlohmann::json skipped = nlohmann::json::array();
        for (const auto& s : found.skipped) {
            nlohmann::json r = nlohmann::json::object();
            r["error"] = s.error;
            r["provider"] = s.provider;
            skipped.push_back(std::move(r));
        }
        out["skipped"] = std::move(skipped);
    }
    out["status"] = "ok";
    co_return json_write_compact(out);
}

rt::Task<std::string> describe_text(GatewayHandles h, CapabilityId id) {
    // Named, not a temporary inside the co_await (see the g++ 12 note in runtime/runtime.hpp).
    CapabilityRef ref{id.provider, id.capability};
    auto d = co_await describe_capability(h.gateway, std::move(ref));
    if (!d) co_return json_write_compact(gateway_failure_object(d.error()));
    const PinSnapshot pins = co_await load_pins(h);
    nlohmann::json j = nlohmann::json::object();
    j["cap_id"] = id.display();
    j["compat_tier"] = d->compat_tier;
    j["credential_status"] = d->credential_status;
    j["description"] = optional_text(d->description);
    j["input_schema"] = d->input_schema;
    j["name"] = d->name;
    j["output_schema"] = d->output_schema ? *d->output_schema : nlohmann::json(nullptr);
    j["pricing_terms"] = optional_text(d->pricing_terms);
    j["requires_approval"] = requires_approval(h, pins, id);
    j["status"] = "ok";
    j["substitutability"] = d->substitutability;
    j["version"] = d->version;
    co_return json_write_compact(j);
}

rt::Task<std::string> invoke_text(GatewayHandles h, CapabilityId id, nlohmann::json arguments) {
    const PinSnapshot pins = co_await load_pins(h);
    // Named, not a temporary inside the co_await (see the g++ 12 note in runtime/runtime.hpp).
    CapabilityRef ref{id.provider, id.capability};
    auto record = co_await capability_record(h.gateway, std::move(ref));
    if (!record) co_return json_write_compact(gateway_failure_object(record.error()));
    const BridgedToolInfo* d = record->get();
    if (auto bad = check_tool_arguments(d->input_schema, arguments))
        co_return gateway_failure_text("validation_error", *bad);
    const std::string cap = id.display();
    if (requires_approval(h, pins, id)) co_return requires_approval_text(cap);

    GatewayCall call;
    call.provider = id.provider;
    call.tool_id = id.capability;
    call.retry_unrouted_only = d->credential_status != "none";
    // Held from the payment until the provider's answer: a call dropped in between (cancelled, timed
    // out) leaves its payment in the ledger for the next invoke and the caller to find.
    std::shared_ptr<PaidCallLedger::Hold> hold;
    if (d->pricing_terms) {
        Payment payment = co_await pay_for(h, id, *d->pricing_terms, arguments);
        if (!payment.proof) co_return std::move(payment.ended);
        call.quote = payment.proof->quote_id;
        call.quote_signature = payment.proof->invocation_signature;
        call.retry_unrouted_only = true;
        if (h.ledger) hold = h.ledger->hold(cap, std::move(*payment.proof));
    }
    call.arguments = std::move(arguments);

    auto result = co_await invoke_capability(h.gateway, std::move(call));
    // Only the provider's answer (its result, or its refusal) ends a paid call. A call that got none (a
    // time-out, a transport error, the provider gone) may have failed before the payment was redeemed:
    // it stays in the ledger, abandoned, for the next invoke of the tool to present again.
    const bool answered = result || result.error().kind == GatewayCallError::Kind::Refused;
    if (hold && answered) h.ledger->release(hold);
    hold.reset();
    if (!result) {
        nlohmann::json j = gateway_failure_object(result.error());
        if (result.error().kind == GatewayCallError::Kind::Refused && result.error().schematic) {
            // The schematic's own writer keeps its member order; as a JSON value its keys sort like
            // every other object of the result.
            auto parsed = json_parse_strict(result.error().schematic->to_json());
            if (parsed) j["failure"] = std::move(*parsed);
        }
        co_return json_write_compact(j);
    }
    // The result is moved into the answer, not copied (the object's keys sort whatever their order).
    nlohmann::json j = nlohmann::json::object();
    j["text"] = tool_result_text(result->content);
    j["content"] = std::move(result->content);
    j["is_error"] = result->is_error;
    j["status"] = "ok";
    j["structured_content"] =
        result->structured_content ? std::move(*result->structured_content) : nlohmann::json(nullptr);
    co_return json_write_compact(j);
}

}  // namespace qel::mcp
