#pragma once
// The one record of each peer's state, and who waits on the peers.
//
// A peer is Alive (no record: a peer this node knows nothing bad of), Suspected (nothing came on its
// session for a while: the maintenance pass counted missed heartbeats, or the liveness probe began to
// probe it), Failed (with its cause) or Evicted (failed, silent for the eviction time-out, and gone from
// the peer tables; the cause stays). Only events change it: `suspect` (silence seen), `fail` (the probe
// got no answer, the session timed out, this node's reliable stream gave up), `heard_on` / `heard_since`
// / `heard` (the peer heard on a session that proves it, or on the very session it was suspected or
// failed on; a proven session installed), `signed_after` (its entity signed something after its
// silence), and `evicted`; the record ends with the node. A suspicion ends with traffic on any session of the peer; a
// failure only as said below. The liveness table (liveness.hpp) keeps only when the peer was
// heard and what a failure took of its tables; whether a peer is dead is asked here and nowhere else:
// `state_of`, `failure_of`, `error_of`. A session installed for the peer (`installed`) is an event too:
// it clears a failure when the session proves the id, and it tells the "back" listeners either way,
// as does every failure cleared, so a wait for the peer to be reachable again (a message kept for a
// peer without a session, a node never connected yet) listens instead of looking again and again.
//
// A peer is failed when its session timed out (nothing heard for `session_timeout`), when a reliable
// stream with it gave up, or when it fell silent while this node waited on it and answered none of the
// liveness probes that followed (maintenance/probe.hpp). At that moment the board tells its listeners
// once, and each ends every wait of its own on the peer (pending RPC calls, blob fetches, ...) with the
// board's text, "peer 0x... failed: <cause>". Until the peer is heard again (an authenticated packet
// on the session it failed on, or on a session that proves its id), `failure_of` hands that text to every new call,
// which then fails at once instead of waiting out a deadline; deadlines stay for a live peer that does not answer.
//
// Waits that want the node to notice a peer's death fast hold an `Interest` on the peer while they
// wait: the probe looks only at peers somebody waits on, so an idle peer costs nothing.
//
// Listeners are installed by the node's own components, a handful at most, never by peers. The table
// of failed peers is filled by peers' behaviour and is capped (kMaxFailed): at the cap the oldest
// unproven failure goes; a table of proven ones only lets its oldest go for another proven one (an
// unproven newcomer's waits still end, but it is not held for failed).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/adapter_error.hpp"
#include "zere/peers/owned_listeners.hpp"

namespace qel::zere::peers {

enum class PeerState : uint8_t { Alive = 0, Suspected = 1, Failed = 2, Evicted = 3 };

struct PeerFailureRecord {
    uint64_t peer = 0;
    uint64_t session_id = 0;  // the session it failed on; 0 when not known
    std::string text;         // "peer 0x... failed: <cause>"
    uint64_t at_ns = 0;       // node clock, monotonic
    // When the peer was last heard before it failed (node clock, wall); 0 when not known.
    uint64_t silent_since_wall_ns = 0;
    // Whether the peer had proven its id to this node (peers::peer_proven) when it failed. A full table
    // lets an unproven failure go first: made-up ids never push a real peer's failure out.
    bool proven = false;
    std::string cause;  // the end of `text`, as given to `fail`

    // The error a wait on the peer ends with (a PeerFailed one: its peer and cause are data).
    AdapterError error() const { return AdapterError::peer_failed(peer, cause, text); }
    // The failure as every error type carries it.
    qel::PeerFailure value() const { return {peer, cause, text}; }
};

// The wall time of the past monotonic instant `then_ns`, given both clocks' readings now (0 when the
// instant lies before the wall clock's start).
inline uint64_t wall_at(uint64_t wall_now_ns, uint64_t now_ns, uint64_t then_ns) noexcept {
    const uint64_t ago = now_ns > then_ns ? now_ns - then_ns : 0;
    return wall_now_ns > ago ? wall_now_ns - ago : 0;
}

// The monotonic instant of the past wall time `then_wall_ns`, given both clocks' readings now; the
// inverse of wall_at (0 when it lies before the monotonic clock's start).
inline uint64_t monotonic_at(uint64_t wall_now_ns, uint64_t now_ns, uint64_t then_wall_ns) noexcept {
    const uint64_t ago = wall_now_ns > then_wall_ns ? wall_now_ns - then_wall_ns : 0;
    return now_ns > ago ? now_ns - ago : 0;
}

class PeerLives {
public:
    using Listener = std::function<void(const PeerFailureRecord&)>;
    static constexpr size_t kMaxFailed = 4096;
    // Suspicions are held only for peers with a session (the peer table's cap); one more is not kept.
    static constexpr size_t kMaxSuspected = 4096;

