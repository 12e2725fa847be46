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
// Node start-up builds a PingwavePath from the node's parts and hands make_pingwave_entry(path,
// runtime) to the receive loop as its pingwave entry.

#include <cstdint>
#include <functional>
#include <memory>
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

// Sends the receipt's datagram to each of its targets in turn.
rt::Task<void> forward_pingwave(std::shared_ptr<Transport> transport, PingwaveReceipt receipt);

// The receive loop's pingwave entry: accept_pingwave at once, then the forwarding as a detached task
// on `runtime`, so that the loop never waits on a send.
std::function<void(const Datagram& datagram, uint64_t from_node)> make_pingwave_entry(PingwavePath path,
                                                                                      rt::RuntimeHandle runtime);

}  // namespace qel::zere::proximity
