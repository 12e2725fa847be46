#pragma once
// Running a Python callable that returns a coroutine, for a runtime task that waits without the
// interpreter lock: the callable is called on the dispatcher loop's thread, its coroutine becomes a
// task of that loop, and the finished task is read there into a C++ outcome, so that no runtime
// thread waits for the interpreter lock. The runtime side only waits for that outcome, racing it
// against whatever else it watches (a cancel signal, a time-out). Dropping the run before its outcome
// was taken cancels the coroutine (on the loop's thread); a run that never started is skipped.
//
// Every step that touches Python (the arguments, the call, reading the result) runs with the lock
// held on the loop's thread: the callables given hold C++ values only until then.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "boundary/bridge.hpp"
#include "boundary/common.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace qel::py {

// "<type qualname>: <str()>" of an exception object; "<exception str() failed>" for the text when
// str() raises (lock held).
std::string exception_text(pyb::handle exc);

// Inside a catch block, lock held: the exception being handled as a Python exception object
// (binding-layer exceptions are raised first, a C++ exception becomes a RuntimeError). The error
// indicator is left clear.
pyb::object current_exception_object();

// Loop thread, lock held: the value of a finished task, or raises its exception (a cancelled task
// raises RuntimeError "async handler coroutine was cancelled").
pyb::object finished_task_value(const pyb::object& task);

// On the dispatcher loop's thread, lock held: `coro` as a task of that loop; TypeError "A coroutine
// object is required" for anything else (the refusal asyncio gives for a non-coroutine).
pyb::object task_on_dispatcher_loop(pyb::object coro);

// A done callback for a task: a plain C function object around `fn`, far cheaper to make per call
// than a bound function of the binding library. `fn` runs with the lock held and must not throw.
pyb::object done_callback(std::function<void(pyb::handle)> fn);

namespace coroutine_detail {

template <class Outcome>
struct RunState {
    std::mutex mu;
    std::optional<rt::oneshot::Sender<Outcome>> tx;  // under mu
    PyRef pending;                                   // the scheduled task; loop thread only
    std::atomic<bool> abandoned{false};
    bool timed_out = false;  // under mu; set with the time-out's outcome

    // The time-out's outcome, unless the run's own came first.
    void expire(Outcome o) {
        std::lock_guard lock(mu);
        if (!tx) return;
        timed_out = true;
        auto sender = std::move(*tx);
        tx.reset();
        (void)sender.send(std::move(o));
    }

    void send(Outcome o) {
        std::lock_guard lock(mu);
        if (tx) {
            auto sender = std::move(*tx);
            tx.reset();
            (void)sender.send(std::move(o));
        }
    }
};

// Held by the job posted to the loop: a job dropped unrun (the interpreter closing), or one that
// failed before its task took over, closes the channel, so the waiting side sees no outcome instead
// of waiting for ever.
template <class Outcome>
struct JobGuard {
    std::shared_ptr<RunState<Outcome>> st;
    bool handed = false;  // the task's done callback sends from here on
    ~JobGuard() {
        if (handed) return;
        std::lock_guard lock(st->mu);
        st->tx.reset();
    }
};

template <class Outcome>
rt::Task<std::optional<Outcome>> recv_outcome(std::shared_ptr<rt::oneshot::Receiver<Outcome>> rx) {
    auto r = co_await rx->recv();
    if (r) co_return std::move(*r);
    co_return std::nullopt;
}

}  // namespace coroutine_detail

// One started run. `outcome()` may be awaited inside a race and dropped there: the outcome stays for
// the next wait (`try_take` reads it without waiting).
template <class Outcome>
class CoroutineRun {
public:
    CoroutineRun(std::shared_ptr<coroutine_detail::RunState<Outcome>> st,
                 std::shared_ptr<rt::oneshot::Receiver<Outcome>> rx)
        : st_(std::move(st)), rx_(std::move(rx)) {}
    CoroutineRun(CoroutineRun&& o) noexcept : st_(std::move(o.st_)), rx_(std::move(o.rx_)), armed_(o.armed_) {
        o.armed_ = false;
    }
    CoroutineRun& operator=(CoroutineRun&&) = delete;
    CoroutineRun(const CoroutineRun&) = delete;
    CoroutineRun& operator=(const CoroutineRun&) = delete;

