#pragma once
// The RPC server of one served service: it lands the frames of the service's request channel, runs
// the handler as tasks per call shape and hands every response to the serve loop's responder.
//
// The serve loop keeps the server behind a lock of its own and calls exactly one landing per frame:
//   on_request                 unary services: REQUEST, CANCEL
//   on_streaming_request       server-streaming: REQUEST, CANCEL, STREAM_GRANT
//   on_client_stream_request   client-streaming: REQUEST, CANCEL, REQUEST_CHUNK / REQUEST_END
//   on_duplex_request          duplex: as client-streaming, the responses streamed back
// A landing never waits: it decodes, takes short table locks and spawns the call's tasks. Every
// refusal is an ordinary RESPONSE with a status and a fixed text; frames that cannot be routed are
// dropped without an answer.
//
// Limits the engine keeps besides the wire's: at most 4096 calls of a service in flight, counting the
// tasks of cancelled calls until they have ended (a REQUEST beyond them is refused with status 6 "too
// many calls in flight (4096)"); a response that the
// caller's decoder would refuse is replaced by status 6 "response exceeds wire bounds: {}"; a
// server-streaming pump that waits 300 s for credit gives up, and its call ends with status 6
// "response credit wait expired".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/rpc/server/call.hpp"
#include "zere/rpc/server/inbound_frame.hpp"
#include "zere/rpc/server/responder.hpp"
#include "zere/rpc/server/streams.hpp"

namespace qel::zere::rpc {

struct ServiceMetrics;

// ---- handlers ----------------------------------------------------------------------------------
// A handler that throws (anything) instead of returning ends its call with status 6 "handler
// panicked: {}". Handlers are called on the runtime's threads and must not block them.

class UnaryHandler {
public:
    virtual ~UnaryHandler() = default;
    virtual rt::Task<UnaryOutcome> call(RpcCallContext ctx) = 0;
};

class StreamingHandler {
public:
    virtual ~StreamingHandler() = default;
    // Emits the chunks through `sink` in order; the stream's response direction ends when the
    // operation has ended and every copy of the sink is gone.
    virtual rt::Task<StreamOutcome> handle(RpcCallContext ctx, ResponseSink sink) = 0;
};

class ClientStreamHandler {
public:
    virtual ~ClientStreamHandler() = default;
    virtual rt::Task<UnaryOutcome> handle(StreamCallContext ctx, RequestStream requests) = 0;
};

class DuplexHandler {
public:
    virtual ~DuplexHandler() = default;
    virtual rt::Task<StreamOutcome> handle(StreamCallContext ctx, RequestStream requests, ResponseSink sink) = 0;
};

// Handlers from callables returning the task (prefer a free coroutine function over a capturing
// coroutine lambda: the callable may be a plain lambda that calls one).
std::shared_ptr<UnaryHandler> unary_handler(std::function<rt::Task<UnaryOutcome>(RpcCallContext)> fn);
std::shared_ptr<StreamingHandler> streaming_handler(
    std::function<rt::Task<StreamOutcome>(RpcCallContext, ResponseSink)> fn);
std::shared_ptr<ClientStreamHandler> client_stream_handler(
    std::function<rt::Task<UnaryOutcome>(StreamCallContext, RequestStream)> fn);
std::shared_ptr<DuplexHandler> duplex_handler(
    std::function<rt::Task<StreamOutcome>(StreamCallContext, RequestStream, ResponseSink)> fn);

// ---- server ------------------------------------------------------------------------------------

struct RpcServerOptions {
    rt::RuntimeHandle runtime;  // where call tasks run (none: the current runtime)
    std::shared_ptr<rt::NodeClock> clock = rt::system_node_clock();
    std::shared_ptr<ServiceMetrics> metrics;  // none: nothing is counted
    size_t max_in_flight = 4096;
    std::chrono::nanoseconds credit_wait = std::chrono::seconds(300);
};

inline constexpr size_t kMaxCallsInFlight = 4096;
inline constexpr std::chrono::seconds kResponseCreditWait{300};
// A REQUEST whose deadline lies further in the past than this is refused by the unary landing.
inline constexpr uint64_t kLandingDeadlineGraceNs = 10'000'000'000ULL;

class RpcServer {
public:
    using Handler = std::variant<std::shared_ptr<UnaryHandler>, std::shared_ptr<StreamingHandler>,
                                 std::shared_ptr<ClientStreamHandler>, std::shared_ptr<DuplexHandler>>;

    RpcServer(Handler handler, std::shared_ptr<Responder> responder, RpcServerOptions options = {});
    RpcServer(const RpcServer&) = delete;
    RpcServer& operator=(const RpcServer&) = delete;
    RpcServer(RpcServer&&) noexcept = default;
    RpcServer& operator=(RpcServer&&) noexcept = default;

    // Client-streaming and duplex: the service's upload credit granter (replacing, and releasing,
    // the one installed before).
    void with_upload_granter(std::shared_ptr<UploadCreditGranter> granter);
    void set_metrics(std::shared_ptr<ServiceMetrics> metrics);

    // Unary landing. With an admitted organisation caller, every "qel-org-admission" header is removed
    // before the handler sees the request.
    void on_request(const InboundFrame& frame, std::optional<AdmittedCaller> admitted = std::nullopt);
    void on_streaming_request(const InboundFrame& frame);
    void on_client_stream_request(const InboundFrame& frame);
    void on_duplex_request(const InboundFrame& frame);

    // Client-streaming and duplex, once no frame can reach the service any more: every call whose
    // request stream is still open is stopped and its stream ended; the call answers status 5 "service
    // stopped before the upload ended".
    void end_open_uploads();

    // Calls landed and not yet ended or cancelled.
    size_t in_flight() const;
    // Call tasks still running (a cancelled call's included until its task has wound down); the
    // in-flight bound counts these.
    size_t running_calls() const;
    bool is_in_flight(const CallKey& key) const;
    // Calls with an open request stream (client-streaming and duplex).
    size_t open_request_streams() const;
    const std::shared_ptr<ServiceMetrics>& metrics() const noexcept;

    struct State;  // the tables and settings the call tasks share

private:
    std::shared_ptr<State> state_;
};

}  // namespace qel::zere::rpc
