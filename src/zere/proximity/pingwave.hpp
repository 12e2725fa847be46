#pragma once
// The receive side of pingwaves: what the node does with a 72-byte datagram (graph.hpp has its layout)
// that the receive loop admitted (kind below 4, hop count at most 15, another node's origin, sent by a
// direct peer; receive/classify.hpp makes those checks). In order:
//   1. records it in the proximity graph (record_pingwave) with the sending peer's key;
//   2. for a recorded pingwave (expired or to forward) sets the routing table's hop route to the origin
//      through the source address, with metric hop count + 2 (the received hop count);
//   3. sends a pingwave to forward, re-encoded with ttl - 1 and hop count + 1, to every direct peer
//      except the sender, the best route's next hop towards the origin and any partitioned address,
//      once per distinct address; send errors are ignored.
//
// A hub forwards every pingwave to nearly all its peers, so step 3 is the cost of a star: the forwards
// of a receive batch are gathered (one buffer per received pingwave, shared by all its targets, and
// vectors that keep their room between batches) and leave together at the batch's end, up to
// Transport::kSendBatch datagrams per system call; only what a full socket cannot take waits in a task.
//
// Node start-up builds a PingwavePath from the node's parts and hands make_pingwave_entry(path,
// runtime) to the receive loop as its pingwave entry.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/node/proximity_graph.hpp"
#include "zere/peers/peers.hpp"
#include "zere/wire/routing_table.hpp"
#include "zere/wire/subprotocol.hpp"
#include "zere/wire/transport.hpp"

namespace qel::zere::proximity {

struct PingwavePath {
    std::shared_ptr<ProximityGraph> graph;
    std::shared_ptr<const peers::AddrIndex> addr_index;  // the direct peers, by address
    std::shared_ptr<RoutingTable> routing_table;
    std::shared_ptr<Transport> transport;
    std::shared_ptr<const PartitionSet> partitioned;  // none: no address is cut off
    std::shared_ptr<rt::NodeClock> clock;
};

// What became of one admitted pingwave.
enum class PingwaveDisposition : uint8_t {
    WrongSize,  // not 72 bytes
    Ignored,    // a duplicate, or this node's own
    Full,       // a graph table refused it
    Expired,    // recorded and its route learned; its ttl was 0
    Forwarded,  // recorded, its route learned, to be sent on
};
std::string_view to_string(PingwaveDisposition d) noexcept;

struct PingwaveReceipt {
    PingwaveDisposition disposition = PingwaveDisposition::WrongSize;
    Bytes forward;                    // the datagram to send on (Forwarded only)
    std::vector<SocketAddr> targets;  // where to send it, each address once
};

// Steps 1 and 2 for a pingwave from the direct peer `from_node` at `source`, and the addresses of
// step 3; sends nothing. Synchronous; one shard lock at a time.
PingwaveReceipt accept_pingwave(const PingwavePath& path, std::span<const uint8_t> datagram, const SocketAddr& source,
                                uint64_t from_node);

// The same steps for a caller that keeps its own room: step 3's addresses are appended to `targets`
// (left as they were when there is nothing to forward), and the disposition returned; `forward` is set
// to the datagram to send on.
PingwaveDisposition accept_pingwave_into(const PingwavePath& path, std::span<const uint8_t> datagram,
                                         const SocketAddr& source, uint64_t from_node, Bytes& forward,
                                         std::vector<SocketAddr>& targets);

// Sends the receipt's datagram to each of its targets, several per system call.
rt::Task<void> forward_pingwave(std::shared_ptr<Transport> transport, PingwaveReceipt receipt);

// The forwards of admitted pingwaves, gathered until flush() (the end of a receive batch) and sent
// then, at once where the socket has room. What it cannot take goes on in a detached task that holds
// one pingwave-forward place of the transport's budget; at the cap those are dropped. Either way the
// receive loop never waits on a send. Counts into the graph's counters. Safe from any thread.
class PingwaveForwarder {
public:
    PingwaveForwarder(PingwavePath path, rt::RuntimeHandle runtime);

    // Steps 1 to 3 for one admitted pingwave; its forwards are queued (and sent at once when the queue
    // has reached a few system calls' worth).
    void take(const Datagram& datagram, uint64_t from_node);
    // Sends everything queued.
    void flush();

    // Datagrams sent, and forwards dropped: refused by the socket for good, or past the cap of sends
    // waiting for room.
    uint64_t sent() const noexcept { return sent_->load(std::memory_order_relaxed); }
    uint64_t dropped() const noexcept { return dropped_->load(std::memory_order_relaxed); }

private:
    void flush_locked();

    PingwavePath path_;
    rt::RuntimeHandle runtime_;
    std::mutex lock_;
    std::vector<Bytes> frames_;  // one per queued send, the frames of one pingwave sharing a buffer
    std::vector<SocketAddr> to_;
    std::vector<SocketAddr> scratch_;  // one pingwave's targets
    // Shared with the tasks that send what a full socket could not take.
    std::shared_ptr<std::atomic<uint64_t>> sent_ = std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<std::atomic<uint64_t>> dropped_ = std::make_shared<std::atomic<uint64_t>>(0);
};

// The receive loop's pingwave entry: `take` runs steps 1 to 3 for a pingwave, `flush` sends what the
// takes of a receive batch gathered.
struct PingwaveHandlers {
    std::function<void(const Datagram& datagram, uint64_t from_node)> take;
    std::function<void()> flush;
    std::shared_ptr<const PingwaveForwarder> forwarder;  // its counters; none for a hand-made entry
};
PingwaveHandlers make_pingwave_entry(PingwavePath path, rt::RuntimeHandle runtime);

}  // namespace qel::zere::proximity
