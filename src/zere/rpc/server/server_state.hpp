#pragma once
// The shared state of an RpcServer and the pieces its landings have in common (inside the server
// folder only).

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "base/keyed_hash.hpp"
#include "zere/connect/deadline.hpp"
#include "zere/rpc/server/rpc_server.hpp"
#include "zere/rpc/wire/frame.hpp"

// g++ 12 reports Asio's coroutine frame allocator as mismatched new/delete (a known false positive); the
// coroutine templates below are instantiated in the server's sources only.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qel::zere::rpc::detail {

struct CallKeyHash {
    KeyedHash<std::pair<uint64_t, std::pair<uint64_t, uint64_t>>> h;
    size_t operator()(const CallKey& k) const noexcept { return h({k.sender_node_id, {k.origin_hash, k.call_id}}); }
};

// A mutex-guarded map keyed by call; each table has its own randomly keyed hasher.
template <class V>
struct CallTable {
    mutable std::mutex mu;
    boost::unordered_flat_map<CallKey, V, CallKeyHash> map;

    size_t size() const {
        std::lock_guard lock(mu);
        return map.size();
    }
};

// The sending end of a call's request queue, with the call it belongs to (so the end of an older call
// never removes the entry of a newer one with the same key).
struct RequestStreamEntry {
    rt::mpsc::Sender<Bytes> tx;
    const RpcCancelSignal* owner = nullptr;
};

struct CreditEntry {
    std::shared_ptr<ResponseCredit> credit;
    const RpcCancelSignal* owner = nullptr;
};

}  // namespace qel::zere::rpc::detail

