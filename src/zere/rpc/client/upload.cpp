#include "zere/rpc/client/upload.hpp"

#include <algorithm>
#include <cstdint>

#include "zere/org/admission_proof.hpp"
#include "zere/rpc/client/call_common.hpp"
#include "zere/rpc_wire/frame.hpp"

namespace qel::zere::rpc {

namespace {

constexpr const char* kCreditWaitEnded = "call ended while waiting for upload credit";
constexpr const char* kTerminalDropped = "terminal sender dropped before response arrived";

RpcError bounds_error(const RpcDecodeError& e) {
    return RpcError::codec("request exceeds wire bounds: " + e.to_string(), CodecDirection::Encode);
}

// The upload's deadline on the node's monotonic clock (none without one): its frames wait for stream
// credit no longer than that.
std::optional<uint64_t> send_deadline(const UploadState& up) {
    if (up.deadline_ns == 0) return std::nullopt;
    const auto& clock = *up.core->clock;
    const uint64_t wall = clock.wall_ns();
    const uint64_t remaining = up.deadline_ns > wall ? up.deadline_ns - wall : 0;
    return rt::NodeClock::deadline_after(clock.monotonic_ns(),
                                         std::chrono::nanoseconds(std::min<uint64_t>(remaining, INT64_MAX)));
}

// Publishes the initial REQUEST (with `extra_flags` added) carrying `body`. The call's headers go with
// it only once it is out: a failed publish keeps them for the next attempt.
rt::Task<Result<void, RpcError>> publish_request(UploadState* up, Bytes body, uint16_t extra_flags) {
    RpcRequest request;
    request.service = up->service;
    request.headers = std::move(up->headers);
    request.body = std::move(body);
    request.deadline_ns = up->deadline_ns;
    request.flags = static_cast<uint16_t>(up->flags | extra_flags);
    Bytes frame(build_request_frame(up->at.origin_hash, up->at.call_id, up->at.request_hash, request));
    auto send = send_call_frame(up->core, up->at, std::move(frame), send_deadline(*up));
    auto sent = co_await std::move(send);
    if (!sent) up->headers = std::move(request.headers);
    co_return sent;
}

rt::Task<Result<void, RpcError>> publish_chunk(UploadState* up, Bytes body, uint16_t chunk_flags) {
    RequestChunk chunk;
    chunk.call_id = up->at.call_id;
    chunk.flags = chunk_flags;
    chunk.body = std::move(body);
    Bytes frame(build_chunk_frame(up->at.origin_hash, up->at.call_id, up->at.request_hash, chunk));
    auto send = send_call_frame(up->core, up->at, std::move(frame), send_deadline(*up));
    auto sent = co_await std::move(send);
    co_return sent;
}

// One upload send: a permit (for good), the byte count, then the REQUEST or a chunk.
rt::Task<Result<void, RpcError>> upload_send(UploadState* up, CallObservation* observation, Bytes chunk,
                                             std::atomic<bool>* published, const CallBreak* broken = nullptr) {
    // What the receiving decoder would refuse is refused here, before any credit is taken.
    if (up->state == 0) {
        RpcRequest probe;
        probe.service = up->service;
        probe.headers = up->headers;
        probe.body = chunk;
        if (auto b = probe.check_bounds(); !b) co_return std::unexpected(bounds_error(b.error()));
    } else if (chunk.size() > kMaxRpcBody) {
        co_return std::unexpected(bounds_error(RpcDecodeError::too_long(chunk.size(), kMaxRpcBody, "body")));
    }
    if (up->credit) {
        auto permit = co_await up->credit->permits.acquire(1);
        if (!permit) {
            // The node withdrew the call (its peer failed, a stream gave up): its note says why.
            co_return std::unexpected(withdrawn_text_error(broken, kCreditWaitEnded));
        }
        permit->forget();
    }
    observation->add_request_bytes(static_cast<uint32_t>(chunk.size()));
    if (up->state == 0) {
        auto sent = co_await publish_request(up, std::move(chunk), 0);
        if (!sent) co_return sent;
        if (published) published->store(true, std::memory_order_release);
        up->state = 1;
        co_return sent;
    }
    auto sent = co_await publish_chunk(up, std::move(chunk), 0);
    co_return sent;
}

// Publishes the end of the upload: an empty REQUEST_END chunk, or a REQUEST carrying the end flag when
// nothing was sent yet.
rt::Task<Result<void, RpcError>> upload_end(UploadState* up, std::atomic<bool>* published) {
    if (up->state == 1) {
        // Named, not temporaries of the co_await expressions (see the g++ 12 note in runtime/runtime.hpp).
        Bytes empty;
        auto sent = co_await publish_chunk(up, std::move(empty), FLAG_RPC_REQUEST_END);
        co_return sent;
    }
    Bytes empty;
    auto sent = co_await publish_request(up, std::move(empty), FLAG_RPC_REQUEST_END);
    if (sent && published) published->store(true, std::memory_order_release);
    co_return sent;
}

// A finished (or refused) upload half: its pump stops and its share of the call goes; it stays in
// state 3, so later sends and finishes are refused.
void release_duplex_half(DuplexUpload::State& st) {
    if (st.up.credit && st.up.credit->pump) st.up.credit->pump.abort();
    st.up.credit.reset();
    st.up.service.clear();
    st.up.headers.clear();
    st.up.state = 3;
    st.shared.reset();
}

struct TerminalWait {
    std::optional<Result<RpcResponse, rt::oneshot::RecvError>> response;  // set before `responded`
    std::atomic<bool> responded{false};
};

rt::Task<void> terminal_branch(std::shared_ptr<TerminalReceiver> rx, std::shared_ptr<TerminalWait> w) {
    auto r = co_await rx->recv();
    w->response.emplace(std::move(r));
    w->responded.store(true, std::memory_order_release);
}

// Ends quietly (nothing thrown) when the response came first and the race aborted it.
rt::Task<void> timer_branch(std::shared_ptr<rt::NodeClock> clock, uint64_t at) {
    (void)co_await clock->sleep_until_unless_cancelled(at);
}

rt::Task<Result<std::pair<RpcResponse, uint64_t>, RpcError>> finish_client_stream(
    std::unique_ptr<ClientStreamUpload::State> owned) {
    using R = Result<std::pair<RpcResponse, uint64_t>, RpcError>;
    // Released (withdrawn, reported, CANCEL when due) when this ends, whatever the way out.
    ClientStreamUpload call(std::move(owned));
    ClientStreamUpload::State* st = call.state();
    UploadState* up = &st->up;
    const auto& core = up->core;

    auto ended = co_await upload_end(up, nullptr);
    if (!ended) co_return R(std::unexpected(std::move(ended.error())));
    up->state = 2;
    auto rx = std::make_shared<TerminalReceiver>(std::move(*st->terminal));
    st->terminal.reset();

    auto w = std::make_shared<TerminalWait>();
    if (up->deadline_ns == 0) {
        auto r = co_await rx->recv();
        w->response.emplace(std::move(r));
        w->responded.store(true, std::memory_order_release);
    } else {
        const uint64_t wall = core->clock->wall_ns();
        const uint64_t remaining = up->deadline_ns > wall ? up->deadline_ns - wall : 0;
        const uint64_t at = rt::NodeClock::deadline_after(
            core->clock->monotonic_ns(), std::chrono::nanoseconds(std::min<uint64_t>(remaining, INT64_MAX)));
        std::vector<rt::Task<void>> branches;
        branches.reserve(2);
        branches.push_back(terminal_branch(rx, w));
        branches.push_back(timer_branch(core->clock, at));
        co_await first_of(task_runtime_of(*core), std::move(branches));
    }
    const uint64_t now = core->clock->monotonic_ns();
    const uint64_t opened = st->observation->start_ns();
    // A response that is there when the deadline passes wins.
    if (!w->responded.load(std::memory_order_acquire)) {  // the timer, and no response with it
        st->observation->set_outcome(CallObservation::TimedOut);
        co_return R(std::unexpected(RpcError::timeout(now > opened ? (now - opened) / 1'000'000 : 0)));
    }
    if (!*w->response) {
        RpcError err = withdrawn_text_error(st->broken.get(), kTerminalDropped);
        st->observation->fail(err.message);
        co_return R(std::unexpected(std::move(err)));
    }
    RpcResponse response = std::move(**w->response);
    up->state = 3;
    st->observation->add_response_bytes(static_cast<uint32_t>(response.body.size()));
    if (!response.status.is_ok()) {
        std::string text;
        RpcError err = terminal_error(response, text, up->service, up->at.target);
        st->observation->fail(std::move(text));
        co_return R(std::unexpected(std::move(err)));
    }
    st->observation->set_outcome(CallObservation::Completed);
    co_return R(std::pair<RpcResponse, uint64_t>(std::move(response), now > opened ? now - opened : 0));
}

rt::Task<Result<void, RpcError>> finish_duplex(std::unique_ptr<DuplexUpload::State>& slot) {
    DuplexUpload::State* st = slot.get();
    if (st->up.state >= 2) {
        release_duplex_half(*st);
        co_return std::unexpected(RpcError::codec("finish_sending() called twice", CodecDirection::Encode));
    }
    auto sent = co_await upload_end(&st->up, &st->shared->request_published);
    if (sent) st->up.state = 2;
    release_duplex_half(*st);
    co_return sent;
}

rt::Task<Result<void, RpcError>> send_duplex(DuplexUpload::State* st, Bytes chunk) {
    if (st->up.state >= 2)
        co_return std::unexpected(RpcError::codec("send() called after finish_sending()", CodecDirection::Encode));
    auto sent =
        co_await upload_send(&st->up, st->shared->observation.get(), std::move(chunk), &st->shared->request_published);
    co_return sent;
}

rt::Task<Result<std::optional<Bytes>, RpcError>> pull_duplex(DuplexResponse::State* st) {
    using R = Result<std::optional<Bytes>, RpcError>;
    if (st->done) co_return R(std::nullopt);
    auto item = co_await st->items.recv();
    auto& shared = *st->shared;
    if (!item) {
        st->done = true;
        co_return R(std::nullopt);
    }
    switch (item->kind) {
        case ResponseItem::Kind::Chunk:
            shared.observation->add_response_bytes(static_cast<uint32_t>(item->chunk.size()));
            co_return R(std::optional<Bytes>(std::move(item->chunk)));
        case ResponseItem::Kind::End:
            st->done = true;
            shared.response_complete.store(true, std::memory_order_release);
            shared.observation->set_outcome(CallObservation::Completed);
            co_return R(std::nullopt);
        case ResponseItem::Kind::Error: {
            st->done = true;
            shared.response_complete.store(true, std::memory_order_release);
            std::string text;
            RpcError err =
                terminal_error(item->response, text, shared.observation->service(), shared.observation->target());
            shared.observation->fail(std::move(text));
            co_return R(std::unexpected(std::move(err)));
        }
        case ResponseItem::Kind::Broken: {
            st->done = true;
            RpcError err = RpcError::transport(AdapterError::connection(std::move(item->why)));
            shared.observation->fail(err.to_string());
            co_return R(std::unexpected(std::move(err)));
        }
    }
    co_return R(std::nullopt);
}

rt::Task<Result<std::optional<Bytes>, RpcError>> no_more_chunks() {
    co_return Result<std::optional<Bytes>, RpcError>(std::nullopt);
}

rt::Task<Result<void, RpcError>> refused(RpcError e) { co_return std::unexpected(std::move(e)); }

}  // namespace

rt::Task<void> upload_credit_pump(CreditReceiver credits, rt::Semaphore permits) {
    for (;;) {
        auto n = co_await credits.recv();
        if (!n) {
            // The call's pending entry is gone: no credit will come. A send still waiting ends.
            permits.close();
            co_return;
        }
        if (*n == 0) continue;
        const uint64_t available = permits.available_permits();
        if (available < kMaxUploadCredit) permits.add_permits(std::min<uint64_t>(*n, kMaxUploadCredit - available));
    }
}

UploadState::~UploadState() {
    if (credit && credit->pump) credit->pump.abort();
}

}  // namespace qel::zere::rpc

