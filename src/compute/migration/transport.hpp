#pragma once
// Migration messages between nodes, and the driving of a node's MigrationHandler by time and liveness.
//
// Each message to a peer travels as one event on one reliable, credit-limited stream per peer: the
// channel stream of the reserved hash kMigrationChannelHash (its name is no valid channel name, so no
// channel can share it). The stream's packets are reliable but handed over as they arrive, so the
// receiver puts them back into stream order (packet sequence, then event index) per peer and stream
// incarnation before the handler sees them; the handler is given the authenticated sender. The event
// bytes are the message's own encoding. Inbound one-shot 0x0500 packets (one message per event) are
// handled too, through the node's 0x0500 slot.
//
// Received messages that can take long to handle (a snapshot of a large daemon taken, encoded and cut
// into chunks; one restored; a buffer of events applied) are handled off the node's receive task, on
// the runtime's blocking pool: the receive task must keep reading meanwhile, or the peers' heartbeats
// wait unread, the node judges live peers failed and the migration ends for nothing. Messages are
// still handled one at a time, in the order the receive task handed them over (each peer's stream in
// stream order): one job drains the transport's queue, and a message's stream credit returns once it
// is handled, so the stream's window bounds what waits. A quick one (a snapshot chunk that does not
// complete its snapshot: most of a migration's messages) with nothing waiting before it is handled
// on the receive task at once, which spares the stream a hand-off per chunk. One-shot messages wait
// at most kMaxQueuedOneShots at a time; one more is dropped (counted in `one_shot_dropped`).
//
// Replies addressed to this node are handed straight back, at most 32 per received message. The node's
// failure of a peer this node has migration state with, or of a node local callers watch (the nodes
// compute groups placed their members on), is reported once to `on_node_failure` as the node's record
// of peer states tells it (its failure listener, and its eviction listener for a peer gone from the
// tables), with its text. Whether a node failed is the record's to say: a node merely without a
// session (not connected yet, or between two sessions) has not failed, and what settles a migration
// is kept for its session; the time-outs of the handler and of the migration's starter end a wait on
// a node that never comes. A node is looked at when it begins to take part in a migration (a
// migration started here, a message other than a mid-snapshot chunk handled, a send that found no
// session). A reported node is looked at again when the record says it is back (a session of it
// installed, its failure cleared): it may be reported anew; a watched node never connected counts
// from its first session. A ticker runs every 50 ms for the handler's own time-outs and nothing else.
//
// The first messages of a migration started here are sent like any other, but their send is followed:
// when one fails (no session any more, the stream gone), the rest of that start's messages are dropped
// and the failure "send_subprotocol failed: {error}" is kept for the migration's waiter. A first start
// also aborts its record ("initial send failed: ..."); a restart after NotReady keeps it. Failures of
// the other messages are counted only: time-outs and liveness end those migrations.
//
// A MigrationFailed queued to a peer supersedes the snapshot chunks of the same daemon queued to that
// peer before it and not sent yet: they are dropped (counted in `superseded`), whether still queued or
// already taken into the sending task's batch. The receiver's answer to the failure drops whatever
// those chunks would have built (the half-received snapshot, a restored copy), so leaving them out
// changes nothing there; sending them would only hold the failure back. That matters when the peer
// was cut off: a source that gave up on a stalled orchestrator has up to a whole snapshot queued to
// it (8 MiB is about 1,200 chunks), and an orchestrator let go again reads them all, forwarding each,
// before the failure that ends its record. The failure follows at most the stream's window of chunks
// already on their way. This needs no message of its own: the failure is the one that exists for it,
// and an orchestrator that judges its source or target failed still ends its record by itself.
//
// Nothing of an aborted migration leaves after its failure. A chunk the orchestrator forwards, and
// the first messages of a start, are made under the migration's record; an abort on another thread
// can end that record, and queue the failure, after the message was made and before it is queued.
// Where the message takes its place in the peer's queue (under the queue's lock, which the failure
// takes after the record ended), it is dropped (counted in `superseded`) unless that record is still
// the daemon's: queued after the failure it would reach the target behind it and open a half-received
// snapshot nobody ends, or the source and start a snapshot nobody takes.
//
// A message that settles a migration (MigrationFailed, ActivateAck) for a peer this node has no
// session with any more is kept instead of dropped, and queued again once a session to the peer
// exists (the record's back listener, or a look right after keeping): a peer evicted while it was
// cut off for long may come back with a new handshake before its own liveness check judges this
// node failed, and would then wait for that settlement for ever. Kept at most 64 per peer and 1,024
// peers, for at most 300 s (the
// source entry's own last resort); the oldest goes first, and every one dropped is counted. A kept
// message is stale, and dropped, once anything else about its daemon is queued to that peer or comes
// from it: the two have moved on (a new attempt), and the old settlement must not end the new one.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/bytes.hpp"
#include "base/peer_failure.hpp"
#include "compute/migration/handler.hpp"
#include "runtime/runtime.hpp"
#include "zere/node/tables.hpp"
#include "zere/wire/stream_table.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::compute::migration {

