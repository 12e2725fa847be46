#include "zere/channel/recent_answers.hpp"

#include <algorithm>

namespace qel::zere::channel {

RecentAnswers::PeerAnswers& RecentAnswers::touch(uint64_t peer) {
    auto it = by_peer_.find(peer);
    if (it == by_peer_.end()) {
        if (by_peer_.size() >= kPeers) evict_oldest_peer();
        it = by_peer_.emplace(peer, PeerAnswers{}).first;
    }
    it->second.touched = ++tick_;
    return it->second;
}

RecentAnswers::Claim RecentAnswers::claim(uint64_t peer, uint64_t nonce) {
    std::lock_guard lock(mu_);
    PeerAnswers& mine = touch(peer);
    auto hit = std::find_if(mine.entries.begin(), mine.entries.end(), [&](const auto& e) { return e.nonce == nonce; });
    if (hit != mine.entries.end())
        return hit->ack ? Claim{Claim::Kind::Answered, hit->ack} : Claim{Claim::Kind::Deciding, std::nullopt};
    if (mine.entries.size() >= kPerPeer) mine.entries.pop_front();
    mine.entries.push_back({nonce, std::nullopt});
    return {Claim::Kind::Fresh, std::nullopt};
}

void RecentAnswers::settle(uint64_t peer, const Ack& ack) {
    std::lock_guard lock(mu_);
    PeerAnswers& mine = touch(peer);
    auto hit =
        std::find_if(mine.entries.begin(), mine.entries.end(), [&](const auto& e) { return e.nonce == ack.nonce; });
    if (hit == mine.entries.end()) {
        // Pushed out while it was decided: remembered again as the newest.
        if (mine.entries.size() >= kPerPeer) mine.entries.pop_front();
        mine.entries.push_back({ack.nonce, ack});
    } else if (!hit->ack) {
        hit->ack = ack;
    }
}

void RecentAnswers::evict_oldest_peer() {
    auto oldest = std::min_element(by_peer_.begin(), by_peer_.end(),
                                   [](const auto& x, const auto& y) { return x.second.touched < y.second.touched; });
    if (oldest != by_peer_.end()) by_peer_.erase(oldest);
}

size_t RecentAnswers::peers() const {
    std::lock_guard lock(mu_);
    return by_peer_.size();
}

size_t RecentAnswers::answers_of(uint64_t peer) const {
    std::lock_guard lock(mu_);
    auto it = by_peer_.find(peer);
    return it == by_peer_.end() ? 0 : it->second.entries.size();
}

}  // namespace qel::zere::channel
