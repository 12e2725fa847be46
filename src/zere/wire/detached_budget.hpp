#pragma once
// How many detached send tasks the receive path may have in flight per kind. Each of these tasks is
// spawned for one received datagram (a relayed frame passed on, a routed handshake answered, a reflex
// probe answered, a pingwave passed on, an announcement fanned out), so a peer that sends faster than
// the socket drains would otherwise grow the task count without bound. A spawn site takes a permit
// first and moves it into its task; without a permit the work is dropped and counted. The permit gives
// its place back when the task ends (and keeps its semaphore alive when the transport goes first).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/sync.hpp"

namespace qel::zere {

enum class DetachedKind : uint8_t {
    RelayForward = 0,
    RoutedAnswer = 1,
    ReflexReply = 2,
    PingwaveForward = 3,
    AnnouncementFanOut = 4,
};
inline constexpr size_t kDetachedKinds = 5;

// The caps, by kind: relay forwards 1024, routed-handshake answers 256, reflex replies 256, pingwave
// forwards 512, announcement fan-outs 64 (each walks every neighbour).
inline constexpr std::array<uint32_t, kDetachedKinds> kDetachedCaps = {1024, 256, 256, 512, 64};

class DetachedBudget {
public:
    // Gives its place back when dropped; the semaphore it came from lives as long as the permit.
    using Permit = rt::SemaphorePermit;

    // A permit while fewer than the kind's cap are in flight; otherwise none, counted refused.
    std::optional<Permit> try_acquire(DetachedKind kind) {
        const auto k = static_cast<size_t>(kind);
        auto permit = places_[k].try_acquire();
        if (!permit) {
            refused_[k].fetch_add(1, std::memory_order_relaxed);
            return std::nullopt;
        }
        return std::move(*permit);
    }

    uint32_t in_flight(DetachedKind kind) const {
        const auto k = static_cast<size_t>(kind);
        return kDetachedCaps[k] - static_cast<uint32_t>(places_[k].available_permits());
    }
    uint64_t refused(DetachedKind kind) const noexcept {
        return refused_[static_cast<size_t>(kind)].load(std::memory_order_relaxed);
    }

private:
    std::array<rt::Semaphore, kDetachedKinds> places_{rt::Semaphore(kDetachedCaps[0]), rt::Semaphore(kDetachedCaps[1]),
                                                      rt::Semaphore(kDetachedCaps[2]), rt::Semaphore(kDetachedCaps[3]),
                                                      rt::Semaphore(kDetachedCaps[4])};
    std::array<std::atomic<uint64_t>, kDetachedKinds> refused_{};
};

}  // namespace qel::zere
