// NAT: the node's NAT type and reflexive address, a peer's announced NAT type, the reflexive-address
// override, the traversal counters (all on the calling thread), and the reflex probe and the
// classification sweep (both wait on the mesh runtime).
#include <cstring>

#include "base/le_bytes.hpp"
#include "ffi/zere/handle.hpp"
#include "zere/announce/state.hpp"
#include "zere/traversal/classify.hpp"
#include "zere/traversal/component.hpp"
#include "zere/traversal/reflex.hpp"

using namespace qel;
using namespace qel::ffi;
using namespace qel::ffi::zere;
namespace tvl = qel::zere::traversal;
using qel::platform::SocketAddr;

namespace {

int32_t nat_hand_out(std::string text, char** out_str, size_t* out_len) {
    char* s = nullptr;
    uint64_t len = 0;
    const int32_t rc = write_c_string(std::move(text), &s, &len);
    if (rc != kOk) return rc;
    *out_str = s;
    *out_len = static_cast<size_t>(len);
    return kOk;
}

// The override notation: "a.b.c.d:port" or "[v6]:port" / "[v6%scope]:port" with a numeric scope;
// host names and interface names are refused.
std::optional<SocketAddr> nat_parse_override(std::string_view text) {
    if (size_t pct = text.find('%'); pct != std::string_view::npos) {
        const size_t close = text.find(']', pct);
        if (close == std::string_view::npos || close == pct + 1) return std::nullopt;
        for (size_t i = pct + 1; i < close; ++i)
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
    }
    auto addr = SocketAddr::parse(text);
    if (!addr) return std::nullopt;
    return *addr;
}

std::shared_ptr<tvl::TraversalComponent> nat_layer(const ZereHandle* zere) { return zere->node->traversal(); }

// Lets the next capability announcement (which carries the NAT tag and the reflexive address) go out
// at once instead of waiting out the minimum interval.
void nat_reset_announce_pacing(const ZereHandle* zere) {
    const auto& announce = zere->node->announce();
    if (!announce) return;
    std::lock_guard lock(*announce->state_mu);
    announce->state->last_announce_ns.reset();
}

int32_t nat_own_type(ZereHandle* zere, char** out_str, size_t* out_len) {
    auto call = enter(zere);
    if (!call) return kHandleClosed;
    const uint8_t v = zere->node->traversal()->nat_class->load(std::memory_order_acquire);
    return nat_hand_out(std::string(qel::zere::traversal::nat_class_name(v)), out_str, out_len);
}

int32_t nat_peer_nat_type(ZereHandle* zere, uint64_t peer, char** out_str, size_t* out_len) {
    auto call = enter(zere);
    if (!call) return kHandleClosed;
    auto l = nat_layer(zere);
    const tvl::NatType t = l ? l->peer_nat_type(peer) : tvl::NatType::Unknown;
    return nat_hand_out(std::string(tvl::nat_type_text(t)), out_str, out_len);
}

int32_t nat_reflex_addr(ZereHandle* zere, char** out_str, size_t* out_len) {
    auto call = enter(zere);
    if (!call) return kHandleClosed;
    auto addr = zere->node->traversal()->reflex_addr->load(std::memory_order_acquire);
    return nat_hand_out(addr ? addr->to_string() : std::string(), out_str, out_len);
}

int32_t nat_set_override(ZereHandle* zere, const char* external) {
    auto call = enter(zere);
    if (!call) return kHandleClosed;
    auto text = utf8_text(external);
    if (!text) return kInvalidUtf8;
    auto addr = nat_parse_override(*text);
    if (!addr) return kBuild;
    auto l = nat_layer(zere);
    if (!l) return kFailed;
    tvl::set_reflex_override(*l, *addr);
    nat_reset_announce_pacing(zere);
    return kOk;
}

int32_t nat_clear_override(ZereHandle* zere) {
    auto call = enter(zere);
    if (!call) return kHandleClosed;
    auto l = nat_layer(zere);
    if (!l || !l->reflex_override_active->load(std::memory_order_acquire)) return kOk;
    tvl::clear_reflex_override(*l);
    nat_reset_announce_pacing(zere);
    return kOk;
}

int32_t nat_probe(ZereHandle* zere, uint64_t peer, char** out_str, size_t* out_len) {
    auto call = enter(zere);
    if (!call) return kHandleClosed;
    mesh_runtime();
    auto l = nat_layer(zere);
    if (!l || stopped(zere)) return tvl::TraversalError::of(tvl::TraversalError::Kind::PeerNotReachable).code();
    auto ran = run_until_stopped(zere, tvl::probe_reflex(std::move(l), peer));
    // Ended by the node's shutdown or the handle's free: no reply came.
    if (!ran) return tvl::TraversalError::of(tvl::TraversalError::Kind::ReflexTimeout).code();
    if (!*ran) return ran->error().code();
    return nat_hand_out(ran->value().to_string(), out_str, out_len);
}

rt::Task<bool> nat_sweep(std::shared_ptr<tvl::TraversalComponent> l) {
    co_await tvl::reclassify_nat(std::move(l));
    co_return true;
}

int32_t nat_reclassify(ZereHandle* zere) {
    auto call = enter(zere);
    if (!call) return kHandleClosed;
    mesh_runtime();
    auto l = nat_layer(zere);
    if (!l || stopped(zere)) return kOk;
    run_until_stopped(zere, nat_sweep(std::move(l)));
    return kOk;
}

// Bytes 0..152 of the caller's record: eleven little-endian u64 counters, the flag byte, and the
// external address as a NUL-terminated text in 64 bytes. The padding after it is never touched.
void nat_fill_record(const qel::zere::traversal::TraversalStats& s, uint8_t* out) {
    const uint64_t attempted = s.punches_attempted.load();
    const uint64_t succeeded = s.punches_succeeded.load();
    const uint64_t values[11] = {
        attempted,
        succeeded,
        attempted > succeeded ? attempted - succeeded : 0,
        s.relay_fallbacks.load(),
        s.punch_timeouts.load(),
        s.punch_rejections.load(),
        s.rendezvous_no_relay.load(),
        s.upgrades_attempted.load(),
        s.upgrades_succeeded.load(),
        s.upgrades_deferred_busy.load(),
        s.port_mapping_renewals.load(),
    };
    for (size_t i = 0; i < 11; ++i) le::put64(out + i * 8, values[i]);
    out[88] = s.port_mapping_active.load() ? 1 : 0;
    std::memset(out + 89, 0, 64);
    if (auto ext = s.port_mapping_external.load()) {
        const std::string text = ext->to_string();
        std::memcpy(out + 89, text.data(), std::min<size_t>(text.size(), 63));
    }
}

int32_t nat_stats_v1(ZereHandle* zere, uint64_t* attempted, uint64_t* succeeded, uint64_t* fallbacks) {
    auto call = enter(zere);
    if (!call) return kHandleClosed;
    const auto& s = *zere->node->traversal()->traversal_stats;
    if (attempted) *attempted = s.punches_attempted.load();
    if (succeeded) *succeeded = s.punches_succeeded.load();
    if (fallbacks) *fallbacks = s.relay_fallbacks.load();
    return kOk;
}

int32_t nat_stats_v2(ZereHandle* zere, TraversalStatsRecord* out) {
    auto call = enter(zere);
    if (!call) return kHandleClosed;
    nat_fill_record(*zere->node->traversal()->traversal_stats, reinterpret_cast<uint8_t*>(out));
    return kOk;
}

}  // namespace

