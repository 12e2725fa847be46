#include "boundary/bridge.hpp"

#include "boundary/coroutine_run.hpp"

#include <pybind11/eval.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace qel::py {

namespace bridge_detail {

namespace {

// (future, completion, value): completes the future unless the loop already cancelled it.
pyb::object completer() {
    static PyObject* fn = [] {
        pyb::cpp_function f([](pyb::object fut, pyb::object completion, pyb::object value) {
            if (fut.attr("cancelled")().cast<bool>()) return;
            completion(value);
        });
        return f.release().ptr();
    }();
    return pyb::reinterpret_borrow<pyb::object>(fn);
}

// The value to set on the future and the setter (set_result or set_exception), with the lock held:
// the conversion's value or the exception it raised; the panic exception when `convert` is empty.
std::pair<pyb::object, pyb::object> settle(const pyb::object& fut, const std::function<pyb::object()>& convert,
                                           const std::string& panic) {
    if (!convert) return {panic_type()(pyb::str("native future panicked: " + panic)), fut.attr("set_exception")};
    try {
        return {convert(), fut.attr("set_result")};
    } catch (pyb::error_already_set& e) {
        return {e.value(), fut.attr("set_exception")};
    } catch (pyb::builtin_exception& e) {
        e.set_error();
        pyb::error_already_set raised;
        return {raised.value(), fut.attr("set_exception")};
    } catch (const std::exception& e) {
        return {panic_type()(pyb::str(std::string("native future panicked: ") + e.what())), fut.attr("set_exception")};
    }
}

bool future_cancelled(const pyb::object& fut, const char* where) {
    try {
        return fut.attr("cancelled")().cast<bool>();
    } catch (pyb::error_already_set& e) {
        e.discard_as_unraisable(where);
        return false;
    }
}

// On the loop's thread: stops watching the wake-up descriptor of a late delivery and closes it.
void let_go_of_wake_fd(AwaitState& st) {
    int fd;
    {
        std::lock_guard lock(st.mu);
        fd = std::exchange(st.wake_fd, -1);
    }
    if (fd < 0) return;
    try {
        st.loop.get().attr("remove_reader")(fd);
    } catch (pyb::error_already_set& e) {
        e.discard_as_unraisable("qel awaitable late delivery");
    }
    ::close(fd);
}

// Arms the late delivery of `st`: an eventfd the loop watches; its reader runs on the loop's thread,
// which holds the interpreter lock, and delivers the outcome the task left.
void arm_late_delivery(const std::shared_ptr<AwaitState>& st, const pyb::object& loop) {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        throw std::runtime_error(std::string("qel awaitable at interpreter exit: eventfd: ") + std::strerror(errno));
    pyb::cpp_function deliver([st]() {
        std::function<pyb::object()> convert;
        std::string panic;
        {
            std::lock_guard lock(st->mu);
            if (!st->outcome_ready) return;
            convert = std::move(st->late_convert);
            panic = std::move(st->late_panic);
        }
        let_go_of_wake_fd(*st);
        drain_deferred_releases();
        pyb::object fut = st->future.get();
        if (!future_cancelled(fut, "qel awaitable late delivery")) {
            auto [value, completion] = settle(fut, convert, panic);
            completion(value);
        }
        convert = {};
        st->future.reset();
        st->loop.reset();
    });
    {
        std::lock_guard lock(st->mu);
        st->late = true;
        st->wake_fd = fd;
    }
    try {
        loop.attr("add_reader")(fd, deliver);
    } catch (pyb::error_already_set& e) {
        {
            std::lock_guard lock(st->mu);
            st->wake_fd = -1;
        }
        ::close(fd);
        if (!e.matches(PyExc_NotImplementedError)) throw;
        throw std::runtime_error(
            "qel awaitables cannot complete on this event loop once the interpreter is exiting: the loop "
            "does not support add_reader");
    }
}

// ---- the loops' inboxes ----------------------------------------------------------------------------
//
// Each event loop that awaits our futures gets one inbox: a queue of outcomes and an eventfd the loop
// watches. A finished operation queues its outcome and, when the queue was idle, writes the eventfd;
// the loop's thread, which holds the interpreter lock while it runs callbacks, drains the queue,
// converts each outcome and settles its future. Runtime threads thus never wait for the interpreter
// lock on the way back, and a burst of completions costs one wake-up of the loop. The inbox lives as
// long as its loop: a weak reference to the loop closes the descriptor when the loop is collected.

struct Delivery {
    std::shared_ptr<AwaitState> st;
    std::function<pyb::object()> convert;  // empty after a panic
    std::string panic;
};

}  // namespace

struct LoopInbox {
    std::mutex mu;
    std::vector<Delivery> queue;  // under mu
    bool woken = false;           // under mu: a write is pending its drain
    int fd = -1;                  // under mu once watched; -1 once the loop is gone
    PyRef loop_ref;               // a weak reference to the loop
};

namespace {

// Loop object -> its inbox; the lock held to read or change it.
std::unordered_map<PyObject*, std::shared_ptr<LoopInbox>>& inboxes() {
    static auto* m = new std::unordered_map<PyObject*, std::shared_ptr<LoopInbox>>();
    return *m;
}
void retire(std::unordered_map<PyObject*, std::shared_ptr<LoopInbox>>::iterator it);

void settle_now(Delivery& d) {
    pyb::object fut = d.st->future.get();
    if (!future_cancelled(fut, "qel awaitable completion")) {
        try {
            auto [value, completion] = settle(fut, d.convert, d.panic);
            completion(value);
        } catch (pyb::error_already_set& e) {
            e.discard_as_unraisable("qel awaitable delivery");
        }
    }
    d.convert = {};
    d.st->future.reset();
    d.st->loop.reset();
}

// On the loop's thread: every queued outcome, in completion order.
void drain_inbox(LoopInbox& box) {
    std::vector<Delivery> batch;
    {
        std::lock_guard lock(box.mu);
        if (box.fd < 0) return;
        uint64_t count = 0;
        (void)!::read(box.fd, &count, sizeof count);
        batch.swap(box.queue);
        box.woken = false;
    }
    drain_deferred_releases();
    for (Delivery& d : batch) settle_now(d);
}

using InboxMap = std::unordered_map<PyObject*, std::shared_ptr<LoopInbox>>;

// Lock held: drops the inbox of a loop that is gone or closed, with the outcomes it still holds
// (nobody will run them) and its descriptor.
void retire(InboxMap::iterator it) {
    std::shared_ptr<LoopInbox> box = it->second;
    inboxes().erase(it);
    std::vector<Delivery> left;
    {
        std::lock_guard lock(box->mu);
        left.swap(box->queue);
        if (box->fd >= 0) ::close(std::exchange(box->fd, -1));
    }
    left.clear();
    box->loop_ref.reset();
}

// Lock held: retires the inboxes of loops that were closed (their queues may hold outcomes that keep
// them alive).
void sweep_closed_loops() {
    auto& map = inboxes();
    for (auto it = map.begin(); it != map.end();) {
        auto next = std::next(it);
        pyb::object l = it->second->loop_ref.get()();
        bool closed = l.is_none();
        if (!closed) {
            try {
                closed = l.attr("is_closed")().cast<bool>();
            } catch (pyb::error_already_set& e) {
                e.discard_as_unraisable("qel awaitable loop sweep");
            }
        }
        if (closed) retire(it);
        it = next;
    }
}

// The inbox of `loop`, made and watched on first use; empty when the loop cannot watch a descriptor.
std::shared_ptr<LoopInbox> inbox_of(const pyb::object& loop) {
    auto& map = inboxes();
    if (auto it = map.find(loop.ptr()); it != map.end()) return it->second;
    sweep_closed_loops();
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return nullptr;
    auto box = std::make_shared<LoopInbox>();
    box->fd = fd;
    std::weak_ptr<LoopInbox> weak = box;
    pyb::cpp_function reader([weak]() {
        if (auto b = weak.lock()) drain_inbox(*b);
    });
    try {
        loop.attr("add_reader")(fd, reader);
    } catch (pyb::error_already_set& e) {
        ::close(fd);
        if (!e.matches(PyExc_NotImplementedError)) throw;
        return nullptr;
    }
    PyObject* key = loop.ptr();
    pyb::cpp_function gone([key, weak](pyb::handle) {
        auto& m = inboxes();
        auto it = m.find(key);
        if (it != m.end() && it->second == weak.lock()) retire(it);
    });
    box->loop_ref = PyRef(pyb::weakref(loop, gone));
    map.emplace(key, box);
    return box;
}

}  // namespace

std::shared_ptr<AwaitState> prepare() {
    (void)bridge_runtime();  // refused in a forked child, before anything is made
    // Looked up once: every awaitable call asks for it.
    static PyObject* get_running_loop =
        pyb::object(pyb::module_::import("asyncio").attr("get_running_loop")).release().ptr();
    PyObject* running = PyObject_CallNoArgs(get_running_loop);
    if (!running) throw pyb::error_already_set();
    pyb::object loop = pyb::reinterpret_steal<pyb::object>(running);
    auto st = std::make_shared<AwaitState>();
    pyb::object fut = loop.attr("create_future")();
    st->loop = PyRef(loop);
    st->future = PyRef(fut);
    // Runtime threads may no longer enter the interpreter: the loop's thread delivers the outcome.
    if (interpreter_gate_closed())
        arm_late_delivery(st, loop);
    else
        st->inbox = inbox_of(loop);
    std::weak_ptr<AwaitState> weak = st;
    // A plain C function object: a bound function of the binding library costs far more to make, and
    // one is made per call.
    pyb::object done = done_callback([weak](pyb::handle fh) {
        auto s = weak.lock();
        if (!s) return;
        bool cancelled = false;
        try {
            cancelled = future_cancelled(pyb::reinterpret_borrow<pyb::object>(fh), "qel awaitable done callback");
        } catch (...) {
            PyErr_Clear();  // an answer that is no bool: not cancelled
        }
        if (s->late) let_go_of_wake_fd(*s);  // settled either way: nothing more to wait for
        if (!cancelled) return;
        std::lock_guard lock(s->mu);
        s->cancelled = true;
        s->handle.abort();
    });
    try {
        fut.attr("add_done_callback")(done);
    } catch (...) {
        if (st->late) let_go_of_wake_fd(*st);
        throw;
    }
    return st;
}

void start(const std::shared_ptr<AwaitState>& st, rt::Task<void> task) {
    start_on(st, std::move(task), bridge_runtime());
}

void start_on(const std::shared_ptr<AwaitState>& st, rt::Task<void> task, const rt::RuntimeHandle& runtime) {
    auto h = rt::spawn(runtime, std::move(task));
    std::lock_guard lock(st->mu);
    if (st->cancelled)
        h.abort();
    else
        st->handle = std::move(h);
}

SettleOnDrop::~SettleOnDrop() {
    if (!st) return;
    try {
        complete(std::move(st), {}, "the runtime shut down before the operation ended");
    } catch (...) {
        // No memory to queue the outcome: the future stays unsettled rather than end the process.
    }
}

void complete(std::shared_ptr<AwaitState> st, std::function<pyb::object()> convert, std::string panic) {
    if (st->late) {
        // The loop's thread converts and delivers; this thread only leaves the outcome and wakes it.
        std::lock_guard lock(st->mu);
        st->handle = {};
        if (st->wake_fd < 0) return;  // the future is already settled (cancelled)
        st->late_convert = std::move(convert);
        st->late_panic = std::move(panic);
        st->outcome_ready = true;
        const uint64_t one = 1;
        (void)!::write(st->wake_fd, &one, sizeof one);
        return;
    }
    if (std::shared_ptr<LoopInbox> box = st->inbox) {
        {
            std::lock_guard lock(st->mu);
            st->handle = {};  // the task is ending: no cycle through its handle
        }
        bool cancelled = false;
        {
            std::lock_guard lock(st->mu);
            cancelled = st->cancelled;
        }
        if (cancelled) return;  // nothing to deliver: the references go through the deferred releases
        std::lock_guard lock(box->mu);
        if (box->fd < 0) return;  // the loop is gone
        box->queue.push_back(Delivery{std::move(st), std::move(convert), std::move(panic)});
        if (!std::exchange(box->woken, true)) {
            const uint64_t one = 1;
            (void)!::write(box->fd, &one, sizeof one);
        }
        return;
    }
    auto job = [st = std::move(st), convert = std::move(convert), panic = std::move(panic)]() mutable {
        {
            std::lock_guard lock(st->mu);
            st->handle = {};  // the task is ending: no cycle through its handle
        }
        InterpreterEntry entry;  // empty once the interpreter is closing: nothing to deliver to
        if (!entry) return;
        drain_deferred_releases();
        pyb::object fut = st->future.get();
        if (!future_cancelled(fut, "qel awaitable completion")) {
            try {
                auto [value, completion] = settle(fut, convert, panic);
                st->loop.get().attr("call_soon_threadsafe")(completer(), fut, completion, value);
            } catch (pyb::error_already_set& e) {
                e.discard_as_unraisable("qel awaitable delivery");
            }
        }
        convert = {};
        st->future.reset();
        st->loop.reset();
    };
    rt::RuntimeHandle h = bridge_runtime();
    rt::detail::core_submit_blocking(*h.core(), std::move(job));
}

}  // namespace bridge_detail

