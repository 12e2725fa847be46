#pragma once
// The operations of the capability gateways, free of Python: each one owns its inputs, runs on the
// mesh node's runtime and yields one JSON text that carries every outcome, failures included. The
// blocking and the awaitable classes run the same bodies, so both give the same text for the same
// call and state.
//
// Texts are compact JSON with the members of every object in ascending byte order of their names, at
// every depth (objects copied from a provider included).

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "payments/flow/payer_flow.hpp"
#include "payments/spend/check.hpp"
#include "runtime/runtime.hpp"
#include "sdk/pins/capability_id.hpp"

namespace qel::mcp {
class ZereGateway;
}

namespace qel::py::gateway {

using sdk::pins::CapabilityId;

// The consumer's consent configuration: the operator's allow-list and the pinned set. A gateway
// starts with both empty and nothing adds to them, so in practice the pin store alone grants.
struct ConsentSets {
    std::set<CapabilityId> allowlist;
    std::set<CapabilityId> pinned;
};

// What search, describe and invoke copy out of the object before they run.
struct GatewayHandles {
    std::optional<std::filesystem::path> pin_store_path;
    std::shared_ptr<mcp::ZereGateway> gateway;
    std::shared_ptr<const ConsentSets> consent;
    std::shared_ptr<const qel::payments::flow::PaymentFlow> payer;  // invoke only
};

// What the four approval operations copy.
struct SpendHandles {
    std::optional<std::filesystem::path> policy_path;
    qel::payments::PaymentProfile profile = qel::payments::PaymentProfile::Production;
    rt::RuntimeHandle runtime;
};

// {"error": ..., "status": "invalid_capability_id"}
std::string invalid_id_text(const sdk::pins::CapabilityIdError& e);

// The arguments of invoke: an object (null counts as {}), else the "invalid_arguments" text.
Result<nlohmann::json, std::string> parse_invoke_arguments(std::string_view text);

rt::Task<std::string> search_core(GatewayHandles h, std::string query);
rt::Task<std::string> describe_core(GatewayHandles h, CapabilityId id);
rt::Task<std::string> invoke_body(GatewayHandles h, CapabilityId id, nlohmann::json arguments);

rt::Task<std::string> approve_core(SpendHandles h, std::string quote_id);
rt::Task<std::string> reject_core(SpendHandles h, std::string quote_id);
rt::Task<std::string> pending_core(SpendHandles h);
rt::Task<std::string> spend_core(SpendHandles h, std::string network, std::string asset);

}  // namespace qel::py::gateway
