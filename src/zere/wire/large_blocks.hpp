#pragma once
// The process's one pool of large blocks kept for reuse: the storage of large RPC messages (a frame
// cut into its pieces, or put together from them) and the regions blob answers are written into.
//
// A block of a megabyte taken fresh on every call costs a page fault per 4 KiB it writes: the
// allocator hands such blocks back to the operating system when they are freed (or trims them off its
// heap). Blocks kept here are never given back, so their pages stay mapped, and a freed RPC message
// serves the next blob answer of its size as well as the next message.
//
// Rules:
//   - sizes under kPooledFrom or above 2^kMaxShift are allocated plainly and freed with their last view;
//   - blocks under kLargeFrom (the messages of 16-64 KiB calls, many of them in flight at once and
//     each freed within a call) are kept up to kKeptPerSmallClass per class and kKeptSmallBytes in all,
//     since callers in their dozens return and take them faster than sixteen a class would cover;
//     larger blocks up to kKeptPerClass per class;
//   - a block's capacity is the request rounded up to a quarter step between powers of two (at most a
//     quarter more than the request, so storage a peer's message takes stays within 1.25 times what
//     the reassembly's caps count); a request takes a free block of its class, else a new one;
//   - a user that commits a block's pages ahead of its writes (`prefault`, a blob answer's region)
//     asks for huge pages: such blocks of kHugeFrom and more are aligned to kHugeAlign and advised
//     for huge pages, and are kept apart from plain ones (a plain user writing into a huge-page
//     block as it goes pays for every 2 MiB page it touches first: 1 MiB calls one after another
//     took twice as long);
//   - a block whose last view is dropped goes back to its class unless it is larger than
//     kKeptLargest, the class holds its count of blocks or the pool holds kKeptBytes bytes of free
//     blocks (small ones: kKeptSmallBytes), in which case it is freed;
//   - a huge-page block larger than kKeptLargest (the region of a large blob, read again and again
//     by a process that fetches such blobs) is kept too while the pool's bytes allow it, since a
//     fresh one costs the kernel's zeroing of every page and the release its unmapping; it never
//     crowds out the others: a block up to kKeptLargest that comes back to a full pool first lets
//     go of the free blocks above that size;
//   - the contents of a taken block are unspecified (the caller writes every byte it hands on);
//   - a forked child never uses the pool (a lock held at the fork would never be released there).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace qel::zere {

class LargeBlocks {
public:
    static constexpr size_t kPooledFrom = size_t{16} << 10;
    static constexpr size_t kLargeFrom = size_t{64} << 10;
    static constexpr size_t kKeptPerClass = 16;
    static constexpr size_t kKeptPerSmallClass = 256;
    static constexpr size_t kKeptSmallBytes = size_t{8} << 20;
    static constexpr size_t kKeptBytes = size_t{64} << 20;
    // Larger plain blocks are never kept, and larger huge-page blocks only until a smaller block needs
    // their room: one would hold the room of many smaller ones that come back more often (the chunk
    // regions of a fetch, the messages of a stream of calls).
    static constexpr size_t kKeptLargest = kKeptBytes / 4;
    // Requests from kPooledFrom (2^16) up to 2^kMaxShift bytes are pooled.
    static constexpr size_t kMaxShift = 26;
    static constexpr size_t kHugeFrom = size_t{1} << 20;
    static constexpr size_t kHugeAlign = size_t{2} << 20;
    // The capacity a request of `size` pooled bytes gets.
    static size_t capacity_of(size_t size) noexcept;

    // One taken block: its storage, the bytes it holds, and whether it came from the pool (its pages
    // were written by a user before, so they are mapped).
    struct Block {
        std::shared_ptr<uint8_t[]> data;
        size_t capacity = 0;
        bool reused = false;
    };

    // The process's pool (never destroyed: views may outlive statics).
    static LargeBlocks& shared();

    LargeBlocks();
    ~LargeBlocks();
    LargeBlocks(const LargeBlocks&) = delete;
    LargeBlocks& operator=(const LargeBlocks&) = delete;

    // At least `size` writable bytes; the block returns to the pool when the last copy of the pointer
    // (and of every view made from it) is dropped.
    std::shared_ptr<uint8_t[]> take(size_t size) { return take_block(size).data; }
    // `huge`: a block for huge pages (see the rules above).
    Block take_block(size_t size, bool huge = false);

    // Commits the pages of [p, p + len) in one call where the kernel can (nothing otherwise: the
    // writes then fault them in one by one).
    static void prefault(uint8_t* p, size_t len) noexcept;

    // Free blocks held, and their bytes (observability/tests); frees every one of them.
    size_t free_blocks() const;
    size_t free_bytes() const;
    void release_free();
    // Blocks taken from the pool rather than newly allocated.
    uint64_t reused() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace qel::zere
