#pragma once
// The unary serve loop: serve_rpc.
//
// Start-up, in this order (the first failure ends it after the undo named):
//    0  a protected access on a node without an installed node authority: kind 4, nothing registered;
//  1-3  request channel validated and hashed, channel configurations installed (kind 0);
//  4-11 request queue, caller-route cache (4096), reply-channel cache (4096), response queue (1024), the
//       response sink, the service's metrics record, the RpcServer around the handler and the sink;
//   12  the forwarder registered (kind 1 "already serving ..."; the channel configurations stay);
//   13  the served-service entry with the access's serve mode; 14 the self-announcement;
//   15  the access record: a refused subnet-exported option (access mode 0) takes back the forwarder,
//       then the served-service entry, and fails with kind 5;
// 17-19 the request loop task, the response sender task (protected flag), and one detached
//       re-announcement of the node's capabilities (ttl 300 s, sent to peers);
//   20  the ServeHandle.
//
// Per request: forwarder -> request queue -> request loop (gate, landing under the server lock) ->
// handler task -> response sink (waits for room when the queue is full) -> response queue -> response
// sender task (one send at a time); the request loop takes nothing while the response backlog is full.
// See core.hpp and sinks.hpp.

#include <memory>
#include <string>

#include "base/result.hpp"
#include "zere/rpc/node_parts.hpp"
#include "zere/rpc/serve_loop/access.hpp"
#include "zere/rpc/serve_loop/core.hpp"
#include "zere/rpc/server/rpc_server.hpp"

namespace qel::zere::rpc::serve {

// Must be called where the node's runtime can start tasks (its tasks start on parts.runtime).
// `options.access` is not read: the access is the argument.
Result<ServeHandle, ServeError> serve_rpc(const RpcNodeParts& parts, std::string service,
                                          std::shared_ptr<UnaryHandler> handler, AccessOption access = PublicAccess{},
                                          ServeOptions options = {});

}  // namespace qel::zere::rpc::serve
