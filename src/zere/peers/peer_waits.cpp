#include "zere/peers/peer_waits.hpp"

#include "zere/peers/peer_lives.hpp"

namespace qel::zere::peers {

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

std::vector<std::shared_ptr<PeerWaits::Wait>> PeerWaits::waits_on(uint64_t peer) const {
    std::vector<std::shared_ptr<Wait>> out;
    std::lock_guard lock(mu_);
    auto [first, last] = waits_.equal_range(peer);
    for (auto it = first; it != last; ++it) out.push_back(it->second);
    return out;
}

void PeerWaits::fail(uint64_t peer, const AdapterError& failure) {
    // Outside the table's lock: the failure first, then the permit the waiter takes.
    for (const auto& w : waits_on(peer)) {
        {
            std::lock_guard lock(w->mu);
            if (!w->failure) w->failure = failure;
        }
        w->notify.notify_one();
    }
}

void PeerWaits::wake(uint64_t peer) {
    for (const auto& w : waits_on(peer)) w->notify.notify_one();
}

void PeerWaits::follow_failures(PeerLives& board) {
    if (following_.exchange(true, std::memory_order_acq_rel)) return;
    std::weak_ptr<PeerWaits> weak = weak_from_this();
    board.listen(shared_from_this(), [weak](const PeerFailureRecord& f) {
        if (auto live = weak.lock()) live->fail(f.peer, f.error());
    });
}

void PeerWaits::targets(std::vector<uint64_t>& out) const {
    std::lock_guard lock(mu_);
    for (const auto& [peer, wait] : waits_) out.push_back(peer);
}

std::size_t PeerWaits::size() const {
    std::lock_guard lock(mu_);
    return waits_.size();
}

}  // namespace qel::zere::peers