// ---- coroutine dispatcher ------------------------------------------------------------------------

namespace {

// The dispatcher loop watches `_qel_fd` from the start: jobs posted from runtime threads (without the
// interpreter lock) wake it through that eventfd and run on its thread, in posting order.
const char* kBootstrap =
    "import asyncio\n"
    "import threading\n"
    "_loop = asyncio.new_event_loop()\n"
    "_loop.add_reader(_qel_fd, _qel_drain)\n"
    "def _runner():\n"
    "    asyncio.set_event_loop(_loop)\n"
    "    _loop.run_forever()\n"
    "_thread = threading.Thread(\n"
    "    target=_runner,\n"
    "    daemon=True,\n"
    "    name='qel-py-async-dispatcher',\n"
    ")\n"
    "_thread.start()\n";

PyObject* g_dispatcher_loop = nullptr;    // lock held to read or fill; never released
PyObject* g_dispatcher_thread = nullptr;  // its thread; the same
// Set by the exit hook: the loop runs no job from then on (those posted stay unrun and are never freed).
std::atomic<bool> g_dispatcher_stopped{false};
// How long the exit hook waits for a job the loop is running to end.
constexpr double kDispatcherStopWaitSeconds = 5.0;

// The jobs waiting for the dispatcher loop's thread.
struct DispatcherInbox {
    std::mutex mu;
    std::vector<std::function<void()>> jobs;  // under mu
    bool woken = false;                       // under mu
    int fd = -1;                              // set once, before the loop runs
};
DispatcherInbox& dispatcher_inbox() {
    static auto* box = new DispatcherInbox();
    return *box;
}
std::atomic<bool> g_dispatcher_ready{false};

void drain_dispatcher_jobs() {
    DispatcherInbox& box = dispatcher_inbox();
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard lock(box.mu);
        uint64_t count = 0;
        (void)!::read(box.fd, &count, sizeof count);
        if (g_dispatcher_stopped.load(std::memory_order_acquire)) return;
        batch.swap(box.jobs);
        box.woken = false;
    }
    drain_deferred_releases();
    for (auto& job : batch) {
        try {
            job();
        } catch (pyb::error_already_set& e) {
            e.discard_as_unraisable("qel dispatcher job");
        } catch (...) {
        }
        job = {};
    }
}

