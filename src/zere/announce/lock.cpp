#include "zere/announce/lock.hpp"

namespace qel::zere::announce {

rt::Task<std::optional<AnnounceLockGuard>> acquire_announce_lock(std::shared_ptr<AnnounceLock> lock,
                                                                 std::shared_ptr<rt::NodeClock> clock) {
    const uint64_t deadline = rt::NodeClock::deadline_after(clock->monotonic_ns(), kAnnounceLockWait);
    for (;;) {
        if (lock->try_lock()) co_return std::optional<AnnounceLockGuard>(std::in_place, lock);
        if (clock->monotonic_ns() >= deadline) co_return std::nullopt;
        co_await clock->sleep(kAnnounceLockSlice);
        if (lock->try_lock()) co_return std::optional<AnnounceLockGuard>(std::in_place, lock);
        if (clock->monotonic_ns() >= deadline) co_return std::nullopt;
    }
}

}  // namespace qel::zere::announce
