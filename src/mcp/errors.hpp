#pragma once
// The three error types of the MCP adapter and their printed texts: WrapError (publishing, serving
// and withdrawing bridged tools), McpError (the MCP client layer that talks to a wrapped server; its
// transport lives outside this library, only its failure texts are fixed here) and CoreError (the
// node and bus failures underneath, as a wrap failure renders them).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qel::mcp {

struct McpError {
    enum class Kind : uint8_t { Spawn, Stdio, TransportClosed, Protocol, Decode };
    Kind kind = Kind::TransportClosed;
    std::string message;  // the OS error, the closing text, the protocol message or the reader's error
    int64_t code = 0;     // Protocol

    static McpError protocol(int64_t code, std::string message) { return {Kind::Protocol, std::move(message), code}; }
    // "failed to spawn MCP server: <e>", "MCP stdio I/O error: <e>", "MCP transport closed: <t>",
    // "MCP protocol error <code>: <message>", "MCP message decode error: <e>".
    std::string to_string() const;
};

struct CoreError {
    enum class Kind : uint8_t {
        ShutDown,
        Ingestion,
        SampledOut,
        NoShard,
        Poll,
        Adapter,
        Serialization,
        Configuration,
        NoTransport,
        Backpressure,
        NotConnected,
        MembershipRefused
    };
    Kind kind = Kind::Adapter;
    std::string reason;       // Ingestion, Poll, Adapter, Serialization, Configuration; MembershipRefused: the
                              // reason's name when there is one (Unauthorized, UnknownChannel, ...)
    bool has_reason = false;  // MembershipRefused

    std::string to_string() const;
};

struct WrapError {
    enum class Kind : uint8_t {
        McpServer,
        CredentialClassification,
        Announce,
        ServeFailed,
        DescribeCatalog,
        MissingPaymentGate,
        UnmatchedPricing,
        PricingConflict,
        RollbackFailed
    };
    Kind kind = Kind::Announce;
    std::string cause;              // Announce: its cause; McpServer: the McpError's text;
                                    // DescribeCatalog: the whole "bridged tool ... schema: ..." text;
                                    // ServeFailed: the serve error's text; RollbackFailed: the first text
    std::string tool;               // ServeFailed
    std::string second;             // RollbackFailed: the rollback's text
    std::size_t count = 0;          // MissingPaymentGate
    std::vector<std::string> keys;  // UnmatchedPricing

    static WrapError announce(std::string cause) { return {Kind::Announce, std::move(cause)}; }
    static WrapError serve_failed(std::string tool, std::string cause) {
        WrapError e{Kind::ServeFailed, std::move(cause)};
        e.tool = std::move(tool);
        return e;
    }
    static WrapError describe_catalog(std::string cause) { return {Kind::DescribeCatalog, std::move(cause)}; }
    static WrapError missing_payment_gate(std::size_t n) {
        WrapError e{Kind::MissingPaymentGate};
        e.count = n;
        return e;
    }
    static WrapError unmatched_pricing(std::vector<std::string> keys) {
        WrapError e{Kind::UnmatchedPricing};
        e.keys = std::move(keys);
        return e;
    }
    static WrapError pricing_conflict() { return {Kind::PricingConflict}; }
    static WrapError rollback_failed(std::string first, std::string second) {
        WrapError e{Kind::RollbackFailed, std::move(first)};
        e.second = std::move(second);
        return e;
    }
    static WrapError mcp_server(const McpError& e) { return {Kind::McpServer, e.to_string()}; }

    std::string to_string() const;
};

// The error that made a publish roll back, unchanged when the rollback's refresh succeeded; else one
// RollbackFailed holding both texts, the first failure's first.
WrapError combine_rollback_error(WrapError first, std::optional<WrapError> rollback_failure);

}  // namespace qel::mcp
