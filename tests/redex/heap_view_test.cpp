// A persistent file's heap is a read-only view of its `dat`: appends copy nothing into memory of the
// heap's own, slices share the mapping and outlive compaction, and batches write their payloads to
// `dat` straight from the caller's buffers.

#include <fcntl.h>

#include "file_support.hpp"
#include "redex/heap.hpp"

namespace qel::redex {
namespace {

using namespace test;

std::vector<uint8_t> pattern(std::size_t len, uint8_t seed) {
    std::vector<uint8_t> v(len);
    for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 9));
    return v;
}

std::vector<uint8_t> bytes(const Bytes& b) { return {b.span().begin(), b.span().end()}; }

// A file written as the heap grows: every append goes to the file first, as a persistent file does.
class HeapView : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.path() / "dat";
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override { ::close(fd_); }

    platform::UniqueFd dup() const { return platform::UniqueFd(::fcntl(fd_, F_DUPFD_CLOEXEC, 0)); }
    void write_then_append(HeapSegment& h, const std::vector<uint8_t>& p) {
        ASSERT_EQ(::write(fd_, p.data(), p.size()), static_cast<ssize_t>(p.size()));
        h.append(p);
    }

    ScratchDir dir_;
    fs::path path_;
    int fd_ = -1;
};

TEST_F(HeapView, AppendsAcrossWindowsReadBackWithoutCopies) {
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    // The file already holds 100 bytes (recovered), and each window covers one page beyond need.
    const auto head = pattern(100, 1);
    ASSERT_EQ(::write(fd_, head.data(), head.size()), 100);
    auto h = HeapSegment::map_file(dup(), 100, page);
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->is_file_view());
    EXPECT_EQ(h->chunk_count(), 1u);

    // Sizes that end inside the first window, straddle its end, exceed a whole window, and are empty.
    std::vector<std::vector<uint8_t>> payloads = {pattern(200, 2),          pattern(0, 3), pattern(page, 4),
                                                  pattern(3 * page + 5, 5), pattern(7, 6), pattern(page - 7, 7)};
    std::vector<uint64_t> offsets;
    for (const auto& p : payloads) {
        offsets.push_back(h->end());
        ASSERT_NO_FATAL_FAILURE(write_then_append(*h, p));
    }
    EXPECT_GT(h->chunk_count(), 1u) << "the appends outgrew the first window";
    EXPECT_EQ(h->len(), fs::file_size(path_));
    ASSERT_EQ(bytes(*h->slice(0, 100)), head);
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        SCOPED_TRACE(i);
        auto s = h->slice(offsets[i], payloads[i].size());
        ASSERT_TRUE(s);
        EXPECT_EQ(bytes(*s), payloads[i]);
    }
    EXPECT_FALSE(h->slice(h->end() - 3, 4)) << "past the end";
    EXPECT_FALSE(h->flip_byte_for_test(10)) << "a view of the file is never written through";

    // A slice taken before a trim keeps its bytes; the kept part reads the same at its new place.
    auto held = h->slice(offsets[3], payloads[3].size());
    h->trim_before(offsets[3]);
    EXPECT_EQ(h->base(), offsets[3]);
    EXPECT_EQ(bytes(*h->slice(offsets[4], payloads[4].size())), payloads[4]);
    EXPECT_EQ(bytes(*held), payloads[3]);
}

