#pragma once
// ZereRpc: the calling side of the mesh RPC layer on one node.
//
// A ZereRpc is a cheap handle over the node parts the calls use (clones, never the node) and over the
// node's client tables (pending calls, reply subscriptions, channel records, cancel tokens). Every call
// and every task a call starts holds its own reference to that core, so a call outlives the handle it
// was made through.
//
// The unary call runs these steps in order: channel record, origin, call id, headers and flags,
// request, (metrics armed), reply subscription, pending entry, frame, send, clean-up runtime and call
// guard, cancel subscription, timer, then a biased wait: cancellation before the response before the
// deadline. A call that is cancelled, timed out or abandoned after its REQUEST went out sends one
// CANCEL; a call that got its response, or lost its pending entry, does not. unary_call.cpp holds the
// call, one function per stage.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/adapter_error.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/rpc/client/call_options.hpp"
#include "zere/rpc/client/client_tables.hpp"
#include "zere/rpc_wire/envelope.hpp"
#include "zere/rpc_wire/error.hpp"
#include "zere/rpc_wire/frame.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::zere::rpc {

class RpcMetricsRegistry;
class ObserverSlot;
struct RpcNodeParts;
struct ServiceDiscovery;   // discovery.hpp
class ResponseStream;      // response_stream.hpp
class ClientStreamUpload;  // upload.hpp
class DuplexUpload;
class DuplexResponse;

// A successful unary call: the response's headers and body (a view of the received frame) and the
// nanoseconds from building the REQUEST to processing the response.
struct UnaryReply {
    std::vector<RpcHeader> headers;
    Bytes body;
    uint64_t elapsed_ns = 0;
};

// Sends one frame to one node on a channel's stream (the node's send to a subscriber, reliable mode).
// A frame in pieces may come as its head and body apart (FrameParts), cut into its pieces from both.
using FrameSend = std::function<rt::Task<Result<void, AdapterError>>(uint64_t target, uint64_t channel_hash,
                                                                     uint64_t stream_id, FrameParts frame)>;
// The same send, waiting for stream credit (and, for a frame in pieces, for a permit to send in
// pieces) no later than `not_after_ns` (node clock, monotonic): a frame still short of credit then fails
// as backpressured, and of a frame in pieces the pieces before that point have left.
using FrameSendBefore = std::function<rt::Task<Result<void, AdapterError>>(
    uint64_t target, uint64_t channel_hash, uint64_t stream_id, FrameParts frame, uint64_t not_after_ns)>;

// What the calls use of the node; shared by every call and by the tasks they start.
struct RpcClientCore {
    uint64_t node_id = 0;
    uint64_t origin_hash = 0;  // of this node's own entity id
    rt::RuntimeHandle runtime;
    std::shared_ptr<rt::NodeClock> clock;
    std::shared_ptr<ClientTables> tables;
    std::shared_ptr<const SubscriptionPorts> ports;
    FrameSend send;
    // Empty: a call bounded by the node's default deadline races `send` against a timer instead.
    FrameSendBefore send_before;
    std::shared_ptr<RpcMetricsRegistry> metrics;  // none: nothing counted
    std::shared_ptr<ObserverSlot> observer;       // none: nothing reported
    // What service discovery reads of the node; none: discovery calls fail with NoRoute.
    std::shared_ptr<const ServiceDiscovery> discovery;
    // The entity id pinned for a peer's node id (organisation proofs are bound to it); none: unknown.
    std::function<std::optional<std::array<uint8_t, 32>>(uint64_t)> peer_entity;
    // The deadline of a unary call whose caller gave none (nanoseconds from the call's start; 0: such
    // calls wait without one). It bounds this node's wait only: the REQUEST carries no deadline for it.
    uint64_t default_deadline_ns = 0;
    // What most likely kept `target` from answering a call to `service` (empty: nothing known), read
    // when a call runs out its default deadline.
    std::function<std::string(uint64_t target, std::string_view service)> likely_cause;
    // The node's failure of `target` while it holds the peer for failed (a new call then fails at once
    // with it); none: peers are never held for failed.
    std::function<std::optional<AdapterError>(uint64_t target)> peer_failure;
};

