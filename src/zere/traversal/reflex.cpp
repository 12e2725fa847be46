#include "zere/traversal/reflex.hpp"

#include "zere/connect/deadline.hpp"
#include "zere/traversal/sends.hpp"

namespace qel::zere::traversal {

rt::Task<Result<SocketAddr, TraversalError>> probe_reflex(std::shared_ptr<TraversalComponent> layer, uint64_t peer) {
    using K = TraversalError::Kind;
    auto addr = layer->peers->peer_addrs->get(peer);
    if (!addr) co_return std::unexpected(TraversalError::of(K::PeerNotReachable));

    auto [tx, rx] = rt::oneshot::channel<SocketAddr>();
    const uint64_t id = layer->take_request_id();
    // A probe still waiting on this peer loses its handle here and fails at once.
    layer->pending_reflex_probes->insert_or_assign(
        peer, PendingReflexProbe{id, std::make_shared<rt::oneshot::Sender<SocketAddr>>(std::move(tx))});
    auto own = [id](const PendingReflexProbe& p) { return p.word == id; };

    // Named, not a temporary of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
    Bytes empty;
    auto sent = co_await send_subprotocol_to(*layer, *addr, kReflexSubprotocol, std::move(empty));
    if (!sent) {
        (void)layer->pending_reflex_probes->erase_if_match(peer, own);
        co_return std::unexpected(TraversalError::transport(sent.error().to_string()));
    }

    const uint64_t deadline =
        rt::NodeClock::deadline_after(layer->clock->monotonic_ns(), layer->settings.reflex_probe_timeout);
    auto got = co_await connect::until_deadline(layer->clock, deadline, rx.recv());
    if (!got) {
        (void)layer->pending_reflex_probes->erase_if_match(peer, own);
        co_return std::unexpected(TraversalError::of(K::ReflexTimeout));
    }
    if (!*got) co_return std::unexpected(TraversalError::of(K::ReflexTimeout));  // replaced or dropped
    co_return **got;
}

}  // namespace qel::zere::traversal
