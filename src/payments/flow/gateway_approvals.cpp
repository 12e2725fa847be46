#include "payments/flow/gateway_approvals.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "mcp/gateway/consent_gate.hpp"

namespace qel::payments::flow {

namespace gateway_approvals_detail {

SpendPolicy policy_of(const ApprovalHandles& h) {
    return SpendPolicy(h.runtime, SpendPolicyConfig{*h.policy_path, h.profile, false});
}

std::string no_policy_text() {
    return mcp::gateway_failure_text("no_payment_policy",
                                     "no spend policy configured — construct the gateway with payment_policy_path "
                                     "(the machine-shared spend-policy store) to use the approval verbs");
}

// Approve (pending -> approved) or reject (remove) one record under the store lock.
rt::Task<std::string> change(ApprovalHandles h, std::string quote_id, bool approve) {
    if (!h.policy_path) co_return no_policy_text();
    const SpendPolicy policy = policy_of(h);
    // Two statements, not a conditional over two co_awaits (see the g++ 12 note in runtime/runtime.hpp).
    Result<bool, SpendError> changed = false;
    if (approve)
        changed = co_await policy.approve(quote_id);
    else
        changed = co_await policy.reject(quote_id);
    if (!changed) co_return mcp::gateway_failure_text("error", changed.error().to_string());
    nlohmann::json j = nlohmann::json::object();
    j["changed"] = *changed;
    j["quote_id"] = quote_id;
    j["status"] = "ok";
    co_return json_write_compact(j);
}

}  // namespace gateway_approvals_detail

using namespace gateway_approvals_detail;

rt::Task<std::string> approve_payment_text(ApprovalHandles h, std::string quote_id) {
    return change(std::move(h), std::move(quote_id), true);
}

rt::Task<std::string> reject_payment_text(ApprovalHandles h, std::string quote_id) {
    return change(std::move(h), std::move(quote_id), false);
}

rt::Task<std::string> pending_payments_text(ApprovalHandles h) {
    if (!h.policy_path) co_return no_policy_text();
    const SpendPolicy policy = policy_of(h);
    auto ids = co_await policy.pending();
    if (!ids) co_return mcp::gateway_failure_text("error", ids.error().to_string());
    nlohmann::json j = nlohmann::json::object();
    j["pending"] = *ids;
    j["status"] = "ok";
    co_return json_write_compact(j);
}

rt::Task<std::string> spent_today_text(ApprovalHandles h, std::string network, std::string asset) {
    if (!h.policy_path) co_return no_policy_text();
    const SpendPolicy policy = policy_of(h);
    const uint64_t now_ns = wall_ns();
    auto spent = co_await policy.spent_today(network, asset, now_ns);
    if (!spent) co_return mcp::gateway_failure_text("error", spent.error().to_string());
    nlohmann::json j = nlohmann::json::object();
    j["asset"] = asset;
    j["network"] = network;
    j["spent"] = *spent;
    j["status"] = "ok";
    co_return json_write_compact(j);
}

}  // namespace qel::payments::flow
