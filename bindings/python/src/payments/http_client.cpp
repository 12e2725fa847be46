// PaymentHttpClient and AsyncPaymentHttpClient: GET a URL and pay when the server answers 402 with
// an x402 offer, under the caller's spend-policy file. Each object owns a runtime of two workers, its
// payer keypair (the given Identity's, or an ephemeral one), the default asset registry, an HTTP
// client bound to its destination policy and, optionally, an EVM wallet callable.
//
// Every fetch ends in one of six outcomes, returned as (status_json, body); none raises. The
// awaitable fetch runs on the client's own runtime; its waiting step, on the module's awaitable
// runtime, holds a share of that runtime, so freeing the client while a fetch is pending does not
// cancel it.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/base64.hpp"
#include "boundary/bridge.hpp"
#include "boundary/common.hpp"
#include "boundary/holder.hpp"
#include "boundary/registry.hpp"
#include "boundary/runtimes.hpp"
#include "identity/identity.hpp"
#include "mesh/zere_frame.hpp"
#include "payments/flow/gateway_approvals.hpp"
#include "payments/flow/http402.hpp"
#include "payments/flow/payment_client.hpp"
#include "payments/http/client.hpp"
#include "payments/http/destination_policy.hpp"
#include "payments/payments.hpp"
#include "payments/registry/asset_registry.hpp"
#include "payments/signers.hpp"
#include "payments/spend/check.hpp"
#include "runtime/node_clock.hpp"

namespace qel::py::payments {

namespace flow = qel::payments::flow;
namespace fetch = qel::payments::flow::fetch;
namespace phttp = qel::payments::http;
namespace registry = qel::payments::registry;
using qel::payments::PaymentProfile;
using qel::payments::PaymentProfileParse;
using qel::payments::SpendPolicy;
using qel::payments::SpendPolicyConfig;

namespace {

using ClientState = std::shared_ptr<const flow::PaymentHttpClient>;
using FetchPair = std::pair<std::string, std::string>;

constexpr const char* kUnknownDestination =
    "unknown destination policy `{}` \u2014 one of `public_only` (the default; correct whenever a fetch URL can be "
    "influenced by a model), `public_or_loopback` (a local x402 server), or `allow_private` (a self-hosted server "
    "on an internal network)";

// The two classes differ only in how fetch_paid waits; one object type each.
using BlockingClient = RuntimeHolder<const flow::PaymentHttpClient, 0>;
using AsyncClient = RuntimeHolder<const flow::PaymentHttpClient, 1>;

// ---- the outcome -------------------------------------------------------------------------------

// The status object, members in name order, and the body moved out of the outcome.
FetchPair render_outcome(flow::FetchOutcome outcome) {
    nlohmann::json j = nlohmann::json::object();
    std::string body;
    j["status"] = std::string(outcome.status());
    std::visit(
        [&](auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, fetch::Fetched>) {
            j["http_status"] = o.http_status;
            body = std::move(o.body);
        } else if constexpr (std::is_same_v<T, fetch::Paid>) {
            j["http_status"] = o.http_status;
            j["settlement"] = o.settlement ? nlohmann::json(base64_encode(*o.settlement)) : nlohmann::json(nullptr);
            if (o.body_error) j["body_error"] = *o.body_error;
            body = std::move(o.body);
        } else if constexpr (std::is_same_v<T, fetch::RequiresPaymentApproval>) {
            j["approve_hint"] = o.approve_hint;
            j["policy_reason"] = o.policy_reason;
            j["quote_id"] = o.quote_id;
        } else if constexpr (std::is_same_v<T, fetch::Denied>) {
            j["policy_reason"] = o.policy_reason;
        } else if constexpr (std::is_same_v<T, fetch::ProviderRefused>) {
            j["error"] = o.error;
            j["http_status"] = o.http_status;
        } else {
            j["error"] = o.error;
            j["retryable"] = o.retryable;
        }
        },
        outcome.value);
    return {j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), std::move(body)};
}

