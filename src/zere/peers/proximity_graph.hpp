#pragma once
// ProximityGraph: what a node learns from the pingwaves it sees: the nodes it has heard of (best next
// hop, latency), a duplicate filter of (origin, sequence), and measured edges between nodes. Node
// construction makes it empty; the receive loop fills it and the heartbeat task ages it.
//
// Every graph table keys a node by its 32-byte origin key: the node id, little-endian, then 24 zero
// bytes.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/keyed_hash.hpp"
#include "base/sharded_map.hpp"
#include "platform/net.hpp"

namespace qel::zere::peers {

using NodeKey = std::array<uint8_t, 32>;

// The origin key of a node id.
NodeKey node_key(uint64_t node_id) noexcept;

struct ProximityNode {
    uint64_t last_seen_ns = 0;  // node clock, monotonic
    platform::SocketAddr next_hop;
    std::array<uint8_t, 8> capability_class{};
    NodeKey origin{};
    uint64_t latency_us = 0;
    uint64_t max_sequence = 0;
    uint64_t value = 0;
    uint32_t version = 0;
    uint8_t kind = 0;
    uint8_t best_hops = 0;
    uint8_t extra = 0;
};

struct ProximityEdge {
    uint64_t last_seen_ns = 0;
    NodeKey from{};
    NodeKey to{};
    uint64_t rtt_us = 0;
    float quality = 1.0f;
};

// The values a node builds its graph with. The table limits and the pingwave time-to-live are used;
// the three durations, the flag and `aux_byte` are kept with the graph for its users.
struct ProximityGraphSettings {
    std::chrono::nanoseconds node_ttl = std::chrono::seconds(30);
    std::chrono::nanoseconds seen_ttl = std::chrono::seconds(10);
    std::chrono::nanoseconds edge_interval = std::chrono::seconds(5);
    uint64_t max_nodes = 10000;
    uint64_t max_seen = 40000;
    uint64_t max_edges = 40000;
    bool enabled = true;
    uint8_t aux_byte = 1;
    uint8_t pingwave_ttl = 3;
};

// Counters of pingwave traffic, all starting at 0.
struct PingwaveCounters {
    std::atomic<uint64_t> built{0};
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> forwarded{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> discovered{0};
};

class ProximityGraph {
public:
    using NodeMap = ShardedMap<NodeKey, ProximityNode, KeyedHash<NodeKey>>;
    using SeenMap = ShardedMap<std::pair<NodeKey, uint64_t>, uint64_t, KeyedHash<std::pair<NodeKey, uint64_t>>>;
    using EdgeMap = ShardedMap<std::pair<NodeKey, NodeKey>, ProximityEdge, KeyedHash<std::pair<NodeKey, NodeKey>>>;

    // An empty graph for the node `own_node_id`; each table gets its own hasher keys.
    static std::shared_ptr<ProximityGraph> create(uint64_t own_node_id, const ProximityGraphSettings& settings = {});

    ProximityGraph(const ProximityGraph&) = delete;
    ProximityGraph& operator=(const ProximityGraph&) = delete;

    const NodeKey& own_key() const noexcept { return own_key_; }
    const ProximityGraphSettings& settings() const noexcept { return settings_; }
    uint8_t pingwave_ttl() const noexcept { return settings_.pingwave_ttl; }

    NodeMap& nodes() noexcept { return nodes_; }
    SeenMap& seen() noexcept { return seen_; }
    EdgeMap& edges() noexcept { return edges_; }
    const NodeMap& nodes() const noexcept { return nodes_; }
    const SeenMap& seen() const noexcept { return seen_; }
    const EdgeMap& edges() const noexcept { return edges_; }

    uint64_t node_count() const noexcept { return node_count_.load(std::memory_order_relaxed); }
    uint64_t seen_count() const noexcept { return seen_count_.load(std::memory_order_relaxed); }
    uint64_t edge_count() const noexcept { return edge_count_.load(std::memory_order_relaxed); }

    // Adds or replaces the edge from `from` to `to`.
    void put_edge(const ProximityEdge& edge);
    // Removes the edge between `a` and `b`, in either direction; the number of edges removed.
    size_t remove_edge(const NodeKey& a, const NodeKey& b);

    // The sequence of the next pingwave this node builds (1 first).
    uint64_t next_pingwave_sequence() noexcept { return pingwave_sequence_.fetch_add(1, std::memory_order_relaxed); }
    PingwaveCounters& counters() noexcept { return counters_; }
    const PingwaveCounters& counters() const noexcept { return counters_; }
    // A second block of the same counters, kept zeroed for the graph's users.
    PingwaveCounters& aux_counters() noexcept { return aux_counters_; }

private:
    ProximityGraph(uint64_t own_node_id, const ProximityGraphSettings& settings);

    ProximityGraphSettings settings_;
    NodeKey own_key_;
    NodeMap nodes_;
    SeenMap seen_;
    EdgeMap edges_;
    std::atomic<uint64_t> node_count_{0};
    std::atomic<uint64_t> seen_count_{0};
    std::atomic<uint64_t> edge_count_{0};
    std::atomic<uint64_t> pingwave_sequence_{1};
    PingwaveCounters counters_;
    PingwaveCounters aux_counters_;
};

}  // namespace qel::zere::peers
