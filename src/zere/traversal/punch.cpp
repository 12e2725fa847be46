#include "zere/traversal/punch.hpp"

#include <algorithm>

#include "zere/connect/deadline.hpp"
#include "zere/traversal/sends.hpp"

namespace qel::zere::traversal {

namespace {

using namespace std::chrono_literals;

rt::Task<void> punch_sender(std::shared_ptr<rt::NodeClock> clock, std::shared_ptr<Transport> transport,
                            node::NodeShutdown shutdown, SocketAddr to, Bytes datagram, Nanos delay, Nanos timeout) {
    const uint64_t start = clock->monotonic_ns();
    auto at = [&](Nanos t) { return rt::NodeClock::deadline_after(start, t); };
    for (Nanos t : {delay, delay + 100ms, delay + 250ms}) {
        if (!co_await shutdown.sleep_until(*clock, at(t))) co_return;
        (void)co_await transport->send_to(datagram, to);
    }
    // Repeats every 250 ms while less than the time-out has passed since the start.
    uint64_t tick = clock->monotonic_ns();
    for (;;) {
        if (clock->monotonic_ns() - start >= static_cast<uint64_t>(timeout.count())) co_return;
        tick = rt::NodeClock::deadline_after(tick, 250ms);
        if (!co_await shutdown.sleep_until(*clock, tick)) co_return;
        (void)co_await transport->send_to(datagram, to);
    }
}

rt::Task<void> punch_waiter(std::shared_ptr<TraversalComponent> layer, rt::oneshot::Receiver<PunchDatagram> signal,
                            SocketAddr punched, uint64_t peer, uint64_t coordinator,
                            std::shared_ptr<PunchPermit> permit) {
    const uint64_t deadline =
        rt::NodeClock::deadline_after(layer->clock->monotonic_ns(), layer->settings.punch_timeout);
    auto got = co_await connect::until_deadline(layer->clock, deadline, signal.recv());
    if (!got) {
        (void)layer->pending_punches.erase(punched);
    } else if (*got) {
        layer->counters.punches_completed.fetch_add(1, std::memory_order_relaxed);
        spawn_rendezvous_send(layer, coordinator, PunchAck{layer->node_id, peer, 0});
    }
    permit.reset();
}

}  // namespace

Nanos punch_delay(uint64_t fire_at_ms, uint64_t now_wall_ns, Nanos punch_timeout) noexcept {
    const uint64_t now_ms = now_wall_ns / 1'000'000ULL;
    const uint64_t ms = fire_at_ms > now_ms ? fire_at_ms - now_ms : 0;
    const uint64_t cap_ms =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(punch_timeout).count());
    if (ms >= cap_ms) return punch_timeout;
    return std::chrono::milliseconds(ms);
}

void punch_task(const std::shared_ptr<TraversalComponent>& layer, uint64_t coordinator, const PunchIntroduce& intro,
                std::shared_ptr<PunchPermit> permit) {
    auto link = layer->peer_link(coordinator);
    if (!link || !link->session) return;
    if (layer->suppressed(link->addr) || layer->suppressed(intro.peer_addr)) return;

    auto [tx, rx] = rt::oneshot::channel<PunchDatagram>();
    layer->pending_punches.insert_or_assign(
        intro.peer_addr, PendingPunch{intro.peer, std::make_shared<rt::oneshot::Sender<PunchDatagram>>(std::move(tx))});
    const Nanos delay = punch_delay(intro.fire_at_ms, layer->clock->wall_ns(), layer->settings.punch_timeout);
    const auto bytes = encode_punch_datagram(layer->node_id);
    layer->counters.punches_started.fetch_add(1, std::memory_order_relaxed);

    rt::spawn(layer->runtime,
              punch_sender(layer->clock, layer->transport, layer->shutdown, intro.peer_addr,
                           Bytes::copy_from(std::span<const uint8_t>(bytes)), delay, layer->settings.punch_timeout))
        .detach();
    rt::spawn(layer->runtime,
              punch_waiter(layer, std::move(rx), intro.peer_addr, intro.peer, coordinator, std::move(permit)))
        .detach();
}

void PunchDatagramHandler::handle(const Datagram& d) {
    auto layer = layer_.lock();
    if (!layer) return;
    auto punch = parse_punch_datagram(d.data.span());
    if (!punch) return;
    auto entry = layer->pending_punches.erase_if_match(
        d.source, [&](const PendingPunch& p) { return p.expected_node == punch->node_id; });
    if (!entry || !entry->signal) return;
    (void)entry->signal->send(*punch);
}

}  // namespace qel::zere::traversal
