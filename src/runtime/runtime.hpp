#pragma once
// Runtimes and tasks.
//
// A Runtime is an io_context run by N named worker threads plus a pool of threads for blocking work.
// Tasks are Asio coroutines (`Task<T>` = boost::asio::awaitable<T>) started with `spawn`, each on its
// own strand. Every primitive of this folder (channels, Semaphore, Notify, AsyncMutex, sleep, timeout)
// is cancellation-aware, so `JoinHandle::abort()` ends a task at the await it is suspended in.
//
// Lifetime: `Runtime::create` returns the owning reference. When the owner shuts the runtime down
// (explicitly or when the last owning reference goes), live tasks are aborted, the workers stop and the
// blocking pool ends. From a thread of any runtime that happens in the background and the call returns
// at once; from an ordinary thread the call returns when every thread of the runtime has ended,
// including a blocking job that is still running. A `RuntimeHandle` refers to a runtime without owning
// its threads (spawning on a shut-down runtime yields a Cancelled task).
//
// Asio objects bound to a runtime's executor (timers, sockets) should be destroyed before the runtime's
// memory goes, which is when the owner and every RuntimeHandle are gone.
//
// The g++ 12 note. g++ 12 (the compiler of this build) mishandles some expressions inside coroutines,
// and the code around every co_await is written to avoid them; a comment that points here marks one:
// - a temporary inside a co_await expression (a task, a lambda handed to spawn_blocking, a braced
//   aggregate or request argument) can be destroyed twice, or before the awaited call is done with it:
//   such operands are named locals, built before the co_await and moved into it;
// - a coroutine parameter named directly in a lambda's init-capture can be captured wrongly: it goes
//   through a named local (or an explicit copy) first;
// - a structured binding is not kept alive across a suspension: its parts are named variables instead;
// - a conditional expression whose two arms each co_await destroys its result wrongly: it is written
//   as two statements;
// - a braced array of temporaries in a coroutine's body can have its elements destroyed twice: it is
//   built in a plain function the coroutine calls.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "base/result.hpp"
#include "runtime/detail/wait.hpp"

namespace qel::rt {

template <class T = void>
using Task = boost::asio::awaitable<T>;

// The text with which a blocking wait refuses to run on a thread that drives asynchronous tasks.
inline constexpr const char* kRuntimeRefusalText =
    "Cannot start a runtime from within a runtime. A blocking call was made on a thread that drives "
    "asynchronous tasks, and such a wait cannot nest. Await the operation instead, or make the blocking "
    "call from the blocking pool.";

// True on a worker thread of any runtime of the process (a thread that drives tasks).
bool on_runtime_worker() noexcept;
// True on a worker or blocking-pool thread of any runtime: a drop there must not wait for threads.
bool in_runtime_context() noexcept;

// The processors this process may run on: its affinity mask when the system
// reports one (a process pinned to two of sixteen processors gets two), else the
// online count; never 0.
std::size_t available_processors() noexcept;

struct RuntimeOptions {
    std::size_t worker_threads = 0;      // 0: one per processor this process may run on
    std::string thread_name = "qel-rt";  // workers and blocking-pool threads; cut to 15 bytes
    std::size_t max_blocking_threads = 512;
    std::chrono::milliseconds blocking_keep_alive{10000};  // an idle blocking thread retires after this
    // Work that a worker queues (a task it wakes or spawns, a completion it receives) runs on that
    // worker once it is free, instead of waking an idle one; idle workers wake only for work that comes
    // from outside the runtime (another runtime's threads, the blocking pool, plain threads). For
    // runtimes whose tasks mostly wait on others: it saves a thread wake-up per hand-off (the cost
    // that dominates short request/response exchanges), but work started inside the runtime no
    // longer spreads over its workers, so CPU-heavy parallel work keeps the default.
    bool local_hand_offs = false;
};

struct JoinError {
    enum class Kind { Cancelled, Panicked };
    Kind kind = Kind::Cancelled;
    std::string message;  // what the escaping exception said (Panicked)

