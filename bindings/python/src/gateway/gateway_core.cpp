#include "gateway/gateway_core.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "mcp/gateway/capability_describe.hpp"
#include "mcp/gateway/gateway.hpp"
#include "mcp/gateway/grouping.hpp"
#include "mcp/gateway/invoke.hpp"
#include "sdk/pins/store.hpp"
#include "zere/node/node.hpp"

namespace qel::py::gateway {

namespace {

using mcp::GatewayCallError;
using nlohmann::json;
using sdk::pins::PinState;

// A read-only view of the pin store for one call: display id -> state.
using PinSnapshot = std::optional<std::map<std::string, PinState>>;

std::string failure_text(std::string_view status, std::string error) {
    json j = json::object();
    j["error"] = std::move(error);
    j["status"] = std::string(status);
    return json_write_compact(j);
}

json failure_object(const GatewayCallError& e) {
    using K = GatewayCallError::Kind;
    json j = json::object();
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

// One read of the pin store, lock-free; a file that cannot be read or parsed approves nothing.
rt::Task<PinSnapshot> load_pins(const GatewayHandles& h) {
    if (!h.pin_store_path) co_return std::nullopt;
    sdk::pins::PinStore store(h.gateway->node()->runtime(), *h.pin_store_path);
    auto set = co_await store.load();
    if (!set) co_return std::nullopt;
    co_return std::move(set->pins);
}

bool requires_approval(const GatewayHandles& h, const PinSnapshot& pins, const CapabilityId& id) {
    if (h.consent->allowlist.contains(id) || h.consent->pinned.contains(id)) return false;
    if (pins) {
        auto it = pins->find(id.display());
        if (it != pins->end() && it->second == PinState::Approved) return false;
    }
    return true;
}

json optional_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

std::string requires_approval_text(const std::string& cap) {
    json j = json::object();
    j["approve_command"] = "qel mcp pin approve " + cap;
    j["cap_id"] = cap;
    j["message"] = fmt::format(
        "Capability `{}` requires local approval before it can be invoked; a human approves it out of band via "
        "`qel mcp pin approve {}`.",
        cap, cap);
    j["status"] = "requires_approval";
    return json_write_compact(j);
}

qel::payments::SpendPolicy policy_of(const SpendHandles& h) {
    return qel::payments::SpendPolicy(h.runtime, qel::payments::SpendPolicyConfig{*h.policy_path, h.profile, false});
}

std::string no_policy_text() {
    return failure_text("no_payment_policy",
                        "no spend policy configured — construct the gateway with payment_policy_path (the "
                        "machine-shared spend-policy store) to use the approval verbs");
}

std::string changed_text(bool changed, const std::string& quote_id) {
    json j = json::object();
    j["changed"] = changed;
    j["quote_id"] = quote_id;
    j["status"] = "ok";
    return json_write_compact(j);
}

uint64_t wall_now_ns() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

}  // namespace

std::string invalid_id_text(const sdk::pins::CapabilityIdError& e) {
    return failure_text("invalid_capability_id", e.to_string());
}

Result<json, std::string> parse_invoke_arguments(std::string_view text) {
    auto parsed = json_parse_strict(text);
    if (!parsed)
        return std::unexpected(
            failure_text("invalid_arguments", "arguments must be a JSON object: " + parsed.error().message));
    if (parsed->is_null()) return json::object();
    if (!parsed->is_object())
        return std::unexpected(failure_text("invalid_arguments", "arguments must be a JSON object"));
    return std::move(*parsed);
}

rt::Task<std::string> search_core(GatewayHandles h, std::string query) {
    auto rows = co_await mcp::search_capabilities(h.gateway, std::move(query));
    const PinSnapshot pins = co_await load_pins(h);
    json list = json::array();
    for (const auto& row : rows) {
        const CapabilityId id = CapabilityId::make(row.provider, row.capability);
        json r = json::object();
        r["cap_id"] = id.display();
        r["compat_tier"] = row.compat_tier;
        r["credential_status"] = row.credential_status;
        r["description"] = optional_text(row.description);
        r["name"] = row.name;
        r["providers"] = row.providers;
        r["requires_approval"] = requires_approval(h, pins, id);
        list.push_back(std::move(r));
    }
    json out = json::object();
    out["capabilities"] = std::move(list);
    out["status"] = "ok";
    co_return json_write_compact(out);
}

rt::Task<std::string> describe_core(GatewayHandles h, CapabilityId id) {
    // Named, not a temporary inside the co_await: g++ 12 destroys such an aggregate argument twice.
    mcp::CapabilityRef ref{id.provider, id.capability};
    auto d = co_await mcp::describe_capability(h.gateway, std::move(ref));
    if (!d) co_return json_write_compact(failure_object(d.error()));
    const PinSnapshot pins = co_await load_pins(h);
    json j = json::object();
    j["cap_id"] = id.display();
    j["compat_tier"] = d->compat_tier;
    j["credential_status"] = d->credential_status;
    j["description"] = optional_text(d->description);
    j["input_schema"] = d->input_schema;
    j["name"] = d->name;
    j["output_schema"] = d->output_schema ? *d->output_schema : json(nullptr);
    j["pricing_terms"] = optional_text(d->pricing_terms);
    j["requires_approval"] = requires_approval(h, pins, id);
    j["status"] = "ok";
    j["substitutability"] = d->substitutability;
    j["version"] = d->version;
    co_return json_write_compact(j);
}

rt::Task<std::string> invoke_body(GatewayHandles h, CapabilityId id, json arguments) {
    const PinSnapshot pins = co_await load_pins(h);
    // Named, not a temporary inside the co_await: g++ 12 destroys such an aggregate argument twice.
    mcp::CapabilityRef ref{id.provider, id.capability};
    auto d = co_await mcp::describe_capability(h.gateway, std::move(ref));
    if (!d) co_return json_write_compact(failure_object(d.error()));
    if (auto bad = mcp::check_tool_arguments(d->input_schema, arguments))
        co_return failure_text("validation_error", *bad);
    const std::string cap = id.display();
    if (requires_approval(h, pins, id)) co_return requires_approval_text(cap);

    mcp::GatewayCall call;
    call.provider = id.provider;
    call.tool_id = id.capability;
    call.arguments = std::move(arguments);
    call.retry_unrouted_only = d->credential_status != "none";
    if (d->pricing_terms) {
        if (!h.payer)
            co_return failure_text("denied",
                                   fmt::format("capability `{}` is paid but this caller has no payment flow "
                                               "configured (fail-closed: paid capabilities never serve unpaid)",
                                               cap));
        namespace po = qel::payments::flow::outcome;
        const qel::payments::flow::PaymentTarget target{id.provider, id.capability};
        auto paid = co_await h.payer->pay(target, *d->pricing_terms);
        if (auto* held = std::get_if<po::RequiresApproval>(&paid.value)) {
            json j = json::object();
            j["approve_hint"] = held->hint;
            j["cap_id"] = cap;
            j["policy_reason"] = held->reason;
            j["quote_id"] = held->quote_id;
            j["status"] = "requires_payment_approval";
            co_return json_write_compact(j);
        }
        if (auto* denied = std::get_if<po::Denied>(&paid.value)) co_return failure_text("denied", denied->message);
        if (auto* down = std::get_if<po::Unavailable>(&paid.value))
            co_return failure_text("transport_error", fmt::format("transport error: payment flow unavailable "
                                                                  "(retryable={}): {}",
                                                                  down->retryable, down->message));
        auto& proof = std::get<po::Paid>(paid.value);
        call.quote = proof.quote_id;
        if (proof.invocation_signature)
            call.quote_signature =
                std::vector<uint8_t>(proof.invocation_signature->begin(), proof.invocation_signature->end());
        call.retry_unrouted_only = true;
    }

    auto result = co_await mcp::invoke_capability(h.gateway, std::move(call));
    if (!result) {
        json j = failure_object(result.error());
        if (result.error().kind == GatewayCallError::Kind::Refused && result.error().schematic) {
            // The schematic's own writer keeps its member order; as a JSON value its keys sort like
            // every other object of the result.
            auto parsed = json_parse_strict(result.error().schematic->to_json());
            if (parsed) j["failure"] = std::move(*parsed);
        }
        co_return json_write_compact(j);
    }
    json j = json::object();
    j["content"] = result->content;
    j["is_error"] = result->is_error;
    j["status"] = "ok";
    j["structured_content"] = result->structured_content ? *result->structured_content : json(nullptr);
    j["text"] = mcp::tool_result_text(result->content);
    co_return json_write_compact(j);
}

namespace {

// Approve (pending -> approved) or reject (remove) one record under the store lock.
rt::Task<std::string> change_core(SpendHandles h, std::string quote_id, bool approve) {
    if (!h.policy_path) co_return no_policy_text();
    const qel::payments::SpendPolicy policy = policy_of(h);
    // Two statements, not a conditional over two co_awaits, which g++ 12 miscompiles.
    Result<bool, qel::payments::SpendError> changed = false;
    if (approve)
        changed = co_await policy.approve(quote_id);
    else
        changed = co_await policy.reject(quote_id);
    if (!changed) co_return failure_text("error", changed.error().to_string());
    co_return changed_text(*changed, quote_id);
}

}  // namespace

rt::Task<std::string> approve_core(SpendHandles h, std::string quote_id) {
    return change_core(std::move(h), std::move(quote_id), true);
}

rt::Task<std::string> reject_core(SpendHandles h, std::string quote_id) {
    return change_core(std::move(h), std::move(quote_id), false);
}

rt::Task<std::string> pending_core(SpendHandles h) {
    if (!h.policy_path) co_return no_policy_text();
    const qel::payments::SpendPolicy policy = policy_of(h);
    auto ids = co_await policy.pending();
    if (!ids) co_return failure_text("error", ids.error().to_string());
    json j = json::object();
    j["pending"] = *ids;
    j["status"] = "ok";
    co_return json_write_compact(j);
}

rt::Task<std::string> spend_core(SpendHandles h, std::string network, std::string asset) {
    if (!h.policy_path) co_return no_policy_text();
    const qel::payments::SpendPolicy policy = policy_of(h);
    const uint64_t now = wall_now_ns();
    auto spent = co_await policy.spent_today(network, asset, now);
    if (!spent) co_return failure_text("error", spent.error().to_string());
    json j = json::object();
    j["asset"] = asset;
    j["network"] = network;
    j["spent"] = *spent;
    j["status"] = "ok";
    co_return json_write_compact(j);
}

}  // namespace qel::py::gateway
