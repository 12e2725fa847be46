#include "zere/rpc/serve/serve_loop.hpp"

#include <variant>

#include "zere/announce/state.hpp"
#include "zere/channel/config_registry.hpp"
#include "zere/channel/handler_table.hpp"
#include "zere/channel/name.hpp"
#include "zere/identity/node_id.hpp"
#include "zere/rpc/metrics.hpp"
#include "zere/rpc/server/gate.hpp"
#include "zere/rpc/wire/frame.hpp"
#include "zere/rpc/wire/headers.hpp"

namespace qel::zere::rpc::serve {

// g++ 12 reports Asio's coroutine frame allocator as mismatched new/delete (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

constexpr uint8_t kKindRequest = 0x10;

uint64_t le64_at(std::span<const uint8_t> b, size_t at) noexcept {
    uint64_t v = 0;
    for (size_t i = 8; i-- > 0;) v = (v << 8) | b[at + i];
    return v;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The receive path's end of the frame queue: pushes without waiting.
class QueueFrameSink final : public channel::ChannelFrameSink {
public:
    QueueFrameSink(rt::mpsc::Sender<InboundFrame> tx, std::shared_ptr<std::atomic<uint64_t>> dropped)
        : tx_(std::move(tx)), dropped_(std::move(dropped)) {}
    void on_frame(const channel::ChannelFrame& f) override {
        InboundFrame frame{f.event.buffer, f.event.from_node, f.sender_origin_hash};
        if (!tx_.try_send(std::move(frame))) dropped_->fetch_add(1, std::memory_order_relaxed);
    }

private:
    rt::mpsc::Sender<InboundFrame> tx_;
    std::shared_ptr<std::atomic<uint64_t>> dropped_;
};

enum class Shape : uint8_t { Unary, ServerStreaming, ClientStreaming, Duplex };

Shape shape_of(const RpcServer::Handler& h) noexcept { return static_cast<Shape>(h.index()); }

// What the dispatch task holds.
struct DispatchState {
    std::shared_ptr<ServedService> served;
    std::string tag;  // "qrpc:<service>"
    Shape shape = Shape::Unary;
    GateNode gate;
    std::shared_ptr<peers::PeersComponent> peers;
    std::shared_ptr<ResponseSender> sender;
    std::shared_ptr<node::Slot<OrgAdmission>> admission;
};

void land(const DispatchState& st, const InboundFrame& frame, std::optional<AdmittedCaller> admitted = std::nullopt) {
    std::lock_guard lock(*st.served->server_lock);
    RpcServer& server = *st.served->server;
    switch (st.shape) {
        case Shape::Unary: server.on_request(frame, std::move(admitted)); break;
        case Shape::ServerStreaming: server.on_streaming_request(frame); break;
        case Shape::ClientStreaming: server.on_client_stream_request(frame); break;
        case Shape::Duplex: server.on_duplex_request(frame); break;
    }
}

// One frame of an organisation-protected (unary) service.
rt::Task<void> dispatch_org_frame(std::shared_ptr<DispatchState> st, InboundFrame frame) {
    const ServedService& s = *st->served;
    auto header = check_request_frame_header(frame, s.service, s.metrics.get());
    if (!header) co_return;
    if (header->kind != kKindRequest) {
        land(*st, frame);
        co_return;
    }
    if (frame.payload.size() < 32) co_return;
    AdmissionDecision decision = AdmissionBucket::Unavailable;  // no admission layer: nobody is admitted
    if (frame.sender_node_id == 0) {
        decision = AdmissionBucket::Denied;  // an unresolved sender is never admitted
    } else if (auto admission = st->admission->get()) {
        decision = admission->admit(AdmissionRequest{frame, s.service, *s.access});
    }
    if (const auto* bucket = std::get_if<AdmissionBucket>(&decision)) {
        co_await send_admission_denied(st->sender, s.service, frame.sender_node_id, header->call_id, header->origin_hash,
                                       *bucket);
        co_return;
    }
    // Admitted: its responses go straight back to the node that delivered it.
    if (auto origin = peer_origin_hash(*st->peers, frame.sender_node_id); origin && *origin == header->origin_hash)
        s.recent_calls->record(CallKey{frame.sender_node_id, header->origin_hash, header->call_id}, frame.sender_node_id);
    land(*st, frame, std::get<AdmittedCaller>(decision));
}

rt::Task<void> dispatch_loop(std::shared_ptr<DispatchState> st, rt::mpsc::Receiver<InboundFrame> rx) {
    const ServedService& s = *st->served;
    for (;;) {
        std::optional<InboundFrame> next = co_await rx.recv();
        if (!next) co_return;
        InboundFrame frame = std::move(*next);
        if (s.access && s.access->org_protected()) {
            co_await dispatch_org_frame(st, std::move(frame));
            continue;
        }
        CapabilityGateOutcome outcome =
            check_capability_auth(st->gate, s.recent_calls.get(), frame, s.service, st->tag, s.metrics.get());
        if (std::holds_alternative<GateNotForService>(outcome)) continue;
        if (auto* refused = std::get_if<GateRefused>(&outcome)) {
            if (s.metrics) s.metrics->capability_denied_total.fetch_add(1, std::memory_order_relaxed);
            GateRefused r = *refused;
            co_await send_capability_denied(st->sender, s.service, r);
            continue;
        }
        InboundFrame passed = std::move(std::get<GatePass>(outcome).frame);
        if ((st->shape == Shape::ClientStreaming || st->shape == Shape::Duplex) &&
            !check_upload_window_origin(*st->peers, frame, s.metrics.get()))
            continue;
        land(*st, passed);
    }
}

}  // namespace

// ---- handle -------------------------------------------------------------------------------------

RpcServiceHandle::RpcServiceHandle(std::shared_ptr<RpcComponent> rpc, std::shared_ptr<ServedService> served,
                                   rt::JoinHandle<void> dispatch)
    : rpc_(std::move(rpc)), served_(std::move(served)), dispatch_(std::move(dispatch)) {}

RpcServiceHandle::RpcServiceHandle(RpcServiceHandle&& o) noexcept
    : rpc_(std::move(o.rpc_)), served_(std::move(o.served_)), dispatch_(std::move(o.dispatch_)) {
    o.rpc_.reset();
}

RpcServiceHandle& RpcServiceHandle::operator=(RpcServiceHandle&& o) noexcept {
    if (this != &o) {
        release();
        rpc_ = std::move(o.rpc_);
        served_ = std::move(o.served_);
        dispatch_ = std::move(o.dispatch_);
        o.rpc_.reset();
    }
    return *this;
}

void RpcServiceHandle::release() {
    auto rpc = std::exchange(rpc_, nullptr);
    if (!rpc) return;
    // Dropping the frame handler drops the queue's only sender: the dispatch task lands what is queued
    // and ends.
    (void)rpc->handlers->unregister(served_->request_channel_hash, served_->handler_id);
    (void)rpc->served->remove(served_->service, served_->handler_id);
    dispatch_.reset();  // detached, never stopped
}

// ---- serve --------------------------------------------------------------------------------------

Result<RpcServiceHandle, ServeError> serve_service(const RpcNodeParts& parts, std::string service,
                                                   RpcServer::Handler handler, ServeOptions options) {
    // 1-2. The request channel and its hash.
    auto request_channel = channel::ChannelId::parse(request_channel_name(service));
    if (!request_channel) return std::unexpected(ServeError::invalid_service_name(request_channel.error().to_string()));
    const uint64_t request_hash = request_channel->hash();
    const RpcComponent& rpc = *parts.rpc;

    // 3. The channel configurations, when the node keeps a registry.
    if (rpc.registry) {
        auto registered = register_service_channels(*rpc.registry, service);
        if (!registered) return std::unexpected(registered.error());
    }

    const Shape shape = shape_of(handler);
    if (shape != Shape::Unary) options.access = PublicAccess{};
    const bool org = !std::holds_alternative<PublicAccess>(options.access);

    // 4-8. Queue, recent calls, respond step, metrics, server.
    auto served = std::make_shared<ServedService>();
    served->service = service;
    served->request_channel_hash = request_hash;
    served->metrics = rpc.metrics ? rpc.metrics->entry(service) : nullptr;
    auto sender = options.sender ? options.sender : node_response_sender(parts);
    const bool single_response = shape == Shape::Unary || shape == Shape::ClientStreaming;
    auto responder = std::make_shared<LoopResponder>(service, served->recent_calls, sender, org, single_response);
    RpcServerOptions server_options;
    server_options.runtime = parts.runtime;
    server_options.clock = parts.clock;
    server_options.metrics = served->metrics;
    server_options.max_in_flight = options.max_in_flight;
    served->server = std::make_shared<RpcServer>(std::move(handler), responder, server_options);
    if (shape == Shape::ClientStreaming || shape == Shape::Duplex) {
        const char* label = shape == Shape::Duplex ? "serve_rpc_duplex" : "serve_rpc_client_stream";
        served->server->with_upload_granter(start_upload_credit_granter(parts.runtime, sender, service, label));
    }
    auto [tx, rx] = rt::mpsc::channel<InboundFrame>(kFrameQueueCapacity);

    // 9. The frame handler; a second serve of the same name stops here.
    auto sink = std::make_shared<QueueFrameSink>(std::move(tx), served->queue_dropped);
    auto id = rpc.handlers->register_handler(request_hash, std::move(sink));
    if (!id) return std::unexpected(ServeError::already_serving(service));
    served->handler_id = *id;

    // 10-11. Listed and self-announced.
    rpc.served->insert(service, *id, announcement_mode_of(options.access));
    if (parts.announce) announce_rpc_services(*parts.announce, *rpc.served);

    // The access record; a refused one undoes the two registrations.
    auto access = build_service_access(*id, service, options.access);
    if (!access) {
        (void)rpc.handlers->unregister(request_hash, *id);
        (void)rpc.served->remove(service, *id);
        return std::unexpected(access.error());
    }
    served->access = std::make_shared<const ServiceAccess>(std::move(*access));

    // 12. The dispatch task.
    auto st = std::make_shared<DispatchState>();
    st->served = served;
    st->tag = "qrpc:" + service;
    st->shape = shape;
    st->gate = GateNode::from_parts(parts);
    st->peers = parts.peers;
    st->sender = sender;
    st->admission = rpc.org_admission;
    auto task = rt::spawn(parts.runtime, dispatch_loop(std::move(st), std::move(rx)));
    return RpcServiceHandle(parts.rpc, std::move(served), std::move(task));
}

Result<RpcServiceHandle, ServeError> serve_rpc_duplex(const RpcNodeParts& parts, std::string service,
                                                      std::shared_ptr<DuplexHandler> handler) {
    return serve_service(parts, std::move(service), RpcServer::Handler(std::move(handler)));
}

// ---- respond ------------------------------------------------------------------------------------

bool is_terminal_response(const RpcResponse& response) noexcept {
    if (!response.status.is_ok()) return true;
    for (const auto& h : response.headers) {
        if (!ascii_iequals(h.name, kHeaderStreaming)) continue;
        const std::string_view v(reinterpret_cast<const char*>(h.value.data()), h.value.size());
        if (v == kStreamingEnd) return true;
    }
    return false;
}

LoopResponder::LoopResponder(std::string service, std::shared_ptr<RecentCallTable> recent_calls,
                             std::shared_ptr<ResponseSender> sender, bool direct_only, bool single_response)
    : service_(std::move(service)), recent_calls_(std::move(recent_calls)), sender_(std::move(sender)),
      direct_only_(direct_only), single_response_(single_response) {}

rt::Task<void> LoopResponder::send(uint64_t sender_node_id, uint64_t origin_hash, uint64_t call_id,
                                   RpcResponse response) {
    const CallKey key{sender_node_id, origin_hash, call_id};
    std::optional<uint64_t> route = recent_calls_->lookup(key);
    if (single_response_ || is_terminal_response(response)) recent_calls_->remove(key);
    auto frame = build_response_frame_unhashed(sender_->own_origin_hash(), call_id, response);
    auto request = reply_request(service_, route, origin_hash, Bytes(std::move(frame)), direct_only_);
    if (!request) co_return;  // the reply channel name is refused: nothing to send
    auto sent = co_await sender_->send_response(std::move(*request));
    (void)sent;  // best effort
}

// ---- checks -------------------------------------------------------------------------------------

bool check_upload_window_origin(const peers::PeersComponent& peers, const InboundFrame& frame, ServiceMetrics* metrics) {
    const auto bytes = frame.payload.span();
    if (bytes.size() < 32 || bytes[0] != kKindRequest) return true;
    auto request = RpcRequest::decode(frame.payload.slice(32));
    if (!request) return true;  // the server refuses it itself
    const RpcHeader* window = find_header_ignore_case(request->headers, kHeaderRequestWindowInitial);
    if (!window || !parse_u32_header_value(window->value)) return true;
    // A metered call: its credit goes to the origin it claims, which must be its delivering peer's.
    bool ok = false;
    if (frame.sender_node_id != 0) {
        if (auto origin = peer_origin_hash(peers, frame.sender_node_id))
            ok = *origin == frame.sender_origin_hash && *origin == le64_at(bytes, 4);
    }
    if (!ok && metrics) metrics->credit_origin_rejected_total.fetch_add(1, std::memory_order_relaxed);
    return ok;
}

rt::Task<void> send_admission_denied(std::shared_ptr<ResponseSender> sender, std::string service,
                                     uint64_t caller_node_id, uint64_t call_id, uint64_t frame_origin,
                                     AdmissionBucket bucket) {
    RpcResponse response;
    response.status = RpcStatus::from_wire(9);
    const uint8_t byte = static_cast<uint8_t>(bucket);
    response.body = Bytes::copy_from(std::span<const uint8_t>(&byte, 1));
    const uint64_t origin = sender->peer_origin_hash(caller_node_id).value_or(frame_origin);
    auto frame = build_response_frame_unhashed(sender->own_origin_hash(), call_id, response);
    auto request = reply_request(service, caller_node_id, origin, Bytes(std::move(frame)), true);
    if (!request) co_return;
    auto sent = co_await sender->send_response(std::move(*request));
    (void)sent;
}

}  // namespace qel::zere::rpc::serve
