#pragma once
// The kit of a class with a blocking and an awaitable twin over one object's runtime:
//
// - RuntimeHolder: a Python object's state and the runtime its blocking methods wait on.
// - BlockingRun: the blocking twin's step, waiting on that runtime with the interpreter lock released
//   and converting with it held.
// - AwaitableRun: the awaitable twin's step on the module's awaitable runtime.
// - OwnerAwaitableRun: the awaitable twin's step for tasks that must run on the object's own runtime
//   (where its sockets live): spawned there, awaited through the bridge, aborted when the future is
//   cancelled.
//
// Each run step takes the object (anything with a `runtime` share of a RuntimeGuard and an `owner`),
// the task and the conversion of its value; `ready` hands out a value that needs no task the same way.
//
// The ends of an object's shares, for the holders whose state is more than one share (a node beside
// its tables, a call's slot):
// - kept_in_child: in a forked child keeps every share alive for good (the runtime's threads and the
//   calls are the parent's: nothing may stop or wait for them) and says so;
// - end_shares: drops the shares in order, then the runtime's (the interpreter lock released when that
//   share is the last);
// - end_shares_released: drops them all with the interpreter lock let go where it can be;
// - release_runtime_share: the runtime share of an object that keeps no owner process.

#include <memory>
#include <string>
#include <utility>

#include "base/result.hpp"
#include "boundary/bridge.hpp"
#include "boundary/common.hpp"
#include "boundary/runtimes.hpp"
#include "runtime/runtime.hpp"

namespace qel::py {

// True in a forked child, where every share is kept alive for good instead of being dropped; false in
// the owning process, where the caller ends them.
template <class... Shares>
bool kept_in_child(const OwnerProcess& owner, std::shared_ptr<Shares>&... shares) {
    if (owner.is_current()) return false;
    (abandon(shares), ...);
    return true;
}

// In the owning process: the shares in the order given, then the runtime's share, which waits for the
// runtime's threads with the interpreter lock released when it is the last. In a forked child none.
template <class... Shares>
void end_shares(const OwnerProcess& owner, std::shared_ptr<RuntimeGuard>& runtime, std::shared_ptr<Shares>&... shares) {
    if (kept_in_child(owner, shares..., runtime)) return;
    (shares.reset(), ...);
    release_guard(runtime);
}

// As end_shares, for shares whose own end may wait too (a bus stopping its tasks): all of them are
// dropped with the interpreter lock let go, on a Python thread outside the runtimes while the
// interpreter lives.
template <class... Shares>
void end_shares_released(const OwnerProcess& owner, std::shared_ptr<RuntimeGuard>& runtime,
                         std::shared_ptr<Shares>&... shares) {
    if (kept_in_child(owner, shares..., runtime)) return;
    if (PyGILState_Check() && interpreter_alive() && !rt::in_runtime_context()) {
        ReleasedLock released;
        (shares.reset(), ...);
        runtime.reset();
        return;
    }
    (shares.reset(), ...);
    runtime.reset();
}

// The runtime share of an object without an owner process: on a Python thread it is dropped now (the
// interpreter lock released while the last share waits for the runtime's threads); elsewhere it is
// left to the member's own end.
inline void release_runtime_share(std::shared_ptr<RuntimeGuard>& runtime) {
    if (runtime && PyGILState_Check()) release_guard(runtime);
}

// A Python object's state and the runtime its blocking methods wait on. Freeing it drops the state,
// then its share of the runtime (with the interpreter lock released when that share is the last); in a
// forked child neither is stopped or waited for, since the runtime's threads are the parent's.
template <class State, int Tag = 0>
struct RuntimeHolder {
    std::shared_ptr<State> state;
    std::shared_ptr<RuntimeGuard> runtime;
    OwnerProcess owner;
    RuntimeHolder(std::shared_ptr<State> s, std::shared_ptr<RuntimeGuard> r)
        : state(std::move(s)), runtime(std::move(r)) {}
    RuntimeHolder(const RuntimeHolder&) = delete;
    RuntimeHolder& operator=(const RuntimeHolder&) = delete;
    ~RuntimeHolder() { end_shares(owner, runtime, state); }
};

namespace holder_detail {
template <class T>
rt::Task<T> ready_task(T value) {
    co_return value;
}
}  // namespace holder_detail

struct BlockingRun {
    const char* owner_name = "this object";

