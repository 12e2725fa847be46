#include "zere/traversal/connect_direct.hpp"

#include <fmt/format.h>

#include <random>

#include "zere/connect/deadline.hpp"
#include "zere/connect/routed_handshake.hpp"
#include "zere/traversal/sends.hpp"

namespace qel::zere::traversal {

namespace {

using K = TraversalError::Kind;
using namespace std::chrono_literals;

inline void bump(node::Counter& c) noexcept { c.fetch_add(1, std::memory_order_relaxed); }

std::optional<SocketAddr> path_addr_of(const TraversalComponent& l, uint64_t peer) {
    return l.peers->peers->with(peer, [](const peers::PeerInfo& i) { return peers::path_addr(i.path); });
}

uint64_t pick(size_t n) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng);
}

// The routed fallback through `addr` that ends a strategy: relay_fallbacks on success.
rt::Task<Result<uint64_t, TraversalError>> fall_back_via(std::shared_ptr<TraversalComponent> layer, SocketAddr addr,
                                                         uint64_t peer, PublicKey key) {
    auto r = co_await handshake_routed_via(layer, addr, peer, key);
    if (r) bump(layer->traversal_stats->relay_fallbacks);
    co_return r;
}

}  // namespace

std::optional<uint64_t> select_rendezvous_coordinator(const TraversalComponent& l, uint64_t peer) {
    if (auto hop = l.routing_table->best_route(peer)) {
        if (auto r = l.peers->addr_index->get(*hop); r && *r != peer && *r != l.node_id && l.peers->peers->contains(*r))
            return *r;
    }
    std::vector<uint64_t> candidates;
    l.peers->peers->for_each([&](const uint64_t& k, const peers::PeerInfo& info) {
        if (k == peer || k == l.node_id) return;
        if (auto owner = l.peers->addr_index->get(peers::path_addr(info.path)); owner && *owner == k)
            candidates.push_back(k);
    });
    std::vector<uint64_t> capable;
    for (uint64_t c : candidates)
        if (l.adverts.relay_capable(c)) capable.push_back(c);
    if (!capable.empty()) return capable[pick(capable.size())];
    if (!candidates.empty()) return candidates[pick(candidates.size())];
    return std::nullopt;
}

rt::Task<Result<crypto::SessionKeys, node::NodeError>> routed_handshake_keys(std::shared_ptr<TraversalComponent> layer,
                                                                             SocketAddr first_hop, uint64_t peer,
                                                                             PublicKey key) {
    const uint64_t attempts = std::max<uint64_t>(layer->handshake_retries, 1);
    for (uint64_t attempt = 1;; ++attempt) {
        auto r = co_await connect::connect_via(layer->connect, first_hop, key, peer);
        if (r) co_return std::move(r->keys);
        if (attempt >= attempts) co_return std::unexpected(std::move(r.error()));
        co_await layer->clock->sleep(std::chrono::milliseconds(100 * attempt));
    }
}

rt::Task<Result<uint64_t, node::NodeError>> connect_routed(std::shared_ptr<TraversalComponent> layer, uint64_t peer,
                                                           PublicKey key) {
    auto hop = layer->routing_table->best_route(peer);
    if (!hop)
        co_return std::unexpected(
            node::NodeError::connection(fmt::format("connect_routed: no route to peer {:#x}", peer)));
    co_return co_await connect::connect_via_with_retries(layer->connect, *hop, key, peer);
}

rt::Task<Result<uint64_t, TraversalError>> handshake_direct_at(std::shared_ptr<TraversalComponent> layer,
                                                               SocketAddr addr, uint64_t peer, PublicKey key) {
    if (path_addr_of(*layer, peer) == addr) co_return peer;
    auto r = co_await connect::connect_via_with_retries(layer->connect, addr, key, peer);
    if (!r) co_return std::unexpected(TraversalError::transport(r.error().to_string()));
    {
        std::lock_guard stripe(layer->peers->install_stripes->stripe(peer));
        const bool direct_here = layer->peers->peers
                                     ->with(
                                         peer,
                                         [&](const peers::PeerInfo& i) {
            auto* d = std::get_if<peers::DirectPath>(&i.path);
            return d && d->addr == addr;
                                         })
            .value_or(false);
        if (direct_here) layer->peers->addr_index->insert_or_assign(addr, peer);
    }
    co_return peer;
}

rt::Task<Result<uint64_t, TraversalError>> handshake_routed_via(std::shared_ptr<TraversalComponent> layer,
                                                                SocketAddr addr, uint64_t peer, PublicKey key) {
    if (path_addr_of(*layer, peer) == addr) co_return peer;
    auto r = co_await connect::connect_via_with_retries(layer->connect, addr, key, peer);
    if (!r) co_return std::unexpected(TraversalError::transport(r.error().to_string()));
    co_return peer;
}

