#pragma once
// ZereNode: a mesh node as construction leaves it, built but not started. The node holds its identity,
// its configuration and one object per mechanism (routing, peers, channels, folds, sensing,
// organisation authority, peer liveness, subnet, handler slots, traversal, islands, capabilities,
// streams, lifecycle), each owning the tables and cells it operates on. Tasks and hooks hold clones
// of the parts they use, never the node.
//
// This header names the components without including them: a unit that works on one includes that
// component's header, so a change to a component rebuilds only its users. Construction, the wiring of
// the components to each other and the node's start and shutdown live in the node's assembly
// (zere/assembly/), the one place that includes them all.
//
// Construction (ZereNode::create) runs fifteen steps in a fixed order and never waits on the network:
//   1 export map, 2 authority directory, 3 static Noise keypair, 4 node socket, 5 router configuration,
//   6 router socket, 7 router and routing table, 8 peer and channel tables, 9 folds and their expiry
//   tasks (the only tasks construction starts), 10 fold record registry in the 0x1000 slot,
//   11 sensing tables, admission limits check and organisation authority records, 12 peer liveness
//   and its hooks, subnet fields and admission guards, 13 correlation tables, NAT cells, islands,
//   capabilities, handler slots and subnet tables, 14 channel guards, streams and lifecycle, the
//   node itself, then the installation of a loaded authority, 15 the node.
// A failure releases what was built, the most recently acquired first: the node socket, the loaded
// authority state, the export map, the configuration, the identity. A failure after the node was
// assembled releases the node (its own release routine first, then its fields in declaration order).
//
// Not built, because nothing operates on them yet: the receive path's spare maps and cells
// (`node_map_e` to `node_map_h`, `receive_map_b` to `receive_map_e`, `node_counter_a`, `node_counter_b`,
// `node_counter_d`, `node_cell_b` and `change_notifier_b`, `timed_table`, `node_flag_b`, `dispatch_cell`,
// `node_list_slot`, `node_table_lock`, `receive_table_inline`, `dispatch_lock`, `receive_counter_b`,
// `heartbeat_aux_cell`, `routing_state_cell`, `created_at`), the router's
// block of eight words, the record's word set to 1 and its u32 zero. They come with the code that uses
// them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/result.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/node/config.hpp"
#include "zere/node/error.hpp"
#include "zere/node/release_trace.hpp"
#include "zere/node/self_handle.hpp"
#include "zere/node/tables.hpp"
#include "zere/wire/transport.hpp"

// The components are declared here only: a unit that uses one includes that component's header.
namespace qel::crypto {
struct NoiseStaticKeypair;
}
namespace qel::zere {
class EntityKeypair;
}
namespace qel::zere::capability {
struct CapabilitiesComponent;
}
namespace qel::zere::channel {
struct ChannelComponent;
}
namespace qel::zere::folds {
struct FoldsComponent;
}
namespace qel::zere::islands {
struct IslandsComponent;
}
namespace qel::zere::maintenance {
struct LivenessComponent;
}
namespace qel::zere::peers {
struct PeersComponent;
}
namespace qel::zere::receive {
struct DispatchSlots;
struct ReceiveComponent;
}  // namespace qel::zere::receive
namespace qel::zere::announce {
struct AnnounceComponent;
}
namespace qel::zere::rpc {
struct RpcComponent;
}
namespace qel::zere::traversal {
struct TraversalComponent;
}
namespace qel::zere::org {
struct OrgComponent;
}
namespace qel::zere::sensing {
struct SensingComponent;
}
namespace qel::zere::subnet {
struct SubnetComponent;
}

namespace qel::zere::node {

class ZereNode;
struct LifecycleComponent;
struct RoutingComponent;
struct StreamsComponent;

// Observation and injection points for tests; production passes none.
struct BuildHooks {
    // Records the release order of construction's parts and of the node (see release_trace.hpp).
    std::shared_ptr<ReleaseTrace> release_trace;
    // Binds the router's socket here instead of 127.0.0.1:0.
    std::optional<SocketAddr> router_bind_addr;
    // Run on the assembled node right before a loaded authority is installed, and right before the
    // owner-certificate flag is raised.
    std::function<void(ZereNode&)> before_authority_install;
    std::function<void(ZereNode&)> before_owner_cert_emission;
    // Replaces the 60 s after which a failed, silent peer is evicted (tests shorten it).
    std::optional<Duration> eviction_timeout;
    // Makes the node socket instead of binding a UDP one (tests attach nodes to a simulated network).
    TransportFactory transport_factory;
};

class ZereNode final : public ReannounceTarget {
public:
    // Builds a node from its identity and configuration. The fold expiry tasks are spawned on
    // `runtime` at once, so a node always has them; an empty handle means the process's shared
    // runtime (rt::shared_runtime), which nodes built that way share. Every period and timestamp of
    // the node reads `clock`. Errors: fatal ("fatal error: {}") for a refused configuration or authority, connection
    // ("connection error: {}") for a socket that cannot be bound.
    static Result<std::shared_ptr<ZereNode>, NodeError> create(
        EntityKeypair identity, ZereNodeConfig config, rt::RuntimeHandle runtime = {},
        std::shared_ptr<rt::NodeClock> clock = rt::system_node_clock(), BuildHooks hooks = {});

