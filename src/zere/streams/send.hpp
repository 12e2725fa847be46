#pragma once
// Sending batches of events on an open stream: `send_on_stream` (one attempt), `send_with_retry`
// (back-off 5 ms doubling to 200 ms after every back-pressured attempt) and `send_blocking` (the same
// back-off until the node's call deadline). A back-off ends early only when the stream has room again
// for what was refused (a grant or acknowledgement of this stream that makes it, or a session that
// stopped): the session's room notice fires for every stream of the session, and a retry woken by
// another stream's grant would spend the caller's retries without a chance to pass. A batch is cut into as few packets
// as fit (an event joins while L + n + 4 < 8109); each packet costs sum(4 + len) + 84 bytes of credit and takes the
// next sequence. For `send_on_stream` (one attempt) a batch whose cost fits the window is all or nothing for credit: it
// needs credit for all its packets before the first leaves, else back-pressure at once. Otherwise (a larger batch, or
// the retrying sends) a batch starts with credit for its first packet, and its later packets wait for credit (and for
// the reliable window) up to 30 s per packet instead of failing; a failure then says how many of the batch's events
// were sent. An event that no packet can carry (4 + length above 8108) is refused before anything of its batch leaves.
//
// `send_stream_packet` resends a stored packet under a fresh packet counter (the retransmission
// sender uses it). A reliable stream keeps a packet of many events in flight as its framed payload
// (one buffer, not a reference per event) and seals resends from it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/peer_failure.hpp"
#include "base/result.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "zere/peers/peers.hpp"
#include "zere/streams/credit.hpp"
#include "zere/wire/scheduler.hpp"
#include "zere/wire/stream_table.hpp"
#include "zere/wire/subprotocol.hpp"
#include "zere/wire/transport.hpp"

namespace qel::zere::node {
class ZereNode;
struct StreamsComponent;
}  // namespace qel::zere::node

namespace qel::zere::streams {

struct StreamSendError {
    enum class Kind { Backpressure, NotConnected, Transport };
    Kind kind = Kind::Transport;
    std::string message;  // Transport; for NotConnected, what a stream that gave up could not deliver
    // Events of the failed call's batch that were sent before the failure (their order kept): a retry
    // sends only the rest. Always 0 for back-pressure, which sends nothing of the batch.
    uint64_t accepted = 0;
    uint64_t batch = 0;
    // A send that ended at the node's failure of its peer (NotConnected, `message` the failure's text):
    // the failure as data. None otherwise.
    std::optional<PeerFailure> peer_failure;

    static StreamSendError backpressure() { return {Kind::Backpressure, {}, 0, 0}; }
    static StreamSendError not_connected() { return {Kind::NotConnected, {}, 0, 0}; }
    static StreamSendError transport(std::string m) { return {Kind::Transport, std::move(m), 0, 0}; }
    // The node holds the peer for failed: `failure` is the record's error (its text "peer 0x... failed:
    // <cause>", its peer and cause).
    static StreamSendError peer_failed(const AdapterError& failure) {
        return {Kind::NotConnected, failure.message, 0, 0, failure.peer_failure};
    }
    bool is_peer_failed() const noexcept { return kind == Kind::NotConnected && peer_failure.has_value(); }
    std::string to_string() const;
};

inline constexpr const char* kCreditStalled =
    "stream credit stalled: receiver granted no credit within the send budget";
inline constexpr const char* kEventTooLarge = "event too large: ";

// What a send needs of the node; components never hold the node itself.
struct StreamSendContext {
    std::shared_ptr<peers::PeersComponent> peers;
    std::shared_ptr<Transport> transport;
    std::shared_ptr<const PartitionSet> partitioned;  // none: nothing is cut off
    std::shared_ptr<FairScheduler> scheduler;         // for `scheduled` handles; none: send directly
    std::shared_ptr<rt::NodeClock> clock;
    // Told when a reliable stream goes from nothing to something in flight; none: nobody is told.
    std::shared_ptr<rt::Notify> in_flight_wake;
    // The control sender's queue, for the reset a close sends to the peer; none: closes stay local.
    std::shared_ptr<node::StreamsComponent> streams;
    // How long `send_blocking` waits for room in all: the node's `call_deadline` (from_node); 0 counts
    // as kDefaultBlockingDeadline.
    std::chrono::nanoseconds call_deadline{0};
    // A send that would wait for room on a peer the node holds for failed fails at once with the
    // failure's text, and one waiting ends when the node fails the peer (peer_failure). False for a
    // sender that keeps talking to a peer it judged failed until its links heal, and bounds its own
    // waits (the migration transport tells such a peer of the failure).
    bool ends_at_peer_failure = true;

