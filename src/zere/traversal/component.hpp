#pragma once
// The traversal component: request correlation (membership, reflex probes, punches, rendezvous), the
// NAT and reflexive-address cells, the traversal statistics and the fixed traversal timings. The
// pending reflex probes, which the receive path completes, are held by the receive component
// (zere/node/reflex_probes.hpp).

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "zere/node/config.hpp"
#include "zere/node/tables.hpp"

namespace qel::zere::traversal {

struct TraversalLayer;  // zere/traversal/layer.hpp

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
    uint32_t receive_count_b = 4;        // handed to the receive loop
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

struct TraversalComponent {
    TraversalTimings timings;
    std::shared_ptr<std::atomic<uint64_t>> next_request_id;
    std::shared_ptr<std::atomic<uint32_t>> next_punch_id;
    std::shared_ptr<std::atomic<uint8_t>> nat_class;
    std::shared_ptr<std::atomic<std::shared_ptr<const platform::SocketAddr>>> reflex_addr;
    std::shared_ptr<std::atomic<bool>> reflex_override_active;
    std::shared_ptr<std::mutex> reflex_lock;
    std::shared_ptr<TraversalStats> traversal_stats;
    std::shared_ptr<NatState> nat_state;
    // The traversal layer (rendezvous, punches, classification, upgrade), set once construction has
    // assembled the node.
    std::shared_ptr<TraversalLayer> layer;

    // One id per reflex probe or punch exchange: 1 first.
    uint64_t take_request_id() const noexcept { return next_request_id->fetch_add(1, std::memory_order_relaxed); }
    // One punch id: 1 first, never 0 (a second draw follows the wrap past 4294967295).
    uint32_t take_punch_id() const noexcept {
        uint32_t id = next_punch_id->fetch_add(1, std::memory_order_relaxed);
        if (id == 0) id = next_punch_id->fetch_add(1, std::memory_order_relaxed);
        return id;
    }
};

// The correlation tables, then the NAT and reflexive-address cells from the reflex override.
std::shared_ptr<TraversalComponent> build_traversal(const node::ZereNodeConfig& config);
// `nat_state`, built later in construction than the other cells.
void build_nat_state(TraversalComponent& traversal);

}  // namespace qel::zere::traversal
