// The client-streaming landing, the request-stream routing it shares with duplex services, and the
// client-streaming handler task.
//
// REQUEST: decode (7), FLAG_RPC_CLIENT_STREAMING_REQUEST required (6), duplicate or full (6); no
// deadline refusal. The request body is the stream's first chunk (none for an empty body with
// FLAG_RPC_REQUEST_END, which also ends the stream at once). A call whose first
// "qrpc-request-window-initial" header parses gets the service's upload credit granter: every chunk
// its handler takes grants the caller one more.
// REQUEST_CHUNK / REQUEST_END: routed to the call's request queue by (sender node, origin, call id);
// a chunk whose body call id differs from the frame's, or that finds no open stream, is dropped.
// The handler runs under the request's deadline; the response goes out when it ends.

#include <optional>
#include <utility>

#include "zere/rpc/metrics.hpp"
#include "zere/rpc/server/server_state.hpp"

namespace qel::zere::rpc {

namespace {

using detail::Caught;
using detail::Panic;

rt::Task<void> client_stream_task(std::shared_ptr<detail::ServerState> s, std::shared_ptr<ClientStreamHandler> handler,
                                  CallKey key, detail::LandedStream landed) {
    std::shared_ptr<RpcCancelSignal> signal = landed.signal;
    std::optional<HandlerMetricsRun> run;
    run.emplace(s->metrics, s->clock);
    Caught<UnaryOutcome> outcome;
    {
        const uint64_t deadline = landed.ctx.deadline_ns;
        auto op = detail::run_until_deadline<UnaryOutcome>(
            s->clock, signal, deadline,
            [&handler, &landed] { return handler->handle(std::move(landed.ctx), std::move(landed.requests)); },
            "handler deadline_ns already expired at spawn", "handler deadline_ns exceeded");
        outcome = co_await std::move(op);
    }
    if (std::holds_alternative<Panic>(outcome)) run->set_panicked();
    run.reset();

    RpcResponse response =
        signal->cancelled_by_peer()
            ? detail::text_response(RpcStatus::Kind::Cancelled,
                                    "server observed CANCEL during client-streaming handler execution")
        : signal->stopped_by_service() ? detail::text_response(RpcStatus::Kind::Cancelled, detail::kServiceStoppedText)
                                       : detail::unary_outcome_response(std::move(outcome));
    detail::finish_call(*s, key, signal.get());
    co_await s->responder->send(key.sender_node_id, key.origin_hash, key.call_id, std::move(response));
}

}  // namespace

namespace detail {

std::optional<LandedStream> land_stream_request(ServerState& s, const CallKey& key, const Bytes& body, bool duplex) {
    auto request = decode_request(s, key, body, duplex);
    if (!request) return std::nullopt;
    if (duplex) {
        constexpr uint16_t need = FLAG_RPC_CLIENT_STREAMING_REQUEST | FLAG_RPC_STREAMING_RESPONSE;
        if ((request->flags & need) != need) {
            refuse(s, key, RpcStatus::Kind::Internal,
                   "REQUEST on a duplex service must set FLAG_RPC_CLIENT_STREAMING_REQUEST and "
                   "FLAG_RPC_STREAMING_RESPONSE",
                   true);
            return std::nullopt;
        }
    } else if (!(request->flags & FLAG_RPC_CLIENT_STREAMING_REQUEST)) {
        refuse(s, key, RpcStatus::Kind::Internal,
               "REQUEST on a client-streaming service must set FLAG_RPC_CLIENT_STREAMING_REQUEST", false);
        return std::nullopt;
    }
    std::shared_ptr<RpcCancelSignal> signal = admit_call(s, key, duplex);
    if (!signal) return std::nullopt;
    RunningCall running(s.running);

    auto [tx, rx] = rt::mpsc::channel<Bytes>(kCallQueueCapacity);
    const bool ends = (request->flags & FLAG_RPC_REQUEST_END) != 0;
    if (!(ends && request->body.empty())) (void)tx.try_send(request->body);
    if (!ends) {
        std::lock_guard lock(s.request_streams.mu);
        s.request_streams.map.insert_or_assign(key, RequestStreamEntry{std::move(tx), signal.get()});
    }
    // (With REQUEST_END the landing's sending end goes here: the stream holds at most the first chunk.)

    std::shared_ptr<const UploadCreditGranter> granter;
    if (s.upload_granter) {
        const RpcHeader* h = find_header_ignore_case(request->headers, kHeaderRequestWindowInitial);
        if (h && parse_u32_header_value(h->value)) granter = s.upload_granter;
    }

    StreamCallContext ctx;
    if (request->flags & FLAG_RPC_TRACE_CONTEXT) ctx.trace_context = extract_trace_context(request->headers);
    ctx.headers = std::move(request->headers);
    ctx.cancel = signal;
    ctx.caller_origin_hash = key.origin_hash;
    ctx.call_id = key.call_id;
    ctx.deadline_ns = request->deadline_ns;
    return LandedStream{
        std::move(signal), std::move(ctx),
        RequestStream(std::move(rx), std::move(granter), key.sender_node_id, key.origin_hash, key.call_id),
        std::move(running)};
}

void route_request_chunk(ServerState& s, uint64_t sender_node_id, const Bytes& body, uint64_t origin_hash,
                         uint64_t call_id) {
    auto chunk = RequestChunk::decode(body);
    if (!chunk || chunk->call_id != call_id) return;
    const CallKey key{sender_node_id, origin_hash, call_id};
    std::optional<rt::mpsc::Sender<Bytes>> tx;
    {
        std::lock_guard lock(s.request_streams.mu);
        auto it = s.request_streams.map.find(key);
        if (it == s.request_streams.map.end()) return;
        tx.emplace(it->second.tx);
    }
    const bool ends = chunk->is_end();
    if (!(ends && chunk->body.empty())) (void)tx->try_send(std::move(chunk->body));
    if (ends) (void)take_request_stream(s, key);
}

std::optional<LandedCall> land_stream_frame(ServerState& s, const InboundFrame& frame, bool duplex) {
    auto d = dispatch_frame(FrameReceiver::ClientStreamLanding, frame.payload);
    if (!d) return std::nullopt;
    const CallKey key{frame.sender_node_id, d->origin_hash, d->call_id};
    switch (d->kind) {
        case RpcFrameKind::Cancel: cancel_call(s, key); return std::nullopt;
        case RpcFrameKind::RequestChunk:
            route_request_chunk(s, frame.sender_node_id, d->body, d->origin_hash, d->call_id);
            return std::nullopt;
        case RpcFrameKind::Request: break;
        default: return std::nullopt;
    }
    auto landed = land_stream_request(s, key, d->body, duplex);
    if (!landed) return std::nullopt;
    return LandedCall{key, std::move(*landed)};
}

}  // namespace detail

void RpcServer::on_client_stream_request(const InboundFrame& frame) {
    auto* handler = std::get_if<std::shared_ptr<ClientStreamHandler>>(&state_->handler);
    if (!handler) return;
    auto call = detail::land_stream_frame(*state_, frame, /*duplex=*/false);
    if (!call) return;
    detail::spawn_call_task(*state_, client_stream_task(state_, *handler, call->key, std::move(call->landed)));
}

}  // namespace qel::zere::rpc
