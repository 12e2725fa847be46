#include "zere/rpc/client/response_stream.hpp"

#include "zere/org/admission_proof.hpp"
#include "zere/rpc/client/call_common.hpp"
#include "zere/rpc_wire/frame.hpp"

namespace qel::zere::rpc {

namespace {

rt::Task<Result<std::optional<Bytes>, RpcError>> pull(ResponseStream::State* st) {
    using R = Result<std::optional<Bytes>, RpcError>;
    if (st->ended) co_return R(std::nullopt);
    auto item = co_await st->items.recv();
    if (!item) {
        // The pending entry is gone (cancelled through the token): the stream just ends.
        st->ended = true;
        co_return R(std::nullopt);
    }
    switch (item->kind) {
        case ResponseItem::Kind::Chunk: {
            if (st->window > 0) {
                if (st->consumed < UINT32_MAX) ++st->consumed;
                if (st->consumed >= st->window / 2) {
                    spawn_stream_grant(st->core, st->at, st->consumed);
                    st->consumed = 0;
                }
            }
            st->observation->add_response_bytes(static_cast<uint32_t>(item->chunk.size()));
            co_return R(std::optional<Bytes>(std::move(item->chunk)));
        }
        case ResponseItem::Kind::End:
            st->ended = true;
            st->observation->set_outcome(CallObservation::Completed);
            co_return R(std::nullopt);
        case ResponseItem::Kind::Error: {
            st->ended = true;
            std::string text;
            RpcError err = terminal_error(item->response, text, st->observation->service(), st->observation->target());
            st->observation->fail(std::move(text));
            co_return R(std::unexpected(std::move(err)));
        }
        case ResponseItem::Kind::Broken: {
            st->ended = true;
            RpcError err = RpcError::transport(
                item->failed_peer != 0 ? AdapterError::of_peer_failure(item->failed_peer, std::move(item->why))
                                       : AdapterError::connection(std::move(item->why)));
            st->observation->fail(err.to_string());
            co_return R(std::unexpected(std::move(err)));
        }
    }
    co_return R(std::nullopt);
}

rt::Task<Result<std::optional<Bytes>, RpcError>> closed_stream() {
    co_return Result<std::optional<Bytes>, RpcError>(std::nullopt);
}

}  // namespace

rt::Task<Result<std::optional<Bytes>, RpcError>> ResponseStream::poll_next_chunk() {
    if (!st_) return closed_stream();
    return pull(st_.get());
}

void ResponseStream::grant(uint32_t n) {
    if (!st_ || st_->ended || st_->window == 0 || n == 0) return;
    spawn_stream_grant(st_->core, st_->at, n);
}

void ResponseStream::close() {
    if (!st_) return;
    std::unique_ptr<State> st = std::move(st_);
    // The entry is still there only while the call is open: no terminal response has come and the
    // guard has not cancelled it (the guard tells the server itself). Then, and only then, the server
    // is told once to stop its pump.
    auto dropped = st->core->tables->pending->remove(st->at.call_id);
    const bool open = dropped.has_value();
    dropped.reset();
    if (open) spawn_cancel_task(st->core, st->at);
    st->observation->report();
    st->guard.release();
}

rt::Task<Result<ResponseStream, RpcError>> call_streaming(std::shared_ptr<const RpcClientCore> core, uint64_t target,
                                                          std::string service, Bytes body, CallOptions options) {
    if (options.org_proof_intent) co_return std::unexpected(org::org_intent_unary_only("call"));
    if (options.stream_window_initial && *options.stream_window_initial == 0)
        co_return std::unexpected(RpcError::codec(
            "stream_window_initial must be None or >= 1; Some(0) deadlocks the response pump", CodecDirection::Encode));
    auto opened = co_await open_call(core, target, service);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    const auto& ch = opened->channels;
    const uint64_t call_id = opened->call_id;

    RpcRequest request;
    request.flags = FLAG_RPC_STREAMING_RESPONSE;
    if (options.trace_context) {
        request.headers = trace_headers(*options.trace_context);
        request.flags |= FLAG_RPC_TRACE_CONTEXT;
    }
    if (options.stream_window_initial)
        request.headers.push_back(window_header(kHeaderStreamWindowInitial, *options.stream_window_initial));
    for (auto& h : options.request_headers) request.headers.push_back(std::move(h));
    request.service = service;
    request.body = std::move(body);
    request.deadline_ns = options.deadline_ns ? deadline_to_unix_ns(*core->clock, *options.deadline_ns) : 0;
    if (auto bounds = request.check_bounds(); !bounds)
        co_return std::unexpected(
            RpcError::codec("request exceeds wire bounds: " + bounds.error().to_string(), CodecDirection::Encode));

    auto [tx, rx] = rt::mpsc::channel<ResponseItem>(kUnbounded);
    PendingCall entry;
    entry.expected_sender = target;
    entry.shape = CallShape::ServerStreaming;
    entry.items = std::move(tx);
    entry.request_stream_id = ch->request_stream_id;
    entry.reply_stream_id = reply_stream_id(*ch);
    auto replaced = core->tables->pending->insert(call_id, std::move(entry));
    replaced.reset();
    // Withdraws the entry on a failed send, and when the opening is abandoned while the send runs.
    PendingLease lease{core->tables->pending, call_id};

    const CancelTarget at{target, ch->request_hash, ch->request_stream_id, core->origin_hash, call_id};
    Bytes frame(build_request_frame(core->origin_hash, call_id, ch->request_hash, request));
    const uint32_t frame_len = static_cast<uint32_t>(frame.size());
    // The opening REQUEST waits for stream credit no longer than the call's deadline.
    auto send = send_call_frame(core, at, std::move(frame), options.deadline_ns);
    auto sent = co_await std::move(send);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    lease.keep();
    GuardHandle guard = spawn_call_guard(core, options.cancel_token, call_id, at);
    record_cleanup_runtime();

    auto st = std::make_unique<ResponseStream::State>(ResponseStream::State{
        core, std::make_unique<CallObservation>(core, service, target), options.stream_window_initial.value_or(0),
        std::move(rx), at, std::move(guard), 0, false});
    st->observation->set_request_bytes(frame_len);
    co_return ResponseStream(std::move(st));
}

rt::Task<Result<ResponseStream, RpcError>> ZereRpc::call_streaming(uint64_t target, std::string service, Bytes body,
                                                                   CallOptions options) const {
    return rpc::call_streaming(core_, target, std::move(service), std::move(body), std::move(options));
}

}  // namespace qel::zere::rpc
