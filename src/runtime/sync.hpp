#pragma once
// Synchronisation for tasks: a FIFO Semaphore, Notify and a FIFO AsyncMutex.
//
// All are safe to share between threads and tasks of any runtime, and cancellation-safe: a waiter
// that is aborted before it was served takes nothing; one that was served gets what it was given
// (a permit, the lock, the notification), which its guard returns when dropped.
// The *_blocking variants park a thread that does not drive tasks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/result.hpp"
#include "runtime/detail/wait.hpp"
#include "runtime/runtime.hpp"

namespace qel::rt {

struct AcquireError {
    std::string to_string() const { return "semaphore closed"; }
};

struct TryAcquireError {
    enum class Kind { Closed, NoPermits };
    Kind kind = Kind::NoPermits;
    std::string to_string() const { return kind == Kind::Closed ? "semaphore closed" : "no permits available"; }
};

namespace detail {
class SemaphoreState;
class NotifyState;
}  // namespace detail

// Permits taken from a Semaphore; given back when the permit is dropped (unless forgotten).
class SemaphorePermit {
public:
    SemaphorePermit() = default;
    SemaphorePermit(std::shared_ptr<detail::SemaphoreState> st, std::uint64_t n) : st_(std::move(st)), n_(n) {}
    SemaphorePermit(SemaphorePermit&& o) noexcept : st_(std::move(o.st_)), n_(std::exchange(o.n_, 0)) {}
    SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
    SemaphorePermit(const SemaphorePermit&) = delete;
    SemaphorePermit& operator=(const SemaphorePermit&) = delete;
    ~SemaphorePermit();

    std::uint64_t count() const noexcept { return n_; }
    // Keeps the permits out of the semaphore for good.
    void forget() noexcept {
        st_.reset();
        n_ = 0;
    }

private:
    std::shared_ptr<detail::SemaphoreState> st_;
    std::uint64_t n_ = 0;
};

// A counting semaphore that serves waiters strictly in arrival order (a large request at the head
// holds back smaller ones behind it).
class Semaphore {
public:
    explicit Semaphore(std::uint64_t permits);

    Task<Result<SemaphorePermit, AcquireError>> acquire(std::uint64_t n = 1) const;
    Result<SemaphorePermit, TryAcquireError> try_acquire(std::uint64_t n = 1) const;
    Result<SemaphorePermit, AcquireError> acquire_blocking(std::uint64_t n = 1) const;

    // Adds permits (waiters in line are served first).
    void add_permits(std::uint64_t n) const;
    std::uint64_t available_permits() const;
    // Wakes every waiter with AcquireError; later acquires fail. Permits already out stay valid.
    void close() const;
    bool is_closed() const;

private:
    std::shared_ptr<detail::SemaphoreState> st_;
};

// A registration for one notification, made before testing the condition it guards, so that a
// notify_all between the test and the wait is not lost. A stored notify_one permit also completes it.
class Notified {
public:
    Notified(std::shared_ptr<detail::NotifyState> st, std::uint64_t generation)
        : st_(std::move(st)), generation_(generation) {}
    Task<void> wait() const;
    // The same wait for racing: true when notified, false when the wait was cancelled first (nothing
    // is thrown, so the loser of a race ends without unwinding).
    Task<bool> wait_unless_cancelled() const;
    void wait_blocking() const;

private:
    std::shared_ptr<detail::NotifyState> st_;
    std::uint64_t generation_;
};

class Notify {
public:
    Notify();
    // Wakes the longest-waiting waiter, or stores one permit for the next wait if nobody waits.
    void notify_one() const;
    // Wakes every current waiter and every Notified registered before this call; stores nothing.
    void notify_all() const;
    // Registers now; await `.wait()` later.
    Notified notified() const;
    // notified().wait() in one step.
    Task<void> wait() const { return notified().wait(); }

private:
    std::shared_ptr<detail::NotifyState> st_;
};

// The lock of an AsyncMutex; unlocking hands the lock to the next waiter in arrival order.
class MutexGuard {
public:
    MutexGuard() = default;
    explicit MutexGuard(SemaphorePermit p) : permit_(std::move(p)) {}
    explicit operator bool() const noexcept { return permit_.count() != 0; }
    void unlock() { permit_ = SemaphorePermit(); }

private:
    SemaphorePermit permit_;
};

// A mutex that may be held across co_await; waiters get the lock strictly in arrival order.
class AsyncMutex {
public:
    AsyncMutex() : sem_(1) {}
    Task<MutexGuard> lock() const;
    std::optional<MutexGuard> try_lock() const;
    MutexGuard lock_blocking() const;

private:
    Semaphore sem_;
};

}  // namespace qel::rt
