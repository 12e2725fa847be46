#pragma once
// CdcChunker: cuts a stream fed in items of any size at the boundaries FastCDC finds over the whole
// content. A chunk is cut only once bytes after it are buffered (or it reaches max); after an attempt
// that found no boundary before the end of the buffer, no new attempt is made until `min` more bytes
// have arrived or the buffer reaches max.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dataforts/errors.hpp"
#include "dataforts/fastcdc.hpp"

namespace qel::dataforts {

class CdcChunker {
public:
    static BlobResult<CdcChunker> create(uint32_t min, uint32_t avg, uint32_t max);

    void push(std::span<const uint8_t> bytes);
    std::optional<std::vector<uint8_t>> next_chunk();
    std::vector<std::vector<uint8_t>> finish();

    size_t buffered() const noexcept { return buf_.size() - head_; }

private:
    explicit CdcChunker(FastCdcParams p) : p_(p) {}
    std::vector<uint8_t> take_front(size_t n);

    FastCdcParams p_;
    // Bytes [head_, size) are the ones not yet cut; the consumed front is dropped when it outgrows the rest.
    std::vector<uint8_t> buf_;
    size_t head_ = 0;
    bool waiting_ = false;
    uint64_t waiting_len_ = 0;
};

}  // namespace qel::dataforts
