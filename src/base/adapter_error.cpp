#include "base/adapter_error.hpp"

#include <fmt/format.h>

#include <string_view>

namespace qel {

AdapterError AdapterError::of_peer_failure(uint64_t peer, std::string text) {
    const std::string prefix = fmt::format("peer {:#x} failed: ", peer);
    std::string cause = std::string_view(text).starts_with(prefix) ? text.substr(prefix.size()) : text;
    return peer_failed(peer, std::move(cause), std::move(text));
}

std::string AdapterError::to_string() const {
    switch (kind) {
        case Kind::Transient: return "transient error: " + message;
        case Kind::Fatal: return "fatal error: " + message;
        case Kind::Backpressure: return "backend backpressure";
        case Kind::Connection:
        case Kind::PeerFailed:
        case Kind::NoSession: return "connection error: " + message;
        case Kind::ShutDown: return "adapter is shut down";
        case Kind::Serialization: return "serialization error: " + message;
    }
    return message;
}

}  // namespace qel