// XXH3-64 of "qel:compute:migration".
uint64_t migration_channel_hash() noexcept;
// The stream id (channel hash with bit 48 set).
uint64_t migration_stream_id() noexcept;
// The window of the stream's implicit creation: either end may create it first, from received data,
// and both ends must agree on it for credit to flow.
inline constexpr uint32_t kMigrationStreamWindow = zere::kDefaultStreamWindow;
inline constexpr size_t kMaxLocalHandBacks = 32;
// The handler's tick (its time-outs, a frozen source's question to its target).
inline constexpr uint64_t kTickPeriodNs = 50'000'000;
// Per peer: packets held for order, and their bytes.
inline constexpr size_t kReorderMaxPackets = 4096;
inline constexpr size_t kReorderMaxBytes = 8u << 20;
inline constexpr size_t kReorderMaxPeers = 4096;
// Send failures kept for waiters that have not looked yet.
inline constexpr size_t kMaxKeptSendFailures = 4096;
// One-shot messages waiting to be handled (stream messages are bounded by their stream's window).
inline constexpr size_t kMaxQueuedOneShots = 1024;
// Settling messages kept for peers without a session (see the top of the file).
inline constexpr size_t kMaxKeptPerPeer = 64;
inline constexpr size_t kMaxKeptPeers = 1024;
inline constexpr uint64_t kKeptMaxAgeNs = 300ULL * 1'000'000'000ULL;

struct TransportCounters {
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> one_shot_received{0};
    std::atomic<uint64_t> one_shot_dropped{0};  // too many waiting to be handled
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> send_failures{0};
    std::atomic<uint64_t> handler_errors{0};
    std::atomic<uint64_t> reorder_dropped{0};
    std::atomic<uint64_t> hand_backs_dropped{0};
    std::atomic<uint64_t> failures_reported{0};
    std::atomic<uint64_t> initial_send_failures{0};
    std::atomic<uint64_t> superseded{0};    // chunks dropped behind a failure of their migration
    std::atomic<uint64_t> kept{0};          // settling messages kept for a peer without a session
    std::atomic<uint64_t> kept_sent{0};     // ... queued again once it had one
    std::atomic<uint64_t> kept_dropped{0};  // ... dropped (too many, too old)
};

// While held, its listener hears of node failures (see MigrationTransport::subscribe_node_failures).
using NodeFailureSubscription = std::shared_ptr<void>;

// Opens snapshot envelopes with the node's X25519 static key.
class NodeMigrationIdentity final : public MigrationIdentity {
public:
    explicit NodeMigrationIdentity(std::shared_ptr<const zere::node::ZereNode> node) : node_(std::move(node)) {}
    Result<std::optional<zere::EntityKeypair>, std::string> unseal_snapshot(const StateSnapshot& snapshot) override;

private:
    std::shared_ptr<const zere::node::ZereNode> node_;
};

// The hooks a node gives its handler: identity transport and the peers' static keys.
MigrationHooks node_migration_hooks(const std::shared_ptr<zere::node::ZereNode>& node);

class MigrationTransport : public std::enable_shared_from_this<MigrationTransport> {
public:
    // Registers the stream's frame sink on the node and starts the ticker. The caller installs
    // `one_shot_handler()` in the node's 0x0500 slot (directly, or through the compute runtime).
    static std::shared_ptr<MigrationTransport> start(std::shared_ptr<zere::node::ZereNode> node,
                                                     std::shared_ptr<MigrationHandler> handler);
    ~MigrationTransport();
    // Unregisters the sink and stops the ticker; queued sends are dropped.
    void stop();

