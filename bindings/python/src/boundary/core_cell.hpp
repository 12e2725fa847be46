#pragma once
// The cells that hold a class's core, and the shape of a method that has a blocking and an awaitable
// twin.
//
// - ConsumableSlot: a core taken out once (a shutdown, a simulate, a commit) under a short mutex that
//   is never held across a wait or a Python call, so two threads racing for it never both win; the
//   loser sees the slot empty and raises its class's "consumed" kind.
// - AsyncCell: a core behind an asynchronous mutex. Awaitables queue for it in the order they were made
//   (each holds it across its whole wait); plain methods try it once and raise "busy" when an awaitable
//   holds it. Emptying the core is final: later pulls find nothing.
// - wait_result / await_result: one operation of a twin pair. Its Result is checked by `raise`
//   (which throws the class's exception for an error) and the value converted by `conv`: waited for
//   on a runtime with the interpreter lock released (the blocking method), or handed out as an
//   asyncio awaitable (the twin), whose conversion runs with the lock held.

#include <mutex>
#include <optional>
#include <utility>

#include "base/result.hpp"
#include "boundary/bridge.hpp"
#include "boundary/runtimes.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace qel::py {

template <class T>
class ConsumableSlot {
public:
    ConsumableSlot() = default;
    explicit ConsumableSlot(T v) : value_(std::move(v)) {}
    ConsumableSlot(const ConsumableSlot&) = delete;
    ConsumableSlot& operator=(const ConsumableSlot&) = delete;

    // The core, leaving the slot empty; nothing when it was taken before.
    std::optional<T> take() {
        std::lock_guard lock(mu_);
        std::optional<T> out = std::move(value_);
        value_.reset();
        return out;
    }
    bool consumed() const {
        std::lock_guard lock(mu_);
        return !value_.has_value();
    }
    // Runs `read` over the core under the mutex; `read` must neither wait nor call Python.
    template <class F>
    auto read(F read) const -> std::optional<decltype(read(std::declval<const T&>()))> {
        std::lock_guard lock(mu_);
        if (!value_) return std::nullopt;
        return read(*value_);
    }

private:
    mutable std::mutex mu_;
    std::optional<T> value_;
};

// A one-way flag set once under its own mutex: the first `set` wins.
class ConsumedFlag {
public:
    // True for the call that set it.
    bool set() {
        std::lock_guard lock(mu_);
        if (set_) return false;
        set_ = true;
        return true;
    }
    bool is_set() const {
        std::lock_guard lock(mu_);
        return set_;
    }

private:
    mutable std::mutex mu_;
    bool set_ = false;
};

// `Core` is a pointer-like holder (shared_ptr, unique_ptr): empty once the core is gone.
//
// Awaitables that wait for the lock get it in the order they were made, not in the order their tasks
// first run on the runtime (which a loaded machine can swap): each takes its place in line (`Turn`) when
// it is made, on the caller's thread, and waits for the one made before it to hold the lock before it
// asks for the lock itself. A pull made before a close therefore delivers before the close empties the
// cell.
template <class Core>
struct AsyncCell {
    rt::AsyncMutex mu;
    Core core;  // under mu

    AsyncCell() = default;
    explicit AsyncCell(Core c) : core(std::move(c)) {}

    // The lock at once, or nothing while an awaitable holds it.
    std::optional<rt::MutexGuard> try_lock() const { return mu.try_lock(); }
    // True while the core is there or an awaitable holds the lock (so its state is not known yet).
    bool active() const {
        auto g = mu.try_lock();
        if (!g) return true;
        return core != nullptr;
    }
    // Empties the cell now when no awaitable holds it; true when it did.
    bool try_clear() {
        auto g = mu.try_lock();
        if (!g) return false;
        Core gone = std::move(core);
        core = Core{};
        return true;
    }

    // A place in line: done (`before`) once the awaitable made before holds the lock; `mine` tells the
    // one made next.
    struct Turn {
        std::optional<rt::oneshot::Receiver<int>> before;
        std::optional<rt::oneshot::Sender<int>> mine;
    };
    // Call when the awaitable is made, not from its task.
    Turn take_turn() {
        auto [tx, rx] = rt::oneshot::channel<int>();
        Turn t;
        t.mine.emplace(std::move(tx));
        std::lock_guard g(turns_mu_);
        t.before = std::exchange(last_turn_, std::move(rx));
        return t;
    }
    // Waits for the turn, then for the lock. The next in line then asks for the lock too, and gets it
    // once this hold ends.
    static rt::Task<rt::MutexGuard> lock_in_turn(std::shared_ptr<AsyncCell> cell, Turn turn) {
        if (turn.before) {
            auto waiting = turn.before->recv();
            (void)co_await std::move(waiting);  // a value, or the one before was dropped: both mean go
        }
        auto locking = cell->mu.lock();
        rt::MutexGuard g = co_await std::move(locking);
        turn.mine.reset();
        co_return g;
    }
    // In turn: takes the core out (empty when it was gone).
    static rt::Task<Core> take(std::shared_ptr<AsyncCell> cell, Turn turn) {
        auto locking = lock_in_turn(cell, std::move(turn));
        rt::MutexGuard g = co_await std::move(locking);
        Core out = std::move(cell->core);
        cell->core = Core{};
        co_return out;
    }

private:
    std::mutex turns_mu_;
    std::optional<rt::oneshot::Receiver<int>> last_turn_;  // of the awaitable made last
};

template <class T, class E, class Raise, class Conv>
pyb::object wait_result(const rt::RuntimeHandle& runtime, rt::Task<Result<T, E>> task, Raise raise, Conv conv) {
    Result<T, E> r = blocking_wait(runtime, std::move(task));
    if (!r) raise(r.error());
    return conv(*r);
}

template <class T, class E, class Raise, class Conv>
pyb::object wait_result(const std::shared_ptr<RuntimeGuard>& guard, rt::Task<Result<T, E>> task, Raise raise, Conv conv,
                        const char* owner_name = "this object") {
    Result<T, E> r = blocking_wait(guard, std::move(task), owner_name);
    if (!r) raise(r.error());
    return conv(*r);
}

template <class T, class E, class Raise, class Conv>
pyb::object await_result(rt::Task<Result<T, E>> task, Raise raise, Conv conv) {
    return make_awaitable(std::move(task),
                          [raise = std::move(raise), conv = std::move(conv)](Result<T, E>& r) -> pyb::object {
                              if (!r) raise(r.error());
                              return conv(*r);
                          });
}

}  // namespace qel::py
