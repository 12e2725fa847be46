#include "zere/rpc/serve_loop/serve_loop.hpp"

#include <utility>
#include <variant>

#include "zere/rpc/metrics.hpp"

namespace qel::zere::rpc::serve {

Result<ServeHandle, ServeError> serve_service(const RpcNodeParts& parts, std::string service,
                                              RpcServer::Handler handler, ServeOptions options) {
    const auto landing = static_cast<Landing>(handler.index());
    if (landing != Landing::Unary) options.access = PublicAccess{};
    if (auto ok = require_authority_for(parts, service, options.access); !ok) return std::unexpected(ok.error());
    auto request_hash = prepare_service_channels(parts, service, announcement_mode_of(options.access));
    if (!request_hash) return std::unexpected(request_hash.error());

    auto served = new_served_service(parts, service, *request_hash, landing);
    auto sender = options.sender ? options.sender : node_response_sender(parts);
    const bool single_response = landing == Landing::Unary || landing == Landing::ClientStreaming;
    auto sink = std::make_shared<StreamResponseSink>(
        service, served->recent_calls, sender, StreamResponseSink::Variant::Awaited,
        single_response ? StreamResponseSink::RouteRemoval::Always : StreamResponseSink::RouteRemoval::OnTerminal,
        is_protected(options.access));
    served->server = make_server(parts, *served, std::move(handler), std::move(sink), options);
    if (landing == Landing::ClientStreaming || landing == Landing::Duplex) {
        const char* label = landing == Landing::Duplex ? "serve_rpc_duplex" : "serve_rpc_client_stream";
        served->server->with_upload_granter(start_upload_credit_granter(parts.runtime, sender, service, label));
    }

    auto queue = register_forwarder(parts, *served);
    if (!queue) return std::unexpected(queue.error());
    list_and_announce(parts, *served, announcement_mode_of(options.access));

    auto record = build_service_access(served->handler_id, service, options.access);
    if (!record) {
        unregister_service(*parts.rpc, *served);
        return std::unexpected(record.error());
    }
    served->access = std::make_shared<const ServiceAccess>(std::move(*record));

    auto loop = make_request_loop(parts, served, std::move(sender), options.hold);
    auto request_loop = rt::spawn(parts.runtime, request_loop_task(std::move(loop), std::move(*queue)));
    return ServeHandle(parts.rpc, std::move(served), std::move(request_loop));
}

Result<ServeHandle, ServeError> serve_rpc_duplex(const RpcNodeParts& parts, std::string service,
                                                 std::shared_ptr<DuplexHandler> handler, ServeOptions options) {
    options.access = PublicAccess{};
    return serve_service(parts, std::move(service), RpcServer::Handler(std::move(handler)), std::move(options));
}

}  // namespace qel::zere::rpc::serve
