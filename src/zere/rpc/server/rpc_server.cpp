#include "zere/rpc/server/rpc_server.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zere/connect/deadline.hpp"
#include "zere/rpc/metrics.hpp"
#include "zere/rpc/server/server_state.hpp"

namespace qel::zere::rpc {

// ---- handler adapters --------------------------------------------------------------------------

namespace {

class FnUnary final : public UnaryHandler {
public:
    explicit FnUnary(std::function<rt::Task<UnaryOutcome>(RpcCallContext)> fn) : fn_(std::move(fn)) {}
    rt::Task<UnaryOutcome> call(RpcCallContext ctx) override { return fn_(std::move(ctx)); }

private:
    std::function<rt::Task<UnaryOutcome>(RpcCallContext)> fn_;
};

class FnStreaming final : public StreamingHandler {
public:
    explicit FnStreaming(std::function<rt::Task<StreamOutcome>(RpcCallContext, ResponseSink)> fn)
        : fn_(std::move(fn)) {}
    rt::Task<StreamOutcome> handle(RpcCallContext ctx, ResponseSink sink) override {
        return fn_(std::move(ctx), std::move(sink));
    }

private:
    std::function<rt::Task<StreamOutcome>(RpcCallContext, ResponseSink)> fn_;
};

class FnClientStream final : public ClientStreamHandler {
public:
    explicit FnClientStream(std::function<rt::Task<UnaryOutcome>(StreamCallContext, RequestStream)> fn)
        : fn_(std::move(fn)) {}
    rt::Task<UnaryOutcome> handle(StreamCallContext ctx, RequestStream requests) override {
        return fn_(std::move(ctx), std::move(requests));
    }

private:
    std::function<rt::Task<UnaryOutcome>(StreamCallContext, RequestStream)> fn_;
};

class FnDuplex final : public DuplexHandler {
public:
    explicit FnDuplex(std::function<rt::Task<StreamOutcome>(StreamCallContext, RequestStream, ResponseSink)> fn)
        : fn_(std::move(fn)) {}
    rt::Task<StreamOutcome> handle(StreamCallContext ctx, RequestStream requests, ResponseSink sink) override {
        return fn_(std::move(ctx), std::move(requests), std::move(sink));
    }

private:
    std::function<rt::Task<StreamOutcome>(StreamCallContext, RequestStream, ResponseSink)> fn_;
};

rt::Task<void> send_one(std::shared_ptr<Responder> responder, CallKey key, RpcResponse response) {
    co_await responder->send(key.sender_node_id, key.origin_hash, key.call_id, std::move(response));
}

RpcHeader continue_header() { return RpcHeader::text(kHeaderStreaming, kStreamingContinue); }

enum class CreditTake { Took, Closed, Expired };

rt::Task<CreditTake> take_credit(std::shared_ptr<ResponseCredit> credit, std::shared_ptr<rt::NodeClock> clock,
                                 std::chrono::nanoseconds wait) {
    const uint64_t deadline = rt::NodeClock::deadline_after(clock->monotonic_ns(), wait);
    auto take = credit->take();
    std::optional<bool> took = co_await connect::until_deadline<bool>(clock, deadline, std::move(take));
    if (!took) co_return CreditTake::Expired;
    co_return *took ? CreditTake::Took : CreditTake::Closed;
}

}  // namespace

std::shared_ptr<UnaryHandler> unary_handler(std::function<rt::Task<UnaryOutcome>(RpcCallContext)> fn) {
    return std::make_shared<FnUnary>(std::move(fn));
}
std::shared_ptr<StreamingHandler> streaming_handler(
    std::function<rt::Task<StreamOutcome>(RpcCallContext, ResponseSink)> fn) {
    return std::make_shared<FnStreaming>(std::move(fn));
}
std::shared_ptr<ClientStreamHandler> client_stream_handler(
    std::function<rt::Task<UnaryOutcome>(StreamCallContext, RequestStream)> fn) {
    return std::make_shared<FnClientStream>(std::move(fn));
}
std::shared_ptr<DuplexHandler> duplex_handler(
    std::function<rt::Task<StreamOutcome>(StreamCallContext, RequestStream, ResponseSink)> fn) {
    return std::make_shared<FnDuplex>(std::move(fn));
}

// ---- server ------------------------------------------------------------------------------------

RpcServer::RpcServer(Handler handler, std::shared_ptr<Responder> responder, RpcServerOptions options)
    : state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
    state_->responder = std::move(responder);
    state_->runtime = options.runtime;
    if (!state_->runtime) {
        if (auto current = rt::RuntimeHandle::current()) state_->runtime = *current;
    }
    state_->clock = options.clock ? std::move(options.clock) : rt::system_node_clock();
    state_->metrics = std::move(options.metrics);
    state_->max_in_flight = options.max_in_flight;
    state_->credit_wait = options.credit_wait;
}

void RpcServer::with_upload_granter(std::shared_ptr<UploadCreditGranter> granter) {
    state_->upload_granter = std::move(granter);
}