namespace qel::zere::rpc {

struct RpcServer::State {
    Handler handler;
    std::shared_ptr<Responder> responder;
    rt::RuntimeHandle runtime;
    std::shared_ptr<rt::NodeClock> clock;
    std::shared_ptr<ServiceMetrics> metrics;
    size_t max_in_flight = kMaxCallsInFlight;
    std::chrono::nanoseconds credit_wait = kResponseCreditWait;
    detail::CallTable<std::shared_ptr<RpcCancelSignal>> in_flight;
    detail::CallTable<detail::CreditEntry> stream_credits;
    detail::CallTable<detail::RequestStreamEntry> request_streams;
    std::shared_ptr<const UploadCreditGranter> upload_granter;
};

namespace detail {

using ServerState = RpcServer::State;

// A handler that threw: the exception's text, or "<non-string panic>".
struct Panic {
    std::string message;
};
template <class T>
using Caught = std::variant<T, Panic>;

inline constexpr const char* kNonStringPanic = "<non-string panic>";
// The answer of an upload the service's stop cut off.
inline constexpr std::string_view kServiceStoppedText = "service stopped before the upload ended";

// Runs the operation `make()` returns, turning an exception (also one thrown while making it) into
// Panic.
template <class T, class F>
rt::Task<Caught<T>> run_caught(F make) {
    std::exception_ptr failure;
    std::string message;
    try {
        rt::Task<T> op = make();
        T out = co_await std::move(op);
        co_return Caught<T>(std::in_place_index<0>, std::move(out));
    } catch (const std::exception& e) {
        failure = std::current_exception();
        message = e.what();
    } catch (...) {
        failure = std::current_exception();
        message = kNonStringPanic;
    }
    // The handler stopped because this task was cancelled (a deadline discarding it): that is not the
    // handler's fault, and whoever cancelled decides how the call ends.
    auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != boost::asio::cancellation_type::none) std::rethrow_exception(failure);
    co_return Caught<T>(std::in_place_index<1>, Panic{std::move(message)});
}

// Starts a call task on the server's runtime (or the current one); dropped when there is none.
void spawn_call_task(const ServerState& s, rt::Task<void> task);

enum class Registration { Registered, Duplicate, Full };
// Checks the key and the in-flight bound and registers a fresh cancel signal under the key.
Registration register_call(ServerState& s, const CallKey& key, std::shared_ptr<RpcCancelSignal>& out);
// "too many calls in flight (4096)"
std::string too_many_calls_text(const ServerState& s);
// The REQUEST body of a landing; one that does not decode is refused with status 7 "malformed request: {}"
// (with "qrpc-streaming" = "end" when `stream_end`) and gives nothing.
std::optional<RpcRequest> decode_request(const ServerState& s, const CallKey& key, const Bytes& body, bool stream_end);
// Registers a landing call; a key already in flight or a full table is refused with status 6 (with
// "qrpc-streaming" = "end" when `stream_end`) and gives nullptr.
std::shared_ptr<RpcCancelSignal> admit_call(ServerState& s, const CallKey& key, bool stream_end);
// The handler context of a unary or server-streaming call.
RpcCallContext call_context(RpcRequest request, std::shared_ptr<RpcCancelSignal> signal, const CallKey& key);
// Removes the key when its entry is still `owner`'s.
void finish_call(ServerState& s, const CallKey& key, const RpcCancelSignal* owner);
// The CANCEL of every shape: the in-flight entry goes and its signal is raised (under the table's
// lock), then the call's credit record is closed and its request stream ended.
void cancel_call(ServerState& s, const CallKey& key);

// Takes the call's request queue out of the table (nothing when it has none); the caller releases it
// outside the table's lock, which ends the stream.
std::optional<rt::mpsc::Sender<Bytes>> take_request_stream(ServerState& s, const CallKey& key);

// A refusal: one RESPONSE with a fixed text, sent from a task of its own; with `stream_end` it carries
// "qrpc-streaming" = "end".
void refuse(const ServerState& s, const CallKey& key, RpcStatus status, std::string body, bool stream_end);

// `r` itself when the caller's decoder would take it, otherwise status 6 "response exceeds wire
// bounds: {}".
RpcResponse within_wire_bounds(RpcResponse r);

RpcResponse text_response(RpcStatus status, std::string_view body);
RpcResponse stream_end_response();

// A handler's error (status 6 with its text) or application status (its code and body) as the
// response, within the wire bounds; for any outcome variant holding one of the two.
template <class Outcome>
RpcResponse failed_outcome_response(Outcome& out) {
    if (auto* e = std::get_if<HandlerError>(&out))
        return within_wire_bounds(text_response(RpcStatus::Kind::Internal, e->message));
    auto& app = std::get<ApplicationStatus>(out);
    RpcResponse r;
    r.status = RpcStatus::from_wire(app.code);
    r.body = std::move(app.body);
    return within_wire_bounds(std::move(r));
}

// The response pump of server-streaming and duplex calls: takes the call's chunks in order, waits for
// a credit when the call is metered and hands each chunk to the responder as a "continue" RESPONSE.
// True when it gave up waiting for credit.
rt::Task<bool> response_pump(rt::mpsc::Receiver<Bytes> rx, std::shared_ptr<Responder> responder,
                              std::shared_ptr<ResponseCredit> credit, std::shared_ptr<ServiceMetrics> metrics,
                              std::shared_ptr<rt::NodeClock> clock, std::chrono::nanoseconds credit_wait,
                              std::shared_ptr<RpcCancelSignal> signal, CallKey key);

// The terminal RESPONSE of a server-streaming or duplex call: status 5 with `cancel_text` after an
// inbound CANCEL, status 6 when the pump gave up waiting for credit, else the handler's outcome
// (success: status 0 with "qrpc-streaming" = "end"; other outcomes without headers).
RpcResponse streaming_terminal_response(const RpcCancelSignal& signal, bool credit_expired,
                                        Caught<StreamOutcome> outcome, std::string_view cancel_text);

// The response of a unary or client-streaming handler's outcome (bounded to what the wire takes).
RpcResponse unary_outcome_response(Caught<UnaryOutcome> outcome);

// The runtime call tasks run on: the server's, else the current one.
rt::RuntimeHandle task_runtime(const ServerState& s);

// Runs the handler operation under the call's deadline (Unix ns on the node's wall clock; 0: none).
// A deadline already passed never runs the operation; one that passes while it runs discards it. Both
// raise the call's signal locally (not as a CANCEL) and end with the given error texts.
template <class T, class F>
rt::Task<Caught<T>> run_until_deadline(std::shared_ptr<rt::NodeClock> clock, std::shared_ptr<RpcCancelSignal> signal,
                                       uint64_t deadline_ns, F make, std::string expired_at_spawn,
                                       std::string exceeded) {
    if (deadline_ns == 0) {
        auto op = run_caught<T>(std::move(make));
        Caught<T> out = co_await std::move(op);
        co_return out;
    }
    const uint64_t now = clock->wall_ns();
    const uint64_t remaining = deadline_ns > now ? deadline_ns - now : 0;
    if (remaining == 0) {
        signal->cancel_locally();
        co_return Caught<T>(std::in_place_index<0>, T(HandlerError{std::move(expired_at_spawn)}));
    }
    const auto wait = std::chrono::nanoseconds(
        static_cast<int64_t>(std::min<uint64_t>(remaining, static_cast<uint64_t>(INT64_MAX))));
    const uint64_t at = rt::NodeClock::deadline_after(clock->monotonic_ns(), wait);
    auto op = run_caught<T>(std::move(make));
    std::optional<Caught<T>> out = co_await connect::until_deadline<Caught<T>>(clock, at, std::move(op));
    if (!out) {
        signal->cancel_locally();
        co_return Caught<T>(std::in_place_index<0>, T(HandlerError{std::move(exceeded)}));
    }
    co_return std::move(*out);
}

struct LandedStream {
    std::shared_ptr<RpcCancelSignal> signal;
    StreamCallContext ctx;
    RequestStream requests;
};
// The REQUEST landing of client-streaming (duplex = false) and duplex services: flag check, duplicate
// and bound checks, registration, request queue with its first chunk, upload credit. Refusals go out
// from here (duplex ones with "qrpc-streaming" = "end"); nothing when refused.
std::optional<LandedStream> land_stream_request(ServerState& s, const CallKey& key, const Bytes& body, bool duplex);

// The client-streaming and duplex REQUEST_CHUNK / REQUEST_END routing.
void route_request_chunk(ServerState& s, uint64_t sender_node_id, const Bytes& body, uint64_t origin_hash,
                         uint64_t call_id);

// An inbound frame of a client-streaming (duplex = false) or duplex service: CANCEL and REQUEST_CHUNK /
// REQUEST_END are handled here; a REQUEST that lands comes back with its key for the handler task.
// Nothing for every other frame and for a refused REQUEST.
struct LandedCall {
    CallKey key;
    LandedStream landed;
};
std::optional<LandedCall> land_stream_frame(ServerState& s, const InboundFrame& frame, bool duplex);

}  // namespace detail
}  // namespace qel::zere::rpc
