#pragma once
// How many detached send tasks the receive path may have in flight per kind. Each of these tasks is
// spawned for one received datagram (a relayed frame passed on, a routed handshake answered, a reflex
// probe answered, a pingwave passed on, an announcement fanned out), so a peer that sends faster than
// the socket drains would otherwise grow the task count without bound. A spawn site takes a permit
// first and moves it into its task; without a permit the work is dropped and counted. The permit gives
// its place back when the task ends (and keeps the counts alive when the transport goes first).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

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
    struct Slot {
        std::atomic<uint32_t> in_flight{0};
        std::atomic<uint64_t> refused{0};
    };
    using Slots = std::array<Slot, kDetachedKinds>;

public:
    class Permit {
    public:
        Permit(Permit&& o) noexcept : slots_(std::move(o.slots_)), kind_(o.kind_) {}
        Permit& operator=(Permit&& o) noexcept {
            if (this != &o) {
                release();
                slots_ = std::move(o.slots_);
                kind_ = o.kind_;
            }
            return *this;
        }
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { release(); }

    private:
        friend class DetachedBudget;
        Permit(std::shared_ptr<Slots> slots, size_t kind) : slots_(std::move(slots)), kind_(kind) {}
        void release() noexcept {
            if (slots_) (*slots_)[kind_].in_flight.fetch_sub(1, std::memory_order_acq_rel);
            slots_.reset();
        }
        std::shared_ptr<Slots> slots_;
        size_t kind_ = 0;
    };

    // A permit while fewer than the kind's cap are in flight; otherwise none, counted refused.
    std::optional<Permit> try_acquire(DetachedKind kind) {
        const auto k = static_cast<size_t>(kind);
        Slot& s = (*slots_)[k];
        uint32_t cur = s.in_flight.load(std::memory_order_relaxed);
        do {
            if (cur >= kDetachedCaps[k]) {
                s.refused.fetch_add(1, std::memory_order_relaxed);
                return std::nullopt;
            }
        } while (!s.in_flight.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel));
        return Permit(slots_, k);
    }

    uint32_t in_flight(DetachedKind kind) const noexcept {
        return (*slots_)[static_cast<size_t>(kind)].in_flight.load(std::memory_order_relaxed);
    }
    uint64_t refused(DetachedKind kind) const noexcept {
        return (*slots_)[static_cast<size_t>(kind)].refused.load(std::memory_order_relaxed);
    }

private:
    std::shared_ptr<Slots> slots_ = std::make_shared<Slots>();
};

}  // namespace qel::zere
