#include "zere/traversal/adverts.hpp"

namespace qel::zere::traversal {

void PeerAdverts::insert(uint64_t node_id, PeerAdvert advert) {
    std::lock_guard lock(mu_);
    by_node_[node_id].push_back(std::move(advert));
}

void PeerAdverts::remove(uint64_t node_id) {
    std::lock_guard lock(mu_);
    by_node_.erase(node_id);
}

NatType PeerAdverts::nat_type(uint64_t node_id) const {
    std::lock_guard lock(mu_);
    auto it = by_node_.find(node_id);
    if (it == by_node_.end()) return NatType::Unknown;
    for (const auto& a : it->second)
        for (const auto& tag : a.tags)
            if (auto t = nat_type_from_tag(tag)) return *t;
    return NatType::Unknown;
}

std::optional<platform::SocketAddr> PeerAdverts::reflex_addr(uint64_t node_id) const {
    std::lock_guard lock(mu_);
    auto it = by_node_.find(node_id);
    if (it == by_node_.end()) return std::nullopt;
    for (const auto& a : it->second)
        if (a.reflex_addr) return a.reflex_addr;
    return std::nullopt;
}

bool PeerAdverts::relay_capable(uint64_t node_id) const {
    std::lock_guard lock(mu_);
    auto it = by_node_.find(node_id);
    if (it == by_node_.end()) return false;
    for (const auto& a : it->second)
        for (const auto& tag : a.tags)
            if (tag == kRelayCapableTag) return true;
    return false;
}

}  // namespace qel::zere::traversal
