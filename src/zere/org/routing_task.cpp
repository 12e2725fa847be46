#include "zere/org/routing_task.hpp"

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/random.hpp"
#include "base/saturating.hpp"

namespace qel::zere::org {

// ---- the work queue ------------------------------------------------------------------------------

void OrgRoutingWork::queue(const std::set<CapabilityId>& changed) {
    if (changed.empty()) return;
    {
        std::lock_guard lock(mu_);
        if (pending_.kind != OrgRoutingBatch::Kind::Resync) {
            pending_.kind = OrgRoutingBatch::Kind::Incremental;
            pending_.changed.insert(changed.begin(), changed.end());
        }
    }
    notify_.notify_all();
}

void OrgRoutingWork::request_resync() {
    replace_with_resync();
    notify_.notify_all();
}

void OrgRoutingWork::mark_dirty() {
    dirty_.store(1, std::memory_order_release);
    notify_.notify_all();
}

OrgRoutingBatch OrgRoutingWork::take_batch() {
    OrgRoutingBatch taken;
    std::lock_guard lock(mu_);
    std::swap(taken, pending_);
    return taken;
}

void OrgRoutingWork::replace_with_resync() {
    std::lock_guard lock(mu_);
    pending_ = OrgRoutingBatch::resync();
}

uint64_t org_routing_backoff_ms(uint32_t failures) noexcept {
    if (failures < kOrgRoutingBackoffFrom) return 0;
    const uint32_t doublings = failures - kOrgRoutingBackoffFrom;
    if (doublings >= 7) return kOrgRoutingMaxBackoffMs;  // 2 << 7 = 256 is past the cap
    return std::min<uint64_t>(uint64_t{2} << doublings, kOrgRoutingMaxBackoffMs);
}

namespace {

constexpr uint64_t kMsNs = 1'000'000ULL;
constexpr uint64_t kSecNs = 1'000'000'000ULL;

enum class Wake : uint8_t { Timer, Work, Watch, WatchClosed, Shutdown };
enum class RunEnd : uint8_t { Shutdown, Stopped, SourceClosed, Fatal };

// The four branches of the wait, each a task of its own that reports which branch it is.
rt::Task<Wake> timer_branch(std::shared_ptr<rt::NodeClock> clock, uint64_t deadline_ns) {
    co_await clock->sleep_until(deadline_ns);
    co_return Wake::Timer;
}
rt::Task<Wake> work_branch(rt::Notified armed) {
    co_await armed.wait();
    co_return Wake::Work;
}
rt::Task<Wake> watch_branch(const rt::watch::Receiver<uint64_t>* org_state) {
    auto changed = co_await org_state->changed();
    co_return changed ? Wake::Watch : Wake::WatchClosed;
}
rt::Task<Wake> shutdown_branch(rt::Notified armed) {
    co_await armed.wait();
    co_return Wake::Shutdown;
}

// Waits for the first of the branches. They are started from a random one in turn, so that when
// several are ready at once none is always the one taken.
rt::Task<Wake> first_wake(const OrgRoutingParts& p, std::optional<uint64_t> timer_deadline_ns,
                          const rt::Notified& work_armed, const rt::Notified& shutdown_armed) {
    auto ex = co_await boost::asio::this_coro::executor;
    using Op = decltype(boost::asio::co_spawn(ex, std::declval<rt::Task<Wake>>(), boost::asio::deferred));
    std::vector<rt::Task<Wake>> branches;
    branches.reserve(4);
    if (timer_deadline_ns) branches.push_back(timer_branch(p.clock, *timer_deadline_ns));
    branches.push_back(work_branch(work_armed));
    // The task's own receiver (a copy would see the same change again on every cycle); the parts
    // outlive this wait.
    branches.push_back(watch_branch(&p.org_state));
    branches.push_back(shutdown_branch(shutdown_armed));
    const size_t n = branches.size();
    const size_t start = static_cast<size_t>(random_u64() % n);
    std::vector<Op> ops;
    ops.reserve(n);
    for (size_t i = 0; i < n; ++i)
        ops.push_back(boost::asio::co_spawn(ex, std::move(branches[(start + i) % n]), boost::asio::deferred));
    auto [order, failures, wakes] =
        co_await boost::asio::experimental::make_parallel_group(std::move(ops))
            .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    const size_t first = order.at(0);
    if (failures[first]) std::rethrow_exception(failures[first]);
    co_return wakes[first];
}

void record_failure(OrgRoutingStats& stats, uint32_t failures) {
    stats.consecutive_failures.store(failures, std::memory_order_relaxed);
    uint32_t seen = stats.max_consecutive_failures.load(std::memory_order_relaxed);
    while (failures > seen &&
           !stats.max_consecutive_failures.compare_exchange_weak(seen, failures, std::memory_order_relaxed)) {
    }
}

// One run: cycles until shutdown, a stop, a closed watch or a fatal error.
rt::Task<RunEnd> one_run(const OrgRoutingParts& p) {
    uint32_t failures = 0;
    bool resync = false;
    rt::Notified work_armed = p.work->notify().notified();
    rt::Notified shutdown_armed = p.shutdown.notify()->notified();
    // The run's first cycle takes the resynchronisation queued at its start without waiting: a wake-up
    // given before the task was waiting would otherwise be lost, and the run would sit on its resync
    // (and whatever was marked dirty meanwhile) until the next one.
    bool first_cycle = true;
    for (;;) {
        // 1-3: expire what is due at once, or wait for a reason to work.
        const std::optional<uint64_t> deadline = p.handler->next_deadline();
        const uint64_t now_secs = p.clock->wall_ns() / kSecNs;
        if (first_cycle) {
            first_cycle = false;
        } else if (deadline && *deadline <= now_secs) {
            if (p.handler->expire_due(now_secs)) p.work->mark_dirty();
        } else {
            std::optional<uint64_t> timer;
            if (deadline) {
                const uint64_t secs = *deadline - now_secs;
                timer =
                    secs >= UINT64_MAX / kSecNs ? UINT64_MAX : saturating_add(p.clock->monotonic_ns(), secs * kSecNs);
            }
            const Wake wake = co_await first_wake(p, timer, work_armed, shutdown_armed);
            if (wake == Wake::WatchClosed) co_return p.shutdown.is_set() ? RunEnd::Shutdown : RunEnd::SourceClosed;
            if (wake == Wake::Shutdown) co_return RunEnd::Shutdown;
        }

        // 4: re-arm before taking the work, so a wake-up that comes meanwhile is not lost.
        if (p.shutdown.is_set()) co_return RunEnd::Shutdown;
        work_armed = p.work->notify().notified();
        shutdown_armed = p.shutdown.notify()->notified();
        const bool dirty = p.work->take_dirty();
        OrgRoutingBatch batch = p.work->take_batch();

        // 5: resync mode recomputes everything, whatever was queued.
        if (resync) batch = OrgRoutingBatch::resync();
        const bool resync_cycle = batch.kind == OrgRoutingBatch::Kind::Resync;
        if (resync_cycle) p.mode->store(OrgRoutingMode::Resync, std::memory_order_release);

        // 6: nothing to do.
        if (batch.empty() && !dirty) continue;

        // 7.
        auto processed = p.handler->process(std::move(batch), dirty);
        if (!processed) co_return RunEnd::Fatal;
        switch (*processed) {
            case OrgRoutingOutcome::Done:
                if (p.shutdown.is_set()) co_return RunEnd::Shutdown;
                if (resync_cycle) {
                    p.mode->store(OrgRoutingMode::Incremental, std::memory_order_release);
                    resync = false;
                }
                failures = 0;
                p.stats->consecutive_failures.store(0, std::memory_order_relaxed);
                break;
            case OrgRoutingOutcome::DoneKeepMode:
                if (resync_cycle) resync = true;
                failures = 0;
                p.stats->consecutive_failures.store(0, std::memory_order_relaxed);
                break;
            case OrgRoutingOutcome::Retry:
                if (resync_cycle) resync = true;
                if (failures != UINT32_MAX) ++failures;
                record_failure(*p.stats, failures);
                if (failures == kOrgRoutingResyncAfter) {
                    resync = true;
                    p.mode->store(OrgRoutingMode::Resync, std::memory_order_release);
                    p.stats->resync_entries.fetch_add(1, std::memory_order_relaxed);
                }
                break;
            case OrgRoutingOutcome::Stop: co_return RunEnd::Stopped;
        }

        // 8: back off after repeated failures; shutdown cuts the sleep short.
        if (const uint64_t ms = org_routing_backoff_ms(failures); ms > 0) {
            const uint64_t until = saturating_add(p.clock->monotonic_ns(), ms * kMsNs);
            if (!co_await p.shutdown.sleep_until(*p.clock, until)) co_return RunEnd::Shutdown;
        }
        // 9: let the runtime's other tasks run before the next cycle.
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
}

}  // namespace

rt::Task<void> run_org_routing(OrgRoutingParts p) {
    std::deque<uint64_t> restarts;  // monotonic instants of the fatal run ends of the last 300 s
    for (;;) {
        if (p.shutdown.is_set()) break;
        // Every run begins with a full resynchronisation; an incremental batch left is covered by it.
        p.work->replace_with_resync();
        uint64_t runs = p.run_counter->load(std::memory_order_relaxed);
        if (runs == UINT64_MAX) break;
        p.run_counter->store(runs + 1, std::memory_order_relaxed);

        const RunEnd end = co_await one_run(p);
        if (end == RunEnd::SourceClosed) p.stats->source_closed_runs.fetch_add(1, std::memory_order_relaxed);
        if (end != RunEnd::Fatal) break;

        const uint64_t now = p.clock->monotonic_ns();
        while (!restarts.empty() && now - restarts.front() >= kOrgRoutingRestartWindowSecs * kSecNs)
            restarts.pop_front();
        const size_t recent = restarts.size();
        restarts.push_back(now);
        if (recent >= kOrgRoutingMaxRestarts) break;
        const uint64_t pause_ns = (kOrgRoutingRestartBaseMs << recent) * kMsNs;
        if (!co_await p.shutdown.sleep_until(*p.clock, saturating_add(now, pause_ns))) break;
    }
    p.status->store(OrgRoutingStatus::Stopped, std::memory_order_release);
}

}  // namespace qel::zere::org
