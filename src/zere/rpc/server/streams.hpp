#pragma once
// The per-call streams of streaming handlers: the response sink a handler emits chunks into, the
// request stream a client-streaming or duplex handler consumes, the response credit of a
// flow-controlled server-streaming call, and the per-service upload credit granter.
//
// Both per-call queues hold at most 1024 chunks and are pushed without waiting by the engine; a chunk
// that finds its queue full or closed is dropped.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace qel::zere::rpc {

struct ServiceMetrics;

inline constexpr size_t kCallQueueCapacity = 1024;

// ---- response credit ---------------------------------------------------------------------------

// A fair counting semaphore of response credits, created with the caller's initial window. Closing
// it (CANCEL, or a pump that gave up waiting) refuses every later take.
class ResponseCredit {
public:
    static constexpr uint64_t kMaxCredit = (uint64_t{1} << 61) - 1;

    explicit ResponseCredit(uint32_t initial) : sem_(initial) {}

    // Adds credit, waking a waiting pump; the count saturates at kMaxCredit.
    void add(uint32_t n) const;
    // One credit; false once closed.
    rt::Task<bool> take() const;
    void close() const { sem_.close(); }
    bool is_closed() const { return sem_.is_closed(); }
    uint64_t available() const { return sem_.available_permits(); }

private:
    rt::Semaphore sem_;
};

// ---- response sink -----------------------------------------------------------------------------

// What a server-streaming or duplex handler emits its chunks into. Copies share the queue; the
// response direction ends when every copy is gone and the pump has drained the queue.
class ResponseSink {
public:
    ResponseSink(rt::mpsc::Sender<Bytes> tx, std::shared_ptr<ServiceMetrics> metrics)
        : tx_(std::move(tx)), metrics_(std::move(metrics)) {}

    // Pushes without waiting. A full or closed queue drops the chunk, counts it in
    // streaming_chunks_dropped_total and returns false.
    bool try_send(Bytes chunk) const;
    // Waits for room; false (chunk dropped and counted) once the pump is gone.
    rt::Task<bool> send(Bytes chunk) const;
    bool is_closed() const { return tx_.is_closed(); }
    // The service's counters (NULL when the call has none).
    const std::shared_ptr<ServiceMetrics>& metrics() const noexcept { return metrics_; }

private:
    rt::mpsc::Sender<Bytes> tx_;
    std::shared_ptr<ServiceMetrics> metrics_;
};

// ---- upload credit -----------------------------------------------------------------------------

// One upload credit grant: the call key and the credits.
struct UploadGrant {
    uint64_t sender_node_id = 0;
    uint64_t origin_hash = 0;
    uint64_t call_id = 0;
    uint32_t credits = 0;
};

// The unbounded queue between the granters of a service and its upload credit task.
class UploadGrantQueue {
public:
    void push(const UploadGrant& g);
    // Closes the queue: the task sends what is queued and ends.
    void close();
    // The next grant; nullopt once closed and empty.
    rt::Task<std::optional<UploadGrant>> next();
    // A grant already queued, without waiting.
    std::optional<UploadGrant> try_next();

private:
    std::mutex mu_;
    std::deque<UploadGrant> q_;
    bool closed_ = false;
    rt::Notify notify_;
};

// The per-service handle through which handlers grant upload credit. Held by the service's RpcServer
// and by each metered call's RequestStream; when the last holder lets go, the queue closes and the
// credit task ends after sending what it has.
class UploadCreditGranter {
public:
    explicit UploadCreditGranter(std::shared_ptr<UploadGrantQueue> queue) : queue_(std::move(queue)) {}
    ~UploadCreditGranter() { queue_->close(); }
    UploadCreditGranter(const UploadCreditGranter&) = delete;
    UploadCreditGranter& operator=(const UploadCreditGranter&) = delete;

    // Queues one grant and returns at once; discarded once the task is gone.
    void grant(uint64_t sender_node_id, uint64_t origin_hash, uint64_t call_id, uint32_t credits) const {
        queue_->push(UploadGrant{sender_node_id, origin_hash, call_id, credits});
    }

private:
    std::shared_ptr<UploadGrantQueue> queue_;
};

// ---- request stream ----------------------------------------------------------------------------

// What a client-streaming or duplex handler consumes: the call's request chunks in arrival order, then
// end-of-stream (after REQUEST_END, a CANCEL, or the call's clean-up).
class RequestStream {
public:
    RequestStream(rt::mpsc::Receiver<Bytes> rx, std::shared_ptr<const UploadCreditGranter> granter,
                  uint64_t sender_node_id, uint64_t origin_hash, uint64_t call_id)
        : rx_(std::move(rx)),
          granter_(std::move(granter)),
          sender_node_id_(sender_node_id),
          origin_hash_(origin_hash),
          call_id_(call_id) {}
    RequestStream(RequestStream&&) noexcept = default;
    RequestStream& operator=(RequestStream&&) noexcept = default;

    // The next chunk, or nullopt at end of stream. A chunk taken from a metered call grants one
    // upload credit back to the caller before it is returned.
    rt::Task<std::optional<Bytes>> next();
    // The same without waiting: nullopt when nothing is queued (or at end of stream).
    std::optional<Bytes> try_next();

    bool has_granter() const noexcept { return granter_ != nullptr; }
    uint64_t sender_node_id() const noexcept { return sender_node_id_; }
    uint64_t origin_hash() const noexcept { return origin_hash_; }
    uint64_t call_id() const noexcept { return call_id_; }

private:
    void granted() const;

    rt::mpsc::Receiver<Bytes> rx_;
    std::shared_ptr<const UploadCreditGranter> granter_;
    uint64_t sender_node_id_ = 0;
    uint64_t origin_hash_ = 0;
    uint64_t call_id_ = 0;
};

}  // namespace qel::zere::rpc
