#include "zere/connect/routed_handshake.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "crypto/noise.hpp"
#include "zere/connect/deadline.hpp"
#include "zere/node/node.hpp"
#include "zere/wire/protocol.hpp"
#include "zere/wire/subprotocol.hpp"

namespace qel::zere::connect {

namespace {

std::array<uint8_t, 8> le64(uint64_t v) noexcept {
    std::array<uint8_t, 8> b{};
    for (size_t i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
}

uint64_t read_le64(std::span<const uint8_t> b) noexcept {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v |= uint64_t{b[i]} << (8 * i);
    return v;
}

uint64_t attempts_of(uint64_t retries) { return retries == 0 ? 1 : retries; }

// Message 1 of the routed handshake starts with the initiator's ephemeral public key.
constexpr size_t kEphemeralLen = 32;

rt::Task<void> send_answer(std::shared_ptr<Transport> transport, Bytes frame, SocketAddr to,
                           DetachedBudget::Permit permit) {
    (void)permit;
    (void)co_await send_datagram_with_timeout(std::move(transport), std::move(frame), to);
}

}  // namespace

peers::PeerPath routed_path(const peers::AddrIndex& addr_index, uint64_t peer, uint8_t hops, const SocketAddr& addr) {
    const auto owner = addr_index.get(addr);
    const bool owned_by_other = owner && *owner != peer;
    if (hops == 0 && !owned_by_other) return peers::DirectPath{addr};
    peers::RelayedPath relayed;
    if (owned_by_other) relayed.relay_node = *owner;
    relayed.via_addr = addr;
    return relayed;
}

// g++ 12 inlines Asio's recycling frame allocator into this coroutine and then mistakes its matched
// aligned_alloc/free pair for a mismatch; the warning is a known false positive of that compiler.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
rt::Task<Result<relay::RoutedAnswer, NodeError>> connect_via(ConnectContext ctx, SocketAddr first_hop,
                                                              std::array<uint8_t, 32> peer_key, uint64_t peer) {
    const auto prologue = crypto::mesh_handshake_prologue(ctx.node_id, peer);
    auto hs = crypto::build_noise_initiator(ctx.psk->bytes, peer_key, prologue);
    if (!hs) co_return std::unexpected(NodeError::fatal("handshake init failed: " + hs.error().to_string()));
    const auto own = le64(ctx.node_id);
    auto msg1 = hs->write_message(own);
    if (!msg1) co_return std::unexpected(NodeError::connection("write_message failed: " + msg1.error().to_string()));

    relay::PendingRouted& pending = *ctx.install.peers->pending_routed;
    const uint64_t key = relay::PendingRouted::key_of(peer);
    auto reg = pending.try_register(key, std::make_shared<crypto::HandshakeState>(std::move(*hs)));
    if (!reg)
        co_return std::unexpected(
            NodeError::connection(fmt::format("connect_via: handshake already in flight for peer {:#x}", peer)));

    const Bytes frame = relay::routed_frame(relay::RouteHeader::fresh(ctx.node_id, peer), handshake_datagram(*msg1).span());
    auto sent = co_await ctx.transport->send_to(frame, first_hop);
    if (!sent) {
        pending.remove(key, reg->token);
        co_return std::unexpected(NodeError::connection("send failed: " + sent.error().to_string()));
    }

    const uint64_t deadline = rt::NodeClock::deadline_after(ctx.clock->monotonic_ns(), ctx.handshake_timeout);
    auto reply = co_await until_deadline(ctx.clock, deadline, reg->reply.recv());
    if (!reply) {
        pending.remove(key, reg->token);
        co_return std::unexpected(NodeError::connection("handshake timeout"));
    }
    if (!*reply) {
        pending.remove(key, reg->token);
        co_return std::unexpected(NodeError::connection("handshake channel dropped"));
    }
    relay::RoutedReply answer = std::move(**reply);
    if (!answer) {
        pending.remove(key, reg->token);
        co_return std::unexpected(NodeError::fatal("handshake failed: " + answer.error()));
    }
    co_return std::move(*answer);
}
#pragma GCC diagnostic pop

rt::Task<Result<uint64_t, NodeError>> connect_via_with_retries(ConnectContext ctx, SocketAddr first_hop,
                                                               std::array<uint8_t, 32> peer_key, uint64_t peer) {
    const uint64_t attempts = attempts_of(ctx.handshake_retries);
    std::optional<NodeError> last;
    for (uint64_t attempt = 1; attempt <= attempts; ++attempt) {
        auto answer = co_await connect_via(ctx, first_hop, peer_key, peer);
        if (answer) {
            // An answer that took no hop came from the peer itself, at the address it answered from.
            const SocketAddr& addr = answer->hops == 0 ? answer->source : first_hop;
            const auto path = routed_path(*ctx.install.peers->addr_index, peer, answer->hops, addr);
            (void)peers::install_peer_session(ctx.install, peer, path, answer->keys);
            co_return peer;
        }
        last = std::move(answer.error());
        if (attempt < attempts)
            co_await ctx.clock->sleep(std::chrono::milliseconds(100) * static_cast<int64_t>(attempt));
    }
    co_return std::unexpected(std::move(*last));
}

rt::Task<Result<relay::RoutedAnswer, NodeError>> connect_via(const node::ZereNode& node, SocketAddr first_hop,
                                                              std::array<uint8_t, 32> peer_key, uint64_t peer) {
    return connect_via(ConnectContext::from_node(node), first_hop, peer_key, peer);
}

rt::Task<Result<uint64_t, NodeError>> connect_via_with_retries(const node::ZereNode& node, SocketAddr first_hop,
                                                               std::array<uint8_t, 32> peer_key, uint64_t peer) {
    return connect_via_with_retries(ConnectContext::from_node(node), first_hop, peer_key, peer);
}

bool complete_routed_handshake(relay::PendingRouted& pending, uint32_t route_source, std::span<const uint8_t> message,
                               uint8_t hops, const SocketAddr& source) {
    auto entry = pending.take(route_source);
    if (!entry) return false;
    relay::RoutedReply reply = std::unexpected(std::string("handshake state missing"));
    if (entry->state) {
        auto read = entry->state->read_message(message);
        if (!read) {
            reply = std::unexpected(read.error().to_string());
        } else {
            auto keys = std::move(*entry->state).into_session_keys();
            if (!keys)
                reply = std::unexpected(keys.error().to_string());
            else
                reply = relay::RoutedAnswer{std::move(*keys), hops, source};
        }
    }
    // A waiter that gave up has closed its end; the answer is dropped then.
    if (entry->reply) (void)entry->reply->send(std::move(reply));
    return true;
}

RoutedAnswerOutcome answer_routed_handshake(const ConnectContext& ctx, const rt::RuntimeHandle& runtime,
                                            const PartitionSet* suppressed, const relay::RouteHeader& header,
                                            std::span<const uint8_t> message, const SocketAddr& source) {
    if (suppressed && suppressed->contains(source)) return RoutedAnswerOutcome::Suppressed;
    // The answer's place among the answers in flight is taken first: at the cap nothing is computed.
    auto permit = ctx.transport->detached_budget().try_acquire(DetachedKind::RoutedAnswer);
    if (!permit) return RoutedAnswerOutcome::Refused;
    const auto prologue = crypto::mesh_handshake_prologue(header.source, ctx.node_id);
    auto hs = crypto::build_noise_responder(ctx.psk->bytes, ctx.static_keypair->private_key(), prologue);
    if (!hs) return RoutedAnswerOutcome::Refused;
    auto payload = hs->read_message(message);
    if (!payload) return RoutedAnswerOutcome::Refused;
    // The payload names the initiator; its low 32 bits must be the route header's source.
    if (payload->size() < 8) return RoutedAnswerOutcome::Refused;
    const uint64_t initiator = read_le64(*payload);
    if (relay::route_source_of(initiator) != header.source) return RoutedAnswerOutcome::Refused;
    if (initiator == ctx.node_id) return RoutedAnswerOutcome::Refused;

    std::array<uint8_t, kEphemeralLen> ephemeral{};
    std::copy_n(message.begin(), kEphemeralLen, ephemeral.begin());
    // The same message 1 again (a copy that took another road, or a replay): the session it made stays.
    const auto seen = ctx.install.peers->peers->with(
        initiator, [&](const peers::PeerInfo& p) { return p.handshake_ephemeral == ephemeral; });
    if (seen && *seen) return RoutedAnswerOutcome::Duplicate;

    auto msg2 = hs->write_message({});
    if (!msg2) return RoutedAnswerOutcome::Refused;
    auto keys = std::move(*hs).into_session_keys();
    if (!keys) return RoutedAnswerOutcome::Refused;

    const auto path = routed_path(*ctx.install.peers->addr_index, initiator, header.hops, source);
    const auto outcome = peers::install_peer_session(ctx.install, initiator, path, *keys);
    ctx.install.peers->peers->with_mut(initiator, [&](peers::PeerInfo& p) {
        if (p.session_id() == outcome.session_id) p.handshake_ephemeral = ephemeral;
    });

    relay::RouteHeader back = relay::RouteHeader::fresh(ctx.node_id, initiator);
    Bytes frame = relay::routed_frame(back, handshake_datagram(*msg2).span());
    rt::spawn(runtime, send_answer(ctx.transport, std::move(frame), source, std::move(*permit))).detach();
    return RoutedAnswerOutcome::Answered;
}

}  // namespace qel::zere::connect
