#pragma once
// The two stream sender tasks of a started node.
//
// The control sender drains `stream_control_pending` whenever `subprotocol_wake` fires: per stream and
// pass it sends one credit grant (when consumption is ungranted), one selective ack of a reliable
// stream and, when a gap opened since the last pass, one nack for the first missing sequence. Control
// messages of one peer and id share packets (flags 0, header stream id = the subprotocol id, sequence
// from that id's own counter).
//
// The retransmission sender ticks every 10 ms while a reliable packet is in flight, a nack asked for a
// resend or a grant waits to be confirmed, and otherwise waits for `wake` (the send path's notice that
// a stream's first packet went in flight, or the control sender's that it sent a grant) or the next
// heartbeat tick, so an idle node runs no 10 ms timer. Once per heartbeat interval it also queues a
// grant for every stream with ungranted consumption (so a window that never reaches a quarter still
// drains). On each tick it resends what nacks asked for and what each reliable stream's `on_tick`
// returns, each resend sealed afresh under a new packet counter with the same stream id and sequence
// (the stored datagram would fail the receiver's replay window), and grants again the cumulative
// figure of a stream whose last grant seems lost (no data since, see `grant_resend_due`): a lost
// grant would otherwise leave a sender without credit for good. A stream that gave up (no
// acknowledgement progress for the give-up silence) gets a reset (0x0B02, reason 1) to the peer and is
// closed locally, keeping its report of the events not confirmed delivered for the next send.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/streams.hpp"
#include "zere/peers/peers.hpp"
#include "zere/streams/control.hpp"
#include "zere/wire/subprotocol.hpp"
#include "zere/wire/transport.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::zere::streams {

inline constexpr uint64_t kRetransmitTickNs = 10'000'000;
// A grant the sender has not shown to have received is sent again after 20 ms without data, the wait
// doubling to 1 s, at most 32 times (about 25 s: past the sender's 30 s credit budget per packet
// only by the last waits).
inline constexpr uint64_t kGrantResendInitialNs = 20'000'000;
inline constexpr uint64_t kGrantResendMaxNs = 1'000'000'000;
inline constexpr uint32_t kMaxGrantResends = 32;

// The figure of the grant due for `s` at `now_ns` (its consumption, plus its growth when `ledger`
// grows its window), noted for the resends; none when nothing new was consumed since the last grant.
std::optional<uint64_t> take_grant_to_send(const std::shared_ptr<StreamState>& s, CreditLedger* ledger,
                                           uint64_t now_ns);
// The control sender's note of a grant it sent carrying `figure`.
void note_grant_sent(StreamState& s, uint64_t figure, uint64_t now_ns);
// The figure to grant again now (the largest sent), when the last grant is unconfirmed and no data
// came for the back-off interval; advances the back-off.
std::optional<uint64_t> grant_resend_due(StreamState& s, uint64_t now_ns);

struct StreamSendersContext {
    std::shared_ptr<peers::PeersComponent> peers;
    std::shared_ptr<Transport> transport;
    std::shared_ptr<const PartitionSet> partitioned;  // none: nothing is cut off
    std::shared_ptr<node::StreamsComponent> streams;
    std::shared_ptr<ControlCounters> counters;
    std::shared_ptr<ResendQueue> resends;
    std::shared_ptr<rt::NodeClock> clock;
    // Ends the retransmission sender's idle wait (none: it ticks every 10 ms even when idle).
    std::shared_ptr<rt::Notify> wake;
    std::optional<uint64_t> heartbeat_period_ns;  // none: no heartbeat-tick grants

    static StreamSendersContext from_node(const node::ZereNode& node);
};

// Seals `events` as packets of subprotocol `subprotocol_id` (as many as they need) to `to` over
// `session`. Errors: the builder's and the transport's.
rt::Task<Result<void, TextError>> send_control_events(std::shared_ptr<Transport> transport,
                                                      std::shared_ptr<Session> session, SocketAddr to,
                                                      uint16_t subprotocol_id, std::vector<Bytes> events);

// The control sender's memory between passes: the first missing sequence last nacked per stream.
struct NackMemory {
    std::map<std::pair<uint64_t, uint64_t>, uint64_t> last_nacked;  // (peer, stream) -> sequence
};

// One pass of the control sender over the work queued so far; the number of messages sent.
rt::Task<size_t> control_sender_pass(const StreamSendersContext& ctx, NackMemory& memory);
// One pass of the retransmission sender; the number of packets resent.
rt::Task<size_t> retransmit_pass(const StreamSendersContext& ctx);

rt::Task<void> control_sender_loop(StreamSendersContext ctx, node::NodeShutdown shutdown);
rt::Task<void> retransmit_loop(StreamSendersContext ctx, node::NodeShutdown shutdown);

// Installs the control arms into the node's receive path and both senders into its start registry
// (slot StreamControlSenders). `on_transfer_reset` as in ControlArmsContext. False when the start
// slot was already filled (nothing installed then).
bool install_stream_control(node::ZereNode& node, std::function<void(uint64_t)> on_transfer_reset = {});

}  // namespace qel::zere::streams
