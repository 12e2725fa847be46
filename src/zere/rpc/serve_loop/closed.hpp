#pragma once
// The services this node served and no longer serves: a request that still arrives for one is answered
// at once ("the peer does not serve `<service>`", status Internal) instead of being dropped, so the
// caller learns it in a round trip rather than at its deadline. A caller keeps its reply-channel
// subscription after the service closed, so its next call goes out as before and nothing else would
// ever tell it.
//
// When a served service is unregistered, a small sink takes its request channel's place in the node's
// handler table; serving the name again takes the sink out first. The sink answers only whole REQUEST
// frames of callers with a bound identity (the handler table hands it no other), at most
// kClosedAnswersInFlight at once (more are dropped: the caller then waits for its deadline as before).
// The table holds one entry per service name this node ever served and closed, at most
// kMaxClosedServices (the oldest goes; its requests are then dropped again).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "runtime/runtime.hpp"

namespace qel::zere::channel {
class ChannelHandlerTable;
}

namespace qel::zere::rpc {

class ResponseSender;
struct RpcNodeParts;

namespace serve {

inline constexpr int kClosedAnswersInFlight = 32;
inline constexpr size_t kMaxClosedServices = 1024;

class ClosedServices {
public:
    ClosedServices(std::shared_ptr<ResponseSender> sender, rt::RuntimeHandle runtime)
        : sender_(std::move(sender)), runtime_(std::move(runtime)) {}

    // The node's table, made on the first call (from the parts of the first service served).
    static std::shared_ptr<ClosedServices> of(const RpcNodeParts& parts);

    // `service` was unregistered from `handlers`: its request channel gets the answering sink (unless
    // something registered the channel again meanwhile).
    void close(channel::ChannelHandlerTable& handlers, const std::string& service, uint64_t request_hash);
    // `request_hash` is about to be served again: the sink goes.
    void reopen(channel::ChannelHandlerTable& handlers, uint64_t request_hash);

    // Whether the sink of a closed service holds `request_hash`.
    bool holds(uint64_t request_hash) const {
        std::lock_guard lock(mu_);
        return closed_.contains(request_hash);
    }
    uint64_t answered() const noexcept { return answered_->load(std::memory_order_relaxed); }

private:
    struct Entry {
        uint64_t handler_id = 0;
        uint64_t closed_seq = 0;
    };
    std::shared_ptr<ResponseSender> sender_;
    rt::RuntimeHandle runtime_;
    std::shared_ptr<std::atomic<int>> in_flight_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<uint64_t>> answered_ = std::make_shared<std::atomic<uint64_t>>(0);
    mutable std::mutex mu_;
    std::unordered_map<uint64_t, Entry> closed_;
    uint64_t seq_ = 0;
};

}  // namespace serve
}  // namespace qel::zere::rpc