struct ResultSlot {
    std::mutex mu;
    std::optional<rt::oneshot::Sender<DispatchOutcome>> tx;
};

}  // namespace

pyb::object DispatchOutcome::take_or_raise() {
    if (exception) {
        pyb::object e = exception.get();
        exception.reset();
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e.ptr())), e.ptr());
        throw pyb::error_already_set();
    }
    if (!runtime_error.empty()) throw std::runtime_error(runtime_error);
    pyb::object v = value.get();
    value.reset();
    return v;
}

pyb::object dispatcher_loop() {
    if (g_dispatcher_loop) return pyb::reinterpret_borrow<pyb::object>(g_dispatcher_loop);
    pyb::dict ns;
    ns["__builtins__"] = pyb::module_::import("builtins");
    DispatcherInbox& box = dispatcher_inbox();
    if (box.fd < 0) {
        box.fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (box.fd < 0) throw std::runtime_error(std::string("dispatcher loop: eventfd: ") + std::strerror(errno));
    }
    ns["_qel_fd"] = box.fd;
    ns["_qel_drain"] = pyb::cpp_function([] { drain_dispatcher_jobs(); });
    pyb::exec(kBootstrap, ns, ns);
    if (!ns.contains("_loop")) throw std::runtime_error("dispatcher_locals: _loop not captured by bootstrap script");
    pyb::object loop = ns["_loop"];
    if (!g_dispatcher_loop) {
        g_dispatcher_loop = loop.inc_ref().ptr();
        g_dispatcher_thread = pyb::object(ns["_thread"]).inc_ref().ptr();
    }
    g_dispatcher_ready.store(true, std::memory_order_release);
    return pyb::reinterpret_borrow<pyb::object>(g_dispatcher_loop);
}

