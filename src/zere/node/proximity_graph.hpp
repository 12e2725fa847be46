#pragma once
// ProximityGraph: what a node learns from the pingwaves it sees: the nodes it has heard of (best next
// hop, latency), a duplicate filter of (origin, sequence), and measured edges between nodes. Node
// construction makes it empty (the peers component holds it); the receive path fills it through
// record_pingwave (pingwave.hpp puts the hop route and the forwarding around it), the session bring-up
// records each new direct peer with record_direct_neighbour, bursts (burst.hpp) send local_pingwave,
// and the maintenance pass ages it with expire.
//
// Every graph table keys a node by its 32-byte origin key: the node id, little-endian, then 24 zero
// bytes.
//
// The pingwave datagram, exactly 72 bytes, integers little-endian:
//    0 32 origin     key of the node that built it
//   32  8 sequence   per-origin, one per pingwave built (1 first)
//   40  1 ttl        hops it may still travel
//   41  1 hop_count  hops travelled so far (0 at the origin); receivers drop a value above 15
//   42  8 timestamp  origin's wall-clock send time, microseconds since the Unix epoch
//   50  8 value      advertised by the origin
//   58  4 version    version of value and of the class bytes
//   62  1 extra      advertised by the origin
//   63  1 kind       0 from current senders; 4 or more is not a pingwave
//   64  8 class      the origin's capability class (present flag, class code, size bucket, then zeros),
//                    kept and compared as 8 opaque bytes
// No mesh packet is 72 bytes long (heartbeats are 84, handshakes at least 116), so a 72-byte datagram
// is a pingwave whatever its first two bytes are.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/keyed_hash.hpp"
#include "base/sharded_map.hpp"
#include "platform/net.hpp"

namespace qel::zere::proximity {

using SocketAddr = platform::SocketAddr;
using NodeKey = std::array<uint8_t, 32>;

// The origin key of a node id.
NodeKey node_key(uint64_t node_id) noexcept;
// The node id of an origin key (its first 8 bytes).
uint64_t key_node_id(const NodeKey& key) noexcept;

inline constexpr size_t kPingwaveSize = 72;
// Receivers drop a pingwave that claims more hops than this.
inline constexpr uint8_t kMaxPingwaveHops = 15;
// A value of the kind byte at or above this is not a pingwave.
inline constexpr uint8_t kPingwaveKindLimit = 4;

struct Pingwave {
    NodeKey origin{};
    uint64_t sequence = 0;
    uint8_t ttl = 0;
    uint8_t hop_count = 0;
    uint64_t timestamp_us = 0;
    uint64_t value = 0;
    uint32_t version = 0;
    uint8_t extra = 0;
    uint8_t kind = 0;
    std::array<uint8_t, 8> capability_class{};

    friend bool operator==(const Pingwave&, const Pingwave&) = default;
};

std::array<uint8_t, kPingwaveSize> encode_pingwave(const Pingwave& pw) noexcept;
// Reads the layout above; nullopt unless `bytes` is exactly 72 bytes. Field values are not judged here.
std::optional<Pingwave> decode_pingwave(std::span<const uint8_t> bytes) noexcept;

struct ProximityNode {
    uint64_t last_seen_ns = 0;  // node clock, monotonic
    SocketAddr next_hop;        // the direct peer the best pingwave came through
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
    uint64_t last_seen_ns = 0;  // node clock, monotonic
    NodeKey from{};
    NodeKey to{};
    uint64_t rtt_us = 0;  // smoothed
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

// What record_pingwave made of a pingwave.
struct PingwaveOutcome {
    enum class Kind : uint8_t {
        Forward,  // recorded; `forward` holds it with ttl lowered and hop_count raised by one
        Ignored,  // the node's own pingwave, or a duplicate
        Expired,  // recorded; its ttl was 0, so it goes no further
        Full,     // a capacity limit refused it
    };
    Kind kind = Kind::Ignored;
    Pingwave forward{};
};

// What the node advertises in its own pingwaves; all zero until the capability layer sets them.
struct LocalAdvert {
    uint64_t value = 0;
    uint32_t version = 0;
    uint8_t extra = 0;
    std::array<uint8_t, 8> capability_class{};
};

// The number of entries one maintenance pass removed from each table.
struct GraphExpiry {
    size_t edges = 0;
    size_t seen = 0;
    size_t nodes = 0;
};

class ProximityGraph {
public:
    using NodeMap = ShardedMap<NodeKey, ProximityNode, KeyedHash<NodeKey>>;
    using SeenMap = ShardedMap<std::pair<NodeKey, uint64_t>, uint64_t, KeyedHash<std::pair<NodeKey, uint64_t>>>;
    using EdgeMap = ShardedMap<std::pair<NodeKey, NodeKey>, ProximityEdge, KeyedHash<std::pair<NodeKey, NodeKey>>>;

