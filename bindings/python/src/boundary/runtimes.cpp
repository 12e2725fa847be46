#include "boundary/runtimes.hpp"

#include "boundary/bridge.hpp"

#include "platform/sys.hpp"
#include "runtime/process.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cxxabi.h>
#include <chrono>
#include <exception>
#include <new>
#include <thread>
#include <vector>

namespace qel::py {

namespace {

std::mutex g_bridge_mu;
std::shared_ptr<rt::Runtime>* g_bridge = nullptr;  // never released: lives until the process ends
pid_t g_bridge_pid = 0;
unsigned long g_main_thread = 0;  // the interpreter's main thread, the one that runs signal handlers

// The interpreter gate: closed by the exit hook before the interpreter finalises. `inside` counts
// the runtime threads that hold an InterpreterEntry; the hook waits until it is zero.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    size_t inside = 0;
    std::thread::id closing_thread;
};
Gate& gate() {
    static auto* g = new Gate();  // process lifetime: parked threads may still look at it
    return *g;
}
thread_local size_t t_entries = 0;  // InterpreterEntry depth of this thread

// A thread that must not return into a closing interpreter stays here until the process exits.
[[noreturn]] void park_forever() noexcept {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

bool closing_for_this_thread() {
    Gate& g = gate();
    std::lock_guard lock(g.mu);
    if (g.closed) return g.closing_thread != std::this_thread::get_id();
    return false;
}

// The exit hook: no runtime thread enters the interpreter from now on, and those inside have left
// before the interpreter starts finalising.
void close_gate() {
    stop_dispatcher();
    Gate& g = gate();
    {
        std::lock_guard lock(g.mu);
        if (g.closed) return;
        g.closed = true;
        g.closing_thread = std::this_thread::get_id();
        if (g.inside == 0) return;
    }
    PyThreadState* st = PyEval_SaveThread();
    {
        std::unique_lock lock(g.mu);
        g.cv.wait(lock, [&] { return g.inside == 0; });
    }
    PyEval_RestoreThread(st);
}

bool on_main_thread() { return g_main_thread != 0 && PyThread_get_thread_ident() == g_main_thread; }

}  // namespace

// ---- fork: the runtimes settle first ---------------------------------------------------------------
//
// fork() copies the process with only the forking thread. Whatever lock another thread held at that
// moment stays held in the child for good: a runtime worker caught inside the memory allocator (the
// sanitizer's allocator, unlike the C library's, takes no lock around fork) or inside any other
// process-wide critical section would make the child's first use of it wait for ever. So before the
// fork every worker of the module's runtimes is brought to a known place, a wait that holds nothing,
// and released in the parent once the fork is done. The wait for the workers to get there is short
// and bounded: a worker busy for longer (or waiting for the interpreter lock, which the forking
// thread holds) is left as it is and the fork goes ahead. Blocking-pool threads are not held.

namespace {

struct ForkBarrier {
    std::mutex mu;
    std::condition_variable cv;
    size_t arrived = 0;
    bool released = false;
};

struct SettledRuntimes {
    std::mutex mu;
    std::vector<std::weak_ptr<rt::Runtime>> runtimes;  // made by this module, pruned as they go
    // Between the prepare and the after-fork handlers: the barrier and the runtimes it holds.
    std::shared_ptr<ForkBarrier> barrier;
    std::vector<std::shared_ptr<rt::Runtime>> held;
};
SettledRuntimes& settled() {
    static auto* s = new SettledRuntimes();  // process lifetime: read by the fork handlers
    return *s;
}

constexpr auto kSettleWait = std::chrono::milliseconds(200);
constexpr auto kHoldAtMost = std::chrono::seconds(5);  // never parked for good if no handler ran

// Runs on one worker and keeps it until the parent releases the barrier.
rt::Task<void> hold_worker(std::shared_ptr<ForkBarrier> b) {
    {
        std::unique_lock lock(b->mu);
        ++b->arrived;
        b->cv.notify_all();
        b->cv.wait_for(lock, kHoldAtMost, [&] { return b->released; });
    }
    co_return;
}

// The three handlers run on the forking thread. The registry's lock is held from the prepare handler to
// the after-fork ones, so that the child never inherits it held by another thread. A runtime thread
// that forks skips all three (settling would wait for itself).
void settle_before_fork() noexcept {
    if (rt::in_runtime_context()) return;
    SettledRuntimes& s = settled();
    s.mu.lock();
    try {
        // Every runtime still alive is held until after the fork (one whose last owner goes meanwhile is
        // then shut down off this thread); only running ones of this process get their workers held.
        std::vector<std::shared_ptr<rt::Runtime>> live;
        std::erase_if(s.runtimes, [&](const std::weak_ptr<rt::Runtime>& w) {
            auto r = w.lock();
            if (!r) return true;
            live.push_back(std::move(r));
            return false;
        });
        auto barrier = std::make_shared<ForkBarrier>();
        size_t workers = 0;
        for (const auto& r : live) {
            if (!r->handle().is_running() || !rt::made_in_this_process(r->handle())) continue;
            const size_t n = r->worker_count();
            for (size_t i = 0; i < n; ++i) rt::spawn(r->handle(), hold_worker(barrier)).detach();
            workers += n;
        }
        if (workers > 0) {
            std::unique_lock wait(barrier->mu);
            barrier->cv.wait_for(wait, kSettleWait, [&] { return barrier->arrived >= workers; });
        }
        s.barrier = std::move(barrier);
        s.held = std::move(live);  // a runtime released meanwhile is shut down after the fork, not here
    } catch (...) {
        // Settling is a courtesy to the child: a failure to arrange it leaves the fork as it was.
    }
    // The interpreter gate counts the runtime threads inside the interpreter; in the child those
    // threads are gone, so the child starts its count afresh (taken last: a worker on its way into
    // the interpreter needs the gate's lock to get there).
    gate().mu.lock();
}

// In the parent: the held workers go back to work, then the runtimes are let go.
void release_after_fork_parent() noexcept {
    if (rt::in_runtime_context()) return;
    gate().mu.unlock();
    SettledRuntimes& s = settled();
    std::shared_ptr<ForkBarrier> barrier = std::move(s.barrier);
    std::vector<std::shared_ptr<rt::Runtime>> held = std::move(s.held);
    s.mu.unlock();
    if (barrier) {
        {
            std::lock_guard lock(barrier->mu);
            barrier->released = true;
        }
        barrier->cv.notify_all();
    }
    // A runtime whose object went meanwhile is shut down here, which waits for its threads: away from
    // this thread, which holds the interpreter lock that one of them may be waiting for.
    const bool last = std::any_of(held.begin(), held.end(), [](const auto& r) { return r.use_count() == 1; });
    if (!last) return;
    // Without memory for the hand-over this handler cannot go on without waiting here: it ends the
    // process, as an allocation failure in this noexcept handler always did.
    auto* going = new (std::nothrow) std::vector<std::shared_ptr<rt::Runtime>>(std::move(held));
    if (going == nullptr) std::terminate();
    try {
        std::thread([going] { delete going; }).detach();
    } catch (...) {
        // No thread to be had: the runtimes stay alive (threads and all) rather than wait here.
    }
}

// In the child the held workers do not exist: the barrier and the runtimes are left as they are.
void release_after_fork_child() noexcept {
    if (rt::in_runtime_context()) return;
    Gate& g = gate();
    g.inside = 0;  // the parent's threads that were inside do not exist here
    g.mu.unlock();
    SettledRuntimes& s = settled();
    abandon(s.barrier);
    for (auto& r : s.held) abandon(r);
    s.held.clear();
    s.runtimes.clear();  // the parent's runtimes are not this process's
    s.mu.unlock();
}

void settle_this_runtime(const std::shared_ptr<rt::Runtime>& r) {
    SettledRuntimes& s = settled();
    std::lock_guard lock(s.mu);
    std::erase_if(s.runtimes, [](const std::weak_ptr<rt::Runtime>& w) { return w.expired(); });
    s.runtimes.push_back(r);
}

}  // namespace

namespace {

// Awaitable bodies mostly wait on the nodes' runtimes: their hand-offs stay on the worker.
std::shared_ptr<rt::Runtime>* make_bridge() {
    auto r = rt::Runtime::create(rt::RuntimeOptions{
        .worker_threads = 0, .thread_name = "qel-py-async", .max_blocking_threads = 512, .local_hand_offs = true});
    if (!r) throw std::runtime_error("async bridge init: " + r.error().message);
    settle_this_runtime(*r);
    return new std::shared_ptr<rt::Runtime>(std::move(*r));  // never destroyed: see the module's start-up
}

}  // namespace

void init_bridge_runtime() {
    std::lock_guard lock(g_bridge_mu);
    if (g_bridge) return;
    std::shared_ptr<rt::Runtime>* made = make_bridge();
    g_main_thread = pyb::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    pyb::module_::import("atexit").attr("register")(pyb::cpp_function(&close_gate));
    pthread_atfork(&settle_before_fork, &release_after_fork_parent, &release_after_fork_child);
    g_bridge = made;
    g_bridge_pid = getpid();
}

bool interpreter_gate_closed() {
    Gate& g = gate();
    std::lock_guard lock(g.mu);
    return g.closed;
}

rt::RuntimeHandle bridge_runtime() {
    std::lock_guard lock(g_bridge_mu);
    if (!g_bridge) throw std::logic_error("the awaitable runtime is built at import");
    if (g_bridge_pid != getpid()) {
        // A forked child: the parent's runtime has no threads here. The child gets its own (the
        // parent's is left as it is, never stopped or waited for).
        g_bridge = make_bridge();
        g_bridge_pid = getpid();
    }
    return (*g_bridge)->handle();
}

void require_this_process(const rt::RuntimeHandle& runtime, const char* what) {
    if (runtime && !rt::made_in_this_process(runtime))
        throw std::runtime_error(std::string(what) +
                                 " belongs to the parent process: it was created before fork() and its "
                                 "threads do not exist in this child; create a new one here");
}

// ---- the interpreter lock ------------------------------------------------------------------------

ReleasedLock::ReleasedLock() : state_(PyEval_SaveThread()) {}

ReleasedLock::~ReleasedLock() {
    retake();
    Py_XDECREF(pending_type_);
    Py_XDECREF(pending_value_);
    Py_XDECREF(pending_tb_);
}

void ReleasedLock::retake() noexcept {
    if (!state_) return;
    PyThreadState* st = std::exchange(state_, nullptr);
    if (t_entries > 0) {
        // A runtime thread inside an entry: the exit hook waits for it, so the interpreter is not
        // finalising yet.
        PyEval_RestoreThread(st);
        return;
    }
    if (closing_for_this_thread() || (!interpreter_alive() && !on_main_thread())) park_forever();
    try {
        PyEval_RestoreThread(st);
    } catch (abi::__forced_unwind&) {
        // The interpreter began finalising while this thread waited for the lock, and ends the
        // thread by unwinding it; frames above cannot take that. Park instead: the process is
        // exiting.
        park_forever();
    }
}

bool ReleasedLock::check_signals() {
    if (!state_ || interrupted() || !on_main_thread()) return true;
    PyEval_RestoreThread(state_);  // the main thread is never refused the lock
    bool ok = PyErr_CheckSignals() == 0;
    if (!ok) PyErr_Fetch(&pending_type_, &pending_value_, &pending_tb_);
    state_ = PyEval_SaveThread();
    return ok;
}

bool SignalPoll::operator()() {
    if (released_.interrupted()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return false;
    next_ = now + std::chrono::milliseconds(50);
    return !released_.check_signals();
}

void ReleasedLock::raise_if_interrupted() {
    if (!pending_type_) return;
    PyErr_Restore(std::exchange(pending_type_, nullptr), std::exchange(pending_value_, nullptr),
                  std::exchange(pending_tb_, nullptr));
    throw pyb::error_already_set();
}

namespace {

// A runtime thread keeps the thread state Python makes for it at its first entry: made and freed per
// entry, it cost a fresh state and a frame-stack mapping (and the unmapping's cross-processor flush)
// on every handler call. The state is handed back when the thread ends and freed by the next entry
// that holds the lock; once the gate has closed the interpreter frees every state itself.
std::mutex g_orphans_mu;
std::vector<PyThreadState*>& orphan_states() {
    static auto* v = new std::vector<PyThreadState*>();
    return *v;
}

// Lock held, gate open.
void free_orphan_states() {
    std::vector<PyThreadState*> take;
    {
        std::lock_guard lock(g_orphans_mu);
        if (orphan_states().empty()) return;
        take.swap(orphan_states());
    }
    for (PyThreadState* st : take) {
        PyThreadState_Clear(st);
        PyThreadState_Delete(st);
    }
}

struct KeptThreadState {
    PyThreadState* state = nullptr;

    ~KeptThreadState() {
        if (!state) return;
        Gate& g = gate();
        std::lock_guard lock(g.mu);
        if (g.closed || !interpreter_alive()) return;
        std::lock_guard orphans(g_orphans_mu);
        orphan_states().push_back(state);
    }
};
thread_local KeptThreadState t_kept;

}  // namespace

InterpreterEntry::InterpreterEntry() {
    {
        Gate& g = gate();
        std::lock_guard lock(g.mu);
        if (g.closed || !interpreter_alive()) return;
        ++g.inside;
    }
    ++t_entries;
    entered_ = true;
    try {
        if (!t_kept.state && t_entries == 1 && !PyGILState_GetThisThreadState()) {
            // A thread Python does not know yet: make its state once and keep it, unheld, with the
            // outer count of one that stops PyGILState_Release from freeing it.
            (void)PyGILState_Ensure();
            t_kept.state = PyEval_SaveThread();
        }
        state_ = PyGILState_Ensure();
        free_orphan_states();
    } catch (abi::__forced_unwind&) {
        // Only reachable when the exit hook never ran (the interpreter is finalising all the same).
        park_forever();
    }
}

InterpreterEntry::~InterpreterEntry() {
    if (!entered_) return;
    PyGILState_Release(state_);
    --t_entries;
    Gate& g = gate();
    {
        std::lock_guard lock(g.mu);
        --g.inside;
    }
    g.cv.notify_all();
}

// ---- fork ----------------------------------------------------------------------------------------

OwnerProcess::OwnerProcess() : pid_(platform::sys::pid()) {}

bool OwnerProcess::is_current() const noexcept { return pid_ == platform::sys::pid(); }

void OwnerProcess::check(const char* what) const {
    if (!is_current())
        throw std::runtime_error(std::string(what) +
                                 " belongs to the parent process: it was created before fork() and its "
                                 "threads do not exist in this child; create a new one here");
}

// ---- per-object runtimes -------------------------------------------------------------------------

std::shared_ptr<RuntimeGuard> RuntimeGuard::create(rt::RuntimeOptions options) {
    auto r = rt::Runtime::create(std::move(options));
    if (!r) throw std::runtime_error(r.error().message);
    settle_this_runtime(*r);
    return std::shared_ptr<RuntimeGuard>(new RuntimeGuard(std::move(*r)));
}

RuntimeGuard::~RuntimeGuard() {
    // In a forked child the runtime's threads are the parent's: stopping it would wait for them.
    if (!owner_.is_current()) {
        abandon(runtime_);
        return;
    }
    // The runtime's own release shuts it down in the background on a runtime thread and waits for
    // its threads elsewhere.
    runtime_.reset();
}

rt::RuntimeHandle RuntimeGuard::handle() const { return runtime_->handle(); }

void release_guard(std::shared_ptr<RuntimeGuard>& guard) {
    if (!guard) return;
    if (guard.use_count() == 1 && guard->owner().is_current() && PyGILState_Check() && !rt::in_runtime_context() &&
        interpreter_alive()) {
        ReleasedLock released;
        guard.reset();
        return;
    }
    guard.reset();
}

// ---- work the calling thread does itself ---------------------------------------------------------

namespace {
thread_local RunningHere* t_running_here = nullptr;
}  // namespace

RunningHere::RunningHere() noexcept : outer_(t_running_here) { t_running_here = this; }

RunningHere::~RunningHere() { t_running_here = outer_; }

RunningHere* RunningHere::current() noexcept { return t_running_here; }

bool blocking_refused() noexcept { return rt::on_runtime_worker() || t_running_here != nullptr; }

// ---- the blocking wait ---------------------------------------------------------------------------

namespace detail {

WaitSignal::~WaitSignal() {
    if (!cell_) return;
    {
        std::lock_guard lock(cell_->mu);
        cell_->ended = true;
    }
    cell_->cv.notify_all();
}

void wait_cell(ReleasedLock& released, WaitCell& cell, const std::function<void()>& cancel) {
    std::unique_lock lock(cell.mu);
    if (!on_main_thread()) {
        cell.cv.wait(lock, [&] { return cell.ended; });
        return;
    }
    while (!cell.ended) {
        if (released.interrupted()) {
            cell.cv.wait(lock, [&] { return cell.ended; });
            break;
        }
        if (cell.cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return cell.ended; })) break;
        lock.unlock();  // never wait for the interpreter lock while holding the cell's
        if (!released.check_signals()) cancel();
        lock.lock();
    }
}

namespace {

// The executor a thread drives itself. A forked child makes its own: the inherited one's descriptors
// (its event queue among them) are shared with the parent, so it is left as it is, never used again
// nor destroyed.
struct HereContext {
    std::unique_ptr<boost::asio::io_context> ctx;
    pid_t pid = 0;
    bool driving = false;

