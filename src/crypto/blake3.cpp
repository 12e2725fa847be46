#include "crypto/blake3.hpp"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "crypto/blake3_impl.hpp"

namespace qel::crypto {

using namespace blake3_detail;

namespace {

inline uint32_t rotr(uint32_t w, int c) noexcept { return (w >> c) | (w << (32 - c)); }

inline uint32_t load_le32(const uint8_t* p) noexcept {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline void store_le32(uint8_t* p, uint32_t w) noexcept {
    p[0] = static_cast<uint8_t>(w);
    p[1] = static_cast<uint8_t>(w >> 8);
    p[2] = static_cast<uint8_t>(w >> 16);
    p[3] = static_cast<uint8_t>(w >> 24);
}

inline void g(uint32_t* v, int a, int b, int c, int d, uint32_t mx, uint32_t my) noexcept {
    v[a] = v[a] + v[b] + mx;
    v[d] = rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 12);
    v[a] = v[a] + v[b] + my;
    v[d] = rotr(v[d] ^ v[a], 8);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 7);
}

// The path chosen at run time; -1 means "not decided yet".
std::atomic<int> g_forced{-1};

Blake3Backend detect() noexcept {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return Blake3Backend::avx2;
    if (__builtin_cpu_supports("sse4.1")) return Blake3Backend::sse41;
    return Blake3Backend::portable;
}

Blake3Backend best() noexcept {
    static const Blake3Backend b = detect();
    return b;
}

// Chunk counters of whole chunks hashed at once; a batch fills the widest lanes twice.
constexpr size_t kBatchChunks = 16;
// Subtrees of this many chunks or more have their parent nodes hashed side by side (AVX2).
constexpr size_t kSideBySideParentsFrom = 16;
// The most chunks whose values are held at once for that (32 bytes each), and how many go on the stack.
constexpr size_t kSideBySidePiece = 1024;
constexpr size_t kSideBySideOnStack = 64;

void hash_whole_chunks(const uint8_t* input, size_t n, const uint32_t key[8], uint64_t counter, uint8_t flags,
                       uint32_t (*out)[8]) noexcept {
    size_t done = 0;
    const Blake3Backend b = blake3_backend();
    if (b == Blake3Backend::avx2) done += hash_chunks_avx2(input, n, key, counter, flags, out);
    if (b == Blake3Backend::avx2 || b == Blake3Backend::sse41)
        done += hash_chunks_sse41(input + done * kBlake3ChunkLen, n - done, key, counter + done, flags, out + done);
    hash_chunks_portable(input + done * kBlake3ChunkLen, n - done, key, counter + done, flags, out + done);
}

// What a final compression needs: enough to produce any number of root output bytes, or the chaining
// value when the node is not the root.
struct Output {
    uint32_t input_cv[8];
    uint8_t block[64];
    uint64_t counter;
    uint8_t block_len;
    uint8_t flags;

    void chaining_value(uint32_t cv[8]) const noexcept {
        uint32_t w[16];
        compress(input_cv, block, block_len, counter, flags, w);
        std::memcpy(cv, w, 32);
    }

