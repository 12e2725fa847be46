#pragma once
// The background flush of a persistent RedEX file, one task per file with a flushing policy:
//   Interval(p > 0)                -> flush every p (timer re-armed after each flush)
//   EveryN, IntervalOrBytes(0, b>0) -> flush on the segment's flush request
//   IntervalOrBytes(p > 0, b)      -> both; a requested flush restarts the period
// Never, Interval(0) and IntervalOrBytes(0, 0) get no task. The flush itself (fdatasync) runs on the
// runtime's blocking pool, never inline on a worker; a failure is counted and reported by the next
// sync or close. The task holds the segment and the close notifier, never the file, and ends when
// the notifier fires (close, or the file's last reference going).

#include <atomic>
#include <memory>

#include "redex/config.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace qel::redex {

namespace disk {
class DiskSegment;
}

// The close notifier shared by a file and its fsync task. `fire` sets the flag before notifying, so a
// task that lost the notification to a simultaneous timer still sees the close at its next turn.
struct CloseSignal {
    rt::Notify notify;
    std::atomic<bool> closed{false};
    void fire() {
        closed.store(true, std::memory_order_release);
        notify.notify_one();
    }
    bool is_closed() const noexcept { return closed.load(std::memory_order_acquire); }
};

enum class FsyncTaskKind { None, Interval, Signal, IntervalOrBytes };

// Which task a policy gets.
FsyncTaskKind fsync_task_kind(const FsyncPolicy& policy) noexcept;

// Starts the task of `policy` on `runtime` (nothing for FsyncTaskKind::None); true when started.
// The timer sleeps on `clock`.
bool start_fsync_task(const rt::RuntimeHandle& runtime, const FsyncPolicy& policy,
                      std::shared_ptr<disk::DiskSegment> segment, std::shared_ptr<CloseSignal> close,
                      std::shared_ptr<rt::NodeClock> clock);

}  // namespace qel::redex
