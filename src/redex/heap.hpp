#pragma once
// HeapSegment: the payload bytes of a RedEX file's retained non-inline entries, back to back in
// sequence order, starting at `base` (the dat offset of its first byte).
//
// The bytes live in chunks. A payload never straddles two chunks, so every read is one slice of one
// chunk, shared with the reader without a copy. Appends only ever write past the used end of the
// last (open) chunk, bytes no reader's slice covers, so an append while readers hold slices copies
// nothing; a payload that does not fit in the open chunk's room starts a new chunk. A trim drops
// whole chunks and copies at most the part of one chunk it keeps, so memory below the trim point is
// released even if readers still hold slices of it (they keep their own reference).
//
// A persistent file's heap is a view of its `dat` file instead (map_file): chunks are read-only
// shared mappings of the file, so an append copies nothing (its bytes went to the page cache with
// the write that put them in `dat`) and slices share the mapping. A mapping that cannot be made
// (address space exhausted) falls back to copying the appended bytes into a chunk of its own.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "platform/fd.hpp"

namespace qel::redex {

// The heap never holds more than 3 GiB.
inline constexpr uint64_t kHeapMax = 0xC0000000ull;
// A file view maps at least this much at a time, so a growing file makes one mmap() per window
// rather than one per append. Address space only: pages come from the page cache as they are read.
inline constexpr uint64_t kMapWindow = 64ull << 20;

class HeapSegment {
public:
    // An empty heap at `base` whose first chunk reserves `reserve` bytes (0 reserves nothing).
    explicit HeapSegment(uint64_t base = 0, uint64_t reserve = 0);
    // A heap holding `bytes` (moved in, not copied) at base 0, as recovery reads `dat` back.
    static HeapSegment from_bytes(std::vector<uint8_t>&& bytes);
    // A heap at `base` that already counts `filled` bytes whose storage is a hole: entries in it
    // never materialise. Lets tests put a file at the 3 GiB and u32 edges without allocating them.
    static HeapSegment with_hole_for_test(uint64_t base, uint64_t filled);
    // A heap at base 0 over the first `len` bytes of the file open on `fd` (a descriptor of its own
    // that the heap keeps, open for reading), or nothing when the file cannot be mapped. Appends to
    // such a heap must first have written their bytes at the file's offset end().
    // `window` is how much of the file one mapping covers beyond what it needs (tests use a page).
    static std::optional<HeapSegment> map_file(platform::UniqueFd fd, uint64_t len, uint64_t window = kMapWindow);
    // A file view whose first `bytes.size()` bytes, the file's from offset 0, are already held (a
    // small file read whole): they stay as they are, and the file is mapped from their end on, by the
    // first append. Without a descriptor it is a heap of copies, as from_bytes.
    static HeapSegment file_view_over(platform::UniqueFd fd, std::vector<uint8_t>&& bytes,
                                      uint64_t window = kMapWindow);

    // Whether appends map the file rather than copy.
    bool is_file_view() const noexcept { return fd_.valid(); }
    // After the file's bytes moved to a new file holding exactly this heap's bytes from offset 0
    // (compaction's next generation, with the heap already trimmed and at base 0): the heap maps the
    // new file instead. When that fails it keeps what it holds and copies from now on.
    void rebind_file(platform::UniqueFd fd);

    uint64_t base() const noexcept { return base_; }
    uint64_t len() const noexcept { return len_; }
    uint64_t end() const noexcept { return base_ + len_; }
    // Room before the 3 GiB ceiling (0 when already past it).
    uint64_t room() const noexcept { return len_ >= kHeapMax ? 0 : kHeapMax - len_; }

    // Appends `bytes` at end(); the caller has checked the ceiling. A file view copies nothing
    // unless its mapping fails.
    void append(std::span<const uint8_t> bytes);

    // The payload at dat offset [offset, offset + len), or nothing when that range is not held
    // whole (below base, past the end, inside a hole, or straddling chunks).
    std::optional<Bytes> slice(uint64_t offset, uint64_t len) const;

    // Drops the bytes below dat offset `offset` (nothing when offset <= base); base grows by the
    // number dropped.
    void trim_before(uint64_t offset);
    // Moves the whole heap to another base without touching its bytes (compaction rebases offsets).
    void set_base(uint64_t base) noexcept { base_ = base; }

    // Flips the bits of the byte at dat offset `offset` (tests: a payload that no longer matches
    // its checksum). False when the byte is not held in a chunk of its own (a hole, a file view).
    bool flip_byte_for_test(uint64_t offset);

    // Chunks allocated so far (tests: an append beside a live reader adds no copy of old chunks).
    std::size_t chunk_count() const noexcept { return chunks_.size(); }
    // Bytes of memory the heap's own chunks hold, used or not (mapped views and holes not counted).
    uint64_t allocated_bytes() const noexcept {
        uint64_t n = 0;
        for (const Chunk& c : chunks_)
            if (c.storage && !c.mapped) n += c.capacity;
        return n;
    }

private:
    struct Chunk {
        uint64_t start = 0;  // heap-relative position of its first byte
        uint64_t used = 0;
        uint64_t capacity = 0;
        std::shared_ptr<uint8_t[]> storage;  // null: a hole
        bool mapped = false;                 // read-only view of the file
    };

    Chunk& open_chunk_for(uint64_t need);
    // The mapped chunk that can take `need` bytes at end(), mapping a new window of the file when
    // the last one ends too soon; null when the mapping fails.
    Chunk* mapped_chunk_for(uint64_t need);
    std::size_t chunk_index(uint64_t rel) const;

    uint64_t base_ = 0;
    uint64_t len_ = 0;
    uint64_t first_reserve_ = 0;
    std::vector<Chunk> chunks_;
    platform::UniqueFd fd_;  // file views only
    uint64_t window_ = kMapWindow;
};

}  // namespace qel::redex