// (status_json, body) of an outcome.
pyb::object fetch_tuple(flow::FetchOutcome& outcome) {
    FetchPair pair = render_outcome(std::move(outcome));
    PyObject* s = PyUnicode_DecodeUTF8(pair.first.data(), static_cast<Py_ssize_t>(pair.first.size()), "replace");
    if (!s) throw pyb::error_already_set();
    pyb::object status = pyb::reinterpret_steal<pyb::object>(s);
    return pyb::make_tuple(status, pyb::bytes(pair.second));
}

// The blocking fetch waits on the client's runtime with the interpreter lock released; the awaitable
// one runs there and resolves a future, its waiting step holding a share of the runtime, so freeing
// the client while a fetch is pending does not cancel it (cancelling the future does).
constexpr BlockingRun kBlockingFetch{"this PaymentHttpClient"};
constexpr OwnerAwaitableRun kAwaitableFetch{"this AsyncPaymentHttpClient", "http fetch task failed: "};

// ---- construction ------------------------------------------------------------------------------

const ArgSpec kBlockingNewSpec{
    "PaymentHttpClient()",
    {"payment_policy_path", "payment_profile", "payment_unsafe_mock_auto_allow", "payment_signer_address",
     "payment_signer", "identity", "destination_policy", "request_timeout_ms", "max_per_call"},
    1};
// What help() shows of the constructor (the keywords of kBlockingNewSpec, in order).
constexpr const char* kInitDoc =
    "__init__(self, /, payment_policy_path, payment_profile=None, payment_unsafe_mock_auto_allow=False, "
    "payment_signer_address=None, payment_signer=None, identity=None, destination_policy=None, "
    "request_timeout_ms=30000, max_per_call=100000)\n--\n\n"
    "A client that pays what the spend-policy file at `payment_policy_path` allows.";
const ArgSpec kAsyncNewSpec{"AsyncPaymentHttpClient()", kBlockingNewSpec.names, 1};
const ArgSpec kBlockingFetchSpec{"PaymentHttpClient.fetch_paid()", {"url"}, 1};
const ArgSpec kAsyncFetchSpec{"AsyncPaymentHttpClient.fetch_paid()", {"url"}, 1};
const ArgSpec kApproveSpec{"PaymentHttpClient.approve_payment()", {"quote_id"}, 1};
constexpr const char* kApproveDoc =
    "approve_payment(self, /, quote_id)\n--\n\n"
    "Approve a payment this client held (a `requires_payment_approval` outcome's `quote_id`), so that\n"
    "the next `fetch_paid` of that resource pays it: {\"status\": \"ok\", \"quote_id\": ..., \"changed\":\n"
    "bool} (`changed` false when no such pending quote is held), or {\"status\": \"error\", \"error\": ...}\n"
    "when the spend-policy store fails. This is the operator's surface.";

const ArgSpec kAsyncApproveSpec{"AsyncPaymentHttpClient.approve_payment()", {"quote_id"}, 1};
const ArgSpec kPendingSpec{"PaymentHttpClient.pending_payments()", {}, 0};
const ArgSpec kAsyncPendingSpec{"AsyncPaymentHttpClient.pending_payments()", {}, 0};
constexpr const char* kPendingDoc =
    "pending_payments(self, /)\n--\n\n"
    "The payments this client holds for approval: {\"status\": \"ok\", \"pending\": [quote_id, ...]}, or\n"
    "{\"status\": \"error\", \"error\": ...} when the spend-policy store fails. Held quotes expire with\n"
    "their quote; approve one with `approve_payment`.";
constexpr const char* kAsyncApproveDoc =
    "approve_payment(self, /, quote_id)\n--\n\nAwaitable :meth:`PaymentHttpClient.approve_payment`.";
constexpr const char* kAsyncPendingDoc =
    "pending_payments(self, /)\n--\n\nAwaitable :meth:`PaymentHttpClient.pending_payments`.";

