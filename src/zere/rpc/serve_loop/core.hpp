#pragma once
// The serve-loop core every call shape is served on.
//
// A serve loop is one request loop task over the service's request queue, parameterised by
//   landing   which RpcServer landing takes an admitted frame (unary, server-streaming,
//             client-streaming, duplex);
//   gate      the capability-auth gate, or (unary services with a protected access) organisation
//             admission; upload shapes also check the upload-window origin of metered REQUESTs;
//   sink      the Responder the RpcServer answers through (sinks.hpp): the unary queue with its response
//             sender task, or a stream response sink, awaited or detached.
//
// Start-up pieces, in the order every serve loop uses them:
//   prepare_service_channels  "<service>.requests" validated and hashed (kind 0 with the channel-name
//                             error); the channel configurations installed when the node keeps a
//                             registry (kind 0 with the service name);
//   register_forwarder        the request queue (1024) and its forwarder under the request channel's
//                             hash; a second serve of the name on this node is refused there (kind 1).
//                             The forwarder runs on the node's receive path and only pushes. A frame
//                             that finds the queue full waits behind it in the service's overflow
//                             (RequestOverflow) when its sender's stream credit is held for it; any
//                             other frame that finds the queue full or closed is dropped, counted in
//                             request_queue_dropped_total;
//   list_and_announce         the served-service entry and the self-announcement "qrpc:<service>".
//
// The request loop takes one frame at a time, in arrival order:
//   pieces            a FRAGMENT goes to the node's reassembly; the frame it completes goes on below as
//                     if it had arrived whole (a CANCEL also drops what its call had under way there);
//   capability gate   not this service's: dropped; refused: capability_denied_total + 1, and status 8
//                     sent before the next frame is taken; admitted: for unary services a REQUEST under
//                     32 bytes is dropped, for upload shapes a metered REQUEST whose origin is not its
//                     delivering peer's is dropped (credit_origin_rejected_total + 1); then the landing,
//                     under the service's server lock;
//   organisation      unary only: check_org_admission (access.hpp); a refusal is queued on the unary
//                     response queue (or, on the engine path, sent and awaited).
// A unary loop takes no frame while its response backlog is full (sinks.hpp): a response sender held
// up by one caller's credit slows the service's callers down instead of losing their answers.
// When the queue is closed and drained the loop ends; a client-streaming or duplex loop then ends every
// upload still open (the call answers status 5 "service stopped before the upload ended"), since no
// frame of it can arrive any more.
//
// Stop (releasing the ServeHandle): the forwarder is removed by its handler id (which closes the queue),
// then the served-service entry by the same id (a newer registration of the name keeps its own), then
// the task handles are let go without cancelling: queued frames are still gated and landed, calls in
// flight run to their end and are answered.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "zere/rpc/node_parts.hpp"
#include "zere/rpc/reassembly.hpp"
#include "zere/rpc/serve_loop/access.hpp"
#include "zere/rpc/serve_loop/registration.hpp"
#include "zere/rpc/serve_loop/sinks.hpp"
#include "zere/rpc/server/gate.hpp"
#include "zere/rpc/server/inbound_frame.hpp"
#include "zere/rpc/server/recent_calls.hpp"
#include "zere/rpc/server/response_send.hpp"
#include "zere/rpc/server/rpc_server.hpp"

namespace qel::zere::rpc {
struct ServiceMetrics;
}

