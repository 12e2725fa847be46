#pragma once
// Dialling an evicted peer again. When the heartbeat loop evicts a peer (a cut long enough to fail it
// and then to drop its session), the node dials it again at its last address until a session is back:
// the mesh heals a long cut by itself, with no restart. The side that dialled the evicted session holds
// the peer's static key from it; the side that answered learned none in that handshake and dials the
// key the peer's signed announcement named (maintenance.hpp), so either end heals the pair: after a
// one-way cut only the end that stopped hearing evicts at first, and its peer still holds the session
// it lost. A peer whose key neither knows is not dialled (counted in `no_key`).
//
// The dial is the routed handshake (routed_handshake.hpp) sent straight to the peer's address: a
// started node answers it (the plain direct handshake is answered only before start), and an answer
// that took no hop installs a direct path. A re-dial of a peer reached through a relay goes to the
// relay's address.
//
// Each re-dial is one task, on the node clock: an attempt waits at most `attempt_timeout`; after a
// failed attempt k it pauses min(first_delay x 2^(k-1), max_delay), give or take a quarter (a jitter
// drawn from the two node ids and k, so two nodes never stay in step); it ends when the peer has a
// session again (however it came: this node's attempt, the peer's dial, a caller's connect), when
// `give_up_after` has passed since the eviction, or when the node shuts down. The settings follow the
// heartbeat interval, so the session is back at most about three and a half heartbeat intervals after a
// heal (an attempt lost to the cut, then the longest pause), plus a round trip.
//
// A peer restarted as a new process answers under a new static key, so dialling the old one cannot
// succeed. When the peer's signed announcement (through any relay) names another key than the one being
// dialled, the re-dial of the old key stops at once (counted in `new_key`, one line on stderr) and the
// re-dial goes on with the announced key, with the same pauses and bounds, at the address the
// announcement's first relay completed its handshake with that key at (`AnnouncedPlace::seen_at`; a
// restarted process may listen on a new port). A copy without "seen_at" names only the node that
// relayed it (`AnnouncedPlace::relay`): the old address is tried once with the new key (a process
// restarted on its port answers there), then the new life is dialled through that node, which reaches
// it, instead of at a dead life's address until the re-dial gives up. The new key is acted on
// when the index takes the announcement (`announced`): a re-dial under way leaves its pause, and the handshake it has
// in flight towards the old key, to dial the new one; a peer still held on a session this node dialled under the old
// key, or on a session it answered while the index named the old key, is re-dialled then, not a session time-out and an
// eviction later. The heartbeat loop does the same for such a peer once it is silent, should an arrival have been
// missed.
//
// A peer that is failed but not yet evicted keeps its session and is not dialled: heard again on that
// session, it recovers on it; a session its other end dropped leaves it silent, and so evicted soon.
//
// Bounds: at most `max_peers` re-dials at once (an eviction beyond them is counted and not re-dialled),
// and places of that many peers kept (the oldest goes);
// each re-dial has one handshake in flight at a time; an announcement starts or redirects a peer's
// re-dial at most once per `first_delay` (one heartbeat interval; the table of those instants holds at most
// `max_peers` peers, and what it refuses is counted in `rationed`), so a peer that announces keys in
// turn (two processes under one identity) costs at most one handshake an interval.
//
// Wiring (the node's start): `Redials` is made with the node and held by its liveness component; start
// hands the heartbeat loop a call of `Redials::evicted` with a `Dialer` (the connect context and the
// settings) that lives as long as the loop and the re-dials it started, so nothing of the node's
// tables outlives its tasks, and `arm`s the table with it (held weakly) for `announced`, which the
// announcement arm calls.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/runtime.hpp"
#include "zere/connect/connect.hpp"
#include "zere/maintenance/maintenance.hpp"
#include "zere/node/lifecycle.hpp"

namespace qel::zere::connect {

struct RedialSettings {
    std::chrono::nanoseconds attempt_timeout = std::chrono::seconds(5);
    std::chrono::nanoseconds first_delay = std::chrono::seconds(5);
    std::chrono::nanoseconds max_delay = std::chrono::seconds(10);
    std::chrono::nanoseconds give_up_after = std::chrono::hours(1);
    size_t max_peers = 256;

