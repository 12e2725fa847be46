#include "zere/node/lifecycle.hpp"

#include "base/saturating.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace qel::zere::node {

// ---- shutdown ------------------------------------------------------------------------------------

void NodeShutdown::raise() const noexcept {
    flag_->store(true, std::memory_order_release);
    notify_->notify_all();
}

namespace {
// The shutdown side of a race: ends quietly (nothing thrown) when the task won and cancelled it.
rt::Task<void> shutdown_wait(rt::Notified notified) { (void)co_await notified.wait_unless_cancelled(); }
}  // namespace

rt::Task<bool> NodeShutdown::race_void(rt::Task<void> task) const {
    // Register first: a shutdown between the test below and the wait still wakes us.
    rt::Notified notified = notify_->notified();
    if (is_set()) co_return false;
    auto ex = co_await boost::asio::this_coro::executor;
    auto [order, task_ex, wait_ex] =
        co_await boost::asio::experimental::make_parallel_group(
            boost::asio::co_spawn(ex, std::move(task), boost::asio::deferred),
            boost::asio::co_spawn(ex, shutdown_wait(std::move(notified)), boost::asio::deferred))
            .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    (void)wait_ex;
    if (order[0] == 0) {
        if (task_ex) std::rethrow_exception(task_ex);
        co_return true;
    }
    co_return false;
}

rt::Task<bool> NodeShutdown::sleep_until(rt::NodeClock& clock, uint64_t deadline_ns) const {
    rt::Notified notified = notify_->notified();
    if (is_set()) co_return false;
    // Both sides end through their values (the loser's cancellation included), so a periodic tick
    // raises no exception; only a cancellation of this task itself still ends it by throwing.
    auto ex = co_await boost::asio::this_coro::executor;
    auto sleep = clock.sleep_until_unless_cancelled(deadline_ns);
    auto shutdown = notified.wait_unless_cancelled();
    auto [order, sleep_ex, slept, wait_ex, notified_first] =
        co_await boost::asio::experimental::make_parallel_group(
            boost::asio::co_spawn(ex, std::move(sleep), boost::asio::deferred),
            boost::asio::co_spawn(ex, std::move(shutdown), boost::asio::deferred))
            .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    if (order[0] == 0) {
        if (sleep_ex) std::rethrow_exception(sleep_ex);
        if (slept) co_return true;
    } else if (!wait_ex && notified_first) {
        co_return false;
    }
    throw boost::system::system_error(boost::asio::error::operation_aborted, "co_await");
}

// ---- periodic helper -----------------------------------------------------------------------------

std::optional<uint64_t> effective_period_ns(const Duration& period) noexcept {
    if (period.is_max()) return std::nullopt;
    if (period.is_zero()) return 1'000'000'000ULL;
    return period.as_nanos_saturating();
}

rt::Task<void> run_periodic(NodeShutdown shutdown, std::shared_ptr<rt::NodeClock> clock, Duration period,
                            std::function<rt::Task<void>()> body, bool immediate_first) {
    const auto p = effective_period_ns(period);
    if (!p) co_return;
    co_await run_paced(
        std::move(shutdown), std::move(clock), [p = *p] { return p; }, std::move(body), immediate_first);
}

rt::Task<void> run_paced(NodeShutdown shutdown, std::shared_ptr<rt::NodeClock> clock,
                         std::function<uint64_t()> period_ns, std::function<rt::Task<void>()> body,
                         bool immediate_first) {
    uint64_t next = clock->monotonic_ns();
    if (!immediate_first) next = saturating_add(next, period_ns());
    for (;;) {
        if (!co_await shutdown.sleep_until(*clock, next)) co_return;
        if (!co_await shutdown.race_void(body())) co_return;
        const uint64_t p = period_ns();
        const uint64_t now = clock->monotonic_ns();
        next = saturating_add(next, p);
        if (next <= now) next = saturating_add(now, p);  // overrun ticks are skipped
    }
}

// ---- generation watch ----------------------------------------------------------------------------

namespace {
std::pair<rt::watch::Sender<uint64_t>, rt::watch::Receiver<uint64_t>> make_channel(uint64_t g) {
    return rt::watch::channel<uint64_t>(g);
}
}  // namespace

GenerationWatch::GenerationWatch(uint64_t generation) : GenerationWatch(make_channel(generation), generation) {}

GenerationWatch::GenerationWatch(std::pair<rt::watch::Sender<uint64_t>, rt::watch::Receiver<uint64_t>> ch,
                                 uint64_t generation)
    : sender_(std::move(ch.first)), keeper_(std::move(ch.second)), generation_(generation) {}

void GenerationWatch::publish(uint64_t old_generation, uint64_t new_generation) {
    if (old_generation == new_generation) return;
    std::lock_guard lock(mu_);
    generation_ = new_generation;
    ++version_;
    if (sender_) sender_->send(new_generation);
}

void GenerationWatch::close() {
    std::optional<rt::watch::Sender<uint64_t>> gone;
    {
        std::lock_guard lock(mu_);
        gone = std::exchange(sender_, std::nullopt);
    }
    // Dropping the sender wakes every receiver.
}

uint64_t GenerationWatch::generation() const {
    std::lock_guard lock(mu_);
    return generation_;
}

uint64_t GenerationWatch::version() const {
    std::lock_guard lock(mu_);
    return version_;
}

bool GenerationWatch::is_closed() const {
    std::lock_guard lock(mu_);
    return !sender_;
}

rt::watch::Receiver<uint64_t> GenerationWatch::subscribe() const {
    std::lock_guard lock(mu_);
    if (sender_) return sender_->subscribe();
    rt::watch::Receiver<uint64_t> r(keeper_);
    (void)r.borrow_and_update();
    return r;
}

// ---- registration points -------------------------------------------------------------------------

bool StartRegistry::install(StartSlot slot, StartTaskFactory factory) {
    std::lock_guard lock(mu_);
    auto& cell = slots_[static_cast<size_t>(slot)];
    if (cell) return false;
    cell = std::make_shared<const StartTaskFactory>(std::move(factory));
    return true;
}

std::shared_ptr<const StartTaskFactory> StartRegistry::get(StartSlot slot) const {
    std::lock_guard lock(mu_);
    return slots_[static_cast<size_t>(slot)];
}

}  // namespace qel::zere::node
