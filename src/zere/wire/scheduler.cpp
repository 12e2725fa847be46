#include "zere/wire/scheduler.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <new>

#include "base/invariant.hpp"

namespace qel::zere {

// A bounded multi-producer multi-consumer ring (each cell carries a sequence number that says whose
// turn it is), holding packets by value so that queueing allocates nothing.
// A bounded multi-producer multi-consumer ring (each cell carries a sequence number that says whose
// turn it is), holding packets by value so that queueing allocates nothing. The cells are allocated
// by the first push: most streams never queue a packet, and a ring is capacity x one packet wide.
// The cell of position p is free for p at sequence 2p, holds p's packet at 2p + 1, and becomes free
// for p + capacity at 2(p + capacity): the doubled numbers keep "full" apart from "free for the next
// lap" also in a ring of one cell, where p + 1 would name both.
struct PacketQueue::Impl {
    struct Cell {
        std::atomic<uint64_t> seq;
        alignas(QueuedPacket) unsigned char storage[sizeof(QueuedPacket)];
        QueuedPacket* get() noexcept { return std::launder(reinterpret_cast<QueuedPacket*>(storage)); }
    };

    explicit Impl(uint64_t capacity) : cap(capacity) {}
    ~Impl() {
        while (pop()) {
        }
        delete[] cells.load(std::memory_order_acquire);
    }

