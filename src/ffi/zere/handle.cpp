// The mesh handle's frame and its accessors: qel_zere_free, the reference cells, qel_zere_node_id,
// qel_zere_entity_id and qel_zere_public_key_hex.
#include "ffi/zere/handle.hpp"

#include <cstring>

#include "base/hex.hpp"
#include "base/invariant.hpp"
#include "base/record_codec.hpp"
#include "base/secure.hpp"
#include "crypto/noise.hpp"

namespace qel::ffi::zere {

const rt::RuntimeHandle& mesh_runtime() noexcept {
    require_outside_runtime(Family::Zere);
    return family_runtime(Family::Zere);
}

std::optional<std::string_view> utf8_text(const char* text) noexcept {
    const std::string_view view(text, std::strlen(text));
    if (!utf8_valid(view)) return std::nullopt;
    return view;
}

namespace {

int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

int32_t decode_peer_key(const char* text, std::array<uint8_t, 32>& out) noexcept {
    auto view = utf8_text(text);
    if (!view) return kInvalidUtf8;
    if (view->size() % 2 != 0) return kConnection;
    std::array<uint8_t, 32> key{};
    size_t n = 0;
    for (size_t i = 0; i < view->size(); i += 2) {
        const int hi = hex_digit((*view)[i]);
        const int lo = hex_digit((*view)[i + 1]);
        if (hi < 0 || lo < 0) return kConnection;
        if (n == key.size()) return kConnection;  // more than 32 bytes
        key[n++] = static_cast<uint8_t>(hi << 4 | lo);
    }
    if (n != key.size()) return kConnection;
    out = key;
    return kOk;
}

int32_t adapter_error_code(const AdapterError& e) noexcept {
    if (e.is_peer_failed()) return kPeerFailed;
    return e.is_connection() ? kConnection : kFailed;
}

int32_t channel_error_to_code(const AdapterError& e) noexcept {
    return e.membership_refusal == MembershipRefusal::Unauthorized ? kUnauthorized : kChannel;
}

}  // namespace qel::ffi::zere

using namespace qel::ffi;
using namespace qel::ffi::zere;

extern "C" {

QEL_EXPORT void qel_zere_free(ZereHandle* zere) {
    if (!is_mesh_handle(zere)) return;
    // Waiting calls end first, so the drain below does not wait out a credit or handshake wait.
    if (!zere->closed.load(std::memory_order_acquire)) zere->closing.raise();
    if (!close_and_drain(zere)) return;
    // The references go outside any lock; the last one tears the node down. The handle's own closing
    // signal goes too: no call is admitted any more to look at it, and the tombstone keeps only the
    // block itself.
    guarded<int>(0, [&] {
        zere->node.reset();
        zere->channel_configs.reset();
        zere->closing = qel::zere::node::NodeShutdown{};
        return 0;
    });
}

QEL_EXPORT ZereNodeRef* qel_zere_arc_clone(ZereHandle* zere) {
    if (!is_mesh_handle(zere)) return nullptr;
    return guarded<ZereNodeRef*>(nullptr, [&]() -> ZereNodeRef* {
        auto call = enter(zere);
        if (!call) return nullptr;
        auto* ref = new ZereNodeRef();
        keep_tombstone(ref);
        ref->node = zere->node;
        return ref;
    });
}

QEL_EXPORT void qel_zere_arc_free(ZereNodeRef* ref) {
    guarded<int>(0, [&] {
        auto taken = take_node_ref(ref);
        taken.node.reset();
        return 0;
    });
}

QEL_EXPORT ChannelConfigsRef* qel_zere_channel_configs_arc_clone(ZereHandle* zere) {
    if (!is_mesh_handle(zere)) return nullptr;
    return guarded<ChannelConfigsRef*>(nullptr, [&]() -> ChannelConfigsRef* {
        auto call = enter(zere);
        if (!call) return nullptr;
        auto* ref = new ChannelConfigsRef();
        keep_tombstone(ref);
        ref->registry = zere->channel_configs;
        return ref;
    });
}

QEL_EXPORT void qel_zere_channel_configs_arc_free(ChannelConfigsRef* ref) {
    if (!has_kind(ref, HandleKind::ChannelConfigsRef)) return;
    if (ref->released.exchange(true, std::memory_order_acq_rel)) return;
    guarded<int>(0, [&] {
        ref->registry.reset();
        return 0;
    });
}

QEL_EXPORT uint64_t qel_zere_node_id(ZereHandle* zere) {
    if (!is_mesh_handle(zere)) return 0;
    auto call = enter(zere);
    if (!call) return 0;
    return zere->node->node_id();
}

QEL_EXPORT int32_t qel_zere_entity_id(ZereHandle* zere, uint8_t* out) {
    if (!is_mesh_handle(zere) || out == nullptr) return kNullPointer;
    auto call = enter(zere);
    if (!call) return kHandleClosed;
    const auto& id = zere->node->identity().entity_id();
    std::memcpy(out, id.data(), id.size());
    return kOk;
}

QEL_EXPORT int32_t qel_zere_public_key_hex(ZereHandle* zere, char** out, uint64_t* out_len) {
    if (!is_mesh_handle(zere) || out == nullptr || out_len == nullptr) return kNullPointer;
    return guarded<int32_t>(kInternal, [&]() -> int32_t {
        auto call = enter(zere);
        if (!call) return kHandleClosed;
        return write_c_string(qel::hex_encode(zere->node->static_keypair().public_key()), out, out_len);
    });
}

}  // extern "C"
