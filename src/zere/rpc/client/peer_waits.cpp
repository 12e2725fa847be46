#include "zere/rpc/client/peer_waits.hpp"

namespace qel::zere::rpc {

std::unique_ptr<PeerWaits::Lease> PeerWaits::add(uint64_t peer) {
    auto wait = std::make_shared<Wait>();
    {
        std::lock_guard lock(mu_);
        waits_.emplace(peer, wait);
    }
    return std::make_unique<Lease>(shared_from_this(), peer, std::move(wait));
}

void PeerWaits::remove(uint64_t peer, const Wait* wait) {
    std::lock_guard lock(mu_);
    auto [first, last] = waits_.equal_range(peer);
    for (auto it = first; it != last; ++it) {
        if (it->second.get() == wait) {
            waits_.erase(it);
            return;
        }
    }
}

void PeerWaits::fail(uint64_t peer, const std::string& text) {
    std::vector<std::shared_ptr<Wait>> woken;
    {
        std::lock_guard lock(mu_);
        auto [first, last] = waits_.equal_range(peer);
        for (auto it = first; it != last; ++it) woken.push_back(it->second);
    }
    // Outside the table's lock: the text first, then the permit the waiter takes.
    for (const auto& w : woken) {
        {
            std::lock_guard lock(w->mu);
            if (!w->failure) w->failure = text;
        }
        w->notify.notify_one();
    }
}

void PeerWaits::targets(std::vector<uint64_t>& out) const {
    std::lock_guard lock(mu_);
    for (const auto& [peer, wait] : waits_) out.push_back(peer);
}

std::size_t PeerWaits::size() const {
    std::lock_guard lock(mu_);
    return waits_.size();
}

}  // namespace qel::zere::rpc
