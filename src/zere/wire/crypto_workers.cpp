#include "zere/wire/crypto_workers.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "runtime/runtime.hpp"

namespace qel::zere {

struct CryptoWorkers::Job {
    const std::function<void(size_t)>* item = nullptr;
    size_t count = 0;
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
    // Workers inside the job: joined under the mutex while the job is queued, left without it.
    std::atomic<int> workers_in{0};
};

namespace {

// How long a worker keeps looking for the next job before it sleeps, and a caller for its workers to
// finish: the phases of a bulk transfer (seal, send, receive, open) follow each other within tens of
// microseconds, and a sleeping thread's wake-up costs about as much again on a busy machine.
constexpr auto kSpin = std::chrono::microseconds(50);

}  // namespace

CryptoWorkers& CryptoWorkers::shared() {
    // Never destroyed: sessions of static objects may still seal while the process exits.
    static CryptoWorkers* workers = [] {
        // The processors this process may run on (its affinity), not all the machine has: a process
        // pinned to two of them gets one helper, and no thread there spins, since a spinning helper
        // would take the core the peer's or the caller's next step needs.
        const size_t cores = rt::available_processors();
        return new CryptoWorkers(cores <= 1 ? 0 : std::min<size_t>(3, cores - 1),
                                 cores > 2 ? kSpin : std::chrono::microseconds(0));
    }();
    return *workers;
}

CryptoWorkers::CryptoWorkers(size_t helpers, std::chrono::microseconds spin) : spin_(spin), owner_pid_(::getpid()) {
    threads_.reserve(helpers);
    for (size_t i = 0; i < helpers; ++i) threads_.emplace_back([this] { work(); });
}

CryptoWorkers::~CryptoWorkers() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

void CryptoWorkers::take_items(Job& job, bool worker, std::atomic<uint64_t>& on_workers) {
    for (;;) {
        const size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= job.count) return;
        (*job.item)(i);
        if (worker) on_workers.fetch_add(1, std::memory_order_relaxed);
        job.done.fetch_add(1, std::memory_order_acq_rel);
    }
}

void CryptoWorkers::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (jobs_.empty() && !stopping_ && spin_.count() > 0) {
            // A short look before sleeping, without the lock.
            lock.unlock();
            const auto until = std::chrono::steady_clock::now() + spin_;
            while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            lock.lock();
        }
        wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        Job* job = jobs_.front();
        job->workers_in.fetch_add(1, std::memory_order_acq_rel);
        lock.unlock();
        take_items(*job, true, on_workers_);
        lock.lock();
        // Every item is taken: no other worker joins it.
        auto it = std::find(jobs_.begin(), jobs_.end(), job);
        if (it != jobs_.end()) {
            jobs_.erase(it);
            queued_.fetch_sub(1, std::memory_order_acq_rel);
        }
        // The last touch of the job: its caller may return once it sees this.
        job->workers_in.fetch_sub(1, std::memory_order_acq_rel);
        finished_.notify_all();
    }
}

void CryptoWorkers::run(size_t count, const std::function<void(size_t)>& item) {
    if (count == 0) return;
    // A forked child has none of the threads (and maybe a mutex held at the fork): it runs alone.
    if (threads_.empty() || count == 1 || ::getpid() != owner_pid_) {
        for (size_t i = 0; i < count; ++i) item(i);
        return;
    }
    Job job;
    job.item = &item;
    job.count = count;
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(&job);
        queued_.fetch_add(1, std::memory_order_acq_rel);
    }
    // One worker per item beyond the caller's first, at most every worker.
    const size_t want = std::min(threads_.size(), count - 1);
    if (want == threads_.size())
        wake_.notify_all();
    else
        for (size_t i = 0; i < want; ++i) wake_.notify_one();
    take_items(job, false, on_workers_);
    {
        // No worker may join once the caller has taken the last item, and the job lives on the
        // caller's stack: it leaves the queue before the caller waits for the workers inside it.
        std::lock_guard lock(mutex_);
        auto it = std::find(jobs_.begin(), jobs_.end(), &job);
        if (it != jobs_.end()) {
            jobs_.erase(it);
            queued_.fetch_sub(1, std::memory_order_acq_rel);
        }
    }
    auto finished = [&] {
        return job.workers_in.load(std::memory_order_acquire) == 0 && job.done.load(std::memory_order_acquire) == count;
    };
    const auto until = std::chrono::steady_clock::now() + spin_;
    while (!finished() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    if (finished()) return;
    std::unique_lock lock(mutex_);
    finished_.wait(lock, finished);
}

}  // namespace qel::zere
