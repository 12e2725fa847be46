#include "zere/traversal/limiter.hpp"

namespace qel::zere::traversal {

bool FixedWindowLimiter::allow(uint64_t key, uint32_t max, uint64_t now_ns, uint64_t window_ns) {
    if (max == 0) return true;
    return windows_.update_or_insert(
        key,
        [&] {
        return Window{0, now_ns};
        },
        [&](Window& w) {
        if (now_ns - w.start_ns >= window_ns) w = Window{0, now_ns};
        if (w.count >= max) return false;
        ++w.count;
        return true;
    });
}

PunchPermit::~PunchPermit() {
    if (state_) state_->punches_in_flight.fetch_sub(1, std::memory_order_acq_rel);
}

std::shared_ptr<PunchPermit> RendezvousState::try_permit(uint64_t max) {
    uint64_t cur = punches_in_flight.load(std::memory_order_acquire);
    do {
        if (cur >= max) return nullptr;
    } while (!punches_in_flight.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel));
    return std::make_shared<PunchPermit>(shared_from_this());
}

}  // namespace qel::zere::traversal
