#pragma once
// Streams of a session: the per-stream state (sequences, send credit, receive credit, reliability
// mode, counters), the session's stream table with its memory of recently closed streams, the sweep
// that enforces the stream limit and the idle time-out, and the statistics snapshot.
//
// Who calls what:
//   - the send path (send.hpp) reserves credit and sequences with `reserve_send`;
//   - the receive path's stream bookkeeping (receive/stream_arms.cpp) creates missing states, checks
//     `recently_closed` and keeps `rx_seq` and `inbound_pending`;
//   - the credit loop applies grants with `apply_grant` and keeps the three receive-side fields;
//   - the heartbeat task runs `sweep` with the configured idle time-out and limit.
// Timestamps read the table's clock (the node clock; the system clock until set).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "base/sharded_map.hpp"
#include "runtime/node_clock.hpp"
#include "zere/wire/reliability.hpp"

namespace qel::rt {
class AsyncMutex;
class Notify;
}  // namespace qel::rt

namespace qel::zere {

// The open request of a stream.
struct StreamConfig {
    uint32_t window_bytes = 65536;  // 0: no credit accounting
    uint8_t fairness_weight = 1;    // 0 counts as 1
    bool reliable = false;
    bool scheduled = false;  // packets go through the router's fair scheduler
};

// What an open returns: a value naming one incarnation of a stream.
struct StreamHandle {
    uint64_t peer_node_id = 0;
    uint64_t stream_id = 0;
    uint64_t ordinal = 0;
    StreamConfig config;
};

// The window in bytes of a stream created implicitly (single-message sends, received data).
inline constexpr uint32_t kDefaultStreamWindow = 65536;
// The per-session stream limit a table starts with (the node configuration's, 4096, until set).
inline constexpr uint64_t kDefaultStreamLimit = 4096;
// How long traffic for a closed stream is ignored.
inline constexpr uint64_t kRecentlyClosedNs = 2'000'000'000ULL;

// How far beyond what it sent a sender takes a receiver's grant figure (a grown receive window is at
// most 16 MiB).
inline constexpr uint64_t kGrantAheadCap = 16ULL << 20;

// The credit cost of one packet: its payload (4 + length per event) plus header and tag (84),
// saturated at 2^32-1.
inline uint32_t packet_cost(uint64_t payload_len) noexcept {
    const uint64_t c = payload_len + 84;
    return c > UINT32_MAX || c < payload_len ? UINT32_MAX : static_cast<uint32_t>(c);
}

// One stream of a session.
struct StreamState {
    // `reliability_clock`: what the reliable mode's timers read (the steady clock when empty);
    // `congestion`: the session's congestion state its reliable mode shares (none: one of its own).
    StreamState(const StreamConfig& config, uint64_t ordinal, uint64_t now_wall_ns,
                Clock::duration give_up_silence = ReliableStream::kDefaultGiveUpSilence,
                std::function<Clock::time_point()> reliability_clock = {},
                std::shared_ptr<SessionCongestion> congestion = {});

