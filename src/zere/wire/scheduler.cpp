#include "zere/wire/scheduler.hpp"

#include <limits>
#include <new>

#include "base/invariant.hpp"

namespace qel::zere {

// A bounded multi-producer multi-consumer ring (each cell carries a sequence number that says whose
// turn it is), holding packets by value so that queueing allocates nothing.
struct PacketQueue::Impl {
    struct Cell {
        std::atomic<uint64_t> seq;
        alignas(QueuedPacket) unsigned char storage[sizeof(QueuedPacket)];
        QueuedPacket* get() noexcept { return std::launder(reinterpret_cast<QueuedPacket*>(storage)); }
    };

    explicit Impl(uint64_t capacity) : cap(capacity), cells(new Cell[capacity]) {
        for (uint64_t i = 0; i < cap; ++i) cells[i].seq.store(i, std::memory_order_relaxed);
    }
    ~Impl() {
        while (pop()) {
        }
    }

    bool push(QueuedPacket& p) {
        uint64_t pos = tail.load(std::memory_order_relaxed);
        for (;;) {
            Cell& c = cells[pos % cap];
            const uint64_t seq = c.seq.load(std::memory_order_acquire);
            const auto diff = static_cast<int64_t>(seq - pos);
            if (diff == 0) {
                if (tail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    new (c.storage) QueuedPacket(std::move(p));
                    c.seq.store(pos + 1, std::memory_order_release);
                    return true;
                }
            } else if (diff < 0) {
                return false;  // full
            } else {
                pos = tail.load(std::memory_order_relaxed);
            }
        }
    }

    std::optional<QueuedPacket> pop() {
        uint64_t pos = head.load(std::memory_order_relaxed);
        for (;;) {
            Cell& c = cells[pos % cap];
            const uint64_t seq = c.seq.load(std::memory_order_acquire);
            const auto diff = static_cast<int64_t>(seq - (pos + 1));
            if (diff == 0) {
                if (head.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    QueuedPacket* q = c.get();
                    std::optional<QueuedPacket> out(std::move(*q));
                    q->~QueuedPacket();
                    c.seq.store(pos + cap, std::memory_order_release);
                    return out;
                }
            } else if (diff < 0) {
                return std::nullopt;  // empty
            } else {
                pos = head.load(std::memory_order_relaxed);
            }
        }
    }

    bool empty() const noexcept {
        const uint64_t pos = head.load(std::memory_order_acquire);
        const Cell& c = cells[pos % cap];
        return c.seq.load(std::memory_order_acquire) != pos + 1;
    }

