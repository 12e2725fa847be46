// The unary call, in its stages: resolve (the peer's state, the channel record, the call id, the
// request and its organisation proof), subscribe the reply channel, register the pending entry, send
// the REQUEST, wait (cancellation before the response before the deadline), and conclude (what the
// call returns and reports). One `UnaryCall` record carries what the stages share; it releases, on
// every way out, the cancel token, the end note of the node's deadline timer, the pending entry (with
// a CANCEL when the REQUEST went out unanswered) and the metrics guard, in that order.

#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "runtime/sync.hpp"
#include "zere/connect/deadline.hpp"
#include "zere/org/admission_proof.hpp"
#include "zere/rpc/client/call_common.hpp"
#include "zere/rpc/client/call_guard.hpp"
#include "zere/rpc/client/default_deadlines.hpp"
#include "zere/rpc/client/zere_rpc.hpp"
#include "zere/rpc/metrics.hpp"
#include "zere/rpc/observer.hpp"
#include "zere/rpc_wire/fragment.hpp"
#include "zere/rpc_wire/frame.hpp"

namespace qel::zere::rpc {

namespace unary {

namespace {

using Outcome = CallMetricsGuard::Outcome;
using Status = RpcCallEvent::StatusKind;

// ---------------------------------------------------------------------------------------------------
// What the stages hold on to.

// Withdraws the call's pending entry when the call ends, and, unless it was answered, tells the server
// to stop with one CANCEL.
struct UnaryCallGuard {
    std::shared_ptr<const RpcClientCore> core;
    CancelTarget cancel;
    bool armed = false;     // the REQUEST went out
    bool answered = false;  // a response came, or the pending entry was lost
    bool registered = false;

