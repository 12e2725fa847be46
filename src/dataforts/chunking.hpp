#pragma once
// Fixed 4 MiB chunking of flat payloads, chunking strategies of tree blobs and their parameter
// check, byte ranges of a Manifest mapped onto its chunks, and the check of a reassembled Manifest.

#include <cstdint>
#include <span>
#include <vector>

#include "dataforts/blob_ref.hpp"
#include "dataforts/errors.hpp"

namespace qel::dataforts {

struct FixedChunk {
    Hash hash{};
    uint32_t size = 0;
    std::span<const uint8_t> bytes;  // a view into the payload
};

struct ChunkedPayload {
    bool single = true;
    // Single
    std::span<const uint8_t> data;
    Hash hash{};
    // Chunked
    std::vector<FixedChunk> chunks;
    uint64_t total_size = 0;
};

BlobResult<ChunkedPayload> chunk_payload_fixed(std::span<const uint8_t> payload);

struct ChunkingStrategy {
    enum class Kind : uint8_t { Fixed, Cdc };
    Kind kind = Kind::Fixed;
    uint32_t size = kBlobChunkSizeBytes;  // Fixed
    uint32_t min = 0, avg = 0, max = 0;   // Cdc

    static ChunkingStrategy fixed(uint32_t size) { return {Kind::Fixed, size, 0, 0, 0}; }
    static ChunkingStrategy cdc(uint32_t min, uint32_t avg, uint32_t max) { return {Kind::Cdc, 0, min, avg, max}; }
};

inline constexpr uint32_t kCdcProductionMin = 1048576;
inline constexpr uint32_t kCdcProductionAvg = 4194304;
inline constexpr uint32_t kCdcProductionMax = 16777216;

BlobResult<void> check_cdc_params(uint32_t min, uint32_t avg, uint32_t max);

struct ChunkSpan {
    uint64_t chunk_index = 0;
    uint32_t start = 0;
    uint32_t end = 0;
    friend bool operator==(const ChunkSpan&, const ChunkSpan&) = default;
};

BlobResult<std::vector<ChunkSpan>> byte_range_to_chunks(const BlobRef& ref, uint64_t start, uint64_t end);

// The check of bytes fetched whole for a Manifest (every chunk hashed in place) or a Tree (refused).
BlobResult<void> resolve_payload(const BlobRef& ref, std::span<const uint8_t> bytes);

}  // namespace qel::dataforts