    void root_bytes(std::span<uint8_t> out, uint64_t seek) const noexcept {
        uint64_t block_counter = seek / 64;
        size_t offset = static_cast<size_t>(seek % 64);
        size_t pos = 0;
        while (pos < out.size()) {
            uint32_t w[16];
            compress(input_cv, block, block_len, block_counter, flags | kRoot, w);
            uint8_t bytes[64];
            for (size_t i = 0; i < 16; ++i) store_le32(bytes + 4 * i, w[i]);
            const size_t take = std::min(out.size() - pos, size_t{64} - offset);
            std::memcpy(out.data() + pos, bytes + offset, take);
            pos += take;
            offset = 0;
            ++block_counter;
        }
    }
};

Output parent_output(const uint32_t left[8], const uint32_t right[8], const uint32_t key[8], uint8_t flags) noexcept {
    Output o{};
    std::memcpy(o.input_cv, key, 32);
    for (size_t i = 0; i < 8; ++i) {
        store_le32(o.block + 4 * i, left[i]);
        store_le32(o.block + 32 + 4 * i, right[i]);
    }
    o.counter = 0;
    o.block_len = 64;
    o.flags = flags | kParent;
    return o;
}

using ChunkState = Blake3Hasher::ChunkState;

ChunkState new_chunk(const uint32_t key[8], uint64_t counter, uint8_t flags) noexcept {
    ChunkState c;
    std::memcpy(c.cv.data(), key, 32);
    c.chunk_counter = counter;
    c.flags = flags;
    return c;
}

inline uint8_t start_flag(const ChunkState& c) noexcept { return c.blocks_compressed == 0 ? kChunkStart : 0; }

void chunk_update(ChunkState& c, std::span<const uint8_t> data) noexcept {
    while (!data.empty()) {
        // A full buffered block is compressed only once more input shows it is not the chunk's last.
        if (c.buf_len == kBlake3BlockLen) {
            uint32_t w[16];
            compress(c.cv.data(), c.buf.data(), kBlake3BlockLen, c.chunk_counter, c.flags | start_flag(c), w);
            std::memcpy(c.cv.data(), w, 32);
            ++c.blocks_compressed;
            c.buf_len = 0;
            c.buf.fill(0);
        }
        const size_t take = std::min(kBlake3BlockLen - c.buf_len, data.size());
        std::memcpy(c.buf.data() + c.buf_len, data.data(), take);
        c.buf_len = static_cast<uint8_t>(c.buf_len + take);
        data = data.subspan(take);
    }
}

Output chunk_output(const ChunkState& c) noexcept {
    Output o{};
    std::memcpy(o.input_cv, c.cv.data(), 32);
    std::memcpy(o.block, c.buf.data(), 64);
    o.counter = c.chunk_counter;
    o.block_len = c.buf_len;
    o.flags = c.flags | start_flag(c) | kChunkEnd;
    return o;
}

void key_words(std::span<const uint8_t, 32> key, uint32_t out[8]) noexcept {
    for (size_t i = 0; i < 8; ++i) out[i] = load_le32(key.data() + 4 * i);
}

}  // namespace

