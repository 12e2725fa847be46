// CapabilityGateway and AsyncCapabilityGateway: the consent-gated gateway to the bridged MCP tools
// that other nodes of the mesh offer. Both classes build the same immutable state (the client-side
// gateway over the node, the consent sets, the optional payer flow and the node's runtime holder) and
// run the same operation bodies (gateway_core.hpp): the blocking class waits for them on the node's
// runtime with the interpreter lock released; the awaitable class spawns them there (where the
// node's sockets live) and resolves an asyncio future with the same text. Operational outcomes are
// never raised: only wrong argument types and construction errors are.

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "boundary/bridge.hpp"
#include "boundary/common.hpp"
#include "boundary/registry.hpp"
#include "boundary/runtimes.hpp"
#include "gateway/gateway_core.hpp"
#include "identity/identity.hpp"
#include "mcp/gateway/gateway.hpp"
#include "mesh/zere_frame.hpp"
#include "payments/flow/channel.hpp"
#include "payments/registry/asset_registry.hpp"
#include "payments/signers.hpp"
#include "sdk/delegation/chain.hpp"
#include "zere/node/node.hpp"

namespace qel::py {

namespace {

namespace gw = gateway;
namespace fs = std::filesystem;
namespace pf = qel::payments::flow;
using NodePtr = std::shared_ptr<zere::node::ZereNode>;

constexpr const char* kOwnerName = "this capability gateway";
constexpr std::chrono::milliseconds kInvokeTimeout{120'000};

// ---- the state record ----------------------------------------------------------------------------

struct GatewayState {
    std::string profile_name = "production";
    std::optional<fs::path> pin_store_path;
    std::optional<fs::path> policy_path;
    qel::payments::PaymentProfile profile = qel::payments::PaymentProfile::Production;
    std::shared_ptr<mcp::ZereGateway> gateway;
    std::shared_ptr<const gw::ConsentSets> consent;
    std::shared_ptr<RuntimeGuard> runtime;
    std::shared_ptr<const pf::PaymentFlow> payer;
    OwnerProcess owner;

    GatewayState() = default;
    GatewayState(const GatewayState&) = delete;
    GatewayState& operator=(const GatewayState&) = delete;
    GatewayState(GatewayState&&) = default;
    ~GatewayState() {
        if (!owner.is_current()) {  // a forked child: the runtime's threads are the parent's
            abandon(gateway);
            abandon(payer);
            abandon(runtime);
            return;
        }
        payer.reset();
        gateway.reset();
        if (runtime && PyGILState_Check()) release_guard(runtime);
    }

    gw::GatewayHandles handles(bool with_payer) const {
        return {pin_store_path, gateway, consent, with_payer ? payer : nullptr};
    }
    gw::SpendHandles spend() const { return {policy_path, profile, runtime->handle()}; }
};

struct BlockingGateway : GatewayState {
    using GatewayState::GatewayState;
};
struct AwaitableGateway : GatewayState {
    using GatewayState::GatewayState;
};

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

template <class State>
State construct(const char* cls, const pyb::args& a, const pyb::kwargs& k) {
    const std::string display = std::string(cls) + "()";
    Args args = match_args(ArgSpec{display.c_str(), kParams, 1}, a, k);

    // 1. Arguments, in signature order.
    if (!pyb::isinstance<ZereObject>(args[0])) convert_arg("mesh", [&] { raise_downcast(args[0], "QelZere"); });
    ZereObject& zere = args[0].cast<ZereObject&>();
    SharedBorrow hold(zere);
    State st;
    st.pin_store_path = opt_path("pin_store_path", args[1]);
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
    auto core = mcp::ZereGateway::create(node, std::move(delegation), mcp::GatewaySettings{kInvokeTimeout, false});
    if (!core) value_error(core.error());
    st.gateway = std::move(*core);

    // 8. The payer flow.
    if (payment_config) {
        auto profile = qel::payments::PaymentProfileParse::parse(st.profile_name);
        if (!profile) value_error(qel::payments::unknown_profile_message(st.profile_name));
        st.profile = *profile;
        auto identity = std::make_shared<const zere::EntityKeypair>(node->identity());
        pf::SignerMap signer_map;
        for (const auto& named : signers) pp::add_signer(signer_map, named);
        auto clock = rt::system_node_clock();
        pf::PayerFlowConfig config{
            std::make_shared<const qel::payments::SpendPolicy>(
                node->runtime(), qel::payments::SpendPolicyConfig{*st.policy_path, st.profile, mock}),
            qel::payments::registry::AssetRegistry::builtin_default(identity->entity_id()),
            identity,
            std::make_shared<pf::ZerePaymentChannel>(node, identity, clock),
            clock,
            std::move(signer_map)};
        st.payer = std::make_shared<const pf::PayerFlowEngine>(std::move(config));
    }

    // 9. Consent and the runtime holder.
    st.consent = std::make_shared<const gw::ConsentSets>();
    st.runtime = zere.runtime;
    return st;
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

using JoinedText = Result<std::string, rt::JoinError>;

// The body's task on the node's runtime; dropped before the task ended (the future was cancelled,
// or it could not be made), it aborts the task.
class NodeJob {
public:
    explicit NodeJob(rt::JoinHandle<std::string> h) : h_(std::move(h)) {}
    NodeJob(NodeJob&&) noexcept = default;
    NodeJob& operator=(NodeJob&&) = delete;
    ~NodeJob() {
        if (h_ && !h_.is_finished()) h_.abort();
    }
    const rt::JoinHandle<std::string>& handle() const { return h_; }

private:
    rt::JoinHandle<std::string> h_;
};

// The bridge's waiting step. It holds a share of the node's runtime holder, so freeing the gateway
// and the QelZere while the future is pending does not shut the runtime down under the task.
rt::Task<JoinedText> await_job(NodeJob job, std::shared_ptr<RuntimeGuard> keep) {
    auto r = co_await job.handle().join();
    (void)keep;
    co_return r;
}

rt::Task<JoinedText> ready(std::string text) { co_return JoinedText(std::move(text)); }

pyb::object resolve_text(JoinedText& r) {
    if (!r) {
        const std::string text = "gateway task failed: " + r.error().to_string();
        PyErr_SetString(PyExc_RuntimeError, text.c_str());
        throw pyb::error_already_set();
    }
    return pyb::str(*r);
}

struct BlockingRun {
    pyb::object operator()(const GatewayState& s, rt::Task<std::string> body) const {
        std::string text = blocking_wait(s.runtime, std::move(body), kOwnerName);
        return pyb::str(text);
    }
    pyb::object ready_text(std::string text) const { return pyb::str(text); }
};

struct AwaitableRun {
    pyb::object operator()(const GatewayState& s, rt::Task<std::string> body) const {
        s.owner.check(kOwnerName);
        NodeJob job(rt::spawn(s.runtime->handle(), std::move(body)));
        return make_awaitable(await_job(std::move(job), s.runtime), resolve_text);
    }
    pyb::object ready_text(std::string text) const { return make_awaitable(ready(std::move(text)), resolve_text); }
};

// ---- the methods ---------------------------------------------------------------------------------

std::string str_arg(const Args& args, size_t i, const char* name) {
    return convert_arg(name, [&] { return to_str(args[i]); });
}

template <class Obj, class Run>
void add_methods(pyb::class_<Obj>& cls, const char* name, Run run, bool awaitable) {
    const std::string n = name;
    auto doc = [&](const char* sig, const char* method, const char* text) {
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
        return run(self, gw::search_core(self.handles(false), std::move(query)));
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
                 "its pin approved). An empty index gives an empty list, never an error.")));
    cls.def(
        "describe",
        [run, n](Obj& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(ArgSpec{(n + ".describe()").c_str(), {"cap_id"}, 1}, a, k);
        const std::string text = str_arg(args, 0, "cap_id");
        auto id = gw::CapabilityId::parse(text);
        if (!id) return run.ready_text(gw::invalid_id_text(id.error()));
        return run(self, gw::describe_core(self.handles(false), std::move(*id)));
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
        auto id = gw::CapabilityId::parse(text);
        if (!id) return run.ready_text(gw::invalid_id_text(id.error()));
        auto parsed = gw::parse_invoke_arguments(arguments);
        if (!parsed) return run.ready_text(std::move(parsed.error()));
        return run(self, gw::invoke_body(self.handles(true), std::move(*id), std::move(*parsed)));
        },
        keep(doc("invoke(self, /, cap_id, arguments_json='{}')", "invoke",
                 "Invoke a capability through the consent gate. `arguments_json` is\n"
                 "the tool's own arguments as a JSON object text. The result's\n"
                 "`status` is \"ok\" (the provider answered; inspect `is_error` for a\n"
                 "tool-level failure), \"requires_approval\", \"requires_payment_approval\",\n"
                 "\"validation_error\", \"invalid_capability_id\", \"invalid_arguments\",\n"
                 "\"denied\", \"not_found\", \"transport_error\", \"no_daemon\" or \"error\". It\n"
                 "never raises for a gate outcome. Keys by status: \"ok\" has `content`\n"
                 "(the tool's content items), `is_error`, `structured_content` (or\n"
                 "null) and `text` (the text items joined); \"requires_approval\" has\n"
                 "`cap_id`, `message` and `approve_command`, the command of an operator\n"
                 "tool outside this package: approve with the library instead, by\n"
                 "`PinStore(pin_store_path).approve(cap_id)` from any process, and\n"
                 "invoke again; \"requires_payment_approval\" has `cap_id`, `quote_id`,\n"
                 "`policy_reason` and `approve_hint` (approve with approve_payment);\n"
                 "every other status has `error` (a refused call may add `failure`).")));
    cls.def(
        "approve_payment",
        [run, n](Obj& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(ArgSpec{(n + ".approve_payment()").c_str(), {"quote_id"}, 1}, a, k);
        std::string quote = str_arg(args, 0, "quote_id");
        return run(self, gw::approve_core(self.spend(), std::move(quote)));
        },
        keep(doc("approve_payment(self, /, quote_id)", "approve_payment",
                 "Approve a held payment quote under operator policy, resolving a\nprior "
                 "`requires_payment_approval` so that the next `invoke`\nredeems it: {\"status\": \"ok\", "
                 "\"quote_id\": ..., \"changed\": bool}, or\nthe structured `no_payment_policy` and `error` objects. "
                 "This is\nthe operator's surface: the model-reachable `invoke` only ever\nrequests approval.")));
    cls.def(
        "reject_payment",
        [run, n](Obj& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(ArgSpec{(n + ".reject_payment()").c_str(), {"quote_id"}, 1}, a, k);
        std::string quote = str_arg(args, 0, "quote_id");
        return run(self, gw::reject_core(self.spend(), std::move(quote)));
        },
        keep(doc("reject_payment(self, /, quote_id)", "reject_payment",
                 "Reject (remove) a payment approval record: {\"status\": \"ok\",\n\"quote_id\": ..., \"changed\": "
                 "bool}, `changed` telling whether a\nrecord existed; otherwise a structured error.")));
    cls.def(
        "pending_payments",
        [run, n](Obj& self, pyb::args a, pyb::kwargs k) {
        (void)match_args(ArgSpec{(n + ".pending_payments()").c_str(), {}, 0}, a, k);
        return run(self, gw::pending_core(self.spend()));
        },
        keep(doc("pending_payments(self, /)", "pending_payments",
                 "The quote ids awaiting approval, for a consent interface to\nrender: {\"status\": \"ok\", "
                 "\"pending\": [...]}; otherwise a\nstructured error.")));
    cls.def(
        "spent_today",
        [run, n](Obj& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(ArgSpec{(n + ".spent_today()").c_str(), {"network", "asset"}, 2}, a, k);
        std::string network = str_arg(args, 0, "network");
        std::string asset = str_arg(args, 1, "asset");
        return run(self, gw::spend_core(self.spend(), std::move(network), std::move(asset)));
        },
        keep(doc("spent_today(self, /, network, asset)", "spent_today",
                 "Today's reserved spend total for a (network, x402 asset) pair as\nthe canonical atomic-amount "
                 "string: {\"status\": \"ok\", \"network\": ...,\n\"asset\": ..., \"spent\": ...}; otherwise a "
                 "structured error.")));
    cls.def_property_readonly(
        "pin_store_path",
        [](Obj& self) -> pyb::object {
            if (!self.pin_store_path) return pyb::none();
            return path_str(*self.pin_store_path);
        },
        "The pin store file this gateway reads, or None.");
    cls.def("__repr__", [name](Obj& self) { return repr_of(name, self); });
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
    blocking.def(pyb::init([](pyb::args a, pyb::kwargs k) {
        return std::make_unique<BlockingGateway>(construct<BlockingGateway>("CapabilityGateway", a, k));
    }));
    add_methods(blocking, "CapabilityGateway", BlockingRun{}, false);
    r.add_class("CapabilityGateway", blocking);

    static const std::string awaitable_doc =
        std::string("AsyncCapabilityGateway") + kSignature +
        "The awaitable dual of `CapabilityGateway`: each method awaits the\ngateway operation on the mesh's own "
        "runtime (spawned there so that\nsocket I/O stays on the right reactor) and resolves to the same\nstructured "
        "JSON string.";
    pyb::class_<AwaitableGateway> awaitable(m, "AsyncCapabilityGateway", awaitable_doc.c_str(), pyb::is_final());
    awaitable.def(pyb::init([](pyb::args a, pyb::kwargs k) {
        return std::make_unique<AwaitableGateway>(construct<AwaitableGateway>("AsyncCapabilityGateway", a, k));
    }));
    add_methods(awaitable, "AsyncCapabilityGateway", AwaitableRun{}, true);
    r.add_class("AsyncCapabilityGateway", awaitable);
    register_mcp_helpers(r);
}

}  // namespace qel::py
