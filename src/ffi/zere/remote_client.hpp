#pragma once
// The frame shared by the handles of the two remote aggregator clients (registry and fold query): a
// client value behind a readers-writer lock, the text of the most recent failure behind its own mutex,
// and the in-flight counter and closed flag of every handle. The handle block is never released: the
// free call closes it, waits up to 5 s for calls in flight, drops what it holds and leaves the block
// as a tombstone.
//
// A call copies what it needs under the read lock and leaves the handle before it waits on the
// network, so a free does not wait for remote calls; a failure that ends after the free drops its
// text and still returns its code.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "ffi/frame.hpp"
#include "ffi/zere/handle.hpp"
#include "zere/node/node.hpp"
#include "zere/rpc/client/zere_rpc.hpp"

namespace qel::ffi::zere {

// Stored instead of a failure text that holds a NUL byte.
inline constexpr std::string_view kInvalidErrorDetail = "invalid utf-8 in error detail";

template <HandleKind K, class Client>
struct RemoteClientHandle {
    using ClientType = Client;
    static constexpr HandleKind kKind = K;
    // First, as in every handle block (ffi/handle_kind.hpp).
    const uint64_t kind = static_cast<uint64_t>(K);
    struct Held {
        std::shared_ptr<qel::zere::node::ZereNode> node;  // keeps the node alive for the client
        Client client;
    };

    std::shared_mutex lock;
    std::optional<Held> held;
    std::mutex error_lock;
    std::optional<std::string> last_error;
    std::atomic<uint32_t> in_flight{0};
    std::atomic<bool> closed{false};

    // A client block of this kind (live or closed); NULL and blocks of other kinds are not.
    static bool is_client(const RemoteClientHandle* h) noexcept { return has_kind(h, K); }

    std::optional<InFlight> enter() noexcept {
        if (!is_client(this)) return std::nullopt;
        return admit(in_flight, closed);
    }

    // A copy of the held node and client; nullopt when the handle is closed.
    std::optional<Held> snapshot() {
        auto call = enter();
        if (!call) return std::nullopt;
        std::shared_lock guard(lock);
        if (!held) return std::nullopt;
        return *held;
    }

    // Records the text of a failed call unless the handle has been closed meanwhile.
    void record_failure(std::string text) {
        auto call = enter();
        if (!call) return;
        if (text.find('\0') != std::string::npos) text = std::string(kInvalidErrorDetail);
        std::lock_guard guard(error_lock);
        last_error = std::move(text);
    }

    // A heap copy of the last failure's text, or nullptr.
    char* last_error_copy() {
        auto call = enter();
        if (!call) return nullptr;
        std::lock_guard guard(error_lock);
        if (!last_error) return nullptr;
        return heap_c_string(*last_error);
    }

    // Runs `update` on the client under the write lock (no effect on a closed handle).
    template <class F>
    void update(F&& f) {
        auto call = enter();
        if (!call) return;
        std::unique_lock guard(lock);
        if (held) f(held->client);
    }

    // The free call: closes once, waits for calls in flight (up to 5 s), then drops what it holds.
    void release() noexcept {
        bool expected = false;
        if (!closed.compare_exchange_strong(expected, true, std::memory_order_seq_cst)) return;
        const auto start = std::chrono::steady_clock::now();
        if (!wait_up_to_5s(start, [this] { return in_flight.load(std::memory_order_seq_cst) == 0; })) return;
        try {
            std::unique_lock guard(lock);
            held.reset();
            std::lock_guard error_guard(error_lock);
            last_error.reset();
        } catch (...) {
            // Whatever could not be dropped stays with the tombstone.
        }
    }
};

// A timeout in milliseconds as a duration.
inline std::chrono::nanoseconds millis_of(uint64_t millis) noexcept {
    return std::chrono::seconds(millis / 1000) + std::chrono::nanoseconds((millis % 1000) * 1'000'000ULL);
}

// The _new call of a remote client: a handle (never released, see above) holding the node of `zere` and a
// client over that node's RPC; nullptr when `zere` is null or closed or has no node.
template <class Handle>
Handle* new_remote_client(ZereHandle* zere) {
    if (!is_mesh_handle(zere)) return nullptr;
    return guarded<Handle*>(nullptr, [&]() -> Handle* {
        std::shared_ptr<qel::zere::node::ZereNode> node;
        {
            auto call = enter(zere);
            if (!call) return nullptr;
            node = zere->node;
        }
        if (!node) return nullptr;
        auto* h = new Handle();
        keep_tombstone(h);
        using Client = typename Handle::ClientType;
        h->held.emplace(typename Handle::Held{node, Client(qel::zere::rpc::ZereRpc::for_node(*node))});
        return h;
    });
}

}  // namespace qel::ffi::zere
