#pragma once
// Session keys of a finished handshake, the receive-side replay window and the heartbeat check.
//
// Both ends of a handshake derive the same SessionKeys: one side's tx_key is the other's rx_key (and
// likewise for the relay-hop keys), and session_id is the first 8 bytes of the handshake hash.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

namespace qel::crypto {

using Key32 = std::array<uint8_t, 32>;

// The secret keys are wiped when a SessionKeys value is released.
struct SessionKeys {
    Key32 tx_key{};
    Key32 rx_key{};
    Key32 remote_static{};  // 32 zero bytes when the handshake learned no peer static key
    Key32 route_hop_tx{};
    Key32 route_hop_rx{};
    uint64_t session_id = 0;

    SessionKeys() = default;
    SessionKeys(const SessionKeys&) = default;
    SessionKeys& operator=(const SessionKeys&) = default;
    ~SessionKeys();

    // (session_id >> 32) XOR (session_id & 0xFFFFFFFF): the first 4 bytes of every packet nonce.
    uint32_t nonce_prefix() const noexcept { return nonce_prefix_of(session_id); }
    static constexpr uint32_t nonce_prefix_of(uint64_t session_id) noexcept {
        return static_cast<uint32_t>(session_id >> 32) ^ static_cast<uint32_t>(session_id);
    }
};

// The 12-byte packet nonce: nonce prefix then the 64-bit counter, both little-endian.
std::array<uint8_t, 12> packet_nonce(uint32_t nonce_prefix, uint64_t counter) noexcept;

// PRK = BLAKE2s-256 keyed with h over "isz-ynw-s4" || k1 || k2; key = BLAKE2s-256 keyed with PRK over
// the label. The label is at most 64 bytes.
Key32 session_key_kdf(std::span<const uint8_t, 32> handshake_hash, std::span<const uint8_t, 64> split_keys,
                      std::string_view label) noexcept;

// Builds SessionKeys from the values a finished handshake exposes. `k1` is the key the initiator
// encrypts with, `k2` the responder's (the two halves of the Noise Split step).
SessionKeys derive_session_keys(bool initiator, std::span<const uint8_t, 32> handshake_hash,
                                std::span<const uint8_t, 32> k1, std::span<const uint8_t, 32> k2,
                                std::span<const uint8_t, 32> remote_static) noexcept;

// Anti-replay window over the last 1024 counters. Bit k of the map stands for counter next - 1 - k.
// Not thread-safe on its own: the owner holds a mutex around check_and_set (see SessionReplayState).
class ReplayWindow {
public:
    static constexpr uint64_t kBits = 1024;

    // True (and the counter recorded) when `counter` has not been seen and is not too old.
    bool check_and_set(uint64_t counter) noexcept;

    // Highest accepted counter plus one; 0 while nothing has been accepted.
    uint64_t next() const noexcept { return next_; }

private:
    void shift_older(uint64_t s) noexcept;

    std::array<uint64_t, kBits / 64> bits_{};
    uint64_t next_ = 0;
};

// What the receive side of one session keeps beside its keys: the replay window behind its own mutex
// and the last-heard time (ns since the Unix epoch), written as one atomic store after the window's
// mutex is released and read without locking by the maintenance task.
class SessionReplayState {
public:
    explicit SessionReplayState(uint64_t created_ns) noexcept : last_heard_ns_(created_ns) {}
    SessionReplayState(const SessionReplayState&) = delete;
    SessionReplayState& operator=(const SessionReplayState&) = delete;

    // Locks the window for the one call.
    bool check_and_set(uint64_t counter) noexcept {
        std::lock_guard lock(mutex_);
        if (!window_.check_and_set(counter)) return false;
        // Written under the mutex, read without it: a plain store, no read-modify-write on the path.
        accepted_.store(accepted_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return true;
    }
    // Packets (data and heartbeats) that authenticated and passed the window so far. The node's
    // liveness checks compare it between their turns: any authenticated packet counts as hearing the
    // peer, and the receive path pays no more than this one store for it.
    uint64_t accepted() const noexcept { return accepted_.load(std::memory_order_relaxed); }
    uint64_t last_heard_ns() const noexcept { return last_heard_ns_.load(std::memory_order_acquire); }
    void set_last_heard_ns(uint64_t ns) noexcept { last_heard_ns_.store(ns, std::memory_order_release); }

private:
    std::mutex mutex_;
    ReplayWindow window_;
    std::atomic<uint64_t> last_heard_ns_;
    std::atomic<uint64_t> accepted_{0};
};

// The receive-side check of a heartbeat packet: `header` is the received 68-byte packet header and
// `payload` the bytes after it. The payload must be exactly the 16-byte tag of an empty plaintext
// under `rx_key`, with the nonce made of the session's own `nonce_prefix` and the header's counter
// and the 56 header bytes outside the nonce (byte 6 taken as 0) as associated data. A fresh counter
// is then recorded in the window and the last-heard time refreshed. Anything else returns false and
// leaves the state unchanged.
bool verify_heartbeat(std::span<const uint8_t, 32> rx_key, uint32_t nonce_prefix, std::span<const uint8_t> header,
                      std::span<const uint8_t> payload, SessionReplayState& state) noexcept;

// The 56-byte associated data of a sealed or heartbeat packet: header bytes 0-11 and 24-67, with byte
// 6 set to 0. `header` must hold at least 68 bytes.
std::array<uint8_t, 56> packet_aad(std::span<const uint8_t> header) noexcept;

}  // namespace qel::crypto
