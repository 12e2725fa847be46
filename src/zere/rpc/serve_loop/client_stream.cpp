#include "zere/rpc/serve_loop/client_stream.hpp"

#include <utility>

#include "zere/rpc/metrics.hpp"

namespace qel::zere::rpc::serve {

Result<ServeHandle, ServeError> serve_rpc_client_stream(const RpcNodeParts& parts, std::string service,
                                                        std::shared_ptr<ClientStreamHandler> handler,
                                                        ServeOptions options) {
    auto request_hash = prepare_service_channels(parts, service);
    if (!request_hash) return std::unexpected(request_hash.error());

    auto served = new_served_service(parts, service, *request_hash, Landing::ClientStreaming);
    auto sender = options.sender ? options.sender : node_response_sender(parts);
    auto sink = std::make_shared<StreamResponseSink>(service, served->recent_calls, sender,
                                                     StreamResponseSink::Variant::Detached,
                                                     StreamResponseSink::RouteRemoval::Always, false, parts.runtime);
    auto granter = start_upload_credit_granter(parts.runtime, sender, service, "serve_rpc_client_stream");
    served->server = make_server(parts, *served, RpcServer::Handler(std::move(handler)), std::move(sink), options);
    served->server->with_upload_granter(std::move(granter));

    auto queue = register_forwarder(parts, *served);
    if (!queue) return std::unexpected(queue.error());  // the granter goes with the server: its task ends
    list_and_announce(parts, *served, AnnouncementMode::Public);

    auto loop = make_request_loop(parts, served, std::move(sender), options.hold);
    auto request_loop = rt::spawn(parts.runtime, request_loop_task(std::move(loop), std::move(*queue)));
    return ServeHandle(parts.rpc, std::move(served), std::move(request_loop));
}

}  // namespace qel::zere::rpc::serve