    // Events of this stream still waiting in their inbound shard, and their cost in credit bytes.
    std::atomic<uint64_t> inbound_pending{0};
    std::atomic<uint64_t> inbound_bytes{0};
    std::atomic<uint64_t> tx_seq{0};
    std::atomic<uint64_t> rx_seq{0};  // the next in-order sequence expected
    std::mutex mutex;                 // guards `reliability`
    // A reliable mode also holds the slots of packets whose send is under way (ReliableStream::reserve):
    // they hold room in the windows until recorded, so that recording never pushes an unacknowledged
    // packet out.
    std::unique_ptr<StreamReliability> reliability;
    std::atomic<uint64_t> last_activity_ns;  // wall clock
    std::atomic<uint64_t> tx_bytes_sent{0};
    std::atomic<uint64_t> tx_bytes_acked{0};
    std::atomic<uint64_t> backpressure_events{0};
    std::atomic<uint64_t> credit_grants_received{0};
    std::atomic<uint64_t> credit_grants_sent{0};
    // Receive side: last granted consumption + window, cumulative consumed bytes, window.
    std::atomic<uint64_t> rx_grant_limit;
    std::atomic<uint64_t> rx_consumed{0};
    std::atomic<uint32_t> rx_window;
    // Receive side: the growth of the receive window beyond rx_window that the node's credit ledger
    // last granted (0: none); grants fall due further apart once it is large (streams/credit.hpp).
    std::atomic<uint64_t> rx_growth{0};
    const uint64_t ordinal;
    const uint32_t tx_window;
    std::atomic<uint32_t> tx_credit_remaining;
    std::atomic<bool> active{true};
    // Events of packets this incarnation sent (the index the next accepted event takes).
    std::atomic<uint64_t> tx_events_accepted{0};
    // Receive side: the cost (payload + 84) of every admitted packet, and when data last arrived
    // (monotonic ns); the grant re-sends read them.
    std::atomic<uint64_t> rx_received{0};
    std::atomic<uint64_t> rx_last_data_ns{0};
    // Receive side: set while some consumption stays short of a grant step, so that the retransmission
    // sender grants it once no data came for a tick (the sender's window may be smaller than the
    // step: it then waits for exactly that grant), instead of leaving it to the heartbeat.
    std::atomic<bool> rx_idle_grant{false};
    // Receive side: the sender showed a window of at least a grant step and a largest packet (what it
    // sent before the first grant); its steps then always fall due, and no idle grant is armed.
    std::atomic<bool> rx_sender_ample{false};
    // A grant not yet shown to have reached the sender (under `mutex`): the sender shows it once data
    // arrives beyond the limit it had before that grant. Until then the largest figure granted is
    // sent again whenever no data came for the back-off interval.
    struct GrantRetry {
        bool pending = false;
        uint64_t prev_limit = 0;  // the sender's limit before the unconfirmed grant
        uint64_t figure = 0;      // the largest figure granted (what a resend carries)
        uint64_t sent_ns = 0;     // monotonic ns of the last (re)send
        uint64_t backoff_ns = 0;
        uint32_t resends = 0;
    } grant_retry;
    const uint8_t fairness_weight;
    const bool reliable;
    // Set on an incarnation opened while the peer has not yet confirmed the close of the one before
    // (see StreamTable::await_close_confirmation): until it does, sends on it are back-pressured, so
    // that a peer still holding the old incarnation's sequences never takes the new one's packets as
    // duplicates.
    std::atomic<bool> awaiting_peer_close{false};
    // The session counter of the first data packet of this incarnation heard from the peer (0 until
    // one arrives). The peer sends a new incarnation's packets only after its close of the old one,
    // so a reset sealed under a lower counter closed an earlier incarnation and must not close this.
    std::atomic<uint64_t> first_rx_counter{0};
    // Senders that found this stream's credit (or reliable window) short wait in this line, in arrival
    // order, and only the one at its head waits for new room on the session. Without it every room
    // notice woke every waiting sender of the stream, and all but one went back to sleep (64 callers
    // of one service spent a third of their CPU so). Made on first need, under `mutex`.
    std::shared_ptr<rt::AsyncMutex> credit_line;
    // Reliable senders of this stream take turns under this lock, each reserving, sealing and sending
    // its packets before the next begins, so that the packets leave in sequence order. Made on first
    // need, under `mutex`.
    std::shared_ptr<rt::AsyncMutex> send_turn;

    void touch(uint64_t now_wall_ns) noexcept { last_activity_ns.store(now_wall_ns, std::memory_order_relaxed); }
    // Gives `cost` bytes of credit back (an unsent reservation): saturating, not capped at the window.
    void release_credit(uint32_t cost) noexcept;
    // Applies a grant carrying the receiver's cumulative consumed bytes; returns the credit added.
    uint64_t apply_grant(uint64_t cumulative_consumed) noexcept;
};

struct StreamStats {
    uint64_t tx_seq = 0;
    uint64_t rx_seq = 0;
    uint64_t inbound_pending = 0;
    uint64_t last_activity_ns = 0;
    bool active = false;
    uint64_t backpressure_events = 0;
    uint32_t tx_credit_remaining = 0;
    uint32_t tx_window = 0;
    uint64_t credit_grants_received = 0;
    uint64_t credit_grants_sent = 0;

