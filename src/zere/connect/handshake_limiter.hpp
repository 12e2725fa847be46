#pragma once
// The responder's ration of handshake work. Reading a message 1 costs a Diffie-Hellman before anything
// in it can be checked, and a message 1 costs its sender nothing, so the node admits at most so many
// per second: a token bucket per source address (a relay forwards the handshakes of many initiators,
// so its bucket is larger than one peer needs) and one bucket for all sources together. A message
// refused here costs a hash lookup.
//
// Times come from the node clock, so tests drive the refill.

#include <cstdint>

#include "base/keyed_ration.hpp"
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

    RationLimits ration() const noexcept {
        return RationLimits{per_source_burst, per_source_per_sec, total_burst, total_per_sec, max_sources};
    }
};

class HandshakeLimiter {
public:
    enum class Verdict : uint8_t { Admitted, SourceLimited, TotalLimited };

    explicit HandshakeLimiter(HandshakeLimits limits = {}) : ration_(limits.ration()) {}

    // Takes one message 1 from `source` at `now_ns` (monotonic).
    Verdict admit(const platform::SocketAddr& source, uint64_t now_ns) {
        using R = KeyedRation<platform::SocketAddr>::Verdict;
        switch (ration_.admit(source, now_ns)) {
            case R::Admitted: return Verdict::Admitted;
            case R::KeyLimited: return Verdict::SourceLimited;
            case R::TotalLimited: break;
        }
        return Verdict::TotalLimited;
    }

    size_t tracked() const { return ration_.tracked(); }

private:
    KeyedRation<platform::SocketAddr> ration_;
};

}  // namespace qel::zere::connect
