#include "sdk/org/serve.hpp"

#include "sdk/subnet/gateway.hpp"
#include "zere/node/node.hpp"
#include "zere/rpc/node_parts.hpp"
#include "zere/rpc/serve_loop/access.hpp"
#include "zere/rpc/serve_loop/unary.hpp"
#include "zere/rpc/server/rpc_server.hpp"
#include "zere/subnet/component.hpp"

namespace qel::sdk::org {

namespace {

namespace zr = zere::rpc;
namespace zs = zere::rpc::serve;

rt::Task<zr::UnaryOutcome> run_org_handler(std::shared_ptr<const OrgHandler> handler, zr::RpcCallContext ctx) {
    co_return co_await org_serve_handler(*handler, std::move(ctx));
}

std::shared_ptr<zr::UnaryHandler> unary_of(OrgHandler handler) {
    auto shared = std::make_shared<const OrgHandler>(std::move(handler));
    return zr::unary_handler([shared](zr::RpcCallContext ctx) { return run_org_handler(shared, std::move(ctx)); });
}

}  // namespace

rt::Task<zr::UnaryOutcome> org_serve_handler(const OrgHandler& handler, zr::RpcCallContext ctx) {
    if (!ctx.admitted_caller)
        co_return zr::ApplicationStatus{kOrgHandlerFailedStatus, Bytes::copy_from(kNoVerifiedAdmission)};
    const auto& a = *ctx.admitted_caller;
    OrgCaller caller{a.entity, a.acting_org, a.provider_org, a.provider, a.capability};
    Bytes body = ctx.request.body;
    OrgHandlerResult result = co_await handler(caller, std::move(body));
    if (auto* bytes = std::get_if<Bytes>(&result)) {
        zr::RpcResponse r;
        r.body = std::move(*bytes);
        co_return zr::UnaryOutcome{std::move(r)};
    }
    if (auto* app = std::get_if<OrgAppError>(&result))
        co_return zr::ApplicationStatus{app->status, Bytes::copy_from(std::string_view(app->message))};
    co_return zr::HandlerError{std::get<OrgInternalError>(result).message};
}

Result<zs::ServeHandle, zs::ServeError> serve_org(const std::shared_ptr<zere::node::ZereNode>& node,
                                                  std::string service, OrgAccess access, OrgHandler handler) {
    zs::AccessOption option =
        access == OrgAccess::SameOrg ? zs::AccessOption(zs::SameOrgAccess{}) : zs::AccessOption(zs::GrantedAccess{});
    return zs::serve_rpc(zr::RpcNodeParts::of(*node), std::move(service), unary_of(std::move(handler)),
                         std::move(option));
}

Result<zs::ServeHandle, zs::ServeError> serve_subnet_exported(const std::shared_ptr<zere::node::ZereNode>& node,
                                                              std::string service, const std::string& export_name,
                                                              OrgHandler handler) {
    const auto& subnet = node->subnet();
    const zere::node::SubnetExport* named = nullptr;
    if (subnet && subnet->export_map)
        if (auto it = subnet->export_map->find(export_name); it != subnet->export_map->end()) named = &it->second;
    if (!named)
        return std::unexpected(zs::ServeError::subnet_refused(zere::subnet::SubnetError::Kind::UnknownExportName,
                                                              "no configured subnet export named " + export_name));
    const auto parts = zr::RpcNodeParts::of(*node);
    if (!zs::has_installed_authority(parts)) return std::unexpected(zs::ServeError::protected_needs_authority(service));
    zs::SubnetExportedAccess access;
    access.access_mode = named->access == zere::node::SubnetExportAccess::SameOrg ? 1 : 2;
    access.binding = zs::ExportBinding{named->authority, named->subnet, named->topology_epoch};
    if (!subnet::export_authorized(*node, access.binding))
        return std::unexpected(zs::ServeError{zs::ServeError::Kind::SubnetExportNotAuthorized,
                                              service + ": ProviderAuthorityUnavailable"});
    return zs::serve_rpc(parts, std::move(service), unary_of(std::move(handler)), zs::AccessOption(std::move(access)));
}

}  // namespace qel::sdk::org
