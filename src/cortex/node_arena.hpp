#pragma once
// NodeArena and NodeAllocator: the node storage of a model state's hash map. The fold inserts one
// node per new key; a general-purpose allocation for each of them was the largest single cost of a
// fold. Nodes are cut from chunks the arena owns (growing from 4 KiB to 256 KiB), a removed node goes
// to a free list of its size and is reused by the next insert, and the chunks go when the last map
// (and allocator copy) using the arena does. Arrays (the map's buckets) come from the general
// allocator as before.
//
// One arena serves one map, which the state lock serialises: an arena is not safe for concurrent
// use. A copied map gets an arena of its own; a moved map takes the arena along.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace qel::cortex {

class NodeArena {
public:
    // Nodes up to this size (in bytes, after rounding up to kGrain) come from the arena.
    static constexpr std::size_t kGrain = 16;
    static constexpr std::size_t kMaxNode = 256;

    NodeArena() = default;
    NodeArena(const NodeArena&) = delete;
    NodeArena& operator=(const NodeArena&) = delete;

    static constexpr bool serves(std::size_t size, std::size_t align) noexcept {
        return size <= kMaxNode && align <= kGrain;
    }

    void* allocate(std::size_t size) {
        const std::size_t slot = slot_of(size);
        if (void* p = free_[slot]) {
            free_[slot] = *static_cast<void**>(p);
            return p;
        }
        const std::size_t bytes = (slot + 1) * kGrain;
        if (static_cast<std::size_t>(end_ - next_) < bytes) grow();
        void* p = next_;
        next_ += bytes;
        return p;
    }

    void deallocate(void* p, std::size_t size) noexcept {
        const std::size_t slot = slot_of(size);
        *static_cast<void**>(p) = free_[slot];
        free_[slot] = p;
    }

private:
    static constexpr std::size_t kFirstChunk = 4096;
    static constexpr std::size_t kLargestChunk = std::size_t{64} * 1024;

    static constexpr std::size_t slot_of(std::size_t size) noexcept {
        return (std::max(size, sizeof(void*)) + kGrain - 1) / kGrain - 1;
    }

    void grow() {
        const std::size_t bytes = chunks_.empty() ? kFirstChunk : std::min(kLargestChunk, 2 * chunk_bytes_);
        auto chunk = std::make_unique_for_overwrite<Chunk[]>(bytes / sizeof(Chunk));
        next_ = reinterpret_cast<std::byte*>(chunk.get());
        end_ = next_ + bytes;
        chunk_bytes_ = bytes;
        chunks_.push_back(std::move(chunk));
    }

    struct alignas(kGrain) Chunk {
        std::byte bytes[kGrain];
    };
    std::vector<std::unique_ptr<Chunk[]>> chunks_;
    std::size_t chunk_bytes_ = 0;
    std::byte* next_ = nullptr;
    std::byte* end_ = nullptr;
    std::array<void*, kMaxNode / kGrain> free_{};
};

template <class T>
class NodeAllocator {
public:
    using value_type = T;
    // A copy-assigned map keeps its own arena (its nodes are copied into it); a move-assigned or
    // swapped one takes the other's along with its nodes.
    using propagate_on_container_copy_assignment = std::false_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using is_always_equal = std::false_type;

    NodeAllocator() : arena_(std::make_shared<NodeArena>()) {}
    template <class U>
    NodeAllocator(const NodeAllocator<U>& other) noexcept : arena_(other.arena_) {}
    // A moved-from allocator keeps the arena too, so the moved-from map stays usable.
    NodeAllocator(const NodeAllocator&) noexcept = default;
    // NOLINTNEXTLINE(performance-move-constructor-init): copied on purpose, the moved-from one keeps the arena.
    NodeAllocator(NodeAllocator&& other) noexcept : arena_(other.arena_) {}
    NodeAllocator& operator=(const NodeAllocator&) noexcept = default;
    NodeAllocator& operator=(NodeAllocator&& other) noexcept {
        arena_ = other.arena_;
        return *this;
    }

    // NOLINTBEGIN(bugprone-sizeof-expression): T is the node type, a pointer only where a map holds pointers.
    T* allocate(std::size_t n) {
        if (n == 1 && NodeArena::serves(sizeof(T), alignof(T))) return static_cast<T*>(arena_->allocate(sizeof(T)));
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n == 1 && NodeArena::serves(sizeof(T), alignof(T))) {
            arena_->deallocate(p, sizeof(T));
            return;
        }
        std::allocator<T>().deallocate(p, n);
    }
    // NOLINTEND(bugprone-sizeof-expression)

    NodeAllocator select_on_container_copy_construction() const { return NodeAllocator(); }

    friend bool operator==(const NodeAllocator& a, const NodeAllocator& b) noexcept { return a.arena_ == b.arena_; }

private:
    template <class U>
    friend class NodeAllocator;
    std::shared_ptr<NodeArena> arena_;
};

}  // namespace qel::cortex