    // The ring, made on first use; concurrent first pushes agree on one.
    Cell* ring() {
        Cell* c = cells.load(std::memory_order_acquire);
        if (c != nullptr) return c;
        Cell* fresh = new Cell[cap];
        for (uint64_t i = 0; i < cap; ++i) fresh[i].seq.store(2 * i, std::memory_order_relaxed);
        if (cells.compare_exchange_strong(c, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) return fresh;
        delete[] fresh;
        return c;
    }

    bool push(QueuedPacket& p) {
        Cell* const ring_cells = ring();
        uint64_t pos = tail.load(std::memory_order_relaxed);
        for (;;) {
            Cell& c = ring_cells[pos % cap];
            const uint64_t seq = c.seq.load(std::memory_order_acquire);
            const auto diff = static_cast<int64_t>(seq - 2 * pos);
            if (diff == 0) {
                if (tail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    new (c.storage) QueuedPacket(std::move(p));
                    c.seq.store(2 * pos + 1, std::memory_order_release);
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
        Cell* const ring_cells = cells.load(std::memory_order_acquire);
        if (ring_cells == nullptr) return std::nullopt;
        uint64_t pos = head.load(std::memory_order_relaxed);
        for (;;) {
            Cell& c = ring_cells[pos % cap];
            const uint64_t seq = c.seq.load(std::memory_order_acquire);
            const auto diff = static_cast<int64_t>(seq - (2 * pos + 1));
            if (diff == 0) {
                if (head.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    QueuedPacket* q = c.get();
                    std::optional<QueuedPacket> out(std::move(*q));
                    q->~QueuedPacket();
                    c.seq.store(2 * (pos + cap), std::memory_order_release);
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
        const Cell* const ring_cells = cells.load(std::memory_order_acquire);
        if (ring_cells == nullptr) return true;
        const uint64_t pos = head.load(std::memory_order_acquire);
        const Cell& c = ring_cells[pos % cap];
        return c.seq.load(std::memory_order_acquire) != 2 * pos + 1;
    }

    const uint64_t cap;
    std::atomic<Cell*> cells{nullptr};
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

namespace {
constexpr size_t kNone = std::numeric_limits<size_t>::max();
constexpr size_t kMinPurgeAt = 256;
constexpr uint64_t bit_of(size_t pos) noexcept { return uint64_t{1} << (pos & 63); }
}  // namespace

FairScheduler::FairScheduler(uint64_t quantum, uint64_t queue_capacity)
    : quantum_(quantum), capacity_(queue_capacity), priority_(queue_capacity) {}

// Runs under the map shard's lock, so a queue is in the order before any other thread can find it.
std::shared_ptr<StreamQueue> FairScheduler::make_queue(uint64_t stream_id, uint64_t weight) {
    auto q = std::make_shared<StreamQueue>(capacity_, weight);
    std::lock_guard lock(order_mu_);
    order_.push_back(Slot{stream_id, q.get()});
    order_size_.store(order_.size(), std::memory_order_release);
    return q;
}

std::shared_ptr<StreamQueue> FairScheduler::open_stream_queue(uint64_t stream_id, uint8_t weight) {
    const uint64_t w = weight < 1 ? 1 : weight;
    auto q = streams_.update_or_insert(
        stream_id, [&] { return make_queue(stream_id, w); },
        [&](std::shared_ptr<StreamQueue>& sq) {
        if (sq->weight.exchange(w, std::memory_order_relaxed) != w)
            weight_changes_.fetch_add(1, std::memory_order_release);
        return sq;
        });
    // Streams that never queue a packet leave the router idle, so its calls alone would never purge
    // them: once the order has doubled since the last purge, the router is woken to purge.
    if (wake_ && order_size_.load(std::memory_order_relaxed) >= purge_at_.load(std::memory_order_relaxed)) wake_();
    return q;
}

std::optional<uint64_t> FairScheduler::stream_weight(uint64_t stream_id) const {
    return streams_.with(
        stream_id, [](const std::shared_ptr<StreamQueue>& q) { return q->weight.load(std::memory_order_relaxed); });
}

std::vector<uint64_t> FairScheduler::order_snapshot() const {
    std::lock_guard lock(order_mu_);
    std::vector<uint64_t> ids;
    ids.reserve(order_.size());
    for (const Slot& s : order_) ids.push_back(s.id);
    return ids;
}

bool FairScheduler::enqueue(QueuedPacket packet) {
    bool ok;
    if (packet.priority) {
        ok = priority_.push(packet);
    } else {
        auto q = streams_.update_or_insert(
            packet.stream_id, [&] { return make_queue(packet.stream_id, 1); },
            [](std::shared_ptr<StreamQueue>& sq) { return sq; });
        ok = q->packets.push(packet);
        if (ok) hand_over(*q);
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

// After a push: an idle queue goes onto the hand-over list, once. The exchange always writes, even
// when the queue is already listed or ready, so that the router's move to idle either happens before
// it (and this call lists the queue) or reads it (and the router's check for packets sees the push).
void FairScheduler::hand_over(StreamQueue& q) {
    uint8_t s = q.state.load(std::memory_order_relaxed);
    for (;;) {
        const uint8_t want = s == StreamQueue::kIdle ? uint8_t{StreamQueue::kListed} : s;
        if (q.state.compare_exchange_weak(s, want, std::memory_order_acq_rel, std::memory_order_relaxed)) break;
    }
    if (s != StreamQueue::kIdle) return;
    StreamQueue* head = listed_.load(std::memory_order_relaxed);
    do {
        q.next_listed = head;
    } while (!listed_.compare_exchange_weak(head, &q, std::memory_order_release, std::memory_order_relaxed));
}

uint64_t FairScheduler::quota(const StreamQueue& q) const noexcept {
    const uint64_t w = q.weight.load(std::memory_order_relaxed);
    return w != 0 && quantum_ > std::numeric_limits<uint64_t>::max() / w ? std::numeric_limits<uint64_t>::max()
                                                                         : quantum_ * w;
}

void FairScheduler::set_ready(size_t pos) { ready_[pos >> 6] |= bit_of(pos); }
void FairScheduler::clear_ready(size_t pos) { ready_[pos >> 6] &= ~bit_of(pos); }
void FairScheduler::set_eligible(size_t pos) {
    eligible_[pos >> 6] |= bit_of(pos);
    summary_[pos >> 12] |= bit_of(pos >> 6);
}
void FairScheduler::clear_eligible(size_t pos) {
    uint64_t& word = eligible_[pos >> 6];
    word &= ~bit_of(pos);
    if (word == 0) summary_[pos >> 12] &= ~bit_of(pos >> 6);
}

// The first eligible position at or after `from`, or kNone.
size_t FairScheduler::first_eligible_from(size_t from) const noexcept {
    size_t word = from >> 6;
    if (word >= eligible_.size()) return kNone;
    if (const uint64_t bits = eligible_[word] & (~uint64_t{0} << (from & 63)); bits != 0)
        return (word << 6) + static_cast<size_t>(std::countr_zero(bits));
    ++word;
    size_t group = word >> 6;
    if (group >= summary_.size()) return kNone;
    uint64_t words = (word & 63) == 0 ? summary_[group] : summary_[group] & (~uint64_t{0} << (word & 63));
    for (;;) {
        if (words != 0) {
            const size_t w = (group << 6) + static_cast<size_t>(std::countr_zero(words));
            return (w << 6) + static_cast<size_t>(std::countr_zero(eligible_[w]));
        }
        if (++group >= summary_.size()) return kNone;
        words = summary_[group];
    }
}

// Copies the queues created since the last look into the router's order.
void FairScheduler::sync_order() {
    if (order_size_.load(std::memory_order_acquire) == slots_.size()) return;
    std::lock_guard lock(order_mu_);
    for (size_t i = slots_.size(); i < order_.size(); ++i) {
        slots_.push_back(order_[i]);
        order_[i].queue->position = i;
    }
    const size_t words = (slots_.size() + 63) >> 6;
    ready_.resize(words, 0);
    eligible_.resize(words, 0);
    summary_.resize((words + 63) >> 6, 0);
}

// Takes in the queues that producers handed over (after the order, so each has its position) and a
// weight change of a queue that was over quota.
void FairScheduler::collect() {
    StreamQueue* listed = listed_.load(std::memory_order_relaxed) == nullptr
                              ? nullptr
                              : listed_.exchange(nullptr, std::memory_order_acquire);
    sync_order();
    while (listed != nullptr) {
        StreamQueue* q = listed;
        listed = q->next_listed;
        q->state.exchange(StreamQueue::kReady, std::memory_order_acq_rel);
        set_ready(q->position);
        if (!q->spent) set_eligible(q->position);
    }
    if (const uint64_t changes = weight_changes_.load(std::memory_order_acquire); changes != weight_changes_seen_) {
        weight_changes_seen_ = changes;
        recheck_spent();
    }
}

// A queue found empty leaves the bitmaps, unless a push raced with the move to idle.
void FairScheduler::park(StreamQueue& q) {
    uint8_t expected = StreamQueue::kReady;
    if (q.state.compare_exchange_strong(expected, StreamQueue::kIdle, std::memory_order_acq_rel)) {
        if (!q.packets.empty()) {
            expected = StreamQueue::kIdle;
            if (q.state.compare_exchange_strong(expected, StreamQueue::kReady, std::memory_order_acq_rel)) return;
            // A producer listed it meanwhile: the next collect() marks it ready again.
        }
    }
    clear_ready(q.position);
    clear_eligible(q.position);
}

void FairScheduler::mark_spent(StreamQueue& q) {
    clear_eligible(q.position);
    if (!q.spent) {
        q.spent = true;
        spent_.push_back(&q);
    }
}

// Counts restart lazily (a queue's count belongs to the round it was taken in); only the queues that
// reached their quota have to be made eligible again.
void FairScheduler::new_round() {
    ++round_;
    for (StreamQueue* q : spent_) {
        q->spent = false;
        if (ready_[q->position >> 6] & bit_of(q->position)) set_eligible(q->position);
    }
    spent_.clear();
}

// A weight raised during a round brings its queue back within quota.
void FairScheduler::recheck_spent() {
    size_t kept = 0;
    for (StreamQueue* q : spent_) {
        if (q->round == round_ && q->sent_in_round.load(std::memory_order_relaxed) >= quota(*q)) {
            spent_[kept++] = q;
            continue;
        }
        q->spent = false;
        if (ready_[q->position >> 6] & bit_of(q->position)) set_eligible(q->position);
    }
    spent_.resize(kept);
}

// The first queue in order from (rotation mod length) that has a packet (and, with `check_quota`, is
// within quota); every position it passes over is ineligible, so a scan visits only queues it serves
// or retires.
std::optional<QueuedPacket> FairScheduler::scan(bool check_quota) {
    const size_t len = slots_.size();
    if (len == 0) return std::nullopt;
    const size_t start = rotation_.load(std::memory_order_relaxed) % len;
    for (;;) {
        size_t pos = first_eligible_from(start);
        if (pos == kNone) pos = first_eligible_from(0);
        if (pos == kNone) return std::nullopt;
        StreamQueue& q = *slots_[pos].queue;
        if (q.round != round_) {
            q.round = round_;
            q.sent_in_round.store(0, std::memory_order_relaxed);
        }
        const uint64_t limit = quota(q);
        if (check_quota && q.sent_in_round.load(std::memory_order_relaxed) >= limit) {
            mark_spent(q);
            continue;
        }
        auto p = q.packets.pop();
        if (!p) {
            park(q);
            continue;
        }
        const uint64_t sent = q.sent_in_round.fetch_add(1, std::memory_order_relaxed) + 1;
        pending_.fetch_sub(1, std::memory_order_acq_rel);
        rotation_.fetch_add(1, std::memory_order_relaxed);
        if (sent >= limit) mark_spent(q);
        if (q.packets.empty()) park(q);
        return p;
    }
}

// Removes every queue that is empty, idle and held by the map alone, from the map and the order.
void FairScheduler::purge() {
    collect();
    std::vector<std::shared_ptr<StreamQueue>> removed;
    for (const Slot& s : slots_) {
        StreamQueue& q = *s.queue;
        if (q.state.load(std::memory_order_acquire) != StreamQueue::kIdle || !q.packets.empty()) continue;
        auto gone = streams_.erase_if_match(s.id, [&](const std::shared_ptr<StreamQueue>& sq) {
            return sq.get() == &q && sq.use_count() == 1 &&
                   sq->state.load(std::memory_order_acquire) == StreamQueue::kIdle && sq->packets.empty();
        });
        if (gone) removed.push_back(std::move(*gone));
    }
    purge_at_.store(std::max(kMinPurgeAt, 2 * (slots_.size() - removed.size())), std::memory_order_relaxed);
    if (removed.empty()) return;
    for (auto& q : removed) q->position = kNone;
    {
        std::lock_guard lock(order_mu_);
        size_t kept = 0;
        for (const Slot& s : order_)
            if (s.queue->position != kNone) order_[kept++] = s;
        order_.resize(kept);
        order_size_.store(kept, std::memory_order_release);
        slots_.assign(order_.begin(), order_.end());
    }
    const size_t words = (slots_.size() + 63) >> 6;
    ready_.assign(words, 0);
    eligible_.assign(words, 0);
    summary_.assign((words + 63) >> 6, 0);
    spent_.clear();
    for (size_t i = 0; i < slots_.size(); ++i) {
        StreamQueue& q = *slots_[i].queue;
        q.position = i;
        if (q.spent) spent_.push_back(&q);
        if (q.state.load(std::memory_order_acquire) != StreamQueue::kReady) continue;
        set_ready(i);
        if (!q.spent) set_eligible(i);
    }
}

std::optional<QueuedPacket> FairScheduler::next() {
    const uint64_t call = calls_.fetch_add(1, std::memory_order_relaxed);
    if ((call & 0x3FF) == 0x3FF ||
        order_size_.load(std::memory_order_relaxed) >= purge_at_.load(std::memory_order_relaxed))
        purge();

    if (auto p = priority_.pop()) {
        pending_.fetch_sub(1, std::memory_order_acq_rel);
        return p;
    }

    collect();
    if (auto p = scan(true)) return p;

    // Every queue with packets has used its quota: a new round.
    collect();
    if (slots_.empty()) return std::nullopt;
    new_round();
    return scan(false);
}

}  // namespace qel::zere
