#include "zere/rpc/serve_loop/closed.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "zere/channel/handler_table.hpp"
#include "zere/rpc/node_parts.hpp"
#include "zere/rpc/server/gate.hpp"
#include "zere/rpc/server/response_send.hpp"
#include "zere/rpc_wire/frame.hpp"

namespace qel::zere::rpc::serve {

namespace {

rt::Task<void> answer_closed(std::shared_ptr<ResponseSender> sender, std::string service, GateRefused caller,
                             std::shared_ptr<std::atomic<int>> in_flight) {
    RpcResponse response;
    response.status = RpcStatus::Kind::Internal;
    response.body = Bytes::copy_from(fmt::format("the peer does not serve `{}`", service));
    Bytes frame(build_response_frame_unhashed(sender->own_origin_hash(), caller.call_id, response));
    const uint64_t origin = sender->peer_origin_hash(caller.sender_node_id).value_or(caller.sender_origin_hash);
    auto request = reply_request(service, caller.sender_node_id, origin, std::move(frame), /*direct_only=*/true);
    if (request) {
        auto sent = co_await sender->send_response(std::move(*request));
        (void)sent;
    }
    in_flight->fetch_sub(1, std::memory_order_acq_rel);
}

class ClosedServiceSink final : public channel::ChannelFrameSink {
public:
    ClosedServiceSink(std::string service, std::weak_ptr<ResponseSender> sender, rt::RuntimeHandle runtime,
                      std::shared_ptr<std::atomic<int>> in_flight, std::shared_ptr<std::atomic<uint64_t>> answered)
        : service_(std::move(service)),
          sender_(std::move(sender)),
          runtime_(std::move(runtime)),
          in_flight_(std::move(in_flight)),
          answered_(std::move(answered)) {}

    void on_frame(const channel::ChannelFrame& f) override {
        const InboundFrame frame{f.event.buffer, f.event.from_node, f.sender_origin_hash, {}};
        auto header = check_request_frame_header(frame, service_, nullptr);
        if (!header || header->kind != static_cast<uint8_t>(RpcFrameKind::Request) || frame.sender_node_id == 0) return;
        if (in_flight_->fetch_add(1, std::memory_order_acq_rel) >= kClosedAnswersInFlight) {
            in_flight_->fetch_sub(1, std::memory_order_acq_rel);
            return;
        }
        auto sender = sender_.lock();
        if (!sender) {  // the node's RPC side is gone
            in_flight_->fetch_sub(1, std::memory_order_acq_rel);
            return;
        }
        answered_->fetch_add(1, std::memory_order_relaxed);
        rt::spawn(runtime_, answer_closed(std::move(sender), service_,
                                          GateRefused{frame.sender_origin_hash, header->call_id, frame.sender_node_id},
                                          in_flight_))
            .detach();
    }

private:
    std::string service_;
    // Weak: the sink lives in the node's handler table, and the sender holds the node's parts (its
    // peers, its transport) that lead back to that table. ClosedServices holds it while the node does.
    std::weak_ptr<ResponseSender> sender_;
    rt::RuntimeHandle runtime_;
    std::shared_ptr<std::atomic<int>> in_flight_;
    std::shared_ptr<std::atomic<uint64_t>> answered_;
};

}  // namespace

std::shared_ptr<ClosedServices> ClosedServices::of(const RpcNodeParts& parts) {
    auto& cell = parts.rpc->closed_services;
    if (auto existing = cell.load(std::memory_order_acquire)) return existing;
    auto made = std::make_shared<ClosedServices>(node_response_sender(parts), parts.runtime);
    std::shared_ptr<ClosedServices> expected;
    if (cell.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
    return expected;
}

void ClosedServices::close(channel::ChannelHandlerTable& handlers, const std::string& service, uint64_t request_hash) {
    auto sink = std::make_shared<ClosedServiceSink>(service, sender_, runtime_, in_flight_, answered_);
    std::lock_guard lock(mu_);
    if (closed_.contains(request_hash)) return;
    auto id = handlers.register_handler(request_hash, std::move(sink));
    if (!id) return;  // served again meanwhile
    if (closed_.size() >= kMaxClosedServices) {
        auto oldest = std::min_element(closed_.begin(), closed_.end(), [](const auto& a, const auto& b) {
            return a.second.closed_seq < b.second.closed_seq;
        });
        (void)handlers.remove(oldest->first, oldest->second.handler_id);
        closed_.erase(oldest);
    }
    closed_.emplace(request_hash, Entry{*id, ++seq_});
}

void ClosedServices::reopen(channel::ChannelHandlerTable& handlers, uint64_t request_hash) {
    std::lock_guard lock(mu_);
    auto it = closed_.find(request_hash);
    if (it == closed_.end()) return;
    (void)handlers.remove(request_hash, it->second.handler_id);
    closed_.erase(it);
}

}  // namespace qel::zere::rpc::serve
