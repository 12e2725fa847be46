#pragma once
// Storage for large RPC messages (a frame cut into its pieces, or put together from them), kept for
// reuse once the last view of it is dropped.
//
// A message of a megabyte is put together in fresh storage on every call otherwise: the allocator
// hands such blocks back to the operating system when they are freed (or trims them off its heap),
// and the next message of the same size then takes a page fault for every 4 KiB it writes - about a
// fifth of the CPU of a 1 MiB echo, all of it on the path of the call. Blocks kept here are never
// given back, so their pages stay mapped.
//
// Rules:
//   - sizes under kPooledFrom are allocated as before and freed with their last view;
//   - a block's capacity is the request rounded up to a quarter step between powers of two (at most
//     a quarter more than the request, so storage a peer's message takes stays within 1.25 times what
//     the reassembly's caps count); a request takes a free block of its class, else a new one;
//   - a block whose last view is dropped goes back to its class unless the class holds kKeptPerClass
//     blocks or the pool holds kKeptBytes bytes of free blocks, in which case it is freed;
//   - the contents of a taken block are unspecified (the caller writes every byte it hands on);
//   - a forked child never uses the pool (a lock held at the fork would never be released there).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qel::zere::rpc {

class LargeBuffers {
public:
    static constexpr size_t kPooledFrom = size_t{64} << 10;
    static constexpr size_t kKeptPerClass = 16;
    static constexpr size_t kKeptBytes = size_t{32} << 20;
    // Requests from kPooledFrom (2^16) up to 2^kMaxShift bytes are pooled; larger ones are allocated
    // as small ones are.
    static constexpr size_t kMaxShift = 26;
    // The capacity a request of `size` pooled bytes gets.
    static size_t capacity_of(size_t size) noexcept;

    // The node's pool, shared by every node of the process (never destroyed: views may outlive statics).
    static LargeBuffers& shared();

    LargeBuffers();
    ~LargeBuffers();
    LargeBuffers(const LargeBuffers&) = delete;
    LargeBuffers& operator=(const LargeBuffers&) = delete;

    // At least `size` writable bytes; the block returns to the pool when the last copy of the pointer
    // (and of every view made from it) is dropped.
    std::shared_ptr<uint8_t[]> take(size_t size);

    // Free blocks held, and their bytes (observability/tests).
    size_t free_blocks() const;
    size_t free_bytes() const;
    // Blocks taken from the pool rather than newly allocated.
    uint64_t reused() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace qel::zere::rpc
