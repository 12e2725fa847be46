#pragma once
// The operator's approval verbs of a capability gateway over the machine-shared spend policy: approve
// or reject a held quote, list the pending ones, read today's spend of a (network, asset) pair. Each
// ends in one compact JSON text; a gateway without a policy path gets the "no_payment_policy" object.

#include <filesystem>
#include <optional>
#include <string>

#include "payments/spend/check.hpp"
#include "runtime/runtime.hpp"

namespace qel::payments::flow {

// What the four approval operations copy out of the gateway.
struct ApprovalHandles {
    std::optional<std::filesystem::path> policy_path;
    PaymentProfile profile = PaymentProfile::Production;
    rt::RuntimeHandle runtime;
};

rt::Task<std::string> approve_payment_text(ApprovalHandles h, std::string quote_id);
rt::Task<std::string> reject_payment_text(ApprovalHandles h, std::string quote_id);
rt::Task<std::string> pending_payments_text(ApprovalHandles h);
// "Today" by the system's wall clock.
rt::Task<std::string> spent_today_text(ApprovalHandles h, std::string network, std::string asset);

}  // namespace qel::payments::flow
