#include "zere/org/floor_listener.hpp"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/saturating.hpp"
#include "zere/org/ownership.hpp"

namespace qel::zere::org {

NodeFloorHooks::NodeFloorHooks(std::shared_ptr<folds::CapabilityFold> capability_index,
                               std::shared_ptr<node::GenerationWatch> org_generation)
    : capability_index_(std::move(capability_index)), org_generation_(std::move(org_generation)) {}

void NodeFloorHooks::retract_ownership(const authority::Id32& org, const authority::Id32& member, uint32_t floor) {
    if (capability_index_) (void)org::retract_ownership(*capability_index_, org, member, floor);
}

void NodeFloorHooks::apply_scoped_floors(const std::vector<authority::RaisedFloor>& floors) {
    auto index = org_index_.load(std::memory_order_acquire);
    if (!index || !org_generation_ || floors.empty()) return;
    std::lock_guard publish(org_generation_->publish_lock());
    uint64_t before = 0;
    uint64_t after = 0;
    {
        std::lock_guard l(index->index_mutex());
        before = index->main_generation();
        (void)index->apply_floors(floors);
        after = index->main_generation();
    }
    org_generation_->publish(before, after);
}

void NodeFloorHooks::invalidate_routing(uint64_t epoch, bool all) {
    if (auto routing = routing_.load(std::memory_order_acquire)) routing->invalidate_epoch(epoch, all);
}

std::shared_ptr<NodeFloorHooks> node_floor_hooks(const authority::OrgFloorHooksSlot& slot) {
    return std::dynamic_pointer_cast<NodeFloorHooks>(slot.load(std::memory_order_acquire));
}

// ---------------------------------------------------------------------------------------------------
// Recheck.

StateFileStamp stamp_state_file(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    StateFileStamp s;
    s.present = true;
    s.dev = uint64_t(st.st_dev);
    s.ino = uint64_t(st.st_ino);
    s.size = uint64_t(st.st_size);
    s.mtime_sec = int64_t(st.st_mtim.tv_sec);
    s.mtime_nsec = int64_t(st.st_mtim.tv_nsec);
    return s;
}

rt::Task<RecheckOutcome> RevocationRecheck::check(rt::RuntimeHandle runtime, std::shared_ptr<rt::NodeClock> clock) {
    auto shared = shared_;
    shared->counters.checks.fetch_add(1, std::memory_order_relaxed);
    auto store = store_->load(std::memory_order_acquire);
    if (!store) co_return RecheckOutcome::NoStore;
    if (shared->in_flight.exchange(true, std::memory_order_acq_rel)) {
        shared->counters.busy.fetch_add(1, std::memory_order_relaxed);
        co_return RecheckOutcome::Busy;
    }

    // The look and the reopen, on the blocking pool: the reopen waits on the sidecar lock that another
    // process may hold.
    auto job = [shared, store]() -> RecheckOutcome {
        struct Done {
            Shared& s;
            ~Done() { s.in_flight.store(false, std::memory_order_release); }
        } done{*shared};
        const StateFileStamp stamp = stamp_state_file(store->backing_path());
        {
            std::lock_guard l(shared->mu);
            if (shared->last_store.lock() == store && shared->last_stamp == stamp) return RecheckOutcome::Unchanged;
        }
        // Stamped before the reopen: a write that lands during it shows as a change next time.
        auto reopened = authority::RevocationStateStore::open(store->backing_path());
        {
            std::lock_guard l(shared->mu);
            shared->last_store = store;
            shared->last_stamp = stamp;
        }
        if (!reopened) {
            shared->counters.failures.fetch_add(1, std::memory_order_relaxed);
            return RecheckOutcome::Failed;
        }
        shared->counters.reopens.fetch_add(1, std::memory_order_relaxed);
        return RecheckOutcome::Reopened;
    };

    const uint64_t deadline = saturating_add(clock->monotonic_ns(), kRevocationReopenDeadlineNs);
    auto ex = co_await boost::asio::this_coro::executor;
    auto work = rt::spawn_blocking(runtime, std::move(job));
    auto timer = clock->sleep_until_unless_cancelled(deadline);
    auto [order, work_ex, outcome, timer_ex, slept] =
        co_await boost::asio::experimental::make_parallel_group(
            boost::asio::co_spawn(ex, std::move(work), boost::asio::deferred),
            boost::asio::co_spawn(ex, std::move(timer), boost::asio::deferred))
            .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    (void)timer_ex;
    (void)slept;
    if (order[0] == 0) {
        if (work_ex) {
            // The runtime is shutting down (the pool refused the job, which then never ran).
            shared->in_flight.store(false, std::memory_order_release);
            shared->counters.failures.fetch_add(1, std::memory_order_relaxed);
            co_return RecheckOutcome::Failed;
        }
        co_return outcome;
    }
    // The reopen keeps running; its end clears the in-flight mark.
    shared->counters.timeouts.fetch_add(1, std::memory_order_relaxed);
    co_return RecheckOutcome::TimedOut;
}

rt::Task<void> revocation_recheck_loop(node::NodeShutdown shutdown, rt::RuntimeHandle runtime,
                                       std::shared_ptr<rt::NodeClock> clock, node::Duration period,
                                       std::shared_ptr<RevocationRecheck> recheck) {
    // Named, not a temporary of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
    std::function<rt::Task<void>()> pass = [runtime, clock, recheck]() -> rt::Task<void> {
        (void)co_await recheck->check(runtime, clock);
    };
    co_await node::run_periodic(std::move(shutdown), clock, period, std::move(pass));
}

bool install_revocation_recheck(node::StartRegistry& registry, node::Duration period,
                                std::shared_ptr<RevocationRecheck> recheck) {
    return registry.install(node::StartSlot::RevocationRecheck, [period, recheck](const node::StartContext& ctx) {
        std::vector<rt::Task<void>> tasks;
        tasks.push_back(revocation_recheck_loop(ctx.shutdown, ctx.runtime, ctx.clock, period, recheck));
        return tasks;
    });
}

}  // namespace qel::zere::org
