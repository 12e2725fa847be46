#include "dataforts/chunking.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "crypto/blake3.hpp"

namespace qel::dataforts {

BlobResult<ChunkedPayload> chunk_payload_fixed(std::span<const uint8_t> payload) {
    const uint64_t n = payload.size();
    if (n > kMaxFlatBlobBytes)
        return fail(BlobError::decode(fmt::format("payload size {} exceeds cap {}", n, kMaxFlatBlobBytes)));
    ChunkedPayload out;
    if (n <= kBlobChunkSizeBytes) {
        out.single = true;
        out.data = payload;
        out.hash = crypto::blake3_hash(payload);
        out.total_size = n;
        return out;
    }
    out.single = false;
    out.total_size = n;
    const uint64_t count = (n + kBlobChunkSizeBytes - 1) / kBlobChunkSizeBytes;
    out.chunks.reserve(count);
    for (uint64_t off = 0; off < n; off += kBlobChunkSizeBytes) {
        const auto len = static_cast<uint32_t>(std::min<uint64_t>(kBlobChunkSizeBytes, n - off));
        auto piece = payload.subspan(off, len);
        out.chunks.push_back({crypto::blake3_hash(piece), len, piece});
    }
    return out;
}

BlobResult<void> check_cdc_params(uint32_t min, uint32_t avg, uint32_t max) {
    if (min < 64 || min > 1048576)
        return fail(BlobError::backend(fmt::format("CDC params: min {} outside [{}, {}]", min, 64, 1048576)));
    if (avg < 256 || avg > 4194304)
        return fail(BlobError::backend(fmt::format("CDC params: avg {} outside [{}, {}]", avg, 256, 4194304)));
    if (max < 1024 || max > 16777216)
        return fail(BlobError::backend(fmt::format("CDC params: max {} outside [{}, {}]", max, 1024, 16777216)));
    if (!(min < avg && avg < max))
        return fail(BlobError::backend(
            fmt::format("CDC params: must hold min < avg < max; got min={} avg={} max={}", min, avg, max)));
    return {};
}

BlobResult<std::vector<ChunkSpan>> byte_range_to_chunks(const BlobRef& ref, uint64_t start, uint64_t end) {
    if (ref.is_small()) return fail(BlobError::decode("byte_range_to_chunks called on a Small BlobRef"));
    if (ref.is_tree())
        return fail(BlobError::decode(
            "byte_range_to_chunks called on a Tree BlobRef \xe2\x80\x94 use the tree-walker path instead"));
    if (start > end) return fail(BlobError::decode(fmt::format("range start {} > end {}", start, end)));
    if (end > ref.size)
        return fail(BlobError::decode(fmt::format("range end {} exceeds total_size {}", end, ref.size)));
    std::vector<ChunkSpan> out;
    if (start == end || start >= ref.size) return out;
    constexpr uint64_t C = kBlobChunkSizeBytes;
    const uint64_t first = start / C, last = (end - 1) / C;
    out.reserve(last - first + 1);
    for (uint64_t i = first; i <= last && i < ref.chunks.size(); ++i) {
        const uint64_t chunk_start = i * C;
        const uint64_t s = i == first ? start - chunk_start : 0;
        const uint64_t e = std::min<uint64_t>(ref.chunks[i].size, end - chunk_start);
        out.push_back({i, static_cast<uint32_t>(s), static_cast<uint32_t>(e)});
    }
    return out;
}

BlobResult<void> resolve_payload(const BlobRef& ref, std::span<const uint8_t> bytes) {
    if (ref.is_small()) return {};
    if (ref.is_tree())
        return fail(BlobError::backend(
            "resolve_payload: BlobRef::Tree cannot be resolved through a flat fetch \xe2\x80\x94 route through a "
            "tree-walking fetch_range so per-chunk verification runs along the descent"));
    uint64_t offset = 0;
    const uint64_t len = bytes.size();
    for (const auto& c : ref.chunks) {
        if (c.size > len || offset > len - c.size)
            return fail(BlobError::backend(fmt::format(
                "manifest chunk layout overruns fetched buffer: offset {} + size {} > len {}", offset, c.size, len)));
        const Hash actual = crypto::blake3_hash(bytes.subspan(offset, c.size));
        if (actual != c.hash) return fail(BlobError::hash_mismatch(c.hash, actual));
        offset += c.size;
    }
    if (len != offset)
        return fail(
            BlobError::backend(fmt::format("manifest reassembled length {} != sum of chunk sizes {}", len, offset)));
    return {};
}

}  // namespace qel::dataforts
