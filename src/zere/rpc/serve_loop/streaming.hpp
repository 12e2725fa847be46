#pragma once
// The server-streaming serve loop: serve_rpc_streaming. Public only (serve mode 0, the capability-auth
// gate); no response queue, no reply-channel cache and no announcement task: the service is only
// self-announced.
//
// Start-up: 1-3 request channel and configurations (kind 0); 4 request queue and caller-route cache;
// 5 the awaited stream response sink (the engine runs each reply send task to its end before the call's
// next response; the route goes with the terminal response); 6-7 metrics and the RpcServer; 8 the
// forwarder (kind 1); 9 the served-service entry; 10 the self-announcement; 11 the request loop task;
// 12 the ServeHandle, without a response sender.

#include <memory>
#include <string>

#include "base/result.hpp"
#include "zere/rpc/node_parts.hpp"
#include "zere/rpc/serve_loop/core.hpp"
#include "zere/rpc/server/rpc_server.hpp"

namespace qel::zere::rpc::serve {

Result<ServeHandle, ServeError> serve_rpc_streaming(const RpcNodeParts& parts, std::string service,
                                                    std::shared_ptr<StreamingHandler> handler,
                                                    ServeOptions options = {});

}  // namespace qel::zere::rpc::serve