void RpcServer::set_metrics(std::shared_ptr<ServiceMetrics> metrics) { state_->metrics = std::move(metrics); }

size_t RpcServer::in_flight() const { return state_->in_flight.size(); }

size_t RpcServer::running_calls() const { return state_->running->load(std::memory_order_acquire); }

bool RpcServer::is_in_flight(const CallKey& key) const {
    std::lock_guard lock(state_->in_flight.mu);
    return state_->in_flight.map.contains(key);
}

size_t RpcServer::open_request_streams() const { return state_->request_streams.size(); }

void RpcServer::end_open_uploads() {
    State& s = *state_;
    std::vector<std::pair<CallKey, detail::RequestStreamEntry>> open;
    {
        std::lock_guard lock(s.request_streams.mu);
        for (auto& [key, entry] : s.request_streams.map) open.emplace_back(key, std::move(entry));
        s.request_streams.map.clear();
    }
    for (const auto& [key, entry] : open) {
        std::lock_guard lock(s.in_flight.mu);
        auto it = s.in_flight.map.find(key);
        if (it != s.in_flight.map.end() && it->second.get() == entry.owner) it->second->stop_by_service();
    }
    // The sending ends go here, outside the table locks: each handler's stream ends.
}

const std::shared_ptr<ServiceMetrics>& RpcServer::metrics() const noexcept { return state_->metrics; }

// ---- shared landing steps ----------------------------------------------------------------------

