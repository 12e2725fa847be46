// The process's pool of kept large blocks (RPC messages and blob answers share it): when a block
// comes back and serves its class again, the capacities, the bounds, and the huge-page alignment of
// the large classes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/bytes.hpp"
#include "zere/wire/large_blocks.hpp"

namespace qel::zere {
namespace {

// When a block comes back and what is kept.
TEST(LargeBlocks, ABlockComesBackOnceItsLastViewIsGoneAndServesItsClassAgain) {
    LargeBlocks pool;
    auto block = pool.take(100 << 10);
    uint8_t* const first = block.get();
    Bytes view = Bytes::share(block, first + 16, 1000);
    block.reset();
    EXPECT_EQ(pool.free_blocks(), 0u);  // a view still holds it
    view = Bytes();
    EXPECT_EQ(pool.free_blocks(), 1u);
    EXPECT_EQ(pool.free_bytes(), size_t{112} << 10);  // (64, 128] KiB is cut in steps of 16 KiB

    // Another request of the same class (up to 112 KiB) gets the same block; a larger one does not.
    auto again = pool.take(112 << 10);
    EXPECT_EQ(again.get(), first);
    EXPECT_EQ(pool.reused(), 1u);
    auto larger = pool.take((112 << 10) + 1);
    EXPECT_NE(larger.get(), first);
    EXPECT_EQ(pool.reused(), 1u);

    // Small requests are not pooled.
    pool.take(LargeBlocks::kPooledFrom - 1).reset();
    again.reset();
    larger.reset();
    EXPECT_EQ(pool.free_blocks(), 2u);
}

TEST(LargeBlocks, CapacitiesAreAtMostAQuarterAboveTheRequest) {
    for (size_t size : {LargeBlocks::kPooledFrom, LargeBlocks::kPooledFrom + 1, size_t{16384 + 120}, size_t{40000},
                        size_t{64} << 10, (size_t{64} << 10) + 1, size_t{100000}, (size_t{1} << 20) + 60,
                        (size_t{1} << 20) + (size_t{1} << 18) + 1, size_t{1} << LargeBlocks::kMaxShift}) {
        const size_t cap = LargeBlocks::capacity_of(size);
        EXPECT_GE(cap, size) << size;
        EXPECT_LE(cap, size + size / 4) << size;
    }
    EXPECT_EQ(LargeBlocks::capacity_of((size_t{1} << 20) + 60), (size_t{1} << 20) + (size_t{1} << 18));
    EXPECT_EQ(LargeBlocks::capacity_of(16384 + 120), size_t{20} << 10);  // a 16 KiB call's message
}

// The blocks of 16-64 KiB messages: many in flight at once, each back within a call. A block still
// viewed is never handed out again; once its last view goes it serves the next message of its class;
// what is kept stays within the small classes' own bounds.
TEST(LargeBlocks, SmallMessageBlocksAreReusedOnlyOnceReleasedAndStayBounded) {
    LargeBlocks pool;
    const size_t message = 16384 + 120;
    std::vector<std::shared_ptr<uint8_t[]>> held;
    std::vector<Bytes> views;
    for (int i = 0; i < 64; ++i) {
        held.push_back(pool.take(message));
        std::memset(held.back().get(), i, message);
        views.push_back(Bytes::share(held.back(), held.back().get() + 8, 100));
    }
    held.clear();
    // Every block is still viewed: none is free, and new takes get fresh storage that leaves the views
    // intact.
    EXPECT_EQ(pool.free_blocks(), 0u);
    for (int i = 0; i < 64; ++i) {
        auto other = pool.take(message);
        std::memset(other.get(), 0xee, message);
        held.push_back(std::move(other));
    }
    for (int i = 0; i < 64; ++i)
        for (uint8_t b : views[i].span()) ASSERT_EQ(b, static_cast<uint8_t>(i)) << i;
    held.clear();
    EXPECT_EQ(pool.free_blocks(), 64u);
    const uint8_t* const viewed = views[0].data() - 8;
    views.erase(views.begin() + 1, views.end());
    views.clear();
    EXPECT_EQ(pool.free_blocks(), 128u);  // more than kKeptPerClass: dozens of callers' messages
    EXPECT_EQ(pool.free_bytes(), 128 * LargeBlocks::capacity_of(message));

    // Released blocks serve their class again (the last released first), counted as reused.
    const uint64_t reused = pool.reused();
    auto again = pool.take(message - 100);
    EXPECT_EQ(again.get(), viewed);
    EXPECT_EQ(pool.reused(), reused + 1);
    again.reset();

    // The bounds: a class keeps kKeptPerSmallClass blocks, and all small classes kKeptSmallBytes.
    for (size_t i = 0; i < LargeBlocks::kKeptPerSmallClass + 40; ++i) held.push_back(pool.take(message));
    held.clear();
    EXPECT_EQ(pool.free_blocks(), LargeBlocks::kKeptPerSmallClass);
    const size_t near_large = size_t{48} << 10;
    for (size_t i = 0; i < LargeBlocks::kKeptPerSmallClass; ++i) held.push_back(pool.take(near_large));
    held.clear();
    EXPECT_LE(pool.free_bytes(), LargeBlocks::kKeptSmallBytes);
    EXPECT_GT(pool.free_bytes() + LargeBlocks::capacity_of(near_large), LargeBlocks::kKeptSmallBytes);
    // Large blocks keep their own room beside them.
    pool.take(LargeBlocks::kLargeFrom).reset();
    EXPECT_GT(pool.free_bytes(), LargeBlocks::kKeptSmallBytes);
}

TEST(LargeBlocks, KeepsNoMoreThanItsBoundsAndOutlivesNothing) {
    auto pool = std::make_unique<LargeBlocks>();
    std::vector<std::shared_ptr<uint8_t[]>> held;
    for (size_t i = 0; i < LargeBlocks::kKeptPerClass + 3; ++i) held.push_back(pool->take(LargeBlocks::kLargeFrom));
    held.clear();
    EXPECT_EQ(pool->free_blocks(), LargeBlocks::kKeptPerClass);

    // The byte bound: a free block of the largest class does not fit beside the small ones and is freed.
    for (int i = 0; i < 3; ++i) held.push_back(pool->take(size_t{1} << LargeBlocks::kMaxShift));
    held.clear();
    EXPECT_LE(pool->free_bytes(), LargeBlocks::kKeptBytes);
    EXPECT_EQ(pool->free_blocks(), LargeBlocks::kKeptPerClass);

    // A block above the largest kept size is freed even into an empty pool.
    pool->release_free();
    pool->take(LargeBlocks::kKeptLargest + 1).reset();
    EXPECT_EQ(pool->free_blocks(), 0u);
    pool->take(LargeBlocks::kKeptLargest).reset();
    EXPECT_EQ(pool->free_blocks(), 1u);

    // Requests beyond the largest class are allocated alone; a block dropped after the pool object is
    // freed with the pool's state.
    auto huge = pool->take((size_t{1} << LargeBlocks::kMaxShift) + 1);
    auto late = pool->take(1 << 20);
    late[0] = 1;
    pool.reset();
    late.reset();
    huge.reset();
}

// A large block for huge pages is aligned for them and says whether it was used before; a reused one keeps
// what the last user wrote mapped, and every free block goes on release.
TEST(LargeBlocks, LargeBlocksAreAlignedAndReportReuse) {
    LargeBlocks pool;
    auto first = pool.take_block(size_t{3} << 20, true);
    EXPECT_FALSE(first.reused);
    EXPECT_GE(first.capacity, size_t{3} << 20);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first.data.get()) % LargeBlocks::kHugeAlign, 0u);
    LargeBlocks::prefault(first.data.get() + 100, first.capacity - 100);
    std::memset(first.data.get(), 0x5a, first.capacity);
    uint8_t* const at = first.data.get();
    first.data.reset();
    // A plain request of the class does not take the huge-page block.
    pool.take_block(size_t{3} << 20).data.reset();
    EXPECT_EQ(pool.free_blocks(), 2u);
    auto again = pool.take_block((size_t{3} << 20) - 5, true);
    EXPECT_TRUE(again.reused);
    EXPECT_EQ(again.data.get(), at);
    again.data.reset();
    EXPECT_EQ(pool.free_blocks(), 2u);
    pool.release_free();
    EXPECT_EQ(pool.free_blocks(), 0u);
    EXPECT_EQ(pool.free_bytes(), 0u);
    // An unpooled request is exactly its size and never reused.
    auto small = pool.take_block(1000);
    EXPECT_EQ(small.capacity, 1000u);
    EXPECT_FALSE(small.reused);
}

