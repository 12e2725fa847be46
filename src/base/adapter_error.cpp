#include "base/adapter_error.hpp"

namespace qel {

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
