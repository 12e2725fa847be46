// The duplex landing and the duplex handler task.
//
// The request direction is the client-streaming machinery unchanged (landing, chunk routing, CANCEL,
// upload credit); a REQUEST must carry both FLAG_RPC_CLIENT_STREAMING_REQUEST and
// FLAG_RPC_STREAMING_RESPONSE, and every refusal carries "qrpc-streaming" = "end". The response
// direction is a pump without credit: STREAM_GRANT frames and the response window header are ignored.
// The two directions end independently; the terminal RESPONSE follows the last chunk.

#include <optional>
#include <utility>

#include "zere/rpc/metrics.hpp"
#include "zere/rpc/server/server_state.hpp"

namespace qel::zere::rpc {

namespace {

using detail::Caught;
using detail::Panic;

rt::Task<void> duplex_task(std::shared_ptr<detail::ServerState> s, std::shared_ptr<DuplexHandler> handler, CallKey key,
                           detail::LandedStream landed) {
    std::shared_ptr<RpcCancelSignal> signal = landed.signal;
    std::optional<HandlerMetricsRun> run;
    run.emplace(s->metrics, s->clock);
    auto [tx, rx] = rt::mpsc::channel<Bytes>(kCallQueueCapacity);
    auto pump = rt::spawn(detail::task_runtime(*s),
                          detail::response_pump(std::move(rx), s->responder, nullptr, s->metrics, s->clock,
                                                s->credit_wait, signal, key, /*stop_on_cancel=*/false));
    Caught<StreamOutcome> outcome;
    {
        // The sink lives in this block: whichever way the handler ends (or never starts), it is
        // released before the task waits for the pump to drain.
        ResponseSink sink(std::move(tx), s->metrics);
        const uint64_t deadline = landed.ctx.deadline_ns;
        auto op = detail::run_until_deadline<StreamOutcome>(
            s->clock, signal, deadline,
            [&handler, &landed, &sink] {
            return handler->handle(std::move(landed.ctx), std::move(landed.requests), std::move(sink));
            },
            "duplex handler deadline_ns already expired at spawn", "duplex handler deadline_ns exceeded");
        outcome = co_await std::move(op);
    }
    auto pumped = co_await pump.join();
    (void)pumped;
    if (std::holds_alternative<Panic>(outcome)) run->set_panicked();
    run.reset();  // a duplex run's duration includes draining its responses

    RpcResponse response = detail::streaming_terminal_response(
        *signal, false, std::move(outcome), "server observed CANCEL during duplex handler execution");
    detail::finish_call(*s, key, signal.get());
    co_await s->responder->send(key.sender_node_id, key.origin_hash, key.call_id, std::move(response));
}

}  // namespace

void RpcServer::on_duplex_request(const InboundFrame& frame) {
    auto* handler = std::get_if<std::shared_ptr<DuplexHandler>>(&state_->handler);
    if (!handler) return;
    auto call = detail::land_stream_frame(*state_, frame, /*duplex=*/true);
    if (!call) return;
    detail::spawn_call_task(*state_, duplex_task(state_, *handler, call->key, std::move(call->landed)));
}

}  // namespace qel::zere::rpc
