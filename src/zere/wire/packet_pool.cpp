#include "zere/wire/packet_pool.hpp"

#include <boost/lockfree/queue.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include <vector>

#include "base/invariant.hpp"
#include "base/secure.hpp"
#include "crypto/aead.hpp"

namespace qel::zere {
namespace {

std::atomic<uint64_t> g_next_pool_id{1};

// Idle builders of every pool this thread has used, by pool id. Only its own thread touches it, so it
// needs no lock; entries of pools that are gone are swept every 4096 operations.
struct ThreadCache {
    struct Entry {
        std::weak_ptr<const bool> alive;
        std::vector<std::unique_ptr<PacketBuilder>> idle;
    };
    boost::unordered_flat_map<uint64_t, Entry> entries;
    uint64_t ops = 0;

    void sweep() {
        boost::unordered::erase_if(entries, [](const auto& kv) { return kv.second.alive.expired(); });
    }
    void count_op() {
        ++ops;
        if ((ops & 0xFFF) == 0xFFF) sweep();
    }
    Entry& entry_for(uint64_t pool_id, const std::shared_ptr<const bool>& alive) {
        auto [it, inserted] = entries.try_emplace(pool_id);
        if (inserted) it->second.alive = alive;
        return it->second;
    }
};

ThreadCache& thread_cache() {
    thread_local ThreadCache cache;
    return cache;
}

}  // namespace

// The queue starts without spare nodes: a node is made the first time the queue holds that many
// builders and is reused from the queue's own free list after that. `len` counts the places taken,
// reserved before a push, so that the queue never holds more than `capacity` builders.
struct PacketPool::Queue {
    explicit Queue(size_t cap) : q(0), capacity(cap) {}
    ~Queue() {
        PacketBuilder* b = nullptr;
        while (q.pop(b)) delete b;
    }
    bool push(PacketBuilder* b) {
        size_t n = len.load(std::memory_order_relaxed);
        do {
            if (n >= capacity) return false;
        } while (!len.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
        if (q.push(b)) return true;
        len.fetch_sub(1, std::memory_order_relaxed);  // the queue refused it: the builder is freed
        return false;
    }
    bool pop(PacketBuilder*& b) {
        if (!q.pop(b)) return false;
        len.fetch_sub(1, std::memory_order_relaxed);
        return true;
    }
    boost::lockfree::queue<PacketBuilder*> q;
    const size_t capacity;
    std::atomic<size_t> len{0};
};

// ---- PooledBuilder ----

PooledBuilder& PooledBuilder::operator=(PooledBuilder&& o) noexcept {
    if (this != &o) {
        release();
        pool_ = std::move(o.pool_);
        builder_ = std::move(o.builder_);
    }
    return *this;
}

PacketBuilder& PooledBuilder::operator*() const {
    if (!builder_) QEL_BUG("BUG: PooledBuilder used after drop");
    return *builder_;
}

void PooledBuilder::release() noexcept {
    if (!builder_) return;
    if (pool_) pool_->give_back(std::move(builder_));
    builder_.reset();
}

// ---- PacketPool ----

PacketPool::PacketPool(const crypto::SessionKeys& keys, size_t size)
    : queue_(std::make_unique<Queue>(size)),
      key_(keys.tx_key),
      pool_id_(g_next_pool_id.fetch_add(1, std::memory_order_relaxed)),
      session_id_(keys.session_id),
      size_(size),
      liveness_(std::make_shared<const bool>(true)),
      counter_(std::make_shared<std::atomic<uint64_t>>(0)) {}

std::shared_ptr<PacketPool> PacketPool::create(const crypto::SessionKeys& keys, size_t size) {
    // Configurations refuse a size of 0 before this point; a zero-capacity queue cannot hold anything.
    QEL_INVARIANT(size >= 1, "BUG: packet pool size must be > 0");
    // A session's keys are ready before its first packet: so is the cipher (loaded once a process).
    crypto::aead_prepare();
    return std::shared_ptr<PacketPool>(new PacketPool(keys, size));
}

PacketPool::~PacketPool() { qel::secure_zero(key_.data(), key_.size()); }

std::unique_ptr<PacketBuilder> PacketPool::make_builder() {
    made_.fetch_add(1, std::memory_order_relaxed);
    return std::make_unique<PacketBuilder>(key_, session_id_, origin_hash_, counter_);
}

void PacketPool::prepare(PacketBuilder& b) const noexcept {
    // A builder that served another session (possible only through a reused pool id, which the
    // process-wide counter rules out, or a foreign give-back) is re-keyed before use.
    if (b.session_id() != session_id_ || b.counter() != counter_) b.rekey(key_, session_id_, counter_);
    b.set_origin_hash(origin_hash_);
}

PooledBuilder PacketPool::acquire() {
    auto& cache = thread_cache();
    cache.count_op();
    auto& entry = cache.entry_for(pool_id_, liveness_);
    std::unique_ptr<PacketBuilder> b;
    if (entry.idle.empty()) {
        for (size_t i = 0; i < kBatch; ++i) {
            PacketBuilder* raw = nullptr;
            if (!queue_->pop(raw)) break;
            entry.idle.emplace_back(raw);
        }
    }
    if (!entry.idle.empty()) {
        b = std::move(entry.idle.back());
        entry.idle.pop_back();
        prepare(*b);
    } else {
        b = make_builder();
    }
    return PooledBuilder(shared_from_this(), std::move(b));
}

void PacketPool::give_back(std::unique_ptr<PacketBuilder> b) noexcept {
    prepare(*b);
    auto& cache = thread_cache();
    cache.count_op();
    auto& entry = cache.entry_for(pool_id_, liveness_);
    if (entry.idle.size() < kThreadListMax) {
        entry.idle.push_back(std::move(b));
        return;
    }
    // The queue holds the builder now; a full queue leaves it to be freed here.
    if (queue_->push(b.get())) (void)b.release();
}

size_t PacketPool::queued() const noexcept { return queue_->len.load(std::memory_order_relaxed); }

size_t PacketPool::thread_cached() const {
    auto& cache = thread_cache();
    auto it = cache.entries.find(pool_id_);
    return it == cache.entries.end() ? 0 : it->second.idle.size();
}

void PacketPool::sweep_thread_cache() { thread_cache().sweep(); }

}  // namespace qel::zere