// The operator's handles on a client's spend-policy file.
template <class Obj>
flow::ApprovalHandles approval_handles(const Obj& self) {
    const SpendPolicyConfig& c = self.state->policy->config();
    return flow::ApprovalHandles{c.path, c.profile, self.runtime->handle()};
}

pyb::object text_object(std::string& text) { return pyb::str(text); }

template <class Obj>
std::unique_ptr<Obj> make_client(const ArgSpec& spec, const pyb::args& a, const pyb::kwargs& k) {
    Args args = match_args(spec, a, k);
    const std::string policy_path = convert_arg("payment_policy_path", [&] { return to_str(args[0]); });
    const auto profile_name = opt_arg<std::string>("payment_profile", args[1], to_str);
    const bool mock_auto_allow = given(a, k, 2, "payment_unsafe_mock_auto_allow") &&
                                 convert_arg("payment_unsafe_mock_auto_allow", [&] { return to_bool(args[2]); });
    const pyb::object& signer_address = args[3];
    const pyb::object& signer = args[4];
    if (!is_none(signer_address)) convert_arg("payment_signer_address", [&] { return to_str(signer_address); });
    std::shared_ptr<const zere::EntityKeypair> payer;
    if (!is_none(args[5]))
        payer = convert_arg("identity", [&]() -> IdentityObject& { return identity_arg(args[5]); }).id.shared_keypair();
    const auto destination_name = opt_arg<std::string>("destination_policy", args[6], to_str);
    const auto timeout_ms = opt_arg<uint64_t>("request_timeout_ms", args[7], to_u64);
    // Not given: the default cap; None: no cap; an int: that cap (atomic units).
    std::optional<qel::payments::u128> cap = qel::payments::kDefaultMaxPerCall;
    if (given(a, k, 8, "max_per_call"))
        cap = is_none(args[8])
                  ? std::nullopt
                  : std::optional<qel::payments::u128>(convert_arg("max_per_call", [&] { return to_u64(args[8]); }));

    auto destination = phttp::parse_destination_policy(destination_name);
    if (!destination) throw pyb::value_error(fmt::format(fmt::runtime(kUnknownDestination), *destination_name));
    require_callable(signer);
    const std::optional<NamedSigner> evm = pair_signer(SignerFamily::Evm, signer_address, signer);

    std::shared_ptr<RuntimeGuard> guard;
    try {
        guard = RuntimeGuard::create({.worker_threads = 2, .thread_name = "qel-pay-http"});
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("http client runtime: ") + e.what());
    }
    flow::PaymentClientOptions options;
    options.runtime = guard->handle();
    options.policy_path = policy_path;
    options.profile = profile_name.value_or("production");
    options.unsafe_mock_auto_allow = mock_auto_allow;
    options.max_per_call = cap;
    options.identity = std::move(payer);
    options.destination = *destination;
    if (timeout_ms) options.request_timeout = std::chrono::milliseconds(*timeout_ms);
    if (evm) add_signer(options.signers, *evm);
    auto state = flow::make_client(std::move(options));
    if (!state) {
        if (state.error().kind == qel::payments::PaymentError::Kind::Invalid)
            throw pyb::value_error(state.error().message);
        throw std::runtime_error(state.error().message);
    }
    return std::make_unique<Obj>(std::move(*state), std::move(guard));
}

std::string url_arg(const ArgSpec& spec, const pyb::args& a, const pyb::kwargs& k) {
    Args args = match_args(spec, a, k);
    return convert_arg("url", [&] { return to_str(args[0]); });
}

