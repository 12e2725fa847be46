#include "zere/node/pending_handshakes.hpp"

#include <utility>

namespace qel::zere::connect {

PendingHandshakes::Waiter PendingHandshakes::register_waiter(const SocketAddr& addr) {
    auto [tx, rx] = rt::oneshot::channel<Bytes>();
    Entry fresh{next_token_.fetch_add(1, std::memory_order_relaxed),
                std::make_shared<rt::oneshot::Sender<Bytes>>(std::move(tx))};
    const uint64_t token = fresh.token;
    // The replaced sender is released after the shard lock, which wakes its waiter with a closed channel.
    Entry replaced;
    entries_.update_or_insert(
        addr, [] { return Entry{}; }, [&](Entry& e) { replaced = std::exchange(e, std::move(fresh)); });
    replaced.sender.reset();
    return Waiter{token, std::move(rx)};
}

bool PendingHandshakes::take_pending_handshake(const SocketAddr& source, Bytes payload) {
    auto taken = entries_.erase(source);
    if (!taken) return false;
    if (taken->sender) (void)taken->sender->send(std::move(payload));
    return true;
}

bool PendingHandshakes::remove(const SocketAddr& addr, uint64_t token) {
    return entries_.erase_if_match(addr, [token](const Entry& e) { return e.token == token; }).has_value();
}

}  // namespace qel::zere::connect