    static StreamStats of(const StreamState& s);
};
// The ten keys in their fixed order; none gives "null".
std::string stream_stats_json(const std::optional<StreamStats>& stats);

// What a sender learns when its reliable stream gave up: which events of the incarnation were not
// confirmed delivered (half-open index ranges over the events it accepted, in order).
struct GiveUpReport {
    uint64_t ordinal = 0;
    uint64_t accepted = 0;
    std::vector<SeqRange> undelivered;
    std::string to_string() const;
};

// The stream table of a session.
class StreamTable {
public:
    // Shards of each of the session's maps. A session's streams are served by the node's few runtime
    // workers, not by every processor of the host, and a table sized by the processor count (64 shards
    // of 128 bytes on a 16-way host, two maps) cost 16 KB a session before it held a stream: most of
    // what a hub paid a member. Eight is what a two-way host gives them anyway.
    static constexpr size_t kShards = 8;

    explicit StreamTable(std::shared_ptr<rt::NodeClock> clock = rt::system_node_clock(), bool default_reliable = false);

    void set_clock(std::shared_ptr<rt::NodeClock> clock);
    const std::shared_ptr<rt::NodeClock>& clock() const noexcept { return clock_; }

    // The state of this id, created from `config` with the next ordinal (from 1) when absent; the
    // first open wins. Returns the state (found or created).
    std::shared_ptr<StreamState> open(uint64_t stream_id, const StreamConfig& config);
    // The state of this id, created when absent with the session's default reliability, weight 1,
    // window 65536 and ordinal 0.
    std::shared_ptr<StreamState> get_or_create_default(uint64_t stream_id);
    // As get_or_create_default with an explicit reliability (received data with the reliable flag).
    std::shared_ptr<StreamState> get_or_create(uint64_t stream_id, bool reliable);
    std::shared_ptr<StreamState> get(uint64_t stream_id) const;
    // Removes the state and remembers the close (traffic for the id is then ignored for 2 s, so that
    // late packets of the old incarnation cannot pass as the next one's); false when absent. With
    // `remember` false nothing is remembered: for fire-and-forget streams, whose packets carry no
    // order a late one could break, the next incarnation's first packets are taken at once.
    bool close(uint64_t stream_id, bool remember = true);
    // True while the stream was closed less than 2 s ago. At most kMaxRecentlyClosed closes are
    // remembered: beyond that the oldest is forgotten early (a peer closing streams faster than that
    // in 2 s gets no memory for its oldest).
    bool recently_closed(uint64_t stream_id) const;
    static constexpr size_t kMaxRecentlyClosed = 16384;
    // Closes idle streams (strictly above `idle_timeout_ns`), then the least recently active until at
    // most `limit` remain, then forgets closes aged 2 s or more. One walk and a selection: O(n).
    void sweep(uint64_t idle_timeout_ns, uint64_t limit);
    // The per-session stream limit, held at every creation: before a new state would take the table
    // above it, the least recently active streams are closed as the sweep would close them. A
    // creation from received data or a single-message send closes a further limit/16 (limits of 64
    // and more), so that a peer naming fresh ids pays one walk of the table per limit/16 of them.
    void set_limit(uint64_t limit) noexcept { limit_.store(limit == 0 ? 1 : limit, std::memory_order_relaxed); }
    uint64_t limit() const noexcept { return limit_.load(std::memory_order_relaxed); }
    // Streams closed to keep the table within its limit (at creation or by the sweep).
    uint64_t evicted() const noexcept { return evicted_.load(std::memory_order_relaxed); }
    bool has_unacked() const;
    // Closes a stream that gave up and keeps what it could not deliver for the handle's next send.
    // At most kMaxGiveUpReports are kept (the oldest is dropped).
    void close_gave_up(uint64_t stream_id, GiveUpReport report);
    std::optional<GiveUpReport> give_up_report(uint64_t stream_id, uint64_t ordinal) const;
    static constexpr size_t kMaxGiveUpReports = 256;