class ZereRpc {
public:
    explicit ZereRpc(std::shared_ptr<const RpcClientCore> core) : core_(std::move(core)) {}

    // A handle over `node` and the client tables its rpc part keeps.
    static ZereRpc for_node(const node::ZereNode& node);
    // The core of a node's handle: ports and send go through the node's own operations (a caller may
    // replace them before wrapping the core in a ZereRpc).
    static std::shared_ptr<RpcClientCore> build_core(const RpcNodeParts& parts);

    const std::shared_ptr<const RpcClientCore>& core() const noexcept { return core_; }
    const std::shared_ptr<ClientTables>& tables() const noexcept { return core_->tables; }

    // The unary call: one request to `service` on `target`, one response. Without a deadline in the
    // options the core's default deadline bounds the wait; its time-out names the service, the peer
    // and the likely cause.
    rt::Task<Result<UnaryReply, RpcError>> call(uint64_t target, std::string service, Bytes body,
                                                CallOptions options = {}) const;

    // A server-streaming call (response_stream.hpp).
    rt::Task<Result<ResponseStream, RpcError>> call_streaming(uint64_t target, std::string service, Bytes body,
                                                              CallOptions options = {}) const;
    // A client-streaming call; nothing is sent until the first send or finish (upload.hpp).
    rt::Task<Result<ClientStreamUpload, RpcError>> call_client_stream(uint64_t target, std::string service,
                                                                      CallOptions options = {}) const;
    // A duplex call: the upload half and the response half (upload.hpp).
    rt::Task<Result<std::pair<DuplexUpload, DuplexResponse>, RpcError>> call_duplex(uint64_t target,
                                                                                    std::string service,
                                                                                    CallOptions options = {}) const;
    // Service discovery: one node announcing "qrpc:<service>" picked by the options' routing policy, then
    // one unary (or server-streaming) call to it (discovery.hpp).
    rt::Task<Result<UnaryReply, RpcError>> call_service(std::string service, Bytes body,
                                                        CallOptions options = {}) const;
    rt::Task<Result<ResponseStream, RpcError>> call_service_streaming(std::string service, Bytes body,
                                                                      CallOptions options = {}) const;
    // The nodes announcing "qrpc:<service>", ascending, unfiltered.
    std::vector<uint64_t> find_service_nodes(std::string_view service) const;

    // Cancels every call waiting on the token (one of them per cancel, notify-one).
    void cancel(uint64_t token) const { core_->tables->cancels->cancel(token); }

private:
    std::shared_ptr<const RpcClientCore> core_;
};

// A random non-zero call id from a per-thread buffer of 512 random bytes; when a refill fails, the
// next value of a process-wide counter starting at 1.
uint64_t next_call_id();
// ("traceparent", ...) then ("tracestate", ...) when the tracestate is not empty.
std::vector<RpcHeader> trace_headers(const TraceContext& trace);
// A monotonic deadline on `clock` as Unix nanoseconds (0 when that would lie before 1970, the largest
// value on overflow).
uint64_t deadline_to_unix_ns(const rt::NodeClock& clock, uint64_t deadline_mono_ns);
// What most likely kept `target` from answering a call to `service`, from what this node holds: no
// announcement of the peer (its answers cannot be read here), an announcement without
// "qrpc:<service>" (it does not serve it), or none of this node's own (the peer cannot read the call).
std::string likely_cause_of(const RpcNodeParts& parts, uint64_t target, std::string_view service);

namespace testing {
// Makes the per-thread refills of the call-id buffer fail (true) or work again (false), and resets the
// calling thread's buffer so that the next draw refills.
void set_call_id_refill_failure(bool fail);
// While set, every call id drawn in the process is `id` (two calls then share an id, as two random
// draws could); nullopt restores the random draws.
void force_call_id(std::optional<uint64_t> id);
}  // namespace testing

}  // namespace qel::zere::rpc
