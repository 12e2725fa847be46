#include "zere/wire/crypto_workers.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "crypto/aead.hpp"
#include "platform/sys.hpp"
#include "runtime/runtime.hpp"

namespace qel::zere {

struct CryptoWorkers::Job {
    const std::function<void(size_t)>* item = nullptr;
    // The items of a started batch, owned by the job (`item` points here then).
    std::function<void(size_t)> owned;
    size_t count = 0;
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
    // Workers inside the job: joined under the mutex while the job is queued, left without it.
    std::atomic<int> workers_in{0};
    // Sleeping workers the job may still wake: the queueing wakes one, and each worker that joins
    // wakes the next only while items are left that nobody has taken yet.
    std::atomic<int> wakes_left{0};
};

namespace {

using SteadyClock = std::chrono::steady_clock;

// Whether a look gives the processor away every so often. A worker looking for its next job does (it
// must not keep a runtime thread of the same core from its next step); a caller waiting for the items
// its workers are running does not: on a loaded machine the yield hands the core to whatever else is
// runnable there, for up to a scheduler tick, and the sender or receiver behind the caller then sits
// out that tick in the middle of its batch. Every batch of a bulk message paid that on a busy host (a
// one-caller 1 MiB call ran at 120-250 context switches and 2-3 ms more processor time a call).
enum class Look { GivesWay, KeepsProcessor };

// One step of a wait that looks rather than sleeps: a pause that leaves the core's other thread and
// the memory system alone, and, every so often where `look` allows it, the processor to any thread
// that is waiting for it.
inline void relax(unsigned step, Look look) noexcept {
    if (look == Look::GivesWay && (step & 63) == 63) {
        std::this_thread::yield();
        return;
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    if (look == Look::GivesWay) std::this_thread::yield();
#endif
}

// Looks at `done` until it holds or `spin` has passed; the clock is read every 16 steps.
template <class Done>
bool look_for(std::chrono::microseconds spin, Look look, Done done) {
    if (spin.count() <= 0) return done();
    const auto until = SteadyClock::now() + spin;
    for (unsigned step = 0;; ++step) {
        if (done()) return true;
        if ((step & 15) == 15 && SteadyClock::now() >= until) return false;
        relax(step, look);
    }
}

size_t helpers_for(size_t cores) noexcept {
    // The helpers share the cores with the runtime threads that send and receive (a bulk transfer
    // keeps two busy on each side), and every one of them woken for a batch spends a look for the
    // next one beside its share: one helper for every three processors, at most two, leaves those
    // threads their cores and still opens a long batch on three (the caller beside them). A third
    // helper added its wake-ups and looks to every batch and took no more of the cipher's work: one
    // caller of 1 MiB and 64 callers each cost about 12 % more processor time a call with it, and
    // the bulk fetch about 7 % more a byte, at the same rates.
    if (cores <= 1) return 0;
    return std::clamp<size_t>((cores - 1) / 3, 1, 2);
}

}  // namespace

CryptoWorkers& CryptoWorkers::shared() {
    // Never destroyed: sessions of static objects may still seal while the process exits.
    static CryptoWorkers* workers = [] {
        // The processors this process may run on (its affinity), not all the machine has; on two
        // cores or fewer no thread looks for work before sleeping, since a looking helper would take
        // the core the peer's or the caller's next step needs.
        const size_t cores = rt::available_processors();
        return new CryptoWorkers(helpers_for(cores), cores > 2 ? kDefaultSpin : std::chrono::microseconds(0));
    }();
    return *workers;
}

CryptoWorkers::CryptoWorkers(size_t helpers, std::chrono::microseconds spin)
    : spin_(spin), owner_pid_(platform::sys::pid()) {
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

CryptoWorkers::Job* CryptoWorkers::join_front() {
    if (jobs_.empty()) return nullptr;
    Job* job = jobs_.front();
    job->workers_in.fetch_add(1, std::memory_order_acq_rel);
    return job;
}

void CryptoWorkers::work() {
    // The look shortens after each look that found nothing (halved, down to an eighth) and is whole
    // again after one that found a job: a bulk transfer's next batch comes within the look, while a
    // worker between sporadic messages spends little time looking for work that does not come.
    std::chrono::microseconds look = spin_;
    // This helper's cipher contexts, made before its first job rather than inside it.
    crypto::aead_prepare();
    for (;;) {
        Job* job = nullptr;
        if (spin_.count() > 0) {
            // A short look for the next job, taking the mutex only to join one.
            (void)look_for(look, Look::GivesWay, [&] {
                if (queued_.load(std::memory_order_acquire) == 0) return false;
                std::lock_guard lock(mutex_);
                if (stopping_) return true;
                job = join_front();
                return job != nullptr;
            });
            look = job ? spin_ : std::max(look / 2, spin_ / 8);
        }
        if (!job) {
            std::unique_lock lock(mutex_);
            if (!stopping_ && jobs_.empty()) {
                sleeping_.fetch_add(1, std::memory_order_relaxed);
                sleeps_.fetch_add(1, std::memory_order_relaxed);
                wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
                sleeping_.fetch_sub(1, std::memory_order_relaxed);
            }
            if (stopping_) return;
            job = join_front();
        }
        // At least two items untaken, one for this worker and one for the next: wake the next (two
        // workers racing for the last wake may take the count below zero, which wakes no one).
        if (job->wakes_left.load(std::memory_order_relaxed) > 0 &&
            job->next.load(std::memory_order_relaxed) + 2 <= job->count &&
            sleeping_.load(std::memory_order_relaxed) > 0 &&
            job->wakes_left.fetch_sub(1, std::memory_order_relaxed) > 0)
            wake_.notify_one();
        take_items(*job, true, on_workers_);
        std::lock_guard lock(mutex_);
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
    // A forked child has none of the threads (and maybe a mutex held at the fork): it runs alone. A
    // short batch (the few packets of one message) runs alone too, even with workers awake: handing
    // it over costs the queue's lock, the packets' trips between caches and the caller's wait for the
    // items it gave away, about what the items themselves cost, and a loaded sender has many such
    // batches at once, whose own threads are the parallelism.
    if (threads_.empty() || count < kWakeBatch || platform::sys::pid() != owner_pid_) {
        for (size_t i = 0; i < count; ++i) item(i);
        return;
    }
    Job job;
    job.item = &item;
    job.count = count;
    enqueue(job, sleeping_.load(std::memory_order_relaxed) > 0 ? std::min(threads_.size(), count - 1) : 0);
    complete(job);
}

void CryptoWorkers::enqueue(Job& job, size_t want) {
    job.wakes_left.store(want > 0 ? static_cast<int>(want) - 1 : 0, std::memory_order_relaxed);
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(&job);
        queued_.fetch_add(1, std::memory_order_acq_rel);
    }
    // One sleeper at a time: a woken worker wakes the next only if it still finds items to share
    // (see work). Waking them all at once cost a wake-up and a fruitless look for every worker
    // that arrived after the caller and the first one had run the batch.
    if (want > 0 && sleeping_.load(std::memory_order_relaxed) > 0) wake_.notify_one();
}

void CryptoWorkers::complete(Job& job) {
    take_items(job, false, on_workers_);
    {
        // No worker may join once the caller has taken the last item, and the job lives on the
        // caller's side: it leaves the queue before the caller waits for the workers inside it.
        std::lock_guard lock(mutex_);
        auto it = std::find(jobs_.begin(), jobs_.end(), &job);
        if (it != jobs_.end()) {
            jobs_.erase(it);
            queued_.fetch_sub(1, std::memory_order_acq_rel);
        }
    }
    const size_t count = job.count;
    auto finished = [&] {
        return job.workers_in.load(std::memory_order_acquire) == 0 && job.done.load(std::memory_order_acquire) == count;
    };
    // The items left run on workers now, at most one each: looked for without giving the processor
    // away (see Look), then slept for.
    if (look_for(spin_, Look::KeepsProcessor, finished)) return;
    std::unique_lock lock(mutex_);
    finished_.wait(lock, finished);
}

CryptoWorkers::Started CryptoWorkers::start(size_t count, std::function<void(size_t)> item) {
    Started s;
    if (count == 0) return s;
    s.owner_ = this;
    s.job_ = std::make_unique<Job>();
    s.job_->owned = std::move(item);
    s.job_->item = &s.job_->owned;
    s.job_->count = count;
    // Nobody takes part before finish, so even a short batch wakes sleeping workers: one for every two
    // items (the caller takes what they leave when it finishes; on a busy machine every extra wake-up
    // is a thread more competing for the cores the senders and receivers need).
    if (!threads_.empty() && platform::sys::pid() == owner_pid_) {
        enqueue(*s.job_, std::min(threads_.size(), (count + 1) / 2));
        s.queued_ = true;
    }
    return s;
}

CryptoWorkers::Started::Started() noexcept = default;
CryptoWorkers::Started::Started(Started&& o) noexcept : owner_(o.owner_), job_(std::move(o.job_)), queued_(o.queued_) {
    o.owner_ = nullptr;
    o.queued_ = false;
}
CryptoWorkers::Started& CryptoWorkers::Started::operator=(Started&& o) noexcept {
    if (this != &o) {
        finish();
        owner_ = o.owner_;
        job_ = std::move(o.job_);
        queued_ = o.queued_;
        o.owner_ = nullptr;
        o.queued_ = false;
    }
    return *this;
}
CryptoWorkers::Started::~Started() { finish(); }

bool CryptoWorkers::Started::done() const noexcept {
    return job_ && queued_ && job_->done.load(std::memory_order_acquire) == job_->count;
}

void CryptoWorkers::Started::finish() {
    if (!job_) return;
    if (queued_)
        owner_->complete(*job_);
    else
        for (size_t i = 0; i < job_->count; ++i) (*job_->item)(i);
    job_.reset();
    queued_ = false;
}

}  // namespace qel::zere