namespace qel::zere::rpc::serve {

inline constexpr size_t kRequestQueueCapacity = 1024;
inline constexpr size_t kFrameQueueCapacity = kRequestQueueCapacity;
// At most this many frames wait behind a full request queue.
inline constexpr size_t kRequestOverflowCapacity = 16 * kRequestQueueCapacity;

// The frames that found the request queue full while their stream credit is held for them: they wait
// here, in arrival order, behind the queue, rather than being dropped. A caller whose window allows
// more frames than the queue holds (a grown window, small frames packed many to a packet, several
// callers at once) would otherwise lose calls, and a call without a deadline would wait for ever.
// A frame's credit goes back to its sender only when the loop takes it (the forwarder keeps its
// consumption handle), so each sender stops at its own window: that is the back-pressure, and what
// waits here is bounded by the credit the node grants, and in all by kRequestOverflowCapacity. A frame
// without credit (one a handler was handed directly) is dropped as before. While frames wait here
// every new frame joins them, so the loop takes frames in the order they arrived.
class RequestOverflow {
public:
    // The forwarder's push (one at a time, from the receive path): false when the frame is dropped.
    bool push(const rt::mpsc::Sender<InboundFrame>& queue, InboundFrame frame);
    // The loop's next frame without waiting: the queue's first, else (the queue empty) the oldest
    // frame waiting here; none when both are empty.
    std::optional<InboundFrame> take(const rt::mpsc::Receiver<InboundFrame>& queue);
    size_t waiting() const noexcept { return waiting_.load(std::memory_order_acquire); }

private:
    mutable std::mutex mu_;
    std::deque<InboundFrame> frames_;
    std::atomic<size_t> waiting_{0};  // frames_.size(), read without the mutex
};

enum class Landing : uint8_t { Unary, ServerStreaming, ClientStreaming, Duplex };

// What a serve loop keeps of one served service; shared by the request loop, the sink and the handle
// (tests read the server, the caller routes and the counters through it).
struct ServedService {
    std::string service;
    uint64_t request_channel_hash = 0;
    uint64_t handler_id = 0;
    Landing landing = Landing::Unary;
    std::shared_ptr<RpcServer> server;
    std::shared_ptr<std::mutex> server_lock = std::make_shared<std::mutex>();
    // The caller-route cache: call key -> the node that delivered the REQUEST.
    std::shared_ptr<RecentCallTable> recent_calls = std::make_shared<RecentCallTable>();
    std::shared_ptr<ServiceMetrics> metrics;  // never none
    std::shared_ptr<const ServiceAccess> access;
    // The frames waiting behind a full request queue (register_forwarder).
    std::shared_ptr<RequestOverflow> overflow = std::make_shared<RequestOverflow>();
};

// Holds a request loop before it takes its next frame (tests: frames pile up in the queue meanwhile).
class LoopHold {
public:
    void hold() { held_.store(true, std::memory_order_release); }
    void release() {
        held_.store(false, std::memory_order_release);
        notify_.notify_all();
    }
    rt::Task<void> pass() const;

private:
    std::atomic<bool> held_{false};
    rt::Notify notify_;
};

// Options of every serve loop.
struct ServeOptions {
    // serve_service only (the engine path's unary services); serve_rpc takes its access as an argument.
    AccessOption access = PublicAccess{};
    // Tests replace how responses leave the node; none: the node's own sender.
    std::shared_ptr<ResponseSender> sender;
    size_t max_in_flight = kMaxCallsInFlight;
    std::shared_ptr<LoopHold> hold;  // tests only
};

class ServeHandle {
public:
    ServeHandle() = default;
    ServeHandle(std::shared_ptr<RpcComponent> rpc, std::shared_ptr<ServedService> served,
                rt::JoinHandle<void> request_loop, std::optional<rt::JoinHandle<void>> response_sender = std::nullopt);
    ServeHandle(ServeHandle&& o) noexcept;
    ServeHandle& operator=(ServeHandle&& o) noexcept;
    ServeHandle(const ServeHandle&) = delete;
    ServeHandle& operator=(const ServeHandle&) = delete;
    ~ServeHandle() { release(); }

    // Stops serving (idempotent); the tasks are left to wind down by themselves.
    void release();
    bool released() const noexcept { return rpc_ == nullptr; }
    bool has_response_sender() const noexcept { return has_response_sender_; }