    bool is_cancelled() const noexcept { return kind == Kind::Cancelled; }
    bool is_panic() const noexcept { return kind == Kind::Panicked; }
    std::string to_string() const {
        return kind == Kind::Cancelled ? std::string("task was cancelled") : "task panicked: " + message;
    }
};

struct BlockOnError {
    enum class Kind { Refused, Cancelled, Panicked };
    Kind kind = Kind::Refused;
    std::string message;

    bool is_refusal() const noexcept { return kind == Kind::Refused; }
    std::string to_string() const {
        switch (kind) {
            case Kind::Refused: return message;
            case Kind::Cancelled: return "task was cancelled";
            case Kind::Panicked: return "task panicked: " + message;
        }
        return message;
    }
};

namespace detail {

class Core;
class TaskControl;

boost::asio::any_io_executor core_executor(Core&);
// A new strand for a task: a strand over the io_context's own executor, small enough that the
// type-erased executor holds it in place, so that the copies, work guards and `prefer`/`require`s
// the coroutine machinery makes of a task's executor allocate nothing (a strand over the erased
// executor is copied to the heap each time).
boost::asio::any_io_executor core_new_strand(Core&);
// False when the runtime no longer accepts work.
bool core_register_task(Core&, const std::shared_ptr<TaskControl>&);
void core_unregister_task(Core&, TaskControl*);
bool core_submit_blocking(Core&, std::move_only_function<void()> job);
[[noreturn]] void abort_with_refusal() noexcept;

// The part of a spawned task's shared state that does not depend on its result type.
class TaskControl : public StateBase, public std::enable_shared_from_this<TaskControl> {
public:
    TaskControl(boost::asio::any_io_executor strand, std::shared_ptr<Core> core)
        : core_(std::move(core)), strand_(std::move(strand)) {}

    // Terminal cancellation, delivered on the task's strand. Idempotent; no effect once finished.
    void abort();
    bool is_finished();
    bool abort_requested();

    boost::asio::cancellation_signal& signal() { return signal_; }
    const boost::asio::any_io_executor& strand() const { return strand_; }

protected:
    // With `mutex` held by the caller: marks the task finished and collects its joiners.
    void finish_locked(Wakeups& wake);
    // Outside the lock, after finish_locked.
    void after_finish();

    WaitList joiners_;
    bool finished_ = false;
    bool aborted_ = false;

private:
    std::shared_ptr<Core> core_;  // declared first: the strand must go before the context it lives in
    boost::asio::any_io_executor strand_;
    boost::asio::cancellation_signal signal_;
};

template <class T>
class JoinState final : public TaskControl {
public:
    using TaskControl::TaskControl;

    void finish(Result<T, JoinError> r) {
        Wakeups wake;
        {
            std::lock_guard lock(mutex);
            if (finished_) return;
            result_.emplace(std::move(r));
            finish_locked(wake);
        }
        fire_all(wake);
        after_finish();
    }

    Result<T, JoinError> take() {
        std::lock_guard lock(mutex);
        if (!taken_ && result_) {
            taken_ = true;
            return std::move(*result_);
        }
        return std::unexpected(JoinError{JoinError::Kind::Cancelled, "result already taken"});
    }

    WaitList& joiners() { return joiners_; }
    bool finished_locked() const { return finished_; }

private:
    std::optional<Result<T, JoinError>> result_;
    bool taken_ = false;
};

// Finishes a task that never got to finish itself (its frame destroyed by a runtime shutdown).
template <class T>
struct FinishGuard {
    std::shared_ptr<JoinState<T>> st;
    ~FinishGuard() {
        if (st) st->finish(std::unexpected(JoinError{JoinError::Kind::Cancelled, "runtime shut down"}));
    }
};

inline JoinError join_error_from(std::exception_ptr e, bool aborted) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
        if (aborted && err.code() == boost::asio::error::operation_aborted)
            return JoinError{JoinError::Kind::Cancelled, {}};
        return JoinError{JoinError::Kind::Panicked, err.what()};
    } catch (const std::exception& err) {
        return JoinError{JoinError::Kind::Panicked, err.what()};
    } catch (...) {
        return JoinError{JoinError::Kind::Panicked, "unknown exception"};
    }
}

