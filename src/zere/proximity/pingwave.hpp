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
// When the batch holds several pingwaves they leave peer by peer: all of one peer's pingwaves one
// after another, in the order they came, which a socket with send offload hands the kernel as one
// segmented run per peer (each still its own 72-byte datagram on the wire), and which each peer takes
// in with one wake-up.
//
// The kernel's cost is per datagram sent alone (the send path, the receiver's delivery and wake-up),
// so a hub whose pingwaves arrive one at a time, but often, holds their forwards for a short window
// (PingwavePath::forward_hold) to gather the next ones with them: a pingwave that comes within the
// window after the last forwarded one opens a hold, and everything queued leaves when the window since
// the first of them has passed (a timer on the node clock), or earlier at the queue's cap. No forward
// waits longer than the window; a node whose pingwaves come further apart (a small mesh, a leaf) holds
// nothing and sends at the batch's end as before. A hold adds at most the window to the one-way delay
// that peers read from a forwarded pingwave's timestamp.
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

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/bytes.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/node/proximity_graph.hpp"
#include "zere/peers/peers.hpp"
#include "zere/wire/routing_table.hpp"
#include "zere/wire/subprotocol.hpp"
#include "zere/wire/transport.hpp"

namespace qel::zere::proximity {

// The forwards' hold window of a node (see above).
inline constexpr std::chrono::milliseconds kForwardHold{100};

struct PingwavePath {
    std::shared_ptr<ProximityGraph> graph;
    std::shared_ptr<const peers::AddrIndex> addr_index;  // the direct peers, by address
    std::shared_ptr<RoutingTable> routing_table;
    std::shared_ptr<Transport> transport;
    std::shared_ptr<const PartitionSet> partitioned;  // none: no address is cut off
    std::shared_ptr<rt::NodeClock> clock;
    // How long forwards may be held to gather the pingwaves that follow (0: never held).
    std::chrono::nanoseconds forward_hold = kForwardHold;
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
// then, or, while a hold is open, when its window has passed; at once where the socket has room. What
// it cannot take goes on in a detached task that holds one pingwave-forward place of the transport's
// budget; at the cap those are dropped. Either way the receive loop never waits on a send. Counts into
// the graph's counters. Safe from any thread. Made by make_pingwave_entry (or with std::make_shared:
// the hold's timer holds it weakly; one made otherwise never holds).
class PingwaveForwarder : public std::enable_shared_from_this<PingwaveForwarder> {
public:
    PingwaveForwarder(PingwavePath path, rt::RuntimeHandle runtime);

    // Steps 1 to 3 for one admitted pingwave; its forwards are queued (and sent at once when a whole
    // receive batch of pingwaves is queued).
    void take(const Datagram& datagram, uint64_t from_node);
    // Sends everything queued, unless a hold's window is still open.
    void flush();
    // Pingwaves whose forwards are queued now (held or waiting for the batch's end).
    size_t queued() const;

    // Datagrams sent, and forwards dropped: refused by the socket for good, or past the cap of sends
    // waiting for room.
    uint64_t sent() const noexcept { return sent_->load(std::memory_order_relaxed); }
    uint64_t dropped() const noexcept { return dropped_->load(std::memory_order_relaxed); }

private:
    void flush_locked();
    // The hold's timer: sleeps until the queue is due, sends it, and ends once nothing is held.
    static rt::Task<void> send_when_due(std::weak_ptr<PingwaveForwarder> weak, std::shared_ptr<rt::NodeClock> clock,
                                        uint64_t due_ns);
    // Puts the queued sends in peer order (each peer's pingwaves together, in arrival order).
    void group_by_peer();

    PingwavePath path_;
    rt::RuntimeHandle runtime_;
    mutable std::mutex lock_;
    // When the queue is to leave (monotonic ns): the time of its first pingwave, plus the window when
    // it is held. Meaningful while the queue is not empty.
    uint64_t due_ns_ = 0;
    // When the last pingwave with forwards was taken; whether one ever was.
    uint64_t last_wave_ns_ = 0;
    bool any_wave_ = false;
    // Whether a timer task is running (at most one: it sleeps again while a later hold is open).
    bool timer_armed_ = false;
    std::vector<Bytes> frames_;  // one per queued send, the frames of one pingwave sharing a buffer
    std::vector<SocketAddr> to_;
    size_t waves_ = 0;                 // pingwaves with queued sends
    std::vector<SocketAddr> scratch_;  // one pingwave's targets
    // group_by_peer's room: the peers of the batch in first-seen order, each send's peer, and the sends
    // in their new order. Cleared each batch; at most one entry per queued send.
    boost::unordered_flat_map<SocketAddr, uint32_t, std::hash<SocketAddr>> slot_of_;
    std::vector<uint32_t> slot_start_;
    std::vector<uint32_t> slot_of_send_;
    std::vector<Bytes> grouped_frames_;
    std::vector<SocketAddr> grouped_to_;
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
