#pragma once
// The runtimes of the module: the process-wide awaitable runtime ("qel-py-async"), one runtime per
// blocking object owned through a RuntimeGuard, and the one blocking wait every blocking method uses.
//
// Also the rules for the interpreter lock around those waits. The interpreter ends a thread that
// asks for the lock once it is finalising, by unwinding the thread's stack; a native frame that
// cannot be unwound (a destructor, a noexcept function) turns that into an abort. So no frame of this
// module re-takes the lock with a plain destructor: a Python thread whose wait ends while the
// interpreter closes parks until the process exits, and a runtime thread that would run Python code
// then skips it. The module's exit hook closes that gate before the interpreter starts finalising
// and waits for the runtime threads that are inside, so none of them can be caught half-way. Exit
// hooks registered before the module was imported run after its hook: an awaitable made there is
// delivered by its event loop's own thread instead (bridge.cpp).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "boundary/common.hpp"
#include "runtime/runtime.hpp"

namespace qel::py {

// Builds the awaitable runtime once per process and installs the exit hook that closes the
// interpreter gate; raises RuntimeError "async bridge init: ..." when the runtime cannot be built.
void init_bridge_runtime();
// The awaitable runtime (built by the module's start-up; a forked child gets a fresh one on first use,
// since the parent's threads do not exist there).
rt::RuntimeHandle bridge_runtime();

// RuntimeError "<what> belongs to the parent process ..." when `runtime` was made in another process
// (a forked child using what its parent made): a task spawned there would never run.
void require_this_process(const rt::RuntimeHandle& runtime, const char* what);

// True once the module's exit hook has run: from then on no runtime thread enters the interpreter.
bool interpreter_gate_closed();

// ---- the interpreter lock ------------------------------------------------------------------------

// Releases the interpreter lock of the calling Python thread for a wait; `retake` (or the
// destructor) takes it back. When the interpreter is closing, a thread other than the one closing it
// never returns from `retake`: it parks until the process exits, holding nothing of Python's.
class ReleasedLock {
public:
    ReleasedLock();
    ReleasedLock(const ReleasedLock&) = delete;
    ReleasedLock& operator=(const ReleasedLock&) = delete;
    ~ReleasedLock();
    // Takes the lock back (once; later calls do nothing).
    void retake() noexcept;
    // With the lock released: on the main thread, runs the pending signal handlers (taking the lock
    // for that moment). False when one raised; the exception is kept for raise_if_interrupted.
    bool check_signals();
    bool interrupted() const noexcept { return pending_type_ != nullptr; }
    // With the lock held again: raises the exception a signal handler raised, if any.
    void raise_if_interrupted();

private:
    PyThreadState* state_;
    PyObject* pending_type_ = nullptr;
    PyObject* pending_value_ = nullptr;
    PyObject* pending_tb_ = nullptr;
};

// For a wait the calling thread runs itself in a library call that polls (the lock released by
// `released`): true once a signal handler raised (Ctrl-C on the main thread), from then on. The
// handlers are run at most every 50 ms; the exception stays with `released` for raise_if_interrupted.
class SignalPoll {
public:
    explicit SignalPoll(ReleasedLock& released) : released_(released) {}
    bool operator()();

private:
    ReleasedLock& released_;
    std::chrono::steady_clock::time_point next_{};
};

// For a thread that does not hold the lock (a runtime thread) and must run Python code briefly:
// takes the lock unless the interpreter is closing, in which case the entry is empty and the caller
// must not touch Python. Held entries delay the exit hook until they end.
class InterpreterEntry {
public:
    InterpreterEntry();
    InterpreterEntry(const InterpreterEntry&) = delete;
    InterpreterEntry& operator=(const InterpreterEntry&) = delete;
    ~InterpreterEntry();
    explicit operator bool() const noexcept { return entered_; }

private:
    bool entered_ = false;
    PyGILState_STATE state_{};
};

// ---- fork ----------------------------------------------------------------------------------------

// The process an object was made in. Its runtime threads exist only there: a forked child that
// uses the object gets RuntimeError at once, and never waits for or stops those threads.
class OwnerProcess {
public:
    OwnerProcess();
    bool is_current() const noexcept;
    // RuntimeError "<what> belongs to the parent process ..." in a forked child.
    void check(const char* what) const;

private:
    pid_t pid_;
};

// ---- per-object runtimes -------------------------------------------------------------------------

// The owner of one object's runtime. Shared: the object holds one reference and every blocking call
// one more for its wait, so the runtime outlives each wait that uses it.
class RuntimeGuard {
public:
    // RuntimeError with the system's text when the runtime cannot be built.
    static std::shared_ptr<RuntimeGuard> create(rt::RuntimeOptions options = {});
    ~RuntimeGuard();
    rt::RuntimeHandle handle() const;
    const OwnerProcess& owner() const noexcept { return owner_; }

private:
    explicit RuntimeGuard(std::shared_ptr<rt::Runtime> r) : runtime_(std::move(r)) {}
    std::shared_ptr<rt::Runtime> runtime_;
    OwnerProcess owner_;
};

// Drops a guard reference; on an ordinary thread the interpreter lock is released meanwhile, since
// the last release waits for the runtime's threads to end. In a forked child the runtime is left
// alone (its threads are the parent's).
void release_guard(std::shared_ptr<RuntimeGuard>& guard);

// Keeps `what` alive for the rest of the process without running its destructor: for what a forked
// child inherits and must neither stop nor wait for.
template <class T>
void abandon(std::shared_ptr<T>& what) {
    if (what) new std::shared_ptr<T>(std::move(what));  // deliberately never freed
}

// ---- work the calling thread does itself ---------------------------------------------------------

// Marks the calling thread, for the scope's life, as doing a library call's work itself with the
// interpreter lock released, the Python hooks that work calls taking the lock back on this thread (a
// daemon's `process` under its host's lock). A blocking wait made from such a hook is refused as it is
// on a runtime worker: the work it would wait for may need what the interrupted call holds.
class RunningHere {
public:
    RunningHere() noexcept;
    RunningHere(const RunningHere&) = delete;
    RunningHere& operator=(const RunningHere&) = delete;
    ~RunningHere();
    // The innermost scope of the calling thread, or none.
    static RunningHere* current() noexcept;
    // Ctrl-C raised its KeyboardInterrupt inside a hook of this call (kept by the hook's caller, so that
    // the call raises it as a blocking wait does rather than as the hook's failure).
    void note_interrupt() noexcept { interrupted_ = true; }
    bool interrupted() const noexcept { return interrupted_; }

private:
    RunningHere* outer_;
    bool interrupted_ = false;
};

// True where a blocking wait is refused: on a runtime worker, and inside a RunningHere scope.
bool blocking_refused() noexcept;

// ---- the blocking wait ---------------------------------------------------------------------------

namespace detail {
// Signalled when the coroutine frame that carries it goes: the task ended, was dropped unstarted, or
// was dropped by its runtime's shutdown.
struct WaitCell {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
};
class WaitSignal {
public:
    explicit WaitSignal(std::shared_ptr<WaitCell> c) : cell_(std::move(c)) {}
    WaitSignal(WaitSignal&& o) noexcept : cell_(std::move(o.cell_)) {}
    WaitSignal& operator=(WaitSignal&&) = delete;
    ~WaitSignal();

private:
    std::shared_ptr<WaitCell> cell_;
};
// The signal is a parameter, so it lives in the frame from the frame's creation.
template <class T>
rt::Task<T> signalled(rt::Task<T> task, WaitSignal) {
    co_return co_await std::move(task);
}
// Parks until the cell is signalled; called with the interpreter lock released by `released`. On
// the main thread pending signals are looked at every few milliseconds; when a handler raises
// (Ctrl-C), `cancel` is called once and the wait goes on until the task has ended.
void wait_cell(ReleasedLock& released, WaitCell& cell, const std::function<void()>& cancel);
}  // namespace detail

// Runs `task` on the runtime and waits for it with the interpreter lock released. A call from a
// thread that drives asynchronous tasks is refused with the panic exception. On the main thread a
// signal whose handler raises (Ctrl-C) cancels the task, and that exception is raised once the task
// has ended.
template <class T>
T blocking_wait(const rt::RuntimeHandle& runtime, rt::Task<T> task) {
    if (blocking_refused()) raise_panic(rt::kRuntimeRefusalText);
    require_this_process(runtime, "this object");
    auto cell = std::make_shared<detail::WaitCell>();
    std::optional<Result<T, rt::JoinError>> r;
    {
        ReleasedLock released;
        rt::JoinHandle<T> job = rt::spawn(runtime, detail::signalled<T>(std::move(task), detail::WaitSignal(cell)));
        detail::wait_cell(released, *cell, [&] { job.abort(); });
        r.emplace(job.join_blocking());  // the task is ending: this only waits for its last step
        released.retake();
        released.raise_if_interrupted();
    }
    if (!*r) raise_panic(r->error().to_string());
    if constexpr (!std::is_void_v<T>) return std::move(**r);
}

// The same wait on an object's runtime: holds a reference to the guard for the whole wait, and
// refuses at once in a forked child.
template <class T>
T blocking_wait(std::shared_ptr<RuntimeGuard> guard, rt::Task<T> task, const char* owner_name = "this object") {
    guard->owner().check(owner_name);
    return blocking_wait(guard->handle(), std::move(task));
}

// ---- the wait that runs its task on the calling thread -------------------------------------------

namespace detail {
// The calling thread's own executor, driven only by that thread while it waits in drive_here; made on
// first use (again in a forked child, whose inherited one shares its parent's descriptors).
boost::asio::any_io_executor here_executor();
// True while the calling thread drives its executor (a wait here inside one falls back).
bool driving_here() noexcept;
// Runs the calling thread's executor, with the interpreter lock released by `released`, until
// `finished()` holds, then runs what became ready meanwhile. On the main thread pending signals are
// looked at every few milliseconds; when a handler raises (Ctrl-C), `cancel` is called once and the
// loop goes on until the task has ended.
void drive_here(ReleasedLock& released, const std::function<bool()>& finished, const std::function<void()>& cancel);
}  // namespace detail

// blocking_wait for a task that mostly waits on `runtime` (a call to another node): the task runs on
// the calling thread instead of a runtime worker, so its first steps (building and sending a request)
// go at once, and only what another thread completes for it (the reply a worker received) wakes this
// thread: one hand-off per wait instead of one to a worker and one back. The task counts as one of
// the runtime's own, so the runtime's shutdown aborts it as it aborts the others, and the work it
// spawns runs on the runtime. Same refusals, cancellation and results as blocking_wait.
template <class T>
T blocking_wait_here(const rt::RuntimeHandle& runtime, rt::Task<T> task) {
    if (blocking_refused()) raise_panic(rt::kRuntimeRefusalText);
    require_this_process(runtime, "this object");
    if (detail::driving_here()) return blocking_wait(runtime, std::move(task));
    std::optional<Result<T, rt::JoinError>> r;
    {
        ReleasedLock released;
        rt::JoinHandle<T> job = rt::detail::spawn_on(runtime, detail::here_executor(), std::move(task));
        detail::drive_here(
            released, [&] { return job.is_finished(); }, [&] { job.abort(); });
        r.emplace(job.join_blocking());  // already finished: this does not wait
        released.retake();
        released.raise_if_interrupted();
    }
    if (!*r) raise_panic(r->error().to_string());
    if constexpr (!std::is_void_v<T>) return std::move(**r);
}

template <class T>
T blocking_wait_here(std::shared_ptr<RuntimeGuard> guard, rt::Task<T> task, const char* owner_name = "this object") {
    guard->owner().check(owner_name);
    return blocking_wait_here(guard->handle(), std::move(task));
}

// ---- reader-writer lock over an object's state ---------------------------------------------------

// A reader-writer lock for the state of a blocking object (the bus slot of Qel, ...): calls that use
// the state hold it shared for their whole wait, the call that ends the object holds it exclusive.
// Waits release the interpreter lock. A waiting writer holds back new readers, so an ending call waits
// for the calls already running, and calls that come later wait for it. A thread that already holds
// the lock and asks again (a finaliser run by a garbage collection inside a call, for instance) is
// refused with RuntimeError instead of deadlocking: "Already borrowed" when it asks for exclusive
// use, "Already mutably borrowed" when it asks for shared use while holding the exclusive one. A
// shared request from a thread that already holds it shared is granted at once.
class StateLock {
public:
    class Shared {
    public:
        explicit Shared(StateLock& l);
        Shared(const Shared&) = delete;
        Shared& operator=(const Shared&) = delete;
        ~Shared();

