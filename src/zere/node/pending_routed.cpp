#include "zere/node/pending_routed.hpp"

#include <utility>

namespace qel::zere::relay {

std::optional<PendingRouted::Registration> PendingRouted::try_register(uint64_t key,
                                                                       std::shared_ptr<crypto::HandshakeState> state,
                                                                       bool yields) {
    auto [tx, rx] = rt::oneshot::channel<RoutedReply>();
    Entry fresh{next_token_.fetch_add(1, std::memory_order_relaxed), std::move(state),
                std::make_shared<rt::oneshot::Sender<RoutedReply>>(std::move(tx)), yields};
    const uint64_t token = fresh.token;
    if (!entries_.try_emplace(key, std::move(fresh))) return std::nullopt;
    return Registration{token, std::move(rx)};
}

bool PendingRouted::remove(uint64_t key, uint64_t token) {
    return ended(entries_.erase_if_match(key, [token](const Entry& e) { return e.token == token; })).has_value();
}

}  // namespace qel::zere::relay
