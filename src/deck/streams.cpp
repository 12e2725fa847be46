#include "deck/streams.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qel::deck {

namespace detail {

namespace {
constexpr uint64_t kMinPeriodNs = 1'000'000;  // a shorter (or zero) poll interval acts as 1 ms
}

StreamClock::StreamClock(const DeckView& view)
    : clock_(view.clock),
      period_ns_(std::max<uint64_t>(kMinPeriodNs,
                                    static_cast<uint64_t>(std::max<int64_t>(0, view.snapshot_poll_interval.count())))),
      next_tick_(view.clock->monotonic_ns()),  // the first tick is due at once
      changes_(view.changes) {}                // a clone: at the version the client last saw

bool StreamClock::poll() {
    std::lock_guard lock(mutex_);
    bool fired = false;
    if (changes_.has_changed()) {
        (void)changes_.borrow_and_update();
        fired = true;
    }
    // One due tick per step; a late stream takes the missed ones on its following steps.
    if (clock_->monotonic_ns() >= next_tick_) {
        next_tick_ = next_tick_ > UINT64_MAX - period_ns_ ? UINT64_MAX : next_tick_ + period_ns_;
        fired = true;
    }
    return fired;
}

rt::Task<bool> StreamClock::wake() {
    namespace asio = boost::asio;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (ended_) co_return false;
            if (closed_) {
                ended_ = true;  // the one look at what the loop published last
                co_return true;
            }
        }
        // A stopped loop is noticed before a due tick is taken: a stream that fell behind does not hand
        // out the ticks it missed, only its one last look.
        if (changes_.sender_gone()) {
            std::lock_guard lock(mutex_);
            closed_ = true;
            continue;
        }
        if (poll()) co_return true;
        uint64_t deadline;
        {
            std::lock_guard lock(mutex_);
            deadline = next_tick_;
        }
        auto ex = co_await asio::this_coro::executor;
        auto [order, change_ex, changed, sleep_ex, slept] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(ex, changes_.changed(), asio::deferred),
                asio::co_spawn(ex, clock_->sleep_until_unless_cancelled(deadline), asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)sleep_ex, (void)slept;
        if (order[0] == 0 && !change_ex) {
            // A change taken by the wait (it counts as seen now) yields; a notification that can no
            // longer change (the loop has stopped) ends the stream after one more look.
            if (changed) co_return true;
            std::lock_guard lock(mutex_);
            closed_ = true;
            continue;
        }
        // Otherwise the tick is due: the next poll takes it.
    }
}

}  // namespace detail

SnapshotStream::SnapshotStream(const DeckView& view)
    : latest_(view.latest), wake_(std::make_shared<detail::StreamClock>(view)) {}

rt::Task<std::shared_ptr<const zereos::ZereOsSnapshot>> SnapshotStream::next() {
    auto wake = wake_;
    if (!co_await wake->wake()) co_return nullptr;
    co_return latest_->load();
}

StatusSummaryStream::StatusSummaryStream(const DeckView& view)
    : latest_(view.latest), wake_(std::make_shared<detail::StreamClock>(view)) {}

rt::Task<std::optional<StatusSummary>> StatusSummaryStream::next() {
    auto wake = wake_;
    for (;;) {
        if (!co_await wake->wake()) co_return std::nullopt;
        StatusSummary s = summarize(*latest_->load());
        std::lock_guard lock(last_mutex_);
        if (!last_ || *last_ != s) {
            last_ = s;
            co_return s;
        }
    }
}

}  // namespace qel::deck
