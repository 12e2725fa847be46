#include "redex/heap.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/invariant.hpp"

namespace qel::redex {

namespace {

// A new chunk holds at least this much, so small payloads share chunks.
constexpr uint64_t kChunkBytes = 4ull << 20;

std::shared_ptr<uint8_t[]> allocate(uint64_t n) {
    // Uninitialised: the bytes are written before any slice covers them.
    return std::shared_ptr<uint8_t[]>(new uint8_t[static_cast<std::size_t>(n)]);
}

struct Mapping {
    void* addr = nullptr;
    std::size_t len = 0;
    ~Mapping() {
        if (addr != nullptr) ::munmap(addr, len);
    }
};

uint64_t page_size() {
    static const uint64_t p = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    return p;
}

// A read-only shared mapping of [file_off, file_off + len) of `fd`; `file_off` need not be page
// aligned. The pointer is to the byte at `file_off`; null when the mapping fails. Pages past the end
// of the file are never touched: a chunk only covers bytes already written.
std::shared_ptr<uint8_t[]> map_window(int fd, uint64_t file_off, uint64_t len) {
    const uint64_t start = file_off - file_off % page_size();
    const uint64_t span = file_off - start + len;
    const uint64_t map_len = (span + page_size() - 1) / page_size() * page_size();
    if (map_len > SIZE_MAX) return nullptr;
    void* p = ::mmap(nullptr, static_cast<std::size_t>(map_len), PROT_READ, MAP_SHARED, fd, static_cast<off_t>(start));
    if (p == MAP_FAILED) return nullptr;
    auto m = std::make_shared<Mapping>();
    m->addr = p;
    m->len = static_cast<std::size_t>(map_len);
    return std::shared_ptr<uint8_t[]>(m, static_cast<uint8_t*>(p) + (file_off - start));
}

}  // namespace

HeapSegment::HeapSegment(uint64_t base, uint64_t reserve) : base_(base), first_reserve_(reserve) {}

HeapSegment HeapSegment::from_bytes(std::vector<uint8_t>&& bytes) {
    HeapSegment h(0, 0);
    if (!bytes.empty()) {
        const uint64_t n = bytes.size();
        auto holder = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
        std::shared_ptr<uint8_t[]> storage(holder, holder->data());
        h.chunks_.push_back(Chunk{0, n, n, std::move(storage)});
        h.len_ = n;
    }
    return h;
}

std::optional<HeapSegment> HeapSegment::map_file(platform::UniqueFd fd, uint64_t len, uint64_t window) {
    if (!fd) return std::nullopt;
    HeapSegment h(0, 0);
    h.window_ = std::max<uint64_t>(window, 1);
    if (len > 0) {
        const uint64_t cap = len + h.window_;
        auto storage = map_window(fd.get(), 0, cap);
        if (!storage) return std::nullopt;
        h.chunks_.push_back(Chunk{0, len, cap, std::move(storage), true});
        h.len_ = len;
    }
    h.fd_ = std::move(fd);
    return h;
}

HeapSegment HeapSegment::file_view_over(platform::UniqueFd fd, std::vector<uint8_t>&& bytes, uint64_t window) {
    HeapSegment h = from_bytes(std::move(bytes));
    h.window_ = std::max<uint64_t>(window, 1);
    h.fd_ = std::move(fd);
    return h;
}

void HeapSegment::rebind_file(platform::UniqueFd fd) {
    fd_.reset();
    if (!fd) return;
    if (len_ > 0) {
        const uint64_t cap = len_ + window_;
        auto storage = map_window(fd.get(), base_, cap);
        if (!storage) return;  // keep the chunks (they hold the right bytes) and copy from now on
        chunks_.clear();
        chunks_.push_back(Chunk{0, len_, cap, std::move(storage), true});
    } else {
        chunks_.clear();
    }
    fd_ = std::move(fd);
}

HeapSegment::Chunk* HeapSegment::mapped_chunk_for(uint64_t need) {
    if (!chunks_.empty()) {
        Chunk& last = chunks_.back();
        if (last.mapped && last.start + last.used == len_ && last.capacity - last.used >= need) return &last;
    }
    const uint64_t cap = std::max(need, window_);
    auto storage = map_window(fd_.get(), base_ + len_, cap);
    if (!storage) return nullptr;
    chunks_.push_back(Chunk{len_, 0, cap, std::move(storage), true});
    return &chunks_.back();
}

HeapSegment HeapSegment::with_hole_for_test(uint64_t base, uint64_t filled) {
    HeapSegment h(base, 0);
    if (filled > 0) {
        h.chunks_.push_back(Chunk{0, filled, filled, nullptr});
        h.len_ = filled;
    }
    return h;
}

HeapSegment::Chunk& HeapSegment::open_chunk_for(uint64_t need) {
    if (!chunks_.empty()) {
        Chunk& last = chunks_.back();
        if (last.storage && !last.mapped && last.capacity - last.used >= need) return last;
    }
    // The first chunk is the reserve, or, with none, just the first payload: a file that holds one
    // payload (a blob chunk's) allocates and faults in only that, not a chunk of kChunkBytes.
    uint64_t cap = std::max(need, kChunkBytes);
    if (chunks_.empty()) cap = std::max(need, first_reserve_);
    chunks_.push_back(Chunk{len_, 0, cap, allocate(cap)});
    return chunks_.back();
}

void HeapSegment::append(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    if (fd_) {
        if (Chunk* m = mapped_chunk_for(bytes.size())) {
            m->used += bytes.size();
            len_ += bytes.size();
            return;
        }
        fd_.reset();  // no more address space for this file: copy from here on
    }
    Chunk& c = open_chunk_for(bytes.size());
    if (c.start + c.used != len_) QEL_BUG("redex heap: open chunk out of step with the heap length");
    std::memcpy(c.storage.get() + c.used, bytes.data(), bytes.size());
    c.used += bytes.size();
    len_ += bytes.size();
}

std::size_t HeapSegment::chunk_index(uint64_t rel) const {
    auto it =
        std::upper_bound(chunks_.begin(), chunks_.end(), rel, [](uint64_t r, const Chunk& c) { return r < c.start; });
    return static_cast<std::size_t>(it - chunks_.begin()) - 1;
}

std::optional<Bytes> HeapSegment::slice(uint64_t offset, uint64_t len) const {
    if (offset < base_) return std::nullopt;
    const uint64_t rel = offset - base_;
    if (rel > len_ || len > len_ - rel) return std::nullopt;
    if (len == 0) return Bytes{};
    const std::size_t i = chunk_index(rel);
    const Chunk& c = chunks_[i];
    if (!c.storage || rel + len > c.start + c.used) return std::nullopt;
    return Bytes::share(std::shared_ptr<const void>(c.storage), c.storage.get() + (rel - c.start),
                        static_cast<std::size_t>(len));
}

bool HeapSegment::flip_byte_for_test(uint64_t offset) {
    if (offset < base_ || offset - base_ >= len_) return false;
    const uint64_t rel = offset - base_;
    Chunk& c = chunks_[chunk_index(rel)];
    if (!c.storage || c.mapped || rel >= c.start + c.used) return false;
    c.storage[static_cast<std::ptrdiff_t>(rel - c.start)] ^= 0xFF;
    return true;
}

void HeapSegment::trim_before(uint64_t offset) {
    if (offset <= base_) return;
    const uint64_t d = std::min(offset - base_, len_);
    if (d == 0) return;
    std::vector<Chunk> kept;
    for (Chunk& c : chunks_) {
        const uint64_t c_end = c.start + c.used;
        if (c_end <= d) continue;  // wholly dropped
        if (c.start >= d) {
            c.start -= d;
            kept.push_back(std::move(c));
            continue;
        }
        const uint64_t skip = d - c.start;
        const uint64_t keep = c.used - skip;
        if (c.mapped) {
            // A view of the file: the dropped part is the page cache's, nothing to release.
            kept.push_back(
                Chunk{0, keep, c.capacity - skip, std::shared_ptr<uint8_t[]>(c.storage, c.storage.get() + skip), true});
            continue;
        }
        // Straddles the cut: copy the kept part so the dropped part's memory is released.
        Chunk n{0, keep, keep, nullptr};
        if (c.storage) {
            n.capacity = std::max(keep, std::min(c.capacity - skip, kChunkBytes));
            n.storage = allocate(n.capacity);
            std::memcpy(n.storage.get(), c.storage.get() + skip, keep);
        }
        kept.push_back(std::move(n));
    }
    chunks_ = std::move(kept);
    base_ += d;
    len_ -= d;
}

}  // namespace qel::redex
