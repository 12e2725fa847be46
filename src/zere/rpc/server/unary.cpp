// The unary landing and the unary handler task.
//
// REQUEST: decode (status 7 "malformed request: {}"), strip organisation admission headers for an
// admitted caller, refuse a deadline more than 10 s in the past (status 3), refuse a key already in
// flight (status 6) or a full in-flight table (status 6), register, spawn the task. CANCEL: the call's
// entry goes and its signal is raised; the handler keeps running and its call answers status 5.

#include <optional>
#include <utility>

#include "zere/rpc/metrics.hpp"
#include "zere/rpc/server/gate.hpp"
#include "zere/rpc/server/server_state.hpp"

namespace qel::zere::rpc {

// g++ 12 reports Asio's coroutine frame allocator as mismatched new/delete (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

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
                          std::shared_ptr<RpcCancelSignal> signal, CallKey key, RpcCallContext ctx) {
    std::optional<HandlerMetricsRun> run;
    run.emplace(s->metrics, s->clock);
    auto op = detail::run_caught<UnaryOutcome>([&handler, &ctx] { return handler->call(std::move(ctx)); });
    Caught<UnaryOutcome> outcome = co_await std::move(op);
    if (std::holds_alternative<Panic>(outcome)) run->set_panicked();
    run.reset();

    RpcResponse response = signal->cancelled_by_peer()
                               ? detail::text_response(RpcStatus::Kind::Cancelled,
                                                       "server observed CANCEL during handler execution")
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

    RpcCallContext ctx = detail::call_context(std::move(*request), signal, key);
    ctx.admitted_caller = std::move(admitted);
    detail::spawn_call_task(s, unary_task(state_, *handler, std::move(signal), key, std::move(ctx)));
}

}  // namespace qel::zere::rpc