    const std::shared_ptr<MigrationHandler>& handler() const noexcept { return handler_; }
    std::shared_ptr<zere::node::SubprotocolHandler> one_shot_handler();
    const TransportCounters& counters() const noexcept { return counters_; }

    // Sends what the handler returned on this node: remote messages queued on their peers' streams,
    // local ones handed back.
    void dispatch(OutgoingList list);
    // Starts a migration orchestrated here and sends its first messages (all to the source for a
    // TakeSnapshot, all to the target for snapshot chunks). `retry` picks the texts of a restart.
    Result<void, MigrationError> start_migration(uint64_t daemon_origin, uint64_t source_node, uint64_t target_node,
                                                 bool transport_identity = false, bool retry = false);
    // Aborts a migration orchestrated here and tells its source and target.
    Result<void, MigrationError> abort(uint64_t daemon_origin, MigrationFailureReason reason);

    // Nodes whose failure matters beyond the handler's own migration state (the nodes a group placed
    // its members on), and who hears of a failure: each failed node is reported once per failure to
    // the handler and then to every listener, as the node's record tells it. Watches count: a node
    // stays watched until each watch_node is matched by an unwatch_node. A watched node counts only once
    // it has been seen as a live peer (at the watch, or when a session of it is installed; a node
    // reached through others has no liveness here); after that, one its record holds for failed has
    // failed, one merely without a session has not.
    void watch_node(uint64_t node);
    void unwatch_node(uint64_t node);
    [[nodiscard]] NodeFailureSubscription subscribe_node_failures(std::function<void(uint64_t node)> listener);
    // The send failure of a migration started here, taken once (see above).
    std::optional<MigrationError> take_send_failure(uint64_t daemon_origin);

    // A one-shot message from `from`: queued to be handled (see the top of the file).
    void receive(uint64_t from, std::span<const uint8_t> bytes);
    // One event of the migration stream, as the channel layer hands it over.
    void on_stream_event(uint64_t from, uint64_t sequence, uint32_t index, uint32_t count, Bytes bytes,
                         std::shared_ptr<void> consumption);

private:
    MigrationTransport(std::shared_ptr<zere::node::ZereNode> node, std::shared_ptr<MigrationHandler> handler);
    // The first messages of one start, followed by their send.
    struct InitialSend {
        uint64_t origin = 0;
        uint64_t start_id = 0;
        bool retry = false;
        bool last = false;
    };
    struct Queued {
        Bytes bytes;
        std::optional<InitialSend> initial;
        uint64_t order = 0;  // its place in the peer's queue
    };
    struct PeerOut;

    void process(uint64_t from, Result<OutgoingList, MigrationError> first);
    // `under_record`: the orchestrator record the message was made under (see Outgoing); the message
    // is dropped when that is no longer the daemon's record by the time its place is taken.
    void queue_remote(uint64_t peer, Bytes bytes, std::optional<InitialSend> initial = std::nullopt,
                      bool was_kept = false, std::shared_ptr<MigrationOrchestrator::Cell> under_record = nullptr);
    // The peer's sending task. It holds `self` from the moment it is made: the task starts later on
    // the runtime, and the transport may be let go of before that.
    rt::Task<void> pump(std::shared_ptr<MigrationTransport> self, uint64_t peer);
    // Whether the sending task sends `q` now (false: a failure queued behind it superseded it).
    bool take_turn(PeerOut& out, const Queued& q);
    // A sent (or failed) initial message; `error` is the send's failure.
    void initial_sent(const InitialSend& s, const std::optional<std::string>& error);
    static rt::Task<void> tick(std::weak_ptr<MigrationTransport> weak, std::shared_ptr<rt::NodeClock> clock);
    // The node's failure board told of a peer's failure: reported at once when a migration or a local
    // caller waits on it.
    void on_peer_failed(const qel::PeerFailure& failure);
    // The record told that `peer` may be reachable again: its kept messages go, and it is looked at.
    void on_peer_back(uint64_t peer);
    // A look at `n` when a migration or a local caller waits on it: one its record holds for failed is
    // failed; one live again, or merely without a session, may be reported again later.
    void look_at(uint64_t n);
    // The same look at every node the handler has migration state with.
    void look_at_involved();
    void judge_now(uint64_t n, bool involved);
    // Reports `n` failed once (to the handler and the local listeners) until it is seen live again.
    void judge(uint64_t n, bool involved, bool failed, std::optional<std::string> cause);
    // Keeps a settling message for a peer without a session; queues the kept ones of a peer that has
    // one again; drops the ones kept too long.
    void keep(uint64_t peer, Bytes bytes);
    void resend_kept(uint64_t peer);
    void expire_kept();
    // Drops what is kept for the peer about the daemon this message names.
    void forget_kept(uint64_t peer, const Bytes& message);

