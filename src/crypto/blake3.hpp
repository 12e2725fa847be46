#pragma once
// BLAKE3: hash, keyed hash, key derivation and extendable output. Portable code plus SSE4.1 and AVX2
// paths that hash several whole chunks side by side; the path is picked at run time from the CPU.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qel::crypto {

inline constexpr size_t kBlake3OutLen = 32;
inline constexpr size_t kBlake3KeyLen = 32;
inline constexpr size_t kBlake3BlockLen = 64;
inline constexpr size_t kBlake3ChunkLen = 1024;

enum class Blake3Backend { portable, sse41, avx2 };

// The path in use: the best the CPU supports unless one was forced.
Blake3Backend blake3_backend() noexcept;
bool blake3_backend_supported(Blake3Backend b) noexcept;
// Forces a path (tests and benchmarks); false when the CPU lacks it (nothing changes then).
bool blake3_force_backend(Blake3Backend b) noexcept;
// Back to the automatic choice.
void blake3_reset_backend() noexcept;
const char* blake3_backend_name(Blake3Backend b) noexcept;

class Blake3Hasher {
public:
    Blake3Hasher() noexcept;  // plain hash
    static Blake3Hasher keyed(std::span<const uint8_t, kBlake3KeyLen> key) noexcept;
    // Key derivation: the context string is hashed into the key of the material hasher.
    static Blake3Hasher derive_key(std::string_view context) noexcept;
    ~Blake3Hasher();
    Blake3Hasher(const Blake3Hasher&) = default;
    Blake3Hasher& operator=(const Blake3Hasher&) = default;

    Blake3Hasher& update(std::span<const uint8_t> data) noexcept;
    Blake3Hasher& update(std::string_view data) noexcept {
        return update({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    }
    // Writes out.size() bytes of output starting at byte `seek` of the output stream. The hasher is not
    // changed, so more input may follow and finalize may be called again.
    void finalize(std::span<uint8_t> out, uint64_t seek = 0) const noexcept;
    std::array<uint8_t, kBlake3OutLen> finalize() const noexcept;

    // Complete subtrees of one input, hashed apart (on other threads, say) and joined in order.
    // `subtree_cv`: the chaining value of `data`, a power-of-two number (at least 2) of whole chunks
    // that starts at chunk `first_chunk`, a multiple of that number, under this hasher's key and mode.
    // The subtree must not be the whole input (its value would then be the root): more input follows.
    std::array<uint32_t, 8> subtree_cv(std::span<const uint8_t> data, uint64_t first_chunk) const noexcept;
    // Appends a subtree of `chunks` chunks made by `subtree_cv` at the current position, which must
    // be a multiple of `chunks` whole chunks of input.
    Blake3Hasher& push_subtree(const std::array<uint32_t, 8>& cv, uint64_t chunks) noexcept;

    // Internal state: the chunk being filled and the stack of subtree chaining values.
    struct ChunkState {
        std::array<uint32_t, 8> cv{};
        uint64_t chunk_counter = 0;
        std::array<uint8_t, kBlake3BlockLen> buf{};
        uint8_t buf_len = 0;
        uint8_t blocks_compressed = 0;
        uint8_t flags = 0;
        size_t len() const noexcept { return size_t{blocks_compressed} * kBlake3BlockLen + buf_len; }
    };

private:
    Blake3Hasher(const uint32_t key[8], uint8_t flags) noexcept;
    void push_cv(const uint32_t cv[8], uint64_t total_chunks) noexcept;
    // Pushes the chunk being filled when it is full (more input follows it) and starts the next.
    void close_full_chunk() noexcept;

    std::array<uint32_t, 8> key_{};
    ChunkState chunk_;
    uint8_t flags_ = 0;
    uint8_t stack_len_ = 0;
    std::array<std::array<uint32_t, 8>, 54> stack_{};
};

std::array<uint8_t, 32> blake3_hash(std::span<const uint8_t> data) noexcept;
std::array<uint8_t, 32> blake3_keyed_hash(std::span<const uint8_t, 32> key, std::span<const uint8_t> data) noexcept;
std::array<uint8_t, 32> blake3_derive_key(std::string_view context, std::span<const uint8_t> material) noexcept;

}  // namespace qel::crypto