constexpr const char* kClassDoc =
    "PaymentHttpClient(payment_policy_path, payment_profile=None, payment_unsafe_mock_auto_allow=False, "
    "payment_signer_address=None, payment_signer=None, identity=None, destination_policy=None, "
    "request_timeout_ms=30000, max_per_call=100000)\n--\n\n"
    "GET a URL, paying if the server demands it (HTTP 402 with an x402 offer); `fetch_paid`\n"
    "returns the status JSON and the raw body bytes.\n\n"
    "Constructed with the same payment keywords as `CapabilityGateway`, except that\n"
    "`payment_policy_path` is required: the spend-policy file is the whole gate for what this\n"
    "client pays. `identity` is an optional payer `Identity`; omitting it gives an ephemeral one.\n"
    "`destination_policy` is `public_only` (the default; correct whenever a fetch URL can be\n"
    "influenced by a model), `public_or_loopback` (a local x402 server) or `allow_private` (a\n"
    "self-hosted server on an internal network). `request_timeout_ms` bounds each request, body\n"
    "included (30000 by default). `max_per_call` is the cap, in atomic units, of a payment whose\n"
    "spend policy sets no `max_per_call`: 100000 (0.10 of a six-decimal asset such as USDC) unless\n"
    "given; a larger demand comes back as `requires_payment_approval`; `None` removes the cap.\n\n"
    "The server must answer `402` with an x402 v2 `PAYMENT-REQUIRED` header: base64 of\n"
    "`{\"x402Version\": 2, \"accepts\": [<entry>, ...]}`, each entry `scheme`, `network`, `amount`\n"
    "(atomic units, a string), `asset`, `payTo`, `maxTimeoutSeconds` and `extra`. The mock\n"
    "registry's test network is `\"mock:qel\"` with asset `\"musd\"` (scheme `\"mock\"`, no signer);\n"
    "`\"exact\"` on `\"eip155:84532\"` (Base Sepolia USDC, extra `{\"name\": \"USDC\", \"version\": \"2\"}`)\n"
    "or `\"eip155:8453\"` (Base USDC, extra `{\"name\": \"USD Coin\", \"version\": \"2\"}`) needs the EVM\n"
    "signer (`payment_signer_address`, `payment_signer`: given the EIP-712 typed data as JSON,\n"
    "returns the signature as 0x-hex). `payTo` must be an address of its network.\n\n"
    "The spend-policy file (JSON; a missing file is an empty policy that denies every real\n"
    "network): `{\"defaults\": {\"max_per_call\": \"100\", \"max_per_day\": \"1000\", \"allowed_networks\":\n"
    "[\"mock:qel\"], \"allowed_assets\": []}, \"per_capability\": {\"x402-http/<host>\": {...}},\n"
    "\"counters\": {}, \"approvals\": {}, \"reservations\": {}}`; limits are strings of atomic units,\n"
    "a real network is paid only when listed, a mock one pays without approval only under the\n"
    "`\"dev_test\"` profile (the default profile, `\"production\"`, holds it for approval). The last\n"
    "three members are the client's own records. A `\"paid\"` outcome carries `http_status`,\n"
    "`settlement` (base64 of the `PAYMENT-RESPONSE` JSON, or null) and, when the body could not be\n"
    "read after the server settled, `body_error`: a retry of the same URL then presents the same\n"
    "payment again instead of paying twice. See `examples/payments_http.py`.";
constexpr const char* kAsyncClassDoc =
    "AsyncPaymentHttpClient(payment_policy_path, payment_profile=None, payment_unsafe_mock_auto_allow=False, "
    "payment_signer_address=None, payment_signer=None, identity=None, destination_policy=None, "
    "request_timeout_ms=30000, max_per_call=100000)\n--\n\n"
    "The awaitable dual of :class:`PaymentHttpClient`: `fetch_paid` is a coroutine resolving to\n"
    "the same `(status_json, body)` tuple.";
