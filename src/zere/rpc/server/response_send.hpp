#pragma once
// Serve-side response sending: every RESPONSE and REQUEST_GRANT a serving node sends back travels on
// the caller's reply channel "<service>.replies.<origin hash, 16 lower-case hex digits>", straight to
// the caller's node over its session when the node is known, otherwise published on the channel.
//
// send_response (one frame built without its channel hash):
//   1 the reply channel's hash goes in at offset 24;
//   2 target: the caller node when given, else (unless direct_only) the node the origin table names;
//   3 with a target: one per-subscriber send on the reply channel's stream, reliable. Delivered: done.
//     No session: done when direct_only, else publish (4). Any other failure is the outcome;
//   4 without a target: nothing when direct_only, else a publish on the reply channel to its
//     subscribers (fire-and-forget, best effort, 32 in flight).
// A node without a channel registry never publishes: its reply channels are not bound to the caller's
// origin, so anyone could have subscribed them. Such a node answers only callers it knows.
//
// The upload credit task of a client-streaming or duplex service batches the grants queued by its
// handlers: every grant already queued when a batch starts is summed per call (saturating at
// 0xFFFFFFFF) and each call gets one REQUEST_GRANT per batch, sent direct-only when the grant names the
// caller's node.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/adapter_error.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "runtime/runtime.hpp"
#include "zere/node/channel_name.hpp"
#include "zere/rpc/server/streams.hpp"

namespace qel::zere::rpc {

struct RpcNodeParts;

struct ResponseSendRequest {
    std::optional<uint64_t> caller_node_id;  // the node that delivered the call's REQUEST, when known
    channel::ChannelName reply_channel;      // validated
    Bytes frame;                             // 24-byte header then body, without the channel hash
    uint64_t caller_origin_hash = 0;         // what the reply channel is named after
    uint64_t reply_channel_hash = 0;         // XXH3-64 of the reply channel name
    uint64_t reply_stream_id = 0;            // the hash with bit 48 set
    bool direct_only = false;                // never published: a known caller node or nowhere
    // The frame's last bytes, its body, when they are kept apart from `frame` (a body that goes in
    // pieces is cut into them where it lies); empty: `frame` is the whole frame.
    Bytes frame_tail;

    // The frame in one buffer, as `frame` would hold it whole.
    Bytes whole_frame() const;
};

// How responses leave the node. The node's implementation is node_response_sender(); tests capture.
class ResponseSender {
public:
    virtual ~ResponseSender() = default;
    virtual rt::Task<Result<void, AdapterError>> send_response(ResponseSendRequest request) = 0;
    // This node's origin hash: the origin field of every RESPONSE and REQUEST_GRANT it builds.
    virtual uint64_t own_origin_hash() const noexcept = 0;
    // The entity-derived origin hash of a known peer (for the reply origin of a refusal).
    virtual std::optional<uint64_t> peer_origin_hash(uint64_t node_id) const = 0;
};

// The node's sender: per-subscriber sends on the node's sessions, the node's origin table, and
// publishing on the reply channel (only when the node keeps a channel registry).
std::shared_ptr<ResponseSender> node_response_sender(const RpcNodeParts& parts);

// "<service>.replies.<origin as 16 lower-case hex digits>".
std::string reply_channel_text(std::string_view service, uint64_t origin_hash);

// A frame built without its channel hash with the hash put in at offset 24; a frame shorter than 24
// bytes comes back unchanged.
Bytes insert_channel_hash(const Bytes& frame, uint64_t channel_hash);

// Builds the request for a frame addressed to (caller node, origin) on `service`'s reply channel;
// nothing when the reply channel name is refused.
std::optional<ResponseSendRequest> reply_request(std::string_view service, std::optional<uint64_t> caller_node_id,
                                                 uint64_t caller_origin_hash, Bytes frame, bool direct_only);

// Starts the upload credit task of a client-streaming or duplex service on the current runtime (or
// `runtime`) and returns the granter its RpcServer and request streams share. `label` names the task
// ("serve_rpc_client_stream" or "serve_rpc_duplex").
std::shared_ptr<UploadCreditGranter> start_upload_credit_granter(rt::RuntimeHandle runtime,
                                                                 std::shared_ptr<ResponseSender> sender,
                                                                 std::string service, std::string label);

// The body of the upload credit task (exposed for tests that drive it on their own runtime).
rt::Task<void> upload_credit_task(std::shared_ptr<UploadGrantQueue> queue, std::shared_ptr<ResponseSender> sender,
                                  std::string service, std::string label);

}  // namespace qel::zere::rpc
