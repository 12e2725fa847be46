#pragma once
// The gateway's describe client: asks one node's "mcp.bridge.describe" (unsigned, 5 s per attempt,
// retry on no route, time-out and transport) and decodes the whole answer or refuses it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "mcp/describe.hpp"
#include "mcp/gateway/gateway.hpp"
#include "zere/rpc_wire/error.hpp"

namespace qel::mcp {

inline constexpr std::chrono::milliseconds kDescribeTimeout{5000};

// The failure table: NoRoute and Timeout are Unreachable with their own texts (the node in decimal),
// status 0x8001 is Refused with the server's message, everything else Unreachable with the RpcError's
// text.
GatewayCallError describe_failure(uint64_t node, const zere::rpc::RpcError& error);

// An answer byte for byte the same as the last one from that node for that filter is not read again:
// the gateway's DescribeAnswers hands back what it read then.
rt::Task<Result<DescribedTools, GatewayCallError>> describe_node(const ZereGateway& gateway, uint64_t node,
                                                                 std::optional<std::string> tool_id);

}  // namespace qel::mcp