    UnaryCallGuard(std::shared_ptr<const RpcClientCore> c, CancelTarget at) : core(std::move(c)), cancel(at) {}
    UnaryCallGuard(const UnaryCallGuard&) = delete;
    UnaryCallGuard& operator=(const UnaryCallGuard&) = delete;
    ~UnaryCallGuard() {
        if (!registered) return;
        auto dropped = core->tables->pending->remove(cancel.call_id);
        dropped.reset();
        if (armed && !answered) spawn_cancel_task(core, cancel);
    }
};

// Forgets the call's cancel token on every way out of the wait (nothing without a token).
class TokenLease {
public:
    TokenLease(std::shared_ptr<CancelRegistry> registry, uint64_t token)
        : registry_(token != 0 ? std::move(registry) : nullptr), token_(token) {}
    TokenLease(const TokenLease&) = delete;
    TokenLease& operator=(const TokenLease&) = delete;
    ~TokenLease() {
        if (registry_) registry_->remove(token_);
    }

private:
    std::shared_ptr<CancelRegistry> registry_;
    uint64_t token_ = 0;
};

// Tells the node's deadline timer that the call has ended, whichever way.
struct EndsCall {
    std::shared_ptr<CallBreak> note;
    explicit EndsCall(std::shared_ptr<CallBreak> n) : note(std::move(n)) {}
    EndsCall(const EndsCall&) = delete;
    EndsCall& operator=(const EndsCall&) = delete;
    ~EndsCall() { note->set_ended(); }
};

// ---------------------------------------------------------------------------------------------------
// The wait.

// What the three wakers of the unary wait saw. Each is written by its own branch task, before the
// branch ends; the call reads them once the first branch has ended.
struct UnaryWait {
    std::atomic<bool> cancelled{false};
    std::atomic<bool> deadline{false};
    std::atomic<bool> responded{false};
    std::optional<Result<RpcResponse, rt::oneshot::RecvError>> response;  // set before `responded`
};

// The branches that lose end through their values when aborted (nothing thrown): the common call
// is answered, and its deadline and cancel branches then end without unwinding.
rt::Task<void> wait_cancel_branch(rt::Notify notifier, std::shared_ptr<UnaryWait> w) {
    rt::Notified notified = notifier.notified();
    const bool cancelled = co_await notified.wait_unless_cancelled();
    if (cancelled) w->cancelled.store(true, std::memory_order_release);
}

rt::Task<void> wait_response_branch(std::shared_ptr<TerminalReceiver> rx, std::shared_ptr<UnaryWait> w) {
    auto r = co_await rx->recv();
    w->response.emplace(std::move(r));
    w->responded.store(true, std::memory_order_release);
}

rt::Task<void> wait_deadline_branch(std::shared_ptr<rt::NodeClock> clock, uint64_t at_ns,
                                    std::shared_ptr<UnaryWait> w) {
    const bool reached = co_await clock->sleep_until_unless_cancelled(at_ns);
    if (reached) w->deadline.store(true, std::memory_order_release);
}

// Waits for the first of cancellation, response and deadline; when several are ready the outcome is
// decided in that order.
rt::Task<void> wait_unary(rt::RuntimeHandle runtime, std::shared_ptr<UnaryWait> w, std::shared_ptr<TerminalReceiver> rx,
                          std::optional<rt::Notify> notifier, std::shared_ptr<rt::NodeClock> clock,
                          std::optional<uint64_t> timer_at_ns) {
    if (!notifier && !timer_at_ns) {
        auto r = co_await rx->recv();
        w->response.emplace(std::move(r));
        w->responded.store(true, std::memory_order_release);
        co_return;
    }
    std::vector<rt::Task<void>> branches;
    branches.reserve(3);
    if (notifier) branches.push_back(wait_cancel_branch(*notifier, w));
    branches.push_back(wait_response_branch(rx, w));
    if (timer_at_ns) branches.push_back(wait_deadline_branch(clock, *timer_at_ns, w));
    co_await first_of(std::move(runtime), std::move(branches));
}

// ---------------------------------------------------------------------------------------------------
// Reports and errors.

uint64_t ms_between(uint64_t from_ns, uint64_t to_ns) { return to_ns > from_ns ? (to_ns - from_ns) / 1'000'000 : 0; }

void report(const RpcClientCore& core, std::string_view service, uint64_t target, uint64_t start_ns, Status kind,
            std::optional<std::string> message, uint64_t request_bytes, uint64_t response_bytes) {
    if (!core.observer || core.observer->empty()) return;
    const uint64_t now = core.clock->monotonic_ns();
    CallReport r;
    r.method = service;
    r.status_kind = kind;
    r.status_message = std::move(message);
    r.caller = core.node_id;
    r.callee = target;
    r.latency_ns = now > start_ns ? now - start_ns : 0;
    r.request_bytes = request_bytes;
    r.response_bytes = response_bytes;
    report_call(*core.observer, core.clock->wall_ns(), std::move(r));
}

bool is_missing_session(const AdapterError& e) { return e.kind == AdapterError::Kind::NoSession; }

// The time-out of a call that ran out the node's default deadline names what it waited for, the peer
// and, where this node can tell, the likely cause; one with the caller's own deadline keeps the bare
// text.
RpcError timeout_of(const RpcClientCore& core, bool defaulted, uint64_t target, std::string_view service,
                    uint64_t elapsed_ms) {
    RpcError e = RpcError::timeout(elapsed_ms);
    if (!defaulted) return e;
    e.message = fmt::format("no answer to `{}` from {:#x} within the node's default call deadline", service, target);
    if (core.likely_cause) {
        const std::string cause = core.likely_cause(target, service);
        if (!cause.empty()) e.message += "; likely cause: " + cause;
    }
    return e;
}

// ---------------------------------------------------------------------------------------------------
// The call.

struct UnaryCall {
    UnaryCall(std::shared_ptr<const RpcClientCore> c, uint64_t t, std::string s)
        : core(std::move(c)), target(t), service(std::move(s)) {}
    UnaryCall(const UnaryCall&) = delete;
    UnaryCall& operator=(const UnaryCall&) = delete;

    std::shared_ptr<const RpcClientCore> core;
    uint64_t target = 0;
    std::string service;
    // The call runs under the node's default deadline (its caller gave none).
    bool defaulted = false;
    // What bounds the wait: the caller's deadline or the node's default (monotonic ns).
    std::optional<uint64_t> deadline_ns;
    // When the deadline passes for the send and the wait (a deadline of the largest value: far ahead).
    std::optional<uint64_t> timer_at;
    // The node's deadline timer withdraws the entry when the default deadline passes.
    bool swept = false;
    uint64_t start_ns = 0;
    uint64_t request_bytes = 0;
    uint64_t sent_at = 0;
    std::shared_ptr<const ServiceChannels> ch;
    uint64_t call_id = 0;
    RpcRequest request;

    // Released in reverse order: the token, the end note, then the pending entry (and CANCEL), then
    // the metrics.
    std::optional<CallMetricsGuard> metrics;
    std::optional<UnaryCallGuard> guard;
    std::shared_ptr<CallBreak> broken;
    std::shared_ptr<TerminalReceiver> rx;
    std::optional<EndsCall> ends_call;
    std::optional<TokenLease> lease;
    std::optional<rt::Notify> notifier;