    private:
        StateLock& l_;
    };
    class Exclusive {
    public:
        explicit Exclusive(StateLock& l);
        Exclusive(const Exclusive&) = delete;
        Exclusive& operator=(const Exclusive&) = delete;
        ~Exclusive();

    private:
        StateLock& l_;
    };

    // True when no writer holds the lock or waits for it. A writer raises its flags only while it
    // holds the interpreter lock (it lets that go only inside its wait), so a caller that holds the
    // interpreter lock, sees true here and neither releases the interpreter lock nor runs Python code
    // until it is done with the state is as safe as a shared holder, without writing the lock's line.
    // A false answer sends the caller to Shared, which waits for the writer or refuses the thread
    // that holds it exclusive.
    bool no_writer() const noexcept {
        return (state_.load(std::memory_order_relaxed) & (kWriter | kWriterWaiting)) == 0;
    }

private:
    friend class Shared;
    friend class Exclusive;
    void lock_shared();
    void unlock_shared();
    void lock();
    void unlock();

    // The readers in the low bits and two flags, so that a shared use that meets no writer costs one
    // atomic operation to take and one to give back. The flags change only under mu_; waits happen
    // on cv_ under mu_.
    static constexpr uint64_t kReaders = 0xffffffffu;
    static constexpr uint64_t kWriter = uint64_t{1} << 32;         // held exclusive
    static constexpr uint64_t kWriterWaiting = uint64_t{1} << 33;  // a writer waits: new readers wait too
    std::atomic<uint64_t> state_{0};
    std::mutex mu_;
    std::condition_variable cv_;
    size_t writers_waiting_ = 0;  // under mu_
};

}  // namespace qel::py
