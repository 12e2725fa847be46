// CapabilityGateway and AsyncCapabilityGateway: the consent-gated gateway to the bridged MCP tools
// that other nodes of the mesh offer. Both classes build the same immutable state (the client-side
// gateway over the node, the consent sets, the optional payer) beside the node's runtime holder and
// run the same operation bodies (mcp/gateway/consent_gate.hpp, payments/flow/gateway_approvals.hpp):
// the blocking class waits for them on the node's runtime with the interpreter lock released; the
// awaitable class spawns them there (where the node's sockets live) and resolves an asyncio future
// with the same text. Operational outcomes are never raised: only wrong argument types and
// construction errors are.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "boundary/bridge.hpp"
#include "boundary/common.hpp"
#include "boundary/holder.hpp"
#include "boundary/registry.hpp"
#include "boundary/runtimes.hpp"
#include "identity/identity.hpp"
#include "mcp/gateway/consent_gate.hpp"
#include "mcp/gateway/gateway.hpp"
#include "mesh/zere_frame.hpp"
#include "payments/flow/gateway_approvals.hpp"
#include "payments/flow/gateway_payer.hpp"
#include "payments/signers.hpp"
#include "sdk/delegation/chain.hpp"
#include "zere/node/node.hpp"

namespace qel::py {

namespace {

namespace fs = std::filesystem;
namespace pf = qel::payments::flow;
using NodePtr = std::shared_ptr<zere::node::ZereNode>;

constexpr const char* kOwnerName = "this capability gateway";

// The deadline of an invoke (every attempt and failover): the node's call deadline (call_deadline_ms,
// 30 s unless configured), as for every other call that waits on a peer.
std::chrono::milliseconds invoke_deadline(const zere::node::ZereNode& node) {
    const uint64_t ms = node.config().call_deadline.as_nanos_saturating() / 1'000'000;
    return std::chrono::milliseconds(static_cast<int64_t>(std::clamp<uint64_t>(ms, 1, INT64_MAX / 1'000'000)));
}

// ---- the state record ----------------------------------------------------------------------------

// Built once by the constructor and never changed; the Python objects hold it beside the node's
// runtime holder (boundary/holder.hpp). The payer goes before the gateway core.
struct GatewayState {
    std::string profile_name = "production";
    std::optional<fs::path> pin_store_path;
    std::optional<fs::path> policy_path;
    qel::payments::PaymentProfile profile = qel::payments::PaymentProfile::Production;
    std::shared_ptr<mcp::ZereGateway> gateway;
    std::shared_ptr<const mcp::ConsentSets> consent;
    std::shared_ptr<const mcp::GatewayPayer> payer;
    std::shared_ptr<mcp::PaidCallLedger> ledger = std::make_shared<mcp::PaidCallLedger>();
    std::shared_ptr<mcp::PinCache> pins;  // over pin_store_path, when there is one

