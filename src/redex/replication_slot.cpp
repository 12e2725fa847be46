#include "redex/replication_slot.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/invariant.hpp"
#include "crypto/blake2s.hpp"

namespace qel::redex {

ReplicationChannelId replication_channel_id(std::string_view name) noexcept {
    return crypto::keyed_blake2s_256(kReplicationChannelIdKey, crypto::as_bytes(name));
}

SyncBudget SyncBudget::from_fraction(float fraction, uint64_t now_monotonic_ns) noexcept {
    SyncBudget b;
    const double bytes = static_cast<double>(fraction) * 125'000'000.0;
    b.capacity = bytes;
    b.refill_per_sec = bytes;
    b.tokens = bytes;
    b.borrowed = 0;
    b.last_refill_ns = now_monotonic_ns;
    b.last_class1_ns = now_monotonic_ns;
    return b;
}

const char* to_string(ReplicationPlacement placement) noexcept {
    switch (placement) {
        case ReplicationPlacement::Unplaced: return "unplaced";
        case ReplicationPlacement::Member: return "member";
        case ReplicationPlacement::Outside: return "outside";
    }
    return "?";
}

ReplicationPlacement placement_of(const ReplicationConfig& config, uint64_t self) noexcept {
    if (config.placement.kind != PlacementStrategy::Kind::Pinned) return ReplicationPlacement::Unplaced;
    const auto& nodes = config.placement.pinned;
    return std::find(nodes.begin(), nodes.end(), self) != nodes.end() ? ReplicationPlacement::Member
                                                                      : ReplicationPlacement::Outside;
}

void ReplicationRuntimeHandle::offer_stop() const {
    if (responses) (void)responses->try_send(ReplicationShutdown{});
}

zere::node::Slot<ReplicationRouteStep>& replication_route_step() {
    static zere::node::Slot<ReplicationRouteStep> slot;
    return slot;
}

zere::node::Slot<ReplicationRuntimeStarter>& replication_runtime_starter() {
    static zere::node::Slot<ReplicationRuntimeStarter> slot;
    return slot;
}

namespace {

// Takes from both queues and drops everything until a stop command or a closed queue.
rt::Task<void> drain_queues(ReplicationQueueReceiver primary, ReplicationQueueReceiver responses) {
    namespace asio = boost::asio;
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
        // Whichever queue yields first; the other receive is cancelled and keeps its value queued.
        auto [order, e1, v1, e2, v2] =
            co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, primary.recv(), asio::deferred),
                                                             asio::co_spawn(ex, responses.recv(), asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)order;
        // A receive cancelled because the other finished first carries an exception and no value.
        const bool first_done = !e1, second_done = !e2;
        if (!first_done && !second_done) co_return;                  // the task itself was cancelled
        if ((first_done && !v1) || (second_done && !v2)) co_return;  // a queue closed
        if ((first_done && std::holds_alternative<ReplicationShutdown>(*v1)) ||
            (second_done && std::holds_alternative<ReplicationShutdown>(*v2)))
            co_return;
    }
}

}  // namespace

ReplicationRuntimeHandle start_inert_runtime(ReplicationStart start) {
    ReplicationRuntimeHandle h;
    h.channel = start.name.to_string();
    h.channel_id = start.channel_id;
    h.config = std::move(start.config);
    h.members = std::move(start.members);
    h.metrics = std::move(start.metrics);
    h.primary = std::move(start.primary_tx);
    h.responses = std::move(start.responses_tx);
    if (!start.primary_rx || !start.responses_rx) QEL_BUG("redex: replication runtime started without its queues");
    h.task = rt::spawn(start.runtime, drain_queues(std::move(*start.primary_rx), std::move(*start.responses_rx)));
    return h;
}

void ReplicationRouter::handle(const zere::node::InboundEvent& event) {
    counters_.received.fetch_add(1, std::memory_order_relaxed);
    auto step = replication_route_step().get();
    if (!step) {
        counters_.undecoded.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (!step->route(event, *runtimes_, scratch_)) counters_.undelivered.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<ReplicationMetrics> ReplicationWiring::metrics_for(const std::string& channel) const {
    if (auto found = metrics->get(channel)) return *found;
    auto fresh = std::make_shared<ReplicationMetrics>();
    auto mine = fresh;
    const bool inserted = metrics->update_or_insert(
        channel, [&] { return fresh; },
        [&](std::shared_ptr<ReplicationMetrics>& v) {
        const bool made = v == fresh;
        mine = v;
        return made;
        });
    if (!inserted) return mine;
    if (metrics->size() <= kMaxMetricsLabels) return mine;
    metrics->erase_if_match(channel, [&](const std::shared_ptr<ReplicationMetrics>& v) { return v == fresh; });
    const std::string overflow(kOverflowLabel);
    return metrics->update_or_insert(
        overflow, [] { return std::make_shared<ReplicationMetrics>(); },
        [](std::shared_ptr<ReplicationMetrics>& v) { return v; });
}

}  // namespace qel::redex