template <class T>
Task<void> run_task(std::shared_ptr<JoinState<T>> st, Task<T> task) {
    FinishGuard<T> guard{st};
    if (st->abort_requested()) {
        guard.st.reset();
        // The never-started task's frame goes first: whatever it holds (a count a joiner is about
        // to read, a channel end) must be released before the joiners are told it ended.
        { Task<T> dropped = std::move(task); }
        st->finish(std::unexpected(JoinError{JoinError::Kind::Cancelled, {}}));
        co_return;
    }
    std::exception_ptr failure;
    std::optional<Result<T, JoinError>> out;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            out.emplace();
        } else {
            out.emplace(co_await std::move(task));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    guard.st.reset();
    if (failure)
        st->finish(std::unexpected(join_error_from(failure, st->abort_requested())));
    else
        st->finish(std::move(*out));
}

template <class T>
Task<Result<T, JoinError>> join_task(std::shared_ptr<JoinState<T>> st) {
    JoinState<T>* s = st.get();
    co_await wait_on(st, s->joiners(), [s] { return s->finished_locked(); });
    co_return s->take();
}

template <class R>
class BlockingResult final : public StateBase {
public:
    void set_value(auto&&... v) {
        Wakeups wake;
        {
            std::lock_guard lock(mutex);
            if constexpr (!std::is_void_v<R>) value_.emplace(std::forward<decltype(v)>(v)...);
            done_ = true;
            waiters_.grant_all(wake);
        }
        fire_all(wake);
    }
    void set_exception(std::exception_ptr e) {
        Wakeups wake;
        {
            std::lock_guard lock(mutex);
            error_ = std::move(e);
            done_ = true;
            waiters_.grant_all(wake);
        }
        fire_all(wake);
    }

    static Task<R> await(std::shared_ptr<BlockingResult> st) {
        BlockingResult* s = st.get();
        co_await wait_on(st, s->waiters_, [s] { return s->done_; });
        std::lock_guard lock(s->mutex);
        if (s->error_) std::rethrow_exception(s->error_);
        if constexpr (!std::is_void_v<R>) co_return std::move(*s->value_);
    }

private:
    struct Empty {};
    std::optional<std::conditional_t<std::is_void_v<R>, Empty, R>> value_;
    std::exception_ptr error_;
    bool done_ = false;
    WaitList waiters_;
};

}  // namespace detail

// A non-owning, copyable reference to a runtime.
class RuntimeHandle {
public:
    RuntimeHandle() = default;
    explicit RuntimeHandle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

    // The runtime whose worker or blocking-pool thread is calling, if any.
    static std::optional<RuntimeHandle> current();

    explicit operator bool() const noexcept { return core_ != nullptr; }
    // False once the runtime has begun shutting down.
    bool is_running() const;
    boost::asio::any_io_executor executor() const;
    const std::shared_ptr<detail::Core>& core() const noexcept { return core_; }

private:
    std::shared_ptr<detail::Core> core_;
};

class Runtime {
public:
    // Starts the worker threads. Fails with the system's text when a thread cannot be started.
    static Result<std::shared_ptr<Runtime>, TextError> create(RuntimeOptions options = {});

    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    RuntimeHandle handle() const { return RuntimeHandle(core_); }
    boost::asio::any_io_executor executor() const;
    std::size_t worker_count() const;
    const std::string& thread_name() const;