    struct Held {
        Bytes bytes;
        std::shared_ptr<void> consumption;  // its credit returns when it is handled
        uint32_t count = 1;                 // events in its packet
    };
    struct PeerIn {
        std::mutex mutex;  // held while this peer's events are put in order and queued
        std::weak_ptr<void> incarnation;
        // The next event expected: (packet sequence, event index).
        std::pair<uint64_t, uint32_t> next{0, 0};
        // Events that came ahead of their turn, by (sequence, index).
        std::map<std::pair<uint64_t, uint32_t>, Held> held;
        size_t held_bytes = 0;
    };
    // A received message waiting to be handled.
    struct Ready {
        uint64_t from = 0;
        Bytes bytes;
        std::shared_ptr<void> consumption;  // a stream event's credit: it returns once handled
        bool one_shot = false;
    };
    // Handles a quick message with nothing waiting before it at once, else queues it and starts the
    // draining job when none runs. False when it was dropped (too many one-shot messages waiting).
    bool enqueue(Ready r);
    // The draining job, on the blocking pool: handles the queue in order until it is empty.
    void drain();
    void handle_ready(const Ready& r);

    struct PeerOut {
        std::mutex mutex;
        std::deque<Queued> queue;
        bool running = false;
        uint64_t next_order = 0;
        // Per daemon, the place of the last MigrationFailed queued and not handled by the sending task
        // yet: chunks of that daemon placed before it are not sent. Bounded by the queue.
        std::map<uint64_t, uint64_t> failed_at;
        // Whether `q` is a chunk that a failure queued behind it supersedes (the lock held).
        bool superseded(const Queued& q) const;
    };

    std::shared_ptr<zere::node::ZereNode> node_;
    std::shared_ptr<MigrationHandler> handler_;
    TransportCounters counters_;
    std::mutex peers_mutex_;
    std::map<uint64_t, std::shared_ptr<PeerIn>> in_;
    std::map<uint64_t, std::shared_ptr<PeerOut>> out_;
    std::mutex failed_mutex_;
    std::set<uint64_t> reported_failed_;
    struct Watch {
        size_t count = 0;
        bool seen = false;  // seen as a live peer since it was first watched
    };
    std::map<uint64_t, Watch> watched_;  // bounded by what local callers ask to watch
    uint64_t next_listener_ = 0;
    std::map<uint64_t, std::function<void(uint64_t)>> failure_listeners_;
    // The start whose first messages are in flight, per origin (entries leave when the last one is
    // sent or one failed), and the send failures kept for waiters (only for origins with a record).
    std::mutex starts_mutex_;
    uint64_t next_start_ = 0;
    std::map<uint64_t, uint64_t> starts_in_flight_;
    std::map<uint64_t, MigrationError> send_failures_;
    std::optional<uint64_t> sink_id_;
    std::atomic<bool> stopped_{false};
    std::optional<rt::JoinHandle<void>> ticker_;
    struct Kept {
        Bytes bytes;
        uint64_t since_ns = 0;
    };
    std::mutex kept_mutex_;
    std::map<uint64_t, std::deque<Kept>> kept_;
    std::atomic<size_t> kept_peers_{0};  // kept_.size(), read without the lock
    std::shared_ptr<zere::node::SubprotocolHandler> one_shot_;
    std::mutex ready_mutex_;
    std::deque<Ready> ready_;
    size_t ready_one_shots_ = 0;
    bool draining_ = false;  // a draining job runs or is about to
};

}  // namespace qel::compute::migration