namespace blake3_detail {

void compress(const uint32_t cv[8], const uint8_t block[64], uint8_t block_len, uint64_t counter, uint8_t flags,
              uint32_t out[16]) noexcept {
    uint32_t m[16];
    for (size_t i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
    uint32_t v[16] = {cv[0],
                      cv[1],
                      cv[2],
                      cv[3],
                      cv[4],
                      cv[5],
                      cv[6],
                      cv[7],
                      kIv[0],
                      kIv[1],
                      kIv[2],
                      kIv[3],
                      static_cast<uint32_t>(counter),
                      static_cast<uint32_t>(counter >> 32),
                      block_len,
                      flags};
    for (int r = 0; r < 7; ++r) {
        const uint8_t* s = kSchedule.idx[r];
        g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
        g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
        g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
        g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
        g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
        g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
        g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
        g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i) {
        out[i] = v[i] ^ v[i + 8];
        out[i + 8] = v[i + 8] ^ cv[i];
    }
}

size_t hash_chunks_portable(const uint8_t* input, size_t n_chunks, const uint32_t key[8], uint64_t counter,
                            uint8_t flags, uint32_t (*out)[8]) {
    for (size_t i = 0; i < n_chunks; ++i) {
        uint32_t cv[8];
        std::memcpy(cv, key, 32);
        const uint8_t* chunk = input + i * kBlake3ChunkLen;
        for (size_t b = 0; b < kBlake3ChunkLen / kBlake3BlockLen; ++b) {
            uint8_t bf = flags;
            if (b == 0) bf |= kChunkStart;
            if (b == kBlake3ChunkLen / kBlake3BlockLen - 1) bf |= kChunkEnd;
            uint32_t w[16];
            compress(cv, chunk + b * kBlake3BlockLen, kBlake3BlockLen, counter + i, bf, w);
            std::memcpy(cv, w, 32);
        }
        std::memcpy(out[i], cv, 32);
    }
    return n_chunks;
}

}  // namespace blake3_detail

Blake3Backend blake3_backend() noexcept {
    const int f = g_forced.load(std::memory_order_relaxed);
    return f < 0 ? best() : static_cast<Blake3Backend>(f);
}

bool blake3_backend_supported(Blake3Backend b) noexcept {
    switch (b) {
        case Blake3Backend::portable: return true;
        case Blake3Backend::sse41: return best() != Blake3Backend::portable;
        case Blake3Backend::avx2: return best() == Blake3Backend::avx2;
    }
    return false;
}

bool blake3_force_backend(Blake3Backend b) noexcept {
    if (!blake3_backend_supported(b)) return false;
    g_forced.store(static_cast<int>(b), std::memory_order_relaxed);
    return true;
}

void blake3_reset_backend() noexcept { g_forced.store(-1, std::memory_order_relaxed); }

const char* blake3_backend_name(Blake3Backend b) noexcept {
    switch (b) {
        case Blake3Backend::portable: return "portable";
        case Blake3Backend::sse41: return "sse4.1";
        case Blake3Backend::avx2: return "avx2";
    }
    return "unknown";
}

Blake3Hasher::Blake3Hasher(const uint32_t key[8], uint8_t flags) noexcept
    : chunk_(new_chunk(key, 0, flags)), flags_(flags) {
    std::memcpy(key_.data(), key, 32);
}

Blake3Hasher::Blake3Hasher() noexcept : Blake3Hasher(kIv, 0) {}

Blake3Hasher Blake3Hasher::keyed(std::span<const uint8_t, kBlake3KeyLen> key) noexcept {
    uint32_t words[8];
    key_words(key, words);
    Blake3Hasher h(words, kKeyedHash);
    sodium_memzero(words, sizeof words);
    return h;
}

Blake3Hasher Blake3Hasher::derive_key(std::string_view context) noexcept {
    Blake3Hasher ctx(kIv, kDeriveKeyContext);
    ctx.update(context);
    std::array<uint8_t, 32> context_key = ctx.finalize();
    uint32_t words[8];
    key_words(context_key, words);
    Blake3Hasher h(words, kDeriveKeyMaterial);
    sodium_memzero(words, sizeof words);
    sodium_memzero(context_key.data(), context_key.size());
    return h;
}

Blake3Hasher::~Blake3Hasher() {
    // Keyed and key-derivation hashers hold their key and every state derived from it; a plain hash
    // holds nothing secret and skips the wipe (it would cost as much as hashing a small input).
    if ((flags_ & (kKeyedHash | kDeriveKeyMaterial)) == 0) return;
    sodium_memzero(key_.data(), sizeof key_);
    sodium_memzero(&chunk_, sizeof chunk_);
    sodium_memzero(stack_.data(), sizeof stack_);
}

void Blake3Hasher::push_cv(const uint32_t cv_in[8], uint64_t total_chunks) noexcept {
    // Merge completed subtrees: every trailing zero bit of the chunk count closes one more pair.
    uint32_t cv[8];
    std::memcpy(cv, cv_in, 32);
    while ((total_chunks & 1) == 0) {
        --stack_len_;
        parent_output(stack_[stack_len_].data(), cv, key_.data(), flags_).chaining_value(cv);
        total_chunks >>= 1;
    }
    std::memcpy(stack_[stack_len_].data(), cv, 32);
    ++stack_len_;
}

void Blake3Hasher::close_full_chunk() noexcept {
    if (chunk_.len() != kBlake3ChunkLen) return;
    uint32_t cv[8];
    chunk_output(chunk_).chaining_value(cv);
    const uint64_t total = chunk_.chunk_counter + 1;
    push_cv(cv, total);
    chunk_ = new_chunk(key_.data(), total, flags_);
}

Blake3Hasher& Blake3Hasher::update(std::span<const uint8_t> data) noexcept {
    while (!data.empty()) {
        // A full chunk is closed only once more input shows it is not the last one (the last may be root).
        close_full_chunk();
        // Whole chunks followed by more input are hashed side by side.
        if (chunk_.len() == 0 && data.size() > kBlake3ChunkLen) {
            size_t n = (data.size() - 1) / kBlake3ChunkLen;
            uint64_t counter = chunk_.chunk_counter;
            while (n > 0) {
                // The largest whole subtree that starts here (a power of two that divides the chunk
                // count so far) goes in as one value where its parents can be hashed side by side.
                size_t sub = std::bit_floor(n);
                if (counter != 0) sub = std::min<size_t>(sub, counter & (~counter + 1));
                if (sub >= kSideBySideParentsFrom) {
                    const auto cv = subtree_cv(data.first(sub * kBlake3ChunkLen), counter);
                    push_cv(cv.data(), counter / sub + 1);
                    counter += sub;
                    n -= sub;
                    data = data.subspan(sub * kBlake3ChunkLen);
                    continue;
                }
                const size_t batch = std::min(n, kBatchChunks);
                uint32_t cvs[kBatchChunks][8];
                hash_whole_chunks(data.data(), batch, key_.data(), counter, flags_, cvs);
                for (size_t i = 0; i < batch; ++i) push_cv(cvs[i], counter + i + 1);
                counter += batch;
                n -= batch;
                data = data.subspan(batch * kBlake3ChunkLen);
            }
            chunk_ = new_chunk(key_.data(), counter, flags_);
            continue;
        }
        const size_t take = std::min(kBlake3ChunkLen - chunk_.len(), data.size());
        chunk_update(chunk_, data.first(take));
        data = data.subspan(take);
    }
    return *this;
}

std::array<uint32_t, 8> Blake3Hasher::subtree_cv(std::span<const uint8_t> data, uint64_t first_chunk) const noexcept {
    const size_t n = data.size() / kBlake3ChunkLen;
    if (blake3_backend() == Blake3Backend::avx2 && n >= kSideBySideParentsFrom && (n & (n - 1)) == 0) {
        // Every chunk's value first, then the tree above them a level at a time, eight parents side
        // by side (one parent compression per chunk, one at a time, was about a fifth of a subtree's
        // time); a subtree larger than one piece is joined from its pieces' values.
        const size_t piece = std::min(n, kSideBySidePiece);
        uint32_t small[kSideBySideOnStack][8];
        std::unique_ptr<uint32_t[][8]> large;
        if (piece > kSideBySideOnStack) large.reset(new (std::nothrow) uint32_t[piece][8]);
        uint32_t(*cvs)[8] = piece > kSideBySideOnStack ? large.get() : small;
        if (cvs != nullptr) {
            Blake3Hasher sub(key_.data(), flags_);
            for (size_t done = 0; done < n; done += piece) {
                hash_whole_chunks(data.data() + done * kBlake3ChunkLen, piece, key_.data(), first_chunk + done, flags_,
                                  cvs);
                for (size_t level = piece; level > 1; level /= 2) {
                    const size_t parents = level / 2;
                    for (size_t i = hash_parents_avx2(cvs, parents, key_.data(), flags_, cvs); i < parents; ++i)
                        parent_output(cvs[2 * i], cvs[2 * i + 1], key_.data(), flags_).chaining_value(cvs[i]);
                }
                sub.push_cv(cvs[0], done / piece + 1);
            }
            return sub.stack_[0];
        }
    }
    // The chunks' values merged on a stack of their own, counted from the subtree's first chunk: with
    // a power-of-two chunk count one value is left at the end.
    Blake3Hasher sub(key_.data(), flags_);
    for (size_t done = 0; done < n;) {
        const size_t batch = std::min(n - done, kBatchChunks);
        uint32_t cvs[kBatchChunks][8];
        hash_whole_chunks(data.data() + done * kBlake3ChunkLen, batch, key_.data(), first_chunk + done, flags_, cvs);
        for (size_t i = 0; i < batch; ++i) sub.push_cv(cvs[i], done + i + 1);
        done += batch;
    }
    return sub.stack_[0];
}

Blake3Hasher& Blake3Hasher::push_subtree(const std::array<uint32_t, 8>& cv, uint64_t chunks) noexcept {
    // A full chunk held back by update is closed first: more input (this subtree) follows it.
    close_full_chunk();
    // Counted in subtrees of this size, the merges are those of the chunks they hold: every earlier
    // stack entry covers a whole number of them.
    const uint64_t start = chunk_.chunk_counter;
    push_cv(cv.data(), start / chunks + 1);
    chunk_ = new_chunk(key_.data(), start + chunks, flags_);
    return *this;
}

void Blake3Hasher::finalize(std::span<uint8_t> out, uint64_t seek) const noexcept {
    Output o = chunk_output(chunk_);
    for (size_t i = stack_len_; i-- > 0;) {
        uint32_t cv[8];
        o.chaining_value(cv);
        o = parent_output(stack_[i].data(), cv, key_.data(), flags_);
    }
    o.root_bytes(out, seek);
}

std::array<uint8_t, kBlake3OutLen> Blake3Hasher::finalize() const noexcept {
    std::array<uint8_t, kBlake3OutLen> out{};
    finalize(out);
    return out;
}

std::array<uint8_t, 32> blake3_hash(std::span<const uint8_t> data) noexcept {
    return Blake3Hasher().update(data).finalize();
}

std::array<uint8_t, 32> blake3_keyed_hash(std::span<const uint8_t, 32> key, std::span<const uint8_t> data) noexcept {
    return Blake3Hasher::keyed(key).update(data).finalize();
}

std::array<uint8_t, 32> blake3_derive_key(std::string_view context, std::span<const uint8_t> material) noexcept {
    return Blake3Hasher::derive_key(context).update(material).finalize();
}

}  // namespace qel::crypto