    // The text every wait on a failed peer ends with.
    static std::string failure_text(uint64_t peer, std::string_view cause);

    // Adds `listener`, called while `owner` lives.
    void listen(std::weak_ptr<const void> owner, Listener listener);

    // Marks `peer` failed with `cause`, unless it already is; then tells every live listener (outside
    // the lock). True when the peer was newly failed.
    bool fail(uint64_t peer, uint64_t session_id, std::string_view cause, uint64_t now_ns,
              uint64_t silent_since_wall_ns = 0, bool proven = false);
    // Silence seen on the peer's session `session_id` (at `now_ns`): an Alive peer is Suspected until
    // it is heard on that session or a proven one. A failed or evicted peer stays so.
    void suspect(uint64_t peer, uint64_t session_id, uint64_t now_ns);
    // The peer's failed tables were emptied (eviction): a Failed peer is Evicted, its cause kept; a
    // suspicion goes. The eviction listeners are told (outside the lock) either way.
    void evicted(uint64_t peer);
    // The peer's state now.
    PeerState state_of(uint64_t peer) const;
    // True when `peer` is Failed or Evicted.
    bool is_failed(uint64_t peer) const { return failure_of(peer).has_value(); }
    // Adds `listener` for evictions (a peer gone from the peer tables), called while `owner` lives.
    using EvictionListener = std::function<void(uint64_t peer)>;
    void listen_evictions(std::weak_ptr<const void> owner, EvictionListener listener);
    // A session of `peer` was installed (`proves_id`: this node dialled it with the peer's static key):
    // a failure goes when the session proves the id (as `heard`), and the back listeners are told
    // either way (outside the lock).
    void installed(uint64_t peer, bool proves_id);
    // Adds `listener` for a peer that may be reachable again: a session of it installed, or its
    // failure (or eviction) cleared. Called while `owner` lives, outside the record's lock; the
    // listener looks at what it waits for (the peer's state, its session) itself.
    using BackListener = std::function<void(uint64_t peer)>;
    void listen_back(std::weak_ptr<const void> owner, BackListener listener);

    // Tells the listeners again of a peer still held for failed (waits begun since its failure end
    // then too); false when the peer is not failed.
    bool remind(uint64_t peer);
    // The failure text while `peer` is held for failed.
    std::optional<std::string> failure_of(uint64_t peer) const;
    // The whole record while `peer` is held for failed.
    std::optional<PeerFailureRecord> record_of(uint64_t peer) const;
    // The peer was heard on a session that proves its id: it is no longer failed. Cheap when nothing is.
    // `tell`: the back listeners hear of a failure cleared (false for a caller that holds locks they
    // must not run under, and tells them itself once it let go: a session installation).
    void heard(uint64_t peer, bool tell = true);
    // The peer was heard on session `session_id`. Anyone holding the mesh key can make a session under
    // any id, so only a session that proves the id (`proves_id`: this node dialled it with the peer's
    // static key, or the peer's entity has signed something fresh over it since) or the very session
    // the failure was recorded on clears the failure; traffic on another keeps it.
    void heard_on(uint64_t peer, uint64_t session_id, bool proves_id);
    // As heard_on, for traffic at some instant after `since_ns` (node clock, monotonic), not known
    // when: a failure recorded after `since_ns` may be newer than what was heard and stays.
    void heard_since(uint64_t peer, uint64_t since_ns, uint64_t session_id, bool proves_id);
    // The peer's entity signed something at `signed_wall_ns` (its announcement, straight from it): a
    // failure of a peer silent since before that instant is cleared, whatever session it came over.
    // A dead peer signs nothing after it fell silent, so a copy of what it signed before proves
    // nothing. True when a failure was cleared.
    bool signed_after(uint64_t peer, uint64_t signed_wall_ns);
    // Peers Failed or Evicted, and peers with any record (Suspected as well).
    size_t failed_count() const noexcept { return failed_count_.load(std::memory_order_acquire); }
    size_t marked_count() const noexcept { return marked_count_.load(std::memory_order_acquire); }
    uint64_t suspicions_refused() const noexcept { return suspicions_refused_.load(std::memory_order_relaxed); }
    uint64_t failures() const noexcept { return failures_.load(std::memory_order_relaxed); }

