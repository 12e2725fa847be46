#pragma once
// The mesh node's clock: monotonic time, wall time and sleeping, behind one interface.
//
// Every period, deadline and timestamp of a node reads its clock. Production nodes use the system
// clock; tests use a ManualClock and advance it, so that a 30 s time-out runs in microseconds and a
// test decides exactly which instants a task observes.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace qel::rt {

class NodeClock {
public:
    virtual ~NodeClock() = default;

    // Nanoseconds on a monotonic clock (arbitrary origin, never goes back).
    virtual uint64_t monotonic_ns() const noexcept = 0;
    // Nanoseconds since the Unix epoch.
    virtual uint64_t wall_ns() const noexcept = 0;
    uint64_t wall_secs() const noexcept { return wall_ns() / 1'000'000'000ULL; }

    // Suspends the calling task until monotonic_ns() >= deadline_ns. Cancellation-aware: an aborted
    // task wakes at once. A deadline of UINT64_MAX never arrives.
    virtual Task<void> sleep_until(uint64_t deadline_ns) = 0;
    // The same sleep for racing: true when the deadline came, false when the sleep was cancelled
    // first. Nothing is thrown, so a timer that loses a race ends without unwinding.
    virtual Task<bool> sleep_until_unless_cancelled(uint64_t deadline_ns) = 0;
    // sleep_until(now + d), saturating; a negative duration counts as zero.
    Task<void> sleep(std::chrono::nanoseconds d);

    // The monotonic instant `d` after `now`, saturating at UINT64_MAX.
    static uint64_t deadline_after(uint64_t now_ns, std::chrono::nanoseconds d) noexcept;
};

// The process's real clocks (CLOCK_MONOTONIC, CLOCK_REALTIME); one shared instance.
std::shared_ptr<NodeClock> system_node_clock();

// A clock that moves only when told to. Sleepers wake when advance() passes their deadline; the
// task then resumes on its own executor, so a test that advances the clock waits for the effect it
// expects (bounded), never for a fixed time.
class ManualClock final : public NodeClock {
public:
    explicit ManualClock(uint64_t start_monotonic_ns = 1'000'000'000ULL,
                         uint64_t start_wall_ns = 1'767'225'600'000'000'000ULL /* 2026-01-01 */);

    uint64_t monotonic_ns() const noexcept override;
    uint64_t wall_ns() const noexcept override;
    Task<void> sleep_until(uint64_t deadline_ns) override;
    Task<bool> sleep_until_unless_cancelled(uint64_t deadline_ns) override;

    // Moves both clocks forward by `d` and wakes every sleeper whose deadline is reached.
    void advance(std::chrono::nanoseconds d);
    // Sets the wall clock alone (the monotonic clock never goes back).
    void set_wall_ns(uint64_t wall_ns);

    // Tasks currently parked in sleep_until.
    std::size_t sleepers() const;
    // Blocks the calling (non-runtime) thread until at least `n` tasks sleep on this clock or the
    // real-time bound runs out; true when reached.
    bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds bound) const;

private:
    void on_sleeper_gone(uint64_t key);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    uint64_t monotonic_;
    uint64_t wall_;
    uint64_t next_key_ = 0;
    // deadline -> (key, wake-up); keys let a cancelled sleeper remove itself.
    std::multimap<uint64_t, std::pair<uint64_t, Notify>> waiters_;
};

}  // namespace qel::rt
