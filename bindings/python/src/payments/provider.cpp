// PaymentProvider: the supply side of payments on one mesh node. Construction stands up one payment
// engine behind a settlement backend (a real x402 facilitator, or the in-process mock that moves no
// value) and serves "qel.payments.quote.v1" and "qel.payments.pay.v1" on the node for as long as the
// object lives. The same engine gates every priced tool the provider publishes and writes the billing
// log that read_billing reads back.

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boundary/common.hpp"
#include "boundary/registry.hpp"
#include "boundary/runtimes.hpp"
#include "mesh/zere_frame.hpp"
#include "payments/billing/event.hpp"
#include "payments/billing/log.hpp"
#include "payments/engine/engine.hpp"
#include "payments/facilitator/chain_state.hpp"
#include "payments/facilitator/http_facilitator.hpp"
#include "payments/facilitator/mock.hpp"
#include "payments/flow/pay_service.hpp"
#include "payments/flow/pricing_authoring.hpp"
#include "payments/flow/provider.hpp"
#include "payments/payments.hpp"
#include "payments/registry/asset_registry.hpp"
#include "zere/node/node.hpp"

namespace qel::py::payments {

namespace fs = std::filesystem;
namespace engine = qel::payments::engine;
namespace facilitator = qel::payments::facilitator;
namespace flow = qel::payments::flow;
namespace registry = qel::payments::registry;
namespace billing = qel::payments::billing;

namespace {

constexpr const char* kMockWarning =
    "WARNING: PaymentProvider is using the MOCK facilitator. Quotes are signed, billing events are emitted, and "
    "tools are served \u2014 but NO VALUE MOVES. Development and conformance only.\n";
constexpr const char* kNoBillingLog =
    "no billing log configured \u2014 construct PaymentProvider with billing_log_path";

const ArgSpec kNewSpec{"PaymentProvider()",
                       {"mesh", "state_path", "billing_log_path", "facilitator_url", "facilitator_auth_token",
                        "unsafe_dev_mock_facilitator", "require_invocation_binding", "chain_rpc_url", "test_networks"},
                       2};
const ArgSpec kPricingSpec{"PaymentProvider.pricing_terms()", {"capability", "requirements_json"}, 2};
const ArgSpec kReadBillingSpec{"PaymentProvider.read_billing()", {}, 0};
const ArgSpec kFrozenSpec{"PaymentProvider.frozen_quotes()", {}, 0};

}  // namespace

std::unique_ptr<ProviderObject> make_provider(const pyb::args& a, const pyb::kwargs& k) {
    Args args = match_args(kNewSpec, a, k);
    if (!pyb::isinstance<ZereObject>(args[0])) convert_arg("mesh", [&] { raise_downcast(args[0], "QelZere"); });
    const std::string state_path = convert_arg("state_path", [&] { return to_str(args[1]); });
    const auto billing_path = opt_arg<std::string>("billing_log_path", args[2], to_str);
    const auto facilitator_url = opt_arg<std::string>("facilitator_url", args[3], to_str);
    auto auth_token = opt_arg<std::string>("facilitator_auth_token", args[4], to_str);
    const bool mock = given(a, k, 5, "unsafe_dev_mock_facilitator") &&
                      convert_arg("unsafe_dev_mock_facilitator", [&] { return to_bool(args[5]); });
    const bool require_binding = !given(a, k, 6, "require_invocation_binding") ||
                                 convert_arg("require_invocation_binding", [&] { return to_bool(args[6]); });
    // Behind a real facilitator: quote under the registry with the test networks (a testnet sale).
    const bool test_networks =
        given(a, k, 8, "test_networks") && convert_arg("test_networks", [&] { return to_bool(args[8]); });
    // One JSON-RPC URL for every network, or a mapping of CAIP-2 network id to URL.
    std::optional<facilitator::ChainRpcUrls> chain_urls;
    if (given(a, k, 7, "chain_rpc_url") && !args[7].is_none()) {
        chain_urls = convert_arg("chain_rpc_url", [&] {
            facilitator::ChainRpcUrls urls;
            if (pyb::isinstance<pyb::str>(args[7])) {
                urls.any = to_str(args[7]);
                return urls;
            }
            if (!pyb::isinstance<pyb::dict>(args[7]))
                throw pyb::type_error(
                    "PaymentProvider: chain_rpc_url must be a URL (str) or a dict of CAIP-2 network id to URL, not " +
                    std::string(pyb::str(pyb::type::of(args[7]).attr("__name__"))));
            for (auto [network, url] : to_dict(args[7])) urls.by_network[to_str(network)] = to_str(url);
            return urls;
        });
    }

    ZereObject& z = args[0].cast<ZereObject&>();
    SharedBorrow hold(z);
    const std::shared_ptr<zere::node::ZereNode> node = live_node(z);
    std::shared_ptr<RuntimeGuard> guard = z.runtime;
    auto keypair = std::make_shared<const zere::EntityKeypair>(node->identity());

    flow::ProviderOptions options;
    options.runtime = guard->handle();
    options.keypair = keypair;
    options.state_path = state_path;
    if (billing_path) options.billing_log_path = fs::path(*billing_path);
    options.facilitator_url = facilitator_url;
    options.facilitator_auth_token = std::move(auth_token);
    options.unsafe_dev_mock_facilitator = mock;
    options.test_networks = test_networks;
    options.chain_rpc_urls = std::move(chain_urls);
    if (!facilitator_url && mock) {
        std::fputs(kMockWarning, stderr);
        std::fflush(stderr);
    }
    auto made = flow::make_provider(node, std::move(options));
    if (!made) {
        if (made.error().kind == qel::payments::PaymentError::Kind::Invalid)
            throw pyb::value_error(made.error().message);
        throw std::runtime_error(made.error().message);
    }

    auto state = std::make_shared<ProviderState>();
    state->provider_entity_id = keypair->entity_id();
    state->registry_version = made->engine->config().registry.version;
    state->node = node;
    state->require_invocation_binding = require_binding;
    state->billing_log_path = made->engine->config().billing_log_path;
    state->engine = std::move(made->engine);
    state->services = std::move(made->services);
    return std::make_unique<ProviderObject>(std::move(state), std::move(guard));
}

void add_provider_methods(pyb::class_<ProviderObject>& cls) {
    cls.def_property_readonly(
        "provider_entity_id",
        [](ProviderObject& self) {
        const auto& id = self.state->provider_entity_id;
        return pyb::bytes(reinterpret_cast<const char*>(id.data()), id.size());
        },
        "The node's 32-byte mesh entity id, which issues this provider's quotes: pass it to\n"
        "`build_pricing_terms` as `provider_entity_id`.");
    cls.def_property_readonly(
        "registry_version", [](ProviderObject& self) { return self.state->registry_version; },
        "The asset registry revision the engine quotes under: \"qel-production-1\" behind a\n"
        "facilitator, \"qel-default-1\" behind the mock. Author terms with `build_pricing_terms` using\n"
        "`production_registry=True` exactly when this reads \"qel-production-1\".");
    cls.def(
        "pricing_terms",
        [](ProviderObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kPricingSpec, a, k);
        std::string capability = convert_arg("capability", [&] { return to_str(args[0]); });
        std::string requirements = convert_arg("requirements_json", [&] { return to_str(args[1]); });
        // The facilitator's /supported is asked without the interpreter lock: other threads run while
        // it answers.
        auto terms = blocking_wait(
            self.runtime,
            flow::author_engine_pricing_terms(self.state->engine, std::move(capability), std::move(requirements)),
            "this PaymentProvider");
        if (!terms) throw pyb::value_error(terms.error().to_string());
        return std::move(*terms);
        },
        "pricing_terms(self, /, capability, requirements_json)\n--\n\n"
        "The canonical `qel.pricing.terms@1` JSON that prices `capability`, authored with this\n"
        "provider's entity id and registry revision, after checking that the settlement backend\n"
        "settles every entry's (scheme, network). `requirements_json` is the JSON array of x402\n"
        "`PaymentRequirements` that `build_pricing_terms` takes. Behind a facilitator this asks its\n"
        "`/supported`: call it when publishing, not per request. Raises `ValueError`. The keys as\n"
        "`build_pricing_terms` gives them: `accepts`, `asset_registry`, `capability`, `object` and `provider`.");
    cls.def(
        "read_billing",
        [](ProviderObject& self, pyb::args a, pyb::kwargs k) {
        match_args(kReadBillingSpec, a, k);
        if (!self.state->billing_log_path) throw pyb::value_error(kNoBillingLog);
        // Read and rendered on the blocking pool, without the interpreter lock (the library's one reader:
        // a last line still being written is left for its writer).
        auto texts = blocking_wait(
            self.runtime, billing::BillingLog::read_event_texts(self.runtime->handle(), *self.state->billing_log_path),
            "this PaymentProvider");
        if (!texts) throw std::runtime_error("read billing log: " + texts.error().to_string());
        pyb::list out;
        for (const auto& t : *texts) out.append(pyb::str(t));
        return out;
        },
        "read_billing(self, /)\n--\n\n"
        "The billing events of this provider's billing log, oldest first, each as the JSON text of\n"
        "one `qel.billing.event@1` record (the first event of each `billing_event_id` kept). An\n"
        "absent log gives `[]`. Raises `ValueError` without a configured `billing_log_path` and\n"
        "`RuntimeError` when the log cannot be read or holds an invalid record.\n\n"
        "Each record has, in this order, `object` (\"qel.billing.event@1\"), `billing_event_id`,\n"
        "`idempotency_key` (both 64 hex digits), `capability`, `invocation_id` (only when present), `quote_id`,\n"
        "`transaction` and `verification_ref` (each only when present), `payer` and `payee` (entity\n"
        "ids in hex), `network`, `asset`, `amount` (atomic units as a decimal string), `occurred_at_ns` and\n"
        "`signature` (the payee's, in hex, when signed), then any further members the record was written with.");
    cls.def(
        "frozen_quotes",
        [](ProviderObject& self, pyb::args a, pyb::kwargs k) {
        match_args(kFrozenSpec, a, k);
        auto state = blocking_wait(self.runtime, self.state->engine->load_state(), "this PaymentProvider");
        if (!state) throw std::runtime_error("read payment state: " + state.error().to_string());
        pyb::list out;
        for (const auto& t : engine::frozen_quote_texts(*state)) out.append(pyb::str(t));
        return out;
        },
        "frozen_quotes(self, /)\n--\n\n"
        "The quotes this provider froze, for its operator: nothing serves against them, and when a settle\n"
        "was asked the payer's money may have moved with no service for it (without `chain_rpc_url`, a\n"
        "settle whose answer was lost is frozen once its authorization has expired). Each is the JSON text\n"
        "of one object: `quote_id`, `capability`, `payer` (entity id, hex), `frozen` (the reason),\n"
        "`settle_asked`, `network`, `asset` and `amount` (atomic units), `authorization` (`from`, `nonce`,\n"
        "`token`, `valid_before` of an exact-EVM payment) and `what_to_do`, which says how to find out\n"
        "whether the payer paid and what to do then. Raises `RuntimeError` when the state cannot be read.");
}

}  // namespace qel::py::payments