    ZereNode(const ZereNode&) = delete;
    ZereNode& operator=(const ZereNode&) = delete;
    // Runs the node's release routine (shutdown flag and notification, router stopped, organisation
    // routing reset and its task cancelled, sensing audience dropped), then lets go of its fields in
    // declaration order.
    ~ZereNode() override;

    // The re-announcement after an authority change: the announce chain with a time to live of
    // `request_value` seconds and the base capability set; the outcome is dropped.
    rt::Task<void> announce_capabilities(uint64_t request_value) override;

    uint64_t node_id() const noexcept { return node_id_; }
    const EntityKeypair& identity() const noexcept { return *identity_; }
    const std::shared_ptr<const EntityKeypair>& identity_handle() const noexcept { return identity_; }
    const ZereNodeConfig& config() const noexcept { return *config_; }
    const rt::RuntimeHandle& runtime() const noexcept { return runtime_; }
    const std::shared_ptr<rt::NodeClock>& clock() const noexcept { return clock_; }
    // The node socket's local address (with the port the system chose for port 0).
    SocketAddr local_addr() const;
    const crypto::NoiseStaticKeypair& static_keypair() const noexcept { return *static_keypair_; }

    const std::shared_ptr<RoutingComponent>& routing() const noexcept { return routing_; }
    const std::shared_ptr<peers::PeersComponent>& peers() const noexcept { return peers_; }
    // Channel membership and admission: roster, registry, guard, token caches, strikes, pending requests.
    const std::shared_ptr<channel::ChannelComponent>& channel() const noexcept { return channel_; }
    const std::shared_ptr<folds::FoldsComponent>& folds() const noexcept { return folds_; }
    const std::shared_ptr<HandlerSlot>& fold_record_slot() const noexcept { return fold_record_slot_; }
    const std::shared_ptr<sensing::SensingComponent>& sensing() const noexcept { return sensing_; }
    const std::shared_ptr<org::OrgComponent>& org() const noexcept { return org_; }
    const std::shared_ptr<maintenance::LivenessComponent>& liveness() const noexcept { return liveness_; }
    const std::shared_ptr<subnet::SubnetComponent>& subnet() const noexcept { return subnet_; }
    const std::shared_ptr<receive::DispatchSlots>& dispatch() const noexcept { return dispatch_; }
    const std::shared_ptr<traversal::TraversalComponent>& traversal() const noexcept { return traversal_; }
    const std::shared_ptr<islands::IslandsComponent>& islands() const noexcept { return islands_; }
    const std::shared_ptr<capability::CapabilitiesComponent>& capabilities() const noexcept { return capabilities_; }
    const std::shared_ptr<StreamsComponent>& streams() const noexcept { return streams_; }
    const std::shared_ptr<LifecycleComponent>& lifecycle() const noexcept { return lifecycle_; }
    // The receive path's registration points, suppressed addresses and counters.
    const std::shared_ptr<receive::ReceiveComponent>& receive() const noexcept { return receive_; }
    // The announce path: base set, pacing, stored own announcement, served services, published tools.
    const std::shared_ptr<announce::AnnounceComponent>& announce() const noexcept { return announce_; }
    // The RPC tables: served services, channel handlers, calls, metrics, observer, admission slot.
    const std::shared_ptr<rpc::RpcComponent>& rpc() const noexcept { return rpc_; }

private:
    ZereNode() = default;
    void release() noexcept;

    // Fields in declaration order; the destructor releases them in this order.
    std::shared_ptr<const EntityKeypair> identity_;
    std::shared_ptr<const ZereNodeConfig> config_;
    rt::RuntimeHandle runtime_;
    std::shared_ptr<rt::NodeClock> clock_;
    std::shared_ptr<RoutingComponent> routing_;
    std::shared_ptr<peers::PeersComponent> peers_;
    std::shared_ptr<folds::FoldsComponent> folds_;
    std::shared_ptr<HandlerSlot> fold_record_slot_;
    std::shared_ptr<sensing::SensingComponent> sensing_;
    std::shared_ptr<org::OrgComponent> org_;
    std::shared_ptr<maintenance::LivenessComponent> liveness_;
    std::shared_ptr<subnet::SubnetComponent> subnet_;
    std::shared_ptr<receive::DispatchSlots> dispatch_;
    std::shared_ptr<traversal::TraversalComponent> traversal_;
    std::shared_ptr<islands::IslandsComponent> islands_;
    std::shared_ptr<capability::CapabilitiesComponent> capabilities_;
    std::shared_ptr<StreamsComponent> streams_;
    std::shared_ptr<LifecycleComponent> lifecycle_;
    std::shared_ptr<receive::ReceiveComponent> receive_;
    std::shared_ptr<const crypto::NoiseStaticKeypair> static_keypair_;
    uint64_t node_id_ = 0;
    std::shared_ptr<ReleaseTrace> trace_;
    std::shared_ptr<channel::ChannelComponent> channel_;
    std::shared_ptr<announce::AnnounceComponent> announce_;
    std::shared_ptr<rpc::RpcComponent> rpc_;
};

}  // namespace qel::zere::node
