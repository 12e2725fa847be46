#pragma once
// The store-file locks as tasks: the kernel wait moved to the runtime's blocking pool, and the polled
// lock whose waits sleep on the runtime's timer, so neither holds a worker thread.
//
// The store lock of the stores that several tasks of one process change (the pin store, the payment
// stores) is taken in turn: first this process's turn at the path, a FIFO lock per path, then the
// sidecar's flock (polled: what is left to wait for is a holder in another process). A release hands
// the turn at once to the task (or thread) of this process that has waited longest, the flock
// released before the hand-over, so holders here follow each other back to back in their order of
// arrival instead of each retrying on a timer, late arrivals first.

#include <chrono>
#include <filesystem>
#include <memory>

#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "runtime/time.hpp"
#include "sdk/store_file.hpp"

namespace qel::sdk::store_file {

// lock_blocking on the blocking pool (the device registry, the revocation store). No deadline.
inline rt::Task<Result<platform::FileLock, StoreFault>> lock_on_pool(rt::RuntimeHandle rt,
                                                                     std::filesystem::path store_path) {
    // The job is built before the await (see the g++ 12 note in runtime/runtime.hpp).
    auto job = [store_path] { return lock_blocking(store_path); };
    auto locked = co_await rt::spawn_blocking(rt, std::move(job));
    co_return locked;
}

// try_lock_once (each attempt on the blocking pool: it may create folders and opens the sidecar),
// retried after 1, 2, 4, ... 32, 50, 50 ... ms on the runtime's timer until the lock is free (the pin
// store, the payment stores). No deadline; any fault but contention ends it.
inline rt::Task<Result<platform::FileLock, StoreFault>> lock_polled(rt::RuntimeHandle rt,
                                                                    std::filesystem::path store_path) {
    for (uint32_t attempt = 0;; ++attempt) {
        auto job = [store_path] { return try_lock_once(store_path); };
        auto got = co_await rt::spawn_blocking(rt, std::move(job));
        if (!got) co_return std::unexpected(got.error());
        if (*got) co_return std::move(**got);
        co_await rt::sleep(std::chrono::milliseconds(lock_retry_ms(attempt)));
    }
}

// This process's turn at one store path. One a path: a caller keeps its path's entry while it waits
// or holds, and entries nobody keeps are dropped as the table grows past 64. A forked child starts a
// table of its own (the parent's holders are not its own).
struct PathTurn {
    rt::AsyncMutex mutex;
};
std::shared_ptr<PathTurn> path_turn(const std::filesystem::path& store_path);

// A held store lock: the turn and the sidecar's flock. Dropping it (also when the task holding it is
// cancelled) releases the flock and then the turn, so the next waiter here finds the sidecar free.
class TurnLock {
public:
    TurnLock(std::shared_ptr<PathTurn> turns, rt::MutexGuard turn, platform::FileLock lock)
        : turns_(std::move(turns)), turn_(std::move(turn)), lock_(std::move(lock)) {}
    TurnLock(TurnLock&&) noexcept = default;
    // The lock held before goes first, then its turn.
    TurnLock& operator=(TurnLock&& o) noexcept {
        lock_ = std::move(o.lock_);
        turn_ = std::move(o.turn_);
        turns_ = std::move(o.turns_);
        return *this;
    }
    const platform::FileLock& file_lock() const noexcept { return lock_; }

private:
    // Declared before the file lock: destroyed after it.
    std::shared_ptr<PathTurn> turns_;
    rt::MutexGuard turn_;
    platform::FileLock lock_;
};

// Waits (no deadline, no thread held) for this process's turn at the path, then for the sidecar
// (lock_polled).
rt::Task<Result<TurnLock, StoreFault>> lock_in_turn(rt::RuntimeHandle rt, std::filesystem::path store_path);

}  // namespace qel::sdk::store_file