    // Closes of reliable streams told to the peer (a reset) and not yet confirmed by it. The reset may
    // be lost; a peer that missed it would still expect the old incarnation's next sequence and drop
    // the new incarnation's first packets as duplicates (acknowledging them). So the reset is sent
    // again until the peer confirms (a selective ack with base 0 and the one empty range [q, q), q
    // being the sequence of a reset packet sent for this close, at least `first_reset_seq`), and an
    // incarnation opened meanwhile sends nothing until then. Resends back off from 20 ms to 1 s.
    // A resend counts against kMaxCloseResends only while the peer is heard (some packet of it came
    // within kCloseHeardWindowNs, see note_heard): a resend into a cut can reach nobody, and a wait
    // that ran out during the cut would let the new incarnation's data fall into the old one's state
    // once the cut heals. After kMaxCloseResends counted resends the wait ends unconfirmed (a peer
    // that is heard but never confirms delays a re-open by about 7 s), and in any case
    // kCloseWaitBoundNs after the close (a peer unheard that long is evicted, and its session goes
    // with it). At most kMaxUnconfirmedCloses are held (the oldest goes first). The resends carry the
    // close's own reason (`reset_reason`, a ResetReason value): a give-up says so again.
    static constexpr uint64_t kCloseResendInitialNs = 20'000'000;
    static constexpr uint64_t kCloseResendMaxNs = 1'000'000'000;
    static constexpr uint32_t kMaxCloseResends = 12;
    // A little above the default heartbeat interval (5 s): a quiet peer that is reachable is heard
    // at least that often.
    static constexpr uint64_t kCloseHeardWindowNs = 6'000'000'000;
    // The default silence after which a peer is evicted.
    static constexpr uint64_t kCloseWaitBoundNs = 60'000'000'000;
    static constexpr size_t kMaxUnconfirmedCloses = 4096;
    void await_close_confirmation(uint64_t stream_id, uint64_t first_reset_seq, uint64_t now_mono_ns,
                                  uint8_t reset_reason = 0);
    // The peer's confirmation of a close: true when it ended a wait (the waiting incarnation may send).
    bool confirm_close(uint64_t stream_id, uint64_t echoed_reset_seq);
    // Ids whose reset is due again now (their back-off advanced), with the reason it carries; waits
    // that ran out of resends end.
    std::vector<std::pair<uint64_t, uint8_t>> close_resends_due(uint64_t now_mono_ns);
    bool has_unconfirmed_closes() const;
    // The session heard its peer (an authentic packet or heartbeat): closes waiting for confirmation
    // count their resends from here on (see await_close_confirmation). Counted only while a close
    // waits, so that the receive path writes nothing shared otherwise.
    void note_heard() noexcept {
        if (any_unconfirmed_.load(std::memory_order_relaxed)) heard_.fetch_add(1, std::memory_order_relaxed);
    }
    size_t size() const { return streams_.size(); }
    bool default_reliable() const noexcept { return default_reliable_; }
    // Fired (to all) when a grant adds send credit to a stream of this table or an acknowledgement
    // frees room in a reliable window: senders waiting for either look again at once instead of
    // sleeping out their back-off.
    const rt::Notify& send_room() const noexcept { return *send_room_; }
    void set_default_reliable(bool r) noexcept { default_reliable_ = r; }
    // How long reliable streams created from now on keep packets in flight without acknowledgement
    // progress before they give up (10 s unless set).
    void set_give_up_silence(std::chrono::nanoseconds d) noexcept { give_up_silence_ns_.store(d.count()); }
    std::chrono::nanoseconds give_up_silence() const noexcept {
        return std::chrono::nanoseconds(give_up_silence_ns_.load(std::memory_order_relaxed));
    }
    // Calls f(stream_id, state) for every stream.
    template <class F>
    void for_each(F&& f) const {
        streams_.for_each([&](const uint64_t& id, const std::shared_ptr<StreamState>& s) { f(id, s); });
    }

    // What one packet to this session's peer may carry and still leave unfragmented, as the send path
    // last learned it from the route (streams/path_room.hpp keeps it): `payload` 0 while unknown,
    // `checked_ns` the node clock's monotonic time of the lookup, `addr` the hash of the address it
    // was asked for.
    struct PathRoom {
        std::atomic<uint32_t> payload{0};
        std::atomic<uint64_t> checked_ns{0};
        std::atomic<size_t> addr{0};
    };
    PathRoom& path_room() noexcept { return path_room_; }
    // What the session's closed reliable streams left of the path for the next ones.
    const std::shared_ptr<PathMemory>& path_memory() const noexcept { return path_memory_; }

