// The server-streaming landing, the streaming handler task and its response credit.
//
// REQUEST: decode (7), duplicate or full (6), every refusal with "qrpc-streaming" = "end"; no deadline
// refusal. The first "qrpc-stream-window-initial" header (name ignoring ASCII case, value an unsigned
// 32-bit decimal with an optional '+') makes the call flow-controlled with that many credits.
// CANCEL: the call's signal is raised and its credit record closed; the pump stops at once (chunks still
// queued are not sent) and the handler's sink closes, so the handler's sends fail from then on.
// STREAM_GRANT (exactly 36 bytes, credits > 0): credits added to the call's record, if it has one.
//
// The task runs the handler and a response pump; the terminal response goes out after the pump has
// ended, so it always follows every chunk.

#include <optional>
#include <utility>

#include "zere/rpc/metrics.hpp"
#include "zere/rpc/server/server_state.hpp"

namespace qel::zere::rpc {

namespace {

using detail::Caught;
using detail::Panic;

RpcResponse stream_terminal(const RpcCancelSignal& signal, bool credit_expired, Caught<StreamOutcome> outcome,
                            std::string_view cancel_text) {
    if (signal.cancelled_by_peer()) return detail::text_response(RpcStatus::Kind::Cancelled, cancel_text);
    if (signal.stopped_by_service())
        return detail::text_response(RpcStatus::Kind::Cancelled, detail::kServiceStoppedText);
    if (credit_expired) return detail::text_response(RpcStatus::Kind::Internal, "response credit wait expired");
    if (auto* panic = std::get_if<Panic>(&outcome))
        return detail::text_response(RpcStatus::Kind::Internal, "handler panicked: " + panic->message);
    StreamOutcome& out = std::get<StreamOutcome>(outcome);
    if (std::holds_alternative<StreamSuccess>(out)) return detail::stream_end_response();
    return detail::failed_outcome_response(out);
}

rt::Task<void> streaming_task(std::shared_ptr<detail::ServerState> s, std::shared_ptr<StreamingHandler> handler,
                              std::shared_ptr<RpcCancelSignal> signal, CallKey key,
                              std::shared_ptr<ResponseCredit> credit, RpcCallContext ctx, detail::RunningCall running) {
    (void)running;  // the call's place under the in-flight bound, held until this task's frame goes
    std::optional<HandlerMetricsRun> run;
    run.emplace(s->metrics, s->clock);
    auto [tx, rx] = rt::mpsc::channel<Bytes>(kCallQueueCapacity);
    auto pump =
        rt::spawn(detail::task_runtime(*s), detail::response_pump(std::move(rx), s->responder, credit, s->metrics,
                                                                  s->clock, s->credit_wait, signal, key,
                                                                  /*stop_on_cancel=*/true));
    Caught<StreamOutcome> outcome;
    {
        ResponseSink sink(std::move(tx), s->metrics);
        auto op = detail::run_caught<StreamOutcome>(
            [&handler, &ctx, &sink] { return handler->handle(std::move(ctx), std::move(sink)); });
        outcome = co_await std::move(op);
    }
    auto pumped = co_await pump.join();
    const bool credit_expired = pumped && *pumped;
    if (std::holds_alternative<Panic>(outcome)) run->set_panicked();
    run.reset();

    RpcResponse response = stream_terminal(*signal, credit_expired, std::move(outcome),
                                           "server observed CANCEL during streaming handler execution");
    detail::finish_call(*s, key, signal.get());
    co_await s->responder->send(key.sender_node_id, key.origin_hash, key.call_id, std::move(response));
}

}  // namespace

namespace detail {
// Shared with the duplex task (duplex.cpp).
RpcResponse streaming_terminal_response(const RpcCancelSignal& signal, bool credit_expired,
                                        Caught<StreamOutcome> outcome, std::string_view cancel_text) {
    return stream_terminal(signal, credit_expired, std::move(outcome), cancel_text);
}
}  // namespace detail

void RpcServer::on_streaming_request(const InboundFrame& frame) {
    auto* handler = std::get_if<std::shared_ptr<StreamingHandler>>(&state_->handler);
    if (!handler) return;
    auto d = dispatch_frame(FrameReceiver::StreamingLanding, frame.payload);
    if (!d) return;
    const CallKey key{frame.sender_node_id, d->origin_hash, d->call_id};
    State& s = *state_;
    switch (d->kind) {
        case RpcFrameKind::Cancel: detail::cancel_call(s, key); return;
        case RpcFrameKind::StreamGrant: {
            std::lock_guard lock(s.stream_credits.mu);
            auto it = s.stream_credits.map.find(key);
            if (it != s.stream_credits.map.end()) it->second.credit->add(d->credits);
            return;
        }
        case RpcFrameKind::Request: break;
        default: return;
    }

    auto request = detail::decode_request(s, key, d->body, true);
    if (!request) return;
    std::shared_ptr<RpcCancelSignal> signal = detail::admit_call(s, key, true);
    if (!signal) return;
    detail::RunningCall running(s.running);

    std::shared_ptr<ResponseCredit> credit;
    if (const RpcHeader* h = find_header_ignore_case(request->headers, kHeaderStreamWindowInitial)) {
        if (auto window = parse_u32_header_value(h->value)) {
            credit = std::make_shared<ResponseCredit>(*window);
            std::lock_guard lock(s.stream_credits.mu);
            s.stream_credits.map.insert_or_assign(key, detail::CreditEntry{credit, signal.get()});
        }
    }

    RpcCallContext ctx = detail::call_context(std::move(*request), signal, key);
    detail::spawn_call_task(s, streaming_task(state_, *handler, std::move(signal), key, std::move(credit),
                                              std::move(ctx), std::move(running)));
}

}  // namespace qel::zere::rpc
