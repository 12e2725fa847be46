#include "zere/rpc/serve_loop/unary.hpp"

#include <utility>

#include "zere/announce/attempt.hpp"
#include "zere/rpc/metrics.hpp"

namespace qel::zere::rpc::serve {

namespace {

rt::Task<void> reannounce_once(std::shared_ptr<announce::AnnounceComponent> announce) {
    auto outcome = co_await announce::reannounce_capabilities(std::move(announce));
    (void)outcome;  // one broadcast; its outcome is nobody's to act on
}

}  // namespace

Result<ServeHandle, ServeError> serve_rpc(const RpcNodeParts& parts, std::string service,
                                          std::shared_ptr<UnaryHandler> handler, AccessOption access,
                                          ServeOptions options) {
    if (auto ok = require_authority_for(parts, service, access); !ok) return std::unexpected(ok.error());
    auto request_hash = prepare_service_channels(parts, service, announcement_mode_of(access));
    if (!request_hash) return std::unexpected(request_hash.error());
    const bool protected_service = is_protected(access);

    auto served = new_served_service(parts, service, *request_hash, Landing::Unary);
    auto reply_channels = std::make_shared<ReplyChannelCache>();
    auto [response_tx, response_rx] = rt::mpsc::channel<ResponseSendRequest>(kResponseQueueCapacity);
    auto backlog = std::make_shared<ResponseBacklog>(kResponseQueueCapacity);
    auto sink = std::make_shared<UnaryResponseSink>(service, served->recent_calls, reply_channels, response_tx,
                                                    parts.origin_hash(), served->metrics, backlog);
    served->server = make_server(parts, *served, RpcServer::Handler(std::move(handler)), sink, options);
    sink.reset();

    auto queue = register_forwarder(parts, *served);
    if (!queue) return std::unexpected(queue.error());
    list_and_announce(parts, *served, announcement_mode_of(access));

    auto record = build_service_access(served->handler_id, service, access);
    if (!record) {
        unregister_service(*parts.rpc, *served);
        return std::unexpected(record.error());
    }
    served->access = std::make_shared<const ServiceAccess>(std::move(*record));

    auto sender = options.sender ? options.sender : node_response_sender(parts);
    auto loop = make_request_loop(parts, served, sender, options.hold);
    loop->response_queue = std::move(response_tx);
    loop->response_backlog = backlog;
    auto request_loop = rt::spawn(parts.runtime, request_loop_task(std::move(loop), std::move(*queue)));
    auto response_sender = rt::spawn(parts.runtime, response_sender_task(std::move(response_rx), std::move(sender),
                                                                         protected_service, std::move(backlog)));
    if (parts.announce) rt::spawn(parts.runtime, reannounce_once(parts.announce)).detach();
    return ServeHandle(parts.rpc, std::move(served), std::move(request_loop), std::move(response_sender));
}

}  // namespace qel::zere::rpc::serve
