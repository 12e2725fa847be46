#include "zere/rpc/serve_loop/sinks.hpp"

#include <string_view>
#include <utility>

#include "zere/channel/publish.hpp"
#include "zere/rpc/metrics.hpp"
#include "zere/rpc_wire/frame.hpp"
#include "zere/rpc_wire/headers.hpp"

namespace qel::zere::rpc::serve {

namespace {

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

// The RESPONSE frame without its channel hash: head (kind 0x11, this node's origin, the call id), then
// the envelope; the buffer has room for the hash that goes in when it is sent. A body that goes in
// pieces is kept apart (the request's `frame_tail`), to be cut into its pieces where it lies.
FrameParts response_frame(uint64_t own_origin_hash, uint64_t call_id, const RpcResponse& response) {
    return response_frame_parts_unhashed(own_origin_hash, call_id, response);
}

}  // namespace

bool is_terminal_response(const RpcResponse& response) noexcept {
    if (!response.status.is_ok()) return true;
    for (const auto& h : response.headers) {
        if (!ascii_iequals(h.name, kHeaderStreaming)) continue;
        const std::string_view v(reinterpret_cast<const char*>(h.value.data()), h.value.size());
        if (v == kStreamingEnd) return true;
    }
    return false;
}

// ---- reply channels ------------------------------------------------------------------------------

std::optional<ReplyChannelCache::Entry> ReplyChannelCache::get_or_build(std::string_view service,
                                                                        uint64_t origin_hash) {
    {
        std::lock_guard lock(mu_);
        if (const Entry* hit = lru_.get(origin_hash)) return *hit;
    }
    auto name = channel::ChannelName::make(reply_channel_text(service, origin_hash));
    if (!name) return std::nullopt;
    Entry entry{std::move(*name), 0};
    entry.hash = channel::channel_hash(entry.name);
    std::lock_guard lock(mu_);
    lru_.put(origin_hash, entry);
    return entry;
}

size_t ReplyChannelCache::size() const {
    std::lock_guard lock(mu_);
    return lru_.size();
}

// ---- unary ---------------------------------------------------------------------------------------

void ResponseBacklog::taken() {
    const size_t before = pending_.fetch_sub(1, std::memory_order_acq_rel);
    if (before >= capacity_ && before - 1 < capacity_) room_.notify_all();
}

rt::Task<void> ResponseBacklog::room() const {
    while (full()) {
        // Registered before the check: a take that brings the backlog under capacity after it wakes us.
        auto notified = room_.notified();
        if (!full()) break;
        co_await notified.wait();
    }
}

rt::Task<bool> queue_response(const ResponseQueueSender& queue, ResponseBacklog& backlog, ResponseSendRequest entry,
                              ServiceMetrics* metrics) {
    backlog.add();
    auto queued = queue.try_send(std::move(entry));
    if (queued) co_return true;
    if (queued.error().is_full()) {
        auto sent = co_await queue.send(std::move(queued.error().value));
        if (sent) co_return true;
    }
    backlog.taken();  // closed: the service is gone and nobody takes the queue any more
    if (metrics) metrics->response_queue_dropped_total.fetch_add(1, std::memory_order_relaxed);
    co_return false;
}

UnaryResponseSink::UnaryResponseSink(std::string service, std::shared_ptr<RecentCallTable> routes,
                                     std::shared_ptr<ReplyChannelCache> reply_channels, ResponseQueueSender queue,
                                     uint64_t own_origin_hash, std::shared_ptr<ServiceMetrics> metrics,
                                     std::shared_ptr<ResponseBacklog> backlog)
    : service_(std::move(service)),
      routes_(std::move(routes)),
      reply_channels_(std::move(reply_channels)),
      queue_(std::move(queue)),
      own_origin_hash_(own_origin_hash),
      metrics_(std::move(metrics)),
      backlog_(std::move(backlog)) {}

rt::Task<void> UnaryResponseSink::send(uint64_t sender_node_id, uint64_t origin_hash, uint64_t call_id,
                                       RpcResponse response) {
    const CallKey key{sender_node_id, origin_hash, call_id};
    const std::optional<uint64_t> route = routes_->lookup(key);
    // The route is used once: whatever happens to this response, the call is over.
    routes_->remove(key);
    auto channel = reply_channels_->get_or_build(service_, origin_hash);
    if (!channel) co_return;
    FrameParts frame = response_frame(own_origin_hash_, call_id, response);
    ResponseSendRequest entry{route,
                              std::move(channel->name),
                              std::move(frame.head),
                              origin_hash,
                              channel->hash,
                              channel::publish_stream_id(channel->hash),
                              false,
                              std::move(frame.tail)};
    // The call keeps its place under the in-flight bound while it waits for room.
    (void)co_await queue_response(queue_, *backlog_, std::move(entry), metrics_.get());
}

rt::Task<void> response_sender_task(ResponseQueueReceiver queue, std::shared_ptr<ResponseSender> sender,
                                    bool protected_service, std::shared_ptr<ResponseBacklog> backlog) {
    for (;;) {
        std::optional<ResponseSendRequest> next = co_await queue.recv();
        if (!next) co_return;
        if (backlog) backlog->taken();
        next->direct_only = next->direct_only || protected_service;
        auto sent = co_await sender->send_response(std::move(*next));
        (void)sent;  // best effort: the next entry goes regardless
    }
}

// ---- streaming -----------------------------------------------------------------------------------

StreamResponseSink::StreamResponseSink(std::string service, std::shared_ptr<RecentCallTable> routes,
                                       std::shared_ptr<ResponseSender> sender, Variant variant, RouteRemoval removal,
                                       bool direct_only, rt::RuntimeHandle runtime)
    : service_(std::move(service)),
      routes_(std::move(routes)),
      sender_(std::move(sender)),
      variant_(variant),
      removal_(removal),
      direct_only_(direct_only),
      runtime_(std::move(runtime)) {}

rt::Task<void> StreamResponseSink::send(uint64_t sender_node_id, uint64_t origin_hash, uint64_t call_id,
                                        RpcResponse response) {
    const CallKey key{sender_node_id, origin_hash, call_id};
    std::optional<uint64_t> route = routes_->lookup(key);
    const bool remove = removal_ == RouteRemoval::Always || is_terminal_response(response);
    if (variant_ == Variant::Detached) {
        // Started before the route goes; the engine does not wait for the send.
        rt::RuntimeHandle where = runtime_;
        if (!where) where = rt::RuntimeHandle::current().value_or(rt::RuntimeHandle{});
        if (where)
            (void)rt::spawn(where, reply_send_task(sender_, service_, route, origin_hash, call_id, std::move(response),
                                                   direct_only_, reply_channels_));
        routes_->remove(key);
        co_return;
    }
    if (remove) routes_->remove(key);
    co_await reply_send_task(sender_, service_, route, origin_hash, call_id, std::move(response), direct_only_,
                             reply_channels_);
}

rt::Task<void> reply_send_task(std::shared_ptr<ResponseSender> sender, std::string service,
                               std::optional<uint64_t> route, uint64_t caller_origin, uint64_t call_id,
                               RpcResponse response, bool direct_only, std::shared_ptr<ReplyChannelCache> channels) {
    FrameParts frame = response_frame(sender->own_origin_hash(), call_id, response);
    std::optional<ResponseSendRequest> request;
    if (channels) {
        if (auto channel = channels->get_or_build(service, caller_origin))
            request.emplace(ResponseSendRequest{route, std::move(channel->name), std::move(frame.head), caller_origin,
                                                channel->hash, channel::publish_stream_id(channel->hash), direct_only});
    } else {
        request = reply_request(service, route, caller_origin, std::move(frame.head), direct_only);
    }
    if (!request) co_return;  // the reply channel name is refused: nothing to send
    request->frame_tail = std::move(frame.tail);
    auto sent = co_await sender->send_response(std::move(*request));
    (void)sent;  // best effort: no retry
}

}  // namespace qel::zere::rpc::serve
