#pragma once
// The stream control messages (subprotocols 0x0B00-0x0B03), all fields little-endian, one message per
// event:
//   0x0B00 credit grant   stream id u64 | cumulative consumed bytes u64            (16 bytes)
//   0x0B01 nack           stream id u64 | first missing sequence u64               (16 bytes)
//   0x0B02 stream reset   stream id u64 | reason u8                                (9 bytes)
//   0x0B03 selective ack  stream id u64 | base sequence u64 | n x (start, end) u64 (32 to 272 bytes)
// A decoder refuses every other length. A selective ack with no held range carries one empty range
// [base, base): the 16-byte form is never accepted.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "runtime/sync.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/node/streams.hpp"
#include "zere/peers/peers.hpp"
#include "zere/wire/reliability.hpp"

namespace qel::zere::streams {

inline constexpr uint16_t kCreditGrantId = 0x0B00;
inline constexpr uint16_t kNackId = 0x0B01;
inline constexpr uint16_t kStreamResetId = 0x0B02;
inline constexpr uint16_t kSelectiveAckId = 0x0B03;

// The most ranges a selective ack carries.
inline constexpr size_t kMaxAckRanges = 16;

struct CreditGrant {
    uint64_t stream_id = 0;
    uint64_t consumed = 0;  // the receiver's cumulative consumed bytes, in the sender's cost unit
    friend bool operator==(const CreditGrant&, const CreditGrant&) = default;
};

struct StreamNack {
    uint64_t stream_id = 0;
    uint64_t missing = 0;  // the sequence to send again
    friend bool operator==(const StreamNack&, const StreamNack&) = default;
};

// Why the sending end reset a stream. Receivers close on any value.
enum class ResetReason : uint8_t { Closed = 0, RetransmitExhausted = 1, IdleSwept = 2 };

struct StreamReset {
    uint64_t stream_id = 0;
    uint8_t reason = 0;
    friend bool operator==(const StreamReset&, const StreamReset&) = default;
};

struct SelectiveAck {
    uint64_t stream_id = 0;
    uint64_t base_sequence = 0;
    std::vector<SeqRange> ranges;  // [start, end), written in the order given
    friend bool operator==(const SelectiveAck&, const SelectiveAck&) = default;

