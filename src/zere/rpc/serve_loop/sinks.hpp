#pragma once
// How a serve loop's responses leave the node. The engine hands every response of a call (chunks, the
// terminal response, its own refusals) to the serve loop's Responder with the call key; each variant
// below addresses it by the caller-route cache and sends it on the caller's reply channel
// "<service>.replies.<origin, 16 lower-case hex digits>", with this node's origin in the frame head.
//
//   UnaryResponseSink    the unary pipeline. Reply channels are cached by caller origin (4096, least
//                        recently used out); the finished frame is pushed into the service's response
//                        queue (1024), waiting for room when it is full (closed: dropped and counted
//                        in response_queue_dropped_total); the call's route is removed after every
//                        response. The response sender task takes the queue one entry at a time.
//                        A full queue is back-pressure, not loss: the call waiting for room keeps its
//                        place under the server's in-flight bound, and the request loop lands nothing
//                        new while the backlog (queued plus waiting) is at the queue's capacity, so the
//                        callers' request credit stops them. An answer is never dropped because the
//                        response sender waits for credit on some caller's reply stream.
//   StreamResponseSink   the streaming loops, one reply send task per response:
//                        awaited   the engine runs the task to its end before the call's next response
//                                  (server-streaming, duplex); the route goes with the terminal response;
//                        detached  the task is started and left to run (client-streaming); the route
//                                  goes at once, a client-streaming call having one response.
//                        The engine path (serve_service) uses the awaited form for every call shape,
//                        removing the route with every response of a single-response shape.
//                        Reply channels are cached by caller origin as in the unary pipeline.
// A protected service's responses are sent direct-only: straight to a known caller node, or nowhere.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/lru.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "zere/node/channel_name.hpp"
#include "zere/rpc/server/recent_calls.hpp"
#include "zere/rpc/server/responder.hpp"
#include "zere/rpc/server/response_send.hpp"

namespace qel::zere::rpc {
struct ServiceMetrics;
}

namespace qel::zere::rpc::serve {

inline constexpr size_t kResponseQueueCapacity = 1024;
inline constexpr size_t kReplyChannelCacheCapacity = 4096;

using ResponseQueueSender = rt::mpsc::Sender<ResponseSendRequest>;
using ResponseQueueReceiver = rt::mpsc::Receiver<ResponseSendRequest>;

// The unary response queue's backlog: entries queued plus sends waiting for room. The request loop
// waits while it is at capacity; the response sender task counts every entry it takes.
class ResponseBacklog {
public:
    explicit ResponseBacklog(size_t capacity = kResponseQueueCapacity) : capacity_(capacity) {}
    void add() noexcept { pending_.fetch_add(1, std::memory_order_acq_rel); }
    // One entry left the backlog (taken by the sender task, or never queued).
    void taken();
    bool full() const noexcept { return pending_.load(std::memory_order_acquire) >= capacity_; }
    size_t pending() const noexcept { return pending_.load(std::memory_order_acquire); }
    // Completes once the backlog is under capacity.
    rt::Task<void> room() const;

private:
    const size_t capacity_;
    std::atomic<size_t> pending_{0};
    rt::Notify room_;
};

// Queues one entry, waiting for room; false (counted in response_queue_dropped_total) once the
// queue is closed.
rt::Task<bool> queue_response(const ResponseQueueSender& queue, ResponseBacklog& backlog, ResponseSendRequest entry,
                              ServiceMetrics* metrics);

// Whether a response ends its call: a non-zero status, or a "qrpc-streaming" header (name in any ASCII
// case) whose value is exactly "end".
bool is_terminal_response(const RpcResponse& response) noexcept;

// Caller origin -> its validated reply channel and the channel's hash.
class ReplyChannelCache {
public:
    struct Entry {
        channel::ChannelName name;
        uint64_t hash = 0;
    };
    explicit ReplyChannelCache(size_t capacity = kReplyChannelCacheCapacity) : lru_(capacity) {}
    // The cached entry, else the channel built, validated, hashed and stored; none when the name is
    // refused.
    std::optional<Entry> get_or_build(std::string_view service, uint64_t origin_hash);
    size_t size() const;

private:
    mutable std::mutex mu_;
    LruCache<uint64_t, Entry> lru_;
};

class UnaryResponseSink final : public Responder {
public:
    UnaryResponseSink(std::string service, std::shared_ptr<RecentCallTable> routes,
                      std::shared_ptr<ReplyChannelCache> reply_channels, ResponseQueueSender queue,
                      uint64_t own_origin_hash, std::shared_ptr<ServiceMetrics> metrics,
                      std::shared_ptr<ResponseBacklog> backlog = std::make_shared<ResponseBacklog>());
    // Completes once the response is queued: at once while the queue has room.
    rt::Task<void> send(uint64_t sender_node_id, uint64_t origin_hash, uint64_t call_id, RpcResponse response) override;

private:
    std::string service_;
    std::shared_ptr<RecentCallTable> routes_;
    std::shared_ptr<ReplyChannelCache> reply_channels_;
    ResponseQueueSender queue_;
    uint64_t own_origin_hash_;
    std::shared_ptr<ServiceMetrics> metrics_;
    std::shared_ptr<ResponseBacklog> backlog_;
};

// The response sender task of a unary service: one send at a time, in queue order, direct-only when
// the service is protected; a failed send is dropped. Ends when the queue is closed and empty.
rt::Task<void> response_sender_task(ResponseQueueReceiver queue, std::shared_ptr<ResponseSender> sender,
                                    bool protected_service, std::shared_ptr<ResponseBacklog> backlog = nullptr);

class StreamResponseSink final : public Responder {
public:
    enum class Variant : uint8_t { Awaited, Detached };
    enum class RouteRemoval : uint8_t { OnTerminal, Always };

    StreamResponseSink(std::string service, std::shared_ptr<RecentCallTable> routes,
                       std::shared_ptr<ResponseSender> sender, Variant variant, RouteRemoval removal,
                       bool direct_only = false, rt::RuntimeHandle runtime = {});
    rt::Task<void> send(uint64_t sender_node_id, uint64_t origin_hash, uint64_t call_id, RpcResponse response) override;

private:
    std::string service_;
    std::shared_ptr<RecentCallTable> routes_;
    std::shared_ptr<ResponseSender> sender_;
    Variant variant_;
    RouteRemoval removal_;
    bool direct_only_;
    rt::RuntimeHandle runtime_;
    std::shared_ptr<ReplyChannelCache> reply_channels_ = std::make_shared<ReplyChannelCache>();
};

// One response to one caller: the reply channel formed and validated (refused: nothing is sent), the
// frame built with the server's origin, one send; its outcome is dropped.
// With `channels`, the reply channel comes from that cache (built and validated once per caller origin).
rt::Task<void> reply_send_task(std::shared_ptr<ResponseSender> sender, std::string service,
                               std::optional<uint64_t> route, uint64_t caller_origin, uint64_t call_id,
                               RpcResponse response, bool direct_only,
                               std::shared_ptr<ReplyChannelCache> channels = nullptr);

}  // namespace qel::zere::rpc::serve