    // `seen` and `nodes` are kept below this many entries by the maintenance pass, which then keeps
    // only the most recent kTableKeep of them.
    static constexpr size_t kTableBound = 8192;
    static constexpr size_t kTableKeep = 6144;
    // A measured edge without a sample counts as this round trip.
    static constexpr std::chrono::microseconds kUnmeasuredRtt{50'000};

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

    // Records a pingwave that arrived from the direct peer `from_key` at `from_addr`: duplicate filter,
    // node entry (best next hop, latency, advertised values), the edge to the sending peer and the
    // peer's edge to the origin. `now_ns` is the node's monotonic clock, `now_wall_us` its wall clock in
    // Unix microseconds. Holds at most one shard lock at a time.
    PingwaveOutcome record_pingwave(const Pingwave& pw, const NodeKey& from_key, const SocketAddr& from_addr,
                                    uint64_t now_ns, uint64_t now_wall_us);

    // This node's next pingwave: the next sequence, the graph's ttl, hop count 0, `now_wall_us` as
    // timestamp and the local advertised values. Counts one pingwave built.
    Pingwave local_pingwave(uint64_t now_wall_us);
    LocalAdvert local_advert() const;
    void set_local_advert(const LocalAdvert& advert);

    // The estimated round-trip time to `node_id`: zero for this node; the measured edge between the two
    // (either direction, the smaller non-zero one; an edge measured as 0 counts as 50 ms); else 50 ms
    // per hop of the shortest path of edges; else 1 second.
    std::chrono::microseconds rtt_between(uint64_t node_id) const;

    // The shortest chain of keys along the edges (each followed in its own direction) from this node
    // to `target`, both included, leaving out the edge `excluded` when given; nullopt without a path.
    // The target equal to this node gives just this node.
    std::optional<std::vector<NodeKey>> entity_path_to(
        const NodeKey& target, const std::optional<std::pair<NodeKey, NodeKey>>& excluded = std::nullopt) const;

    // Maintenance: removes the edges, `seen` entries and nodes last seen more than `max_age_ns` before
    // `now_ns`; then, when `seen` or `nodes` still holds more than kTableBound entries, keeps only its
    // kTableKeep most recent ones. The counts follow the removals.
    GraphExpiry expire(uint64_t now_ns, uint64_t max_age_ns);

    // Adds or replaces the edge from `edge.from` to `edge.to`.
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

    // Exponential average of weight 1/8 for a present edge (a zero sample only refreshes the time);
    // a new edge while there is room.
    void update_edge(const NodeKey& from, const NodeKey& to, uint64_t sample_us, uint64_t now_ns);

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
    mutable std::shared_mutex local_mu_;
    LocalAdvert local_;
};

// Records the direct peer `peer_node_id`, just connected at `peer_addr`, as if it had sent a pingwave
// itself (sequence 0, ttl 1, hop count 0, timestamp `now_wall_us`): it becomes a node one hop away,
// with an edge to it. What the session bring-up does for each new peer.
PingwaveOutcome record_direct_neighbour(ProximityGraph& graph, uint64_t peer_node_id, const SocketAddr& peer_addr,
                                        uint64_t now_ns, uint64_t now_wall_us);

}  // namespace qel::zere::proximity
