#pragma once
// What the files of the stream send path share: one call's state (the packets it reserved and sealed
// and that leave together), and the steps each file gives the others. The send path itself (reserve,
// pack, attempt, retry) is send.cpp; the sealing and flushing of a call's packets send_flush.cpp; the
// waits for room, and their end at a peer's failure, send_waits.cpp; a reliable stream's window slots,
// in-flight records and resends reliable_slots.cpp; opening, statistics and closing open_close.cpp.
// Not for use outside src/zere/streams.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "zere/peers/peer_lives.hpp"
#include "zere/streams/credit.hpp"
#include "zere/streams/send.hpp"
#include "zere/wire/crypto_workers.hpp"
#include "zere/wire/stream_table.hpp"

namespace qel::zere::streams::sending {

using SendResult = Result<void, StreamSendError>;

inline SendResult fail(StreamSendError e) { return std::unexpected(std::move(e)); }

inline ReliableStream* reliable_mode(StreamState& s) {
    return s.reliable ? static_cast<ReliableStream*>(s.reliability.get()) : nullptr;
}

// A packet holding its reservation, waiting to leave with the others of its batch: sealed already
// (`wire`), or, when it is large, only framed, to be sealed with the others of its batch at once on
// the crypto workers (`wire` empty until then).
struct PendingPacket {
    std::shared_ptr<StreamState> stream;
    uint64_t sequence = 0;
    Bytes wire;    // what leaves (the sealed packet, behind the session's route header when it has one)
    Bytes framed;  // the payload as framed for sealing, kept in flight for a reliable stream
    std::span<const Bytes> events;
    uint32_t cost = 0;
    bool holds_slot = false;
    uint8_t flags = 0;
    StreamCreditGuard guard;
    // When its system call began (a reliable stream's clock), recorded as its send time: the packets
    // are recorded in flight only once the whole flush is out (which may wait out a full device queue,
    // or a busy processor), and a later stamp would make their round trips read short.
    std::optional<Clock::time_point> left_at;
};

// Payloads from this size on are sealed in batches (the crypto workers share batches of such
// packets); smaller ones are sealed at once, as a lone small message needs no hand-over.
constexpr size_t kBatchSealPayload = CryptoWorkers::kMinPacketBytes;

// Large packets are sealed in turns of kSealTurn (send.hpp): a turn is handed to the workers as soon as
// its packets are framed, while the sender frames the next ones, and at the flush each turn leaves
// once sealed. A call holds at most kTurnsAhead turns (a flush is at most Transport::kSendBatch
// packets); a flush with more, or with fewer than kOverlapFrom large packets, is sealed whole before
// it leaves.
constexpr size_t kTurnsAhead = 8;
struct TurnSet;  // send_flush.cpp

struct CallState {
    // Both where TurnSet is whole (send_flush.cpp).
    CallState();
    ~CallState();
    CallState(const CallState&) = delete;
    CallState& operator=(const CallState&) = delete;

    bool may_wait = false;
    // The bound of the whole call's credit waits (monotonic ns; send_blocking's deadline), and what a
    // wait that reaches it says.
    uint64_t not_after_ns = UINT64_MAX;
    const std::string* deadline_text = nullptr;
    // The whole batch's credit was taken before its first packet (see send_on_stream).
    bool prepaid = false;
    uint64_t sent_cost = 0;    // credit of the packets that left
    uint64_t sent_events = 0;  // events of the batch that left
    // Sealed packets not sent yet: they leave together, in order, before any wait and at the end.
    std::vector<PendingPacket> pending;
    // The turns of pending[0, kSealTurn * kTurnsAhead) handed to the workers (made at the first turn a
    // call hands over, kept for its later flushes); last, so that their workers are done before the
    // packets they read go.
    std::unique_ptr<TurnSet> turns;
};

// ---- send_flush.cpp

// What a reliable stream keeps of a sent packet for its resends: `framed` when the send framed it,
// else the events themselves.
StreamPacket in_flight_packet(uint64_t sequence, Bytes framed, std::span<const Bytes> events, uint8_t flags,
                              uint64_t first_event);
// Hands the last kSealTurn pending packets to the workers when they are the next whole turn, all of them
// framed and large (called as each large packet joins pending).
void seal_ahead(Session& session, const StreamHandle& h, CallState& call);
// Sends the pending packets in as few system calls as the socket allows, then records those that left
// as sent (in flight for a reliable stream). Those that did not leave give back their reservation, the
// latest first, so that their sequences return when nothing took a later one.
rt::Task<SendResult> flush_pending(const StreamSendContext& ctx, const std::shared_ptr<Session>& session,
                                   const SocketAddr& addr, const StreamHandle& h, CallState& call);

// ---- reliable_slots.cpp

// Gives the sequence back when nothing took a later one meanwhile.
void roll_back_sequence(Session& session, const StreamHandle& h, uint64_t seq);

// ---- send_waits.cpp

// The node's peer-failure board, when the context has one.
std::shared_ptr<const peers::PeerLives> failure_board(const StreamSendContext& ctx);
// Sleeps until `until_ns`, or less once `h` has room for `cost` after a room notice of the session
// (`room`, registered before the refused attempt). The notice fires for a grant or an acknowledgement
// on any stream of the session, and for the node's failure of the peer (wake_on_peer_failure); one that
// brings this stream no room sleeps on to the same end, so a retry is spent only on a look that can
// pass.
rt::Task<void> sleep_until_room(std::shared_ptr<rt::NodeClock> clock, uint64_t until_ns,
                                std::shared_ptr<Session> session, StreamHandle h, uint32_t cost, rt::Notified room,
                                std::shared_ptr<const peers::PeerLives> board);
// One back-off step of a credit wait inside a batch: the stall error at the deadline (the call's own
// text when the call's bound is the one reached), otherwise a sleep of `delay` (never past the
// deadline) cut short once the stream has room for `cost`, after which `delay` doubles up to the
// maximum.
rt::Task<SendResult> wait_for_room_step(const StreamSendContext& ctx, const std::shared_ptr<Session>& session,
                                        const StreamHandle& h, uint32_t cost, uint64_t deadline_ns,
                                        const CallState& call, std::chrono::milliseconds& delay, rt::Notified room);
// One back-off step of a wait for the scheduler's queue: the stall error at the deadline, otherwise a
// sleep of `delay` cut short by `notice` (the session's room notice: its stop, a grant or
// acknowledgement on it, or the node's failure of the peer), after which `delay` doubles up to the
// maximum.
rt::Task<SendResult> wait_for_queue_step(const std::shared_ptr<rt::NodeClock>& clock, uint64_t deadline_ns,
                                         const CallState& call, std::chrono::milliseconds& delay, rt::Notified notice);

}  // namespace qel::zere::streams::sending
