#pragma once
// The traversal layer of a node: what NAT traversal keeps beyond the node's own traversal cells (the
// requester's pending rendezvous and punch acknowledgements, the punches in progress, the rendezvous
// admission state, the direct-path upgrade table, the peers' advertised NAT facts), together with
// clones of the node parts its operations use. Never the node itself.
//
// Ownership: the node's traversal component holds the layer; the handlers it installs in the receive
// path (0x0D01 and the punch datagram), the NAT classification task and the upgrade pass hold it
// weakly, so nothing here keeps a dropped node alive.
//
// The node's assembly builds the layer and installs: the 0x0D01 handler, the punch datagram handler and
// the direct-path upgrade pass. The NAT classification task, which announces after each
// sweep, belongs to the announce layer (zere/announce/loops.hpp).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "platform/net.hpp"
#include "runtime/channel.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/connect/connect.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/node/tables.hpp"
#include "zere/peers/peers.hpp"
#include "zere/traversal/adverts.hpp"
#include "zere/traversal/component.hpp"
#include "zere/traversal/limiter.hpp"
#include "zere/traversal/messages.hpp"
#include "zere/traversal/upgrade_entry.hpp"
#include "zere/traversal/vocabulary.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::zere::traversal {

using Nanos = std::chrono::nanoseconds;

// Fixed at construction from the node's traversal timings; tests may shorten them before use.
struct TraversalSettings {
    Nanos reflex_probe_timeout{std::chrono::seconds(3)};
    Nanos nat_classify_deadline{std::chrono::seconds(5)};
    Nanos punch_lead{std::chrono::milliseconds(500)};
    Nanos rendezvous_timeout{std::chrono::seconds(5)};  // each wait of connect_direct
    Nanos punch_timeout{std::chrono::seconds(5)};       // the punch task's bound
    Nanos rendezvous_window{std::chrono::seconds(10)};
    uint32_t max_requests = 4;          // per requester and window, at a coordinator; 0: unlimited
    uint32_t max_introductions = 4;     // unsolicited, per coordinator and window, at a target; 0: unlimited
    uint64_t punch_max_concurrent = 8;  // target-side punches at once; 0: unlimited
};

// What the coordinator answered a punch request.
struct Introduced {
    SocketAddr peer_addr;
    uint64_t fire_at_ms = 0;
};
struct Rejected {
    uint8_t reason = 0;
};
using RendezvousReply = std::variant<Introduced, Rejected>;

template <class T>
using ReplyHandle = std::shared_ptr<rt::oneshot::Sender<T>>;

struct RendezvousRegistration {
    uint64_t token = 0;
    uint64_t coordinator = 0;
    uint32_t nonce = 0;
    ReplyHandle<RendezvousReply> reply;
};
struct PunchAckRegistration {
    uint64_t token = 0;
    uint64_t coordinator = 0;
    ReplyHandle<PunchAck> completion;
};
// A punch in progress towards one address, waiting for the peer's punch datagram.
struct PendingPunch {
    uint64_t expected_node = 0;
    ReplyHandle<PunchDatagram> signal;
};

using UpgradeTable = node::NodeMap<uint64_t, upgrade::UpgradeEntry>;

// The host's own interface addresses (getifaddrs); the classification's test for an open NAT behind
// an unspecified bind address reads them.
using HostAddresses = std::function<std::vector<SocketAddr>()>;
std::vector<SocketAddr> system_host_addresses();

// What the rendezvous handler and the punches did; only grows.
struct RendezvousCounters {
    node::Counter malformed{0};  // 0x0D01 events that decode as nothing
    node::Counter rejections_sent{0};
    node::Counter introductions_sent{0};     // pairs of introductions
    node::Counter introductions_dropped{0};  // unmatched or refused by admission
    node::Counter acks_relayed{0};
    node::Counter acks_dropped{0};
    node::Counter punches_started{0};
    node::Counter punches_completed{0};  // the peer's punch datagram arrived in time
};

struct TraversalLayer {
    // Identity and node parts.
    uint64_t node_id = 0;
    rt::RuntimeHandle runtime;
    std::shared_ptr<rt::NodeClock> clock;
    std::shared_ptr<Transport> transport;
    std::shared_ptr<peers::PeersComponent> peers;
    std::shared_ptr<RoutingTable> routing_table;
    std::shared_ptr<receive::ReceiveComponent> receive;
    node::NodeShutdown shutdown;
    connect::ConnectContext connect;  // the handshakes' context
    uint64_t handshake_retries = 3;

    // The node's traversal cells.
    std::shared_ptr<std::atomic<uint8_t>> nat_type;
    std::shared_ptr<std::atomic<std::shared_ptr<const SocketAddr>>> reflex_addr;
    std::shared_ptr<std::atomic<bool>> reflex_override_active;
    std::shared_ptr<std::mutex> nat_state_lock;
    std::shared_ptr<TraversalStats> stats;
    std::shared_ptr<PendingReflexProbes> pending_reflex_probes;
    std::shared_ptr<std::atomic<uint64_t>> traversal_seq;         // probe ids and registration tokens
    std::shared_ptr<std::atomic<uint32_t>> rendezvous_nonce_seq;  // never hands out 0

    // The layer's own state.
    TraversalSettings settings;
    node::NodeMap<uint64_t, RendezvousRegistration> pending_rendezvous;
    node::NodeMap<uint64_t, PunchAckRegistration> pending_punch_acks;
    node::NodeMap<SocketAddr, PendingPunch> pending_punches;
    std::shared_ptr<RendezvousState> rendezvous = std::make_shared<RendezvousState>();
    UpgradeTable upgrade_states;
    std::atomic<bool> nat_sweep_running{false};
    PeerAdverts adverts;
    RendezvousCounters counters;
    HostAddresses host_addresses = system_host_addresses;

    // Clones of `node`'s parts; the settings from its timings.
    static std::shared_ptr<TraversalLayer> from_node(const node::ZereNode& node);

    NatType own_nat_type() const noexcept { return nat_type_of(nat_type->load(std::memory_order_acquire)); }
    std::optional<SocketAddr> own_reflex_addr() const;
    SocketAddr local_addr() const { return transport->local_addr(); }
    uint64_t next_token() const noexcept { return traversal_seq->fetch_add(1, std::memory_order_relaxed); }
    uint32_t next_nonce() const noexcept;
    bool suppressed(const SocketAddr& addr) const { return receive->suppressed_addrs.contains(addr); }

    // The capability index's view of a peer (through the advert table for now).
    NatType peer_nat_type(uint64_t peer) const { return adverts.nat_type(peer); }
    std::optional<SocketAddr> peer_reflex_addr(uint64_t peer) const { return adverts.reflex_addr(peer); }

    // A peer's session and path address, when `peers` has it.
    struct PeerLink {
        SocketAddr addr;
        std::shared_ptr<Session> session;
    };
    std::optional<PeerLink> peer_link(uint64_t node) const;
};

// The node's layer (built by the node's assembly); nullptr before.
std::shared_ptr<TraversalLayer> layer_of(const node::ZereNode& node);

}  // namespace qel::zere::traversal