    // The ack of a stream from its reliability state's base and held ranges (at most 16 used); with
    // no held range it carries the empty range [base, base).
    static SelectiveAck of(uint64_t stream_id, uint64_t base_sequence, std::span<const SeqRange> held);
    Bytes encode() const;
};

Bytes encode(const CreditGrant& m);
Bytes encode(const StreamNack& m);
Bytes encode(const StreamReset& m);
inline Bytes encode(const SelectiveAck& m) { return m.encode(); }

std::optional<CreditGrant> decode_credit_grant(std::span<const uint8_t> b);
std::optional<StreamNack> decode_nack(std::span<const uint8_t> b);
std::optional<StreamReset> decode_stream_reset(std::span<const uint8_t> b);
std::optional<SelectiveAck> decode_selective_ack(std::span<const uint8_t> b);

// ---- the receiving side ------------------------------------------------------------------------------

// The node's nine stream-control counters, by index.
enum class ControlCounter : size_t {
    GrantsSent = 0,
    GrantsReceived,
    NacksSent,
    NacksReceived,
    AcksSent,
    AcksReceived,
    ResetsSent,
    ResetsReceived,
    Ignored,  // malformed, for an unknown stream, for a stream closed less than 2 s ago, or a stale reset
};
using ControlCounters = std::array<node::Counter, 9>;
inline void bump(ControlCounters& c, ControlCounter which) {
    c[static_cast<size_t>(which)].fetch_add(1, std::memory_order_relaxed);
}
inline uint64_t count(const ControlCounters& c, ControlCounter which) {
    return c[static_cast<size_t>(which)].load(std::memory_order_relaxed);
}

// Packets a negative acknowledgement asked for, left to the retransmission sender (the receive path
// never waits on a send).
class ResendQueue {
public:
    struct Item {
        uint64_t peer_node_id = 0;
        uint64_t stream_id = 0;
        StreamPacket packet;
    };
    // Queues a resend and wakes the retransmission sender (when a wake-up is set), and whoever waits
    // on `queued_wake` alone.
    void push(Item item) {
        {
            std::lock_guard lock(mu_);
            items_.push_back(std::move(item));
        }
        if (wake_) wake_->notify_one();
        queued_->notify_one();
    }
    bool empty() const {
        std::lock_guard lock(mu_);
        return items_.empty();
    }
    void set_wake(std::shared_ptr<rt::Notify> wake) { wake_ = std::move(wake); }
    // Fires on resends only, not on the other work of the wake-up that `set_wake` names (a first
    // packet in flight, a grant to retry): the retransmission sender between its ticks waits on this.
    const std::shared_ptr<rt::Notify>& queued_wake() const noexcept { return queued_; }
    std::vector<Item> take() {
        std::lock_guard lock(mu_);
        return std::exchange(items_, {});
    }

private:
    mutable std::mutex mu_;
    std::vector<Item> items_;
    std::shared_ptr<rt::Notify> wake_;
    std::shared_ptr<rt::Notify> queued_ = std::make_shared<rt::Notify>();
};

// What the handlers of 0x0B00-0x0B03 work on. They accept messages from any peer with a session.
struct ControlArmsContext {
    std::shared_ptr<peers::PeersComponent> peers;
    std::shared_ptr<ControlCounters> counters;
    std::shared_ptr<ResendQueue> resends;
    // Run for a reset of a transfer stream before the stream closes: the blob engine fails the fetch
    // waiting on it ("transfer: holder reset stream (retransmit exhausted)"). None: no engine.
    std::function<void(uint64_t stream_id)> on_transfer_reset;
    // Where a reset to the peer is queued when its acknowledgements show it still holds an older
    // incarnation of a stream; none: nothing is sent.
    std::shared_ptr<node::StreamsComponent> streams;
};

// Applies one control event (subprotocol 0x0B00-0x0B03) from peer `from_node`:
//   0x0B00 applies the grant to the stream's send credit; 0x0B01 queues the missing packet's resend;
//   0x0B02 closes the stream (any reason); 0x0B03 hands base and ranges to the stream's reliability.
// 0x0B00, 0x0B01 and 0x0B03 for a stream closed less than 2 s ago, or unknown, are ignored.
// A reset of a reliable stream keeps the 2 s memory of the close (late packets of the old incarnation
// must not pass as the next one's); a fire-and-forget stream closes without it.
// An acknowledgement whose base lies beyond every sequence this incarnation sent comes from a peer
// that missed the close of an earlier incarnation (its reset was lost): it is not applied (it would
// acknowledge packets the peer dropped as duplicates) and the reset is sent again.
//
// Closes are confirmed: a reset is answered with a selective ack of base 0 and the one empty range
// [q, q), q being `packet_sequence` (the sequence of the packet that carried the reset), and such an
// ack ends this node's wait for the confirmation of its own close of the stream (see
// StreamTable::await_close_confirmation). To a peer that waits for none it is a harmless ack: base 0,
// nothing held.
//
// A reset whose packet was sealed under a lower session counter (`packet_counter`) than the first
// data packet of the stream's incarnation held here closes nothing: it belongs to an earlier one.
void handle_control_event(const ControlArmsContext& ctx, uint16_t subprotocol_id, uint64_t from_node,
                          std::span<const uint8_t> event, uint64_t packet_sequence = 0,
                          uint64_t packet_counter = UINT64_MAX);

// Installs the four handlers into the receive path's registration points.
void install_control_arms(receive::ReceiveComponent& receive, ControlArmsContext ctx);

}  // namespace qel::zere::streams
