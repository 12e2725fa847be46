#include "zere/connect/observers.hpp"

#include <algorithm>

#include "zere/maintenance/liveness_component.hpp"
#include "zere/node/node.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/node/routing.hpp"
#include "zere/proximity/burst.hpp"

namespace qel::zere::connect {

std::optional<std::array<uint8_t, 32>> PeerStaticKeyLookup::operator()(uint64_t node_id) const {
    auto key = peers_->with(node_id, [](const peers::PeerInfo& p) { return p.static_key; });
    if (!key) return std::nullopt;
    if (std::all_of(key->begin(), key->end(), [](uint8_t b) { return b == 0; })) return std::nullopt;
    return key;
}

}  // namespace qel::zere::connect
