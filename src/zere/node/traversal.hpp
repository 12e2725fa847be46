#pragma once
// The traversal component: request correlation (membership, reflex probes, punches, rendezvous), the
// NAT and reflexive-address cells, the traversal statistics and the fixed traversal timings.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "runtime/channel.hpp"
#include "zere/node/config.hpp"
#include "zere/node/tables.hpp"

namespace qel::zere::traversal {
struct TraversalLayer;  // zere/traversal/layer.hpp
}

namespace qel::zere::node {

// The timings traversal uses; fixed, not configured.
struct TraversalTimings {
    Duration reflex_probe_timeout = Duration::from_secs(3);
    Duration nat_sweep_deadline = Duration::from_secs(5);
    Duration punch_lead_time = Duration::from_millis(500);
    Duration direct_connect_wait = Duration::from_secs(5);
    Duration receive_window = Duration::from_secs(1800);  // handed to the receive loop
    Duration rendezvous_rate_window = Duration::from_secs(10);
    uint64_t receive_count = 8;          // handed to the receive loop
    uint32_t rendezvous_rate_limit = 4;  // requests per peer and window; 0: no limit
    uint32_t receive_count_b = 4;        // handed to the receive loop
};

// The sending half of a one-shot reply; dropping it unsent wakes the waiter with no reply.
template <class T>
using Waiter = std::shared_ptr<rt::oneshot::Sender<T>>;

struct PendingReflexProbe {
    uint64_t word = 0;
    Waiter<SocketAddr> waiter;
};

enum class NatClass : uint8_t { Unknown = 0, Open = 1, Cone = 2, Symmetric = 3 };
// "unknown", "open", "cone", "symmetric"; any other value reads as "unknown".
std::string_view nat_class_name(uint8_t value) noexcept;

struct TraversalStats {
    Counter punches_attempted{0};
    Counter punches_succeeded{0};
    Counter relay_fallbacks{0};
    Counter punch_timeouts{0};
    Counter punch_rejections{0};
    Counter rendezvous_no_relay{0};
    Counter upgrades_attempted{0};
    Counter upgrades_succeeded{0};
    Counter upgrades_deferred_busy{0};
    std::atomic<bool> port_mapping_active{false};
    std::atomic<std::shared_ptr<const SocketAddr>> port_mapping_external;
    Counter port_mapping_renewals{0};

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
    std::shared_ptr<NodeMap<uint64_t, PendingReflexProbe>> pending_reflex_probes;
    std::shared_ptr<std::atomic<uint64_t>> next_request_id;
    std::shared_ptr<std::atomic<uint32_t>> next_punch_id;
    std::shared_ptr<std::atomic<uint8_t>> nat_class;
    std::shared_ptr<std::atomic<std::shared_ptr<const SocketAddr>>> reflex_addr;
    std::shared_ptr<std::atomic<bool>> reflex_override_active;
    std::shared_ptr<std::mutex> reflex_lock;
    std::shared_ptr<TraversalStats> traversal_stats;
    std::shared_ptr<NatState> nat_state;
    // The traversal layer (rendezvous, punches, classification, upgrade), set once construction has
    // assembled the node.
    std::shared_ptr<traversal::TraversalLayer> layer;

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
std::shared_ptr<TraversalComponent> build_traversal(const ZereNodeConfig& config);
// `nat_state`, built later in construction than the other cells.
void build_nat_state(TraversalComponent& traversal);

}  // namespace qel::zere::node
