#pragma once
// The asyncio bridge: awaitable methods return an asyncio future of the caller's running loop, run
// their operation on the awaitable runtime and complete the future through call_soon_threadsafe.
// Also the coroutine dispatcher: Python coroutine handlers run on a private loop on the daemon thread
// "qel-py-async-dispatcher", and runtime tasks await their outcome without the interpreter lock.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "boundary/common.hpp"
#include "boundary/runtimes.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace qel::py {

namespace bridge_detail {

// The outcomes waiting for one event loop's thread (bridge.cpp).
struct LoopInbox;

struct AwaitState {
    PyRef loop;
    PyRef future;
    std::mutex mu;
    rt::JoinHandle<void> handle;
    bool cancelled = false;

    // Late delivery, for an awaitable made once the module's exit hook has shut runtime threads out of
    // the interpreter (an exit hook registered before `import qel` runs after the module's own): the
    // outcome is left here and the loop's own thread, woken through `wake_fd` (an eventfd it reads),
    // converts and delivers it.
    bool late = false;
    int wake_fd = -1;  // under mu; -1 once the loop has let go of it
    bool outcome_ready = false;
    std::function<pyb::object()> late_convert;
    std::string late_panic;

    // Ordinary delivery: the loop's inbox, where the outcome is queued for the loop's own thread,
    // which converts it and settles the future (no runtime thread takes the interpreter lock).
    // Empty on a loop that cannot watch a descriptor: a blocking-pool thread delivers instead.
    std::shared_ptr<LoopInbox> inbox;
};

// With the operation's outcome in hand: moves the completion to the blocking pool, where the lock
// is taken, the value converted and handed to the loop. `convert` is empty after a panic.
void complete(std::shared_ptr<AwaitState> st, std::function<pyb::object()> convert, std::string panic);

// Steps 3-6 of an awaitable call: loop, future, done callback. Returns the state; raises when there
// is no running loop.
std::shared_ptr<AwaitState> prepare();
void start(const std::shared_ptr<AwaitState>& st, rt::Task<void> task);
// The same on `runtime` instead of the awaitable runtime.
void start_on(const std::shared_ptr<AwaitState>& st, rt::Task<void> task, const rt::RuntimeHandle& runtime);

// Settles the future with the panic exception when the task's frame goes without having settled it
// (its runtime shut down and dropped it unresumed), so that no awaitable waits for ever.
struct SettleOnDrop {
    std::shared_ptr<AwaitState> st;
    SettleOnDrop(std::shared_ptr<AwaitState> s) : st(std::move(s)) {}
    SettleOnDrop(SettleOnDrop&&) = delete;
    ~SettleOnDrop();
};

template <class T, class Conv>
rt::Task<void> run(std::shared_ptr<AwaitState> st, rt::Task<T> op, Conv conv) {
    SettleOnDrop unsettled(st);
    std::optional<T> value;
    std::string panic;
    bool failed = false;
    try {
        value.emplace(co_await std::move(op));
    } catch (const std::exception& e) {
        failed = true;
        panic = e.what();
    } catch (...) {
        failed = true;
        panic = "unknown exception";
    }
    {
        std::lock_guard lock(st->mu);
        if (st->cancelled) failed = true;  // delivered nowhere: the future is cancelled
    }
    unsettled.st.reset();
    if (failed) {
        complete(std::move(st), {}, std::move(panic));
        co_return;
    }
    auto shared = std::make_shared<T>(std::move(*value));
    complete(std::move(st), [shared, conv = std::move(conv)]() mutable { return conv(*shared); }, {});
}

}  // namespace bridge_detail

// Returns a future of the running loop that resolves to conv(result of `op`), called with the lock
// held on a blocking-pool thread; a Python exception thrown by conv becomes the future's exception,
// an exception escaping `op` the panic exception. Cancelling the future aborts `op`.
template <class T, class Conv>
pyb::object make_awaitable(rt::Task<T> op, Conv conv) {
    auto st = bridge_detail::prepare();
    bridge_detail::start(st, bridge_detail::run<T, Conv>(st, std::move(op), std::move(conv)));
    return st->future.get();
}

// make_awaitable for an operation that starts work as it is made (a spawned task): `make_op()` is
// called only once the running loop is known, so a call without one raises and starts nothing.
template <class MakeOp, class Conv>
pyb::object make_awaitable_started(MakeOp make_op, Conv conv) {
    auto st = bridge_detail::prepare();
    auto op = make_op();
    using T = typename decltype(op)::value_type;
    bridge_detail::start(st, bridge_detail::run<T, Conv>(st, std::move(op), std::move(conv)));
    return st->future.get();
}

// make_awaitable with `op` run on `runtime`: for an operation that mostly waits on that runtime's
// work (a call whose reply a mesh worker receives), whose wake-ups then stay on the worker.
template <class T, class Conv>
pyb::object make_awaitable_on(const rt::RuntimeHandle& runtime, rt::Task<T> op, Conv conv) {
    auto st = bridge_detail::prepare();
    bridge_detail::start_on(st, bridge_detail::run<T, Conv>(st, std::move(op), std::move(conv)), runtime);
    return st->future.get();
}

// ---- coroutine dispatcher ------------------------------------------------------------------------

// A coroutine's outcome: its value, its exception, or a RuntimeError text.
struct DispatchOutcome {
    PyRef value;
    PyRef exception;
    std::string runtime_error;
    // With the lock held: the value, or raise.
    pyb::object take_or_raise();
};

class DispatchedCall {
public:
    DispatchedCall(rt::oneshot::Receiver<DispatchOutcome> rx, PyRef pending)
        : rx_(std::make_unique<rt::oneshot::Receiver<DispatchOutcome>>(std::move(rx))),
          pending_(std::make_shared<PyRef>(std::move(pending))) {}
    DispatchedCall(DispatchedCall&&) noexcept = default;
    DispatchedCall& operator=(DispatchedCall&&) noexcept = default;
    ~DispatchedCall();

    std::unique_ptr<rt::oneshot::Receiver<DispatchOutcome>> rx_;
    std::shared_ptr<PyRef> pending_;  // emptied once the outcome is taken
};

// The dispatcher loop, started on first use.
pyb::object dispatcher_loop();
// At interpreter exit (lock held): the loop stops running jobs and its thread is waited for (a few
// seconds at most), so that no job runs while the interpreter finalises.
void stop_dispatcher();
// Runs `job` on the dispatcher loop's thread with the lock held, after the jobs posted before it;
// callable from any thread, without the lock (the job must not hold Python references until it runs).
void post_to_dispatcher(std::function<void()> job);
// Submits `coroutine` to the dispatcher loop (lock held). Raises on failure.
DispatchedCall dispatch_coroutine(pyb::object coroutine);
// Waits without the lock for the outcome; dropping the wait cancels the coroutine.
rt::Task<DispatchOutcome> await_dispatched_result(DispatchedCall call);

// With the lock held: a value that is not a coroutine comes back as it is; a coroutine is run to its
// end on the dispatcher loop, waited for with the lock released, and its return value comes back. A
// failure is the text "<method>: <type qualname>: <exception text>" (the coroutine raised) or
// "async-loop init: ..." (the loop could not be set up).
Result<pyb::object, std::string> resolve_maybe_coroutine(pyb::object value, std::string_view method);

}  // namespace qel::py