    static StreamSendContext from_node(const node::ZereNode& node);
};

// Large packets of one flush are sealed on the crypto workers in turns of kSealTurn once a flush has
// kOverlapFrom of them: each turn leaves once sealed, while the workers still seal the turns after it
// and the kernel takes the one before. Counters are taken in the turns' order, so the packets still
// leave in counter order. The first turn leaves alone, as early as it can; each later one leaves
// together with the turns after it that the workers sealed meanwhile (while the kernel took the turns
// before), so a bulk flush needs fewer system calls than turns.
inline constexpr size_t kSealTurn = 4;
inline constexpr size_t kOverlapFrom = 2 * kSealTurn;

// The end of the run of turns that leave in one system call from turn `t` (sealed already, as the
// caller waited for it): t + 1 for the first turn, else up to `limit` over the turns after it whose
// sealing is done (each turn's `started`, a CryptoWorkers::Started).
template <class Turns>
size_t sealed_turns_from(const Turns& turns, size_t t, size_t limit) {
    size_t end = t + 1;
    if (t == 0) return end;
    while (end < limit && end < turns.size() && turns[end].started.done()) ++end;
    return end;
}

// send_blocking's bound where the context names none (the node configuration's default call deadline).
inline constexpr std::chrono::seconds kDefaultBlockingDeadline{30};
// Credit waits of one packet: back-off from 5 ms doubling to 200 ms, at most 30 s after the first try.
inline constexpr std::chrono::milliseconds kInitialBackoff{5};
inline constexpr std::chrono::milliseconds kMaxBackoff{200};
inline constexpr std::chrono::seconds kPacketCreditBudget{30};

// Sleeps `delay` on the clock, or less when `room` fires first (a grant or an acknowledgement on the
// stream's session). Either way the caller looks again and backs off.
rt::Task<void> sleep_or_room(std::shared_ptr<rt::NodeClock> clock, std::chrono::milliseconds delay, rt::Notified room);

// Sleeps until `deadline_ns` on the clock, or less when `notice` fires first; true when the notice came.
rt::Task<bool> sleep_until_or(std::shared_ptr<rt::NodeClock> clock, uint64_t deadline_ns, rt::Notified notice);

// One back-off step of a credit wait: the stall error once the clock reached `deadline_ns`, otherwise
// a sleep of `delay`, after which `delay` doubles up to `max_delay`.
rt::Task<Result<void, StreamSendError>> wait_for_credit_step(rt::NodeClock& clock, uint64_t deadline_ns,
                                                             std::chrono::milliseconds& delay,
                                                             std::chrono::milliseconds max_delay);

// Opens (or finds) the stream on the peer's session, registers or re-weights its scheduler queue, and
// sweeps the session down to `stream_limit` when the open went above it. Error text: "open_stream: no
// session for peer 0x<hex>".
Result<StreamHandle, TextError> open_stream(const StreamSendContext& ctx, uint64_t peer_node_id, uint64_t stream_id,
                                            StreamConfig config, uint64_t stream_limit);
// None when the peer or the stream is unknown.
std::optional<StreamStats> stream_stats(const StreamSendContext& ctx, uint64_t peer_node_id, uint64_t stream_id);
// Closes the stream and tells the peer (a reset, reason "closed"), so that its end closes too and a
// stream re-opened under the same id starts clean on both ends (sequence 0). An unknown peer or stream
// is a no-op.
void close_stream(const StreamSendContext& ctx, uint64_t peer_node_id, uint64_t stream_id);
// The local close alone, nothing sent (the blob transfer's stream ends, which the protocol closes
// without a message).
void close_stream_locally(const StreamSendContext& ctx, uint64_t peer_node_id, uint64_t stream_id);
// The session of a peer, or none.
std::shared_ptr<Session> peer_session(const StreamSendContext& ctx, uint64_t peer_node_id);

// The record's error while the node holds `peer_node_id` for failed (peers/peer_lives.hpp), else
// none (and none when `ctx.ends_at_peer_failure` is off). A send to such a peer never waits on it: one
// that finds no room (credit, its reliable window, the scheduler's queue) fails at once with the text
// (not connected), and one waiting for room, or in a retry's back-off, ends with it when the node fails
// the peer. What has room still leaves: the peer may be alive (an answer to what it just asked), and
// what it sends back is what clears the failure.
std::optional<AdapterError> peer_failure(const StreamSendContext& ctx, uint64_t peer_node_id);
// Ties the waits of stream sends to the node's peer failures while `owner` lives: a failure (or a
// reminder of one) wakes every send waiting on the failed peer's session, which then looks at the board
// and ends. The listener only wakes (the failure may come from the retransmission sender's give-up,
// which must not wait on the sends it wakes). Installed once per node, by install_stream_control.
void wake_on_peer_failure(const std::shared_ptr<peers::PeersComponent>& peers, std::shared_ptr<const void> owner);

// The packets a batch is cut into: [begin, end) index ranges of `events`, each packet's payload at most
// `room` bytes (the path's, path_room.hpp) unless it holds one event that is larger alone. Refuses
// (nullopt) an event that cannot fit any packet.
struct PacketSpan {
    size_t begin = 0, end = 0;
    size_t payload_len = 0;
};
std::optional<std::vector<PacketSpan>> pack_events(std::span<const Bytes> events, size_t room = kMaxPayload);

rt::Task<Result<void, StreamSendError>> send_on_stream(StreamSendContext ctx, StreamHandle handle,
                                                       std::vector<Bytes> events);
rt::Task<Result<void, StreamSendError>> send_with_retry(StreamSendContext ctx, StreamHandle handle,
                                                        std::vector<Bytes> events, uint64_t max_retries);
// Retries as send_with_retry does until the send passes or `ctx.call_deadline` has passed since the
// call began (the packets of a batch after its first wait for credit within the same bound). At the
// deadline: back-pressure when nothing of the batch left, else a transport failure that says how many
// of its events did; either way the text names the wait (kBlockingDeadline), the stream and the peer.
inline constexpr const char* kBlockingDeadline = "send_blocking: no room on the stream within the call deadline";
rt::Task<Result<void, StreamSendError>> send_blocking(StreamSendContext ctx, StreamHandle handle,
                                                      std::vector<Bytes> events);

// Seals the events of `packet` (its framed payload, or its events) as one packet of `stream_id` with
// the packet's sequence, flags, channel hint and origin hash (none: the builder's own) under the
// session's next counter and sends it to `to`. No credit, no sequence taken: for resends.
rt::Task<Result<void, StreamSendError>> send_stream_packet(std::shared_ptr<Transport> transport,
                                                           std::shared_ptr<Session> session, SocketAddr to,
                                                           uint64_t stream_id, StreamPacket packet);

// The reliable window's room for one packet of a reliable stream, counting packets reserved and not
// yet recorded (always room on other streams); taken when there is. Under the stream's mutex. A stream
// holds at most kStreamCreditCap bytes of largest packets in flight, and with a ledger beyond its
// first kUncountedHeldPackets only what the node's cap leaves (CreditLedger::hold).
bool take_reliable_slot(StreamState& s);
bool take_reliable_slot(const std::shared_ptr<StreamState>& s, CreditLedger* ledger);
void give_back_reliable_slot(StreamState& s);
// The line in which back-pressured senders of `s` wait one behind the other (see
// StreamState::credit_line), made on first use.
std::shared_ptr<rt::AsyncMutex> credit_line(StreamState& s);
// Records a sent packet of a reliable stream as in flight (its reserved slot given back), when the
// stream is still `stream` in the session; true when it is the first packet in flight.
bool record_in_flight(Session& session, const std::shared_ptr<StreamState>& stream, uint64_t stream_id,
                      StreamPacket packet);
// The same for several sent packets of one stream, in their order, under one look-up of the stream and
// one hold of its lock; true when the first of them is the first packet in flight.
bool record_in_flight(Session& session, const std::shared_ptr<StreamState>& stream, uint64_t stream_id,
                      std::span<StreamPacket> packets);

}  // namespace qel::zere::streams
