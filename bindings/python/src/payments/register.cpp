// The payment names of the module, in their registration order: PaymentHttpClient,
// AsyncPaymentHttpClient, PaymentProvider, build_pricing_terms.

#include "boundary/common.hpp"
#include "boundary/registry.hpp"
#include "mesh/zere_frame.hpp"
#include "payments/flow/pricing_authoring.hpp"
#include "payments/payments.hpp"

namespace qel::py {

namespace payments {
void register_payment_http_clients(Registrar& r);  // http_client.cpp
}  // namespace payments

namespace {

const ArgSpec kBuildTermsSpec{
    "build_pricing_terms()", {"provider_entity_id", "capability", "requirements_json", "production_registry"}, 3};

constexpr const char* kProviderDoc =
    "PaymentProvider(mesh, state_path, billing_log_path=None, facilitator_url=None, facilitator_auth_token=None, "
    "unsafe_dev_mock_facilitator=False, require_invocation_binding=True, chain_rpc_url=None, "
    "test_networks=False)\n--\n\n"
    "The supply side of payments on a mesh node: one payment engine behind a settlement backend,\n"
    "serving `qel.payments.quote.v1` and `qel.payments.pay.v1` for as long as the object lives,\n"
    "gating the priced tools it publishes and writing its billing log.\n\n"
    "Pass `facilitator_url` (https, or plain http to a loopback host) to settle for real, with an\n"
    "optional bearer `facilitator_auth_token`; or `unsafe_dev_mock_facilitator=True` to settle\n"
    "against the in-process mock, which moves no value (a warning line goes to standard error on\n"
    "every such construction); the mock settles only network `\"mock:qel\"`, asset `\"musd\"`,\n"
    "scheme `\"mock\"`. `state_path` is the engine's state file; `billing_log_path` the\n"
    "optional billing log. With `require_invocation_binding` (the default) a paid invocation must\n"
    "carry its invocation binding. A tool's pricing terms stay registered for as long as its\n"
    "publication lives: once it is stopped or withdrawn, the tool is neither quoted nor paid.\n\n"
    "`chain_rpc_url` (one Ethereum JSON-RPC URL, or a dict of CAIP-2 network id such as\n"
    "`\"eip155:8453\"` to URL) is where a settle whose answer was lost is looked up: the token's\n"
    "`authorizationState(from, nonce)` tells whether the payment's authorization was used (then it\n"
    "is booked, billed and served once) or expired unused (the quote is released). Without one, such\n"
    "a payment is answered \"settlement unknown\" until its authorization's validBefore and frozen\n"
    "after it if the facilitator still cannot confirm it. Each question has a 10 s deadline.\n"
    "With `test_networks=True` a provider behind a real facilitator quotes under the registry that\n"
    "holds the test networks (`registry_version` \"qel-default-1\"; author its terms with\n"
    "`production_registry=False`), to sell on e.g. `\"eip155:84532\"`.\n"
    "See `examples/payments_mesh.py`.";

constexpr const char* kBuildTermsDoc =
    "build_pricing_terms(provider_entity_id, capability, requirements_json, production_registry=False)\n--\n\n"
    "Author the canonical `qel.pricing.terms@1` JSON string that prices a capability, to hand to\n"
    "the priced publish path or to announce at discovery.\n\n"
    "`provider_entity_id` is the node's 32-byte mesh entity id (`zere.entity_id`), the identity\n"
    "that will issue quotes for these terms; only the public id crosses, never keys.\n"
    "`requirements_json` is a JSON array of x402 `PaymentRequirements` objects (`scheme`,\n"
    "`network`, `amount`, `asset`, `payTo`, `maxTimeoutSeconds`, optional `extra`, in the x402\n"
    "camel-case wire names), one entry per acceptable (scheme, network, asset). Returns the\n"
    "canonical, byte-preserved terms string; raises `ValueError` on a bad entity id, malformed\n"
    "JSON or an empty list.\n\n"
    "`production_registry` must match the provider that will quote these terms: a\n"
    "`PaymentProvider` built with a real `facilitator_url` quotes under the production registry\n"
    "revision, which drops the mock asset and the test networks, so its announced terms must be\n"
    "authored with `True`. Announcing one revision while quoting under another leaves discovery\n"
    "metadata naming a registry the backend does not use, and a payer that picks an entry from it\n"
    "is refused with nothing to fall back to. Prefer `PaymentProvider.pricing_terms` whenever a\n"
    "provider exists: it takes both values from the engine. This function serves authoring\n"
    "without a provider (a discovery tool, a test fixture); its default `False` is wrong for\n"
    "anyone with a real facilitator who does not pass the flag."
    "\n\nThe terms object has the keys, in name order, `accepts` (per entry the base64 of its JSON text exactly as\n"
    "given), `asset_registry` ({\"version\", \"hash\"} of the registry revision), `capability`, `object`\n"
    "(\"qel.pricing.terms@1\") and `provider` (the entity id in lower-case hex).";

pyb::str build_pricing_terms(pyb::args a, pyb::kwargs k) {
    Args args = match_args(kBuildTermsSpec, a, k);
    const std::vector<uint8_t> id = convert_arg("provider_entity_id", [&] { return to_byte_vec(args[0]); });
    std::string capability = convert_arg("capability", [&] { return to_str(args[1]); });
    const std::string requirements = convert_arg("requirements_json", [&] { return to_str(args[2]); });
    const bool production =
        given(a, k, 3, "production_registry") && convert_arg("production_registry", [&] { return to_bool(args[3]); });
    if (id.size() != 32)
        throw pyb::value_error("provider_entity_id must be 32 bytes (got " + std::to_string(id.size()) + ")");
    zere::EntityId provider{};
    std::copy(id.begin(), id.end(), provider.begin());
    auto terms = qel::payments::flow::author_pricing_terms(provider, std::move(capability), requirements, production);
    if (!terms) throw pyb::value_error(terms.error().to_string());
    return pyb::str(*terms);
}

}  // namespace

void register_payments(Registrar& r) {
    payments::register_payment_http_clients(r);  // PaymentHttpClient, AsyncPaymentHttpClient

    pyb::class_<payments::ProviderObject> provider(r.module(), "PaymentProvider", kProviderDoc, pyb::is_final());
    provider.def(pyb::init([](pyb::args a, pyb::kwargs k) { return payments::make_provider(a, k); }));
    payments::add_provider_methods(provider);
    payments::add_paid_tools_method(provider);
    r.add_class("PaymentProvider", provider);

    r.add_function("build_pricing_terms", pyb::cpp_function(&build_pricing_terms, pyb::name("build_pricing_terms"),
                                                            pyb::scope(r.module()), pyb::doc(kBuildTermsDoc)));
}

}  // namespace qel::py
