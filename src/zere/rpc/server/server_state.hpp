#pragma once
// The shared state of an RpcServer and the pieces its landings have in common (inside the server
// folder only).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "base/keyed_hash.hpp"
#include "zere/connect/deadline.hpp"
#include "zere/rpc/server/rpc_server.hpp"
#include "zere/rpc_wire/frame.hpp"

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
    // Call tasks started and not yet ended. A CANCEL takes a call out of `in_flight` at once, while its
    // task winds down; the in-flight bound counts the tasks, so calls abandoned faster than their
    // tasks end are refused rather than piling up.
    std::shared_ptr<std::atomic<size_t>> running = std::make_shared<std::atomic<size_t>>(0);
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

// One call task's place under the in-flight bound, taken when the call registers and given back when
// the task (or, when it never starts, its unstarted frame) goes.
class RunningCall {
public:
    explicit RunningCall(std::shared_ptr<std::atomic<size_t>> count) : count_(std::move(count)) {}
    RunningCall(RunningCall&& o) noexcept : count_(std::move(o.count_)) {}
    RunningCall& operator=(RunningCall&&) = delete;
    RunningCall(const RunningCall&) = delete;
    RunningCall& operator=(const RunningCall&) = delete;
    ~RunningCall() {
        if (count_) count_->fetch_sub(1, std::memory_order_acq_rel);
    }

private:
    std::shared_ptr<std::atomic<size_t>> count_;
};

enum class Registration { Registered, Duplicate, Full };
// Checks the key and the in-flight bound (call tasks still running included) and registers a fresh
// cancel signal under the key; a registered call holds one place of the bound, which the RunningCall
// made for it right after gives back.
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
// True when it gave up waiting for credit. With `stop_on_cancel` a CANCEL from the caller ends it at
// once (what is still queued is not sent, and the handler's sink closes).
rt::Task<bool> response_pump(rt::mpsc::Receiver<Bytes> rx, std::shared_ptr<Responder> responder,
                             std::shared_ptr<ResponseCredit> credit, std::shared_ptr<ServiceMetrics> metrics,
                             std::shared_ptr<rt::NodeClock> clock, std::chrono::nanoseconds credit_wait,
                             std::shared_ptr<RpcCancelSignal> signal, CallKey key, bool stop_on_cancel);

// The terminal RESPONSE of a server-streaming or duplex call: status 5 with `cancel_text` after an
// inbound CANCEL, status 6 when the pump gave up waiting for credit, else the handler's outcome
// (success: status 0 with "qrpc-streaming" = "end"; other outcomes without headers).
RpcResponse streaming_terminal_response(const RpcCancelSignal& signal, bool credit_expired,
                                        Caught<StreamOutcome> outcome, std::string_view cancel_text);

// The response of a unary or client-streaming handler's outcome (bounded to what the wire takes).
RpcResponse unary_outcome_response(Caught<UnaryOutcome> outcome);

// The runtime call tasks run on: the server's, else the current one.
rt::RuntimeHandle task_runtime(const ServerState& s);

// The wait of until_cancelled, broken off by a cancel of the call: its own cancellation signal,
// emitted on the strand of the task that waits (cancellation slots belong to their strand), and only
// while the wait is armed (cleared on that strand once the wait is over).
class StrandInterrupt final : public CancelHook, public std::enable_shared_from_this<StrandInterrupt> {
public:
    explicit StrandInterrupt(boost::asio::any_io_executor strand) : strand_(std::move(strand)) {}
    void interrupt() override { post(boost::asio::cancellation_type::terminal); }
    // On the strand: what a cancellation of the waiting task itself (its abort) passes on.
    void forward(boost::asio::cancellation_type type) {
        if (armed_) signal_.emit(type);
    }
    // On the strand, once the wait is over.
    void disarm() noexcept { armed_ = false; }
    boost::asio::cancellation_slot slot() { return signal_.slot(); }

private:
    void post(boost::asio::cancellation_type type) {
        boost::asio::post(strand_, [self = shared_from_this(), type] { self->forward(type); });
    }
    boost::asio::any_io_executor strand_;
    boost::asio::cancellation_signal signal_;
    bool armed_ = true;  // read and written on the strand only
};

// The task's value, or nullopt when the call was cancelled first (by a CANCEL or by the server
// itself); the task has then been cancelled and has ended.
//
// The task runs beside the waiting one on its strand, under a cancellation slot of its own that a
// cancel of the call (armed on the signal) and a cancellation of the waiting task both reach: one
// spawn per wait, instead of a group racing the task against a second task that waits on the signal.
// A task that ends without suspending is answered on the thread that ran it.
template <class T>
rt::Task<std::optional<T>> until_cancelled(std::shared_ptr<RpcCancelSignal> signal, rt::Task<T> task) {
    const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
    auto interrupt = std::make_shared<StrandInterrupt>(ex);
    // The waiting task's own cancellation (an abort) goes to the task too, as it would through a group.
    boost::asio::cancellation_state outer = co_await boost::asio::this_coro::cancellation_state;
    boost::asio::cancellation_slot outer_slot = outer.slot();
    if (outer_slot.is_connected())
        outer_slot.assign([raw = interrupt.get()](boost::asio::cancellation_type type) { raw->forward(type); });
    signal->arm(interrupt);
    std::optional<T> out;
    std::exception_ptr failure;
    try {
        auto bound = boost::asio::co_spawn(
            ex, std::move(task), boost::asio::bind_cancellation_slot(interrupt->slot(), boost::asio::use_awaitable));
        out.emplace(co_await std::move(bound));
    } catch (...) {
        failure = std::current_exception();
    }
    interrupt->disarm();
    signal->disarm(interrupt.get());
    if (outer_slot.is_connected()) outer_slot.clear();
    if (out) co_return out;
    if (signal->is_cancelled()) co_return std::nullopt;
    std::rethrow_exception(failure);
}

