#pragma once
// Serving one service on the node: the serve loop of every call shape.
//
// serve_service (and serve_rpc_duplex, its duplex form) registers the service in this order: validates
// "<service>.requests" and hashes it; installs the channel configurations when the node keeps a channel
// registry; builds the service's RpcServer around the handler and the respond step; registers the
// frame handler under the request channel's hash (a second serve of one name is refused there:
// "already serving service `{}` on this node"); records the service in the served-service table;
// self-announces "qrpc:<service>"; builds the access record; starts the dispatch task.
//
// The frame handler runs on the node's receive path and only pushes the frame into a queue of 1024
// (a full queue drops it). The dispatch task takes the frames one at a time, in arrival order:
//   public access       the capability-auth gate (status 8 to a refused caller, counted in
//                       capability_denied_total); then, for client-streaming and duplex services, the
//                       upload-window origin check; then the server's landing for the call shape,
//                       under the server lock;
//   organisation access  unary only: the frame-header check, then the node's OrgAdmission for every
//                       REQUEST (status 9 with the one bucket byte to a refused caller, straight to its
//                       node), then the unary landing with the admitted caller.
// Handler tasks run outside the loop. Every response goes through the respond step: the recent-call
// table names the node that delivered the REQUEST (the entry goes with the terminal response), the
// RESPONSE frame is built with this node's origin and sent on the caller's reply channel, awaited.
//
// Releasing the RpcServiceHandle unregisters the frame handler (which closes the queue: the dispatch
// task lands what is queued and ends) and removes the served-service entry by its id. Calls already
// landed run to completion and their responses are still sent. The channel configurations stay.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "runtime/runtime.hpp"
#include "zere/rpc/node_parts.hpp"
#include "zere/rpc/serve/org_admission.hpp"
#include "zere/rpc/serve/registration.hpp"
#include "zere/rpc/server/inbound_frame.hpp"
#include "zere/rpc/server/recent_calls.hpp"
#include "zere/rpc/server/responder.hpp"
#include "zere/rpc/server/response_send.hpp"
#include "zere/rpc/server/rpc_server.hpp"

namespace qel::zere::rpc::serve {

inline constexpr size_t kFrameQueueCapacity = 1024;

// What a serve loop keeps of one served service; shared by the dispatch task, the respond step and the
// handle (tests read the server, the recent calls and the counters through it).
struct ServedService {
    std::string service;
    uint64_t request_channel_hash = 0;
    uint64_t handler_id = 0;
    std::shared_ptr<RpcServer> server;
    std::shared_ptr<std::mutex> server_lock = std::make_shared<std::mutex>();
    std::shared_ptr<RecentCallTable> recent_calls = std::make_shared<RecentCallTable>();
    std::shared_ptr<ServiceMetrics> metrics;
    std::shared_ptr<const ServiceAccess> access;
    // Frames the receive path could not queue (queue full or closed).
    std::shared_ptr<std::atomic<uint64_t>> queue_dropped = std::make_shared<std::atomic<uint64_t>>(0);
};

class RpcServiceHandle {
public:
    RpcServiceHandle() = default;
    RpcServiceHandle(std::shared_ptr<RpcComponent> rpc, std::shared_ptr<ServedService> served,
                     rt::JoinHandle<void> dispatch);
    RpcServiceHandle(RpcServiceHandle&& o) noexcept;
    RpcServiceHandle& operator=(RpcServiceHandle&& o) noexcept;
    RpcServiceHandle(const RpcServiceHandle&) = delete;
    RpcServiceHandle& operator=(const RpcServiceHandle&) = delete;
    ~RpcServiceHandle() { release(); }

    // Unregisters the service (idempotent); the dispatch task is left to end by itself.
    void release();
    bool released() const noexcept { return rpc_ == nullptr; }

    const std::shared_ptr<ServedService>& served() const noexcept { return served_; }
    const std::string& service() const noexcept { return served_->service; }
    uint64_t request_channel_hash() const noexcept { return served_->request_channel_hash; }
    uint64_t handler_id() const noexcept { return served_->handler_id; }

private:
    std::shared_ptr<RpcComponent> rpc_;
    std::shared_ptr<ServedService> served_;
    std::optional<rt::JoinHandle<void>> dispatch_;
};

struct ServeOptions {
    // Unary services only; every other call shape is served publicly.
    AccessOption access = PublicAccess{};
    // Tests replace how responses leave the node; none: the node's own sender.
    std::shared_ptr<ResponseSender> sender;
    size_t max_in_flight = kMaxCallsInFlight;
};

// Serves `service` with `handler` (any call shape). Errors: kind 0 for a name that makes an invalid
// channel name, kind 1 when the service is served on this node already, kind 5 for a refused access
// option (the registrations are undone).
Result<RpcServiceHandle, ServeError> serve_service(const RpcNodeParts& parts, std::string service,
                                                   RpcServer::Handler handler, ServeOptions options = {});

// The duplex serve loop.
Result<RpcServiceHandle, ServeError> serve_rpc_duplex(const RpcNodeParts& parts, std::string service,
                                                      std::shared_ptr<DuplexHandler> handler);

// The respond step of a serve loop: addresses a response by the recent-call table, builds the RESPONSE
// frame with this node's origin and sends it on the caller's reply channel. A terminal response removes
// the call's recent-call entry: every response of a unary or client-streaming call (`single_response`),
// else one whose status is not 0 or that carries "qrpc-streaming" (name in any case) with the value
// exactly "end".
class LoopResponder final : public Responder {
public:
    LoopResponder(std::string service, std::shared_ptr<RecentCallTable> recent_calls,
                  std::shared_ptr<ResponseSender> sender, bool direct_only, bool single_response);
    rt::Task<void> send(uint64_t sender_node_id, uint64_t origin_hash, uint64_t call_id, RpcResponse response) override;

private:
    std::string service_;
    std::shared_ptr<RecentCallTable> recent_calls_;
    std::shared_ptr<ResponseSender> sender_;
    bool direct_only_;
    bool single_response_;
};

bool is_terminal_response(const RpcResponse& response) noexcept;

// A flow-controlled REQUEST (a valid "qrpc-request-window-initial") is landed only when its sender is
// a known peer whose entity-derived origin is both the origin the frame claims and the delivering
// session's; other frames pass. A refusal is counted in credit_origin_rejected_total.
bool check_upload_window_origin(const peers::PeersComponent& peers, const InboundFrame& frame, ServiceMetrics* metrics);

// The admission refusal: status 9, no headers, the bucket byte as body, on the reply channel of the
// caller's entity-derived origin when the node knows the caller (else the frame's origin), sent only
// straight to the calling node.
rt::Task<void> send_admission_denied(std::shared_ptr<ResponseSender> sender, std::string service,
                                     uint64_t caller_node_id, uint64_t call_id, uint64_t frame_origin,
                                     AdmissionBucket bucket);

}  // namespace qel::zere::rpc::serve
