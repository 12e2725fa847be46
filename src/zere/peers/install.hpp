#pragma once
// Session installation: the one operation that makes a finished handshake's session the node's session
// for a peer. It fills `peers`, `peer_addrs`, `addr_index` (direct paths only), `session_index` and the
// routing table, forgets the departure notices the peer sent before, records the peer as heard in its
// liveness entry (when the context has the liveness record), updates the peer's place in the peer
// view and tells the record of peer states that a session of the peer was installed.
//
// Callers: the direct connect and accept bring-up (path Direct), the routed handshake (Relayed), and the
// direct-path upgrade (Direct, conditional: installs only while the peer's session id is still the one
// the attempt saw). Eviction of a dead peer uses refresh_peer_view / publish_peer_view below.
//
// Route writes: a direct path sets the peer's direct route (tagged with the peer) and moves routes
// that named the peer's old address to the new one; a relayed path sets the hop route through the relay
// and, if the peer was direct before, clears the direct routes tagged with it.

#include <cstdint>
#include <memory>
#include <optional>

#include "crypto/session.hpp"
#include "runtime/node_clock.hpp"
#include "zere/node/departures.hpp"
#include "zere/peers/liveness.hpp"
#include "zere/peers/peers.hpp"

namespace qel::zere::peers {

struct InstallOutcome {
    bool installed = false;
    uint64_t session_id = 0;  // the new session's id
    uint64_t route_seq = 0;   // the peer's routing entry sequence after the write; only when installed
};

// What an installation works on: the peer tables (with their routing table, peer-view state and
// stripes), the departure filter (may be null), and the settings sessions are built with.
struct InstallContext {
    std::shared_ptr<PeersComponent> peers;
    std::shared_ptr<DepartureFilter> departures;
    size_t packet_pool_size = Session::kDefaultPoolSize;
    bool default_reliable = false;
    // The per-session stream limit the new session's stream table holds at every creation.
    uint64_t stream_limit = kDefaultStreamLimit;
    // The clock of the new session's stream table (the node clock); none: the system clock.
    std::shared_ptr<rt::NodeClock> clock;
    // This node's id: the source of the route header a relayed session's datagrams leave in.
    uint64_t own_node_id = 0;
    // The peer liveness record (may be null): every installed session counts as hearing the peer,
    // under the same locks as eviction, so a peer however it came is watched by the silence rule
    // and a session installed over a failed entry is never evicted by that entry's silence.
    std::shared_ptr<PeerLiveness> liveness;
};

// Never fails. In conditional mode (`only_if_current`) nothing changes unless the peer has an entry whose
// session id is `expected_session_id`. Without `admit_address` a direct path's address stays out of
// `addr_index` (so pingwaves from it are not taken) until the session has proven itself: the receive
// path admits it at the first packet of the session that authenticates from that address
// (admit_proven_address).
InstallOutcome install_peer_session(const InstallContext& ctx, uint64_t peer_node_id, const PeerPath& path,
                                    const crypto::SessionKeys& keys, bool only_if_current = false,
                                    uint64_t expected_session_id = 0, bool admit_address = true);

// What remove_peer_locked took out.
struct RemovedPeer {
    std::optional<PeerInfo> info;
    std::optional<SocketAddr> addr;  // the last known address
};

// Takes `node` out of the peer tables (the peer, its addresses and indexes, its place in the
// per-source count of answered peers, its departure entries when `departures` is given) and updates
// its place in the peer view, whose generation goes to `generation` for publish_peer_view. The caller
// holds peers.peer_view->lock() and the node's install stripe.
RemovedPeer remove_peer_locked(PeersComponent& peers, DepartureFilter* departures, uint64_t node,
                               std::optional<uint64_t>& generation);

// Whether `peer` has proven its id to this node: its session is one this node dialled with its static
// key, or its entity is bound to it (its signed announcement came).
bool peer_proven(const PeersComponent& c, uint64_t peer);

// The id of `peer`'s session when this node answered its handshake from `source` and nothing
// authenticated has come on it since: its initiator never took it up (its attempt gave up before the
// answer reached it). A claim of the id from another address is no sign of that, and gets nothing.
std::optional<uint64_t> unused_answered_session(const PeersComponent& c, uint64_t peer, const SocketAddr& source);

// Makes room in a full table of peers for a new peer whose handshake this node answers: another
// answered peer goes, one that holds no proof of its id first (no entity bound to it), from the source
// address that made the most answered peers, the one heard first longest ago. A key holder making
// sessions under made-up ids thus displaces its own before anyone else's. False when no answered peer is there.
bool make_room_for_answered(const InstallContext& ctx);

// A packet of `peer`'s current session authenticated from `addr`: when the peer's path is direct at
// that address and the address index has no entry for it, the address is indexed to the peer.
void admit_proven_address(PeersComponent& peers, uint64_t peer, const SocketAddr& addr);

// The peer-view refresh, with peers->peer_view->lock() held: rebuilds the view over every peer that has
// an identity in `peer_entity_ids` and a consistent `peers` entry, and stores it with the next
// generation. Returns that generation, or nullopt when the generation counter is exhausted.
std::optional<uint64_t> refresh_peer_view(PeersComponent& peers);
// The same for one node only (what an installation or an eviction changed): its place in the view.
std::optional<uint64_t> refresh_peer_view(PeersComponent& peers, uint64_t node_id);
// The publish step, after the lock is released: wakes the peer view's watchers.
void publish_peer_view(PeersComponent& peers, std::optional<uint64_t> generation);
// Both, taking the lock itself.
void refresh_and_publish_peer_view(PeersComponent& peers);

}  // namespace qel::zere::peers
