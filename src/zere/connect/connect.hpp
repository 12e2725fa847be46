#pragma once
// Direct handshakes and the session bring-up that follows them.
//
//   - connect: the initiator of the two-message Noise handshake (NKpsk0) straight to a peer's address.
//     Message 1 (its payload this node's id, u64 LE) leaves twice in the same bytes: as a handshake
//     datagram, which a peer in `accept` answers, and inside a routed frame to the peer (route header
//     {ttl 16, hops 0, source own low 32 bits, dest the peer}), which a started peer answers as a
//     routed handshake (routed_handshake.hpp), within its handshake ration and caps on answered
//     sessions. Before start it reads either answer off the node socket itself (a routed one only from
//     the peer's address, with hops 0), registered in `pending_handshakes` all the same: when the node
//     starts meanwhile, its reader ends its turn for the receive loop, which hands the answer over
//     there; after start it registers in `pending_handshakes`
//     (node/pending_handshakes.hpp) before sending, and the receive loop or the routed-frame handler hands the answer
//     over. When the answer may have come from a started peer, this end sends its first heartbeat on the session at
//     once: the peer installs the session, or lets it replace a live one, on that proof.
//   - accept: the responder, before start only. It reads the socket until a handshake datagram comes,
//     answers it and reports the initiator's address. After start the receive loop owns the socket, so
//     accept refuses; `start` backs off while an accept runs (the accepts-in-progress count).
//   - bring-up, after either: install the session (peers/install.hpp), record the peer in the proximity
//     graph as a direct neighbour, refresh its liveness entry, push this node's announcement
//     (announce.hpp, a registration point), and request a pingwave burst with one extra round.
//
// Every attempt waits at most `handshake_timeout` on the node clock; a failed attempt k below
// `handshake_retries` is followed by a pause of k x 100 ms and a fresh attempt (new ephemeral keys,
// datagram and registration); the caller sees the last attempt's failure.
//
// Handshake prologue (32 bytes, both sides): "qel-handshake-v1", then the low 32 bits of the
// initiator's and of the responder's node id, each as a u64 little-endian.
// Handshake datagram (both messages): the 68-byte packet header with flags 0x10, payload length = the
// Noise message's length and every other field zero but magic and version, then the Noise message,
// unsealed.
//
// What others call: connect/accept from the node's front doors (through ConnectContext::from_node),
// trigger_pingwave_burst from the capability re-announcement; prove_session and release_answer_mark from
// both handshakes once a session is installed.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/result.hpp"
#include "crypto/noise.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/connect/announce.hpp"
#include "zere/node/config.hpp"
#include "zere/node/error.hpp"
#include "zere/peers/install.hpp"
#include "zere/peers/liveness.hpp"
#include "zere/wire/transport.hpp"

namespace qel::zere::relay {
class PendingRouted;
}

namespace qel::zere::node {
class ZereNode;
}

namespace qel::zere::connect {

using node::NodeError;

// The text accept gives once the node has started.
inline constexpr const char* kAcceptAfterStartText =
    "Zere::accept called after start() \xE2\x80\x94 the dispatch loop is already consuming inbound packets and "
    "would race the responder handshake. Call accept() for every peer BEFORE invoking start().";

// The text a connect or accept on a shut-down node ends with (connection kind), also when the
// shutdown comes while it waits for the peer.
inline constexpr const char* kNodeShutDownText = "node is shut down";

// The mesh pre-shared key, wiped on release.
struct MeshPsk {
    std::array<uint8_t, 32> bytes{};
    explicit MeshPsk(const std::array<uint8_t, 32>& b) : bytes(b) {}
    MeshPsk(const MeshPsk&) = delete;
    MeshPsk& operator=(const MeshPsk&) = delete;
    ~MeshPsk();
};

// The pieces of a pingwave burst request: the session refresh that debounces it and runs the burst
// installed in it, and the peer-change counter, advanced when its signal is enabled.
struct BurstTrigger {
    std::shared_ptr<peers::SessionRefreshCell> cell;
    std::shared_ptr<peers::SessionRefresh> refresh;
    node::Duration min_interval = node::Duration::from_millis(250);
    std::shared_ptr<rt::NodeClock> clock;
    rt::RuntimeHandle runtime;
    std::function<void()> advance_peer_change;  // advances the counter and wakes its waiters
    bool peer_change_enabled = false;

