#pragma once
// The waiting machinery under every primitive of this folder (channels, semaphore, notify, mutex,
// join handles, blocking results).
//
// A primitive keeps its state behind a std::mutex and a FIFO `WaitList` of suspended waiters. A waiter
// is completed only by the owner, under that mutex, by unlinking it ("granting" it), after which its
// handler is posted to the waiting coroutine's own executor outside the lock. A cancellation that
// arrives while the waiter is still linked unlinks it and completes it with operation_aborted; once a
// waiter has been granted, cancellation no longer touches it, so whatever the owner handed over reaches
// the coroutine (Asio checks cancellation only before an await, never when resuming).
//
// Tasks spawned through rt::spawn run on a strand, so cancellation signals, slot installation and the
// posted completion of a waiter never run concurrently for one coroutine.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace qel::rt::detail {

class WaitList;
class Core;

// The runtime that owns `ex` when it keeps hand-offs local and the calling thread is not one of its
// workers; null otherwise. Work for such a runtime from outside goes through core_queue_outside.
Core* outside_local_core(const boost::asio::any_io_executor& ex) noexcept;
// Queues `fn` to run on one worker of a local runtime. A burst of outside work costs one wake-up: the
// first item posts a drain, the items that arrive before it runs join it.
void core_queue_outside(Core& core, std::move_only_function<void()> fn);

class Waiter : public std::enable_shared_from_this<Waiter> {
public:
    virtual ~Waiter() = default;
    // Completes the wait. Called exactly once, never under the owner's lock.
    virtual void fire(boost::system::error_code ec) = 0;

    // Guarded by the owner's mutex.
    bool linked = false;
    std::uint64_t want = 0;     // what the waiter asks for (permits of a semaphore)
    std::uint64_t granted = 0;  // what the owner handed over; set before the grant, read by the waiter
    WaitList* list = nullptr;
    std::list<std::shared_ptr<Waiter>>::iterator pos;
};

using WaiterPtr = std::shared_ptr<Waiter>;
using Wakeups = std::vector<WaiterPtr>;

inline void fire_all(Wakeups& wake, boost::system::error_code ec = {}) {
    for (auto& w : wake) w->fire(ec);
    wake.clear();
}

// FIFO of waiters; every member is called with the owner's mutex held.
class WaitList {
public:
    bool empty() const noexcept { return q_.empty(); }
    std::size_t size() const noexcept { return q_.size(); }
    const WaiterPtr& front() const { return q_.front(); }

    void push(WaiterPtr w) {
        w->list = this;
        w->linked = true;
        Waiter* raw = w.get();
        raw->pos = q_.insert(q_.end(), std::move(w));
    }
    void remove(Waiter& w) {
        if (w.linked && w.list == this) {
            w.linked = false;
            q_.erase(w.pos);
        }
    }
    // Unlinks the first waiter and queues it for completion.
    void grant_front(Wakeups& wake) {
        auto w = std::move(q_.front());
        q_.pop_front();
        w->linked = false;
        wake.push_back(std::move(w));
    }
    void grant_all(Wakeups& wake) {
        while (!q_.empty()) grant_front(wake);
    }

private:
    std::list<WaiterPtr> q_;
};

// Base of every shared primitive state.
class StateBase {
public:
    virtual ~StateBase() = default;
    // Called under the lock after a cancelled waiter was unlinked: lets a primitive hand on what the
    // cancelled waiter was next in line for (a FIFO semaphore whose head gave up, for instance).
    virtual void after_cancel(Wakeups&) {}

    std::mutex mutex;
};

template <class Handler>
class WaiterImpl final : public Waiter {
public:
    WaiterImpl(Handler h, boost::asio::cancellation_slot slot) : handler_(std::move(h)), slot_(slot) {}

    void fire(boost::system::error_code ec) override {
        auto ex = boost::asio::get_associated_executor(handler_);
        auto self = std::static_pointer_cast<WaiterImpl>(shared_from_this());
        auto resume = [self = std::move(self), ec]() mutable {
            // Runs on the waiting coroutine's executor, where the slot may be touched.
            if (self->slot_.is_connected()) self->slot_.clear();
            Handler h = std::move(self->handler_);
            std::move(h)(ec, self->granted);
        };
        if (Core* core = outside_local_core(ex)) {
            core_queue_outside(
                *core, [ex, resume = std::move(resume)]() mutable { boost::asio::post(ex, std::move(resume)); });
            return;
        }
        // Deferred, not posted: woken from a worker of its runtime, the coroutine is queued on that
        // worker as a continuation of what runs there now, so it costs no wake-up of an idle worker
        // (and no sleep of this one). The worker still wakes another as soon as it finds more than one
        // item queued, so a burst of wake-ups spreads over the workers. From any other thread this is
        // an ordinary post.
        boost::asio::defer(ex, std::move(resume));
    }

private:
    Handler handler_;
    boost::asio::cancellation_slot slot_;
};

