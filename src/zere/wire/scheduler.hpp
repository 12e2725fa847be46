#pragma once
// FairScheduler: the outbound queue of a node. One bounded lock-free queue per stream id plus one
// priority queue; the priority queue is served first, the streams share the socket by weighted round
// robin (a stream of weight w yields at most quantum x w packets per round). Any number of threads
// enqueue; only the router task calls next().

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/sharded_map.hpp"
#include "platform/net.hpp"

namespace qel::zere {

struct QueuedPacket {
    platform::SocketAddr destination;
    Bytes payload;  // the whole datagram, already sealed
    uint64_t stream_id = 0;
    bool priority = false;
};

// A bounded lock-free multi-producer queue of packets.
class PacketQueue {
public:
    explicit PacketQueue(uint64_t capacity);
    ~PacketQueue();
    PacketQueue(const PacketQueue&) = delete;
    PacketQueue& operator=(const PacketQueue&) = delete;

    // False when the queue is full; the packet is left with the caller then.
    bool push(QueuedPacket& p);
    std::optional<QueuedPacket> pop();
    bool empty() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct StreamQueue {
    StreamQueue(uint64_t capacity, uint64_t weight) : packets(capacity), weight(weight < 1 ? 1 : weight) {}
    PacketQueue packets;
    std::atomic<uint64_t> sent_in_round{0};
    std::atomic<uint64_t> weight;
};

class FairScheduler {
public:
    // `queue_capacity` (every queue, the priority queue included) must be at least 1.
    FairScheduler(uint64_t quantum, uint64_t queue_capacity);

    // True when queued; false when the packet's queue is full (it is released unsent and counted).
    bool enqueue(QueuedPacket packet);
    // The next packet in fair order, or nothing when every queue is empty. Single consumer.
    std::optional<QueuedPacket> next();
    // Replaces the round-robin order with the current stream ids.
    void rebuild_order();

    // The queue of `stream_id` with weight max(weight, 1), overwriting the weight of an existing queue;
    // a new queue is added to the order. Used when a stream is opened.
    std::shared_ptr<StreamQueue> open_stream_queue(uint64_t stream_id, uint8_t weight);

    // Called after every successful enqueue (the router's wake-up). Set once, before use.
    void set_wake(std::function<void()> wake) { wake_ = std::move(wake); }

    uint64_t quantum() const noexcept { return quantum_; }
    uint64_t queue_capacity() const noexcept { return capacity_; }
    uint64_t enqueued() const noexcept { return enqueued_.load(std::memory_order_relaxed); }
    uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
    uint64_t pending() const noexcept { return pending_.load(std::memory_order_acquire); }
    size_t stream_count() const { return streams_.size(); }
    std::optional<uint64_t> stream_weight(uint64_t stream_id) const;
    // The current round-robin order.
    std::vector<uint64_t> order_snapshot() const { return *order_.load(std::memory_order_acquire); }

private:
    using Order = std::vector<uint64_t>;
    std::optional<QueuedPacket> take(StreamQueue& q);
    void purge();

    uint64_t quantum_;
    uint64_t capacity_;
    PacketQueue priority_;
    std::function<void()> wake_;
    std::atomic<std::shared_ptr<const Order>> order_;
    std::atomic<uint64_t> generation_{0};
    std::atomic<uint64_t> enqueued_{0};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> rotation_{0};
    std::atomic<uint64_t> calls_{0};
    std::atomic<uint64_t> pending_{0};
    ShardedMap<uint64_t, std::shared_ptr<StreamQueue>> streams_;
};

}  // namespace qel::zere
