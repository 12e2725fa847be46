#pragma once
// The provider half of organisation-protected calls: serving one unary service to callers of this
// node's own organisation ("same_org"), to holders of a capability grant of it ("granted"), both
// announced only inside the matching encrypted audience, or under a named subnet export configured
// at construction (announced publicly; the node's boundary declaration and gateway credentials must
// authorise the export now).
//
// The serve loop runs the organisation admission gate on every REQUEST; org_serve_handler hands each
// admitted one to the application handler with its verified attribution (OrgCaller). A request that
// arrives without verified admission is answered with status 0x8001 and the handler is not called.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "runtime/runtime.hpp"
#include "zere/authority/org_cert.hpp"
#include "zere/rpc/serve_loop/core.hpp"
#include "zere/rpc/serve_loop/registration.hpp"
#include "zere/rpc/server/call.hpp"
#include "zere/rpc_wire/envelope.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::sdk::org {

using zere::authority::Id32;

inline constexpr uint16_t kOrgHandlerFailedStatus = zere::rpc::QRPC_TYPED_HANDLER_ERROR;
inline constexpr std::string_view kNoVerifiedAdmission = "org handler reached without verified admission";

// The verified attribution of an admitted request.
struct OrgCaller {
    Id32 entity{};
    Id32 acting_org{};
    Id32 provider_org{};
    Id32 provider{};
    Id32 capability{};
    bool is_same_org() const noexcept { return acting_org == provider_org; }
};

// What the application handler answers: the response body, an application error (status and text,
// answered as that status with the text as body) or an internal failure (the serve loop's internal
// error with the text).
struct OrgAppError {
    uint16_t status = kOrgHandlerFailedStatus;
    std::string message;
};
struct OrgInternalError {
    std::string message;
};
using OrgHandlerResult = std::variant<Bytes, OrgAppError, OrgInternalError>;
using OrgHandler = std::function<rt::Task<OrgHandlerResult>(OrgCaller, Bytes)>;

// One admitted request (see the top of this file).
rt::Task<zere::rpc::UnaryOutcome> org_serve_handler(const OrgHandler& handler, zere::rpc::RpcCallContext ctx);

enum class OrgAccess : uint8_t { SameOrg = 1, Granted = 2 };

// Registers `service` with the protected access; the registration errors of the serve loop
// ("protected service `<service>` requires an installed node authority; ...", "invalid service name:
// ...", "already serving service `<service>` on this node").
Result<zere::rpc::serve::ServeHandle, zere::rpc::serve::ServeError> serve_org(
    const std::shared_ptr<zere::node::ZereNode>& node, std::string service, OrgAccess access, OrgHandler handler);

// Registers `service` under the named export `export_name`: an unknown name ("invalid protected
// registration: subnet:unknown_export_name: no configured subnet export named <name>"), no installed
// authority, and an export the node's subnet state does not authorise now ("subnet export not
// authorized: <service>: ProviderAuthorityUnavailable") are refused before anything is registered.
Result<zere::rpc::serve::ServeHandle, zere::rpc::serve::ServeError> serve_subnet_exported(
    const std::shared_ptr<zere::node::ZereNode>& node, std::string service, const std::string& export_name,
    OrgHandler handler);

}  // namespace qel::sdk::org
