#pragma once
// The announce lock: one per node, held while the node's own announcement is composed or rebuilt.
// It is a plain flag rather than an OS mutex, so the guard may be released on whatever worker thread
// the holder runs on; holders never suspend while they hold it.
//
// acquire_announce_lock waits at most 30 seconds and never blocks a runtime worker: it tries the lock,
// and while it is taken sleeps 50 ms on the node clock and tries again.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"

namespace qel::zere::announce {

inline constexpr std::chrono::seconds kAnnounceLockWait{30};
inline constexpr std::chrono::milliseconds kAnnounceLockSlice{50};

class AnnounceLock {
public:
    bool try_lock() noexcept { return !held_.exchange(true, std::memory_order_acquire); }
    void unlock() noexcept { held_.store(false, std::memory_order_release); }
    bool is_locked() const noexcept { return held_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> held_{false};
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
