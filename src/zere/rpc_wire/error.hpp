#pragma once
// RpcError: the failure of a client-side call operation, with its display texts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/adapter_error.hpp"
#include "base/peer_failure.hpp"
#include "zere/rpc_wire/headers.hpp"

namespace qel::zere::rpc {

enum class CodecDirection : uint8_t { Encode, Decode };

struct RpcError {
    enum class Kind : uint8_t { NoRoute, Timeout, ServerError, Transport, Codec, CapabilityDenied, Cancelled };
    Kind kind = Kind::Transport;
    // NoRoute: the detail; ServerError, Codec: the message; CapabilityDenied: the service;
    // Transport: the text given by the call layer when there is no mesh error; Timeout: empty, or what
    // the call waited for and the likely cause (a call that ran out the node's default deadline).
    std::string message;
    uint64_t target = 0;                                // NoRoute, CapabilityDenied
    uint64_t elapsed_ms = 0;                            // Timeout
    std::vector<RpcHeader> headers;                     // ServerError: the response's headers
    uint16_t status = 0;                                // ServerError: the status's wire value
    CodecDirection direction = CodecDirection::Encode;  // Codec
    std::optional<AdapterError> transport_error;        // Transport: the mesh's send error, when there is one
    // Transport: the call ended because this node holds a peer for failed (none: not so); the texts
    // are those of the failure.
    std::optional<PeerFailure> peer_failure;

    bool peer_failed() const noexcept { return kind == Kind::Transport && peer_failure.has_value(); }

    static RpcError no_route(std::string detail, uint64_t target) {
        RpcError e{Kind::NoRoute};
        e.message = std::move(detail);
        e.target = target;
        return e;
    }
    static RpcError timeout(uint64_t elapsed_ms) {
        RpcError e{Kind::Timeout};
        e.elapsed_ms = elapsed_ms;
        return e;
    }
    static RpcError server_error(std::string message, std::vector<RpcHeader> headers, uint16_t status) {
        RpcError e{Kind::ServerError};
        e.message = std::move(message);
        e.headers = std::move(headers);
        e.status = status;
        return e;
    }
    static RpcError transport(AdapterError error) {
        RpcError e{Kind::Transport};
        e.peer_failure = error.peer_failure;
        e.transport_error = std::move(error);
        return e;
    }
    static RpcError transport(std::string text) {
        RpcError e{Kind::Transport};
        e.message = std::move(text);
        return e;
    }
    static RpcError codec(std::string message, CodecDirection direction) {
        RpcError e{Kind::Codec};
        e.message = std::move(message);
        e.direction = direction;
        return e;
    }
    static RpcError capability_denied(std::string service, uint64_t target) {
        RpcError e{Kind::CapabilityDenied};
        e.message = std::move(service);
        e.target = target;
        return e;
    }
    static RpcError cancelled() { return RpcError{Kind::Cancelled}; }

    // "no route to target {:#x}: {}", "timeout after {}ms" (then ": " and the message when there is
    // one), "server returned status {:#06x}: {}",
    // "transport: {}", "codec ({}): {}", "capability denied: target {:#x} does not authorize qrpc:{}",
    // "call cancelled by caller".
    std::string to_string() const;
    friend bool operator==(const RpcError&, const RpcError&) = default;
};

}  // namespace qel::zere::rpc
