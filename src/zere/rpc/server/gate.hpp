#pragma once
// The callee-side capability-auth gate: every frame that reaches the request channel of a served
// service passes it before the RPC server sees it. A node serving a service announces "qrpc:<service>"
// with optional allow-lists; the gate does not trust callers to have honoured them.
//
// check_capability_auth (one frame):
//   1 the frame-header check (check_request_frame_header): a REQUEST that names another service, or a
//     frame whose header origin differs from the delivering session's origin, is NotForService (the
//     second counted in frame_origin_mismatch_total);
//   2 a frame without a sending node is refused: the gate cannot tell who would be admitted;
//   3 this node's own capability index entries that list the tag decide: none -> refused; no node
//     list and no subnet or group list among them -> admitted (open); otherwise admitted exactly when
//     the sending node is in one of their node lists (subnet and group lists only restrict here);
//   4 admitted REQUESTs of a known peer are recorded in the recent-call table, and organisation
//     admission headers are stripped when the 17 bytes "qel-org-admission" occur in the frame.
// A refused caller gets status 8 "callee-side capability-auth gate denied qrpc:<service>" on its reply
// channel, sent only straight to its node (send_capability_denied).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zere/folds/capability_index.hpp"
#include "zere/peers/peers.hpp"
#include "zere/rpc/server/call.hpp"
#include "zere/rpc/server/inbound_frame.hpp"
#include "zere/rpc/server/recent_calls.hpp"
#include "zere/rpc/server/response_send.hpp"
#include "zere/rpc_wire/headers.hpp"

namespace qel::zere::rpc {

struct ServiceMetrics;
struct RpcNodeParts;

// What the gate reads of the node: its id, its capability index, and who its peers are.
struct GateNode {
    uint64_t own_node_id = 0;
    std::shared_ptr<const folds::CapabilityFold> capabilities;  // none: nothing announced
    std::shared_ptr<const peers::PeerEntityMap> peer_entity_ids;

    static GateNode from_parts(const RpcNodeParts& parts);
};

// The header facts of a frame that passed the frame-header check.
struct RequestFrameHeader {
    uint8_t kind = 0;
    uint8_t flags = 0;
    uint16_t reserved = 0;
    uint64_t origin_hash = 0;
    uint64_t call_id = 0;
    uint32_t checksum = 0;
};

struct GatePass {
    InboundFrame frame;  // the same payload, or one rebuilt without organisation admission headers
};
struct GateNotForService {};
struct GateRefused {
    uint64_t sender_origin_hash = 0;
    uint64_t call_id = 0;
    uint64_t sender_node_id = 0;
};
using CapabilityGateOutcome = std::variant<GatePass, GateNotForService, GateRefused>;

// The frame-header check shared with organisation admission: nothing when the frame is not this
// service's (a REQUEST naming another service) or its header origin is not the delivering session's
// (counted in frame_origin_mismatch_total).
std::optional<RequestFrameHeader> check_request_frame_header(const InboundFrame& frame, std::string_view service,
                                                             ServiceMetrics* metrics);

// The gate. `recent_calls` may be none.
CapabilityGateOutcome check_capability_auth(const GateNode& node, RecentCallTable* recent_calls,
                                            const InboundFrame& frame, std::string_view service,
                                            std::string_view capability_tag, ServiceMetrics* metrics);

// Removes every header named exactly "qel-org-admission", keeping the others in order.
void strip_org_admission_headers(std::vector<RpcHeader>& headers);

// The 17-byte text occurs in the frame, the REQUEST decodes and carries such a header: the frame
// rebuilt without them; otherwise the same payload.
Bytes strip_org_admission_from_frame(const Bytes& payload);

// The denial: status 8 with the body "callee-side capability-auth gate denied qrpc:<service>", on the
// reply channel of the caller's entity-derived origin when the node knows the caller (else the
// frame's sender origin), sent straight to the refused node and never published.
rt::Task<void> send_capability_denied(std::shared_ptr<ResponseSender> sender, std::string service, GateRefused refused);

// "callee-side capability-auth gate denied qrpc:<service>"
std::string capability_denied_text(std::string_view service);

}  // namespace qel::zere::rpc