class CancelWaiter {
public:
    CancelWaiter(std::shared_ptr<StateBase> st, std::weak_ptr<Waiter> w) : st_(std::move(st)), w_(std::move(w)) {}
    void operator()(boost::asio::cancellation_type_t) {
        auto me = w_.lock();
        if (!me) return;
        Wakeups wake;
        {
            std::lock_guard lock(st_->mutex);
            if (!me->linked) return;  // already granted: the coroutine receives what it was given
            me->list->remove(*me);
            st_->after_cancel(wake);
        }
        me->fire(boost::asio::error::operation_aborted);
        fire_all(wake);
    }

private:
    std::shared_ptr<StateBase> st_;
    std::weak_ptr<Waiter> w_;
};

// A waiter for a plain (non-runtime) thread: parks on a condition variable.
class BlockingWaiter final : public Waiter {
public:
    void fire(boost::system::error_code) override {
        {
            std::lock_guard lock(m_);
            done_ = true;
        }
        cv_.notify_one();
    }
    void wait() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return done_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
};

// How a wait ended: what the owner granted, or that the wait was cancelled while it was still linked.
struct WaitStatus {
    std::uint64_t granted = 0;
    bool cancelled = false;
};

// The initiation of a wait: links a waiter (with a cancellation handler) unless `ready()` (called under
// the owner's mutex; it may take what it finds) holds first.
template <class Ready>
auto wait_initiation(const std::shared_ptr<StateBase>& st, WaitList& list, Ready& ready, std::uint64_t want) {
    return [&st, &list, &ready, want](auto handler) {
        using H = decltype(handler);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        std::shared_ptr<Waiter> w;
        {
            std::lock_guard lock(st->mutex);
            if (ready()) {
                w = std::make_shared<WaiterImpl<H>>(std::move(handler), boost::asio::cancellation_slot());
            } else {
                w = std::make_shared<WaiterImpl<H>>(std::move(handler), slot);
                w->want = want;
                list.push(w);
                if (slot.is_connected()) slot.template emplace<CancelWaiter>(st, std::weak_ptr<Waiter>(w));
                return;
            }
        }
        w->fire({});  // ready after all: complete through the executor, never inline
    };
}

// The wait's operation under a completion token (`use_awaitable`, or `as_tuple` of it for a wait whose
// cancellation is a value): completes with (error, granted).
template <class Token, class Ready>
auto initiate_wait(const std::shared_ptr<StateBase>& st, WaitList& list, Ready& ready, std::uint64_t want,
                   Token token) {
    return boost::asio::async_initiate<const Token&, void(boost::system::error_code, std::uint64_t)>(
        wait_initiation(st, list, ready, want), token);
}

// Suspends the calling coroutine until the owner grants it, unless `ready()` holds first. Returns the
// waiter's `granted` value (0 when `ready()` held). Throws system_error(operation_aborted) when
// cancelled while linked: for waits whose cancellation ends the task. Callers loop where a grant is
// only a prompt to look again.
template <class Ready>
boost::asio::awaitable<std::uint64_t> wait_on(std::shared_ptr<StateBase> st, WaitList& list, Ready ready,
                                              std::uint64_t want = 0) {
    co_return co_await initiate_wait(st, list, ready, want, boost::asio::use_awaitable);
}

// The same wait, but a cancellation ends it with `cancelled` set and nothing thrown: a wait that loses
// a race (to a deadline, a shutdown or a CANCEL) ends through its value instead of unwinding its
// coroutine frames.
template <class Ready>
boost::asio::awaitable<WaitStatus> wait_on_status(std::shared_ptr<StateBase> st, WaitList& list, Ready ready,
                                                  std::uint64_t want = 0) {
    auto [ec, granted] =
        co_await initiate_wait(st, list, ready, want, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return WaitStatus{granted, ec == boost::asio::error::operation_aborted};
}

// The same wait for a thread that is not driving tasks.
template <class Ready>
std::uint64_t wait_on_blocking(const std::shared_ptr<StateBase>& st, WaitList& list, Ready ready,
                               std::uint64_t want = 0) {
    auto w = std::make_shared<BlockingWaiter>();
    {
        std::lock_guard lock(st->mutex);
        if (ready()) return 0;
        w->want = want;
        list.push(w);
    }
    w->wait();
    return w->granted;
}

}  // namespace qel::rt::detail
