#pragma once
// BlobRef: the name of one content-addressed blob, small enough to travel as an event payload.
//
// Binary form (integers little-endian):
//   0  4   discriminator B0 B1 B2 B3 (any payload without it is inline data, not a reference)
//   4  1   version: 1 Small, 2 Manifest, 3 Tree
//   Small:     5 hash (32), 37 size (u64), 45.. the URI as UTF-8 to the end of the frame
//   Manifest:  5.. body in the record encoding: body_version u8 (1), uri, encoding, chunk count,
//              per chunk hash (32) and size (u32 varint), total_size (u64 varint); at most 417,824 bytes
//   Tree:      5.. body: body_version u8 (1), uri, encoding, root_hash (32), total_size (u64 varint),
//              depth u8; at most 1,024 bytes
//   encoding:  varint 0 Replicated, or varint 1 then k and m as one byte each
// Bytes after the last field of a body are ignored.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dataforts/errors.hpp"

namespace qel::dataforts {

inline constexpr uint8_t kBlobRefMagic[4] = {0xB0, 0xB1, 0xB2, 0xB3};
inline constexpr uint64_t kMaxFlatBlobBytes = 17179869184ull;  // 16 GiB
inline constexpr uint32_t kBlobChunkSizeBytes = 4194304;       // 4 MiB
inline constexpr uint64_t kMaxManifestChunks = 8192;
inline constexpr size_t kMaxManifestBody = 417824;
inline constexpr size_t kMaxTreeBody = 1024;
inline constexpr uint64_t kMaxTreeBytes = 144115188075855872ull;  // 2^57
inline constexpr uint8_t kMaxTreeDepth = 4;
inline constexpr uint64_t kTreeFanout = 128;

struct ManifestChunk {
    Hash hash{};
    uint32_t size = 0;
    friend bool operator==(const ManifestChunk&, const ManifestChunk&) = default;
};

struct BlobRef {
    enum class Kind : uint8_t { Small = 1, Manifest = 2, Tree = 3 };
    Kind kind = Kind::Small;
    uint8_t version = 1;
    std::string uri;
    Hash hash{};                        // Small: content hash; Tree: root node hash
    uint64_t size = 0;                  // Small: content length; Manifest and Tree: total_size
    Encoding encoding;                  // Manifest and Tree
    std::vector<ManifestChunk> chunks;  // Manifest
    uint8_t depth = 0;                  // Tree

    static BlobRef small(std::string uri, const Hash& hash, uint64_t size);
    // A Manifest from fixed chunking: checked as the decoder checks it, Replicated.
    static BlobResult<BlobRef> manifest(std::string uri, std::vector<ManifestChunk> chunks, uint64_t total_size);
    // The validated Tree constructor (no minimum size for the depth here; the decoder applies that).
    static BlobResult<BlobRef> tree(std::string uri, Encoding encoding, const Hash& root_hash, uint64_t total_size,
                                    uint8_t depth);

    bool is_small() const noexcept { return kind == Kind::Small; }
    bool is_manifest() const noexcept { return kind == Kind::Manifest; }
    bool is_tree() const noexcept { return kind == Kind::Tree; }
    const Hash& root_hash() const noexcept { return hash; }
    uint64_t total_size() const noexcept { return size; }

    std::vector<uint8_t> to_bytes() const;
    // nullopt: not a reference (inline payload); otherwise the decoded reference or its error.
    static BlobResult<std::optional<BlobRef>> from_bytes(std::span<const uint8_t> bytes);

    // Small: BLAKE3 of `data` must equal the hash (the length is not compared). Other kinds refuse.
    BlobResult<void> verify(std::span<const uint8_t> data) const;

    friend bool operator==(const BlobRef&, const BlobRef&) = default;
};

// The layout rules of a manifest's chunk list (every chunk but the last exactly 4 MiB, the last 1 to
// 4 MiB); the first offending chunk is reported.
BlobResult<void> check_manifest_chunks(std::span<const ManifestChunk> chunks);

}  // namespace qel::dataforts