    ~HereContext() {
        if (ctx && pid != platform::sys::pid()) (void)ctx.release();  // the parent's: deliberately never freed
    }
    boost::asio::io_context& get() {
        const pid_t now = platform::sys::pid();
        if (!ctx || pid != now) {
            if (ctx) (void)ctx.release();
            // One thread drives it: what that thread posts for itself stays in its own queue.
            ctx = std::make_unique<boost::asio::io_context>(1);
            pid = now;
        }
        return *ctx;
    }
};
thread_local HereContext t_here;

}  // namespace

boost::asio::any_io_executor here_executor() { return t_here.get().get_executor(); }

bool driving_here() noexcept { return t_here.driving; }

void drive_here(ReleasedLock& released, const std::function<bool()>& finished, const std::function<void()>& cancel) {
    boost::asio::io_context& ctx = t_here.get();
    t_here.driving = true;
    struct Reset {
        ~Reset() { t_here.driving = false; }
    } reset;
    // A wait that ran out of work before stopped the context: it runs again from here.
    ctx.restart();
    auto work = boost::asio::make_work_guard(ctx);
    const bool main = on_main_thread();
    bool cancelled = false;
    while (!finished()) {
        try {
            if (!main || cancelled) {
                ctx.run_one();
                continue;
            }
            ctx.run_one_for(std::chrono::milliseconds(50));
        } catch (...) {
            // A raw handler threw (tasks catch their own): the task goes on, as on a runtime worker.
            continue;
        }
        if (finished()) break;
        if (!released.check_signals()) {
            cancelled = true;
            cancel();
        }
    }
    // What the task's end made ready (its frame's last steps) runs now rather than at the next wait.
    work.reset();
    try {
        ctx.poll();
    } catch (...) {
        // As above; what is left runs at this thread's next wait.
    }
}

}  // namespace detail