    mcp::GatewayHandles handles(bool with_payer) const {
        if (!with_payer) return {pin_store_path, gateway, consent, nullptr, nullptr, pins};
        return {pin_store_path, gateway, consent, payer, ledger, pins};
    }
    pf::ApprovalHandles spend(rt::RuntimeHandle runtime) const { return {policy_path, profile, std::move(runtime)}; }
};

using BlockingGateway = RuntimeHolder<const GatewayState, 0>;
using AwaitableGateway = RuntimeHolder<const GatewayState, 1>;

// ---- construction --------------------------------------------------------------------------------

const std::vector<const char*> kParams = {"mesh",
                                          "pin_store_path",
                                          "delegation_leaf",
                                          "delegation_chain",
                                          "payment_policy_path",
                                          "payment_profile",
                                          "payment_unsafe_mock_auto_allow",
                                          "payment_signer_address",
                                          "payment_signer",
                                          "payment_signer_svm_address",
                                          "payment_signer_svm",
                                          "payment_signer_xrpl_address",
                                          "payment_signer_xrpl"};

[[noreturn]] void value_error(const std::string& text) { throw pyb::value_error(text); }

std::optional<fs::path> opt_path(const char* name, const pyb::object& v) {
    auto s = opt_arg<std::string>(name, v, [](pyb::handle h) { return to_str(h); });
    if (!s) return std::nullopt;
    return fs::path(*s);
}

template <class Obj>
std::unique_ptr<Obj> construct(const char* cls, const pyb::args& a, const pyb::kwargs& k) {
    const std::string display = std::string(cls) + "()";
    Args args = match_args(ArgSpec{display.c_str(), kParams, 1}, a, k);

    // 1. Arguments, in signature order.
    if (!pyb::isinstance<ZereObject>(args[0])) convert_arg("mesh", [&] { raise_downcast(args[0], "QelZere"); });
    ZereObject& zere = args[0].cast<ZereObject&>();
    SharedBorrow hold(zere);
    GatewayState st;
    st.pin_store_path = opt_path("pin_store_path", args[1]);
    if (st.pin_store_path) st.pins = std::make_shared<mcp::PinCache>(*st.pin_store_path);
    std::optional<zere::EntityKeypair> leaf;
    if (!is_none(args[2])) leaf = convert_arg("delegation_leaf", [&] { return identity_arg(args[2]).id.keypair(); });
    std::optional<std::vector<uint8_t>> chain_bytes;
    if (!is_none(args[3])) chain_bytes = convert_arg("delegation_chain", [&] { return to_byte_vec(args[3]); });
    st.policy_path = opt_path("payment_policy_path", args[4]);
    auto profile_name = opt_arg<std::string>("payment_profile", args[5], [](pyb::handle h) { return to_str(h); });
    const bool mock = given(a, k, 6, kParams[6])
                          ? convert_arg("payment_unsafe_mock_auto_allow", [&] { return to_bool(args[6]); })
                          : false;
    // The signer keywords: addresses are read here, the pairs checked after the delegation.
    for (size_t i = 7; i < 13; i += 2)
        (void)opt_arg<std::string>(kParams[i], args[i], [](pyb::handle h) { return to_str(h); });

    // 2. The delegation pair: only its form is checked here.
    if (leaf.has_value() != chain_bytes.has_value())
        value_error("delegation_leaf and delegation_chain must be provided together");
    if (chain_bytes) {
        auto chain = sdk::delegation::DelegationChain::from_bytes(*chain_bytes);
        if (!chain)
            value_error(fmt::format("delegation_chain is not a valid chain: {}",
                                    sdk::delegation::token_error_name(chain.error())));
        if (chain->leaf() != leaf->entity_id())
            value_error("delegation_chain's leaf does not match delegation_leaf's entity id");
    }

    // 3. The signer keywords (every callable check, then every pair check) and the payment configuration.
    namespace pp = py::payments;
    for (size_t i = 8; i < 13; i += 2) pp::require_callable(args[i]);
    std::vector<pp::NamedSigner> signers;
    const pp::SignerFamily families[3] = {pp::SignerFamily::Evm, pp::SignerFamily::Svm, pp::SignerFamily::Xrpl};
    for (size_t f = 0; f < 3; ++f)
        if (auto named = pp::pair_signer(families[f], args[7 + 2 * f], args[8 + 2 * f])) signers.push_back(*named);
    const bool any_signer = !signers.empty();
    const bool payment_config = st.policy_path.has_value();
    if (!payment_config && (profile_name || mock || any_signer))
        value_error(
            "payment_profile / payment_unsafe_mock_auto_allow / a payment signer require payment_policy_path (the "
            "shared spend-policy store)");
    if (payment_config && profile_name) st.profile_name = *profile_name;

    // 4. The node must still run.
    if (!zere.node) throw std::runtime_error(kZereShutDown);
    const NodePtr node = zere.node;

    // 5-7. The gateway core, signing with a leaf rebuilt from its seed.
    std::optional<std::pair<zere::EntityKeypair, std::vector<uint8_t>>> delegation;
    if (leaf) delegation.emplace(zere::EntityKeypair::from_seed(leaf->secret_bytes()), std::move(*chain_bytes));
    auto core = mcp::ZereGateway::create(node, std::move(delegation),
                                         mcp::GatewaySettings{.call_timeout = invoke_deadline(*node),
                                                              .invoke_deadline = invoke_deadline(*node),
                                                              .equivalent_providers = false});
    if (!core) value_error(core.error());
    st.gateway = std::move(*core);

    // 8. The payer flow.
    if (payment_config) {
        pf::GatewayPaymentConfig config{*st.policy_path, st.profile_name, mock, {}};
        for (const auto& named : signers) pp::add_signer(config.signers, named);
        auto payer = pf::make_gateway_payer(node, std::move(config));
        if (!payer) value_error(payer.error().to_string());
        st.profile = *qel::payments::PaymentProfileParse::parse(st.profile_name);
        st.payer = std::move(*payer);
    }

    // 9. Consent and the runtime holder.
    st.consent = std::make_shared<const mcp::ConsentSets>();
    return std::make_unique<Obj>(std::make_shared<const GatewayState>(std::move(st)), zere.runtime);
}

// ---- string form ---------------------------------------------------------------------------------

pyb::str path_str(const fs::path& p) {
    const std::string& s = p.native();
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
    if (!o) throw pyb::error_already_set();
    return pyb::reinterpret_steal<pyb::str>(o);
}

std::string repr_of(const char* cls, const GatewayState& s) {
    if (!s.pin_store_path) return fmt::format("{}(pin_store=None)", cls);
    return fmt::format("{}(pin_store={})", cls, quoted_escaped(s.pin_store_path->native()));
}

// ---- running the bodies --------------------------------------------------------------------------

pyb::object text_object(const std::string& text) { return pyb::str(text); }

constexpr BlockingRun kBlocking{kOwnerName};
constexpr OwnerAwaitableRun kAwaitable{kOwnerName, "gateway task failed: "};

// ---- the methods ---------------------------------------------------------------------------------

std::string str_arg(const Args& args, size_t i, const char* name) {
    return convert_arg(name, [&] { return to_str(args[i]); });
}

template <class Obj, class Run>
void add_methods(pyb::class_<Obj>& cls, const char* name, Run run, bool awaitable) {
    const std::string n = name;
    auto doc = [&](const char* sig, const char* method, const char* text) {
        if (awaitable && std::string_view(method) == "invoke")
            return fmt::format(
                "{}\n--\n\nAwaitable :meth:`CapabilityGateway.invoke`. Cancelling the future (or\n"
                "a time-out around it) after the payment of a paid call was made\nleaves that payment "
                "to `unredeemed_payments()`, which names its\nquote id and receipt; the next `invoke` of the "
                "same capability\npresents it again instead of paying.",
                sig);
        if (awaitable) return fmt::format("{}\n--\n\nAwaitable :meth:`CapabilityGateway.{}`.", sig, method);
        return fmt::format("{}\n--\n\n{}", sig, text);
    };
    // Docstrings outlive this function: pybind11 keeps the pointer it is given.
    auto keep = [](std::string s) { return (new std::string(std::move(s)))->c_str(); };

    cls.def(
        "search",
        [run, n](Obj& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(ArgSpec{(n + ".search()").c_str(), {"query"}, 1}, a, k);
        std::string query = str_arg(args, 0, "query");
        return run(self, mcp::search_text(self.state->handles(false), std::move(query)), text_object);
        },
        keep(doc("search(self, /, query)", "search",
                 "Search the mesh for capabilities matching `query` (a substring\n"
                 "match over id, name and description). Returns a JSON text\n"
                 "{\"status\": \"ok\", \"capabilities\": [...]}, one row per capability with\n"
                 "the keys `cap_id` (the `provider/capability` id that describe and\n"
                 "invoke take), `compat_tier`, `credential_status` (\"none\" when the tool\n"
                 "needs no credential), `description` (null when none was given), `name`\n"
                 "(the tool's name as published), `providers` (the node ids that offer\n"
                 "it) and `requires_approval` (true until the capability is allowed or\n"
                 "its pin approved). An empty index gives an empty list, never an error.\n"
                 "A provider whose tool list could not be read (unreachable, refused,\n"
                 "or an answer over the 4 MiB RPC body limit) has none of its tools in\n"
                 "the list; the result then also has the key `skipped`: one record per\n"
                 "such provider, with the keys `provider` (its node id) and `error`\n"
                 "(why its describe failed). Without such a provider the key is absent.")));
    cls.def(
        "describe",
        [run, n](Obj& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(ArgSpec{(n + ".describe()").c_str(), {"cap_id"}, 1}, a, k);
        const std::string text = str_arg(args, 0, "cap_id");
        auto id = mcp::CapabilityId::parse(text);
        if (!id) return run.ready(mcp::invalid_id_text(id.error()), text_object);
        return run(self, mcp::describe_text(self.state->handles(false), std::move(*id)), text_object);
        },
        keep(doc("describe(self, /, cap_id)", "describe",
                 "Describe one capability by its `provider/capability` id. Returns\n"
                 "the JSON text {\"status\": \"ok\", ...} with the keys `cap_id`,\n"
                 "`compat_tier`, `credential_status`, `description` (or null),\n"
                 "`input_schema` (the tool's JSON Schema), `name`, `output_schema` (or\n"
                 "null), `pricing_terms` (a priced tool's terms as text, or null),\n"
                 "`requires_approval`, `status`, `substitutability` and `version`; or a\n"
                 "failure object {\"status\": ..., \"error\": ...}.")));
    cls.def(
        "invoke",
        [run, n](Obj& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(ArgSpec{(n + ".invoke()").c_str(), {"cap_id", "arguments_json"}, 1}, a, k);
        const std::string text = str_arg(args, 0, "cap_id");
        const std::string arguments = is_none(args[1]) && !given(a, k, 1, "arguments_json")
                                          ? std::string("{}")
                                          : str_arg(args, 1, "arguments_json");
        auto id = mcp::CapabilityId::parse(text);
        if (!id) return run.ready(mcp::invalid_id_text(id.error()), text_object);
        auto parsed = mcp::parse_invoke_arguments(arguments);
        if (!parsed) return run.ready(std::move(parsed.error()), text_object);
        return run(self, mcp::invoke_text(self.state->handles(true), std::move(*id), std::move(*parsed)), text_object);
        },
        keep(doc("invoke(self, /, cap_id, arguments_json='{}')", "invoke",
                 "Invoke a capability through the consent gate. `arguments_json` is\n"
                 "the tool's own arguments as a JSON object text. The result's\n"
                 "`status` is \"ok\" (the provider answered; inspect `is_error` for a\n"
                 "tool-level failure), \"requires_approval\", \"requires_payment_approval\",\n"
                 "\"validation_error\", \"invalid_capability_id\", \"invalid_arguments\",\n"
                 "\"quote_allowance_exhausted\", \"denied\", \"not_found\",\n"
                 "\"transport_error\", \"no_daemon\" or \"error\". It\n"
                 "never raises for a gate outcome. Keys by status: \"ok\" has `content`\n"
                 "(the tool's content items), `is_error`, `structured_content` (or\n"
                 "null) and `text` (the text items joined); \"requires_approval\" has\n"
                 "`cap_id`, `message` and `approve_command`, the command of an operator\n"
                 "tool outside this package: approve with the library instead, by\n"
                 "`PinStore(pin_store_path).approve(cap_id)` from any process, and\n"
                 "invoke again; \"requires_payment_approval\" has `cap_id`, `quote_id`,\n"
                 "`policy_reason` and `approve_hint` (approve with approve_payment);\n"
                 "\"quote_allowance_exhausted\" (the provider refuses to quote this\n"
                 "payer until its quote-request allowance lapses) has `cap_id`,\n"
                 "`error` and `lapses_at_ns` (wall time in ns, null when unknown);\n"
                 "every other status has `error` (a refused call may add `failure`).\n"
                 "The provider's answer is waited for up to the mesh node's\n"
                 "`call_deadline_ms` (default 30000), its retries and any failover to\n"
                 "an equivalent provider included; past it the invoke ends with\n"
                 "\"transport_error\" naming the time-out.\n"
                 "A paid call that ends after its payment and before the provider's\n"
                 "answer keeps that payment: `unredeemed_payments()` lists its quote id\n"
                 "and receipt, and the next `invoke` of the same capability presents it\n"
                 "again instead of paying (a provider that had already redeemed it\n"
                 "answers \"denied\" with its `failure` schematic).")));
    cls.def(
        "approve_payment",
        [run, n](Obj& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(ArgSpec{(n + ".approve_payment()").c_str(), {"quote_id"}, 1}, a, k);
        std::string quote = str_arg(args, 0, "quote_id");
        return run(self, pf::approve_payment_text(self.state->spend(self.runtime->handle()), std::move(quote)),
                   text_object);
        },
        keep(doc("approve_payment(self, /, quote_id)", "approve_payment",
                 "Approve a held payment quote under operator policy, resolving a\nprior "
                 "`requires_payment_approval` so that the next `invoke`\nredeems it: {\"status\": \"ok\", "
                 "\"quote_id\": ..., \"changed\": bool}, or\n{\"status\": \"no_payment_policy\", \"error\": ...} "
                 "without a `payment_policy_path`, {\"status\": \"error\",\n"
                 "\"error\": ...} when the spend-policy store fails. "
                 "This is\nthe operator's surface: the model-reachable `invoke` only ever\nrequests approval.")));
    cls.def(
        "reject_payment",
        [run, n](Obj& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(ArgSpec{(n + ".reject_payment()").c_str(), {"quote_id"}, 1}, a, k);
        std::string quote = str_arg(args, 0, "quote_id");
        return run(self, pf::reject_payment_text(self.state->spend(self.runtime->handle()), std::move(quote)),
                   text_object);
        },
        keep(doc("reject_payment(self, /, quote_id)", "reject_payment",
                 "Reject (remove) a payment approval record: {\"status\": \"ok\",\n\"quote_id\": ..., \"changed\": "
                 "bool}, `changed` telling whether a\nrecord existed; otherwise {\"status\": \"no_payment_policy\", "
                 "\"error\": ...} without a `payment_policy_path`, {\"status\": \"error\",\n"
                 "\"error\": ...} when the spend-policy store fails.")));
    cls.def(
        "pending_payments",
        [run, n](Obj& self, pyb::args a, pyb::kwargs k) {
        (void)match_args(ArgSpec{(n + ".pending_payments()").c_str(), {}, 0}, a, k);
        return run(self, pf::pending_payments_text(self.state->spend(self.runtime->handle())), text_object);
        },
        keep(doc("pending_payments(self, /)", "pending_payments",
                 "The quote ids awaiting approval, for a consent interface to\nrender: {\"status\": \"ok\", "
                 "\"pending\": [...]}; otherwise\n{\"status\": \"no_payment_policy\", \"error\": ...} without a "
                 "`payment_policy_path`, {\"status\": \"error\",\n"
                 "\"error\": ...} when the spend-policy store fails.")));
    cls.def(
        "spent_today",
        [run, n](Obj& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(ArgSpec{(n + ".spent_today()").c_str(), {"network", "asset"}, 2}, a, k);
        std::string network = str_arg(args, 0, "network");
        std::string asset = str_arg(args, 1, "asset");
        return run(
            self, pf::spent_today_text(self.state->spend(self.runtime->handle()), std::move(network), std::move(asset)),
            text_object);
        },
        keep(doc(
            "spent_today(self, /, network, asset)", "spent_today",
            "Today's reserved spend total for a (network, x402 asset) pair as\nthe canonical atomic-amount "
            "string: {\"status\": \"ok\", \"network\": ...,\n\"asset\": ..., \"spent\": ...}; otherwise\n{\"status\": "
            "\"no_payment_policy\", \"error\": ...} without a `payment_policy_path`, {\"status\": \"error\",\n"
            "\"error\": ...} when the spend-policy store fails.")));
    cls.def(
        "unredeemed_payments",
        [run, n](Obj& self, pyb::args a, pyb::kwargs k) {
        (void)match_args(ArgSpec{(n + ".unredeemed_payments()").c_str(), {}, 0}, a, k);
        return run.ready(mcp::unredeemed_payments_text(*self.state->ledger), text_object);
        },
        keep(doc("unredeemed_payments(self, /)", "unredeemed_payments",
                 "The payments this gateway made for invocations that never got\nthe provider's answer (the "
                 "`invoke` was cancelled or timed out after\npaying): {\"status\": \"ok\", \"payments\": "
                 "[{\"cap_id\": ..., \"quote_id\": ...,\n\"receipt\": {...}}, ...]}, oldest first. The next `invoke` "
                 "of the\nsame capability presents such a payment again instead of paying. A `receipt` holds "
                 "`billing_event`\n(the provider's signed billing event), `quote_id` and `transaction` (or null).")));
    cls.def_property_readonly(
        "pin_store_path",
        [](Obj& self) -> pyb::object {
            if (!self.state->pin_store_path) return pyb::none();
            return path_str(*self.state->pin_store_path);
        },
        "The pin store file this gateway reads, or None.");
    cls.def("__repr__", [name](Obj& self) { return repr_of(name, *self.state); });
}

constexpr const char* kSignature =
    "(mesh, pin_store_path=None, delegation_leaf=None, delegation_chain=None, payment_policy_path=None, "
    "payment_profile=None, payment_unsafe_mock_auto_allow=False, payment_signer_address=None, payment_signer=None, "
    "payment_signer_svm_address=None, payment_signer_svm=None, payment_signer_xrpl_address=None, "
    "payment_signer_xrpl=None)\n--\n\n";

}  // namespace

void register_mcp_helpers(Registrar& r);  // mcp_helpers.cpp

void register_gateway(Registrar& r) {
    pyb::module_& m = r.module();

    static const std::string blocking_doc =
        std::string("CapabilityGateway") + kSignature +
        "A live, consent-gated capability gateway over an embedded `QelZere`\n"
        "node. `mesh` is a started `QelZere`. `pin_store_path` names the\n"
        "machine-shared pin store that decides which capabilities may be\n"
        "invoked; without it consent is in-memory and every capability always\n"
        "requires approval, since nothing can grant it. The operator approves a\n"
        "capability with the library, from any process: `PinStore(path).approve(cap_id)`\n"
        "(the store is shared under a file lock and read afresh at every call).\n"
        "The consent answer names `qel mcp pin approve <cap_id>`, an operator\n"
        "tool that is not part of this package; PinStore.approve records the\n"
        "same approval. The methods release the interpreter lock while the mesh call is\n"
        "in flight, so asyncio code can run them with `asyncio.to_thread`, or\n"
        "use `AsyncCapabilityGateway`.";
    pyb::class_<BlockingGateway> blocking(m, "CapabilityGateway", blocking_doc.c_str(), pyb::is_final());
    blocking.def(
        pyb::init([](pyb::args a, pyb::kwargs k) { return construct<BlockingGateway>("CapabilityGateway", a, k); }),
        (std::string("__init__(self, /, ") + (kSignature + 1) +
         "A gateway over the started QelZere `mesh`; see the class's help for the consent and payment keywords.")
            .c_str());
    add_methods(blocking, "CapabilityGateway", kBlocking, false);
    r.add_class("CapabilityGateway", blocking);

    static const std::string awaitable_doc =
        std::string("AsyncCapabilityGateway") + kSignature +
        "The awaitable dual of `CapabilityGateway`: each method awaits the\ngateway operation on the mesh's own "
        "runtime (spawned there so that\nsocket I/O stays on the right reactor) and resolves to the same\nstructured "
        "JSON string.";
    pyb::class_<AwaitableGateway> awaitable(m, "AsyncCapabilityGateway", awaitable_doc.c_str(), pyb::is_final());
    awaitable.def(pyb::init(
        [](pyb::args a, pyb::kwargs k) { return construct<AwaitableGateway>("AsyncCapabilityGateway", a, k); }));
    add_methods(awaitable, "AsyncCapabilityGateway", kAwaitable, true);
    r.add_class("AsyncCapabilityGateway", awaitable);
    register_mcp_helpers(r);
}

}  // namespace qel::py