    const uint64_t cap;
    std::unique_ptr<Cell[]> cells;
    alignas(64) std::atomic<uint64_t> head{0};
    alignas(64) std::atomic<uint64_t> tail{0};
};

PacketQueue::PacketQueue(uint64_t capacity) {
    QEL_INVARIANT(capacity >= 1, "BUG: scheduler queue capacity must be at least 1");
    impl_ = std::make_unique<Impl>(capacity);
}
PacketQueue::~PacketQueue() = default;
bool PacketQueue::push(QueuedPacket& p) { return impl_->push(p); }
std::optional<QueuedPacket> PacketQueue::pop() { return impl_->pop(); }
bool PacketQueue::empty() const noexcept { return impl_->empty(); }

// ---- FairScheduler ----

FairScheduler::FairScheduler(uint64_t quantum, uint64_t queue_capacity)
    : quantum_(quantum), capacity_(queue_capacity), priority_(queue_capacity),
      order_(std::make_shared<const Order>()) {}

std::shared_ptr<StreamQueue> FairScheduler::open_stream_queue(uint64_t stream_id, uint8_t weight) {
    const uint64_t w = weight < 1 ? 1 : weight;
    bool created = false;
    auto q = streams_.update_or_insert(
        stream_id,
        [&] {
            created = true;
            return std::make_shared<StreamQueue>(capacity_, w);
        },
        [&](std::shared_ptr<StreamQueue>& sq) {
            sq->weight.store(w, std::memory_order_relaxed);
            return sq;
        });
    if (created) rebuild_order();
    return q;
}

std::optional<uint64_t> FairScheduler::stream_weight(uint64_t stream_id) const {
    return streams_.with(stream_id, [](const std::shared_ptr<StreamQueue>& q) {
        return q->weight.load(std::memory_order_relaxed);
    });
}

bool FairScheduler::enqueue(QueuedPacket packet) {
    bool ok;
    if (packet.priority) {
        ok = priority_.push(packet);
    } else {
        bool created = false;
        auto q = streams_.update_or_insert(
            packet.stream_id,
            [&] {
                created = true;
                return std::make_shared<StreamQueue>(capacity_, 1);
            },
            [](std::shared_ptr<StreamQueue>& sq) { return sq; });
        if (created) rebuild_order();
        ok = q->packets.push(packet);
    }
    if (!ok) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    enqueued_.fetch_add(1, std::memory_order_relaxed);
    pending_.fetch_add(1, std::memory_order_acq_rel);
    if (wake_) wake_();
    return true;
}

void FairScheduler::rebuild_order() {
    for (;;) {
        const uint64_t gen = generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
        auto order = std::make_shared<Order>();
        streams_.for_each([&](const uint64_t& id, const std::shared_ptr<StreamQueue>&) { order->push_back(id); });
        order_.store(std::move(order), std::memory_order_release);
        if (generation_.load(std::memory_order_acquire) == gen) return;
    }
}

void FairScheduler::purge() {
    const size_t removed = streams_.retain([](const uint64_t&, std::shared_ptr<StreamQueue>& q) {
        return !(q.use_count() == 1 && q->packets.empty());
    });
    if (removed > 0) rebuild_order();
}

std::optional<QueuedPacket> FairScheduler::take(StreamQueue& q) {
    auto p = q.packets.pop();
    if (p) {
        q.sent_in_round.fetch_add(1, std::memory_order_relaxed);
        pending_.fetch_sub(1, std::memory_order_acq_rel);
        rotation_.fetch_add(1, std::memory_order_relaxed);
    }
    return p;
}

std::optional<QueuedPacket> FairScheduler::next() {
    const uint64_t call = calls_.fetch_add(1, std::memory_order_relaxed);
    if ((call & 0x3FF) == 0x3FF) purge();

    if (auto p = priority_.pop()) {
        pending_.fetch_sub(1, std::memory_order_acq_rel);
        return p;
    }

    auto order = order_.load(std::memory_order_acquire);
    if (order->empty()) return std::nullopt;
    const size_t len = order->size();
    auto queue_of = [&](uint64_t id) { return streams_.get(id); };

    size_t start = rotation_.load(std::memory_order_relaxed) % len;
    for (size_t i = 0; i < len; ++i) {
        auto q = queue_of((*order)[(start + i) % len]);
        if (!q || !*q) continue;
        StreamQueue& sq = **q;
        const uint64_t w = sq.weight.load(std::memory_order_relaxed);
        const uint64_t quota =
            w != 0 && quantum_ > std::numeric_limits<uint64_t>::max() / w ? std::numeric_limits<uint64_t>::max()
                                                                           : quantum_ * w;
        if (sq.sent_in_round.load(std::memory_order_relaxed) < quota && !sq.packets.empty()) {
            if (auto p = take(sq)) return p;
        }
    }

    // Every queue with packets has used its quota: a new round.
    order = order_.load(std::memory_order_acquire);
    if (order->empty()) return std::nullopt;
    bool any = false;
    for (uint64_t id : *order) {
        if (auto q = queue_of(id); q && *q) {
            (*q)->sent_in_round.store(0, std::memory_order_relaxed);
            if (!(*q)->packets.empty()) any = true;
        }
    }
    if (!any) return std::nullopt;
    const size_t len2 = order->size();
    start = rotation_.load(std::memory_order_relaxed) % len2;
    for (size_t i = 0; i < len2; ++i) {
        auto q = queue_of((*order)[(start + i) % len2]);
        if (!q || !*q || (*q)->packets.empty()) continue;
        if (auto p = take(**q)) return p;
    }
    return std::nullopt;
}

}  // namespace qel::zere