namespace qel::zere::rpc {

// ---------------------------------------------------------------------------------------------------
// Client-streaming.

rt::Task<Result<void, RpcError>> ClientStreamUpload::send(Bytes chunk) {
    if (!st_ || st_->released || st_->up.state >= 2)
        return refused(RpcError::codec("send() called after finish_sending()", CodecDirection::Encode));
    return upload_send(&st_->up, st_->observation.get(), std::move(chunk), nullptr, st_->broken.get());
}

rt::Task<Result<std::pair<RpcResponse, uint64_t>, RpcError>> ClientStreamUpload::finish() && {
    return finish_client_stream(std::move(st_));
}

void ClientStreamUpload::release() {
    if (!st_ || st_->released) return;
    State& st = *st_;
    st.released = true;
    if (st.up.credit && st.up.credit->pump) st.up.credit->pump.abort();
    st.observation->report();
    if (st.up.state != 3) {
        auto dropped = st.up.core->tables->pending->remove(st.up.at.call_id);
        dropped.reset();
        if (st.up.state != 0) spawn_cancel_task(st.up.core, st.up.at);
    }
    st.guard.release();
    st_.reset();
}

// ---------------------------------------------------------------------------------------------------
// Duplex.

DuplexCallShared::~DuplexCallShared() {
    auto dropped = core->tables->pending->remove(at.call_id);
    dropped.reset();
    observation->report();
    if (request_published.load(std::memory_order_acquire) && !response_complete.load(std::memory_order_acquire))
        spawn_cancel_task(core, at);
    guard.release();
}

rt::Task<Result<void, RpcError>> DuplexUpload::send(Bytes chunk) {
    if (!st_ || !st_->shared)
        return refused(RpcError::codec("send() called after finish_sending()", CodecDirection::Encode));
    return send_duplex(st_.get(), std::move(chunk));
}

rt::Task<Result<void, RpcError>> DuplexUpload::finish() {
    if (!st_ || !st_->shared) return refused(RpcError::codec("finish_sending() called twice", CodecDirection::Encode));
    return finish_duplex(st_);
}

rt::Task<Result<std::optional<Bytes>, RpcError>> DuplexResponse::poll_next_chunk() {
    if (!st_) return no_more_chunks();
    return pull_duplex(st_.get());
}

// ---------------------------------------------------------------------------------------------------
// Opening.

namespace {

struct UploadOpen {
    OpenedCall opened;
    std::vector<RpcHeader> headers;
    uint16_t flags = 0;
    uint64_t deadline_ns = 0;
};

rt::Task<Result<UploadOpen, RpcError>> open_upload(const std::shared_ptr<const RpcClientCore>& core, uint64_t target,
                                                   const std::string& service, CallOptions& options, bool duplex) {
    if (options.org_proof_intent) co_return std::unexpected(org::org_intent_unary_only("call"));
    if (options.request_window_initial && *options.request_window_initial == 0)
        co_return std::unexpected(RpcError::codec("request_window_initial must be None or >= 1; Some(0) deadlocks send",
                                                  CodecDirection::Encode));
    if (duplex && options.stream_window_initial && *options.stream_window_initial == 0)
        co_return std::unexpected(RpcError::codec(
            "stream_window_initial must be None or >= 1; Some(0) deadlocks the response pump", CodecDirection::Encode));
    auto opened = co_await open_call(core, target, service);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    UploadOpen u;
    u.opened = std::move(*opened);
    u.flags = FLAG_RPC_CLIENT_STREAMING_REQUEST;
    if (duplex) u.flags |= FLAG_RPC_STREAMING_RESPONSE;
    if (options.trace_context) {
        u.headers = trace_headers(*options.trace_context);
        u.flags |= FLAG_RPC_TRACE_CONTEXT;
    }
    if (options.request_window_initial)
        u.headers.push_back(window_header(kHeaderRequestWindowInitial, *options.request_window_initial));
    if (duplex && options.stream_window_initial)
        u.headers.push_back(window_header(kHeaderStreamWindowInitial, *options.stream_window_initial));
    for (auto& h : options.request_headers) u.headers.push_back(std::move(h));
    options.request_headers.clear();
    u.deadline_ns = options.deadline_ns ? deadline_to_unix_ns(*core->clock, *options.deadline_ns) : 0;
    co_return u;
}

UploadState make_upload_state(const std::shared_ptr<const RpcClientCore>& core, uint64_t target, std::string service,
                              UploadOpen& u, const CallOptions& options, std::optional<CreditReceiver> credit_rx) {
    UploadState up;
    up.core = core;
    up.service = std::move(service);
    up.headers = std::move(u.headers);
    const auto& ch = *u.opened.channels;
    up.at = CancelTarget{target, ch.request_hash, ch.request_stream_id, core->origin_hash, u.opened.call_id};
    up.deadline_ns = u.deadline_ns;
    up.flags = u.flags;
    if (options.request_window_initial && credit_rx) {
        up.credit = std::make_unique<UploadCredit>(*options.request_window_initial);
        up.credit->pump =
            rt::spawn(task_runtime_of(*core), upload_credit_pump(std::move(*credit_rx), up.credit->permits));
    }
    return up;
}

// Registers an upload's pending entry. With a request window the entry also takes the caller's credit
// grants: the receiving end comes back for the upload state's credit pump.
std::optional<CreditReceiver> register_upload(const RpcClientCore& core, uint64_t call_id, PendingCall entry,
                                              const CallOptions& options) {
    std::optional<CreditReceiver> credit_rx;
    if (options.request_window_initial) {
        auto [ctx, crx] = rt::mpsc::channel<uint32_t>(kUnbounded);
        entry.credits = std::move(ctx);
        credit_rx.emplace(std::move(crx));
    }
    auto replaced = core.tables->pending->insert(call_id, std::move(entry));
    replaced.reset();
    return credit_rx;
}

}  // namespace

rt::Task<Result<ClientStreamUpload, RpcError>> call_client_stream(std::shared_ptr<const RpcClientCore> core,
                                                                  uint64_t target, std::string service,
                                                                  CallOptions options) {
    auto u = co_await open_upload(core, target, service, options, false);
    if (!u) co_return std::unexpected(std::move(u.error()));
    const uint64_t call_id = u->opened.call_id;
    auto [terminal_tx, terminal_rx] = rt::oneshot::channel<RpcResponse>();
    PendingCall entry;
    entry.expected_sender = target;
    entry.shape = CallShape::ClientStreaming;
    entry.terminal = std::make_shared<TerminalSender>(std::move(terminal_tx));
    entry.request_stream_id = u->opened.channels->request_stream_id;
    entry.reply_stream_id = reply_stream_id(*u->opened.channels);
    auto broken = entry.broken;
    std::optional<CreditReceiver> credit_rx = register_upload(*core, call_id, std::move(entry), options);

    auto st = std::make_unique<ClientStreamUpload::State>();
    st->up = make_upload_state(core, target, service, *u, options, std::move(credit_rx));
    st->terminal.emplace(std::move(terminal_rx));
    st->broken = std::move(broken);
    st->observation = std::make_unique<CallObservation>(core, service, target);
    st->guard = spawn_call_guard(core, options.cancel_token, call_id);
    record_cleanup_runtime();
    co_return ClientStreamUpload(std::move(st));
}

rt::Task<Result<std::pair<DuplexUpload, DuplexResponse>, RpcError>> call_duplex(
    std::shared_ptr<const RpcClientCore> core, uint64_t target, std::string service, CallOptions options) {
    auto u = co_await open_upload(core, target, service, options, true);
    if (!u) co_return std::unexpected(std::move(u.error()));
    const uint64_t call_id = u->opened.call_id;
    auto [items_tx, items_rx] = rt::mpsc::channel<ResponseItem>(kUnbounded);
    PendingCall entry;
    entry.expected_sender = target;
    entry.shape = CallShape::Duplex;
    entry.items = std::move(items_tx);
    entry.request_stream_id = u->opened.channels->request_stream_id;
    entry.reply_stream_id = reply_stream_id(*u->opened.channels);
    std::optional<CreditReceiver> credit_rx = register_upload(*core, call_id, std::move(entry), options);

    auto up = std::make_unique<DuplexUpload::State>();
    up->up = make_upload_state(core, target, service, *u, options, std::move(credit_rx));
    auto shared = std::make_shared<DuplexCallShared>();
    shared->core = core;
    shared->at = up->up.at;
    shared->observation = std::make_unique<CallObservation>(core, service, target);
    shared->guard = spawn_call_guard(core, options.cancel_token, call_id);
    up->shared = shared;
    auto down = std::make_unique<DuplexResponse::State>(DuplexResponse::State{shared, std::move(items_rx), false});
    record_cleanup_runtime();
    co_return std::pair<DuplexUpload, DuplexResponse>(DuplexUpload(std::move(up)), DuplexResponse(std::move(down)));
}

rt::Task<Result<ClientStreamUpload, RpcError>> ZereRpc::call_client_stream(uint64_t target, std::string service,
                                                                           CallOptions options) const {
    return rpc::call_client_stream(core_, target, std::move(service), std::move(options));
}

rt::Task<Result<std::pair<DuplexUpload, DuplexResponse>, RpcError>> ZereRpc::call_duplex(uint64_t target,
                                                                                         std::string service,
                                                                                         CallOptions options) const {
    return rpc::call_duplex(core_, target, std::move(service), std::move(options));
}

}  // namespace qel::zere::rpc