void stop_dispatcher() {
    if (!g_dispatcher_loop || g_dispatcher_stopped.exchange(true, std::memory_order_acq_rel)) return;
    // The interpreter is about to finalise: from then on a daemon thread that gives up the lock (as the
    // loop's thread does while it runs a job) is ended where it stands when it asks for the lock back,
    // its native frames unwound without the lock, so a job's Python references would be dropped
    // without it. The loop is stopped and its thread waited for here, while the lock can still be had.
    try {
        pyb::handle loop(g_dispatcher_loop);
        loop.attr("call_soon_threadsafe")(loop.attr("stop"));
        pyb::handle(g_dispatcher_thread).attr("join")(kDispatcherStopWaitSeconds);
    } catch (pyb::error_already_set& e) {
        e.discard_as_unraisable("qel dispatcher stop");
    }
}

void post_to_dispatcher(std::function<void()> job) {
    if (!g_dispatcher_ready.load(std::memory_order_acquire)) {
        // First use from a thread without the lock: start the loop.
        InterpreterEntry entry;
        if (!entry) return;
        (void)dispatcher_loop();
    }
    DispatcherInbox& box = dispatcher_inbox();
    std::lock_guard lock(box.mu);
    box.jobs.push_back(std::move(job));
    if (!std::exchange(box.woken, true)) {
        const uint64_t one = 1;
        (void)!::write(box.fd, &one, sizeof one);
    }
}

