#pragma once
// NodeError: why a node could not be built. Construction fails in two ways: a refused configuration
// or authority (fatal) and a socket that cannot be bound (connection). Both print as the bus
// adapters' errors of the same kinds do, so an entry can hand them on unchanged.

#include <cstdint>
#include <string>

namespace qel::zere::node {

struct NodeError {
    enum class Kind : uint8_t { Fatal = 1, Connection = 3 };
    Kind kind = Kind::Fatal;
    std::string message;

    static NodeError fatal(std::string m) { return {Kind::Fatal, std::move(m)}; }
    static NodeError connection(std::string m) { return {Kind::Connection, std::move(m)}; }

    // "fatal error: {}" or "connection error: {}".
    std::string to_string() const { return (kind == Kind::Fatal ? "fatal error: " : "connection error: ") + message; }
    friend bool operator==(const NodeError&, const NodeError&) = default;
};

}  // namespace qel::zere::node
