#pragma once
// The streams component as construction makes it: the stream-control work the receive path leaves for
// the subprotocol sender, the sender's wake-up, the nine control-message counters, the peer flag cache
// and the inbound event shards.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/bytes.hpp"
#include "runtime/sync.hpp"
#include "zere/node/tables.hpp"

namespace qel::zere {
struct StreamState;
}
namespace qel::zere::streams {
class ConsumedSlot;
class CreditLedger;
}

namespace qel::zere::node {

// Work for one stream: what to acknowledge and grant, whether to tell the peer the stream was closed
// here (a reset with `reset_reason`), and whether to confirm the peer's close of it (the confirmation
// echoes `confirm_seq`, the sequence of the reset packet that closed it).
// `final_ack` carries the last selective ack of a stream closed here without telling the peer (its
// state is gone by the time the sender runs): base and held ranges as [start, end) pairs.
struct StreamControlWork {
    bool grant = false;
    bool ack = false;
    bool reset = false;
    uint8_t reset_reason = 0;
    bool confirm_close = false;
    uint64_t confirm_seq = 0;
    bool final_ack = false;
    uint64_t final_base = 0;
    std::vector<std::pair<uint64_t, uint64_t>> final_held;
};

struct PeerFlag {
    bool flag = false;
    uint64_t computed_at_ns = 0;  // reused while younger than 5 s
};

// The events of one received packet waiting in their shard, taken from the front (`next`). A packet's
// events stay together as the slices the packet was opened into, so that queueing a packet costs the
// same whatever its number of events; each event becomes a page entry of its own only when polled.
struct InboundShardPacket {
    std::vector<Bytes> events;
    // Each event's index in its packet (its id is "<packet sequence>:<index>"); empty when the events
    // are the packet's own, all of them in order (index = position).
    std::vector<uint32_t> indexes;
    size_t next = 0;        // events before it were taken
    uint64_t sequence = 0;  // the packet's: the events' ids and insertion_ts
    uint64_t stream_id = 0;
    // The receiving stream state (its pending count and consumption) and the sending peer.
    std::weak_ptr<StreamState> state;
    uint64_t from_node = 0;
    // The first of `events` carries the packet's header and tag (84) in its consumed cost; false when
    // an event the channel layer took (or refused) already counted them.
    bool carries_overhead = true;

    size_t remaining() const noexcept { return events.size() - next; }
    uint32_t index_of(size_t i) const noexcept { return indexes.empty() ? static_cast<uint32_t>(i) : indexes[i]; }
    // What the poller reports consumed for event i: 4 + length, plus 84 on the first when it carries
    // the packet's overhead.
    uint64_t consumed_cost(size_t i) const noexcept {
        return 4 + events[i].size() + (carries_overhead && i == 0 ? 84 : 0);
    }
};
// What inbound shards may hold, in the cost unit of credit (4 + length per event, 84 per packet):
// a stream's unpolled events up to the receive window it grants, or kInboundStreamFloorBytes when that
// is larger (bus pushes charge no credit), and all shards together kInboundShardsMaxBytes. A packet
// beyond either is dropped whole and counted; a node that never polls grants nothing further.
inline constexpr uint64_t kInboundStreamFloorBytes = 4ULL << 20;
inline constexpr uint64_t kInboundShardsMaxBytes = 256ULL << 20;

struct InboundShard {
    std::mutex lock;
    std::deque<InboundShardPacket> packets;
    std::atomic<uint64_t> bytes{0};            // cost of the events held
    std::atomic<uint64_t> refused_packets{0};  // dropped for a stream's or the shards' bound
};

struct StreamsComponent {
    struct ControlPending {
        std::mutex lock;
        // Keyed by (peer node id, stream id): two peers may use the same stream id.
        using Key = std::pair<uint64_t, uint64_t>;
        boost::unordered_flat_map<Key, StreamControlWork, KeyedHash<Key>> work;
    };
    std::shared_ptr<ControlPending> stream_control_pending;
    std::shared_ptr<rt::Notify> subprotocol_wake;
    // Wakes the idle retransmission sender when a reliable stream's first packet goes in flight.
    std::shared_ptr<rt::Notify> retransmit_wake = std::make_shared<rt::Notify>();
    std::shared_ptr<std::array<Counter, 9>> stream_control_counters;
    std::shared_ptr<NodeMap<uint64_t, PeerFlag>> peer_flag_cache;
    // `num_shards` shards (one when the configuration gives 0, so that events always have a home).
    std::shared_ptr<const std::vector<std::shared_ptr<InboundShard>>> inbound_shards;
    // Told of every consumed stream event (the credit loop installs its hook).
    std::shared_ptr<streams::ConsumedSlot> consumed_hook;
    // What the node's streams hold beyond their starting windows, within the node's cap (set by the
    // credit loop's installation; none: nothing grows).
    std::shared_ptr<streams::CreditLedger> credit_ledger;
};

// The component with `num_shards` inbound shards (one for 0) and a credit ledger capped at
// `credit_node_cap_bytes`; built by the node's assembly.
std::shared_ptr<StreamsComponent> build_streams(uint16_t num_shards, uint64_t credit_node_cap_bytes = 256ULL << 20);

}  // namespace qel::zere::node
