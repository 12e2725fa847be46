// The unary landing and the unary handler task.
//
// REQUEST: decode (status 7 "malformed request: {}"), strip organisation admission headers for an
// admitted caller, refuse a deadline more than 10 s in the past (status 3), refuse a key already in
// flight (status 6) or a full in-flight table (status 6), register, spawn the task. CANCEL: the call's
// entry goes and its signal is raised, which stops the handler at once; the call answers status 5.
//
// The handler runs under the request's deadline, as the upload shapes' handlers do: a deadline already
// passed when the task starts never runs it (status 6 "handler deadline_ns already expired at spawn"),
// one that passes while it runs stops it (status 6 "handler deadline_ns exceeded"). A handler that never
// answers therefore holds its task, and its place under the in-flight bound, no longer than that.

#include <optional>
#include <utility>

#include "zere/rpc/metrics.hpp"
#include "zere/rpc/server/gate.hpp"
#include "zere/rpc/server/server_state.hpp"

namespace qel::zere::rpc {

namespace {

using detail::Caught;
using detail::Panic;

}  // namespace

namespace detail {
RpcResponse unary_outcome_response(Caught<UnaryOutcome> outcome) {
    if (auto* panic = std::get_if<Panic>(&outcome))
        return detail::text_response(RpcStatus::Kind::Internal, "handler panicked: " + panic->message);
    UnaryOutcome& out = std::get<UnaryOutcome>(outcome);
    if (auto* r = std::get_if<RpcResponse>(&out)) return detail::within_wire_bounds(std::move(*r));
    return detail::failed_outcome_response(out);
}
}  // namespace detail

namespace {

rt::Task<void> unary_task(std::shared_ptr<detail::ServerState> s, std::shared_ptr<UnaryHandler> handler,
                          std::shared_ptr<RpcCancelSignal> signal, CallKey key, RpcCallContext ctx,
                          detail::RunningCall running) {
    (void)running;  // the call's place under the in-flight bound, held until this task's frame goes
    std::optional<HandlerMetricsRun> run;
    run.emplace(s->metrics, s->clock);
    const uint64_t deadline = ctx.request.deadline_ns;
    auto op = detail::run_until_deadline<UnaryOutcome>(
        s->clock, signal, deadline, [&handler, &ctx] { return handler->call(std::move(ctx)); },
        "handler deadline_ns already expired at spawn", "handler deadline_ns exceeded", /*stop_on_cancel=*/true);
    Caught<UnaryOutcome> outcome = co_await std::move(op);
    if (std::holds_alternative<Panic>(outcome)) run->set_panicked();
    run.reset();

    RpcResponse response =
        signal->cancelled_by_peer()
            ? detail::text_response(RpcStatus::Kind::Cancelled, "server observed CANCEL during handler execution")
            : detail::unary_outcome_response(std::move(outcome));
    detail::finish_call(*s, key, signal.get());
    co_await s->responder->send(key.sender_node_id, key.origin_hash, key.call_id, std::move(response));
}

}  // namespace

void RpcServer::on_request(const InboundFrame& frame, std::optional<AdmittedCaller> admitted) {
    auto* handler = std::get_if<std::shared_ptr<UnaryHandler>>(&state_->handler);
    if (!handler) return;
    auto d = dispatch_frame(FrameReceiver::UnaryLanding, frame.payload);
    if (!d) return;
    const CallKey key{frame.sender_node_id, d->origin_hash, d->call_id};
    State& s = *state_;
    if (d->kind == RpcFrameKind::Cancel) {
        detail::cancel_call(s, key);
        return;
    }
    if (d->kind != RpcFrameKind::Request) return;

    auto request = detail::decode_request(s, key, d->body, false);
    if (!request) return;
    if (admitted) strip_org_admission_headers(request->headers);
    if (request->deadline_ns != 0) {
        const uint64_t now = s.clock->wall_ns();
        const uint64_t threshold = now > kLandingDeadlineGraceNs ? now - kLandingDeadlineGraceNs : 0;
        if (request->deadline_ns < threshold) {
            detail::refuse(s, key, RpcStatus::Kind::DeadlineExceeded, "deadline already passed when request landed",
                           false);
            return;
        }
    }
    std::shared_ptr<RpcCancelSignal> signal = detail::admit_call(s, key, false);
    if (!signal) return;
    detail::RunningCall running(s.running);

    RpcCallContext ctx = detail::call_context(std::move(*request), signal, key);
    ctx.admitted_caller = std::move(admitted);
    detail::spawn_call_task(s,
                            unary_task(state_, *handler, std::move(signal), key, std::move(ctx), std::move(running)));
}

}  // namespace qel::zere::rpc
