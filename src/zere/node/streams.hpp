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

// One inbound event waiting in its shard.
struct InboundShardEvent {
    std::string id;  // "<packet sequence>:<index>"
    Bytes payload;
    uint64_t insertion_ts = 0;
    uint64_t stream_id = 0;
    // The receiving stream state (its pending count and consumption), the sending peer and the cost
    // the poller reports as consumed (4 + length, plus 84 on the first event of its packet).
    std::weak_ptr<StreamState> state;
    uint64_t from_node = 0;
    uint32_t consumed_cost = 0;
};
// What inbound shards may hold, in the cost unit of credit (4 + length per event, 84 per packet):
// a stream's unpolled events up to the receive window it grants, or kInboundStreamFloorBytes when that
// is larger (bus pushes charge no credit), and all shards together kInboundShardsMaxBytes. A packet
// beyond either is dropped whole and counted; a node that never polls grants nothing further.
inline constexpr uint64_t kInboundStreamFloorBytes = 4ULL << 20;
inline constexpr uint64_t kInboundShardsMaxBytes = 256ULL << 20;

struct InboundShard {
    std::mutex lock;
    std::deque<InboundShardEvent> events;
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
};

// The component with `num_shards` inbound shards (one for 0); built by the node's assembly.
std::shared_ptr<StreamsComponent> build_streams(uint16_t num_shards);

}  // namespace qel::zere::node