// A huge-page block above the largest kept size (a large blob's region) is kept while the pool's
// bytes allow it and serves the next region of its class; a smaller block that comes back to a full
// pool takes its room.
TEST(LargeBlocks, ALargeRegionIsKeptUntilSmallerBlocksNeedItsRoom) {
    LargeBlocks pool;
    const size_t region = size_t{1} << LargeBlocks::kMaxShift;
    auto first = pool.take_block(region, true);
    uint8_t* const at = first.data.get();
    first.data.reset();
    EXPECT_EQ(pool.free_blocks(), 1u);
    EXPECT_EQ(pool.free_bytes(), region);
    auto again = pool.take_block(region, true);
    EXPECT_TRUE(again.reused);
    EXPECT_EQ(again.data.get(), at);
    again.data.reset();

    // A plain block of the same size is never kept.
    pool.take_block(region).data.reset();
    EXPECT_EQ(pool.free_blocks(), 1u);

    // A message's block coming back finds the pool full: the region goes, the message stays.
    auto message = pool.take(size_t{1} << 20);
    message.reset();
    EXPECT_EQ(pool.free_blocks(), 1u);
    EXPECT_EQ(pool.free_bytes(), size_t{1} << 20);
    // And a region no longer fits beside it.
    pool.take_block(region, true).data.reset();
    EXPECT_EQ(pool.free_bytes(), size_t{1} << 20);
}

}  // namespace
}  // namespace qel::zere
