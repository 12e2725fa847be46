#pragma once
// The frame of the mesh-node exports: the records behind the opaque handles, entering a handle, the
// runtime the waiting exports block on, and the mapping of node errors to status codes.
//
// Handles are never released: a free marks the handle closed (compare-and-swap), waits in 1-ms steps
// up to 5 s for calls in flight, drops what the handle holds and leaves the record as a tombstone, so
// a later call with the same pointer reads the closed flag and gets -8.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>

#include "base/invariant.hpp"

#include "base/adapter_error.hpp"
#include "ffi/frame.hpp"
#include "ffi/handle_kind.hpp"
#include "qel.h"
#include "runtime/runtime.hpp"
#include "zere/channel/config_registry.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/wire/stream_table.hpp"

struct ZereHandle {
    // First, so that exports can tell this block from a block of another kind (ffi/handle_kind.hpp).
    const uint64_t kind = static_cast<uint64_t>(qel::ffi::HandleKind::ZereNode);
    std::shared_ptr<qel::zere::node::ZereNode> node;
    std::shared_ptr<qel::zere::channel::ChannelConfigRegistry> channel_configs;
    std::atomic<uint32_t> in_flight{0};
    std::atomic<bool> closed{false};
    // Serialises shutdowns: a second caller waits until the first has seen every task end.
    std::mutex shutdown_lock;
    // Raised by the free before it waits for the calls in flight: a send waiting for credit or a
    // connect waiting for its handshake ends at once instead of holding the free up.
    qel::zere::node::NodeShutdown closing{std::make_shared<std::atomic<bool>>(false),
                                          std::make_shared<qel::rt::Notify>()};
};

struct StreamHandle {
    const uint64_t kind = static_cast<uint64_t>(qel::ffi::HandleKind::ZereStream);  // first (ffi/handle_kind.hpp)
    std::atomic<uint32_t> in_flight{0};
    std::atomic<bool> closed{false};
    std::shared_ptr<qel::zere::node::ZereNode> node;
    uint64_t peer_node_id = 0;
    uint64_t stream_id = 0;
    uint64_t epoch = 0;
    qel::zere::StreamConfig config;
};

// The reference cells handed out by the arc_clone exports. Like every handle block they are never
// deallocated: releasing one (its free call, or an export that takes it over) drops the reference
// and leaves the tagged block behind, so a stale or second use is refused instead of reading freed
// memory.
struct ZereNodeRef {
    const uint64_t kind = static_cast<uint64_t>(qel::ffi::HandleKind::ZereNodeRef);
    std::atomic<bool> released{false};
    std::shared_ptr<qel::zere::node::ZereNode> node;
};

struct ChannelConfigsRef {
    const uint64_t kind = static_cast<uint64_t>(qel::ffi::HandleKind::ChannelConfigsRef);
    std::atomic<bool> released{false};
    std::shared_ptr<qel::zere::channel::ChannelConfigRegistry> registry;
};

