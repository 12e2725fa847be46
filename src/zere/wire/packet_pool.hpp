#pragma once
// PacketPool: the builders of one session, kept for reuse so that sending allocates nothing in the
// steady state. One bounded lock-free queue per pool plus a small per-thread cache, filled from the
// queue in batches of 8 and holding at most 16 builders per pool. A builder on loan is a
// PooledBuilder, which gives it back when it goes out of scope.
//
// The pool fills as the session sends: it starts with no builder, acquire makes one when none is
// idle, and builders given back stay (16 per thread, then up to `size` in the queue). A session that
// never sends, or sends little, costs no builders, and installing a session allocates only the
// pool's own state; a busy session reaches the steady state after its first few sends.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "crypto/session.hpp"
#include "zere/wire/protocol.hpp"

namespace qel::zere {

class PacketPool;

class PooledBuilder {
public:
    PooledBuilder(std::shared_ptr<PacketPool> pool, std::unique_ptr<PacketBuilder> builder) noexcept
        : pool_(std::move(pool)), builder_(std::move(builder)) {}
    PooledBuilder(PooledBuilder&&) noexcept = default;
    PooledBuilder& operator=(PooledBuilder&& o) noexcept;
    PooledBuilder(const PooledBuilder&) = delete;
    PooledBuilder& operator=(const PooledBuilder&) = delete;
    ~PooledBuilder() { release(); }

    // The builder on loan; stops the process with "BUG: PooledBuilder used after drop" once it went back.
    PacketBuilder& operator*() const;
    PacketBuilder* operator->() const { return &**this; }
    bool on_loan() const noexcept { return builder_ != nullptr; }

    // Gives the builder back now; later calls do nothing.
    void release() noexcept;

private:
    std::shared_ptr<PacketPool> pool_;
    std::unique_ptr<PacketBuilder> builder_;
};

class PacketPool : public std::enable_shared_from_this<PacketPool> {
public:
    static constexpr size_t kBatch = 8;
    static constexpr size_t kThreadListMax = 2 * kBatch;

    // An empty pool that keeps up to `size` idle builders (at least 1) in its queue, keyed from the
    // session's tx_key and session id.
    static std::shared_ptr<PacketPool> create(const crypto::SessionKeys& keys, size_t size);
    ~PacketPool();
    PacketPool(const PacketPool&) = delete;
    PacketPool& operator=(const PacketPool&) = delete;

    // A builder for this session; never blocks, never fails (makes one when none is idle).
    PooledBuilder acquire();

    uint64_t session_id() const noexcept { return session_id_; }
    uint64_t pool_id() const noexcept { return pool_id_; }
    size_t size() const noexcept { return size_; }
    const SendCounter& send_counter() const noexcept { return counter_; }

    // Builders idle in the shared queue, and in this thread's list for this pool (observability/tests).
    size_t queued() const noexcept;
    // Builders this pool has made so far (observability/tests).
    uint64_t made() const noexcept { return made_.load(std::memory_order_relaxed); }
    size_t thread_cached() const;

    // Drops every builder the calling thread caches for pools that no longer exist.
    static void sweep_thread_cache();

private:
    friend class PooledBuilder;
    struct Queue;

    PacketPool(const crypto::SessionKeys& keys, size_t size);
    std::unique_ptr<PacketBuilder> make_builder();
    void prepare(PacketBuilder& b) const noexcept;
    void give_back(std::unique_ptr<PacketBuilder> b) noexcept;

    std::unique_ptr<Queue> queue_;
    Key32 key_{};
    uint64_t pool_id_;
    uint64_t session_id_;
    uint64_t origin_hash_ = 0;
    size_t size_;
    std::shared_ptr<const bool> liveness_;
    SendCounter counter_;
    std::atomic<uint64_t> made_{0};
};

}  // namespace qel::zere
