#include "redex/replication/pending.hpp"

#include <vector>

namespace qel::redex::replication {

void PendingRequests::record(uint64_t peer, uint64_t nonce, uint64_t sent_ns) {
    std::lock_guard g(lock_);
    (void)table_.put({peer, nonce}, sent_ns);
}

bool PendingRequests::take(uint64_t peer, uint64_t nonce, uint64_t now_ns) {
    std::lock_guard g(lock_);
    auto sent = table_.erase({peer, nonce});
    if (!sent) return false;
    return now_ns < *sent || now_ns - *sent < kPendingLifetimeNs;
}

void PendingRequests::purge_peer(uint64_t peer) {
    std::lock_guard g(lock_);
    std::vector<std::pair<uint64_t, uint64_t>> gone;
    table_.for_each([&](const auto& k, uint64_t) {
        if (k.first == peer) gone.push_back(k);
    });
    for (const auto& k : gone) (void)table_.erase(k);
}

std::optional<uint64_t> PendingRequests::newest_for(uint64_t peer) const {
    std::lock_guard g(lock_);
    std::optional<uint64_t> out;
    table_.for_each([&](const auto& k, uint64_t sent) {
        if (k.first == peer && (!out || sent > *out)) out = sent;
    });
    return out;
}

size_t PendingRequests::size() const {
    std::lock_guard g(lock_);
    return table_.size();
}

}  // namespace qel::redex::replication
