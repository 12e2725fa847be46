#include "zere/rpc/server/gate.hpp"

#include <algorithm>
#include <cstring>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "base/keyed_hash.hpp"
#include "base/le_bytes.hpp"
#include "base/record_codec.hpp"
#include "zere/identity/node_id.hpp"
#include "zere/rpc/metrics.hpp"
#include "zere/rpc/node_parts.hpp"
#include "zere/rpc_wire/fragment.hpp"
#include "zere/rpc_wire/frame.hpp"

namespace qel::zere::rpc {

namespace {

uint16_t u16_at(std::span<const uint8_t> p, size_t at) noexcept { return le::get<uint16_t>(p, at); }
uint32_t u32_at(std::span<const uint8_t> p, size_t at) noexcept { return le::get<uint32_t>(p, at); }
uint64_t u64_at(std::span<const uint8_t> p, size_t at) noexcept { return le::get<uint64_t>(p, at); }

constexpr std::string_view kCapabilityDeniedPrefix = "callee-side capability-auth gate denied qrpc:";

}  // namespace

// ---- recent calls ------------------------------------------------------------------------------

size_t RecentCallTable::KeyHash::operator()(const CallKey& k) const noexcept {
    static const KeyedHash<std::pair<uint64_t, std::pair<uint64_t, uint64_t>>> h;
    return h({k.sender_node_id, {k.origin_hash, k.call_id}});
}

void RecentCallTable::record(const CallKey& key, uint64_t delivering_node) {
    std::lock_guard lock(mu_);
    lru_.put(key, delivering_node);
}

std::optional<uint64_t> RecentCallTable::lookup(const CallKey& key) {
    std::lock_guard lock(mu_);
    if (uint64_t* v = lru_.get(key)) return *v;
    return std::nullopt;
}

void RecentCallTable::remove(const CallKey& key) {
    std::lock_guard lock(mu_);
    lru_.erase(key);
}

size_t RecentCallTable::size() const {
    std::lock_guard lock(mu_);
    return lru_.size();
}

// ---- gate --------------------------------------------------------------------------------------

GateNode GateNode::from_parts(const RpcNodeParts& parts) {
    return GateNode{parts.node_id(), parts.capability_index, parts.peers ? parts.peers->peer_entity_ids : nullptr};
}

std::optional<RequestFrameHeader> check_request_frame_header(const InboundFrame& frame, std::string_view service,
                                                             ServiceMetrics* metrics) {
    const std::span<const uint8_t> p = frame.payload.span();
    if (p.size() < kFrameHeaderLen) return std::nullopt;
    RequestFrameHeader h{p[0], p[1], u16_at(p, 2), u64_at(p, 4), u64_at(p, 12), u32_at(p, 20)};
    if (h.kind == static_cast<uint8_t>(RpcFrameKind::Request) && p.size() > kFramePrefixLen) {
        const size_t len = p[kFramePrefixLen];
        if (len >= 1 && len <= p.size() - kFramePrefixLen - 1) {
            const std::string_view name(reinterpret_cast<const char*>(p.data() + kFramePrefixLen + 1), len);
            if (utf8_valid(name) && name != service) return std::nullopt;
        }
    }
    if (frame.sender_node_id != 0 && h.origin_hash != frame.sender_origin_hash) {
        if (metrics) metrics->frame_origin_mismatch_total.fetch_add(1);
        return std::nullopt;
    }
    return h;
}

void strip_org_admission_headers(std::vector<RpcHeader>& headers) {
    std::erase_if(headers, [](const RpcHeader& h) { return h.name == kHeaderOrgAdmission; });
}

namespace {

// Whether the header block of a REQUEST (`r`: the request after the frame's prefix) names an
// admission header: its entries are walked by their lengths, so that neither a body nor the values
// are searched (a search of the longest possible block read most of every 16 KiB body). False when
// the block is cut short, which the request's decoding refuses as well.
bool names_org_admission_header(std::span<const uint8_t> r) {
    if (r.empty()) return false;
    size_t at = 1 + size_t{r[0]} + 8 + 2;  // service name, deadline, flags
    if (at >= r.size()) return false;
    const size_t count = r[at++];
    for (size_t i = 0; i < count; ++i) {
        if (at >= r.size()) return false;
        const size_t name_len = r[at++];
        if (name_len > r.size() - at) return false;
        const std::string_view name(reinterpret_cast<const char*>(r.data() + at), name_len);
        if (name == kHeaderOrgAdmission) return true;
        at += name_len;
        if (r.size() - at < 2) return false;
        const size_t value_len = le::get16(r.data() + at);
        at += 2;
        if (value_len > r.size() - at) return false;
        at += value_len;
    }
    return false;
}

}  // namespace

Bytes strip_org_admission_from_frame(const Bytes& payload) {
    const std::span<const uint8_t> p = payload.span();
    if (p.size() < kFramePrefixLen || p[0] != static_cast<uint8_t>(RpcFrameKind::Request)) return payload;
    if (!names_org_admission_header(p.subspan(kFramePrefixLen))) return payload;
    auto request = RpcRequest::decode(payload.slice(kFramePrefixLen));
    if (!request || !find_header(request->headers, kHeaderOrgAdmission)) return payload;
    strip_org_admission_headers(request->headers);
    std::vector<uint8_t> out;
    out.reserve(kFramePrefixLen + request->encoded_size());
    out.insert(out.end(), p.begin(), p.begin() + kFramePrefixLen);
    request->encode(out);
    return Bytes(std::move(out));
}

CapabilityGateOutcome check_capability_auth(const GateNode& node, RecentCallTable* recent_calls,
                                            const InboundFrame& frame, std::string_view service,
                                            std::string_view capability_tag, ServiceMetrics* metrics) {
    auto header = check_request_frame_header(frame, service, metrics);
    if (!header) return GateNotForService{};
    const GateRefused refused{frame.sender_origin_hash, header->call_id, frame.sender_node_id};
    // A frame no session vouches for cannot be matched against any allow-list.
    if (frame.sender_node_id == 0) return refused;

    bool listed = false;
    bool restricted = false;
    bool admitted = false;
    std::vector<uint64_t> nodes;
    if (node.capabilities) {
        const auto& state = node.capabilities->state();
        std::shared_lock lock(state.mu);
        auto group = state.groups.find(node.own_node_id);
        if (group != state.groups.end()) {
            for (const folds::FoldKey& k : group->second) {
                auto it = state.entries.find(k);
                if (it == state.entries.end()) continue;
                const folds::CapabilityRecord& rec = it->second.content;
                // Only the entries that announce the service speak for it.
                if (std::find(rec.tags.begin(), rec.tags.end(), capability_tag) == rec.tags.end()) continue;
                listed = true;
                nodes.insert(nodes.end(), rec.allowed_nodes.begin(), rec.allowed_nodes.end());
                if (!rec.allowed_subnets.empty() || !rec.allowed_groups.empty()) restricted = true;
            }
        }
    }
    if (listed) {
        if (nodes.empty() && !restricted)
            admitted = true;
        else
            admitted = std::find(nodes.begin(), nodes.end(), frame.sender_node_id) != nodes.end();
    }
    if (!admitted) return refused;

    if (recent_calls && header->kind == static_cast<uint8_t>(RpcFrameKind::Request) && node.peer_entity_ids) {
        if (auto entity = node.peer_entity_ids->get(frame.sender_node_id);
            entity && derive_origin_hash(*entity) == frame.sender_origin_hash) {
            recent_calls->record(CallKey{frame.sender_node_id, frame.sender_origin_hash, header->call_id},
                                 frame.sender_node_id);
        }
    }
    return GatePass{
        InboundFrame{strip_org_admission_from_frame(frame.payload), frame.sender_node_id, frame.sender_origin_hash}};
}

std::string capability_denied_text(std::string_view service) {
    std::string out(kCapabilityDeniedPrefix);
    out.append(service);
    return out;
}

rt::Task<void> send_capability_denied(std::shared_ptr<ResponseSender> sender, std::string service,
                                      GateRefused refused) {
    RpcResponse response;
    response.status = RpcStatus::Kind::CapabilityDenied;
    response.body = Bytes::copy_from(capability_denied_text(service));
    Bytes frame(build_response_frame_unhashed(sender->own_origin_hash(), refused.call_id, response));
    const uint64_t origin = sender->peer_origin_hash(refused.sender_node_id).value_or(refused.sender_origin_hash);
    std::optional<uint64_t> node =
        refused.sender_node_id != 0 ? std::optional<uint64_t>(refused.sender_node_id) : std::nullopt;
    auto request = reply_request(service, node, origin, std::move(frame), /*direct_only=*/true);
    if (!request) co_return;
    auto sent = co_await sender->send_response(std::move(*request));
    (void)sent;
}

}  // namespace qel::zere::rpc
