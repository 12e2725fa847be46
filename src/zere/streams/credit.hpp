#pragma once
// The credit loop of a stream. The sender charges each packet its cost (4 + length per event, plus 84
// for the header and tag; `packet_cost`) against its credit; the receiver counts the same bytes as its
// consumer takes the events (shard poll, blob engine or channel hand-over) and grants them back (0x0B00,
// the cumulative consumed count) once a quarter of its window was consumed since its last grant, and on
// each heartbeat tick while some consumption is ungranted. Duplicates are never handed to a consumer,
// so they count nothing.
//
// Who calls what:
//   - consumers call `note_consumed` (node/stream_consumption.hpp) once per event they take; the hook installed there
//     (`CreditGrantHook`) queues a grant once one is due;
//   - the receive path's stream bookkeeping calls `note_ack_due` for each admitted reliable packet;
//   - the heartbeat tick calls `queue_ungranted_grants`;
//   - the control sender (senders.hpp) drains the queued work and sends the grants it takes with
//     `take_grant`.

#include <cstdint>
#include <optional>

#include "zere/node/stream_consumption.hpp"
#include "zere/node/streams.hpp"
#include "zere/peers/peers.hpp"
#include "zere/wire/stream_table.hpp"

namespace qel::zere::streams {

// Receive side of one stream state (its fields rx_grant_limit = last granted + window, rx_consumed,
// rx_window).
// Counts `cost` consumed bytes; true when a grant is now due.
bool record_consumed(StreamState& s, uint64_t cost) noexcept;
// True when consumption since the last grant reached a quarter of the window. A window of 0 never
// makes one due (its sender keeps no credit); heartbeat ticks still grant it.
bool grant_due(const StreamState& s) noexcept;
// True while some consumption was not granted.
bool ungranted(const StreamState& s) noexcept;
// Marks all consumption so far as granted and returns the cumulative count to send; none when nothing
// new was consumed (or a concurrent caller took it).
std::optional<uint64_t> take_grant(StreamState& s) noexcept;

// Queues work for the control sender of stream `stream_id` of peer `peer_node_id` and wakes it.
void queue_control_work(node::StreamsComponent& streams, uint64_t peer_node_id, uint64_t stream_id, bool grant,
                        bool ack);
// Queues a reset (0x0B02 with `reason`) of the stream to the peer: its end of the stream closes too,
// so a later incarnation under the same id starts clean on both ends.
void queue_reset(node::StreamsComponent& streams, uint64_t peer_node_id, uint64_t stream_id, uint8_t reason);
// Queues the confirmation of a peer's close of the stream (a selective ack with base 0 and the empty
// range [reset_seq, reset_seq), `reset_seq` being the sequence of the packet that carried the reset).
// Queues the last selective ack of a reliable stream this end closed locally: sent even though the
// stream's state is gone, unless a new incarnation under the id exists by then.
void queue_final_ack(node::StreamsComponent& streams, uint64_t peer_node_id, uint64_t stream_id, uint64_t base,
                     std::vector<std::pair<uint64_t, uint64_t>> held);
void queue_close_confirmation(node::StreamsComponent& streams, uint64_t peer_node_id, uint64_t stream_id,
                              uint64_t reset_seq);
// The sequence the next reset packet to this session's peer takes: every reset sent from now on
// carries this or a later one.
uint64_t next_reset_sequence(Session& session);

// The consumption hook of the node's streams component: queues a grant for the control sender once
// consumption since the last grant reached a quarter of the window.
class CreditGrantHook final : public ConsumedHook {
public:
    explicit CreditGrantHook(std::weak_ptr<node::StreamsComponent> streams) : streams_(std::move(streams)) {}
    void consumed(uint64_t from_node, uint64_t stream_id, StreamState& state, uint64_t cost) override;

private:
    // Weak: the component holds the slot that holds this hook.
    std::weak_ptr<node::StreamsComponent> streams_;
};
// Queues an acknowledgement of a reliable stream after an admitted packet.
inline void note_ack_due(node::StreamsComponent& streams, uint64_t peer_node_id, uint64_t stream_id) {
    queue_control_work(streams, peer_node_id, stream_id, false, true);
}

// The heartbeat tick's part: queues a grant for every stream of every peer with ungranted
// consumption; returns how many were queued.
size_t queue_ungranted_grants(node::StreamsComponent& streams, const peers::PeerMap& peers);

}  // namespace qel::zere::streams
