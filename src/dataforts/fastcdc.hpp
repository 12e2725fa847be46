#pragma once
// FastCDC (the 2020 algorithm) at normalization level 2: content-defined chunk boundaries.
//
// The first boundary of n bytes is n when n <= min. Otherwise, with R = min(n, max) and
// C = min(n, avg), a gear fingerprint fp = (fp << 1) + GEAR[byte p] (mod 2^64) runs over the bytes p
// from 2*floor(min/2) while p < 2*floor(R/2); the mask is MASK_S while p < 2*floor(C/2), then
// MASK_L; the first p where fp & mask == 0 is the boundary (byte p starts the next chunk). No hit
// gives R. With bits = round(log2 avg): MASK_S = MASKS[bits + 2], MASK_L = MASKS[bits - 2].

#include <cstddef>
#include <cstdint>
#include <span>

namespace qel::dataforts {

extern const uint64_t kGear[256];
// MASKS[b] has b bits set; defined for b in 6..24.
uint64_t fastcdc_mask(unsigned bits) noexcept;

struct FastCdcParams {
    uint32_t min = 0, avg = 0, max = 0;
    uint64_t mask_s = 0, mask_l = 0;
    // Parameters must already have passed check_cdc_params.
    static FastCdcParams make(uint32_t min, uint32_t avg, uint32_t max) noexcept;
};

// The length of the first chunk of `data` (never more than max; 0 only for empty data).
size_t fastcdc_cut(std::span<const uint8_t> data, const FastCdcParams& p) noexcept;

}  // namespace qel::dataforts
