#include "dataforts/fastcdc.hpp"

#include <algorithm>
#include <cmath>

namespace qel::dataforts {

namespace {
// The masks of the 2020 algorithm, spread so that a hit depends on bytes far apart in the window.
constexpr uint64_t kMasks[25] = {
    0,
    0,
    0,
    0,
    0,
    0,
    0x1803110ull,       // 6
    0x18035100ull,      // 7
    0x1800035300ull,    // 8
    0x19000353000ull,   // 9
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

namespace {

constexpr size_t kNoHit = SIZE_MAX;
// A fingerprint depends on the last 64 bytes only (older bytes are shifted out), so rolling it from 64
// bytes before a position gives that position's exact value: the scan can run as several independent
// chains over neighbouring blocks, which the processor overlaps, instead of one serial chain.
constexpr size_t kWindow = 64;
constexpr size_t kChains = 8;
constexpr size_t kBlock = 4096;

// The fingerprint at `from` - 1 (0 when `from` is the scan's first byte), rolled from the latest point
// that still gives it exactly.
inline uint64_t warm(const uint8_t* d, size_t scan_from, size_t from) noexcept {
    uint64_t fp = 0;
    for (size_t i = std::max(scan_from, from >= kWindow ? from - kWindow : 0); i < from; ++i)
        fp = (fp << 1) + kGear[d[i]];
    return fp;
}

// The first position of [from, to) whose fingerprint (rolled from scan_from) has no bit of `mask` set.
size_t first_hit_serial(const uint8_t* d, size_t scan_from, size_t from, size_t to, uint64_t mask) noexcept {
    uint64_t fp = warm(d, scan_from, from);
    for (size_t i = from; i < to; ++i) {
        fp = (fp << 1) + kGear[d[i]];
        if ((fp & mask) == 0) return i;
    }
    return kNoHit;
}

// Whether any position of the kChains blocks from `from` hits (which one is found serially). The chains
// are written out so that each fingerprint stays in a register.
bool any_hit_chains(const uint8_t* d, size_t scan_from, size_t from, uint64_t mask) noexcept {
    static_assert(kChains == 8);
    const uint8_t* p = d + from;
    uint64_t f0 = warm(d, scan_from, from), f1 = warm(d, scan_from, from + kBlock);
    uint64_t f2 = warm(d, scan_from, from + 2 * kBlock), f3 = warm(d, scan_from, from + 3 * kBlock);
    uint64_t f4 = warm(d, scan_from, from + 4 * kBlock), f5 = warm(d, scan_from, from + 5 * kBlock);
    uint64_t f6 = warm(d, scan_from, from + 6 * kBlock), f7 = warm(d, scan_from, from + 7 * kBlock);
    for (size_t t = 0; t < kBlock; ++t) {
        f0 = (f0 << 1) + kGear[p[t]];
        f1 = (f1 << 1) + kGear[p[t + kBlock]];
        f2 = (f2 << 1) + kGear[p[t + 2 * kBlock]];
        f3 = (f3 << 1) + kGear[p[t + 3 * kBlock]];
        f4 = (f4 << 1) + kGear[p[t + 4 * kBlock]];
        f5 = (f5 << 1) + kGear[p[t + 5 * kBlock]];
        f6 = (f6 << 1) + kGear[p[t + 6 * kBlock]];
        f7 = (f7 << 1) + kGear[p[t + 7 * kBlock]];
        if ((f0 & mask) == 0) [[unlikely]]
            return true;
        if ((f1 & mask) == 0) [[unlikely]]
            return true;
        if ((f2 & mask) == 0) [[unlikely]]
            return true;
        if ((f3 & mask) == 0) [[unlikely]]
            return true;
        if ((f4 & mask) == 0) [[unlikely]]
            return true;
        if ((f5 & mask) == 0) [[unlikely]]
            return true;
        if ((f6 & mask) == 0) [[unlikely]]
            return true;
        if ((f7 & mask) == 0) [[unlikely]]
            return true;
    }
    return false;
}

size_t first_hit(const uint8_t* d, size_t scan_from, size_t from, size_t to, uint64_t mask) noexcept {
    constexpr size_t kSpan = kChains * kBlock;
    size_t pos = from;
    for (; to - pos >= kSpan; pos += kSpan)
        if (any_hit_chains(d, scan_from, pos, mask)) return first_hit_serial(d, scan_from, pos, pos + kSpan, mask);
    return first_hit_serial(d, scan_from, pos, to, mask);
}

}  // namespace

size_t fastcdc_cut(std::span<const uint8_t> data, const FastCdcParams& p) noexcept {
    const size_t n = data.size();
    if (n <= p.min) return n;
    const size_t r = std::min<size_t>(n, p.max);
    const size_t c = std::min<size_t>(n, p.avg);
    const size_t start = 2 * (p.min / 2);
    const size_t normal = std::max(start, 2 * (c / 2));
    const size_t limit = 2 * (r / 2);
    const uint8_t* d = data.data();
    if (size_t hit = first_hit(d, start, start, normal, p.mask_s); hit != kNoHit) return hit;
    if (normal < limit)
        if (size_t hit = first_hit(d, start, normal, limit, p.mask_l); hit != kNoHit) return hit;
    return r;
}

}  // namespace qel::dataforts
