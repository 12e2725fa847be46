#pragma once
// The engine path and the duplex serve loop, both on the serve-loop core (core.hpp).
//
// serve_service serves a handler of any call shape with the awaited stream response sink: each call's
// task sends its own responses and waits for each send, so a service's responses leave concurrently,
// not through one sender task. Unary services may take a protected access here too (their admission
// refusals are sent and awaited by the request loop). The caller-route entry of a unary or
// client-streaming call goes with its one response, that of a streaming or duplex call with its
// terminal response; a client-streaming or duplex service has its upload-credit task.
//
// serve_rpc_duplex is the duplex loop: public, the awaited sink, the upload-credit task labelled
// "serve_rpc_duplex", the upload-window origin check, and the uploads still open at stop ended with
// status 5 "service stopped before the upload ended".

#include <memory>
#include <string>

#include "base/result.hpp"
#include "zere/rpc/node_parts.hpp"
#include "zere/rpc/serve_loop/core.hpp"
#include "zere/rpc/server/rpc_server.hpp"

namespace qel::zere::rpc::serve {

// Errors: kind 0 for a name that makes an invalid channel name, kind 1 when the service is served on
// this node already, kind 4 for a protected access without an installed node authority, kind 5 for a
// refused access option (the registrations are undone).
Result<ServeHandle, ServeError> serve_service(const RpcNodeParts& parts, std::string service,
                                              RpcServer::Handler handler, ServeOptions options = {});

Result<ServeHandle, ServeError> serve_rpc_duplex(const RpcNodeParts& parts, std::string service,
                                                 std::shared_ptr<DuplexHandler> handler, ServeOptions options = {});

}  // namespace qel::zere::rpc::serve
