// The mapping of every call error to one exception of the RpcError family, with the texts Python
// callers match on ("qrpc:<kind>: ..."). The core's own display texts are not used here.

#include <fmt/format.h>

#include "rpc/zere_rpc.hpp"

namespace qel::py {

MappedRpcError rpc_error_to_pyerr(const zr::RpcError& e) {
    using K = zr::RpcError::Kind;
    switch (e.kind) {
        case K::NoRoute:
            return {"RpcNoRouteError", fmt::format("qrpc:no_route: target=0x{:x} reason={}", e.target, e.message)};
        case K::Timeout:
            // A call that ran out the node's default deadline says what it waited for and the likely cause.
            if (!e.message.empty())
                return {"RpcTimeoutError", fmt::format("qrpc:timeout: elapsed_ms={} {}", e.elapsed_ms, e.message)};
            return {"RpcTimeoutError", fmt::format("qrpc:timeout: elapsed_ms={}", e.elapsed_ms)};
        case K::ServerError:
            return {"RpcServerError",
                    fmt::format("qrpc:server_error: status=0x{:04x} message={}", e.status, e.message)};
        case K::Transport:
            return {e.peer_failed() ? "RpcPeerFailedError" : "RpcTransportError",
                    "qrpc:transport: " + (e.transport_error ? e.transport_error->to_string() : e.message)};
        case K::Codec:
            return {"RpcCodecError", std::string("qrpc:") +
                                         (e.direction == zr::CodecDirection::Encode ? "codec_encode" : "codec_decode") +
                                         ": " + e.message};
        case K::CapabilityDenied:
            return {"RpcCapabilityDeniedError",
                    fmt::format("qrpc:capability_denied: target=0x{:x} capability={}", e.target, e.message)};
        case K::Cancelled: return {"RpcCancelledError", "qrpc:cancelled: call cancelled by caller"};
    }
    return {"RpcError", "qrpc:" + e.to_string()};
}

void raise_rpc_error(const zr::RpcError& e) {
    MappedRpcError m = rpc_error_to_pyerr(e);
    if (e.peer_failed()) raise_peer_failed(m.message, *e.peer_failure);
    raise_exception(m.type, m.message);
}

}  // namespace qel::py
