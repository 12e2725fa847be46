#include "dataforts/fastcdc.hpp"

#include <algorithm>
#include <cmath>

namespace qel::dataforts {

namespace {
// The masks of the 2020 algorithm, spread so that a hit depends on bytes far apart in the window.
constexpr uint64_t kMasks[25] = {
    0, 0, 0, 0, 0, 0,
    0x1803110ull,  // 6
    0x18035100ull,  // 7
    0x1800035300ull,  // 8
    0x19000353000ull,  // 9
    0x590003530000ull,  // 10
    0xd90003530000ull,  // 11
    0xd90103530000ull,  // 12
    0xd90303530000ull,  // 13
    0xd90313530000ull,  // 14
    0xd90f03530000ull,  // 15
    0xd90303537000ull,  // 16
    0xd90703537000ull,  // 17
    0xd90707537000ull,  // 18
    0xd91707537000ull,  // 19
    0xd91747537000ull,  // 20
    0xd91767537000ull,  // 21
    0xd93767537000ull,  // 22
    0xd93777537000ull,  // 23
    0xd93777577000ull,  // 24
};
}  // namespace

uint64_t fastcdc_mask(unsigned bits) noexcept { return bits < 25 ? kMasks[bits] : 0; }

FastCdcParams FastCdcParams::make(uint32_t min, uint32_t avg, uint32_t max) noexcept {
    FastCdcParams p;
    p.min = min;
    p.avg = avg;
    p.max = max;
    const auto bits = static_cast<unsigned>(std::lround(std::log2(static_cast<double>(avg))));
    p.mask_s = fastcdc_mask(bits + 2);
    p.mask_l = fastcdc_mask(bits - 2);
    return p;
}

size_t fastcdc_cut(std::span<const uint8_t> data, const FastCdcParams& p) noexcept {
    const size_t n = data.size();
    if (n <= p.min) return n;
    const size_t r = std::min<size_t>(n, p.max);
    const size_t c = std::min<size_t>(n, p.avg);
    const size_t start = 2 * (p.min / 2);
    const size_t normal = 2 * (c / 2);
    const size_t limit = 2 * (r / 2);
    const uint8_t* d = data.data();
    uint64_t fp = 0;
    size_t i = start;
    for (; i < normal; ++i) {
        fp = (fp << 1) + kGear[d[i]];
        if ((fp & p.mask_s) == 0) return i;
    }
    for (; i < limit; ++i) {
        fp = (fp << 1) + kGear[d[i]];
        if ((fp & p.mask_l) == 0) return i;
    }
    return r;
}

}  // namespace qel::dataforts