// ---- reader-writer lock over an object's state ---------------------------------------------------

namespace {

// The state locks this thread holds, with the mode: a small list, since a call holds one or two.
struct Held {
    const StateLock* lock;
    bool exclusive;
};
thread_local std::vector<Held> t_held;

const Held* held_by_this_thread(const StateLock* l) {
    for (const Held& h : t_held)
        if (h.lock == l) return &h;
    return nullptr;
}

void forget(const StateLock* l) {
    for (auto it = t_held.rbegin(); it != t_held.rend(); ++it)
        if (it->lock == l) {
            t_held.erase(std::next(it).base());
            return;
        }
}

// Waits on `cv` until `ready`, with the interpreter lock released; returns with `lock` held and
// `ready()` true. On the main thread a signal handler that raises (Ctrl-C) ends the wait: its
// exception is raised, with `lock` released. The interpreter lock is always taken before `lock`.
template <class Ready>
void wait_released(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Ready ready) {
    while (!ready()) {
        lock.unlock();
        ReleasedLock released;
        lock.lock();
        while (!ready()) {
            if (!on_main_thread()) {
                cv.wait(lock, ready);
                break;
            }
            if (cv.wait_for(lock, std::chrono::milliseconds(50), ready)) break;
            lock.unlock();
            bool ok = released.check_signals();
            lock.lock();
            if (!ok) break;
        }
        lock.unlock();
        released.retake();
        released.raise_if_interrupted();
        lock.lock();  // the state may have changed meanwhile: look again
    }
}

}  // namespace

