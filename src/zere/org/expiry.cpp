#include "zere/org/expiry.hpp"
#include "zere/org/component.hpp"

#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/random.hpp"
#include "base/saturating.hpp"

namespace qel::zere::org {

namespace {

constexpr uint64_t kExpirySecNs = 1'000'000'000ULL;

enum class ExpiryWake : uint8_t { Due, Generation, Closed, Shutdown };

rt::Task<ExpiryWake> expiry_due_branch(std::shared_ptr<rt::NodeClock> clock, uint64_t deadline_ns) {
    co_await clock->sleep_until(deadline_ns);
    co_return ExpiryWake::Due;
}
rt::Task<ExpiryWake> expiry_generation_branch(const rt::watch::Receiver<uint64_t>* rx) {
    auto changed = co_await rx->changed();
    co_return changed ? ExpiryWake::Generation : ExpiryWake::Closed;
}
rt::Task<ExpiryWake> expiry_shutdown_branch(rt::Notified armed) {
    co_await armed.wait();
    co_return ExpiryWake::Shutdown;
}

// The first of the branches, started from a random one so that none is favoured.
rt::Task<ExpiryWake> first_expiry_wake(std::shared_ptr<rt::NodeClock> clock, std::optional<uint64_t> deadline_ns,
                                       const rt::watch::Receiver<uint64_t>* rx, const rt::Notified& shutdown_armed) {
    auto ex = co_await boost::asio::this_coro::executor;
    using Op = decltype(boost::asio::co_spawn(ex, std::declval<rt::Task<ExpiryWake>>(), boost::asio::deferred));
    std::vector<rt::Task<ExpiryWake>> branches;
    if (deadline_ns) branches.push_back(expiry_due_branch(clock, *deadline_ns));
    branches.push_back(expiry_generation_branch(rx));
    branches.push_back(expiry_shutdown_branch(shutdown_armed));
    const size_t n = branches.size();
    const size_t start = static_cast<size_t>(random_u64() % n);
    std::vector<Op> ops;
    for (size_t i = 0; i < n; ++i)
        ops.push_back(boost::asio::co_spawn(ex, std::move(branches[(start + i) % n]), boost::asio::deferred));
    auto [order, failures, wakes] =
        co_await boost::asio::experimental::make_parallel_group(std::move(ops))
            .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    const size_t first = order.at(0);
    if (failures[first]) std::rethrow_exception(failures[first]);
    co_return wakes[first];
}

}  // namespace

size_t expire_org_index(node::GenerationWatch& watch, OrgScopedIndex& index, uint64_t now_unix_secs) {
    return node::expire_and_publish(watch, index, now_unix_secs);
}

rt::Task<void> index_expiry_loop(node::NodeShutdown shutdown, std::shared_ptr<rt::NodeClock> clock,
                                 std::shared_ptr<node::GenerationWatch> watch, std::shared_ptr<OrgScopedIndex> index) {
    // Subscribed once: the receiver keeps the version it has seen from pass to pass.
    auto rx = watch->subscribe();
    for (;;) {
        // Armed first, so a shutdown raised after the flag test still ends the waits below.
        rt::Notified shutdown_armed = shutdown.notify()->notified();
        if (shutdown.is_set()) co_return;
        (void)rx.borrow_and_update();  // what is published from here on wakes the wait
        std::optional<uint64_t> earliest;
        {
            std::lock_guard lock(index->index_mutex());
            earliest = index->earliest_expiry();
        }
        const uint64_t now_ns = clock->wall_ns();
        std::optional<uint64_t> deadline;
        if (earliest) {
            const uint64_t due_ns = *earliest >= UINT64_MAX / kExpirySecNs ? UINT64_MAX : *earliest * kExpirySecNs;
            if (due_ns <= now_ns) {
                (void)expire_org_index(*watch, *index, now_ns / kExpirySecNs);
                continue;
            }
            deadline = saturating_add(clock->monotonic_ns(), due_ns - now_ns);
        }
        const ExpiryWake wake = co_await first_expiry_wake(clock, deadline, &rx, shutdown_armed);
        if (wake == ExpiryWake::Shutdown || wake == ExpiryWake::Closed) co_return;
    }
}

namespace {

template <class F>
size_t expiry_drop_published(OrgComponent& layer, F&& drop) {
    std::lock_guard publish(layer.generation->publish_lock());
    uint64_t before = 0, after = 0;
    size_t removed = 0;
    {
        std::lock_guard lock(layer.index->index_mutex());
        before = layer.index->main_generation();
        removed = drop(*layer.index);
        after = layer.index->main_generation();
    }
    layer.generation->publish(before, after);
    return removed;
}

}  // namespace

size_t drop_org_entity(OrgComponent& layer, const Id32& entity_id) {
    return expiry_drop_published(layer, [&](OrgScopedIndex& index) { return index.remove_entity(entity_id); });
}

size_t drop_org_audience(OrgComponent& layer, const OrgAudienceKey& audience) {
    return expiry_drop_published(layer, [&](OrgScopedIndex& index) { return index.remove_audience(audience); });
}

bool install_index_expiry(node::StartRegistry& registry, std::shared_ptr<node::GenerationWatch> watch,
                          std::shared_ptr<OrgScopedIndex> index) {
    return registry.install(node::StartSlot::IndexExpiry, [watch, index](const node::StartContext& ctx) {
        std::vector<rt::Task<void>> tasks;
        tasks.push_back(index_expiry_loop(ctx.shutdown, ctx.clock, watch, index));
        return tasks;
    });
}

}  // namespace qel::zere::org
