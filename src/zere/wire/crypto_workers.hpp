#pragma once
// CryptoWorkers: the threads that seal and open the packets of a bulk batch beside the thread that has
// the batch, so that one stream's packets use more than one core. The work of one call is a list of
// independent items (one packet each); the caller runs items itself while the workers take others, and
// the call returns once every item has run. Order is kept by the caller: items write their results to
// slots of their own and the caller hands them on in the batch's order afterwards.
//
// Only batches worth a thread's wake-up go through here (worth_sharing): a few small packets are
// sealed and opened on the caller's thread as before, without touching a lock, so small messages keep
// their latency.
//
// A worker that finishes looks for the next job for a short while (the phases of a bulk transfer
// follow each other within microseconds), then sleeps until a caller wakes it. Waking a sleeping
// thread costs tens of microseconds, and more on a busy machine, where the caller would then wait for
// the items the late worker took; even an awake worker costs the hand-off (the queue's lock, the
// packets' trips between caches, the caller's wait for what it gave away), about what the items of a
// short batch cost themselves: so `run` keeps a short batch (under kWakeBatch items, say the three
// packets of a 16 KiB message) on the caller alone, and only a long batch is shared out, waking
// sleepers. When many messages are sent at once their own senders are the parallelism, and hand-offs
// would only add waits and wake-ups inside each sender's turn.
//
// A caller that has other work to do meanwhile (a system call for the batch before, say) hands a
// batch over with `start` and takes it back with `Started::finish`: the workers take its items at
// once, and finish runs on the caller whatever no worker took, then waits for the rest. A bulk sender
// so seals its next packets while the kernel copies the ones before, and a receiver opens its next
// datagrams while it hands on the ones before.
//
// One process-wide set, made on first use: one thread for every three cores the process may run on
// (its affinity), at least one and at most two, none on a single core (every call then runs on the
// caller alone); on two cores or fewer no thread looks for work before it sleeps. Several callers at
// once share the workers; each call still finishes on its own thread if no worker comes.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qel::zere {

class CryptoWorkers {
public:
    // Packets this long or longer, in batches of at least kMinBatch, are shared out.
    static constexpr size_t kMinPacketBytes = 2048;
    static constexpr size_t kMinBatch = 2;
    // Batches of at least this many items wake sleeping workers; shorter ones use awake workers only.
    static constexpr size_t kWakeBatch = 8;
    // How long a worker looks for the next job before it sleeps, and a caller for its workers to finish.
    // The next seal turn or receive batch of a bulk message comes within it; a longer look spent more
    // processor time looking than the wake-ups it saved cost (50 us: about 15 % more a 1 MiB call).
    static constexpr std::chrono::microseconds kDefaultSpin{20};

    static CryptoWorkers& shared();
    // Workers beside the caller (0: every call runs on the caller alone).
    size_t helpers() const noexcept { return threads_.size(); }
    // Whether `count` items of `bytes_each` bytes are worth sharing out.
    bool worth_sharing(size_t count, size_t bytes_each) const noexcept {
        return !threads_.empty() && count >= kMinBatch && bytes_each >= kMinPacketBytes;
    }
    // Runs item(i) once for every i in [0, count) and returns when all have run. Items run at once
    // on several threads: each must touch only what is its own (and thread-safe shared state), and
    // must not throw.
    void run(size_t count, const std::function<void(size_t)>& item);

    class Started;
    // Hands item(i) for every i in [0, count) to the workers and returns at once; the returned
    // handle's finish (or its destruction) runs what no worker took and waits for the rest. What the
    // items touch must outlive that. Without workers (or in a forked child) nothing runs before
    // finish, which then runs every item on its caller.
    Started start(size_t count, std::function<void(size_t)> item);

    // `spin`: how long a worker looks for the next job before it sleeps, and a caller for its workers
    // to finish (0: never).
    explicit CryptoWorkers(size_t helpers, std::chrono::microseconds spin = kDefaultSpin);
    ~CryptoWorkers();
    CryptoWorkers(const CryptoWorkers&) = delete;
    CryptoWorkers& operator=(const CryptoWorkers&) = delete;

    // Observability and tests:
    // items that ran on a worker rather than the caller;
    uint64_t items_on_workers() const noexcept { return on_workers_.load(std::memory_order_relaxed); }
    // times a worker went to sleep for want of work;
    uint64_t sleeps() const noexcept { return sleeps_.load(std::memory_order_relaxed); }
    // workers asleep now.
    size_t sleeping() const noexcept { return sleeping_.load(std::memory_order_relaxed); }

private:
    struct Job;
    friend class Started;
    // Queues `job` and wakes up to `want` sleeping workers: one now, each woken one the next while the
    // job still has items nobody took.
    void enqueue(Job& job, size_t want);
    // The caller's part of a queued job: the items left, then the wait for the workers inside it.
    void complete(Job& job);
    void work();
    // The front job, joined, or none; under the mutex.
    Job* join_front();
    static void take_items(Job& job, bool worker, std::atomic<uint64_t>& on_workers);

    const std::chrono::microseconds spin_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    std::deque<Job*> jobs_;
    std::atomic<size_t> queued_{0};  // jobs_.size(), read without the mutex by a looking worker
    std::atomic<size_t> sleeping_{0};
    std::atomic<uint64_t> sleeps_{0};
    bool stopping_ = false;
    std::atomic<uint64_t> on_workers_{0};
    int owner_pid_;
    std::vector<std::thread> threads_;
};

// A batch handed to the workers by CryptoWorkers::start. Movable, not copyable; finishing is
// idempotent, and the destructor finishes.
class CryptoWorkers::Started {
public:
    Started() noexcept;
    Started(Started&&) noexcept;
    Started& operator=(Started&&) noexcept;
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    ~Started();
    // Runs the items no worker took on this thread and returns once every item has run.
    void finish();
    // Whether a batch is held that finish has not ended yet.
    bool pending() const noexcept { return job_ != nullptr; }
    // Whether every item has run already (finish then only waits for workers leaving the batch): what
    // the items wrote is visible to the caller. False for a batch that runs on the caller at finish.
    bool done() const noexcept;

private:
    friend class CryptoWorkers;
    CryptoWorkers* owner_ = nullptr;
    std::unique_ptr<Job> job_;
    bool queued_ = false;
};

}  // namespace qel::zere
