#pragma once
// The traversal component: request correlation (membership, reflex probes, punches, rendezvous), the
// NAT and reflexive-address cells, the traversal statistics and the fixed traversal timings, and what
// NAT traversal keeps beyond them (the requester's pending rendezvous and punch acknowledgements, the
// punches in progress, the rendezvous admission state, the direct-path upgrade table, the peers'
// advertised NAT facts), with clones of the node parts its operations use. Never the node itself.
// The pending reflex probes, which the receive path completes, are held by the receive component
// (zere/node/reflex_probes.hpp).
//
// Built in two steps: construction makes the cells and the settings (build_traversal, then
// build_nat_state); the node's assembly, once the node exists, hands it the node parts
// (attach_node_parts) and installs the 0x0D01 handler, the punch datagram handler and the direct-path
// upgrade pass. The NAT classification task, which announces after each sweep, belongs to the
// announce layer (zere/announce/loops.hpp).
//
// Ownership: the node holds the component; the handlers it installs in the receive path, the NAT
// classification task and the upgrade pass hold it weakly, so nothing here keeps a dropped node alive.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/net.hpp"
#include "runtime/channel.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/connect/connect.hpp"
#include "zere/node/config.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/node/tables.hpp"
#include "zere/peers/peers.hpp"
#include "zere/traversal/adverts.hpp"
#include "zere/traversal/limiter.hpp"
#include "zere/traversal/messages.hpp"
#include "zere/traversal/upgrade_entry.hpp"
#include "zere/traversal/vocabulary.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::zere::traversal {

// The timings traversal uses; fixed, not configured.
struct TraversalTimings {
    node::Duration reflex_probe_timeout = node::Duration::from_secs(3);
    node::Duration nat_sweep_deadline = node::Duration::from_secs(5);
    node::Duration punch_lead_time = node::Duration::from_millis(500);
    node::Duration direct_connect_wait = node::Duration::from_secs(5);
    node::Duration receive_window = node::Duration::from_secs(1800);  // handed to the receive loop
    node::Duration rendezvous_rate_window = node::Duration::from_secs(10);
    uint64_t receive_count = 8;          // handed to the receive loop
    uint32_t rendezvous_rate_limit = 4;  // requests per peer and window; 0: no limit
    uint32_t max_introductions = 4;      // unsolicited introductions per coordinator and window (was receive_count_b)
};

enum class NatClass : uint8_t { Unknown = 0, Open = 1, Cone = 2, Symmetric = 3 };
// "unknown", "open", "cone", "symmetric"; any other value reads as "unknown".
std::string_view nat_class_name(uint8_t value) noexcept;

struct TraversalStats {
    node::Counter punches_attempted{0};
    node::Counter punches_succeeded{0};
    node::Counter relay_fallbacks{0};
    node::Counter punch_timeouts{0};
    node::Counter punch_rejections{0};
    node::Counter rendezvous_no_relay{0};
    node::Counter upgrades_attempted{0};
    node::Counter upgrades_succeeded{0};
    node::Counter upgrades_deferred_busy{0};
    std::atomic<bool> port_mapping_active{false};
    std::atomic<std::shared_ptr<const platform::SocketAddr>> port_mapping_external;
    node::Counter port_mapping_renewals{0};

    // The twelve keys in order, then `punches_failed` (attempted minus succeeded).
    nlohmann::ordered_json snapshot() const;
};

struct NatState {
    std::mutex lock;
    uint32_t word = 0xFFFFFFFF;
    uint64_t change_counter = 0;
    uint64_t last_classified_ns = 0;
};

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
    // How long after its last traffic a stream a caller opened keeps its session in use for the
    // direct-path upgrade: the node's heartbeat interval (attach_node_parts).
    Nanos upgrade_quiet{std::chrono::seconds(5)};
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

struct TraversalComponent {
    // The fixed timings, and the settings the operations read, taken from them at construction (tests
    // may shorten the settings before use).
    TraversalTimings timings;
    TraversalSettings settings;