void StateLock::lock_shared() {
    if (const Held* h = held_by_this_thread(this)) {
        if (h->exclusive) throw std::runtime_error("Already mutably borrowed");
        // Already held shared by this thread: granted at once, even past a waiting writer.
        state_.fetch_add(1, std::memory_order_acquire);
        t_held.push_back({this, false});
        return;
    }
    uint64_t s = state_.load(std::memory_order_relaxed);
    while ((s & (kWriter | kWriterWaiting)) == 0) {
        if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
            t_held.push_back({this, false});
            return;
        }
    }
    // A writer holds it or waits for it: wait for the flags to clear. They change only under mu_, so
    // once they are seen clear here they stay clear while the reader count is raised.
    std::unique_lock lock(mu_);
    auto ready = [&] { return (state_.load(std::memory_order_relaxed) & (kWriter | kWriterWaiting)) == 0; };
    if (!ready()) wait_released(lock, cv_, ready);  // raises (without the lock) when interrupted
    state_.fetch_add(1, std::memory_order_acquire);
    t_held.push_back({this, false});
}

void StateLock::unlock_shared() {
    forget(this);
    const uint64_t before = state_.fetch_sub(1, std::memory_order_release);
    // The last reader out lets a waiting writer in. The writer raised its flag before it looked at the
    // count, under mu_, and waits under mu_: taking mu_ here means the wake-up cannot fall between its
    // look and its wait.
    if ((before & kReaders) == 1 && (before & kWriterWaiting) != 0) {
        { std::lock_guard lock(mu_); }
        cv_.notify_all();
    }
}