    // The node's: its session refresh (whose installed burst is the pingwave burst), the minimum
    // interval `session_refresh_interval`, and the peer-change counter of its sensing plane, enabled by
    // `sensing_admission_flag`.
    static BurstTrigger from_node(const node::ZereNode& node);
};

// Requests a burst with `extra_rounds` beyond the first (debounced by the minimum interval; never
// waits), then advances the peer-change counter when its signal is enabled.
void trigger_pingwave_burst(const BurstTrigger& trigger, uint8_t extra_rounds);

// Clones of the node parts the handshakes and the bring-up use; never the node.
struct ConnectContext {
    uint64_t node_id = 0;
    std::shared_ptr<const crypto::NoiseStaticKeypair> static_keypair;
    std::shared_ptr<const MeshPsk> psk;
    std::shared_ptr<Transport> transport;
    peers::InstallContext install;  // the peer tables, departure filter, session settings
    std::shared_ptr<peers::PeerLiveness> liveness;
    std::shared_ptr<AnnouncementPush> announcement;
    BurstTrigger burst;
    std::shared_ptr<std::atomic<bool>> started;
    std::shared_ptr<std::atomic<uint64_t>> accepts_in_progress;
    std::shared_ptr<rt::NodeClock> clock;
    std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(5);
    uint64_t handshake_retries = 3;
    // The caps on peers made by handshakes this node answers (in all, per source address).
    uint64_t max_answered_sessions = 4096;
    uint64_t max_answered_sessions_per_source = 64;
    // Routed attempts made with this context give way to the peer's own dial (PendingRouted::Entry::
    // yields): set for the node's re-dials, which dial a key and an address an earlier life of the peer
    // may have left, so a peer that dials this node meanwhile is answered rather than dropped as a crossing.
    bool yields_to_peer_dial = false;

    static ConnectContext from_node(const node::ZereNode& node);
};

// Opens a session to the peer at `peer_addr` with static key `peer_public_key` and node id
// `peer_node_id`, then brings it up. Returns `peer_node_id`. Errors (connection unless noted):
// "handshake init failed: {}" (fatal), "write_message failed: {}", "send failed: {}", "recv failed: {}",
// "handshake channel dropped", "handshake timeout", "read_message failed: {}",
// "key extraction failed: {}" (fatal).
rt::Task<Result<uint64_t, NodeError>> connect(ConnectContext ctx, SocketAddr peer_addr,
                                              std::array<uint8_t, 32> peer_public_key, uint64_t peer_node_id);

// Answers one direct handshake from the peer `peer_node_id` (before start), brings the session up and
// returns the address the initiator wrote from. Errors: the refusal kAcceptAfterStartText (fatal, not
// retried), and those of connect except "handshake channel dropped".
rt::Task<Result<SocketAddr, NodeError>> accept(ConnectContext ctx, uint64_t peer_node_id);

// The same on a node; they end with kNodeShutDownText at once on a shut-down node, and as soon as the
// node shuts down while they wait.
rt::Task<Result<uint64_t, NodeError>> connect(const node::ZereNode& node, SocketAddr peer_addr,
                                              std::array<uint8_t, 32> peer_public_key, uint64_t peer_node_id);
rt::Task<Result<SocketAddr, NodeError>> accept(const node::ZereNode& node, uint64_t peer_node_id);

// Steps both handshakes take once a session is installed (the direct ones here, the routed ones in
// routed_handshake.hpp).
// The initiator's proof of a session it just installed: one heartbeat on it, to the peer's path
// address, so the responder can install it without waiting for the next heartbeat interval.
rt::Task<void> prove_session(const ConnectContext& ctx, uint64_t peer);
// Takes away the mark an answered routed attempt to `peer` leaves (see complete_routed_handshake) once
// its session is installed; an attempt that installs its answer itself (a started node's `connect`)
// calls it after the install.
void release_answer_mark(relay::PendingRouted& pending, uint64_t peer);

// Sends this node's announcement to `peer` through the installed push and waits for the sends; a node
// with nothing announced sends nothing, and an empty slot is counted (AnnouncementPush::unfilled).
rt::Task<void> push_local_announcement(std::shared_ptr<AnnouncementPush> announcement, uint64_t peer);

// The handshake datagram carrying `noise_message`.
Bytes handshake_datagram(std::span<const uint8_t> noise_message);

}  // namespace qel::zere::connect
