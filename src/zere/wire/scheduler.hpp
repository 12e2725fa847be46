#pragma once
// FairScheduler: the outbound queue of a node. One bounded lock-free queue per stream id plus one
// priority queue; the priority queue is served first, the streams share the socket by weighted round
// robin (a stream of weight w yields at most quantum x w packets per round). Any number of threads
// enqueue; only the router task calls next().
//
// The round-robin order lists every stream queue in the map, in the order the queues were created;
// a scan starts at position (rotation mod length) and takes the first queue that has packets and is
// within its quota. So that a packet costs the same however many streams are idle or finished, the
// router keeps the order as queue pointers with a bitmap of the positions that may be served: a
// producer that fills an idle queue hands it to the router once (a lock-free list), the router clears
// a queue's bit when it finds it empty or over quota, and a new round re-arms only the queues that
// used their quota. Empty, unreferenced queues leave the map and the order at the purge.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

    // The scheduler's bookkeeping. `state` says who knows the queue may hold packets: nobody (idle),
    // the hand-over list (listed) or the router's bitmap (ready). The other fields belong to the router.
    enum : uint8_t { kIdle = 0, kListed = 1, kReady = 2 };
    std::atomic<uint8_t> state{kIdle};
    StreamQueue* next_listed = nullptr;  // the hand-over list's link, while listed
    size_t position = 0;                 // index in the router's order
    uint64_t round = 0;                  // the round that `sent_in_round` counts
    bool spent = false;                  // on the router's list of queues over quota in this round
};

class FairScheduler {
public:
    // `queue_capacity` (every queue, the priority queue included) must be at least 1.
    FairScheduler(uint64_t quantum, uint64_t queue_capacity);

    // True when queued; false when the packet's queue is full (it is released unsent and counted).
    bool enqueue(QueuedPacket packet);
    // The next packet in fair order, or nothing when every queue is empty. Single consumer.
    std::optional<QueuedPacket> next();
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
    std::vector<uint64_t> order_snapshot() const;

private:
    struct Slot {
        uint64_t id;
        StreamQueue* queue;  // owned by the map; leaves the order before it leaves the map
    };
    std::shared_ptr<StreamQueue> make_queue(uint64_t stream_id, uint64_t weight);
    void hand_over(StreamQueue& q);
    void collect();
    void sync_order();
    std::optional<QueuedPacket> scan(bool check_quota);
    void park(StreamQueue& q);
    void mark_spent(StreamQueue& q);
    void new_round();
    void recheck_spent();
    uint64_t quota(const StreamQueue& q) const noexcept;
    void set_ready(size_t pos);
    void clear_ready(size_t pos);
    void set_eligible(size_t pos);
    void clear_eligible(size_t pos);
    size_t first_eligible_from(size_t from) const noexcept;
    void purge();

    uint64_t quantum_;
    uint64_t capacity_;
    PacketQueue priority_;
    std::function<void()> wake_;
    // The order as every thread sees it: appended to when a queue is created, compacted by the purge.
    mutable std::mutex order_mu_;
    std::vector<Slot> order_;
    std::atomic<size_t> order_size_{0};
    std::atomic<size_t> purge_at_{256};  // an order this long is purged at the next call of next()
    // Queues handed to the router since it last looked (a stack linked through `next_listed`).
    std::atomic<StreamQueue*> listed_{nullptr};
    std::atomic<uint64_t> weight_changes_{0};
    std::atomic<uint64_t> enqueued_{0};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> rotation_{0};
    std::atomic<uint64_t> calls_{0};
    std::atomic<uint64_t> pending_{0};
    ShardedMap<uint64_t, std::shared_ptr<StreamQueue>> streams_;

    // The router's own copy of the order and its bitmaps (touched by next() only). `ready_` has a bit
    // per position whose queue may hold packets; `eligible_` the ready positions within quota, with
    // `summary_` a bit per non-zero word of `eligible_`.
    std::vector<Slot> slots_;
    std::vector<uint64_t> ready_;
    std::vector<uint64_t> eligible_;
    std::vector<uint64_t> summary_;
    std::vector<StreamQueue*> spent_;
    uint64_t round_ = 1;
    uint64_t weight_changes_seen_ = 0;
};

}  // namespace qel::zere
