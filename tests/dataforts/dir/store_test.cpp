// store_dir against an adapter that refuses some contents: one error comes back, the manifest is not
// stored, and entries not started before the failure store nothing; empty files are Small blobs of
// size 0; FIFOs are skipped.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>

#include "dataforts/dir/store.hpp"
#include "dataforts/zere_adapter.hpp"
#include "dir_support.hpp"
#include "support/temp_dir.hpp"

namespace qel::dataforts::dir {
namespace store_test {

namespace fs = std::filesystem;

// Stores into an in-memory mesh adapter, refusing contents of the listed sizes.
class RefusingAdapter final : public BlobAdapter {
public:
    explicit RefusingAdapter(std::set<size_t> refused) : refused_(std::move(refused)) {}
    const std::string& id() const override { return inner_->id(); }
    rt::Task<BlobResult<void>> store(BlobRef ref, Bytes data) override {
        stores.fetch_add(1);
        if (refused_.contains(data.size()))
            co_return fail(BlobError::backend("refused " + std::to_string(data.size())));
        auto task = inner_->store(std::move(ref), std::move(data));
        co_return co_await std::move(task);
    }
    rt::Task<BlobResult<Bytes>> fetch(BlobRef ref) override { return inner_->fetch(std::move(ref)); }
    rt::Task<BlobResult<Bytes>> fetch_range(BlobRef ref, uint64_t s, uint64_t e) override {
        return inner_->fetch_range(std::move(ref), s, e);
    }
    rt::Task<BlobResult<bool>> exists(BlobRef ref) override { return inner_->exists(std::move(ref)); }
    std::atomic<int> stores{0};

private:
    std::set<size_t> refused_;
    std::shared_ptr<ZereBlobAdapter> inner_ = ZereBlobAdapter::create(redex::Redex::create(), "inner");
};

struct DirStore : ::testing::Test {
    std::shared_ptr<rt::Runtime> rt_ = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 4});
    qel::test::TempDir tmp{"qel-dir-store"};
};

TEST_F(DirStore, FirstFailureWinsAndTheManifestIsNotStored) {
    const fs::path root = tmp.path / "t";
    fs::create_directory(root);
    for (int i = 0; i < 200; ++i)
        test::write_bytes(root / ("f" + std::to_string(1000 + i)), test::pattern(100 + static_cast<size_t>(i), 1));
    // The 4th and 6th files in path order fail.
    auto adapter = std::make_shared<RefusingAdapter>(std::set<size_t>{103, 105});
    auto r = rt::block_on(*rt_, store_dir(adapter, root));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind, DirTransferError::Kind::Blob);
    EXPECT_TRUE(r->error().blob == BlobError::backend("refused 103") ||
                r->error().blob == BlobError::backend("refused 105"))
        << r->error().to_string();
    // Entries already running finish; none later starts, and no manifest is stored.
    EXPECT_LT(adapter->stores.load(), 6 + 16 + 16);
}

TEST_F(DirStore, EmptyFilesFifosAndLinks) {
    const fs::path root = tmp.path / "t";
    fs::create_directories(root / "sub");
    test::write_bytes(root / "empty", {});
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    fs::create_directory_symlink("sub", root / "to-sub");
    test::write_bytes(root / "sub" / "inside", {1});
    auto adapter = ZereBlobAdapter::create(redex::Redex::create(), "a");
    auto ref = rt::block_on(*rt_, store_dir(adapter, root));
    ASSERT_TRUE(ref && *ref);
    auto bytes = *rt::block_on(*rt_, adapter->fetch(**ref));
    ASSERT_TRUE(bytes);
    auto m = *decode_manifest(bytes->span());
    std::vector<std::string> paths;
    for (const auto& e : m.entries) paths.push_back(e.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"empty", "sub", "sub/inside", "to-sub"}));
    auto empty_ref = **BlobRef::from_bytes(std::get<FileKind>(m.entries[0].kind).blob);
    EXPECT_TRUE(empty_ref.is_small());
    EXPECT_EQ(empty_ref.size, 0u);
    EXPECT_EQ(std::get<SymlinkKind>(m.entries[3].kind).target, "sub");
}

}  // namespace store_test
}  // namespace qel::dataforts::dir
