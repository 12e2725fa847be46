// The enrollment members of QelZere: join and renew (the device side, waiting on the object's
// runtime with the interpreter lock released) and serve_enrollment_auto (the operator side, which
// registers "qel.zere.enroll" and "qel.zere.renew" over an OperatorEnrollment without waiting). The
// work is the SDK's (sdk/enrollment/client.hpp, operator.hpp); failures raise RuntimeError with the
// SDK's text unchanged.

#include "enrollment/enrollment.hpp"
#include "identity/identity.hpp"
#include "mesh/zere_frame.hpp"
#include "sdk/enrollment/client.hpp"
#include "sdk/enrollment/operator.hpp"
#include "zere/node/node.hpp"
#include "zere/rpc/serve_loop/core.hpp"

namespace qel::py {

namespace {

const ArgSpec kJoinSpec{"QelZere.join()", {"device", "invite", "name", "tags", "deadline_ms"}, 4};
const ArgSpec kRenewSpec{"QelZere.renew()", {"enrollment", "deadline_ms"}, 1};
const ArgSpec kServeSpec{"QelZere.serve_enrollment_auto()", {"operator", "grant_ttl_seconds", "max_depth"}, 2};

using ChainResult = Result<sdk::delegation::DelegationChain, sdk::enrollment::ZereEnrollError>;

pyb::object chain_or_raise(ChainResult r) {
    if (!r) throw std::runtime_error(r.error().to_string());
    return chain_object(std::move(*r));
}

}  // namespace

void add_zere_enrollment_members(ZereClass& cls) {
    cls.def(
        "join",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kJoinSpec, a, k);
        IdentityObject& device = convert_arg("device", [&]() -> IdentityObject& { return identity_arg(args[0]); });
        std::string invite = convert_arg("invite", [&] { return to_str(args[1]); });
        std::string name = convert_arg("name", [&] { return to_str(args[2]); });
        std::vector<std::string> tags = convert_arg("tags", [&] { return to_str_list(args[3]); });
        const auto deadline_ms = opt_arg<uint64_t>("deadline_ms", args[4], to_u64);
        SharedBorrow borrow(self);
        std::shared_ptr<zere::node::ZereNode> node = live_node(self);
        zere::Identity id = device.id.at_generation(device.id.generation());
        return chain_or_raise(
            wait_on(self, sdk::enrollment::enrollment_join(std::move(node), std::move(id), std::move(invite),
                                                           std::move(name), std::move(tags), deadline_ms)));
        },
        "join(self, /, device, invite, name, tags, deadline_ms=None)\n--\n\n"
        "Redeem an invite: enroll the key of the Identity `device` into the mesh the invite text names, as\n"
        "`name` with `tags`, and return the verified root -> device DelegationChain the operator admitted.\n"
        "The node must be started. A node that has announced nothing announces its capability set (empty\n"
        "when never given) first: the operator reads requests only from nodes whose announcement it holds.\n"
        "RuntimeError with the enrollment's text on failure. The enrollment call waits at most deadline_ms\n"
        "(default: the node's call_deadline_ms, 30000); its time-out names \"qel.zere.enroll\" and the\n"
        "likely cause, such as \"the peer does not serve `qel.zere.enroll`\".");
    cls.def(
        "renew",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kRenewSpec, a, k);
        pyb::object held = args[0];  // keeps the enrollment alive for the whole call
        const DeviceEnrollmentObject& e =
            convert_arg("enrollment", [&]() -> const DeviceEnrollmentObject& { return device_enrollment_arg(held); });
        const auto deadline_ms = opt_arg<uint64_t>("deadline_ms", args[1], to_u64);
        SharedBorrow borrow(self);
        std::shared_ptr<zere::node::ZereNode> node = live_node(self);
        return chain_or_raise(
            wait_on(self, sdk::enrollment::enrollment_renew(std::move(node), e.enrollment.device,
                                                            e.enrollment.rendezvous, e.enrollment.chain, deadline_ms)));
        },
        "renew(self, /, enrollment, deadline_ms=None)\n--\n\n"
        "Refresh the grant of a DeviceEnrollment at its operator and return the verified fresh root -> device\n"
        "DelegationChain; keeping it (a new DeviceEnrollment, saved again) is the caller's business. Same\n"
        "preconditions as join, and the same default deadline (\"qel.zere.renew\").");
    cls.def(
        "serve_enrollment_auto",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kServeSpec, a, k);
        OperatorEnrollmentObject& op =
            convert_arg("operator", [&]() -> OperatorEnrollmentObject& { return operator_arg(args[0]); });
        uint64_t ttl = convert_arg("grant_ttl_seconds", [&] { return to_u64(args[1]); });
        uint8_t depth = is_none(args[2]) ? sdk::delegation::kDefaultGatewayDepth
                                         : convert_arg("max_depth", [&] { return to_u8(args[2]); });
        SharedBorrow borrow(self);
        std::shared_ptr<zere::node::ZereNode> node = live_node(self);
        if (rt::on_runtime_worker()) raise_panic(rt::kRuntimeRefusalText);
        auto served = sdk::enrollment::serve_enrollment(std::move(node), op.op, ttl, depth);
        if (!served) throw std::runtime_error(served.error());
        return serve_handle_object(std::move(*served));
        },
        "serve_enrollment_auto(self, /, operator, grant_ttl_seconds, max_depth=None)\n--\n\n"
        "Serve enrollment over the mesh with an OperatorEnrollment: every join request that matches one of\n"
        "its outstanding invites is approved (the invite is the authorisation; no human step), and enrolled\n"
        "devices may renew. Grants last grant_ttl_seconds with depth max_depth (4 when None). Keep the\n"
        "returned EnrollmentServeHandle: dropping it, or its stop(), unregisters the services. The node must\n"
        "be started.");
}

}  // namespace qel::py