    // Aborts live tasks and stops every thread. On a thread of any runtime this only starts the
    // shutdown (in the background) and returns; elsewhere it returns once all threads have ended.
    // Idempotent.
    void shutdown();

    explicit Runtime(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

private:
    std::shared_ptr<detail::Core> core_;
};

// The process's shared runtime, for work whose caller names no runtime (a mesh node built without one):
// built on first use with the default options (workers named "qel-shared"), then kept for the life of
// the process and never shut down, so that such nodes share one set of workers instead of each
// bringing its own. A failure to build it is returned with the system's text; the next call tries again.
Result<RuntimeHandle, TextError> shared_runtime();

template <class T>
class JoinHandle {
public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> st) : st_(std::move(st)) {}

    explicit operator bool() const noexcept { return st_ != nullptr; }

    // Waits for the task: its value, Cancelled (aborted, or dropped by a runtime shutdown) or Panicked
    // (an exception escaped it). The result can be taken once.
    Task<Result<T, JoinError>> join() const { return detail::join_task<T>(st_); }

    // The same wait for a thread that does not drive tasks; on a worker thread the process stops
    // with the refusal text, since the wait could never end.
    Result<T, JoinError> join_blocking() const {
        if (on_runtime_worker()) detail::abort_with_refusal();
        auto* s = st_.get();
        detail::wait_on_blocking(st_, s->joiners(), [s] { return s->finished_locked(); });
        return s->take();
    }

    // Requests terminal cancellation: the task ends at its current await and finishes as Cancelled.
    void abort() const {
        if (st_) st_->abort();
    }
    // Lets the task run on unobserved (also what dropping the handle does).
    void detach() { st_.reset(); }
    bool is_finished() const { return st_ && st_->is_finished(); }

private:
    std::shared_ptr<detail::JoinState<T>> st_;
};

namespace detail {

template <class T>
JoinHandle<T> spawn_on(const RuntimeHandle& rt, boost::asio::any_io_executor strand, Task<T> task) {
    auto st = std::make_shared<detail::JoinState<T>>(strand, rt.core());
    if (!detail::core_register_task(*rt.core(), st)) {
        st->finish(std::unexpected(JoinError{JoinError::Kind::Cancelled, "runtime shut down"}));
        return JoinHandle<T>(std::move(st));
    }
    // Dispatched onto the strand: on a worker of this runtime the task begins here, inside this call.
    boost::asio::co_spawn(strand, detail::run_task<T>(st, std::move(task)),
                          boost::asio::bind_cancellation_slot(st->signal().slot(), [st](std::exception_ptr) {}));
    return JoinHandle<T>(std::move(st));
}

// The strand of the task calling, when it is a task of `rt`.
std::optional<boost::asio::any_io_executor> strand_of_task_on(const RuntimeHandle& rt,
                                                              const boost::asio::any_io_executor& ex);

}  // namespace detail

// Starts `task` on the runtime, on a strand of its own. Called on a worker of this runtime, the task
// may start running on the calling thread before `spawn` returns, up to its first suspension (the
// start is dispatched, which saves a queue hand-off per spawn): never spawn while holding a lock the
// task takes before it first suspends (the thread would wait on itself), nor one that it takes in the
// reverse order of another lock. Collect what to start under the lock, and start it once the lock is
// let go. From any other thread the start is queued for the workers. A runtime that is shutting down
// refuses it: the handle reports Cancelled.
template <class T>
JoinHandle<T> spawn(const RuntimeHandle& rt, Task<T> task) {
    return detail::spawn_on(rt, detail::core_new_strand(*rt.core()), std::move(task));
}

