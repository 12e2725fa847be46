#pragma once
// Service discovery: a call that names a service instead of a node. The caller resolves the service
// against its own capability index (no network traffic): the nodes announcing "qrpc:<service>", minus
// those its proximity graph marks unhealthy, minus those whose announced allow-lists leave this node
// out; the routing policy picks one, and one ordinary call goes to it. There is no second attempt.
//
// The caller-side allow-list check only avoids nodes known to refuse; the callee enforces its own lists.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/adapter_error.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "runtime/runtime.hpp"
#include "zere/folds/capability_index.hpp"
#include "zere/rpc/client/call_options.hpp"
#include "zere/rpc/client/response_stream.hpp"
#include "zere/rpc/client/zere_rpc.hpp"
#include "zere/rpc_wire/error.hpp"

namespace qel::zere::rpc {

struct RpcNodeParts;

// What the proximity graph says of a candidate: the health it reports about itself (0..3; 2 and 3 are
// unhealthy) and the measured latency.
struct ProximityFacts {
    uint8_t health = 0;
    uint64_t latency_us = 0;
};
// Nothing when the candidate's entity id is unknown or the graph has no entry for it.
using ProximityLookup = std::function<std::optional<ProximityFacts>(uint64_t node_id)>;

// What resolution reads of the node.
struct ServiceDiscovery {
    uint64_t own_node_id = 0;
    std::shared_ptr<folds::CapabilityFold> index;
    // Shared by every service and by both counter-based policies.
    std::shared_ptr<std::atomic<uint64_t>> routing_counter;
    ProximityLookup proximity;
    // The entity id pinned for a node id; none: unknown (organisation calls keep only their bound provider).
    std::function<std::optional<std::array<uint8_t, 32>>(uint64_t)> peer_entity;
    // The failure while this node holds a node for failed; none: nobody is.
    std::function<std::optional<AdapterError>(uint64_t)> failure_of;

    // Over a node: its capability index, its routing counter, and a proximity lookup that needs the
    // peer's entity id bound and reads the graph entry of its node (health = the state byte the node
    // floods in its pingwaves).
    static ServiceDiscovery of(const RpcNodeParts& parts);
};

// "qrpc:<service>"
std::string service_tag(std::string_view service);

// The nodes whose index entries carry the tag "qrpc:<service>", ascending.
std::vector<uint64_t> service_requirement_filter(const folds::CapabilityFold& index, std::string_view service);
// The candidate list, ascending: unhealthy and unauthorised nodes included, the nodes this node
// holds for failed left out (their entries stay in the index until the peer is heard again).
std::vector<uint64_t> find_service_nodes(const ServiceDiscovery& d, std::string_view service);

// One boolean per candidate, in order: whether the candidate announces `tag` and its merged allow-lists
// are empty or name this node, its single subnet or one of its groups (learnt from this node's own
// "subnet:" and "group:" tags in the index).
std::vector<bool> capability_precheck(const folds::CapabilityFold& index, std::span<const uint64_t> candidates,
                                      std::string_view tag, uint64_t own_node_id);

// One candidate of an ascending, non-empty list.
uint64_t pick_candidate(std::span<const uint64_t> candidates, RoutingPolicy policy, uint64_t key,
                        std::atomic<uint64_t>& routing_counter, const ProximityLookup& proximity);

// Resolution steps 1-6 of a discovery call: the target, or the error the call ends with.
Result<uint64_t, RpcError> resolve_service_target(const ServiceDiscovery& d, std::string_view service,
                                                  const CallOptions& options);

// The discovery unary call: resolution, then ZereRpc::call on the picked node with the options unchanged.
rt::Task<Result<UnaryReply, RpcError>> call_service(ZereRpc rpc, ServiceDiscovery discovery, std::string service,
                                                    Bytes body, CallOptions options);
// The discovery server-streaming call: resolution, then the server-streaming call to the picked node.
rt::Task<Result<ResponseStream, RpcError>> call_service_streaming(ZereRpc rpc, ServiceDiscovery discovery,
                                                                  std::string service, Bytes body, CallOptions options);

}  // namespace qel::zere::rpc
