#pragma once
// The receive path's handler of routed frames ("RT", at least 86 bytes).
//
//   - dest is this node: the route header is stripped, whatever the ttl. A handshake packet goes to the
//     routed handshake (routed_handshake.hpp): to the attempt of this node registered under the
//     header's source if there is one, otherwise to the responder. Any other packet goes to the packet
//     path as traffic that came inside a route header: its session is found by the packet's session
//     id, and it never moves `peer_addrs` or refreshes a direct route, and a reflex probe in it is
//     not answered.
//   - dest is another node: while the node holds relay-hop state, plain routed frames are not
//     forwarded; otherwise the frame goes to the routing table's best next hop with ttl - 1, hops + 1
//     (saturating) and the high four bits of flags cleared. A frame with ttl 0, without a route, or
//     whose next hop is a suppressed address is dropped.
//
// The relay-hop handler ("HR", at least 52 bytes; the receive loop classifies these only while the node
// holds relay-hop state): the session is found through `session_index` by the datagram's hop_id and
// must carry that id; RelayHopPacket::open checks the tag and the session's relay-hop window; any
// failure drops the datagram. A verified datagram addressed to this node has its packet delivered as
// routed traffic; passing one on to a further hop is the subnet gateways' business, so it is dropped
// and counted here.
//
// Every node installs both when it starts (`install_routed_handler`); `routed_handler(node)` and
// `relay_hop_handler(node)` find them again, for their counters.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "zere/connect/connect.hpp"
#include "zere/connect/handshake_limiter.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/receive/receive_loop.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::zere::relay {

struct RelayCounters {
    std::atomic<uint64_t> forwarded{0};             // frames passed on to a next hop
    std::atomic<uint64_t> delivered{0};             // packets addressed to this node, header stripped
    std::atomic<uint64_t> handshakes_completed{0};  // answers handed to a waiting attempt
    std::atomic<uint64_t> handshakes_answered{0};
    std::atomic<uint64_t> handshakes_refused{0};         // undecryptable, wrong payload, duplicate, suppressed
    std::atomic<uint64_t> handshakes_awaiting_proof{0};  // answered; the peer's live session stays for now
    std::atomic<uint64_t> handshakes_replayed{0};        // message 1 answered before (also in refused)
    std::atomic<uint64_t> handshakes_rate_limited{0};    // over the ration, before any Diffie-Hellman
    std::atomic<uint64_t> handshakes_over_cap{0};        // a new peer beyond the answered-session caps
    std::atomic<uint64_t> dropped_ttl{0};
    std::atomic<uint64_t> dropped_no_route{0};
    std::atomic<uint64_t> dropped_relay_hop_state{0};
    std::atomic<uint64_t> dropped_suppressed{0};
    std::atomic<uint64_t> dropped_malformed{0};
    std::atomic<uint64_t> dropped_no_session{0};  // to pass on, from an address without a session
    std::atomic<uint64_t> dropped_busy{0};        // to pass on while the forwards in flight are at their cap
};

// Frames passed on leave at the end of the receive batch they came in (end_batch), several per system
// call and runs of one size to one hop as one segmented send where the socket can; a frame whose bytes
// the handler alone holds has its header rewritten where it lies instead of being copied. What the
// socket cannot take at once goes from one task of its own with the datagram deadline, each of its
// frames holding a relay-forward place of the transport's detached budget (beyond the cap, frames are
// dropped and counted busy).
class RoutedFrameHandler final : public receive::DatagramHandler {
public:
    RoutedFrameHandler(receive::ReceivePath path, connect::ConnectContext connect);
    void handle(const Datagram& datagram) override;
    void end_batch() override;
    const RelayCounters& counters() const noexcept { return *counters_; }

private:
    void forward(const Datagram& datagram);

    receive::ReceivePath path_;
    connect::ConnectContext connect_;
    std::shared_ptr<RelayCounters> counters_;
    std::shared_ptr<connect::HandshakeLimiter> limiter_ = std::make_shared<connect::HandshakeLimiter>();
    // The frames to pass on at the end of the batch, with their next hops.
    std::mutex pending_lock_;
    std::vector<Bytes> pending_;
    std::vector<SocketAddr> pending_to_;
};

struct RelayHopCounters {
    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> unknown_session{0};
    std::atomic<uint64_t> refused{0};  // any failure of RelayHopPacket::open
    std::atomic<uint64_t> not_for_this_node{0};
    std::atomic<uint64_t> malformed{0};  // a verified datagram whose payload is no packet
};

class RelayHopHandler final : public receive::DatagramHandler {
public:
    explicit RelayHopHandler(receive::ReceivePath path);
    void handle(const Datagram& datagram) override;
    const RelayHopCounters& counters() const noexcept { return *counters_; }

private:
    receive::ReceivePath path_;
    std::shared_ptr<RelayHopCounters> counters_;
};

// Installs the routed-frame and relay-hop handlers of `node` over `path` in the receive component.
std::shared_ptr<RoutedFrameHandler> install_routed_handler(const node::ZereNode& node, receive::ReceivePath path);
std::shared_ptr<RelayHopHandler> relay_hop_handler(const node::ZereNode& node);
// The installed handler, or none.
std::shared_ptr<RoutedFrameHandler> routed_handler(const node::ZereNode& node);

}  // namespace qel::zere::relay
