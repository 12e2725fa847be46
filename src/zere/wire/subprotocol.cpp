#include "zere/wire/subprotocol.hpp"

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/invariant.hpp"
#include "zere/wire/outbound.hpp"

namespace qel::zere {

void PartitionSet::insert(const SocketAddr& a) {
    std::lock_guard lock(mu_);
    addrs_.insert(a);
    count_.store(addrs_.size(), std::memory_order_release);
}

void PartitionSet::erase(const SocketAddr& a) {
    std::lock_guard lock(mu_);
    addrs_.erase(a);
    count_.store(addrs_.size(), std::memory_order_release);
}

bool PartitionSet::contains(const SocketAddr& a) const {
    if (count_.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard lock(mu_);
    return addrs_.contains(a);
}

rt::Task<Result<void, TextError>> send_subprotocol(const PeerTable& peers, const PartitionSet& partitioned,
                                                   std::shared_ptr<Transport> transport, uint64_t node_id,
                                                   uint16_t subprotocol_id, Bytes message) {
    auto peer = peers.get(node_id);
    if (!peer) co_return text_error("unknown peer");
    const SocketAddr addr = peer->addr;
    std::shared_ptr<Session> session = peer->session;
    if (partitioned.contains(addr)) co_return Result<void, TextError>{};
    // One message is one packet: a longer one would be refused by every receiver, so it is refused
    // here instead of being sent and reported as sent.
    if (message.size() > kMaxSubprotocolMessage)
        co_return text_error(fmt::format("subprotocol message of {} bytes exceeds the largest of {} bytes",
                                         message.size(), kMaxSubprotocolMessage));

    Bytes packet;
    {
        PooledBuilder builder = session->pool().acquire();
        auto stream = session->streams().get_or_create_default(subprotocol_id);
        stream->touch(qel::wall_ns());
        const uint64_t seq = stream->tx_seq.fetch_add(1, std::memory_order_acq_rel);
        const Bytes events[1] = {std::move(message)};
        if (!builder.on_loan()) QEL_BUG("BUG: PooledBuilder used after drop");
        auto built = builder->build_subprotocol(subprotocol_id, seq, events, 0, subprotocol_id);
        if (!built) co_return text_error(built.error().to_string());
        packet = std::move(*built);
    }  // the builder goes back before the wait

    // Named, not a temporary of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
    Bytes datagram = relay::outbound(*session, std::move(packet));
    auto sent = co_await send_datagram_with_timeout(std::move(transport), std::move(datagram), addr);
    if (!sent) co_return std::unexpected(sent.error());
    session->set_last_send_ns(qel::wall_ns());
    co_return Result<void, TextError>{};
}

StreamCreditGuard::~StreamCreditGuard() {
    if (!armed_ || !session_) return;
    auto stream = session_->streams().get(stream_id_);
    if (!stream || stream->ordinal != ordinal_) return;
    stream->release_credit(bytes_);
}

}  // namespace qel::zere