    // Records the outcome and reports once; the error is the call's result.
    RpcError ends(Outcome outcome, Status kind, std::optional<std::string> message, uint64_t response_bytes,
                  RpcError err) {
        if (metrics) metrics->set_outcome(outcome);
        report(*core, service, target, start_ns, kind, std::move(message), request_bytes, response_bytes);
        return err;
    }
    // The call timed out; `since_ns` is when what timed out began (the subscription or the send).
    RpcError times_out(uint64_t since_ns) {
        if (metrics) metrics->set_outcome(Outcome::Timeout);
        report(*core, service, target, start_ns, Status::Timeout, std::nullopt, request_bytes, 0);
        return timeout_of(*core, defaulted, target, service, ms_between(since_ns, core->clock->monotonic_ns()));
    }
    // The pending entry is withdrawn here, before the REQUEST went out (no CANCEL follows).
    void withdraw() {
        auto dropped = core->tables->pending->remove(call_id);
        dropped.reset();
        guard->registered = false;
    }
    // The REQUEST may have left: an unanswered end sends CANCEL.
    void mark_sent() {
        record_cleanup_runtime();
        guard->armed = true;
    }

    std::optional<RpcError> resolve(Bytes body, CallOptions& options);
    RpcError subscription_failed(RpcError e);
    void register_pending();
    void arm_wait(const CallOptions& options);
    Result<UnaryReply, RpcError> conclude(UnaryWait& w);
};

// Steps 1-8: the peer's state, the channel record, the call id, the request, the organisation proof,
// then the metrics armed (from there every way out reports once, except abandonment).
std::optional<RpcError> UnaryCall::resolve(Bytes body, CallOptions& options) {
    // A call without a deadline of its own waits no longer than the node's default; that deadline
    // bounds this node's wait only and does not travel in the REQUEST.
    defaulted = !options.deadline_ns && core->default_deadline_ns != 0;
    deadline_ns = options.deadline_ns;
    if (defaulted)
        deadline_ns = rt::NodeClock::deadline_after(core->clock->monotonic_ns(),
                                                    std::chrono::nanoseconds(core->default_deadline_ns));
    // A peer the node holds for failed is not waited on: the call ends at once with the failure.
    if (core->peer_failure)
        if (auto failed = core->peer_failure(target)) return RpcError::transport(std::move(*failed));
    // 1-4: start, channel record, origin, call id.
    start_ns = core->clock->monotonic_ns();
    request_bytes = static_cast<uint32_t>(body.size());
    auto channels = core->tables->channels.get(core->origin_hash, target, service);
    if (!channels) return std::move(channels.error());
    ch = std::move(*channels);
    call_id = next_call_id();

    // 5-6: headers, flags, request.
    if (options.trace_context) {
        request.headers = trace_headers(*options.trace_context);
        request.flags = FLAG_RPC_TRACE_CONTEXT;
    }
    for (auto& h : options.request_headers) request.headers.push_back(std::move(h));
    options.request_headers.clear();
    request.service = service;
    request.body = std::move(body);
    request.deadline_ns = options.deadline_ns ? deadline_to_unix_ns(*core->clock, *options.deadline_ns) : 0;
    // A request the receiving decoder would refuse is not sent: the server could not even answer it.
    if (auto bounds = request.check_bounds(); !bounds)
        return RpcError::codec(fmt::format("request exceeds wire bounds: {}", bounds.error().to_string()),
                               CodecDirection::Encode);
    // 7: the organisation admission proof, bound to the target's pinned entity and this exact request.
    if (options.org_proof_intent) {
        std::optional<std::array<uint8_t, 32>> entity;
        if (core->peer_entity) entity = core->peer_entity(target);
        auto attached = org::attach_org_admission_proof(*options.org_proof_intent, target, entity, call_id, request,
                                                        core->clock->wall_ns());
        if (!attached) return std::move(attached.error());
    }
    // 8: metrics armed.
    if (core->metrics) metrics.emplace(core->metrics->entry(service), core->clock);
    return std::nullopt;
}

// Step 9's failure: a subscription that ran out the deadline is the call's time-out; one ended by the
// target's failure is a transport failure; any other is NoRoute, unchanged.
RpcError UnaryCall::subscription_failed(RpcError e) {
    if (e.kind == RpcError::Kind::Timeout) return times_out(start_ns);
    const Outcome outcome = e.kind == RpcError::Kind::Transport ? Outcome::Transport : Outcome::NoRoute;
    std::string text = e.to_string();
    return ends(outcome, Status::Error, std::move(text), 0, std::move(e));
}

// Step 10: the pending entry (withdrawn by the guard on every way out from here), the timer's instant,
// and, under the node's default deadline, the call queued on the node's one timer.
void UnaryCall::register_pending() {
    guard.emplace(core, CancelTarget{target, ch->request_hash, ch->request_stream_id, core->origin_hash, call_id});
    broken = std::make_shared<CallBreak>();
    rx = std::make_shared<TerminalReceiver>(
        core->tables->pending->register_unary(call_id, target, ch->request_stream_id, reply_stream_id(*ch), broken));
    guard->registered = true;

    if (deadline_ns) {
        if (*deadline_ns == std::numeric_limits<uint64_t>::max())
            timer_at = rt::NodeClock::deadline_after(core->clock->monotonic_ns(), std::chrono::seconds(946'080'000));
        else
            timer_at = *deadline_ns;
    }
    // Under the node's default deadline the node's one timer withdraws the entry when it passes (the
    // waiter sees its channel closed, the note marked timed out), so the wait needs no timer of its
    // own; the note says when the call has ended, whichever way.
    swept = defaulted && core->tables->default_deadlines;
    ends_call.emplace(broken);
    if (swept) core->tables->default_deadlines->arm(task_runtime_of(*core), *timer_at, call_id, target, broken);
}

// Steps 11-12: the frame and its send. A send that waits for stream credit is bounded by the call's
// deadline (a deadline already passed still sends the request once, then times out at once). Nothing
// (the REQUEST is out) or the call's error.
rt::Task<std::optional<RpcError>> send_request(UnaryCall& call) {
    const RpcClientCore& core = *call.core;
    const ServiceChannels& ch = *call.ch;
    // A body that goes in pieces stays where it lies: the pieces are cut from it and the frame's head.
    FrameParts frame = request_frame_parts(core.origin_hash, call.call_id, ch.request_hash, call.request);
    call.request.body = Bytes();
    call.sent_at = core.clock->monotonic_ns();
    std::optional<Result<void, AdapterError>> sent;
    // Under the default deadline the send's own waits (for stream credit, for a permit to send in
    // pieces) end by the deadline, so no timer races it. A frame of one packet that found no credit by
    // then never left (no CANCEL needed); of a frame in pieces, the first ones may have left, and the
    // guard follows them with a CANCEL.
    if (call.swept && core.send_before) {
        const bool in_pieces = frame.size() > kMaxFrameInPacket;
        sent.emplace(co_await core.send_before(call.target, ch.request_hash, ch.request_stream_id, std::move(frame),
                                               *call.timer_at));
        if (!*sent && core.clock->monotonic_ns() >= *call.timer_at) {
            if (in_pieces)
                call.mark_sent();
            else
                call.withdraw();
            co_return call.times_out(call.sent_at);
        }
    }
    if (!sent) {
        auto send_op = core.send(call.target, ch.request_hash, ch.request_stream_id, std::move(frame));
        if (call.timer_at && *call.timer_at > call.sent_at) {
            auto bounded =
                connect::until_deadline<Result<void, AdapterError>>(core.clock, *call.timer_at, std::move(send_op));
            sent = co_await std::move(bounded);
        } else {
            sent.emplace(co_await std::move(send_op));
        }
    }
    if (!sent) {
        // The deadline passed while the request waited to go: it may have left at the last moment,
        // so the guard follows it with a CANCEL.
        call.mark_sent();
        co_return call.times_out(call.sent_at);
    }
    if (!*sent) {
        call.withdraw();
        RpcError err = is_missing_session(sent->error()) ? RpcError::no_route(sent->error().to_string(), call.target)
                                                         : RpcError::transport(std::move(sent->error()));
        const Outcome outcome = err.kind == RpcError::Kind::NoRoute ? Outcome::NoRoute : Outcome::Transport;
        std::string text = err.to_string();
        co_return call.ends(outcome, Status::Error, std::move(text), 0, std::move(err));
    }
    call.mark_sent();
    co_return std::nullopt;
}

// Steps 13-15: the clean-up runtime and the guard are armed by the send; here the cancel subscription.
void UnaryCall::arm_wait(const CallOptions& options) {
    const uint64_t token = options.cancel_token.value_or(0);
    lease.emplace(core->tables->cancels, token);
    if (token != 0) notifier = core->tables->cancels->subscribe(token);
}

// Step 17: by what happened.
Result<UnaryReply, RpcError> UnaryCall::conclude(UnaryWait& w) {
    if (w.cancelled.load(std::memory_order_acquire))
        return std::unexpected(ends(Outcome::Transport, Status::Canceled, std::nullopt, 0, RpcError::cancelled()));
    if (!w.responded.load(std::memory_order_acquire)) return std::unexpected(times_out(sent_at));  // the deadline
    guard->answered = true;
    if (!*w.response && broken->timed_out()) {
        // The request went out unanswered: the guard tells the server to stop with one CANCEL.
        guard->answered = false;
        return std::unexpected(times_out(sent_at));
    }
    if (!*w.response) {
        // A stream of the call gave up (the entry's break note says which), or the entry was replaced.
        RpcError err = RpcError::transport(
            withdrawn_error(broken.get(), "rpc client pending sender dropped (no response will arrive)"));
        std::string text = err.to_string();
        return std::unexpected(ends(Outcome::Transport, Status::Error, std::move(text), 0, std::move(err)));
    }
    RpcResponse& r = **w.response;
    const uint64_t response_bytes = static_cast<uint32_t>(r.body.size());
    if (r.status.is_ok()) {
        if (metrics) metrics->set_outcome(Outcome::Success);
        report(*core, service, target, start_ns, Status::Ok, std::nullopt, request_bytes, response_bytes);
        const uint64_t now = core->clock->monotonic_ns();
        return UnaryReply{std::move(r.headers), std::move(r.body), now > sent_at ? now - sent_at : 0};
    }
    // An error answer that reaches the caller once its own deadline has passed is the call's time-out:
    // a server stops a handler at the same deadline and answers status 6, which otherwise races the
    // caller's own timer and is raised as a server error on a busy machine.
    if (timer_at && core->clock->monotonic_ns() >= *timer_at) return std::unexpected(times_out(sent_at));
    if (auto closed = closed_service_answer(r, service, target)) {
        if (metrics) metrics->set_outcome(Outcome::Server);
        report(*core, service, target, start_ns, Status::Error, closed->message, request_bytes, response_bytes);
        return std::unexpected(std::move(*closed));
    }
    std::string message = response_body_message(r.body.span());
    if (metrics) metrics->set_outcome(Outcome::Server);
    report(*core, service, target, start_ns, Status::Error, message, request_bytes, response_bytes);
    if (r.status.kind() == RpcStatus::Kind::CapabilityDenied)
        return std::unexpected(RpcError::capability_denied(service, target));
    return std::unexpected(RpcError::server_error(std::move(message), std::move(r.headers), r.status.wire()));
}

rt::Task<Result<UnaryReply, RpcError>> unary_call(std::shared_ptr<const RpcClientCore> core, uint64_t target,
                                                  std::string service, Bytes body, CallOptions options) {
    UnaryCall call(std::move(core), target, std::move(service));
    if (auto refused = call.resolve(std::move(body), options)) co_return std::unexpected(std::move(*refused));

    // 9: the reply subscription.
    auto subscribed =
        co_await ensure_reply_subscription(call.core->tables, call.core->ports, call.core->clock, target, call.service,
                                           call.ch->reply_name, call.ch->reply_hash, call.deadline_ns);
    if (!subscribed) co_return std::unexpected(call.subscription_failed(std::move(subscribed.error())));

    // 10-12: the pending entry, the frame and its send.
    call.register_pending();
    auto sending = send_request(call);
    auto failed = co_await std::move(sending);
    if (failed) co_return std::unexpected(std::move(*failed));

    // 13-16: the cancel subscription, then the biased wait.
    call.arm_wait(options);
    auto w = std::make_shared<UnaryWait>();
    co_await wait_unary(task_runtime_of(*call.core), w, call.rx, call.notifier, call.core->clock,
                        call.swept ? std::nullopt : call.timer_at);
    co_return call.conclude(*w);
}

}  // namespace

}  // namespace unary

rt::Task<Result<UnaryReply, RpcError>> ZereRpc::call(uint64_t target, std::string service, Bytes body,
                                                     CallOptions options) const {
    return unary::unary_call(core_, target, std::move(service), std::move(body), std::move(options));
}

}  // namespace qel::zere::rpc
