#include "zere/node/proximity_graph.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/le_bytes.hpp"
#include "zere/node/departures.hpp"

namespace qel::zere::proximity {

namespace {

void put_u64(uint8_t* p, uint64_t v) noexcept { le::put64(p, v); }
void put_u32(uint8_t* p, uint32_t v) noexcept { le::put32(p, v); }
uint64_t get_u64(const uint8_t* p) noexcept { return le::get64(p); }
uint32_t get_u32(const uint8_t* p) noexcept { return le::get32(p); }

uint8_t plus_one(uint8_t v) noexcept { return v == 255 ? v : static_cast<uint8_t>(v + 1); }

}  // namespace

NodeKey node_key(uint64_t node_id) noexcept {
    NodeKey key{};
    put_u64(key.data(), node_id);
    return key;
}

uint64_t key_node_id(const NodeKey& key) noexcept { return get_u64(key.data()); }

std::array<uint8_t, kPingwaveSize> encode_pingwave(const Pingwave& pw) noexcept {
    std::array<uint8_t, kPingwaveSize> out{};
    std::memcpy(out.data(), pw.origin.data(), 32);
    put_u64(out.data() + 32, pw.sequence);
    out[40] = pw.ttl;
    out[41] = pw.hop_count;
    put_u64(out.data() + 42, pw.timestamp_us);
    put_u64(out.data() + 50, pw.value);
    put_u32(out.data() + 58, pw.version);
    out[62] = pw.extra;
    out[63] = pw.kind;
    std::memcpy(out.data() + 64, pw.capability_class.data(), 8);
    return out;
}

std::optional<Pingwave> decode_pingwave(std::span<const uint8_t> b) noexcept {
    if (b.size() != kPingwaveSize) return std::nullopt;
    Pingwave pw;
    std::memcpy(pw.origin.data(), b.data(), 32);
    pw.sequence = get_u64(b.data() + 32);
    pw.ttl = b[40];
    pw.hop_count = b[41];
    pw.timestamp_us = get_u64(b.data() + 42);
    pw.value = get_u64(b.data() + 50);
    pw.version = get_u32(b.data() + 58);
    pw.extra = b[62];
    pw.kind = b[63];
    std::memcpy(pw.capability_class.data(), b.data() + 64, 8);
    return pw;
}

ProximityGraph::ProximityGraph(uint64_t own_node_id, const ProximityGraphSettings& settings)
    : settings_(settings), own_key_(node_key(own_node_id)) {}

std::shared_ptr<ProximityGraph> ProximityGraph::create(uint64_t own_node_id, const ProximityGraphSettings& settings) {
    return std::shared_ptr<ProximityGraph>(new ProximityGraph(own_node_id, settings));
}

PingwaveOutcome ProximityGraph::record_pingwave(const Pingwave& pw, const NodeKey& from_key,
                                                const SocketAddr& from_addr, uint64_t now_ns, uint64_t now_wall_us) {
    using Kind = PingwaveOutcome::Kind;
    counters_.received.fetch_add(1, std::memory_order_relaxed);
    // The node's own pingwave, come back round: nothing to learn, and not a fault of the sender.
    if (pw.origin == own_key_) return {Kind::Ignored, {}};

    const std::pair<NodeKey, uint64_t> seen_key{pw.origin, pw.sequence};
    if (seen_.contains(seen_key)) {
        counters_.dropped.fetch_add(1, std::memory_order_relaxed);
        return {Kind::Ignored, {}};
    }

    // The last quarter of the duplicate filter is kept for nodes already known, so that a flood of
    // new origins cannot shut out the pingwaves of the nodes the graph already tracks.
    const bool known = nodes_.contains(pw.origin);
    const uint64_t seen_limit = known ? settings_.max_seen : settings_.max_seen - settings_.max_seen / 4;
    if (seen_count_.load(std::memory_order_relaxed) >= seen_limit) {
        counters_.dropped.fetch_add(1, std::memory_order_relaxed);
        return {Kind::Full, {}};
    }
    if (!seen_.try_emplace(seen_key, now_ns)) {  // the same pingwave, recorded meanwhile by another task
        counters_.dropped.fetch_add(1, std::memory_order_relaxed);
        return {Kind::Ignored, {}};
    }
    seen_count_.fetch_add(1, std::memory_order_relaxed);

    const uint8_t hops = plus_one(pw.hop_count);
    const uint64_t latency_us = now_wall_us > pw.timestamp_us ? now_wall_us - pw.timestamp_us : 0;
    auto update = [&](ProximityNode& n) {
        n.max_sequence = std::max(n.max_sequence, pw.sequence);
        if (hops <= n.best_hops) {
            n.next_hop = from_addr;
            n.best_hops = hops;
            n.latency_us = latency_us;
        }
        n.extra = pw.extra;
        n.kind = pw.kind;
        n.last_seen_ns = now_ns;
        if (pw.version > n.version) {
            n.value = pw.value;
            n.version = pw.version;
            n.capability_class = pw.capability_class;
        }
    };
    if (!nodes_.with_mut(pw.origin, update)) {
        if (node_count_.load(std::memory_order_relaxed) >= settings_.max_nodes) {
            counters_.dropped.fetch_add(1, std::memory_order_relaxed);
            return {Kind::Full, {}};
        }
        ProximityNode n;
        n.last_seen_ns = now_ns;
        n.next_hop = from_addr;
        n.capability_class = pw.capability_class;
        n.origin = pw.origin;
        n.latency_us = latency_us;
        n.max_sequence = pw.sequence;
        n.value = pw.value;
        n.version = pw.version;
        n.kind = pw.kind;
        n.best_hops = hops;
        n.extra = pw.extra;
        if (nodes_.try_emplace(pw.origin, n)) {
            node_count_.fetch_add(1, std::memory_order_relaxed);
            counters_.discovered.fetch_add(1, std::memory_order_relaxed);
        } else {
            nodes_.with_mut(pw.origin, update);  // inserted meanwhile by another task
        }
    }

    // The edge to the peer it came through: refreshed at most once a second, never sampled here.
    const auto last = edges_.with({own_key_, from_key}, [](const ProximityEdge& e) { return e.last_seen_ns; });
    if (!last || now_ns < *last || now_ns - *last >= 1'000'000'000ULL) update_edge(own_key_, from_key, 0, now_ns);
    if (from_key != pw.origin) update_edge(from_key, pw.origin, latency_us, now_ns);

    if (pw.ttl == 0) return {Kind::Expired, {}};
    Pingwave next = pw;
    next.ttl = static_cast<uint8_t>(pw.ttl - 1);
    next.hop_count = hops;
    counters_.forwarded.fetch_add(1, std::memory_order_relaxed);
    return {Kind::Forward, next};
}

void ProximityGraph::update_edge(const NodeKey& from, const NodeKey& to, uint64_t sample_us, uint64_t now_ns) {
    const bool present = edges_.with_mut({from, to}, [&](ProximityEdge& e) {
        if (sample_us != 0) e.rtt_us = e.rtt_us + sample_us / 8 - e.rtt_us / 8;
        e.last_seen_ns = now_ns;
    });
    if (present || edge_count_.load(std::memory_order_relaxed) >= settings_.max_edges) return;
    ProximityEdge e;
    e.last_seen_ns = now_ns;
    e.from = from;
    e.to = to;
    e.rtt_us = sample_us;
    e.quality = 1.0f;
    if (edges_.try_emplace({from, to}, e)) edge_count_.fetch_add(1, std::memory_order_relaxed);
}

Pingwave ProximityGraph::local_pingwave(uint64_t now_wall_us) {
    Pingwave pw;
    pw.sequence = next_pingwave_sequence();
    {
        std::shared_lock lock(local_mu_);
        counters_.built.fetch_add(1, std::memory_order_relaxed);
        pw.value = local_.value;
        pw.version = local_.version;
        pw.extra = local_.extra;
        pw.capability_class = local_.capability_class;
    }
    pw.origin = own_key_;
    pw.ttl = settings_.pingwave_ttl;
    pw.hop_count = 0;
    pw.timestamp_us = now_wall_us;
    pw.kind = 0;
    return pw;
}

LocalAdvert ProximityGraph::local_advert() const {
    std::shared_lock lock(local_mu_);
    return local_;
}

void ProximityGraph::set_local_advert(const LocalAdvert& advert) {
    std::unique_lock lock(local_mu_);
    local_ = advert;
}

std::chrono::microseconds ProximityGraph::rtt_between(uint64_t node_id) const {
    using std::chrono::microseconds;
    const NodeKey peer = node_key(node_id);
    if (peer == own_key_) return microseconds{0};
    auto rtt = [](const ProximityEdge& e) { return e.rtt_us; };
    const auto out = edges_.with({own_key_, peer}, rtt);
    const auto back = edges_.with({peer, own_key_}, rtt);
    if (out || back) {
        // A measured 0 carries no information; the smaller of two real samples wins.
        const uint64_t a = out.value_or(0);
        const uint64_t b = back.value_or(0);
        if (a == 0 && b == 0) return kUnmeasuredRtt;
        if (a == 0 || b == 0) return microseconds{a == 0 ? b : a};
        return microseconds{std::min(a, b)};
    }
    if (auto path = entity_path_to(peer); path && path->size() > 1) {
        return kUnmeasuredRtt * static_cast<int64_t>(path->size() - 1);
    }
    return std::chrono::seconds(1);
}

std::optional<std::vector<NodeKey>> ProximityGraph::entity_path_to(
    const NodeKey& target, const std::optional<std::pair<NodeKey, NodeKey>>& excluded) const {
    if (target == own_key_) return std::vector<NodeKey>{own_key_};

    // Keys come from pingwaves, so the private maps hash them under keys of their own.
    boost::unordered_flat_map<NodeKey, std::vector<NodeKey>, KeyedHash<NodeKey>> adjacency;
    edges_.for_each([&](const std::pair<NodeKey, NodeKey>& k, const ProximityEdge&) {
        if (excluded && k == *excluded) return;
        adjacency[k.first].push_back(k.second);
    });

    boost::unordered_flat_map<NodeKey, NodeKey, KeyedHash<NodeKey>> parent;  // also the visited set
    parent.emplace(own_key_, own_key_);
    std::deque<NodeKey> queue{own_key_};
    while (!queue.empty()) {
        const NodeKey current = queue.front();
        queue.pop_front();
        if (current == target) {
            std::vector<NodeKey> path{target};
            while (path.back() != own_key_) path.push_back(parent.at(path.back()));
            std::reverse(path.begin(), path.end());
            return path;
        }
        auto it = adjacency.find(current);
        if (it == adjacency.end()) continue;
        for (const NodeKey& next : it->second) {
            if (parent.emplace(next, current).second) queue.push_back(next);
        }
    }
    return std::nullopt;
}

GraphExpiry ProximityGraph::expire(uint64_t now_ns, uint64_t max_age_ns) {
    GraphExpiry out;
    const uint64_t cutoff = now_ns > max_age_ns ? now_ns - max_age_ns : 0;
    out.edges = edges_.retain([&](const auto&, const ProximityEdge& e) { return e.last_seen_ns >= cutoff; });
    out.seen = seen_.retain([&](const auto&, uint64_t first_seen) { return first_seen >= cutoff; });
    out.nodes = nodes_.retain([&](const auto&, const ProximityNode& n) { return n.last_seen_ns >= cutoff; });

    // Without this bound the duplicate filter, which nothing else empties, would fill up and from then
    // on refuse every pingwave as full.
    out.seen += peers::bound_to_recent(
        seen_, [](uint64_t first_seen) { return first_seen; }, kTableBound, kTableKeep);
    out.nodes += peers::bound_to_recent(
        nodes_, [](const ProximityNode& n) { return n.last_seen_ns; }, kTableBound, kTableKeep);

    if (out.edges) edge_count_.fetch_sub(out.edges, std::memory_order_relaxed);
    if (out.seen) seen_count_.fetch_sub(out.seen, std::memory_order_relaxed);
    if (out.nodes) node_count_.fetch_sub(out.nodes, std::memory_order_relaxed);
    return out;
}

void ProximityGraph::put_edge(const ProximityEdge& edge) {
    if (edges_.insert_or_assign({edge.from, edge.to}, edge)) edge_count_.fetch_add(1, std::memory_order_relaxed);
}

size_t ProximityGraph::remove_edge(const NodeKey& a, const NodeKey& b) {
    size_t removed = 0;
    if (edges_.erase({a, b})) ++removed;
    if (a != b && edges_.erase({b, a})) ++removed;
    if (removed) edge_count_.fetch_sub(removed, std::memory_order_relaxed);
    return removed;
}

PingwaveOutcome record_direct_neighbour(ProximityGraph& graph, uint64_t peer_node_id, const SocketAddr& peer_addr,
                                        uint64_t now_ns, uint64_t now_wall_us) {
    Pingwave pw;
    pw.origin = node_key(peer_node_id);
    pw.sequence = 0;
    pw.ttl = 1;
    pw.hop_count = 0;
    pw.timestamp_us = now_wall_us;
    return graph.record_pingwave(pw, pw.origin, peer_addr, now_ns, now_wall_us);
}

}  // namespace qel::zere::proximity
