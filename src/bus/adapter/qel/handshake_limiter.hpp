#pragma once
// The responder's per-source limit on handshake messages: at most five per source address in a
// one-second window, so that one sender cannot make the responder run Noise (two X25519 operations
// per message) as fast as it can send datagrams.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "platform/net.hpp"

namespace qel::bus {

class HandshakeLimiter {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr Clock::duration kWindow = std::chrono::seconds(1);
    static constexpr size_t kMaxEntries = 4096;
    static constexpr uint32_t kMaxPerWindow = 5;

    explicit HandshakeLimiter(Clock::time_point now = Clock::now());

    // Counts one handshake message from `source` at `now`; true when it may be considered.
    bool admit(const platform::SocketAddr& source, Clock::time_point now = Clock::now());

    // Sources currently tracked (for tests and diagnostics).
    size_t tracked() const;

private:
    struct Entry {
        uint32_t count = 0;
        Clock::time_point window_start;
    };

    mutable std::mutex mu_;
    Clock::time_point last_prune_;
    std::unordered_map<platform::SocketAddr, Entry> entries_;
};

}  // namespace qel::bus
