#pragma once
// The per-call options of every call operation, and the W3C trace context a call may carry.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zere/rpc_wire/headers.hpp"

namespace qel::zere::org {
struct OrgProofIntent;  // org/admission_proof.hpp
}

namespace qel::zere::rpc {

// A W3C trace context: sent as "traceparent" (and "tracestate" when not empty).
struct TraceContext {
    std::string traceparent;
    std::string tracestate;
    friend bool operator==(const TraceContext&, const TraceContext&) = default;
};

// How service discovery picks one server among the candidates (the values are the policies' tags).
enum class RoutingPolicy : uint8_t { RoundRobin = 0, Random = 1, KeyHash = 2, LowestLatency = 3 };

struct CallOptions {
    // Cancellation through the node's CancelRegistry; 0 is the same as none.
    std::optional<uint64_t> cancel_token;
    std::optional<TraceContext> trace_context;
    // Sent after the engine's own headers, in order.
    std::vector<RpcHeader> request_headers;
    // A monotonic instant on the node's clock (nanoseconds, NodeClock::monotonic_ns).
    std::optional<uint64_t> deadline_ns;
    // Server-streaming and duplex: initial response credit (at least 1).
    std::optional<uint32_t> stream_window_initial;
    // Client-streaming and duplex: initial upload credit (at least 1).
    std::optional<uint32_t> request_window_initial;
    RoutingPolicy routing = RoutingPolicy::RoundRobin;
    // Key of the KeyHash policy, chosen by the caller.
    uint64_t routing_key = 0;
    bool skip_unhealthy = true;
    // Unary calls (and unary discovery) to an organisation-protected service: the proof is built and
    // attached as "qel-org-admission" before the request goes out. Every other call shape refuses it.
    std::shared_ptr<const org::OrgProofIntent> org_proof_intent;
};

}  // namespace qel::zere::rpc
