#include "payments/flow/payment_client.hpp"

#include <utility>

#include "payments/registry/asset_registry.hpp"
#include "runtime/node_clock.hpp"

namespace qel::payments::flow {

Result<std::shared_ptr<PaymentHttpClient>, PaymentError> make_client(PaymentClientOptions options) {
    if (options.request_timeout && options.request_timeout->count() <= 0)
        return std::unexpected(PaymentError::invalid("request_timeout_ms must be positive"));
    auto profile = PaymentProfileParse::parse(options.profile);
    if (!profile) return std::unexpected(PaymentError::invalid(unknown_profile_message(options.profile)));
    if (!options.identity)
        options.identity = std::make_shared<const zere::EntityKeypair>(zere::EntityKeypair::generate());

    auto client = std::make_shared<PaymentHttpClient>();
    client->policy = std::make_shared<SpendPolicy>(
        options.runtime, SpendPolicyConfig{std::move(options.policy_path), *profile, options.unsafe_mock_auto_allow,
                                           options.max_per_call});
    client->registry = registry::AssetRegistry::builtin_default(options.identity->entity_id());
    client->identity = std::move(options.identity);
    client->clock = rt::system_node_clock();
    http::HttpClientSettings settings;
    settings.policy = options.destination;
    settings.runtime = options.runtime;
    if (options.request_timeout) settings.request_timeout = *options.request_timeout;
    auto http = http::HttpClient::build(std::move(settings));
    if (!http) return std::unexpected(PaymentError::internal("http client: " + http.error().to_string()));
    client->http = std::move(*http);
    client->signers = std::move(options.signers);
    return client;
}

}  // namespace qel::payments::flow