rt::Task<std::optional<SocketAddr>> punch_exchange(std::shared_ptr<TraversalComponent> layer, uint64_t peer,
                                                   uint64_t coordinator, SocketAddr coordinator_addr) {
    TraversalComponent& l = *layer;
    const SocketAddr own_addr = l.own_reflex_addr().value_or(l.local_addr());

    auto [ack_tx, ack_rx] = rt::oneshot::channel<PunchAck>();
    const uint64_t ack_token = l.take_request_id();
    l.pending_punch_acks.insert_or_assign(
        peer, PunchAckRegistration{ack_token, coordinator,
                                   std::make_shared<rt::oneshot::Sender<PunchAck>>(std::move(ack_tx))});
    auto own_ack = [ack_token](const PunchAckRegistration& r) { return r.token == ack_token; };
    auto failed = [&]() -> std::optional<SocketAddr> {
        (void)l.pending_punch_acks.erase_if_match(peer, own_ack);
        return std::nullopt;
    };

    if (!l.peers->peer_addrs->contains(coordinator)) co_return failed();

    auto [reply_tx, reply_rx] = rt::oneshot::channel<RendezvousReply>();
    const uint32_t nonce = l.take_punch_id();
    const uint64_t token = l.take_request_id();
    l.pending_rendezvous.insert_or_assign(
        peer, RendezvousRegistration{token, coordinator, nonce,
                                     std::make_shared<rt::oneshot::Sender<RendezvousReply>>(std::move(reply_tx))});
    auto own_request = [token](const RendezvousRegistration& r) { return r.token == token; };

    const auto request = encode(PunchRequest{peer, nonce, own_addr});
    // Named, not a temporary of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
    Bytes payload = Bytes::copy_from(std::span<const uint8_t>(request));
    auto sent = co_await send_subprotocol_to(l, coordinator_addr, kRendezvousSubprotocol, std::move(payload));
    if (!sent) {
        (void)l.pending_rendezvous.erase_if_match(peer, own_request);
        co_return failed();
    }

    const uint64_t reply_deadline =
        rt::NodeClock::deadline_after(l.clock->monotonic_ns(), l.settings.rendezvous_timeout);
    auto reply = co_await connect::until_deadline(l.clock, reply_deadline, reply_rx.recv());
    if (!reply) {
        (void)l.pending_rendezvous.erase_if_match(peer, own_request);
        bump(l.traversal_stats->punch_timeouts);
        co_return failed();
    }
    if (!*reply) co_return failed();  // a newer call replaced this one
    if (auto* rej = std::get_if<Rejected>(&**reply)) {
        (void)rej;
        bump(l.traversal_stats->punch_rejections);
        co_return failed();
    }
    const Introduced intro = std::get<Introduced>(**reply);
    bump(l.traversal_stats->punches_attempted);

    const uint64_t ack_deadline = rt::NodeClock::deadline_after(l.clock->monotonic_ns(), l.settings.rendezvous_timeout);
    auto ack = co_await connect::until_deadline(l.clock, ack_deadline, ack_rx.recv());
    if (!ack) {
        (void)l.pending_punch_acks.erase_if_match(peer, own_ack);
        bump(l.traversal_stats->punch_timeouts);
        co_return std::nullopt;
    }
    if (!*ack) co_return std::nullopt;
    co_return intro.peer_addr;
}

rt::Task<Result<uint64_t, TraversalError>> connect_direct(std::shared_ptr<TraversalComponent> layer, uint64_t peer,
                                                          PublicKey key, uint64_t coordinator) {
    TraversalComponent& l = *layer;
    switch (pair_strategy(l.own_nat_type(), l.peer_nat_type(peer))) {
        case PairStrategy::Direct: {
            auto reflex = l.peer_reflex_addr(peer);
            // A peer that advertised no address (one with a single session cannot classify its NAT, and
            // so advertises none) is reached the routed way when this node has a route to it.
            if (!reflex && !l.routing_table->best_route(peer))
                co_return std::unexpected(TraversalError::of(K::PeerNotReachable));
            if (reflex) {
                auto direct = co_await handshake_direct_at(layer, *reflex, peer, key);
                if (direct) co_return peer;
            }
            auto routed = co_await connect_routed(layer, peer, key);
            if (!routed) co_return std::unexpected(TraversalError::transport(routed.error().to_string()));
            bump(l.traversal_stats->relay_fallbacks);
            co_return peer;
        }
        case PairStrategy::Relay: {
            auto coord = l.peers->peer_addrs->get(coordinator);
            if (!coord) co_return std::unexpected(TraversalError::of(K::PeerNotReachable));
            co_return co_await fall_back_via(layer, *coord, peer, key);
        }
        case PairStrategy::Punch: {
            auto coord = l.peers->peer_addrs->get(coordinator);
            if (!coord) co_return std::unexpected(TraversalError::of(K::PeerNotReachable));
            auto punched = co_await punch_exchange(layer, peer, coordinator, *coord);
            if (punched) {
                auto direct = co_await handshake_direct_at(layer, *punched, peer, key);
                if (direct) {
                    bump(l.traversal_stats->punches_succeeded);
                    co_return peer;
                }
            }
            co_return co_await fall_back_via(layer, *coord, peer, key);
        }
    }
    co_return std::unexpected(TraversalError::of(K::Unsupported));
}

rt::Task<Result<uint64_t, TraversalError>> connect_direct_auto(std::shared_ptr<TraversalComponent> layer, uint64_t peer,
                                                               PublicKey key) {
    if (pair_strategy(layer->own_nat_type(), layer->peer_nat_type(peer)) == PairStrategy::Direct)
        co_return co_await connect_direct(layer, peer, key, 0);
    auto coordinator = select_rendezvous_coordinator(*layer, peer);
    if (!coordinator) {
        bump(layer->traversal_stats->rendezvous_no_relay);
        co_return std::unexpected(TraversalError::of(K::RendezvousNoRelay));
    }
    co_return co_await connect_direct(layer, peer, key, *coordinator);
}

}  // namespace qel::zere::traversal
