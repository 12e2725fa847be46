#pragma once
// The Reed-Solomon coder: k data shards, m parity shards over GF(2^8) with the encoding matrix
// E = V * T^-1 of gf256.hpp. ISA-L does the bulk multiplication; it is only ever given E's parity
// rows (to encode) or the inverse of k surviving rows of E (to rebuild), so the stored parity is
// fixed by our matrix alone.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "dataforts/erasure/gf256.hpp"
#include "dataforts/errors.hpp"

namespace qel::dataforts {

enum class RsFailure : uint8_t {
    TooFewShards,
    TooManyShards,
    TooFewDataShards,
    TooManyDataShards,
    TooFewParityShards,
    TooManyParityShards,
    TooFewBufferShards,
    TooManyBufferShards,
    IncorrectShardSize,
    TooFewShardsPresent,
    EmptyShard,
    InvalidShardFlags,
    InvalidIndex,
};
const char* rs_failure_name(RsFailure f) noexcept;

// A shard slot: the shard's bytes, or nothing when it is missing.
using ShardSlot = std::optional<std::vector<uint8_t>>;

// A shard read in place (the stored bytes, not copied), or nothing when it is missing.
using ShardView = std::optional<std::span<const uint8_t>>;

class RsCoder {
public:
    static Result<std::shared_ptr<const RsCoder>, RsFailure> create(size_t k, size_t m);

    size_t k() const noexcept { return k_; }
    size_t m() const noexcept { return m_; }
    const gf256::Matrix& matrix() const noexcept { return e_; }

    // Fills the m parity buffers from the k data shards; every shard has one non-zero length.
    Result<void, RsFailure> encode(std::span<const std::span<const uint8_t>> data,
                                   std::span<const std::span<uint8_t>> parity) const;
    // Rebuilds every missing data slot (0..k-1) from the first k present slots; missing parity slots
    // stay missing. Present slots must share one non-zero length.
    Result<void, RsFailure> reconstruct_data(std::vector<ShardSlot>& slots) const;
    // Rebuilds bytes [start, start + out.size()) of the data shard `wanted` from the first k present
    // views of `shards` (k + m of them), each read as zero-padded past its end, so shards of other
    // lengths are never padded in memory. The range is worked through in blocks; beyond `out`, only a
    // block buffer for each view shorter than the block is allocated.
    Result<void, RsFailure> reconstruct_range(std::span<const ShardView> shards, size_t wanted, uint64_t start,
                                              std::span<uint8_t> out) const;

    RsCoder(size_t k, size_t m);

private:
    size_t k_, m_;
    gf256::Matrix e_;
    std::vector<uint8_t> encode_tables_;  // ISA-L tables of E's parity rows
};

BlobResult<void> check_rs_params(uint8_t k, uint8_t m);
BlobResult<std::shared_ptr<const RsCoder>> build_rs_coder(uint8_t k, uint8_t m);

// The coding primitives with the blob store's texts.
BlobResult<std::vector<std::vector<uint8_t>>> encode_stripe_parity(const RsCoder& coder,
                                                                   std::span<const std::span<const uint8_t>> data);
BlobResult<void> reconstruct_stripe_data(const RsCoder& coder, std::vector<ShardSlot>& slots);

}  // namespace qel::dataforts