static_assert(offsetof(TraversalStatsRecord, port_mapping_active) == 88);
static_assert(offsetof(TraversalStatsRecord, port_mapping_external) == 89);

extern "C" {

QEL_EXPORT int32_t qel_zere_nat_type(ZereHandle* zere, char** out_str, size_t* out_len) {
    if (!is_mesh_handle(zere) || out_str == nullptr || out_len == nullptr) return kNullPointer;
    return guarded<int32_t>(kInternal, [&] { return nat_own_type(zere, out_str, out_len); });
}

QEL_EXPORT int32_t qel_zere_peer_nat_type(ZereHandle* zere, uint64_t peer_node_id, char** out_str, size_t* out_len) {
    if (!is_mesh_handle(zere) || out_str == nullptr || out_len == nullptr) return kNullPointer;
    return guarded<int32_t>(kInternal, [&] { return nat_peer_nat_type(zere, peer_node_id, out_str, out_len); });
}

QEL_EXPORT int32_t qel_zere_reflex_addr(ZereHandle* zere, char** out_str, size_t* out_len) {
    if (!is_mesh_handle(zere) || out_str == nullptr || out_len == nullptr) return kNullPointer;
    return guarded<int32_t>(kInternal, [&] { return nat_reflex_addr(zere, out_str, out_len); });
}

QEL_EXPORT int32_t qel_zere_set_reflex_override(ZereHandle* zere, const char* external) {
    if (!is_mesh_handle(zere) || external == nullptr) return kNullPointer;
    return guarded<int32_t>(kInternal, [&] { return nat_set_override(zere, external); });
}

QEL_EXPORT int32_t qel_zere_clear_reflex_override(ZereHandle* zere) {
    if (!is_mesh_handle(zere)) return kNullPointer;
    return guarded<int32_t>(kInternal, [&] { return nat_clear_override(zere); });
}

QEL_EXPORT int32_t qel_zere_probe_reflex(ZereHandle* zere, uint64_t peer_node_id, char** out_str, size_t* out_len) {
    if (!is_mesh_handle(zere) || out_str == nullptr || out_len == nullptr) return kNullPointer;
    return guarded<int32_t>(kInternal, [&] { return nat_probe(zere, peer_node_id, out_str, out_len); });
}

QEL_EXPORT int32_t qel_zere_reclassify_nat(ZereHandle* zere) {
    if (!is_mesh_handle(zere)) return kNullPointer;
    return guarded<int32_t>(kInternal, [&] { return nat_reclassify(zere); });
}

QEL_EXPORT int32_t qel_zere_traversal_stats(ZereHandle* zere, uint64_t* out_punches_attempted,
                                            uint64_t* out_punches_succeeded, uint64_t* out_relay_fallbacks) {
    if (!is_mesh_handle(zere)) return kNullPointer;
    return guarded<int32_t>(kInternal, [&] {
        return nat_stats_v1(zere, out_punches_attempted, out_punches_succeeded, out_relay_fallbacks);
    });
}

QEL_EXPORT int32_t qel_zere_traversal_stats_v2(ZereHandle* zere, TraversalStatsRecord* out_record) {
    if (!is_mesh_handle(zere) || out_record == nullptr) return kNullPointer;
    return guarded<int32_t>(kInternal, [&] { return nat_stats_v2(zere, out_record); });
}

}  // extern "C"
