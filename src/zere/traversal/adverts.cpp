#include "zere/traversal/adverts.hpp"

namespace qel::zere::traversal {

void PeerAdverts::set_source(Source source) {
    std::lock_guard lock(mu_);
    source_ = std::move(source);
}

void PeerAdverts::insert(uint64_t node_id, PeerAdvert advert) {
    std::lock_guard lock(mu_);
    by_node_[node_id].push_back(std::move(advert));
}

void PeerAdverts::remove(uint64_t node_id) {
    std::lock_guard lock(mu_);
    by_node_.erase(node_id);
}

std::vector<PeerAdvert> PeerAdverts::announcements_of(uint64_t node_id) const {
    Source source;
    std::vector<PeerAdvert> out;
    {
        std::lock_guard lock(mu_);
        source = source_;
        if (auto it = by_node_.find(node_id); it != by_node_.end()) out = it->second;
    }
    if (!source) return out;
    // The index is read outside this table's lock: it takes its own locks.
    std::vector<PeerAdvert> all = source(node_id);
    all.insert(all.end(), std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
    return all;
}

NatType PeerAdverts::nat_type(uint64_t node_id) const {
    for (const auto& a : announcements_of(node_id))
        for (const auto& tag : a.tags)
            if (auto t = nat_type_from_tag(tag)) return *t;
    return NatType::Unknown;
}

std::optional<platform::SocketAddr> PeerAdverts::reflex_addr(uint64_t node_id) const {
    for (const auto& a : announcements_of(node_id))
        if (a.reflex_addr) return a.reflex_addr;
    return std::nullopt;
}

bool PeerAdverts::relay_capable(uint64_t node_id) const {
    for (const auto& a : announcements_of(node_id))
        for (const auto& tag : a.tags)
            if (tag == kRelayCapableTag) return true;
    return false;
}

}  // namespace qel::zere::traversal