DispatchedCall dispatch_coroutine(pyb::object coroutine) {
    pyb::object loop = dispatcher_loop();
    pyb::object pending = pyb::module_::import("asyncio").attr("run_coroutine_threadsafe")(coroutine, loop);
    auto [tx, rx] = rt::oneshot::channel<DispatchOutcome>();
    auto slot = std::make_shared<ResultSlot>();
    slot->tx.emplace(std::move(tx));
    pyb::cpp_function done([slot](pyb::object fut) {
        DispatchOutcome out;
        try {
            if (fut.attr("cancelled")().cast<bool>()) {
                out.runtime_error = "async handler coroutine was cancelled";
            } else {
                pyb::object exc = fut.attr("exception")();
                if (!exc.is_none()) {
                    if (!PyExceptionInstance_Check(exc.ptr())) exc = exc();
                    out.exception = PyRef(exc);
                } else {
                    out.value = PyRef(fut.attr("result")());
                }
            }
        } catch (pyb::error_already_set& e) {
            out = DispatchOutcome{};
            out.exception = PyRef(e.value());
        }
        std::lock_guard lock(slot->mu);
        if (slot->tx) {
            auto sender = std::move(*slot->tx);
            slot->tx.reset();
            (void)sender.send(std::move(out));
        }
    });
    pending.attr("add_done_callback")(done);
    return DispatchedCall(std::move(rx), PyRef(pending));
}

DispatchedCall::~DispatchedCall() {
    // Dropped while the coroutine still runs: cancel it on its loop.
    if (!pending_ || !*pending_) return;
    InterpreterEntry entry;
    if (!entry) return;
    try {
        pending_->get().attr("cancel")();
    } catch (pyb::error_already_set& e) {
        e.restore();
        PyErr_Clear();
    }
    pending_->reset();
}

rt::Task<DispatchOutcome> await_dispatched_result(DispatchedCall call) {
    auto r = co_await call.rx_->recv();
    if (r) {
        call.pending_->reset();  // released without cancelling
        co_return std::move(*r);
    }
    DispatchOutcome out;
    out.runtime_error = "async handler dispatcher channel closed before result";
    co_return out;  // the call's drop cancels the pending future
}

std::string py_error_text(pyb::error_already_set& e) {
    std::string type = "Exception";
    try {
        pyb::handle t = e.type();
        if (t) type = pyb::str(t.attr("__qualname__"));
    } catch (...) {
    }
    std::string msg = "<exception str() failed>";
    PyObject* s = e.value() ? PyObject_Str(e.value().ptr()) : nullptr;
    if (s) {
        Py_ssize_t n = 0;
        const char* c = PyUnicode_AsUTF8AndSize(s, &n);
        if (c) msg.assign(c, static_cast<size_t>(n));
        Py_DECREF(s);
    }
    PyErr_Clear();
    return type + ": " + msg;
}

Result<pyb::object, std::string> resolve_maybe_coroutine(pyb::object value, std::string_view method) {
    if (!PyCoro_CheckExact(value.ptr())) return value;
    std::optional<DispatchedCall> call;
    try {
        call.emplace(dispatch_coroutine(std::move(value)));
    } catch (pyb::error_already_set& e) {
        return std::unexpected("async-loop init: " + py_error_text(e));
    } catch (const std::exception& e) {
        return std::unexpected(std::string("async-loop init: RuntimeError: ") + e.what());
    }
    std::optional<DispatchOutcome> outcome;
    {
        // The loop's thread needs the lock to run the coroutine.
        ReleasedLock released;
        auto got = call->rx_->blocking_recv();
        if (got) outcome.emplace(std::move(*got));
        released.retake();
    }
    if (!outcome) return std::unexpected(std::string(method) + ": RuntimeError: the coroutine's loop went away");
    call->pending_->reset();
    try {
        return outcome->take_or_raise();
    } catch (pyb::error_already_set& e) {
        return std::unexpected(std::string(method) + ": " + py_error_text(e));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(method) + ": RuntimeError: " + e.what());
    }
}

}  // namespace qel::py
