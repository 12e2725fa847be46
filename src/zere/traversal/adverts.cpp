#include "zere/traversal/adverts.hpp"

#include <algorithm>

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
    observed_.erase(node_id);
}

void PeerAdverts::observe(uint64_t node_id, platform::SocketAddr addr) {
    std::lock_guard lock(mu_);
    auto it = observed_.find(node_id);
    if (it == observed_.end() && observed_.size() >= kMaxObserved) {
        // Only at the cap, and one walk per new node then: the table stays small beside the index.
        auto oldest = std::min_element(observed_.begin(), observed_.end(),
                                       [](const auto& x, const auto& y) { return x.second.order < y.second.order; });
        observed_.erase(oldest);
    }
    observed_.insert_or_assign(node_id, Observed{addr, next_order_++});
}

std::optional<platform::SocketAddr> PeerAdverts::observed_addr(uint64_t node_id) const {
    std::lock_guard lock(mu_);
    auto it = observed_.find(node_id);
    if (it == observed_.end()) return std::nullopt;
    return it->second.addr;
}

size_t PeerAdverts::observed_count() const {
    std::lock_guard lock(mu_);
    return observed_.size();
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
