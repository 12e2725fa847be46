#pragma once
// The error of every bus adapter operation, of bus construction, flush and shutdown, and of the mesh
// node's sends to a peer (the mesh creates the connection and fatal kinds).

#include <string>

namespace qel {

struct AdapterError {
    enum class Kind { Transient, Fatal, Backpressure, Connection, ShutDown, Serialization };
    Kind kind = Kind::Fatal;
    std::string message;  // the payload text (none for Backpressure and ShutDown)

    static AdapterError transient(std::string m) { return {Kind::Transient, std::move(m)}; }
    static AdapterError fatal(std::string m) { return {Kind::Fatal, std::move(m)}; }
    static AdapterError backpressure() { return {Kind::Backpressure, {}}; }
    static AdapterError connection(std::string m) { return {Kind::Connection, std::move(m)}; }
    static AdapterError shut_down() { return {Kind::ShutDown, {}}; }
    // A JSON reader or writer error, by its text.
    static AdapterError serialization(std::string m) { return {Kind::Serialization, std::move(m)}; }

    std::string to_string() const;
    friend bool operator==(const AdapterError&, const AdapterError&) = default;
};

}  // namespace qel
