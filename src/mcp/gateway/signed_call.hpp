#pragma once
// Every request the gateway sends: one unary call to one node, at most 4 attempts, each limited by its
// own timer (and by the call's deadline, when it has one), a fixed pause of 120 ms between attempts, a
// retry rule chosen by the caller and, when asked and the gateway holds a signer, the delegation
// headers ("qel-delegation" with the chain, "qel-delegation-sig" with the 80-byte envelope) in front
// of the caller's own headers. Each attempt signs afresh: its own time and its own nonce.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "mcp/gateway/gateway.hpp"
#include "zere/rpc_wire/error.hpp"

namespace qel::mcp {

inline constexpr int kMaxCallAttempts = 4;
inline constexpr std::chrono::milliseconds kRetryPause{120};

using RetryRule = bool (*)(const zere::rpc::RpcError&);
// NoRoute, Timeout and Transport are repeated, but not the failure of a peer held for failed.
bool retry_transient(const zere::rpc::RpcError& e) noexcept;
// Only NoRoute is repeated.
bool retry_unrouted(const zere::rpc::RpcError& e) noexcept;

// The nonce counter's start: 64 bits of the OS random generator, else the Unix seconds times
// 0x9E3779B1 (mod 2^64).
uint64_t initial_nonce_counter();

struct SignedCallRequest {
    uint64_t target = 0;
    std::string service;
    Bytes body;
    std::chrono::milliseconds timeout{5000};
    // The end of the whole call, every attempt and pause included: an attempt gets no more than what
    // is left of it, and none starts once it passed. None: only each attempt's own limit.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    RetryRule retry = retry_transient;
    std::vector<zere::rpc::RpcHeader> extra_headers;
    bool sign = false;
};

// The headers of one attempt (the signing headers first when signing).
std::vector<zere::rpc::RpcHeader> attempt_headers(const ZereGateway& gateway, const SignedCallRequest& request);

rt::Task<Result<zere::rpc::UnaryReply, zere::rpc::RpcError>> call_with_retry(const ZereGateway& gateway,
                                                                             SignedCallRequest request);

}  // namespace qel::mcp
