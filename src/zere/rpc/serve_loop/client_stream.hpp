#pragma once
// The client-streaming serve loop: serve_rpc_client_stream. Public only (serve mode 0, the
// capability-auth gate, then the upload-window origin check of metered REQUESTs); no response queue, no
// reply-channel cache, no announcement task.
//
// Start-up: 1-3 request channel and configurations (kind 0); 4 request queue and caller-route cache;
// 5 the detached stream response sink (each response's send task is started and left to run; the route
// goes at once); 6 the upload-credit task, labelled "serve_rpc_client_stream", started before the
// registration: a refused registration releases its granter and the task ends by itself; 7-8 metrics
// and the RpcServer with the granter; 9 the forwarder (kind 1); 10 the served-service entry; 11 the
// self-announcement; 12 the request loop task; 13 the ServeHandle, without a response sender.
//
// Stop: once the queue has drained, uploads still open are ended and answered status 5 "service stopped
// before the upload ended".

#include <memory>
#include <string>

#include "base/result.hpp"
#include "zere/rpc/node_parts.hpp"
#include "zere/rpc/serve_loop/core.hpp"
#include "zere/rpc/server/rpc_server.hpp"

namespace qel::zere::rpc::serve {

Result<ServeHandle, ServeError> serve_rpc_client_stream(const RpcNodeParts& parts, std::string service,
                                                        std::shared_ptr<ClientStreamHandler> handler,
                                                        ServeOptions options = {});

}  // namespace qel::zere::rpc::serve
