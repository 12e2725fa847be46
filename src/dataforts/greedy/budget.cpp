#include "dataforts/greedy/budget.hpp"

#include <cmath>

namespace qel::dataforts::greedy {

namespace {
constexpr double kSlack = 2.220446049250313e-16;

// Saturating conversion: NaN and negatives read as 0.
uint64_t saturating_u64(double v) {
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(v);
}
}  // namespace

bool IoBudget::take(uint64_t len, uint64_t now_ns) {
    if (len == 0) return true;
    const uint64_t elapsed = now_ns > last_refill_ns ? now_ns - last_refill_ns : 0;
    if (elapsed != 0) {
        const double sum = tokens + (static_cast<double>(elapsed) / 1e9) * refill_per_sec;
        const double m = std::fmin(sum, capacity);
        // fmin returns the other operand when one is NaN; a NaN minimum keeps the unclamped sum.
        tokens = std::isnan(m) ? sum : m;
        last_refill_ns = now_ns;
        used_since_refill = 0;
    }
    const double l = static_cast<double>(len);
    if (tokens >= l) {
        tokens -= l;
        used_since_refill = used_since_refill + len < used_since_refill ? UINT64_MAX : used_since_refill + len;
        return true;
    }
    if (len > saturating_u64(capacity) && tokens >= capacity - kSlack) {
        const uint64_t taken = saturating_u64(tokens);
        used_since_refill = used_since_refill + taken < used_since_refill ? UINT64_MAX : used_since_refill + taken;
        tokens = 0;
        return true;
    }
    return false;
}

}  // namespace qel::dataforts::greedy
