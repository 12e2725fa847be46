#include "zere/rpc_wire/error.hpp"

#include <fmt/format.h>

namespace qel::zere::rpc {

std::string RpcError::to_string() const {
    switch (kind) {
        case Kind::NoRoute: return fmt::format("no route to target {:#x}: {}", target, message);
        case Kind::Timeout:
            // The message, when there is one, says what the call waited for and the likely cause.
            if (!message.empty()) return fmt::format("timeout after {}ms: {}", elapsed_ms, message);
            return fmt::format("timeout after {}ms", elapsed_ms);
        case Kind::ServerError: return fmt::format("server returned status {:#06x}: {}", status, message);
        case Kind::Transport:
            return fmt::format("transport: {}", transport_error ? transport_error->to_string() : message);
        case Kind::Codec:
            return fmt::format("codec ({}): {}", direction == CodecDirection::Encode ? "Encode" : "Decode", message);
        case Kind::CapabilityDenied:
            return fmt::format("capability denied: target {:#x} does not authorize qrpc:{}", target, message);
        case Kind::Cancelled: return "call cancelled by caller";
    }
    return "call cancelled by caller";
}

}  // namespace qel::zere::rpc
