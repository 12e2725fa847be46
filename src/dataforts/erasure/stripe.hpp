#pragma once
// Chunk and stripe records, the rules of a stripe, and RsStriper, which groups a blob's data chunks
// into stripes of k with m parity chunks each.
//
// Every stripe RsStriper makes is ReedSolomon-coded, the tail one included: the last d < k chunks of
// a blob form a stripe coded as ReedSolomon {k: d, m}, so no chunk of an erasure-coded blob is left
// without parity. Readers take k and m from each stripe, so a tail stripe reads like any other.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "dataforts/erasure/rs_coder.hpp"
#include "dataforts/errors.hpp"

namespace qel::dataforts {

struct ChunkRole {
    enum class Kind : uint8_t { Data = 0, Parity = 1 };
    Kind kind = Kind::Data;
    uint8_t index = 0;  // Parity only
    static ChunkRole data() noexcept { return {}; }
    static ChunkRole parity(uint8_t i) noexcept { return {Kind::Parity, i}; }
    bool is_data() const noexcept { return kind == Kind::Data; }
    friend bool operator==(const ChunkRole& a, const ChunkRole& b) noexcept {
        return a.kind == b.kind && (a.kind == Kind::Data || a.index == b.index);
    }
};

struct ChunkRef {
    Hash hash{};
    uint32_t size = 0;
    ChunkRole role;
    friend bool operator==(const ChunkRef&, const ChunkRef&) = default;
};

struct StripeBlock {
    Encoding encoding;
    std::vector<ChunkRef> chunks;

    BlobResult<void> validate() const;
    // Sum of the sizes of the Data chunks: the content bytes the stripe covers.
    uint64_t data_size() const noexcept;
    size_t data_count() const noexcept;
    friend bool operator==(const StripeBlock&, const StripeBlock&) = default;
};

struct ClosedStripe {
    StripeBlock stripe;
    std::vector<std::vector<uint8_t>> parity;  // in parity order
};

class RsStriper {
public:
    // k and m have passed check_rs_params; `coder` is the (k, m) coder.
    RsStriper(uint8_t k, uint8_t m, std::shared_ptr<const RsCoder> coder);

    BlobResult<std::optional<ClosedStripe>> push_chunk(Bytes bytes, const ChunkRef& ref);
    // The tail stripe of the fewer than k pending chunks, coded ReedSolomon {k: d, m}; nothing when none
    // are pending.
    BlobResult<std::optional<ClosedStripe>> finish();

private:
    BlobResult<ClosedStripe> close(uint8_t k, const RsCoder& coder);

    uint8_t k_, m_;
    std::shared_ptr<const RsCoder> coder_;
    std::vector<std::pair<Bytes, ChunkRef>> pending_;
};

}  // namespace qel::dataforts
