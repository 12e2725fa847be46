#include "zere/announce/later_life.hpp"

#include <string>
#include <string_view>

#include "zere/announce/completion.hpp"
#include "zere/capability/announcement.hpp"
#include "zere/connect/announce.hpp"
#include "zere/folds/capability_index.hpp"
#include "zere/identity/node_id.hpp"
#include "zere/peers/peers.hpp"

namespace qel::zere::announce {

namespace {

std::optional<std::array<uint8_t, 32>> key_of(const capability::CapabilityAnnouncement& a) {
    for (const capability::Tag& tag : a.capabilities.tags)
        if (auto key = static_key_of_tag(tag.to_string())) return key;
    return std::nullopt;
}

}  // namespace

bool proves_later_life(const AnnounceComponent& c, uint64_t peer, std::span<const uint8_t> announcement) {
    if (!c.index) return false;
    auto read = capability::CapabilityAnnouncement::from_json(
        std::string_view(reinterpret_cast<const char*>(announcement.data()), announcement.size()));
    if (!read) return false;
    const capability::CapabilityAnnouncement& a = *read;
    if (a.hop_count != 0 || a.node_id != peer || derive_node_id(a.entity_id) != peer) return false;
    if (a.version < folds::IndexedEntry::kWallVersionFloor) return false;
    const auto new_key = key_of(a);
    if (!new_key) return false;
    // An earlier life held here under another key, and nothing held above this version (a copy of this
    // very announcement, relayed here first, does not count against it).
    bool earlier_life = false;
    for (const folds::IndexedEntry& e : folds::CapabilityIndex::entries_of(*c.index, peer)) {
        if (e.generation < folds::IndexedEntry::kWallVersionFloor || e.generation > a.version) return false;
        if (e.generation == a.version) continue;
        for (const std::string& text : e.content.tags) {
            const auto key = static_key_of_tag(text);
            if (key && *key != *new_key) earlier_life = true;
        }
    }
    if (!earlier_life) return false;
    if (c.send.peers && c.send.peers->peer_entity_ids) {
        const auto bound = c.send.peers->peer_entity_ids->get(peer);
        if (bound && *bound != a.entity_id) return false;
    }
    // Last, being the costly step.
    return a.verify_signature();
}

bool install_later_life(const std::shared_ptr<AnnounceComponent>& c, connect::AnnouncementPush& push) {
    return push.install_later_life(
        [weak = std::weak_ptr<AnnounceComponent>(c)](uint64_t peer, std::span<const uint8_t> announcement) {
        auto component = weak.lock();
        return component && !component->shutdown.is_set() && proves_later_life(*component, peer, announcement);
    });
}

}  // namespace qel::zere::announce