    // The outcome; nullopt when the dispatcher dropped the run without one (its loop went away).
    rt::Task<std::optional<Outcome>> outcome() const { return coroutine_detail::recv_outcome(rx_); }

    // The outcome if it is there already.
    std::optional<Outcome> try_take() const {
        auto r = rx_->try_recv();
        if (r) return std::move(*r);
        return std::nullopt;
    }

    // The outcome came: dropping the run no longer cancels anything.
    void settle() noexcept { armed_ = false; }

    // Ends the wait with `o` unless the run's own outcome came first; the run then counts as timed
    // out (dropping it cancels the coroutine). Safe from any thread, also after the run is gone.
    std::function<void()> expirer(Outcome o) const {
        return [w = std::weak_ptr<coroutine_detail::RunState<Outcome>>(st_), o = std::move(o)]() mutable {
            if (auto st = w.lock()) st->expire(std::move(o));
        };
    }
    bool timed_out() const {
        std::lock_guard lock(st_->mu);
        return st_->timed_out;
    }

    ~CoroutineRun() {
        if (!armed_ || !st_) return;
        st_->abandoned.store(true, std::memory_order_release);
        post_to_dispatcher([st = st_] {
            if (st->pending) {
                pyb::object p = st->pending.get();
                st->pending.reset();
                p.attr("cancel")();
            }
        });
    }

private:
    std::shared_ptr<coroutine_detail::RunState<Outcome>> st_;
    std::shared_ptr<rt::oneshot::Receiver<Outcome>> rx_;
    bool armed_ = true;
};

// Starts `callable()(*make_args())` on the dispatcher loop (`callable()` gives the Python callable,
// lock held; it keeps what it needs alive). `start_failed()` is called inside the catch
// block when building the arguments or the call raises or returns no coroutine; `done(task)` reads a
// finished task (its value or its exception: finished_task_value). Both give the outcome and run with
// the lock held on the loop's thread; whatever they throw is swallowed into `start_failed`.
template <class Outcome, class Callable, class MakeArgs, class StartFailed, class Done>
CoroutineRun<Outcome> start_coroutine(Callable callable, MakeArgs make_args, StartFailed start_failed, Done done) {
    auto st = std::make_shared<coroutine_detail::RunState<Outcome>>();
    auto [tx, rx] = rt::oneshot::channel<Outcome>();
    st->tx.emplace(std::move(tx));
    auto receiver = std::make_shared<rt::oneshot::Receiver<Outcome>>(std::move(rx));
    auto guard = std::make_shared<coroutine_detail::JobGuard<Outcome>>();
    guard->st = st;
    post_to_dispatcher([callable = std::move(callable), st, guard, make_args = std::move(make_args),
                        start_failed = std::move(start_failed), done = std::move(done)]() mutable {
        if (st->abandoned.load(std::memory_order_acquire)) return;
        try {
            pyb::tuple args = make_args();
            pyb::object fn = callable();
            PyObject* r = PyObject_Call(fn.ptr(), args.ptr(), nullptr);
            if (!r) throw pyb::error_already_set();
            pyb::object pending = task_on_dispatcher_loop(pyb::reinterpret_steal<pyb::object>(r));
            st->pending = PyRef(pending);
            pending.attr("add_done_callback")(done_callback([st, done](pyb::handle fut) {
                st->pending.reset();
                try {
                    st->send(done(pyb::reinterpret_borrow<pyb::object>(fut)));
                } catch (...) {
                    PyErr_Clear();
                    std::lock_guard lock(st->mu);
                    st->tx.reset();
                }
            }));
            guard->handed = true;
        } catch (...) {
            try {
                st->send(start_failed());
            } catch (...) {
                PyErr_Clear();
            }
        }
    });
    return CoroutineRun<Outcome>(std::move(st), std::move(receiver));
}

}  // namespace qel::py
