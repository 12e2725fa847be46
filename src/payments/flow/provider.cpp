#include "payments/flow/provider.hpp"

#include <utility>

#include "payments/facilitator/http_facilitator.hpp"
#include "payments/facilitator/mock.hpp"
#include "payments/flow/pay_service.hpp"
#include "runtime/node_clock.hpp"

namespace qel::payments::flow {

Result<engine::EngineConfig, PaymentError> provider_config(ProviderOptions options) {
    const zere::EntityId entity_id = options.keypair->entity_id();
    engine::EngineConfig config;
    std::optional<registry::AssetRegistry> implied;
    if (!options.facilitator_url) {
        if (!options.unsafe_dev_mock_facilitator) return std::unexpected(PaymentError::invalid(kNoBackend));
        config.facilitator = std::make_shared<facilitator::MockFacilitator>();
        implied = registry::AssetRegistry::builtin_default(entity_id);
    } else {
        if (options.unsafe_dev_mock_facilitator) return std::unexpected(PaymentError::invalid(kBothBackends));
        http::HttpClientSettings settings;
        settings.runtime = options.runtime;
        auto f = facilitator::HttpFacilitator::create(*options.facilitator_url,
                                                      std::move(options.facilitator_auth_token), std::move(settings));
        if (!f) return std::unexpected(PaymentError::invalid("PaymentProvider facilitator: " + f.error().to_string()));
        config.facilitator = std::move(*f);
        implied = options.test_networks ? registry::AssetRegistry::builtin_default(entity_id)
                                        : registry::AssetRegistry::builtin_production(entity_id);
    }
    config.registry = options.registry ? std::move(*options.registry) : std::move(*implied);
    auto ref = config.registry.registry_ref();
    if (!ref) return std::unexpected(PaymentError::internal("payment engine: " + ref.error().to_string()));
    config.registry_ref = std::move(*ref);
    config.provider = std::move(options.keypair);
    config.state_path = std::move(options.state_path);
    config.billing_log_path = std::move(options.billing_log_path);
    if (options.chain_rpc_urls) {
        http::HttpClientSettings settings;
        settings.runtime = options.runtime;
        settings.request_timeout = options.chain_rpc_timeout;
        auto chain = facilitator::ChainRpcState::create(std::move(*options.chain_rpc_urls), std::move(settings));
        if (!chain) return std::unexpected(PaymentError::invalid("PaymentProvider " + chain.error().message));
        config.chain = std::move(*chain);
    }
    return config;
}

Result<Provider, PaymentError> make_provider(const std::shared_ptr<zere::node::ZereNode>& node,
                                             ProviderOptions options) {
    rt::RuntimeHandle runtime = options.runtime;
    auto config = provider_config(std::move(options));
    if (!config) return std::unexpected(std::move(config.error()));
    Provider out;
    out.engine = std::make_shared<engine::PaymentEngine>(std::move(runtime), std::move(*config));
    QuoteIssueContext ctx;
    ctx.engine = out.engine;
    ctx.clock = rt::system_node_clock();
    auto served = serve_payment_services(node, std::move(ctx));
    if (!served) return std::unexpected(PaymentError::internal("serve payments: " + served.error().to_string()));
    out.services = std::move(*served);
    return out;
}

}  // namespace qel::payments::flow
