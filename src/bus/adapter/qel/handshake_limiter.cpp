#include "bus/adapter/qel/handshake_limiter.hpp"

#include <limits>

namespace qel::bus {

HandshakeLimiter::HandshakeLimiter(Clock::time_point now) : last_prune_(now) {}

bool HandshakeLimiter::admit(const platform::SocketAddr& source, Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (now - last_prune_ >= kWindow || entries_.size() >= kMaxEntries) {
        // Entries whose window began two windows ago can no longer refuse anything.
        std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.window_start >= 2 * kWindow; });
        last_prune_ = now;
    }
    auto [it, inserted] = entries_.try_emplace(source, Entry{0, now});
    Entry& e = it->second;
    if (now - e.window_start > kWindow) {
        e.count = 0;
        e.window_start = now;
    }
    if (e.count != std::numeric_limits<uint32_t>::max()) ++e.count;
    return e.count <= kMaxPerWindow;
}

size_t HandshakeLimiter::tracked() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

}  // namespace qel::bus
