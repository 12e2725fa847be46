#pragma once
// What the migration transport's files share of a message's bytes and of the node's peer table.

#include <cstdint>
#include <memory>
#include <optional>

#include "base/bytes.hpp"
#include "base/le_bytes.hpp"
#include "zere/node/node.hpp"
#include "zere/peers/peers.hpp"

namespace qel::compute::migration::detail {

// Every message begins with its tag and its daemon's origin (see messages.hpp).
struct Head {
    uint8_t tag = 0;
    uint64_t origin = 0;
};
inline std::optional<Head> head_of(const Bytes& b) {
    if (b.size() < 9) return std::nullopt;
    return Head{b[0], le::get<uint64_t>(b.span(), 1)};
}

// The peer's current session, or null.
inline std::shared_ptr<zere::Session> session_of(const zere::node::ZereNode& node, uint64_t peer) {
    auto s = node.peers()->peers->with(peer, [](const zere::peers::PeerInfo& p) { return p.session; });
    return s ? *s : nullptr;
}

}  // namespace qel::compute::migration::detail
