#pragma once
// The supply side put together once for every face: the settlement backend (a real x402 facilitator, or
// the in-process mock that moves no value, only when asked for by name), the asset registry quotes pin,
// the chain lookups for lost settle answers with their deadline, and the engine behind them; then the
// quote and pay services on the node.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "payments/engine/engine.hpp"
#include "payments/error.hpp"
#include "payments/facilitator/chain_state.hpp"
#include "payments/registry/asset_registry.hpp"
#include "runtime/runtime.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/node.hpp"
#include "zere/rpc/serve_loop/serve_loop.hpp"

namespace qel::payments::flow {

// The deadline of one question to the chain about a lost settle answer.
inline constexpr std::chrono::milliseconds kChainRpcTimeout{10'000};

struct ProviderOptions {
    rt::RuntimeHandle runtime;
    std::shared_ptr<const zere::EntityKeypair> keypair;  // issues the quotes and signs the billing events
    std::filesystem::path state_path;
    std::optional<std::filesystem::path> billing_log_path;
    // Exactly one backend: a facilitator at `facilitator_url`, or the mock.
    std::optional<std::string> facilitator_url;
    std::optional<std::string> facilitator_auth_token;
    bool unsafe_dev_mock_facilitator = false;
    // Behind a real facilitator: quote under the registry with the test networks (a testnet sale).
    bool test_networks = false;
    // Where a lost settle answer is looked up (none: such a settle stays "settlement unknown").
    std::optional<facilitator::ChainRpcUrls> chain_rpc_urls;
    std::chrono::milliseconds chain_rpc_timeout = kChainRpcTimeout;
    // The registry quotes pin, in place of the one the backend implies.
    std::optional<registry::AssetRegistry> registry;
};

// The messages of a provider set up with no backend or with both.
inline constexpr const char* kNoBackend =
    "PaymentProvider: no settlement backend configured. Pass facilitator_url=\"https://...\" to settle for real, or "
    "unsafe_dev_mock_facilitator=True to settle against the in-process mock, which moves no value. There is no "
    "default: a provider that publishes priced tools without a real facilitator serves for free.";
inline constexpr const char* kBothBackends =
    "PaymentProvider: pass either facilitator_url or unsafe_dev_mock_facilitator=True, not both \u2014 the mock "
    "settles nothing, so pairing it with a real facilitator URL is ambiguous about which one you meant";

// The engine's settings for `options`. Invalid: the settings name no backend or both, or a facilitator
// or chain endpoint that does not check (with its text); Internal: the registry's reference could not
// be made.
Result<engine::EngineConfig, PaymentError> provider_config(ProviderOptions options);

struct Provider {
    std::shared_ptr<engine::PaymentEngine> engine;
    std::vector<zere::rpc::serve::ServeHandle> services;  // served while these live
};

// The engine for `options`, its quote and pay services served on `node`.
Result<Provider, PaymentError> make_provider(const std::shared_ptr<zere::node::ZereNode>& node,
                                             ProviderOptions options);

}  // namespace qel::payments::flow
