#include "zere/rpc/client/discovery.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <array>

#include "base/le_bytes.hpp"
#include "base/xxh3.hpp"
#include "zere/folds/capability_queries.hpp"
#include "zere/node/proximity_graph.hpp"
#include "zere/org/admission_proof.hpp"
#include "zere/rpc/client/call_common.hpp"
#include "zere/rpc/node_parts.hpp"

namespace qel::zere::rpc {

std::string service_tag(std::string_view service) { return fmt::format("qrpc:{}", service); }

ServiceDiscovery ServiceDiscovery::of(const RpcNodeParts& parts) {
    ServiceDiscovery d;
    d.own_node_id = parts.node_id();
    d.index = parts.capability_index;
    d.routing_counter = parts.rpc->routing_counter;
    d.proximity = [peers = parts.peers](uint64_t node_id) -> std::optional<ProximityFacts> {
        if (!peers || !peers->proximity_graph) return std::nullopt;
        if (!peer_entity_id(*peers, node_id)) return std::nullopt;
        const auto entry = peers->proximity_graph->nodes().get(proximity::node_key(node_id));
        if (!entry) return std::nullopt;
        return ProximityFacts{entry->kind, entry->latency_us};
    };
    d.peer_entity = [peers = parts.peers](uint64_t node_id) -> std::optional<std::array<uint8_t, 32>> {
        if (!peers) return std::nullopt;
        return peer_entity_id(*peers, node_id);
    };
    if (parts.peers)
        d.failure_of = [board = parts.peers->peer_lives](uint64_t node_id) { return board->error_of(node_id); };
    return d;
}

std::vector<uint64_t> find_service_nodes(const ServiceDiscovery& d, std::string_view service) {
    std::vector<uint64_t> out = service_requirement_filter(*d.index, service);
    if (d.failure_of) std::erase_if(out, [&](uint64_t c) { return d.failure_of(c).has_value(); });
    return out;
}

std::vector<uint64_t> service_requirement_filter(const folds::CapabilityFold& index, std::string_view service) {
    capability::CapabilityFilter filter;
    filter.require_tags.push_back(service_tag(service));
    return capability::query(index, filter);
}

namespace {

bool is_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
uint8_t hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    return static_cast<uint8_t>(c - 'A' + 10);
}

// The id after `prefix` when `tag` is exactly the prefix and 2N hex digits.
template <size_t N>
std::optional<std::array<uint8_t, N>> parse_id_tag(std::string_view tag, std::string_view prefix) {
    if (tag.size() != prefix.size() + 2 * N || !tag.starts_with(prefix)) return std::nullopt;
    const std::string_view hex = tag.substr(prefix.size());
    if (!std::all_of(hex.begin(), hex.end(), is_hex)) return std::nullopt;
    std::array<uint8_t, N> id{};
    for (size_t i = 0; i < N; ++i)
        id[i] = static_cast<uint8_t>((hex_value(hex[2 * i]) << 4) | hex_value(hex[2 * i + 1]));
    return id;
}

// Every byte examined, no early exit.
template <size_t N>
bool ct_equal(const std::array<uint8_t, N>& a, const std::array<uint8_t, N>& b) noexcept {
    uint8_t diff = 0;
    for (size_t i = 0; i < N; ++i) diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

template <size_t N>
void add_unique(std::vector<std::array<uint8_t, N>>& ids, const std::array<uint8_t, N>& id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

template <size_t N>
bool any_ct_match(const std::vector<std::array<uint8_t, N>>& list, const std::array<uint8_t, N>& id) noexcept {
    bool found = false;
    for (const auto& x : list) found = ct_equal(x, id) || found;
    return found;
}

uint64_t xxh3_of_u64(uint64_t v) noexcept {
    std::array<uint8_t, 8> le{};
    le::put64(le.data(), v);
    return xxh3_64(le);
}

}  // namespace

std::vector<bool> capability_precheck(const folds::CapabilityFold& index, std::span<const uint64_t> candidates,
                                      std::string_view tag, uint64_t own_node_id) {
    // This node's own subnet (known only when exactly one distinct one is announced) and groups.
    std::vector<std::array<uint8_t, 16>> own_subnets;
    std::vector<std::array<uint8_t, 32>> own_groups;
    for (const folds::IndexedEntry& e : folds::CapabilityIndex::entries_of(index, own_node_id)) {
        for (const std::string& t : e.content.tags) {
            if (auto s = parse_id_tag<16>(t, "subnet:")) add_unique(own_subnets, *s);
            if (auto g = parse_id_tag<32>(t, "group:")) add_unique(own_groups, *g);
        }
    }
    const std::optional<std::array<uint8_t, 16>> own_subnet =
        own_subnets.size() == 1 ? std::optional(own_subnets.front()) : std::nullopt;

    std::vector<bool> out;
    out.reserve(candidates.size());
    for (const uint64_t candidate : candidates) {
        const auto entries = folds::CapabilityIndex::entries_of(index, candidate);
        bool advertises = false;
        std::vector<uint64_t> nodes;
        std::vector<std::array<uint8_t, 16>> subnets;
        std::vector<std::array<uint8_t, 32>> groups;
        for (const folds::IndexedEntry& e : entries) {
            const auto& c = e.content;
            if (std::find(c.tags.begin(), c.tags.end(), tag) != c.tags.end()) advertises = true;
            nodes.insert(nodes.end(), c.allowed_nodes.begin(), c.allowed_nodes.end());
            subnets.insert(subnets.end(), c.allowed_subnets.begin(), c.allowed_subnets.end());
            groups.insert(groups.end(), c.allowed_groups.begin(), c.allowed_groups.end());
        }
        bool pass = false;
        if (advertises) {
            // Open to all, or naming this node or its subnet; else one of its groups.
            pass = (nodes.empty() && subnets.empty() && groups.empty()) ||
                   std::find(nodes.begin(), nodes.end(), own_node_id) != nodes.end() ||
                   (own_subnet && any_ct_match(subnets, *own_subnet));
            if (!pass)
                for (const auto& g : own_groups) pass = any_ct_match(groups, g) || pass;
        }
        out.push_back(pass);
    }
    return out;
}

uint64_t pick_candidate(std::span<const uint64_t> candidates, RoutingPolicy policy, uint64_t key,
                        std::atomic<uint64_t>& routing_counter, const ProximityLookup& proximity) {
    const uint64_t n = candidates.size();
    switch (policy) {
        case RoutingPolicy::RoundRobin: return candidates[routing_counter.fetch_add(1) % n];
        case RoutingPolicy::Random: return candidates[xxh3_of_u64(routing_counter.fetch_add(1)) % n];
        case RoutingPolicy::KeyHash: return candidates[xxh3_of_u64(key) % n];
        case RoutingPolicy::LowestLatency: {
            uint64_t best = candidates.front();
            uint64_t best_value = UINT64_MAX;
            for (const uint64_t c : candidates) {
                const auto facts = proximity ? proximity(c) : std::nullopt;
                const uint64_t value = facts ? facts->latency_us : UINT64_MAX;
                if (value < best_value) {
                    best = c;
                    best_value = value;
                }
            }
            return best;
        }
    }
    return candidates.front();
}

Result<uint64_t, RpcError> resolve_service_target(const ServiceDiscovery& d, std::string_view service,
                                                  const CallOptions& options) {
    std::vector<uint64_t> candidates = service_requirement_filter(*d.index, service);
    if (candidates.empty())
        return std::unexpected(RpcError::no_route(
            fmt::format("no nodes advertise `qrpc:{}` (have any servers for this service called serve + "
                        "announce_capabilities?)",
                        service),
            0));
    // A node held for failed is not picked while another may answer; with none left the call ends
    // with the failure, as a call to that node would.
    if (d.failure_of) {
        std::optional<AdapterError> first_failure;
        std::erase_if(candidates, [&](uint64_t c) {
            auto failed = d.failure_of(c);
            if (failed && !first_failure) first_failure = std::move(failed);
            return failed.has_value();
        });
        if (candidates.empty()) return std::unexpected(RpcError::transport(std::move(*first_failure)));
    }
    if (options.skip_unhealthy) {
        std::erase_if(candidates, [&](uint64_t c) {
            const auto facts = d.proximity ? d.proximity(c) : std::nullopt;
            return facts && facts->health >= 2;
        });
        if (candidates.empty())
            return std::unexpected(RpcError::no_route(
                fmt::format("every node advertising `qrpc:{}` is marked unhealthy by the local proximity graph",
                            service),
                0));
    }
    std::sort(candidates.begin(), candidates.end());
    if (options.org_proof_intent) {
        // Only the node the proof is bound to can admit it; the capability pre-check does not apply.
        const auto& bound = options.org_proof_intent->provider_entity;
        std::erase_if(candidates, [&](uint64_t c) {
            const auto entity = d.peer_entity ? d.peer_entity(c) : std::nullopt;
            return !entity || *entity != bound;
        });
        if (candidates.empty())
            return std::unexpected(RpcError::codec(
                fmt::format("org admission: no advertising candidate for `qrpc:{}` matches the proof's bound provider",
                            service),
                CodecDirection::Encode));
        return pick_candidate(candidates, options.routing, options.routing_key, *d.routing_counter, d.proximity);
    }
    const std::vector<bool> mask = capability_precheck(*d.index, candidates, service_tag(service), d.own_node_id);
    std::vector<uint64_t> allowed;
    for (size_t i = 0; i < candidates.size(); ++i)
        if (mask[i]) allowed.push_back(candidates[i]);
    if (allowed.empty()) return std::unexpected(RpcError::capability_denied(std::string(service), candidates.front()));
    return pick_candidate(allowed, options.routing, options.routing_key, *d.routing_counter, d.proximity);
}

rt::Task<Result<UnaryReply, RpcError>> call_service(ZereRpc rpc, ServiceDiscovery discovery, std::string service,
                                                    Bytes body, CallOptions options) {
    Result<uint64_t, RpcError> target = resolve_service_target(discovery, service, options);
    if (!target) co_return std::unexpected(std::move(target.error()));
    Result<UnaryReply, RpcError> reply =
        co_await rpc.call(*target, std::move(service), std::move(body), std::move(options));
    co_return reply;
}

rt::Task<Result<ResponseStream, RpcError>> call_service_streaming(ZereRpc rpc, ServiceDiscovery discovery,
                                                                  std::string service, Bytes body,
                                                                  CallOptions options) {
    Result<uint64_t, RpcError> target = resolve_service_target(discovery, service, options);
    if (!target) co_return std::unexpected(std::move(target.error()));
    Result<ResponseStream, RpcError> stream =
        co_await rpc.call_streaming(*target, std::move(service), std::move(body), std::move(options));
    co_return stream;
}

namespace {

RpcError no_discovery(std::string_view service) {
    return RpcError::no_route(
        fmt::format("no nodes advertise `qrpc:{}` (have any servers for this service called serve + "
                    "announce_capabilities?)",
                    service),
        0);
}

rt::Task<Result<UnaryReply, RpcError>> refused_unary(RpcError e) { co_return std::unexpected(std::move(e)); }
rt::Task<Result<ResponseStream, RpcError>> refused_stream(RpcError e) { co_return std::unexpected(std::move(e)); }

}  // namespace

rt::Task<Result<UnaryReply, RpcError>> ZereRpc::call_service(std::string service, Bytes body,
                                                             CallOptions options) const {
    if (!core_->discovery || !core_->discovery->index) return refused_unary(no_discovery(service));
    return rpc::call_service(*this, *core_->discovery, std::move(service), std::move(body), std::move(options));
}

rt::Task<Result<ResponseStream, RpcError>> ZereRpc::call_service_streaming(std::string service, Bytes body,
                                                                           CallOptions options) const {
    if (options.org_proof_intent) return refused_stream(org::org_intent_unary_only("call_service"));
    if (!core_->discovery || !core_->discovery->index) return refused_stream(no_discovery(service));
    return rpc::call_service_streaming(*this, *core_->discovery, std::move(service), std::move(body),
                                       std::move(options));
}

std::vector<uint64_t> ZereRpc::find_service_nodes(std::string_view service) const {
    if (!core_->discovery || !core_->discovery->index) return {};
    return rpc::find_service_nodes(*core_->discovery, service);
}

}  // namespace qel::zere::rpc