    // For a node with heartbeat interval `heartbeat` and handshake time-out `handshake`: attempts wait
    // one heartbeat interval (at least 100 ms, at most the handshake time-out), pauses start at one
    // interval and double to two (at most 60 s), and a re-dial gives up after an hour.
    static RedialSettings for_intervals(node::Duration heartbeat, node::Duration handshake);
};

struct RedialCounters {
    std::atomic<uint64_t> started{0};      // re-dials begun
    std::atomic<uint64_t> attempts{0};     // handshakes sent
    std::atomic<uint64_t> reconnected{0};  // ended with a session of this node's attempt
    std::atomic<uint64_t> superseded{0};   // ended with a session that came another way
    std::atomic<uint64_t> given_up{0};     // ended at `give_up_after`
    std::atomic<uint64_t> no_key{0};       // evicted peers this node cannot dial (no static key known)
    std::atomic<uint64_t> over_cap{0};     // evicted peers beyond `max_peers`
    std::atomic<uint64_t> new_key{0};      // re-dials of a key the peer no longer has, gone on with its new one
    std::atomic<uint64_t> rationed{0};     // announced new keys not acted on (the per-peer pace or its table)
};

// Where a peer's newest life is reached, read off its signed announcement as it came here: the address
// of the node that relayed it, and where the first relay's own handshake with the new life completed
// ("seen_at", written by the first relay, outside the signature, and passed on by the relays after it).
// A re-dial of the key the announcement names dials `seen_at` directly: the first relay proved the new
// life answers there. Not through the relay: a session made through it runs through it, and its death
// would cut a pair that was linked directly. The reflexive address the announcement may carry is not
// dialled: its signer could name anybody's address there; `seen_at` comes only from a relay this node
// holds a session with, never from the origin itself.
struct AnnouncedPlace {
    std::optional<SocketAddr> relay;
    std::optional<SocketAddr> seen_at;
    // The static key the announcement names (set by `Redials::announced`): `seen_at` is dialled only
    // with this key.
    std::array<uint8_t, 32> key{};
    // The static key the index named for the peer before this relayed announcement, if any: on a
    // session this node answered (it learnt no key of the peer in that handshake) over which the peer
    // announced no key (`PeerInfo::announced_key`), another key announced now shows that the session
    // is the old life's.
    std::optional<std::array<uint8_t, 32>> key_before;
};

// What re-dials run with while the node runs.
struct Dialer {
    ConnectContext connect;
    RedialSettings settings;
    node::NodeShutdown shutdown;
    rt::RuntimeHandle runtime;
    // The static key the peer's latest signed announcement names, if any (empty: never looked up).
    std::function<std::optional<std::array<uint8_t, 32>>(uint64_t peer)> announced_key;
};

class Redials : public std::enable_shared_from_this<Redials> {
public:
    // The heartbeat loop evicted `peer`, or found that a peer it dialled announces a new key: starts its
    // re-dial with `dialer` when the node knows a key of it, is not shutting down, no re-dial of it runs
    // and fewer than `max_peers` do. Never waits.
    void evicted(const std::shared_ptr<Dialer>& dialer, const maintenance::EvictedPeer& peer);

    // The dialer `announced` uses, held weakly: once the heartbeat loop that holds it is gone,
    // announcements start nothing.
    void arm(const std::shared_ptr<Dialer>& dialer);
    // The index took a signed announcement of `peer`. When the key the index names now differs from the
    // one this node dials the peer with, the peer is dialled at the new key at once: a re-dial under way
    // leaves its pause and its handshake towards the old key; a peer held on a session this node dialled
    // gets a re-dial, and so does a peer held on a session it answered when the key the index named
    // before (`where.key_before`) differs (that session is the old life's, and is not taken for the
    // peer being back). Cheap otherwise (two table lookups). Never waits.
    // `where` is where the announcement says the peer's life is reached; a dial of the key it names goes
    // there, not to the address the old life had (a restarted process listens on a new port), whenever
    // it starts (a re-dial of a later eviction too: the place is kept with its key).
    void announced(uint64_t peer, const AnnouncedPlace& where = {});

    // The peers being re-dialled now.
    size_t active() const;
    bool redialling(uint64_t peer) const;

    RedialCounters counters;

    // The re-dial `token` of `peer` dials `key` now (what `announced` compares the announced key with).
    void dials(uint64_t peer, uint64_t token, const std::array<uint8_t, 32>& key);
    // Where `peer`'s newest announcement that named an address said its life is reached (empty: none
    // did); a re-dial dials there only the key it names.
    AnnouncedPlace place_of(uint64_t peer) const;
    // The session of `peer` the re-dial `token` does not take for the peer being back (0: none).
    uint64_t stale_session(uint64_t peer, uint64_t token) const;

private:
    friend class RedialPlace;
    // A running re-dial: its token, the key it dials now, and its wake, raised to cut its pause short
    // (the re-dial lowers it again before each attempt).
    struct Active {
        uint64_t token = 0;
        std::array<uint8_t, 32> key{};
        node::NodeShutdown wake;
        uint64_t stale_session = 0;
    };
    struct Placed {
        AnnouncedPlace place;
        uint64_t at_ns = 0;
    };
    void release(uint64_t peer, uint64_t token);
    // `evicted`, with the session the re-dial does not take for the peer being back.
    void start(const std::shared_ptr<Dialer>& d, const maintenance::EvictedPeer& peer, uint64_t stale_session = 0);
    // Keeps `where` (naming a "seen_at" for its key) as `peer`'s place; under `mu_`. At `max_peers`
    // places the oldest goes. True when the place is new or moved.
    bool keep_place_locked(uint64_t peer, const AnnouncedPlace& where, uint64_t now_ns, size_t cap);
    // `announced` for a peer with no re-dial running.
    void dial_new_key(const std::shared_ptr<Dialer>& d, uint64_t peer, const AnnouncedPlace& at);
    // Whether an announcement may act on `peer` at `now_ns`, recording it when it may; under `mu_`.
    bool admit_locked(uint64_t peer, uint64_t now_ns, uint64_t window_ns, size_t cap);

    mutable std::mutex mu_;
    std::unordered_map<uint64_t, Active> active_;   // peer -> its re-dial
    std::unordered_map<uint64_t, uint64_t> acted_;  // peer -> when an announcement last acted on it
    std::unordered_map<uint64_t, Placed> places_;   // peer -> where its newest life is reached
    std::weak_ptr<Dialer> dialer_;
    uint64_t next_token_ = 1;
};

// The re-dial counters with the number of re-dials running ("active"), by name, in a fixed order: the
// node's re-dial stats as both faces give them.
std::vector<std::pair<const char*, uint64_t>> redial_stats(const Redials& redials);

// The pause after failed attempt `attempt` (1, 2, ...) of `self`'s re-dial of `peer`, jitter included.
std::chrono::nanoseconds redial_pause(const RedialSettings& settings, uint64_t self, uint64_t peer, uint64_t attempt);

}  // namespace qel::zere::connect