TEST_F(HeapView, RebindFollowsTheNewFileAndFailuresFallBackToCopies) {
    auto h = HeapSegment::map_file(dup(), 0, 4096);
    ASSERT_TRUE(h);
    const auto a = pattern(3000, 1);
    ASSERT_NO_FATAL_FAILURE(write_then_append(*h, a));
    auto old_slice = h->slice(0, a.size());

    // The kept bytes move to a new file (as compaction's next generation does); the old file goes.
    const fs::path next = dir_.path() / "dat2";
    const auto kept = std::vector<uint8_t>(a.begin() + 1000, a.end());
    write_file(next, kept);
    h->trim_before(1000);
    h->set_base(0);
    const int nfd = ::open(next.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    ASSERT_GE(nfd, 0);
    h->rebind_file(platform::UniqueFd(::fcntl(nfd, F_DUPFD_CLOEXEC, 0)));
    fs::remove(path_);
    EXPECT_TRUE(h->is_file_view());
    EXPECT_EQ(bytes(*h->slice(0, kept.size())), kept);
    EXPECT_EQ(bytes(*old_slice), a) << "a reader's slice of the removed file stays readable";
    const auto b = pattern(500, 2);
    ASSERT_EQ(::write(nfd, b.data(), b.size()), 500);
    h->append(b);
    EXPECT_EQ(bytes(*h->slice(kept.size(), b.size())), b);

    // A descriptor that cannot be mapped: the heap keeps what it has and copies later appends.
    h->rebind_file(platform::UniqueFd());
    EXPECT_FALSE(h->is_file_view());
    const auto c = pattern(70, 3);
    h->append(c);
    EXPECT_EQ(bytes(*h->slice(kept.size() + b.size(), c.size())), c);
    EXPECT_EQ(bytes(*h->slice(0, kept.size())), kept);
    ::close(nfd);

    // A file that cannot be mapped at all (no descriptor) gives no view.
    EXPECT_FALSE(HeapSegment::map_file(platform::UniqueFd(), 10));
}

// A batch larger than one writev can carry (IOV_MAX buffers), with empty payloads among them, writes
// exactly the concatenation; a reader keeps its slices across a compaction that removes the file.
// A heap without a reserve (a blob chunk's file holds one payload) allocates only its first payload,
// not a whole chunk; the appends after it share chunks of the usual size. With a reserve, the first
// chunk is the reserve (or the payload, when larger).
TEST(RedexHeap, FirstChunkIsTheReserveOrJustTheFirstPayload) {
    struct Case {
        uint64_t reserve, first, allocated;
    };
    for (const Case c : {Case{0, 100, 100}, Case{0, 5u << 20, 5u << 20}, Case{1u << 20, 100, 1u << 20},
                         Case{1u << 20, 3u << 20, 3u << 20}}) {
        HeapSegment h(0, c.reserve);
        h.append(pattern(c.first, 1));
        EXPECT_EQ(h.allocated_bytes(), c.allocated) << "reserve " << c.reserve << ", first " << c.first;
        EXPECT_EQ(bytes(*h.slice(0, c.first)), pattern(c.first, 1));
    }
    HeapSegment h;
    h.append(pattern(100, 1));
    for (int i = 0; i < 100; ++i) h.append(pattern(100, static_cast<uint8_t>(i)));
    EXPECT_EQ(h.chunk_count(), 2u) << "the small appends after the first share one chunk";
    EXPECT_EQ(bytes(*h.slice(100 + 99 * 100, 100)), pattern(100, 99));
}

TEST(RedexPersistentHeap, LargeBatchesAndSlicesAcrossCompaction) {
    ScratchDir dir;
    auto rt = small_runtime();
    auto opened = RedexFile::open_persistent(dir.path(), "big", persistent_config(), {rt->handle(), nullptr});
    ASSERT_TRUE(opened) << opened.error().to_string();
    auto f = *opened;
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<uint8_t> concat;
    for (std::size_t i = 0; i < 2500; ++i) {
        payloads.push_back(pattern(i % 7 == 0 ? 0 : i % 300, static_cast<uint8_t>(i)));
        append_to(concat, payloads.back());
    }
    std::vector<std::span<const uint8_t>> spans(payloads.begin(), payloads.end());
    ASSERT_EQ(f->append_batch(std::span<const std::span<const uint8_t>>(spans)).value(), std::optional<uint64_t>(0));
    const fs::path gen1 = dir.path() / "big" / "v0000000001";
    ASSERT_TRUE(f->sync());
    EXPECT_EQ(read_file(gen1 / "dat"), concat);

    auto before = f->read_range(0, 2500);
    ASSERT_EQ(before.size(), 2500u);
    ASSERT_TRUE(f->compact_to(2000));
    EXPECT_FALSE(fs::exists(gen1));
    ASSERT_TRUE(f->append(pattern(33, 9)));
    for (std::size_t i = 0; i < before.size(); ++i) ASSERT_EQ(bytes(before[i].payload), payloads[i]) << i;
    auto after = f->read_range(0, UINT64_MAX);
    ASSERT_EQ(after.size(), 501u);
    for (std::size_t i = 0; i < 500; ++i) ASSERT_EQ(bytes(after[i].payload), payloads[2000 + i]) << i;
    EXPECT_EQ(bytes(after.back().payload), pattern(33, 9));
    ASSERT_TRUE(f->close());
    f.reset();
    // The compacted generation, closed: idx and ts hold exactly the 501 records.
    EXPECT_EQ(file_len(dir.path() / "big" / "v0000000002" / "idx"), 501u * 20);
    EXPECT_EQ(file_len(dir.path() / "big" / "v0000000002" / "ts"), 501u * 8);

    auto again = RedexFile::open_persistent(dir.path(), "big", persistent_config(), {rt->handle(), nullptr});
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ((*again)->recovery_checksum_failures(), 0u);
    EXPECT_EQ((*again)->read_range(0, UINT64_MAX).size(), 501u);
}

}  // namespace
}  // namespace qel::redex