    // Someone waits on a peer while one of these lives.
    class Interest {
    public:
        Interest() = default;
        Interest(std::shared_ptr<PeerLives> board, uint64_t peer);
        Interest(Interest&& o) noexcept : board_(std::move(o.board_)), peer_(o.peer_) {}
        Interest& operator=(Interest&& o) noexcept;
        Interest(const Interest&) = delete;
        Interest& operator=(const Interest&) = delete;
        ~Interest() { release(); }

    private:
        void release() noexcept;
        std::shared_ptr<PeerLives> board_;
        uint64_t peer_ = 0;
    };
    static Interest interest(const std::shared_ptr<PeerLives>& board, uint64_t peer) { return {board, peer}; }

    // Components whose own tables say which peers they wait on (the pending RPC calls) add a source
    // instead of holding an Interest per wait; the probe asks them at each of its turns.
    using WaitedSource = std::function<void(std::vector<uint64_t>& out)>;
    void add_waited_source(std::weak_ptr<const void> owner, WaitedSource source);

    // The peers somebody waits on now (each once).
    std::vector<uint64_t> waited_on() const;

    // A wait on a peer has begun (its entry is already where `waited_on` finds it): wakes the liveness
    // probe when it sleeps, which it does while nobody waits. A holder of an Interest needs no call;
    // a source calls it for each wait it adds. One fence and one load while the probe is awake.
    void wait_begun();
    // The probe's side. `set_probe_waker` gives what wakes it (called at most once per sleep, from the
    // thread that began a wait). `probe_sleeps` marks the probe asleep and then looks at the waits:
    // true when nobody waits (from then on the first wait that begins calls the waker); false, and
    // awake, when somebody does. `probe_awake` clears the mark once it runs again.
    void set_probe_waker(std::function<void()> waker);
    bool probe_sleeps();
    void probe_awake() noexcept { probe_asleep_.store(false, std::memory_order_relaxed); }

    // The error of `peer` while it is held for failed.
    std::optional<AdapterError> error_of(uint64_t peer) const;

private:
    // One peer's record. `failure` is set while Failed or Evicted; `session_id` and `since_ns` name
    // the suspected session and when it was suspected.
    struct Record {
        PeerState state = PeerState::Alive;
        uint64_t session_id = 0;
        uint64_t since_ns = 0;
        std::optional<PeerFailureRecord> failure;
    };
    // Under mu_: drops the record at `it` and keeps the counts.
    void erase_locked(std::unordered_map<uint64_t, Record>::iterator it);
    // Under mu_: drops the record at `it`; the back listeners to tell (outside the lock) when it held
    // a failure.
    OwnedListeners<BackListener>::Live clear_locked(std::unordered_map<uint64_t, Record>::iterator it);
    void count_locked();
    // Under mu_: a record heard on `session_id` (proving the id or not) after `since_ns` goes.
    bool clears_locked(const Record& r, uint64_t since_ns, uint64_t session_id, bool proves_id) const;

    mutable std::mutex mu_;
    OwnedListeners<Listener> listeners_;
    OwnedListeners<EvictionListener> eviction_listeners_;
    OwnedListeners<BackListener> back_listeners_;
    std::unordered_map<uint64_t, Record> records_;
    size_t failed_held_ = 0;     // under mu_: records Failed or Evicted
    size_t suspected_held_ = 0;  // under mu_
    std::atomic<size_t> failed_count_{0};
    std::atomic<size_t> marked_count_{0};
    std::atomic<uint64_t> failures_{0};
    std::atomic<uint64_t> suspicions_refused_{0};

    mutable std::mutex interest_mu_;
    std::unordered_map<uint64_t, uint32_t> interest_;
    OwnedListeners<WaitedSource> sources_;
    std::shared_ptr<const std::function<void()>> probe_waker_;  // under interest_mu_
    std::atomic<bool> probe_asleep_{false};
};

}  // namespace qel::zere::peers