void StateLock::lock() {
    if (held_by_this_thread(this)) throw std::runtime_error("Already borrowed");
    std::unique_lock lock(mu_);
    auto ready = [&] {
        const uint64_t s = state_.load(std::memory_order_acquire);
        return (s & kWriter) == 0 && (s & kReaders) == 0;
    };
    ++writers_waiting_;
    state_.fetch_or(kWriterWaiting, std::memory_order_acq_rel);
    auto stop_waiting = [&] {
        if (--writers_waiting_ == 0) state_.fetch_and(~kWriterWaiting, std::memory_order_acq_rel);
    };
    if (!ready()) {
        try {
            wait_released(lock, cv_, ready);
        } catch (...) {
            std::lock_guard relock(mu_);
            stop_waiting();
            cv_.notify_all();
            throw;
        }
    }
    // No reader holds it and none can come in while a writer waits: take it.
    state_.fetch_or(kWriter, std::memory_order_acq_rel);
    stop_waiting();
    t_held.push_back({this, true});
}

void StateLock::unlock() {
    forget(this);
    {
        std::lock_guard lock(mu_);
        state_.fetch_and(~kWriter, std::memory_order_release);
    }
    cv_.notify_all();
}

StateLock::Shared::Shared(StateLock& l) : l_(l) { l_.lock_shared(); }
StateLock::Shared::~Shared() { l_.unlock_shared(); }
StateLock::Exclusive::Exclusive(StateLock& l) : l_(l) { l_.lock(); }
StateLock::Exclusive::~Exclusive() { l_.unlock(); }

}  // namespace qel::py