    template <class Obj, class T, class Conv>
    pyb::object operator()(const Obj& self, rt::Task<T> op, Conv conv) const {
        std::shared_ptr<RuntimeGuard> guard = self.runtime;
        T r = blocking_wait(guard, std::move(op), owner_name);
        return conv(r);
    }
    template <class T, class Conv>
    pyb::object ready(T value, Conv conv) const {
        return conv(value);
    }
};

struct AwaitableRun {
    template <class Obj, class T, class Conv>
    pyb::object operator()(const Obj&, rt::Task<T> op, Conv conv) const {
        return make_awaitable(std::move(op), [conv](T& r) { return conv(r); });
    }
    template <class T, class Conv>
    pyb::object ready(T value, Conv conv) const {
        return make_awaitable(holder_detail::ready_task(std::move(value)), [conv](T& r) { return conv(r); });
    }
};

namespace holder_detail {

// A task on an object's runtime; dropped before the task ended (the future was cancelled, or it could
// not be made), it aborts the task.
template <class T>
class OwnedJob {
public:
    explicit OwnedJob(rt::JoinHandle<T> h) : h_(std::move(h)) {}
    OwnedJob(OwnedJob&&) noexcept = default;
    OwnedJob& operator=(OwnedJob&&) = delete;
    ~OwnedJob() {
        if (h_ && !h_.is_finished()) h_.abort();
    }
    const rt::JoinHandle<T>& handle() const { return h_; }

private:
    rt::JoinHandle<T> h_;
};

// The bridge's waiting step. It holds a share of the object's runtime holder, so freeing the object
// while the future is pending does not shut the runtime down under the task.
template <class T>
rt::Task<Result<T, rt::JoinError>> await_owned(OwnedJob<T> job, std::shared_ptr<RuntimeGuard> keep) {
    auto r = co_await job.handle().join();
    (void)keep;
    co_return r;
}

template <class T>
rt::Task<Result<T, rt::JoinError>> ready_joined(T value) {
    co_return Result<T, rt::JoinError>(std::move(value));
}

}  // namespace holder_detail

struct OwnerAwaitableRun {
    const char* owner_name = "this object";
    // RuntimeError "<failure_prefix><join error>" when the task ended without a value.
    const char* failure_prefix = "task failed: ";

    template <class Obj, class T, class Conv>
    pyb::object operator()(const Obj& self, rt::Task<T> op, Conv conv) const {
        self.owner.check(owner_name);
        // The job starts as it is spawned: only once the call is known to have a loop to answer on.
        return make_awaitable_started(
            [&] {
            holder_detail::OwnedJob<T> job(rt::spawn(self.runtime->handle(), std::move(op)));
            return holder_detail::await_owned<T>(std::move(job), self.runtime);
            },
            resolve<T>(conv));
    }
    template <class T, class Conv>
    pyb::object ready(T value, Conv conv) const {
        return make_awaitable(holder_detail::ready_joined<T>(std::move(value)), resolve<T>(conv));
    }

private:
    template <class T, class Conv>
    auto resolve(Conv conv) const {
        return [conv, prefix = std::string(failure_prefix)](Result<T, rt::JoinError>& r) -> pyb::object {
            if (!r) {
                const std::string text = prefix + r.error().to_string();
                PyErr_SetString(PyExc_RuntimeError, text.c_str());
                throw pyb::error_already_set();
            }
            return conv(*r);
        };
    }
};

}  // namespace qel::py
