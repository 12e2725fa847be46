#pragma once
// What the payment classes of the module share: the provider's state (which its tool publishing uses
// too) and the registration step.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boundary/common.hpp"
#include "boundary/holder.hpp"
#include "boundary/registry.hpp"
#include "boundary/runtimes.hpp"
#include "payments/engine/engine.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/rpc/serve_loop/core.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::py::payments {

// Fixed once built. The two service handles keep the quote and pay services served; dropping them
// unregisters both.
struct ProviderState {
    zere::EntityId provider_entity_id{};
    std::string registry_version;
    std::vector<zere::rpc::serve::ServeHandle> services;
    std::shared_ptr<qel::payments::engine::PaymentEngine> engine;
    std::shared_ptr<zere::node::ZereNode> node;
    std::optional<std::filesystem::path> billing_log_path;
    bool require_invocation_binding = true;

    ~ProviderState() { services.clear(); }  // unserved before the engine and node go
};

// The provider: its state and the mesh's runtime.
using ProviderObject = RuntimeHolder<ProviderState>;

// The constructor's work (arguments as the class takes them).
std::unique_ptr<ProviderObject> make_provider(const pyb::args& a, const pyb::kwargs& k);
// provider_entity_id, registry_version, pricing_terms, read_billing, frozen_quotes.
void add_provider_methods(pyb::class_<ProviderObject>& cls);
// publish_paid_tools (paid_tools.cpp).
void add_paid_tools_method(pyb::class_<ProviderObject>& cls);

}  // namespace qel::py::payments

namespace qel::py {
// PaymentHttpClient, AsyncPaymentHttpClient, PaymentProvider, build_pricing_terms.
void register_payments(Registrar& r);
}  // namespace qel::py