    // Compatibility for the wire layer's callers: open with these settings and return the ordinal.
    uint64_t open_stream(uint64_t stream_id, bool reliable, uint8_t fairness_weight, uint32_t credit_window_bytes) {
        return open(stream_id, StreamConfig{credit_window_bytes, fairness_weight, reliable, false})->ordinal;
    }

private:
    std::shared_ptr<StreamState> insert_or_get(uint64_t stream_id, const StreamConfig& config, bool implicit);
    void remember_close(uint64_t stream_id);
    // Closes up to `count` of the least recently active streams other than `spare`; a stream touched
    // meanwhile stays. The oldest quarter of the table found by one walk is kept as the next
    // candidates (under evict_mu_), so that a peer naming fresh ids costs one walk per quarter of the
    // limit, not per creation. Returns the number closed.
    size_t evict_oldest(size_t count, std::optional<uint64_t> spare);
    // Forgets remembered closes aged 2 s or more, and the oldest beyond kMaxRecentlyClosed, from the
    // front of the order they were made in.
    void forget_aged_closes();
    void forget_closes_locked(uint64_t now_mono_ns);
    // A reliable stream leaves the table: its congestion state goes to the path memory.
    void leave_path(const StreamState& s);

    std::shared_ptr<rt::NodeClock> clock_;
    PathRoom path_room_;
    std::shared_ptr<PathMemory> path_memory_;
    ShardedMap<uint64_t, std::shared_ptr<StreamState>> streams_;
    ShardedMap<uint64_t, uint64_t> recently_closed_;  // stream id -> monotonic ns of the close
    std::mutex closed_order_mu_;
    std::deque<std::pair<uint64_t, uint64_t>> closed_order_;  // (monotonic ns, id), oldest first
    // A candidate for eviction: the state it was (by address) and its activity when it was chosen.
    struct EvictCandidate {
        uint64_t last_activity_ns;
        uint64_t id;
        const StreamState* state;
    };
    std::vector<EvictCandidate> evict_candidates_;  // newest first: the oldest is taken from the back
    std::atomic<uint64_t> next_ordinal_{1};
    std::atomic<uint64_t> count_{0};  // streams held, kept with every insert and removal
    std::atomic<uint64_t> limit_{kDefaultStreamLimit};
    std::atomic<uint64_t> evicted_{0};
    std::mutex evict_mu_;  // one eviction at a time, so concurrent creators never close twice the need
    mutable std::mutex reports_mu_;
    std::vector<std::pair<uint64_t, GiveUpReport>> reports_;  // oldest first
    std::shared_ptr<rt::Notify> send_room_;
    struct UnconfirmedClose {
        uint64_t first_reset_seq = 0;
        uint64_t sent_ns = 0;  // monotonic ns of the last (re)send
        uint64_t backoff_ns = 0;
        uint32_t resends = 0;
        uint64_t order = 0;       // insertion order, for the cap
        uint8_t reason = 0;       // what the reset says
        uint64_t started_ns = 0;  // monotonic ns of the close
        // heard_ as last seen, and when it was first seen so (0: the peer not heard since the close)
        uint64_t heard_mark = 0;
        uint64_t heard_ns = 0;
    };
    // Ends a wait (under closes_mu_): the incarnation waiting on it, if any, may send.
    void end_close_wait(uint64_t stream_id);
    mutable std::mutex closes_mu_;
    std::unordered_map<uint64_t, UnconfirmedClose> unconfirmed_closes_;
    uint64_t close_order_ = 0;
    std::atomic<bool> any_unconfirmed_{false};
    std::atomic<uint64_t> heard_{0};  // packets heard from the peer (note_heard)
    std::atomic<int64_t> give_up_silence_ns_{
        std::chrono::duration_cast<std::chrono::nanoseconds>(ReliableStream::kDefaultGiveUpSilence).count()};
    bool default_reliable_;
};

}  // namespace qel::zere