// Starts `task` on the strand of the task calling (a task of `rt`), so that it never runs at the same
// time as that task: for short waits that race each other, whose start, wake-ups and abort then stay
// on one strand instead of waking other workers. Elsewhere it is `spawn`. Called from a task of `rt`, the
// task always starts running on the calling thread before `spawn_beside` completes, up to its first
// suspension (the caller's strand is running there): the same rule about locks holds as for `spawn`.
template <class T>
Task<JoinHandle<T>> spawn_beside(const RuntimeHandle& rt, Task<T> task) {
    const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
    auto here = detail::strand_of_task_on(rt, ex);
    if (!here) co_return spawn(rt, std::move(task));
    co_return detail::spawn_on(rt, std::move(*here), std::move(task));
}

template <class T>
JoinHandle<T> spawn(Runtime& rt, Task<T> task) {
    return spawn(rt.handle(), std::move(task));
}

// Runs `task` on the runtime and parks the calling thread until it ends. Refused, before anything
// starts, on a worker thread of any runtime (the refusal text is kRuntimeRefusalText). Blocking-pool
// threads and ordinary threads may call it, several at once.
template <class T>
Result<T, BlockOnError> block_on(const RuntimeHandle& rt, Task<T> task) {
    if (on_runtime_worker()) return std::unexpected(BlockOnError{BlockOnError::Kind::Refused, kRuntimeRefusalText});
    auto r = spawn(rt, std::move(task)).join_blocking();
    if (!r) {
        auto kind = r.error().is_cancelled() ? BlockOnError::Kind::Cancelled : BlockOnError::Kind::Panicked;
        return std::unexpected(BlockOnError{kind, r.error().message});
    }
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*r);
}

template <class T>
Result<T, BlockOnError> block_on(Runtime& rt, Task<T> task) {
    return block_on(rt.handle(), std::move(task));
}

// block_on for callers that cannot report the refusal (the C ABI): on a worker thread the process
// ends with a "FATAL: " line carrying the refusal text.
template <class T>
Result<T, JoinError> block_on_or_abort(const RuntimeHandle& rt, Task<T> task) {
    if (on_runtime_worker()) detail::abort_with_refusal();
    return spawn(rt, std::move(task)).join_blocking();
}

template <class T>
Result<T, JoinError> block_on_or_abort(Runtime& rt, Task<T> task) {
    return block_on_or_abort(rt.handle(), std::move(task));
}

// Runs `fn` on the runtime's blocking pool at once; the returned task yields its result (or rethrows
// what it threw). Abandoning the task does not stop `fn`. On a runtime that is shutting down the task
// throws system_error(operation_aborted). `fn` and what it captured are destroyed before the result
// is handed over, so a caller that then drops its own last reference to them (a file and its writer
// lock) releases them there and then.
template <class F>
Task<std::invoke_result_t<F&>> spawn_blocking(const RuntimeHandle& rt, F fn) {
    using R = std::invoke_result_t<F&>;
    auto st = std::make_shared<detail::BlockingResult<R>>();
    bool ok = detail::core_submit_blocking(*rt.core(), [st, job = std::optional<F>(std::move(fn))]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                (*job)();
                job.reset();
                st->set_value();
            } else {
                R value = (*job)();
                job.reset();
                st->set_value(std::move(value));
            }
        } catch (...) {
            job.reset();
            st->set_exception(std::current_exception());
        }
    });
    if (!ok)
        st->set_exception(std::make_exception_ptr(
            boost::system::system_error(boost::asio::error::operation_aborted, "runtime shut down")));
    return detail::BlockingResult<R>::await(std::move(st));
}

template <class F>
Task<std::invoke_result_t<F&>> spawn_blocking(Runtime& rt, F fn) {
    return spawn_blocking(rt.handle(), std::move(fn));
}

// Hands `job` to the runtime's blocking pool with nobody waiting on it, for work that may run beside
// the caller (its result goes wherever the job puts it). False, and `job` dropped unrun, on a runtime
// that is shutting down. The job must not throw.
inline bool submit_blocking(const RuntimeHandle& rt, std::move_only_function<void()> job) {
    return rt && detail::core_submit_blocking(*rt.core(), std::move(job));
}

}  // namespace qel::rt