    // The served state (kept after release, for what the calls in flight still do).
    const std::shared_ptr<ServedService>& served() const noexcept { return served_; }
    const std::string& service() const noexcept { return served_->service; }
    uint64_t request_channel_hash() const noexcept { return served_->request_channel_hash; }
    uint64_t handler_id() const noexcept { return served_->handler_id; }

private:
    std::shared_ptr<RpcComponent> rpc_;
    std::shared_ptr<ServedService> served_;
    std::optional<rt::JoinHandle<void>> request_loop_;
    std::optional<rt::JoinHandle<void>> response_sender_;
    bool has_response_sender_ = false;
};
using RpcServiceHandle = ServeHandle;

// ---- start-up pieces -----------------------------------------------------------------------------------

// A service announced publicly (`mode`) whose "qrpc:" tag would make the node's announcement outgrow
// one message is refused (kind 7, naming the sizes) before anything is registered.
Result<uint64_t, ServeError> prepare_service_channels(const RpcNodeParts& parts, const std::string& service,
                                                      AnnouncementMode mode = AnnouncementMode::Public);

// The served state of `service` with its metrics record, before its server exists.
std::shared_ptr<ServedService> new_served_service(const RpcNodeParts& parts, std::string service,
                                                  uint64_t request_channel_hash, Landing landing);

// The service's RpcServer on the node's runtime and clock, answering through `sink`.
std::shared_ptr<RpcServer> make_server(const RpcNodeParts& parts, const ServedService& served,
                                       RpcServer::Handler handler, std::shared_ptr<Responder> sink,
                                       const ServeOptions& options);

// The service's metrics record (the node's, else one of its own).
std::shared_ptr<ServiceMetrics> service_metrics(const RpcNodeParts& parts, const std::string& service);

// Registers the forwarder of a fresh request queue under served.request_channel_hash and stores the
// handler id in `served`; the receiving end comes back.
Result<rt::mpsc::Receiver<InboundFrame>, ServeError> register_forwarder(const RpcNodeParts& parts,
                                                                        ServedService& served);

void list_and_announce(const RpcNodeParts& parts, const ServedService& served, AnnouncementMode mode);

// Takes back the forwarder and the served-service entry, each by the handler id.
// `refuse_after`: a service that was served (a released handle) leaves a sink that refuses the requests
// still sent to it (closed.hpp); a registration rolled back before it served leaves nothing.
void unregister_service(const RpcComponent& rpc, const ServedService& served, bool refuse_after = false);

// ---- request loop --------------------------------------------------------------------------------------

struct RequestLoop {
    std::shared_ptr<ServedService> served;
    std::string tag;  // "qrpc:<service>"
    GateNode gate;
    std::shared_ptr<peers::PeersComponent> peers;
    std::shared_ptr<ResponseSender> sender;             // capability denials (and awaited admission denials)
    std::optional<ResponseQueueSender> response_queue;  // the unary pipeline queues admission denials here
    // The unary response queue's backlog: while it is full the loop takes no frame, so the frames
    // wait in the request queue with their credit held and the callers stop.
    std::shared_ptr<ResponseBacklog> response_backlog;
    std::shared_ptr<node::Slot<OrgAdmission>> admission;
    std::shared_ptr<LoopHold> hold;
    std::shared_ptr<FragmentReassembly> reassembly;  // none: pieces of large frames are dropped
};

std::shared_ptr<RequestLoop> make_request_loop(const RpcNodeParts& parts, std::shared_ptr<ServedService> served,
                                               std::shared_ptr<ResponseSender> sender, std::shared_ptr<LoopHold> hold);

rt::Task<void> request_loop_task(std::shared_ptr<RequestLoop> loop, rt::mpsc::Receiver<InboundFrame> queue);

// A flow-controlled REQUEST (a valid "qrpc-request-window-initial") passes only when its sender is a
// known peer (or this node itself) whose entity-derived origin is both the origin the frame claims and the delivering
// session's; other frames pass. A refusal is counted in credit_origin_rejected_total.
// `own_node_id` and `own_origin`: this node's, whose own calls carry its own origin (it is not among
// its peers); 0: none.
bool verify_upload_origin(const peers::PeersComponent& peers, const InboundFrame& frame, ServiceMetrics* metrics,
                          uint64_t own_node_id = 0, uint64_t own_origin = 0);

}  // namespace qel::zere::rpc::serve