namespace qel::ffi::zere {

inline constexpr int32_t kWrongNode = QEL_ERR_ZERE_WRONG_NODE;
inline constexpr int32_t kBuild = QEL_ERR_ZERE_BUILD;
inline constexpr int32_t kConnection = QEL_ERR_ZERE_CONNECTION;
inline constexpr int32_t kPeerFailed = QEL_ERR_ZERE_PEER_FAILED;
inline constexpr int32_t kBackpressure = QEL_ERR_ZERE_BACKPRESSURE;
inline constexpr int32_t kNotConnected = QEL_ERR_ZERE_NOT_CONNECTED;
inline constexpr int32_t kFailed = QEL_ERR_ZERE_FAILED;
inline constexpr int32_t kChannel = QEL_ERR_ZERE_CHANNEL;
inline constexpr int32_t kUnauthorized = QEL_ERR_ZERE_UNAUTHORIZED;
inline constexpr int32_t kTokenLength = QEL_ERR_ZERE_TOKEN_LENGTH;

// A mesh handle block (live or a tombstone); NULL and blocks of other kinds are not.
inline bool is_mesh_handle(const ZereHandle* h) noexcept { return has_kind(h, HandleKind::ZereNode); }
inline bool is_stream_handle(const StreamHandle* h) noexcept { return has_kind(h, HandleKind::ZereStream); }

// Enters a mesh or stream handle (in_flight first, then the closed flag); nullopt when it is closed.
// Exports check the kind first to answer -1; the check here keeps a foreign block unread all the same.
inline std::optional<InFlight> enter(ZereHandle* h) noexcept {
    if (!is_mesh_handle(h)) return std::nullopt;
    return admit(h->in_flight, h->closed);
}
inline std::optional<InFlight> enter(StreamHandle* h) noexcept {
    if (!is_stream_handle(h)) return std::nullopt;
    return admit(h->in_flight, h->closed);
}

// What taking a node reference over found: the node, or why there is none.
struct TakenRef {
    enum class State : uint8_t { Taken, Foreign, Released };
    State state = State::Foreign;
    std::shared_ptr<qel::zere::node::ZereNode> node;
};

// Takes the node out of a reference cell once (its free call, or an export that takes the reference
// over); a second take finds it released, a block of another kind foreign.
inline TakenRef take_node_ref(ZereNodeRef* ref) noexcept {
    if (!has_kind(ref, HandleKind::ZereNodeRef)) return {};
    if (ref->released.exchange(true, std::memory_order_acq_rel)) return {TakenRef::State::Released, nullptr};
    return {TakenRef::State::Taken, std::move(ref->node)};
}

// The guard and the mesh runtime of every export that waits: a call from inside a runtime context
// ends the process with the "FATAL: mesh FFI" line.
const rt::RuntimeHandle& mesh_runtime() noexcept;

// Runs `task` on the mesh runtime with the calling thread blocked (after the guard).
template <class T>
T run_blocking(rt::Task<T> task) {
    const rt::RuntimeHandle& runtime = mesh_runtime();
    auto r = rt::block_on_or_abort(runtime, std::move(task));
    if (!r) QEL_BUG("mesh FFI: a blocking task did not run to completion");
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The waiting exports' node operations end early when the node is shut down or the mesh handle is
// being freed; each export then returns the code that suits it (sends -113, connects -111, ...).
template <class T>
rt::Task<std::optional<T>> until_stopped(qel::zere::node::NodeShutdown node_stop, qel::zere::node::NodeShutdown closing,
                                         rt::Task<T> task) {
    auto r = co_await node_stop.race(closing.race(std::move(task)));
    if (!r || !*r) co_return std::nullopt;
    co_return std::move(**r);
}

// True once the node was shut down or the handle's free began: nothing new is started on it.
inline bool stopped(const ZereHandle* zere) noexcept {
    return zere->closing.is_set() || zere->node->lifecycle()->shutdown().is_set();
}

// Runs `task` like run_blocking, ended early (nullopt) by the node's shutdown or the handle's free.
template <class T>
std::optional<T> run_until_stopped(ZereHandle* zere, rt::Task<T> task) {
    auto node_stop = zere->node->lifecycle()->shutdown();
    return run_blocking(until_stopped(std::move(node_stop), zere->closing, std::move(task)));
}

// Text arguments: the bytes up to the NUL, or nullopt when they are not UTF-8.
std::optional<std::string_view> utf8_text(const char* text) noexcept;

// A 32-byte key as 64 hexadecimal digits: -2 (not UTF-8), -111 (odd length, non-digit, not 32 bytes).
int32_t decode_peer_key(const char* text, std::array<uint8_t, 32>& out) noexcept;

// The adapter error's peer failure is -141, its other connection kinds -111, every other kind -114.
int32_t adapter_error_code(const AdapterError& e) noexcept;

// Membership and publish failures: the publisher's Unauthorized refusal is -116, anything else -115.
int32_t channel_error_to_code(const AdapterError& e) noexcept;

// Marks a handle closed once and waits for its calls; false when they outlasted 5 s.
template <class H>
bool close_and_drain(H* h) noexcept {
    bool expected = false;
    if (!h->closed.compare_exchange_strong(expected, true, std::memory_order_seq_cst)) return false;
    const auto start = std::chrono::steady_clock::now();
    return wait_up_to_5s(start, [h] { return h->in_flight.load(std::memory_order_seq_cst) == 0; });
}

}  // namespace qel::ffi::zere
