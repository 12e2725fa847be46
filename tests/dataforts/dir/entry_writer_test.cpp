// File entries of a directory fetch on real files: inline and pooled writes, empty and chunked
// blobs, refused Trees, a failing chunk, and the bounds the two semaphores put on entries in progress.

#include <gtest/gtest.h>

#include "dataforts/dir/entry_writer.hpp"
#include "dir_support.hpp"
#include "support/temp_dir.hpp"

namespace qel::dataforts::dir {
namespace entry_writer_test {

namespace fs = std::filesystem;

struct DirEntryWriter : ::testing::Test {
    std::shared_ptr<rt::Runtime> rt_ = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 4});
    qel::test::TempDir tmp{"qel-dir-entry"};
    std::shared_ptr<test::MemorySource> src = std::make_shared<test::MemorySource>();
    std::shared_ptr<StagingDir> staging;
    rt::Semaphore entries{kEntryPermits}, bytes{kByteBudget};

    void SetUp() override { staging = *StagingDir::open(tmp.path); }

    DirResult<uint64_t> write(const std::string& name, const BlobRef& ref) {
        auto r = rt::block_on(*rt_, fetch_file_entry(EntryFile{staging, {name}}, ref, entries, bytes, src,
                                                     byte_permits_for(ref.size), 0444, nullptr));
        EXPECT_TRUE(r);
        return *r;
    }
    BlobRef put(std::vector<uint8_t> content) {
        auto e = test::file_entry(*src, "x", std::move(content));
        return **BlobRef::from_bytes(std::get<FileKind>(e.kind).blob);
    }
    void expect_permits_back() {
        EXPECT_EQ(entries.available_permits(), kEntryPermits);
        EXPECT_EQ(bytes.available_permits(), kByteBudget);
    }
};

TEST_F(DirEntryWriter, WritesInlineAndPooledEmptyAndChunkedBlobs) {
    for (size_t n : {size_t{0}, size_t{262144}, size_t{262145}, size_t{9} << 20}) {
        const auto content = test::pattern(n, static_cast<uint8_t>(n));
        const std::string name = "f" + std::to_string(n);
        auto r = write(name, put(content));
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(*r, n);
        EXPECT_EQ(test::read_bytes(tmp.path / name), content);
        // The mode asked for read-only; files get the default permissions.
        EXPECT_TRUE((fs::status(tmp.path / name).permissions() & fs::perms::owner_write) != fs::perms::none);
    }
    // A Manifest without chunks: an empty file.
    BlobRef empty_manifest = put(test::pattern(4194305, 1));
    empty_manifest.chunks.clear();
    empty_manifest.size = 0;
    auto r = write("none", empty_manifest);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0u);
    EXPECT_TRUE(fs::is_regular_file(tmp.path / "none"));
    EXPECT_EQ(fs::file_size(tmp.path / "none"), 0u);
    expect_permits_back();
}

TEST_F(DirEntryWriter, TreeIsRefusedAndAFailingChunkKeepsTheChunksBefore) {
    auto tree = *BlobRef::tree("zere://t", Encoding::replicated(), Hash{}, 10, 1);
    auto r = write("tree", tree);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().to_string(),
        "dir transfer blob: blob backend error: dir transfer: BlobRef::Tree not supported by the directory wrapper");
    EXPECT_FALSE(fs::exists(tmp.path / "tree"));
    EXPECT_EQ(src->requests.load(), 0u);

    const auto content = test::pattern(3 * 4194304 - 5, 3);
    BlobRef ref = put(content);
    ASSERT_EQ(ref.chunks.size(), 3u);
    src->fail(ref.chunks[2].hash, BlobError::not_found("chunk three"));
    r = write("three", ref);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DirTransferError::from_blob(BlobError::not_found("chunk three")));
    EXPECT_EQ(test::read_bytes(tmp.path / "three"),
              std::vector<uint8_t>(content.begin(), content.begin() + 2 * 4194304));

    // fetch_dir_blob over a Manifest whose second chunk fails gives that error and no bytes.
    src->fail(ref.chunks[1].hash, BlobError::not_found("chunk two"));
    auto whole = rt::block_on(*rt_, fetch_dir_blob(*src, ref));
    ASSERT_TRUE(whole);
    ASSERT_FALSE(*whole);
    EXPECT_EQ(whole->error(), DirTransferError::from_blob(BlobError::not_found("chunk two")));
    expect_permits_back();
}

TEST_F(DirEntryWriter, SemaphoresBoundEntriesInProgress) {
    for (size_t size : {size_t{1} << 20, size_t{1} << 10}) {
        const int bound = size == (size_t{1} << 20) ? 8 : 16;
        src->peak_waiting.store(0);
        src->hold.store(true);
        std::vector<rt::JoinHandle<DirResult<uint64_t>>> tasks;
        for (int i = 0; i < 20; ++i) {
            BlobRef ref = put(test::pattern(size, static_cast<uint8_t>(i)));
            EntryFile file{staging, {"s" + std::to_string(size) + "_" + std::to_string(i)}};
            tasks.push_back(rt::spawn(
                *rt_, fetch_file_entry(file, ref, entries, bytes, src, byte_permits_for(ref.size), 0, nullptr)));
        }
        // Every admitted entry reaches its request and waits there; the rest wait for permits.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (src->waiting.load() < bound && std::chrono::steady_clock::now() < end) std::this_thread::yield();
        EXPECT_EQ(src->waiting.load(), bound);
        src->release();
        for (auto& t : tasks) {
            auto r = t.join_blocking();
            ASSERT_TRUE(r && *r);
        }
        EXPECT_EQ(src->peak_waiting.load(), bound) << size;
        expect_permits_back();
    }
}

TEST_F(DirEntryWriter, ClosedSemaphoresAreReported) {
    rt::Semaphore closed(1);
    closed.close();
    BlobRef ref = put({1});
    auto r = rt::block_on(*rt_, fetch_file_entry(EntryFile{staging, {"c"}}, ref, closed, bytes, src, 1, 0, nullptr));
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().to_string(), "dir transfer blob: blob backend error: dir fetch: semaphore closed");
    r = rt::block_on(*rt_, fetch_file_entry(EntryFile{staging, {"c"}}, ref, entries, closed, src, 1, 0, nullptr));
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().to_string(), "dir transfer blob: blob backend error: dir fetch: byte semaphore closed");
    EXPECT_EQ(entries.available_permits(), kEntryPermits);
    EXPECT_FALSE(fs::exists(tmp.path / "c"));
}

}  // namespace entry_writer_test
}  // namespace qel::dataforts::dir
