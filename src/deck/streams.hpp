#pragma once
// The Deck's live streams. Each wakes on its own interval (the poll interval, at least 1 ms; the first
// tick due at once; missed ticks delivered one after another) and, earlier, whenever the loop signals
// that its published snapshot changed. The snapshot stream yields the latest snapshot on every wake;
// the summary stream yields a summary only when it differs from the one it yielded last. Once the loop
// has stopped, a stream yields what the last published snapshot holds (if it has not yet) and then
// ends, also when it is behind by many ticks: every later step completes at once with nothing,
// without waiting or spinning.
//
// Steps of one stream may run concurrently (one waits, another polls): a small mutex makes them take
// the tick and the change one at a time; it is never held across a wait.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "deck/summary.hpp"
#include "deck/view.hpp"
#include "runtime/runtime.hpp"

namespace qel::deck {

namespace detail {

// The wake-up shared by both streams: the interval and the change wait.
class StreamClock {
public:
    explicit StreamClock(const DeckView& view);
    // Completes at the next due tick or change (or at once when one is already there): true; false once
    // the loop has stopped and the look after that was taken.
    rt::Task<bool> wake();
    uint64_t period_ns() const noexcept { return period_ns_; }

private:
    // Takes a due tick or a change; true when there was one.
    bool poll();

    std::shared_ptr<rt::NodeClock> clock_;
    uint64_t period_ns_;
    std::mutex mutex_;  // the small mutex: next_tick_ and the change receiver's cursor
    uint64_t next_tick_;
    rt::watch::Receiver<uint64_t> changes_;
    bool closed_ = false;  // the loop stopped: one more look, then the end
    bool ended_ = false;
};

}  // namespace detail

class SnapshotStream {
public:
    explicit SnapshotStream(const DeckView& view);
    // The latest snapshot at the next tick or change; nothing once the stream has ended.
    rt::Task<std::shared_ptr<const zereos::ZereOsSnapshot>> next();

private:
    std::shared_ptr<zereos::SnapshotCell> latest_;
    std::shared_ptr<detail::StreamClock> wake_;
};

class StatusSummaryStream {
public:
    explicit StatusSummaryStream(const DeckView& view);
    // The next summary that differs from the last one yielded (the first step yields at once); nothing
    // once the stream has ended.
    rt::Task<std::optional<StatusSummary>> next();

private:
    std::shared_ptr<zereos::SnapshotCell> latest_;
    std::shared_ptr<detail::StreamClock> wake_;
    std::mutex last_mutex_;
    std::optional<StatusSummary> last_;
};

}  // namespace qel::deck