// The signal side of a race: ends quietly when the task won and cancelled it.
inline rt::Task<void> race_cancel_signal(std::shared_ptr<RpcCancelSignal> signal) {
    (void)co_await signal->cancelled_unless_abandoned();
}

// The task, the call's deadline (node clock, monotonic) and its cancellation in one race: the task's
// value, or nullopt with `deadline_first` telling which of the two others came first. One group of
// three instead of a cancellation race nested inside a deadline race: a spawn and a group fewer per call.
template <class T>
rt::Task<std::optional<T>> until_deadline_or_cancelled(std::shared_ptr<rt::NodeClock> clock,
                                                       std::shared_ptr<RpcCancelSignal> signal, uint64_t deadline_ns,
                                                       rt::Task<T> task, bool& deadline_first) {
    auto slot = std::make_shared<std::optional<T>>();
    auto ex = co_await boost::asio::this_coro::executor;
    auto [order, task_ex, timer_ex, signal_ex] =
        co_await boost::asio::experimental::make_parallel_group(
            boost::asio::co_spawn(ex, connect::detail::into_slot(slot, std::move(task)), boost::asio::deferred),
            boost::asio::co_spawn(ex, connect::detail::race_deadline(clock, deadline_ns), boost::asio::deferred),
            boost::asio::co_spawn(ex, race_cancel_signal(signal), boost::asio::deferred))
            .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    (void)timer_ex;
    (void)signal_ex;
    if (slot->has_value()) co_return std::move(*slot);
    if (task_ex && order[0] == 0) std::rethrow_exception(task_ex);
    deadline_first = order[0] == 1;
    co_return std::nullopt;
}

template <class T>
rt::Task<std::optional<T>> as_optional(rt::Task<T> task) {
    co_return std::optional<T>(co_await std::move(task));
}

// Runs the handler operation under the call's deadline (Unix ns on the node's wall clock; 0: none).
// A deadline already passed never runs the operation; one that passes while it runs discards it. Both
// raise the call's signal locally (not as a CANCEL) and end with the given error texts. With
// `stop_on_cancel`, a CANCEL that comes while the operation runs discards it at once as well (the
// outcome is then the `exceeded` text, which the caller's cancelled flag overrides).
template <class T, class F>
rt::Task<Caught<T>> run_until_deadline(std::shared_ptr<rt::NodeClock> clock, std::shared_ptr<RpcCancelSignal> signal,
                                       uint64_t deadline_ns, F make, std::string expired_at_spawn, std::string exceeded,
                                       bool stop_on_cancel = false) {
    // The operation, raced with the call's cancellation when asked.
    auto guarded = [&]() -> rt::Task<std::optional<Caught<T>>> {
        auto op = run_caught<T>(std::move(make));
        if (stop_on_cancel) return until_cancelled<Caught<T>>(signal, std::move(op));
        return as_optional<Caught<T>>(std::move(op));
    };
    if (deadline_ns == 0) {
        auto op = guarded();
        std::optional<Caught<T>> out = co_await std::move(op);
        if (!out) co_return Caught<T>(std::in_place_index<0>, T(HandlerError{std::move(exceeded)}));
        co_return std::move(*out);
    }
    const uint64_t now = clock->wall_ns();
    const uint64_t remaining = deadline_ns > now ? deadline_ns - now : 0;
    if (remaining == 0) {
        signal->cancel_locally();
        co_return Caught<T>(std::in_place_index<0>, T(HandlerError{std::move(expired_at_spawn)}));
    }
    const auto wait =
        std::chrono::nanoseconds(static_cast<int64_t>(std::min<uint64_t>(remaining, static_cast<uint64_t>(INT64_MAX))));
    const uint64_t at = rt::NodeClock::deadline_after(clock->monotonic_ns(), wait);
    if (stop_on_cancel) {
        bool deadline_first = false;
        auto op = run_caught<T>(std::move(make));
        auto raced = until_deadline_or_cancelled<Caught<T>>(clock, signal, at, std::move(op), deadline_first);
        std::optional<Caught<T>> out = co_await std::move(raced);
        if (out) co_return std::move(*out);
        if (deadline_first) signal->cancel_locally();
        co_return Caught<T>(std::in_place_index<0>, T(HandlerError{std::move(exceeded)}));
    }
    auto op = guarded();
    std::optional<std::optional<Caught<T>>> out =
        co_await connect::until_deadline<std::optional<Caught<T>>>(clock, at, std::move(op));
    if (!out) {
        signal->cancel_locally();
        co_return Caught<T>(std::in_place_index<0>, T(HandlerError{std::move(exceeded)}));
    }
    if (!*out) co_return Caught<T>(std::in_place_index<0>, T(HandlerError{std::move(exceeded)}));
    co_return std::move(**out);
}

struct LandedStream {
    std::shared_ptr<RpcCancelSignal> signal;
    StreamCallContext ctx;
    RequestStream requests;
    RunningCall running;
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
