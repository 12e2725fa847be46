#include "dataforts/cdc_chunker.hpp"

#include "base/saturating.hpp"

#include "dataforts/chunking.hpp"

namespace qel::dataforts {

BlobResult<CdcChunker> CdcChunker::create(uint32_t min, uint32_t avg, uint32_t max) {
    if (auto ok = check_cdc_params(min, avg, max); !ok) return fail(ok.error());
    CdcChunker c(FastCdcParams::make(min, avg, max));
    c.buf_.reserve(max);
    return c;
}

void CdcChunker::push(std::span<const uint8_t> bytes) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    if (waiting_ && buffered() >= saturating_add(waiting_len_, p_.min)) waiting_ = false;
}

std::vector<uint8_t> CdcChunker::take_front(size_t n) {
    std::vector<uint8_t> out(buf_.begin() + static_cast<ptrdiff_t>(head_),
                             buf_.begin() + static_cast<ptrdiff_t>(head_ + n));
    head_ += n;
    // Compact once the consumed front is at least as large as what remains, so each byte moves a
    // bounded number of times.
    if (head_ >= buf_.size() - head_) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(head_));
        head_ = 0;
    }
    return out;
}

std::optional<std::vector<uint8_t>> CdcChunker::next_chunk() {
    const size_t len = buffered();
    if (len == 0) return std::nullopt;
    if (waiting_ && len < saturating_add(waiting_len_, p_.min) && len < p_.max) return std::nullopt;
    const size_t c = fastcdc_cut(std::span<const uint8_t>(buf_).subspan(head_), p_);
    if (c == p_.max || c < len) return take_front(c);
    waiting_ = true;
    waiting_len_ = len;
    return std::nullopt;
}

std::vector<std::vector<uint8_t>> CdcChunker::finish() {
    std::vector<std::vector<uint8_t>> out;
    while (buffered() > 0) {
        const size_t c = fastcdc_cut(std::span<const uint8_t>(buf_).subspan(head_), p_);
        out.push_back(take_front(c));
    }
    return out;
}

}  // namespace qel::dataforts
