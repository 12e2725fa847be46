#pragma once
// The responder's ration of handshake work. Reading a message 1 costs a Diffie-Hellman before anything
// in it can be checked, and a message 1 costs its sender nothing, so the node admits at most so many
// per second: a token bucket per source address (a relay forwards the handshakes of many initiators,
// so its bucket is larger than one peer needs) and one bucket for all sources together. A message
// refused here costs a hash lookup. Sources are tracked in a bounded table; when it is full, the
// sources whose buckets are full again (idle) go first, and while none is, a new source shares the
// all-sources bucket only.
//
// Times come from the node clock, so tests drive the refill.

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "platform/net.hpp"

namespace qel::zere::connect {

// The figures: one source may have 32 message 1s read at once and 16 a second after that; all sources
// together 64 at once and 128 a second. A burst of admitted handshakes holds the receive path for
// about as many Diffie-Hellman pairs, so the all-sources burst stays small.
struct HandshakeLimits {
    uint32_t per_source_burst = 32;
    uint32_t per_source_per_sec = 16;
    uint32_t total_burst = 64;
    uint32_t total_per_sec = 128;
    size_t max_sources = 4096;
};

class HandshakeLimiter {
public:
    enum class Verdict : uint8_t { Admitted, SourceLimited, TotalLimited };

    explicit HandshakeLimiter(HandshakeLimits limits = {}) : limits_(limits), total_(bucket_full(limits.total_burst)) {}

    // Takes one message 1 from `source` at `now_ns` (monotonic).
    Verdict admit(const platform::SocketAddr& source, uint64_t now_ns) {
        std::lock_guard lock(mu_);
        refill(total_, limits_.total_burst, limits_.total_per_sec, now_ns);
        auto it = sources_.find(source);
        if (it == sources_.end()) {
            // The walk is rationed too: a flood from ever new addresses must not buy one per message.
            if (sources_.size() >= limits_.max_sources && now_ns - std::min(now_ns, last_prune_ns_) >= kPruneSpacingNs) {
                prune(now_ns);
                last_prune_ns_ = now_ns;
            }
            if (sources_.size() < limits_.max_sources)
                it = sources_.emplace(source, bucket_full(limits_.per_source_burst, now_ns)).first;
        }
        if (it != sources_.end()) {
            refill(it->second, limits_.per_source_burst, limits_.per_source_per_sec, now_ns);
            if (it->second.milli_tokens < kMilli) return Verdict::SourceLimited;
        }
        if (total_.milli_tokens < kMilli) return Verdict::TotalLimited;
        if (it != sources_.end()) it->second.milli_tokens -= kMilli;
        total_.milli_tokens -= kMilli;
        return Verdict::Admitted;
    }

    size_t tracked() const {
        std::lock_guard lock(mu_);
        return sources_.size();
    }

private:
    static constexpr uint64_t kMilli = 1000;
    static constexpr uint64_t kPruneSpacingNs = 100'000'000;
    struct Bucket {
        uint64_t milli_tokens = 0;
        uint64_t last_ns = 0;
    };
    static Bucket bucket_full(uint32_t burst, uint64_t now_ns = 0) { return Bucket{uint64_t{burst} * kMilli, now_ns}; }

    static void refill(Bucket& b, uint32_t burst, uint32_t per_sec, uint64_t now_ns) {
        if (now_ns <= b.last_ns) return;
        const uint64_t elapsed = now_ns - b.last_ns;
        // milli-tokens gained: elapsed x per_sec / 1e6, without overflow for any elapsed time.
        const uint64_t cap = uint64_t{burst} * kMilli;
        const unsigned __int128 gained = static_cast<unsigned __int128>(elapsed) * per_sec / 1'000'000ULL;
        b.milli_tokens = gained >= cap ? cap : std::min<uint64_t>(cap, b.milli_tokens + static_cast<uint64_t>(gained));
        b.last_ns = now_ns;
    }

    void prune(uint64_t now_ns) {
        for (auto it = sources_.begin(); it != sources_.end();) {
            refill(it->second, limits_.per_source_burst, limits_.per_source_per_sec, now_ns);
            if (it->second.milli_tokens >= uint64_t{limits_.per_source_burst} * kMilli)
                it = sources_.erase(it);
            else
                ++it;
        }
    }

    HandshakeLimits limits_;
    mutable std::mutex mu_;
    Bucket total_;
    uint64_t last_prune_ns_ = 0;
    std::unordered_map<platform::SocketAddr, Bucket> sources_;
};

}  // namespace qel::zere::connect
