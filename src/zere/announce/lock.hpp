#pragma once
// The announce lock: one per node, held while the node's own announcement is composed or rebuilt.
// It is a plain flag rather than an OS mutex, so the guard may be released on whatever worker thread
// the holder runs on; holders never suspend while they hold it.
//
// acquire_announce_lock waits at most 30 seconds and never blocks a runtime worker: it tries the lock,
// and while it is taken waits for the holder's release or the end of a 50 ms slice of the node clock,
// whichever comes first, and tries again. The release wakes the waiters: a waiter that only slept out
// its slice would take a lock freed long before, and on a clock that does not move (a test's manual
// clock) would never take it at all.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace qel::zere::announce {

inline constexpr std::chrono::seconds kAnnounceLockWait{30};
inline constexpr std::chrono::milliseconds kAnnounceLockSlice{50};

class AnnounceLock {
public:
    bool try_lock() noexcept { return !held_.exchange(true, std::memory_order_acquire); }
    void unlock() noexcept {
        held_.store(false, std::memory_order_release);
        released_.notify_all();
    }
    bool is_locked() const noexcept { return held_.load(std::memory_order_acquire); }
    // A registration for the next release; made before a try, so a release right after it is not lost.
    rt::Notified next_release() const { return released_.notified(); }

private:
    std::atomic<bool> held_{false};
    rt::Notify released_;
};

// Holds the lock until released or destroyed.
class AnnounceLockGuard {
public:
    explicit AnnounceLockGuard(std::shared_ptr<AnnounceLock> lock) noexcept : lock_(std::move(lock)) {}
    AnnounceLockGuard(AnnounceLockGuard&& o) noexcept : lock_(std::move(o.lock_)) {}
    AnnounceLockGuard& operator=(AnnounceLockGuard&&) = delete;
    AnnounceLockGuard(const AnnounceLockGuard&) = delete;
    ~AnnounceLockGuard() { release(); }
    void release() noexcept {
        if (lock_) lock_->unlock();
        lock_.reset();
    }

private:
    std::shared_ptr<AnnounceLock> lock_;
};

// The guard, or nothing once 30 seconds of the node clock have passed without getting the lock.
rt::Task<std::optional<AnnounceLockGuard>> acquire_announce_lock(std::shared_ptr<AnnounceLock> lock,
                                                                 std::shared_ptr<rt::NodeClock> clock);

}  // namespace qel::zere::announce
