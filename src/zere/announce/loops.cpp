#include "zere/announce/loops.hpp"

#include <array>

#include "base/le_bytes.hpp"
#include "base/xxh3.hpp"
#include "zere/announce/attempt.hpp"
#include "zere/announce/delivery.hpp"
#include "zere/announce/refresh.hpp"
#include "zere/peers/session_trace.hpp"
#include "zere/traversal/classify.hpp"

namespace qel::zere::announce {

Duration reannounce_ttl(std::optional<Duration> base_interval, Duration min_interval) {
    if (!base_interval || base_interval->is_max()) return kDefaultAnnounceTtl;
    const Duration m = std::max(*base_interval, min_interval);
    Duration t;
    if (m.secs > UINT64_MAX / 2) return Duration::max();
    const uint64_t nanos = uint64_t(m.nanos) * 2;
    t.secs = m.secs * 2 + nanos / 1'000'000'000ULL;
    if (t.secs < m.secs * 2) return Duration::max();
    t.nanos = static_cast<uint32_t>(nanos % 1'000'000'000ULL);
    if (t <= Duration::from_secs(1)) return Duration::from_secs(1);
    return t;
}

uint64_t reannounce_offset_ns(uint64_t node_id, uint64_t period_ns, uint64_t floor_ns) noexcept {
    if (floor_ns >= period_ns) return period_ns;
    std::array<uint8_t, 8> id{};
    le::put64(id.data(), node_id);
    // Node ids are hashes already; hashing once more keeps ids that differ in a few bits apart too.
    const uint64_t draw = xxh3_64(std::span<const uint8_t>(id), kReannounceOffsetSeed);
    return floor_ns + draw % (period_ns - floor_ns + 1);
}

namespace {

rt::Task<bool> sleep_for(const AnnounceComponent& c, std::chrono::nanoseconds d) {
    const uint64_t deadline = rt::NodeClock::deadline_after(c.clock->monotonic_ns(), d);
    const bool slept = co_await c.shutdown.sleep_until(*c.clock, deadline);
    co_return slept;
}

}  // namespace

rt::Task<void> greet_peer(std::shared_ptr<AnnounceComponent> c, uint64_t peer) {
    peers::session_trace("greet peer={:x}", peer);
    if (c->local->load(std::memory_order_acquire)) {
        // The stored announcement, if it can still be sent as it is; one that no longer lists what
        // the node serves waits for the re-announce that the change set off.
        auto refreshed = co_await refresh_local_announcement(c, c->clock->wall_secs());
        if (!refreshed) co_return;
        auto shared = std::make_shared<const RefreshedAnnouncement>(std::move(*refreshed));
        co_await send_announcement_to_peer(c->send, shared, peer);
        co_return;
    }
    // A node that has announced nothing announces its base set now: a peer reads channel frames only
    // from a node whose announcement it holds, so without it no call between the two would be read.
    if (!c->settings.greet_unannounced) co_return;
    // It starts no pacing interval: the node's own first announcement goes out at once after it.
    AnnounceRequest request{kDefaultAnnounceTtl, std::nullopt, true, false};
    (void)co_await announce_with_retry(std::move(c), std::move(request));
}

rt::Task<Result<void, AdapterError>> introduce_to_peer(std::shared_ptr<AnnounceComponent> c, uint64_t peer) {
    if (auto refreshed = co_await refresh_local_announcement(c, c->clock->wall_secs())) {
        auto shared = std::make_shared<const RefreshedAnnouncement>(std::move(*refreshed));
        co_await send_announcement_to_peer(c->send, shared, peer);
        co_return Result<void, AdapterError>{};
    }
    auto announced = co_await announce_capabilities_now(std::move(c));
    if (!announced) co_return std::unexpected(std::move(announced.error()));
    co_return Result<void, AdapterError>{};
}

rt::Task<void> reannounce_loop(std::shared_ptr<AnnounceComponent> c, rt::watch::Receiver<uint64_t> trigger) {
    const node::NodeShutdown shutdown = c->shutdown;
    if (c->settings.settle_delay.is_max()) {
        // Disabled: only wait for the end of the node.
        auto notified = shutdown.notify()->notified();
        if (!shutdown.is_set()) co_await notified.wait();
        co_return;
    }
    const Duration base = c->settings.ttl_base_interval;
    const Duration ttl =
        reannounce_ttl(base.is_max() ? std::nullopt : std::optional<Duration>(base), c->settings.min_announce_interval);
    for (;;) {
        if (shutdown.is_set()) co_return;
        auto changed = trigger.changed();
        auto woke = co_await shutdown.race(std::move(changed));
        if (!woke || !*woke) co_return;  // shutdown, or the trigger's sender is gone
        std::optional<std::weak_ptr<node::ReannounceTarget>> handle = c->self_handle->get();
        while (!handle) {
            const bool polled = co_await sleep_for(*c, kSelfHandlePoll);
            if (!polled) co_return;
            handle = c->self_handle->get();
        }
        // The loop reaches the node only through this handle; it does not keep the node alive.
        if (handle->expired()) co_return;
        const bool settled = co_await sleep_for(*c, c->settings.settle_delay.to_chrono());
        if (!settled) co_return;
        (void)trigger.borrow_and_update();  // changes up to now are part of this announcement
        auto result = co_await announce_with_ttl(c, ttl);
        (void)result;
        if (c->trigger_pingwave) c->trigger_pingwave(0);
    }
}

rt::Task<void> nat_classification_loop(std::shared_ptr<AnnounceComponent> c,
                                       std::weak_ptr<traversal::TraversalComponent> traversal) {
    const node::NodeShutdown shutdown = c->shutdown;
    const auto period = node::effective_period_ns(c->settings.nat_interval);
    if (!period) co_return;
    // The first pass comes at this node's own offset within the period, so the nodes of a fleet that
    // started together re-announce spread over the period rather than all at once; each later pass a
    // period after the one before began. Counted from the pass's start, not from the loop's return to
    // its wait: a pass that waits (for the announce lock, for a classification on the network, for
    // its turn on a busy runtime) would otherwise push every later pass back by as long.
    uint64_t deadline = rt::NodeClock::deadline_after(
        c->clock->monotonic_ns(), std::chrono::nanoseconds(reannounce_offset_ns(
                                      c->node_id, *period, c->settings.min_announce_interval.as_nanos_saturating())));
    for (;;) {
        const bool slept = co_await shutdown.sleep_until(*c->clock, deadline);
        if (!slept || shutdown.is_set()) co_return;
        deadline = rt::NodeClock::deadline_after(c->clock->monotonic_ns(), std::chrono::nanoseconds(*period));
        auto handle = c->self_handle->get();
        if (!handle) continue;  // not started through its shared handle: nothing to do
        if (handle->expired()) co_return;
        if (auto layer = traversal.lock(); layer && !layer->reflex_override_active->load(std::memory_order_acquire)) {
            co_await traversal::reclassify_nat(std::move(layer));
        }
        auto result = co_await announce_with_ttl(c, kDefaultAnnounceTtl);
        (void)result;
    }
}

}  // namespace qel::zere::announce
