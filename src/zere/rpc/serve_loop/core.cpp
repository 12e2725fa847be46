#include "zere/rpc/serve_loop/core.hpp"

#include <utility>
#include <variant>

#include "base/le_bytes.hpp"
#include "zere/announce/attempt.hpp"
#include "zere/announce/state.hpp"
#include "zere/channel/config_registry.hpp"
#include "zere/channel/handler_table.hpp"
#include "zere/node/channel_name.hpp"
#include "zere/rpc/metrics.hpp"
#include "zere/rpc/serve_loop/closed.hpp"
#include "zere/rpc_wire/fragment.hpp"
#include "zere/rpc_wire/frame.hpp"
#include "zere/rpc_wire/headers.hpp"

namespace qel::zere::rpc::serve {

namespace {

constexpr uint8_t kKindRequest = 0x10;
// A REQUEST frame carries its envelope from byte 32 (head and channel hash before it).
constexpr size_t kRequestEnvelopeOffset = 32;

uint64_t le64_at(std::span<const uint8_t> b, size_t at) noexcept { return le::get<uint64_t>(b, at); }

// The receive path's end of the request queue: pushes without waiting.
class RequestForwarder final : public channel::ChannelFrameSink {
public:
    RequestForwarder(rt::mpsc::Sender<InboundFrame> tx, std::shared_ptr<RequestOverflow> overflow,
                     std::shared_ptr<ServiceMetrics> metrics)
        : tx_(std::move(tx)), overflow_(std::move(overflow)), metrics_(std::move(metrics)) {}
    void on_frame(const channel::ChannelFrame& f) override {
        // The frame's stream credit goes back when the loop takes it, not here: the sender then cannot
        // outrun the loop, and what it sends beyond the queue waits in the overflow.
        InboundFrame frame{f.event.buffer, f.event.from_node, f.sender_origin_hash, f.event.consumption};
        if (!overflow_->push(tx_, std::move(frame)))
            metrics_->request_queue_dropped_total.fetch_add(1, std::memory_order_relaxed);
    }

private:
    rt::mpsc::Sender<InboundFrame> tx_;
    std::shared_ptr<RequestOverflow> overflow_;
    std::shared_ptr<ServiceMetrics> metrics_;
};

void land(const ServedService& s, const InboundFrame& frame, std::optional<AdmittedCaller> admitted = std::nullopt) {
    std::lock_guard lock(*s.server_lock);
    RpcServer& server = *s.server;
    switch (s.landing) {
        case Landing::Unary: server.on_request(frame, std::move(admitted)); break;
        case Landing::ServerStreaming: server.on_streaming_request(frame); break;
        case Landing::ClientStreaming: server.on_client_stream_request(frame); break;
        case Landing::Duplex: server.on_duplex_request(frame); break;
    }
}

// A FRAGMENT is put together with the pieces before it, and a call's frame that comes while an earlier
// one is still being put together waits for it: the frames that go on now, in their call's order.
std::vector<InboundFrame> gather(const RequestLoop& loop, InboundFrame frame) {
    std::vector<InboundFrame> out;
    const auto bytes = frame.payload.span();
    if (!loop.reassembly) {
        if (!is_fragment(bytes)) out.push_back(std::move(frame));
        return out;
    }
    auto as_frames = [&](std::vector<Bytes> payloads) {
        out.reserve(payloads.size());
        for (Bytes& p : payloads) {
            InboundFrame f = frame;
            f.payload = std::move(p);
            out.push_back(std::move(f));
        }
    };
    if (is_fragment(bytes)) {
        as_frames(loop.reassembly->add(FragmentDirection::ToServer, frame.sender_node_id, frame.payload));
        return out;
    }
    if (bytes.size() < kFrameHeaderLen) {
        out.push_back(std::move(frame));
        return out;
    }
    const uint64_t origin = le64_at(bytes, 4);
    const uint64_t call = le64_at(bytes, 12);
    switch (static_cast<RpcFrameKind>(bytes[0])) {
        case RpcFrameKind::Request:
        case RpcFrameKind::RequestChunk: {
            Bytes payload = frame.payload;
            as_frames(loop.reassembly->pass(FragmentDirection::ToServer, frame.sender_node_id, origin, call,
                                            std::move(payload)));
            return out;
        }
        case RpcFrameKind::Cancel:
            // A call the caller gives up on leaves nothing half-gathered or held behind.
            loop.reassembly->discard_call(FragmentDirection::ToServer, frame.sender_node_id, origin, call);
            break;
        default: break;
    }
    out.push_back(std::move(frame));
    return out;
}

bool is_upload_shape(Landing l) noexcept { return l == Landing::ClientStreaming || l == Landing::Duplex; }

// One frame of a protected (unary) service.
rt::Task<void> org_frame(std::shared_ptr<RequestLoop> loop, InboundFrame frame) {
    const ServedService& s = *loop->served;
    std::shared_ptr<OrgAdmission> admission = loop->admission ? loop->admission->get() : nullptr;
    OrgGate gate{s.service, s.access.get(), s.metrics.get(), loop->peers.get(), admission.get(), s.recent_calls.get()};
    OrgGateOutcome outcome = check_org_admission(gate, frame);
    if (std::holds_alternative<OrgGateDrop>(outcome)) co_return;
    if (auto* deny = std::get_if<OrgGateDeny>(&outcome)) {
        if (loop->response_queue && loop->response_backlog) {
            auto request = admission_denied_request(*loop->sender, s.service, *deny);
            if (request)
                (void)co_await queue_response(*loop->response_queue, *loop->response_backlog, std::move(*request),
                                              s.metrics.get());
            co_return;
        }
        OrgGateDeny d = *deny;
        co_await send_admission_denied(loop->sender, s.service, d);
        co_return;
    }
    land(s, frame, std::move(std::get<OrgGateLand>(outcome).admitted));
}

}  // namespace

bool RequestOverflow::push(const rt::mpsc::Sender<InboundFrame>& queue, InboundFrame frame) {
    auto try_queue = [&](InboundFrame& f) -> std::optional<bool> {
        auto sent = queue.try_send(std::move(f));
        if (sent) return true;
        if (!sent.error().is_full()) return false;  // closed: the service is gone
        f = std::move(sent.error().value);
        return std::nullopt;
    };
    if (waiting() == 0)
        if (auto done = try_queue(frame)) return *done;
    std::lock_guard lock(mu_);
    // Room may have come since; the loop empties the queue before it takes from here, so a frame
    // goes into the queue only while nothing waits here.
    if (frames_.empty())
        if (auto done = try_queue(frame)) return *done;
    if (!frame.consumption || frames_.size() >= kRequestOverflowCapacity) return false;
    frames_.push_back(std::move(frame));
    waiting_.store(frames_.size(), std::memory_order_release);
    return true;
}

std::optional<InboundFrame> RequestOverflow::take(const rt::mpsc::Receiver<InboundFrame>& queue) {
    if (auto next = queue.try_recv()) return std::move(*next);
    if (waiting() == 0) return std::nullopt;
    std::lock_guard lock(mu_);
    // Under the mutex the forwarder cannot move a frame into the queue while frames wait here, nor
    // add one here unseen: a loop that finds both empty and then waits on the queue misses nothing.
    if (auto next = queue.try_recv()) return std::move(*next);
    if (frames_.empty()) return std::nullopt;
    InboundFrame f = std::move(frames_.front());
    frames_.pop_front();
    waiting_.store(frames_.size(), std::memory_order_release);
    return f;
}

rt::Task<void> LoopHold::pass() const {
    while (held_.load(std::memory_order_acquire)) {
        auto notified = notify_.notified();
        if (!held_.load(std::memory_order_acquire)) break;
        co_await notified.wait();
    }
}

// ---- handle -----------------------------------------------------------------------------------------

ServeHandle::ServeHandle(std::shared_ptr<RpcComponent> rpc, std::shared_ptr<ServedService> served,
                         rt::JoinHandle<void> request_loop, std::optional<rt::JoinHandle<void>> response_sender)
    : rpc_(std::move(rpc)),
      served_(std::move(served)),
      request_loop_(std::move(request_loop)),
      response_sender_(std::move(response_sender)),
      has_response_sender_(response_sender_.has_value()) {}

ServeHandle::ServeHandle(ServeHandle&& o) noexcept
    : rpc_(std::move(o.rpc_)),
      served_(std::move(o.served_)),
      request_loop_(std::move(o.request_loop_)),
      response_sender_(std::move(o.response_sender_)),
      has_response_sender_(o.has_response_sender_) {
    o.rpc_.reset();
}

ServeHandle& ServeHandle::operator=(ServeHandle&& o) noexcept {
    if (this != &o) {
        release();
        rpc_ = std::move(o.rpc_);
        served_ = std::move(o.served_);
        request_loop_ = std::move(o.request_loop_);
        response_sender_ = std::move(o.response_sender_);
        has_response_sender_ = o.has_response_sender_;
        o.rpc_.reset();
    }
    return *this;
}

void ServeHandle::release() {
    auto rpc = std::exchange(rpc_, nullptr);
    if (!rpc) return;
    unregister_service(*rpc, *served_, /*refuse_after=*/true);
    // Let go without cancelling: the loops wind down through their queues.
    if (request_loop_) request_loop_->detach();
    if (response_sender_) response_sender_->detach();
    request_loop_.reset();
    response_sender_.reset();
}

// ---- start-up pieces ---------------------------------------------------------------------------------

Result<uint64_t, ServeError> prepare_service_channels(const RpcNodeParts& parts, const std::string& service,
                                                      AnnouncementMode mode) {
    auto request_channel = channel::ChannelId::parse(request_channel_name(service));
    if (!request_channel) return std::unexpected(ServeError::invalid_service_name(request_channel.error().to_string()));
    if (mode == AnnouncementMode::Public && parts.announce)
        if (auto refusal = announce::service_announcement_refusal(*parts.announce, service))
            return std::unexpected(ServeError::announcement_too_large(std::move(*refusal)));
    if (parts.rpc->registry) {
        auto registered = register_service_channels(*parts.rpc->registry, service);
        if (!registered) return std::unexpected(registered.error());
    }
    return request_channel->hash();
}

std::shared_ptr<ServedService> new_served_service(const RpcNodeParts& parts, std::string service,
                                                  uint64_t request_channel_hash, Landing landing) {
    auto served = std::make_shared<ServedService>();
    served->metrics = service_metrics(parts, service);
    served->service = std::move(service);
    served->request_channel_hash = request_channel_hash;
    served->landing = landing;
    return served;
}

std::shared_ptr<RpcServer> make_server(const RpcNodeParts& parts, const ServedService& served,
                                       RpcServer::Handler handler, std::shared_ptr<Responder> sink,
                                       const ServeOptions& options) {
    RpcServerOptions server_options;
    server_options.runtime = parts.runtime;
    server_options.clock = parts.clock;
    server_options.metrics = served.metrics;
    server_options.max_in_flight = options.max_in_flight;
    return std::make_shared<RpcServer>(std::move(handler), std::move(sink), server_options);
}

std::shared_ptr<ServiceMetrics> service_metrics(const RpcNodeParts& parts, const std::string& service) {
    if (parts.rpc->metrics) return parts.rpc->metrics->entry(service);
    return std::make_shared<ServiceMetrics>();
}

Result<rt::mpsc::Receiver<InboundFrame>, ServeError> register_forwarder(const RpcNodeParts& parts,
                                                                        ServedService& served) {
    auto [tx, rx] = rt::mpsc::channel<InboundFrame>(kRequestQueueCapacity);
    auto forwarder = std::make_shared<RequestForwarder>(std::move(tx), served.overflow, served.metrics);
    // A name served before and closed: its refusing sink gives the channel back.
    ClosedServices::of(parts)->reopen(*parts.rpc->handlers, served.request_channel_hash);
    auto id = parts.rpc->handlers->register_handler(served.request_channel_hash, std::move(forwarder));
    if (!id) return std::unexpected(ServeError::already_serving(served.service));
    served.handler_id = *id;
    return std::move(rx);
}

void list_and_announce(const RpcNodeParts& parts, const ServedService& served, AnnouncementMode mode) {
    parts.rpc->served->insert(served.service, served.handler_id, mode);
    if (parts.announce) announce_rpc_services(*parts.announce, *parts.rpc->served);
}

void unregister_service(const RpcComponent& rpc, const ServedService& served, bool refuse_after) {
    // Dropping the forwarder drops the queue's only sender: the loop lands what is queued and ends.
    const bool was_registered = rpc.handlers->unregister(served.request_channel_hash, served.handler_id) != nullptr;
    (void)rpc.served->remove(served.service, served.handler_id);
    // Requests that still come are refused at once, not dropped.
    if (was_registered && refuse_after)
        if (auto closed = rpc.closed_services.load(std::memory_order_acquire))
            closed->close(*rpc.handlers, served.service, served.request_channel_hash);
}

// ---- request loop ------------------------------------------------------------------------------------

std::shared_ptr<RequestLoop> make_request_loop(const RpcNodeParts& parts, std::shared_ptr<ServedService> served,
                                               std::shared_ptr<ResponseSender> sender, std::shared_ptr<LoopHold> hold) {
    auto loop = std::make_shared<RequestLoop>();
    loop->tag = "qrpc:" + served->service;
    loop->served = std::move(served);
    loop->gate = GateNode::from_parts(parts);
    loop->peers = parts.peers;
    loop->sender = std::move(sender);
    loop->admission = parts.rpc->org_admission;
    loop->hold = std::move(hold);
    loop->reassembly = parts.rpc->reassembly;
    return loop;
}

rt::Task<void> request_loop_task(std::shared_ptr<RequestLoop> loop, rt::mpsc::Receiver<InboundFrame> queue) {
    const ServedService& s = *loop->served;
    const bool org = s.access && s.access->org_protected();
    for (;;) {
        if (loop->hold) co_await loop->hold->pass();
        if (loop->response_backlog && loop->response_backlog->full()) co_await loop->response_backlog->room();
        std::optional<InboundFrame> next = s.overflow->take(queue);
        if (!next) next = co_await queue.recv();
        // Closed (the service was let go): what still waits behind the queue lands too.
        if (!next) next = s.overflow->take(queue);
        if (!next) break;
        InboundFrame arrived = std::move(*next);
        arrived.consumption.reset();  // taken: its credit may go back to the sender
        for (InboundFrame& frame : gather(*loop, std::move(arrived))) {
            if (org) {
                co_await org_frame(loop, std::move(frame));
                continue;
            }
            CapabilityGateOutcome outcome =
                check_capability_auth(loop->gate, s.recent_calls.get(), frame, s.service, loop->tag, s.metrics.get());
            if (std::holds_alternative<GateNotForService>(outcome)) continue;
            if (auto* refused = std::get_if<GateRefused>(&outcome)) {
                s.metrics->capability_denied_total.fetch_add(1, std::memory_order_relaxed);
                GateRefused r = *refused;
                co_await send_capability_denied(loop->sender, s.service, r);
                continue;
            }
            InboundFrame passed = std::move(std::get<GatePass>(outcome).frame);
            const auto bytes = passed.payload.span();
            if (s.landing == Landing::Unary && !bytes.empty() && bytes[0] == kKindRequest &&
                bytes.size() < kRequestEnvelopeOffset)
                continue;  // a REQUEST without its envelope
            if (is_upload_shape(s.landing) &&
                !verify_upload_origin(*loop->peers, frame, s.metrics.get(), loop->gate.own_node_id,
                                      loop->sender->own_origin_hash()))
                continue;
            land(s, passed);
        }
    }
    // No frame can reach the service any more: an upload still open would wait for ever.
    if (is_upload_shape(s.landing)) {
        std::lock_guard lock(*s.server_lock);
        s.server->end_open_uploads();
    }
}

bool verify_upload_origin(const peers::PeersComponent& peers, const InboundFrame& frame, ServiceMetrics* metrics,
                          uint64_t own_node_id, uint64_t own_origin) {
    const auto bytes = frame.payload.span();
    if (bytes.size() < kRequestEnvelopeOffset || bytes[0] != kKindRequest) return true;
    auto request = RpcRequest::decode(frame.payload.slice(kRequestEnvelopeOffset));
    if (!request) return true;  // the landing refuses it itself
    const RpcHeader* window = find_header_ignore_case(request->headers, kHeaderRequestWindowInitial);
    if (!window || !parse_u32_header_value(window->value)) return true;
    // A metered call: its credit goes to the origin it claims, which must be its delivering peer's.
    bool ok = false;
    if (frame.sender_node_id != 0) {
        auto origin = own_node_id != 0 && frame.sender_node_id == own_node_id
                          ? std::optional<uint64_t>(own_origin)
                          : peer_origin_hash(peers, frame.sender_node_id);
        if (origin) ok = *origin == frame.sender_origin_hash && *origin == le64_at(bytes, 4);
    }
    if (!ok && metrics) metrics->credit_origin_rejected_total.fetch_add(1, std::memory_order_relaxed);
    return ok;
}

}  // namespace qel::zere::rpc::serve
