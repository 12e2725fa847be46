#include "zere/peers/path_moves.hpp"

#include <mutex>
#include <optional>

#include "zere/peers/peers.hpp"

namespace qel::zere::peers {

namespace {

// Moves the direct path of `peer`'s session `session_id` from `from` to `to`, under the peer's install
// stripe; false (nothing changed) when the path is no longer that one or `to` is the direct address of
// another peer's session.
bool move_direct_path_locked(PeersComponent& c, uint64_t peer, uint64_t session_id, const SocketAddr& from,
                             const SocketAddr& to) {
    const bool claimed = c.addr_index->try_emplace(to, peer);
    if (!claimed && c.addr_index->get(to) != std::optional<uint64_t>(peer)) return false;
    bool moved = false;
    (void)c.peers->with_mut(peer, [&](PeerInfo& info) {
        auto* d = std::get_if<DirectPath>(&info.path);
        if (!d || info.session_id() != session_id || d->addr != from) return;
        d->addr = to;
        info.move_candidate.reset();
        moved = true;
    });
    auto owned_by_peer = [peer](uint64_t owner) { return owner == peer; };
    if (!moved) {
        if (claimed) (void)c.addr_index->erase_if_match(to, owned_by_peer);
        return false;
    }
    (void)c.addr_index->erase_if_match(from, owned_by_peer);
    c.peer_addrs->insert_or_assign(peer, to);
    return true;
}

}  // namespace

PathMove follow_direct_source(PeersComponent& c, uint64_t peer, uint64_t session_id, const SocketAddr& from,
                              const SocketAddr& to) {
    std::lock_guard stripe(c.install_stripes->stripe(peer));
    if (auto owner = c.addr_index->get(to); owner && *owner != peer) return PathMove::Refused;
    enum class Seen : uint8_t { Stale, First, Again };
    Seen seen = Seen::Stale;
    (void)c.peers->with_mut(peer, [&](PeerInfo& info) {
        const auto* d = std::get_if<DirectPath>(&info.path);
        if (!d || info.session_id() != session_id || d->addr != from) return;
        if (info.move_candidate == to) {
            seen = Seen::Again;
            return;
        }
        info.move_candidate = to;
        seen = Seen::First;
    });
    if (seen == Seen::Stale) return PathMove::Refused;
    if (seen == Seen::First) return PathMove::Pending;
    return move_direct_path_locked(c, peer, session_id, from, to) ? PathMove::Moved : PathMove::Refused;
}

bool return_to_handshake_address(PeersComponent& c, uint64_t peer) {
    std::lock_guard stripe(c.install_stripes->stripe(peer));
    std::optional<SocketAddr> from;
    std::optional<SocketAddr> home;
    uint64_t session_id = 0;
    (void)c.peers->with_mut(peer, [&](PeerInfo& info) {
        info.move_candidate.reset();
        const auto* d = std::get_if<DirectPath>(&info.path);
        if (!d || !info.handshake_addr || d->addr == *info.handshake_addr) return;
        from = d->addr;
        home = info.handshake_addr;
        session_id = info.session_id();
    });
    if (!from) return false;
    return move_direct_path_locked(c, peer, session_id, *from, *home);
}

}  // namespace qel::zere::peers