constexpr const char* kFetchDoc =
    "fetch_paid(self, /, url)\n--\n\n"
    "GET `url`, paying if the server answers `402`. Returns `(status_json, body)`: `status_json` is\n"
    "a JSON object whose member `status` is one of \"fetched\", \"paid\",\n"
    "\"requires_payment_approval\", \"denied\", \"provider_refused\" and \"transport_error\", with\n"
    "further members; `body` is the raw response bytes (empty for the outcomes without a body).\n"
    "Never raises for a payment outcome; releases the interpreter lock while in flight.\n\n"
    "The members by status: \"fetched\" has `http_status` (no payment was asked for); \"paid\" has\n"
    "`http_status`, `settlement` (the base64 of the validated `payment-response` JSON, or null) and,\n"
    "when the body could not be read after the payment settled, `body_error`; \"requires_payment_approval\"\n"
    "has `quote_id`, `policy_reason` and `approve_hint`; \"denied\" has `policy_reason`;\n"
    "\"provider_refused\" has `http_status` and `error`; \"transport_error\" has `error` and `retryable`.\n"
    "Members come in name order.";
constexpr const char* kAsyncFetchDoc =
    "fetch_paid(self, /, url)\n--\n\nAwaitable :meth:`PaymentHttpClient.fetch_paid`.";

}  // namespace

void register_payment_http_clients(Registrar& r) {
    pyb::module_& m = r.module();
    pyb::class_<BlockingClient> blocking(m, "PaymentHttpClient", kClassDoc, pyb::is_final());
    blocking.def(
        pyb::init([](pyb::args a, pyb::kwargs k) { return make_client<BlockingClient>(kBlockingNewSpec, a, k); }),
        kInitDoc);
    blocking.def("__repr__", [](BlockingClient&) { return std::string("PaymentHttpClient()"); });
    blocking.def(
        "fetch_paid",
        [](BlockingClient& self, pyb::args a, pyb::kwargs k) {
        std::string url = url_arg(kBlockingFetchSpec, a, k);
        return kBlockingFetch(self, flow::fetch_paid(self.state, std::move(url)), fetch_tuple);
        },
        kFetchDoc);
    blocking.def(
        "approve_payment",
        [](BlockingClient& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kApproveSpec, a, k);
        std::string quote = convert_arg("quote_id", [&] { return to_str(args[0]); });
        return blocking_wait(self.runtime, flow::approve_payment_text(approval_handles(self), std::move(quote)),
                             "this PaymentHttpClient");
        },
        kApproveDoc);
    blocking.def(
        "pending_payments",
        [](BlockingClient& self, pyb::args a, pyb::kwargs k) {
        (void)match_args(kPendingSpec, a, k);
        return blocking_wait(self.runtime, flow::pending_payments_text(approval_handles(self)),
                             "this PaymentHttpClient");
        },
        kPendingDoc);
    r.add_class("PaymentHttpClient", blocking);

    pyb::class_<AsyncClient> awaitable(m, "AsyncPaymentHttpClient", kAsyncClassDoc, pyb::is_final());
    awaitable.def(pyb::init([](pyb::args a, pyb::kwargs k) { return make_client<AsyncClient>(kAsyncNewSpec, a, k); }));
    awaitable.def("__repr__", [](AsyncClient&) { return std::string("AsyncPaymentHttpClient()"); });
    awaitable.def(
        "fetch_paid",
        [](AsyncClient& self, pyb::args a, pyb::kwargs k) {
        std::string url = url_arg(kAsyncFetchSpec, a, k);
        return kAwaitableFetch(self, flow::fetch_paid(self.state, std::move(url)), fetch_tuple);
        },
        kAsyncFetchDoc);
    awaitable.def(
        "approve_payment",
        [](AsyncClient& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kAsyncApproveSpec, a, k);
        std::string quote = convert_arg("quote_id", [&] { return to_str(args[0]); });
        return kAwaitableFetch(self, flow::approve_payment_text(approval_handles(self), std::move(quote)), text_object);
        },
        kAsyncApproveDoc);
    awaitable.def(
        "pending_payments",
        [](AsyncClient& self, pyb::args a, pyb::kwargs k) {
        (void)match_args(kAsyncPendingSpec, a, k);
        return kAwaitableFetch(self, flow::pending_payments_text(approval_handles(self)), text_object);
        },
        kAsyncPendingDoc);
    r.add_class("AsyncPaymentHttpClient", awaitable);
}

}  // namespace qel::py::payments