namespace detail {

rt::RuntimeHandle task_runtime(const ServerState& s) {
    if (s.runtime) return s.runtime;
    auto current = rt::RuntimeHandle::current();
    return current ? *current : rt::RuntimeHandle();
}

void spawn_call_task(const ServerState& s, rt::Task<void> task) {
    rt::RuntimeHandle runtime = task_runtime(s);
    if (!runtime) return;
    rt::spawn(runtime, std::move(task)).detach();
}

Registration register_call(ServerState& s, const CallKey& key, std::shared_ptr<RpcCancelSignal>& out) {
    std::lock_guard lock(s.in_flight.mu);
    if (s.in_flight.map.contains(key)) return Registration::Duplicate;
    if (s.in_flight.map.size() >= s.max_in_flight || s.running->load(std::memory_order_acquire) >= s.max_in_flight)
        return Registration::Full;
    s.running->fetch_add(1, std::memory_order_acq_rel);
    out = std::make_shared<RpcCancelSignal>();
    s.in_flight.map.insert_or_assign(key, out);
    return Registration::Registered;
}

std::string too_many_calls_text(const ServerState& s) {
    return fmt::format("too many calls in flight ({})", s.max_in_flight);
}

std::optional<RpcRequest> decode_request(const ServerState& s, const CallKey& key, const Bytes& body, bool stream_end) {
    auto request = RpcRequest::decode(body);
    if (!request) {
        refuse(s, key, RpcStatus::Kind::MalformedRequest, "malformed request: " + request.error().to_string(),
               stream_end);
        return std::nullopt;
    }
    return std::move(*request);
}

std::shared_ptr<RpcCancelSignal> admit_call(ServerState& s, const CallKey& key, bool stream_end) {
    std::shared_ptr<RpcCancelSignal> signal;
    switch (register_call(s, key, signal)) {
        case Registration::Duplicate:
            refuse(s, key, RpcStatus::Kind::Internal, "duplicate REQUEST for already-in-flight call_id", stream_end);
            return nullptr;
        case Registration::Full:
            refuse(s, key, RpcStatus::Kind::Internal, too_many_calls_text(s), stream_end);
            return nullptr;
        case Registration::Registered: break;
    }
    return signal;
}

RpcCallContext call_context(RpcRequest request, std::shared_ptr<RpcCancelSignal> signal, const CallKey& key) {
    RpcCallContext ctx;
    if (request.flags & FLAG_RPC_TRACE_CONTEXT) ctx.trace_context = extract_trace_context(request.headers);
    ctx.request = std::move(request);
    ctx.cancel = std::move(signal);
    ctx.caller_node_id = key.sender_node_id;
    ctx.caller_origin_hash = key.origin_hash;
    ctx.call_id = key.call_id;
    return ctx;
}

void finish_call(ServerState& s, const CallKey& key, const RpcCancelSignal* owner) {
    {
        std::lock_guard lock(s.in_flight.mu);
        auto it = s.in_flight.map.find(key);
        if (it != s.in_flight.map.end() && it->second.get() == owner) s.in_flight.map.erase(it);
    }
    std::shared_ptr<ResponseCredit> credit;
    {
        std::lock_guard lock(s.stream_credits.mu);
        auto it = s.stream_credits.map.find(key);
        if (it != s.stream_credits.map.end() && it->second.owner == owner) {
            credit = std::move(it->second.credit);
            s.stream_credits.map.erase(it);
        }
    }
    std::optional<rt::mpsc::Sender<Bytes>> stream;
    {
        std::lock_guard lock(s.request_streams.mu);
        auto it = s.request_streams.map.find(key);
        if (it != s.request_streams.map.end() && it->second.owner == owner) {
            stream.emplace(std::move(it->second.tx));
            s.request_streams.map.erase(it);
        }
    }
    // The sending end and the credit record are released here, outside the table locks.
}

void cancel_call(ServerState& s, const CallKey& key) {
    {
        std::lock_guard lock(s.in_flight.mu);
        auto it = s.in_flight.map.find(key);
        if (it != s.in_flight.map.end()) {
            std::shared_ptr<RpcCancelSignal> signal = std::move(it->second);
            s.in_flight.map.erase(it);
            signal->cancel();
        }
    }
    std::shared_ptr<ResponseCredit> credit;
    {
        std::lock_guard lock(s.stream_credits.mu);
        auto it = s.stream_credits.map.find(key);
        if (it != s.stream_credits.map.end()) {
            credit = std::move(it->second.credit);
            s.stream_credits.map.erase(it);
        }
    }
    // A pump waiting for credit is released: the call is over for the caller.
    if (credit) credit->close();
    (void)take_request_stream(s, key);
}

std::optional<rt::mpsc::Sender<Bytes>> take_request_stream(ServerState& s, const CallKey& key) {
    std::optional<rt::mpsc::Sender<Bytes>> stream;
    std::lock_guard lock(s.request_streams.mu);
    auto it = s.request_streams.map.find(key);
    if (it != s.request_streams.map.end()) {
        stream.emplace(std::move(it->second.tx));
        s.request_streams.map.erase(it);
    }
    return stream;
}

RpcResponse text_response(RpcStatus status, std::string_view body) {
    RpcResponse r;
    r.status = status;
    r.body = Bytes::copy_from(body);
    return r;
}

RpcResponse stream_end_response() {
    RpcResponse r;
    r.status = RpcStatus::Kind::Ok;
    r.headers.push_back(RpcHeader::text(kHeaderStreaming, kStreamingEnd));
    return r;
}

void refuse(const ServerState& s, const CallKey& key, RpcStatus status, std::string body, bool stream_end) {
    RpcResponse r = text_response(status, body);
    if (stream_end) r.headers.push_back(RpcHeader::text(kHeaderStreaming, kStreamingEnd));
    spawn_call_task(s, send_one(s.responder, key, std::move(r)));
}

RpcResponse within_wire_bounds(RpcResponse r) {
    auto bounds = r.check_bounds();
    if (bounds) return r;
    return text_response(RpcStatus::Kind::Internal, "response exceeds wire bounds: " + bounds.error().to_string());
}

rt::Task<bool> response_pump(rt::mpsc::Receiver<Bytes> rx, std::shared_ptr<Responder> responder,
                             std::shared_ptr<ResponseCredit> credit, std::shared_ptr<ServiceMetrics> metrics,
                             std::shared_ptr<rt::NodeClock> clock, std::chrono::nanoseconds credit_wait,
                             std::shared_ptr<RpcCancelSignal> signal, CallKey key, bool stop_on_cancel) {
    for (;;) {
        // A CANCEL from the caller ends a stopping pump at once: nothing more is sent, and the
        // handler's sink is closed behind it (its sends fail). A stop of the server's own (a deadline)
        // still drains what the handler queued.
        if (stop_on_cancel && signal->cancelled_by_peer()) co_return false;
        std::optional<Bytes> chunk;
        if (auto ready = rx.try_recv()) {
            chunk = std::move(*ready);
        } else if (ready.error().kind == rt::mpsc::TryRecvError::Kind::Disconnected) {
            co_return false;
        } else if (!stop_on_cancel || signal->is_cancelled()) {
            chunk = co_await rx.recv();
        } else {
            auto got = co_await until_cancelled<std::optional<Bytes>>(signal, rx.recv());
            if (!got) continue;  // cancelled while waiting: looked at again above
            chunk = std::move(*got);
        }
        if (!chunk) co_return false;
        if (stop_on_cancel && signal->cancelled_by_peer()) co_return false;
        if (chunk->size() > kMaxRpcBody) {
            // The caller's decoder would refuse it: it is dropped like a chunk that found no room.
            if (metrics) metrics->streaming_chunks_dropped_total.fetch_add(1);
            continue;
        }
        if (credit) {
            const CreditTake took = co_await take_credit(credit, clock, credit_wait);
            if (took == CreditTake::Closed) co_return false;
            if (took == CreditTake::Expired) {
                // The caller stopped granting: the call ends here and its handler is told to stop.
                credit->close();
                signal->cancel_locally();
                co_return true;
            }
        }
        if (metrics) metrics->streaming_chunks_emitted_total.fetch_add(1);
        RpcResponse r;
        r.status = RpcStatus::Kind::Ok;
        r.headers.push_back(continue_header());
        r.body = std::move(*chunk);
        co_await responder->send(key.sender_node_id, key.origin_hash, key.call_id, std::move(r));
    }
}

}  // namespace detail
}  // namespace qel::zere::rpc