    // The cells, made at construction.
    std::shared_ptr<std::atomic<uint64_t>> next_request_id;  // reflex probe ids and registration tokens
    std::shared_ptr<std::atomic<uint32_t>> next_punch_id;    // rendezvous nonces; never hands out 0
    std::shared_ptr<std::atomic<uint8_t>> nat_class;
    std::shared_ptr<std::atomic<std::shared_ptr<const platform::SocketAddr>>> reflex_addr;
    std::shared_ptr<std::atomic<bool>> reflex_override_active;
    std::shared_ptr<std::mutex> reflex_lock;  // the NAT state's lock
    std::shared_ptr<TraversalStats> traversal_stats;
    std::shared_ptr<NatState> nat_state;

    // The node parts (attach_node_parts, once the node exists).
    uint64_t node_id = 0;
    rt::RuntimeHandle runtime;
    std::shared_ptr<rt::NodeClock> clock;
    std::shared_ptr<Transport> transport;
    std::shared_ptr<peers::PeersComponent> peers;
    std::shared_ptr<RoutingTable> routing_table;
    std::shared_ptr<receive::ReceiveComponent> receive;
    std::shared_ptr<PendingReflexProbes> pending_reflex_probes;  // the receive component's
    node::NodeShutdown shutdown;
    connect::ConnectContext connect;  // the handshakes' context
    uint64_t handshake_retries = 3;

    // Rendezvous, punches, classification and upgrade.
    node::NodeMap<uint64_t, RendezvousRegistration> pending_rendezvous;
    node::NodeMap<uint64_t, PunchAckRegistration> pending_punch_acks;
    node::NodeMap<SocketAddr, PendingPunch> pending_punches;
    std::shared_ptr<RendezvousState> rendezvous = std::make_shared<RendezvousState>();
    UpgradeTable upgrade_states;
    std::atomic<bool> nat_sweep_running{false};
    PeerAdverts adverts;
    RendezvousCounters counters;
    HostAddresses host_addresses = system_host_addresses;

    // Clones of `node`'s parts (the node's own component is this one).
    void attach_node_parts(const node::ZereNode& node);

    // One id per reflex probe or punch exchange: 1 first.
    uint64_t take_request_id() const noexcept { return next_request_id->fetch_add(1, std::memory_order_relaxed); }
    // One punch id: 1 first, never 0 (a second draw follows the wrap past 4294967295).
    uint32_t take_punch_id() const noexcept {
        uint32_t id = next_punch_id->fetch_add(1, std::memory_order_relaxed);
        if (id == 0) id = next_punch_id->fetch_add(1, std::memory_order_relaxed);
        return id;
    }

    NatType own_nat_type() const noexcept { return nat_type_of(nat_class->load(std::memory_order_acquire)); }
    std::optional<SocketAddr> own_reflex_addr() const;
    SocketAddr local_addr() const { return transport->local_addr(); }
    bool suppressed(const SocketAddr& addr) const { return receive->suppressed_addrs.contains(addr); }

    // The capability index's view of a peer (through the advert table for now).
    NatType peer_nat_type(uint64_t peer) const { return adverts.nat_type(peer); }
    std::optional<SocketAddr> peer_reflex_addr(uint64_t peer) const { return adverts.reflex_addr(peer); }
    // Where a relay saw the peer (its announcement's "seen_at" as relayed to this node).
    std::optional<SocketAddr> peer_observed_addr(uint64_t peer) const { return adverts.observed_addr(peer); }

    // A peer's session and path address, when `peers` has it.
    struct PeerLink {
        SocketAddr addr;
        std::shared_ptr<Session> session;
    };
    std::optional<PeerLink> peer_link(uint64_t node) const;
};

// The correlation tables, the NAT and reflexive-address cells from the reflex override, and the
// settings from the timings.
std::shared_ptr<TraversalComponent> build_traversal(const node::ZereNodeConfig& config);
// `nat_state`, built later in construction than the other cells.
void build_nat_state(TraversalComponent& traversal);

}  // namespace qel::zere::traversal
