#include "redex/replication/budget.hpp"

#include <algorithm>
#include <cmath>

namespace qel::redex::replication {

namespace {
constexpr double kFullEpsilon = 2.220446049250313e-16;  // 2^-52
}

bool budget_admit(SyncBudget& b, uint64_t cost, uint8_t budget_class, double background_fraction, uint64_t now_ns) {
    if (cost == 0) return true;
    const double elapsed = now_ns > b.last_refill_ns ? static_cast<double>(now_ns - b.last_refill_ns) / 1e9 : 0.0;
    b.tokens = std::min(b.tokens + elapsed * b.refill_per_sec, b.capacity);
    b.last_refill_ns = now_ns;
    const double c = static_cast<double>(cost);
    switch (budget_class) {
        case 1: {
            const double floor = std::max(1.0 - background_fraction, 0.0) * b.capacity;
            if (c <= b.tokens && b.tokens - c >= floor) {
                b.tokens -= c;
                b.last_class1_ns = now_ns;
                return true;
            }
            if (now_ns >= b.last_class1_ns && now_ns - b.last_class1_ns < b.class1_cooldown_ns) return false;
            if (c > 0.10 * b.capacity) return false;
            b.tokens = std::max(b.tokens - c, 0.0);
            b.last_class1_ns = now_ns;
            return true;
        }
        case 2:
            if (c > 0.50 * b.capacity) return false;
            b.tokens = std::max(b.tokens - c, 0.0);
            b.borrowed += cost;
            return true;
        default:
            if (c <= b.tokens) {
                b.tokens -= c;
                return true;
            }
            if (std::fabs(b.capacity - b.tokens) <= kFullEpsilon && c > b.capacity) {
                b.tokens = 0;
                return true;
            }
            return false;
    }
}

void budget_refund(SyncBudget& b, uint64_t cost) {
    const uint64_t from_borrowed = std::min(b.borrowed, cost);
    b.borrowed -= from_borrowed;
    const uint64_t rest = cost - from_borrowed;
    b.tokens = std::min(std::floor(b.tokens) + static_cast<double>(rest), b.capacity);
}

bool BudgetGate::admit(uint64_t cost, uint8_t budget_class, uint64_t now_ns) {
    std::lock_guard g(lock_);
    return budget_admit(*budget_, cost, budget_class, background_fraction_, now_ns);
}

void BudgetGate::refund(uint64_t cost) {
    std::lock_guard g(lock_);
    budget_refund(*budget_, cost);
}

SyncBudget BudgetGate::snapshot() const {
    std::lock_guard g(lock_);
    return *budget_;
}

}  // namespace qel::redex::replication
