// Sessions: qel_zere_connect (initiator), qel_zere_accept (responder, before start) and the two
// rendezvous exports. Addresses are parsed without name lookup; keys are 64 hexadecimal digits.
#include <fmt/format.h>

#include "ffi/last_error.hpp"
#include "ffi/zere/handle.hpp"
#include "platform/net.hpp"
#include "zere/connect/connect.hpp"
#include "zere/connect/redial.hpp"
#include "zere/maintenance/liveness_component.hpp"
#include "zere/traversal/connect_direct.hpp"

using namespace qel;
using namespace qel::ffi;
using namespace qel::ffi::zere;
using qel::zere::node::NodeError;
using qel::zere::node::ZereNode;
using NodePtr = std::shared_ptr<ZereNode>;

namespace {

rt::Task<Result<uint64_t, NodeError>> connect_task(NodePtr node, platform::SocketAddr addr, std::array<uint8_t, 32> key,
                                                   uint64_t peer) {
    auto r = co_await qel::zere::connect::connect(*node, addr, key, peer);
    co_return r;
}

rt::Task<Result<platform::SocketAddr, NodeError>> accept_task(NodePtr node, uint64_t peer) {
    auto r = co_await qel::zere::connect::accept(*node, peer);
    co_return r;
}

rt::Task<Result<uint64_t, qel::zere::traversal::TraversalError>> direct_task(NodePtr node, uint64_t peer,
                                                                             std::array<uint8_t, 32> key,
                                                                             std::optional<uint64_t> coordinator) {
    auto layer = node->traversal();
    if (coordinator) {
        auto r = co_await qel::zere::traversal::connect_direct(std::move(layer), peer, key, *coordinator);
        co_return r;
    }
    auto r = co_await qel::zere::traversal::connect_direct_auto(std::move(layer), peer, key);
    co_return r;
}

int32_t node_error_code(const NodeError& e) noexcept {
    return fail(e.kind == NodeError::Kind::Connection ? kConnection : kFailed, e.to_string());
}

int32_t connect_direct_body(ZereHandle* zere, uint64_t peer, const char* key_text,
                            std::optional<uint64_t> coordinator) {
    auto call = enter(zere);
    if (!call) return kHandleClosed;
    std::array<uint8_t, 32> key{};
    if (int32_t rc = decode_peer_key(key_text, key); rc != kOk) return rc;
    if (stopped(zere)) return fail(kConnection, kNodeStoppedText);
    auto ran = run_until_stopped(zere, direct_task(zere->node, peer, key, coordinator));
    if (!ran) return fail(kConnection, kNodeStoppedText);
    auto& r = *ran;
    if (!r) return fail(-130 - static_cast<int32_t>(r.error().kind), r.error().to_string());
    return kOk;
}

}  // namespace

extern "C" {

QEL_EXPORT int32_t qel_zere_connect(ZereHandle* zere, const char* peer_addr, const char* peer_public_key,
                                    uint64_t peer_node_id) {
    const LastErrorCall last_error;
    if (!is_mesh_handle(zere) || peer_addr == nullptr || peer_public_key == nullptr)
        return last_error.finish(kNullPointer);
    return last_error.finish(guarded<int32_t>(kInternal, [&]() -> int32_t {
        auto call = enter(zere);
        if (!call) return kHandleClosed;
        auto addr_text = utf8_text(peer_addr);
        if (!addr_text) return kInvalidUtf8;
        auto addr = platform::SocketAddr::parse(*addr_text);
        if (!addr)
            return fail(kConnection, "connect: not an address (a.b.c.d:port or [v6]:port): " + std::string(*addr_text));
        std::array<uint8_t, 32> key{};
        if (int32_t rc = decode_peer_key(peer_public_key, key); rc != kOk) return rc;
        // A shut-down node makes no connections; a shutdown or free ends a handshake in progress.
        if (stopped(zere)) return fail(kConnection, kNodeStoppedText);
        auto r = run_until_stopped(zere, connect_task(zere->node, *addr, key, peer_node_id));
        if (!r) return fail(kConnection, kNodeStoppedText);
        return *r ? kOk : node_error_code(r->error());
    }));
}

QEL_EXPORT int32_t qel_zere_accept(ZereHandle* zere, uint64_t peer_node_id, char** out_addr, uint64_t* out_len) {
    const LastErrorCall last_error;
    if (!is_mesh_handle(zere) || out_addr == nullptr || out_len == nullptr) return last_error.finish(kNullPointer);
    return last_error.finish(guarded<int32_t>(kInternal, [&]() -> int32_t {
        auto call = enter(zere);
        if (!call) return kHandleClosed;
        if (stopped(zere)) return fail(kConnection, kNodeStoppedText);
        auto ran = run_until_stopped(zere, accept_task(zere->node, peer_node_id));
        if (!ran) return fail(kConnection, kNodeStoppedText);
        auto& r = *ran;
        if (!r) return node_error_code(r.error());
        return write_c_string(r->to_string(), out_addr, out_len);
    }));
}

QEL_EXPORT int32_t qel_zere_redial_stats(ZereHandle* zere, char** out, uint64_t* out_len) {
    if (!is_mesh_handle(zere) || out == nullptr || out_len == nullptr) return kNullPointer;
    return guarded<int32_t>(kInternal, [&]() -> int32_t {
        auto call = enter(zere);
        if (!call) return kHandleClosed;
        std::string json = "{";
        for (const auto& [name, value] : qel::zere::connect::redial_stats(*zere->node->liveness()->redials))
            json += fmt::format("{}\"{}\": {}", json.size() > 1 ? ", " : "", name, value);
        json += "}";
        return write_c_string(json, out, out_len);
    });
}

QEL_EXPORT int32_t qel_zere_connect_direct(ZereHandle* zere, uint64_t peer_node_id, const char* peer_public_key,
                                           uint64_t coordinator) {
    const LastErrorCall last_error;
    if (!is_mesh_handle(zere) || peer_public_key == nullptr) return last_error.finish(kNullPointer);
    return last_error.finish(guarded<int32_t>(
        kInternal, [&] { return connect_direct_body(zere, peer_node_id, peer_public_key, coordinator); }));
}

QEL_EXPORT int32_t qel_zere_connect_direct_auto(ZereHandle* zere, uint64_t peer_node_id, const char* peer_public_key) {
    const LastErrorCall last_error;
    if (!is_mesh_handle(zere) || peer_public_key == nullptr) return last_error.finish(kNullPointer);
    return last_error.finish(guarded<int32_t>(
        kInternal, [&] { return connect_direct_body(zere, peer_node_id, peer_public_key, std::nullopt); }));
}

}  // extern "C"
