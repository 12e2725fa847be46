#include "zere/traversal/rendezvous.hpp"

#include "base/saturating.hpp"

#include "zere/traversal/punch.hpp"
#include "zere/traversal/sends.hpp"

namespace qel::zere::traversal {

namespace {

inline void bump(node::Counter& c) noexcept { c.fetch_add(1, std::memory_order_relaxed); }

void on_request(const std::shared_ptr<TraversalComponent>& layer, uint64_t requester, const PunchRequest& req) {
    TraversalComponent& l = *layer;
    auto from = l.peer_link(requester);
    if (!from) return;  // no session: no answer is possible
    auto reject = [&](uint8_t reason) {
        if (l.suppressed(from->addr)) return;
        bump(l.counters.rejections_sent);
        spawn_rendezvous_send(layer, requester, PunchReject{req.target, req.nonce, reason});
    };
    const auto& s = l.settings;
    if (!l.rendezvous->request_limiter.allow(requester, s.max_requests, l.clock->monotonic_ns(),
                                             static_cast<uint64_t>(s.rendezvous_window.count())))
        return reject(kReasonRateLimited);
    auto target_reflex = l.peer_reflex_addr(req.target);
    if (!target_reflex) return reject(kReasonUnknownTargetReflex);
    if (!same_host(req.requester_addr, from->addr)) return reject(kReasonReflexMismatch);
    const uint64_t fire_at_ms = saturating_add(
        l.clock->wall_ns() / 1'000'000ULL,
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(s.punch_lead).count()));
    auto target = l.peer_link(req.target);
    if (!target) return reject(kReasonNoSessionWithTarget);
    if (l.suppressed(from->addr) || l.suppressed(target->addr)) return;
    bump(l.counters.introductions_sent);
    spawn_rendezvous_send(layer, requester, PunchIntroduce{req.target, *target_reflex, fire_at_ms});
    spawn_rendezvous_send(layer, req.target, PunchIntroduce{requester, req.requester_addr, fire_at_ms});
}

void on_introduce(const std::shared_ptr<TraversalComponent>& layer, uint64_t coordinator, const PunchIntroduce& intro) {
    TraversalComponent& l = *layer;
    // Requester: the introduction it asked this coordinator for.
    if (auto mine = l.pending_rendezvous.erase_if_match(
            intro.peer, [&](const RendezvousRegistration& r) { return r.coordinator == coordinator; })) {
        if (mine->reply) (void)mine->reply->send(Introduced{intro.peer_addr, intro.fire_at_ms});
        punch_task(layer, coordinator, intro, nullptr);
        return;
    }
    // A request of its own to this peer runs through another coordinator.
    if (l.pending_rendezvous.contains(intro.peer)) return bump(l.counters.introductions_dropped);
    // Target: admission.
    if (auto advertised = l.peer_reflex_addr(intro.peer); advertised && !same_host(*advertised, intro.peer_addr))
        return bump(l.counters.introductions_dropped);
    const auto& s = l.settings;
    if (!l.rendezvous->introduction_limiter.allow(coordinator, s.max_introductions, l.clock->monotonic_ns(),
                                                  static_cast<uint64_t>(s.rendezvous_window.count())))
        return bump(l.counters.introductions_dropped);
    std::shared_ptr<PunchPermit> permit;
    if (s.punch_max_concurrent != 0) {
        permit = l.rendezvous->try_permit(s.punch_max_concurrent);
        if (!permit) return bump(l.counters.introductions_dropped);
    }
    punch_task(layer, coordinator, intro, std::move(permit));
}

void on_ack(const std::shared_ptr<TraversalComponent>& layer, uint64_t sender, const PunchAck& ack) {
    TraversalComponent& l = *layer;
    if (ack.to != l.node_id) {
        auto dest = l.peer_link(ack.to);
        if (ack.from != sender || !dest || l.suppressed(dest->addr)) return bump(l.counters.acks_dropped);
        bump(l.counters.acks_relayed);
        spawn_rendezvous_send(layer, ack.to, ack);
        return;
    }
    auto mine = l.pending_punch_acks.erase_if_match(
        ack.from, [&](const PunchAckRegistration& r) { return r.coordinator == sender; });
    if (!mine) return bump(l.counters.acks_dropped);
    if (mine->completion) (void)mine->completion->send(ack);
}

void on_reject(const std::shared_ptr<TraversalComponent>& layer, uint64_t sender, const PunchReject& rej) {
    auto mine = layer->pending_rendezvous.erase_if_match(
        rej.target, [&](const RendezvousRegistration& r) { return r.coordinator == sender && r.nonce == rej.nonce; });
    if (mine && mine->reply) (void)mine->reply->send(Rejected{rej.reason});
}

}  // namespace

void handle_rendezvous(const std::shared_ptr<TraversalComponent>& layer, uint64_t sender,
                       std::span<const uint8_t> event) {
    auto message = decode(event);
    if (!message) return bump(layer->counters.malformed);
    std::visit(
        [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, PunchRequest>)
            on_request(layer, sender, m);
        else if constexpr (std::is_same_v<M, PunchIntroduce>)
            on_introduce(layer, sender, m);
        else if constexpr (std::is_same_v<M, PunchAck>)
            on_ack(layer, sender, m);
        else
            on_reject(layer, sender, m);
        },
        *message);
}

void RendezvousHandler::handle(const node::InboundEvent& event) {
    if (auto layer = layer_.lock()) handle_rendezvous(layer, event.from_node, event.bytes);
}

}  // namespace qel::zere::traversal
