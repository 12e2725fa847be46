// What a manifest reference may cost before its bytes arrive: the caps every manifest read shares,
// a declared total that reserves nothing ahead of the chunks delivered, and chunks held to the sizes
// their reference declares (a source that delivers more writes nothing beyond the declaration).

#include <gtest/gtest.h>

#include "dataforts/dir/fetch.hpp"
#include "dir_support.hpp"
#include "support/temp_dir.hpp"

namespace qel::dataforts::dir {
namespace manifest_caps_test {

// Answers every request with `answer`, whatever was asked.
class OverDelivering final : public DirBlobSource {
public:
    Bytes answer;
    rt::Task<BlobResult<Bytes>> fetch_blob(Hash, uint64_t) override { co_return answer; }
};

struct ManifestCaps : ::testing::Test {
    std::shared_ptr<rt::Runtime> rt_ = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
    qel::test::TempDir tmp{"qel-dir-caps"};
};

TEST_F(ManifestCaps, OneChunkNamedManyTimesCountsEveryTime) {
    // 4,096 mentions of one 4 MiB chunk: a 16 GiB declaration, refused before any request.
    const Hash h = crypto::blake3_hash(std::vector<uint8_t>{1});
    std::vector<ManifestChunk> chunks(4096, ManifestChunk{h, 4194304});
    auto ref = BlobRef::manifest("zere://m", chunks, 4096ull * 4194304);
    ASSERT_TRUE(ref) << ref.error().to_string();
    auto checked = check_manifest_ref(*ref);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().to_string(),
              "dir transfer: bad manifest: manifest blob of 17179869184 bytes exceeds the cap of 67108864 bytes");
    auto src = std::make_shared<test::MemorySource>();
    auto r = *rt::block_on(*rt_, fetch_dir_tree(src, *ref, tmp.path / "d"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DirTransferError::Kind::BadManifest);
    EXPECT_EQ(src->requests.load(), 0u);
    EXPECT_TRUE(check_manifest_ref(*BlobRef::manifest("zere://m", {{h, 4194304}}, 4194304)));
}

TEST_F(ManifestCaps, ChunksLongerThanDeclaredAreRefused) {
    auto src = std::make_shared<OverDelivering>();
    src->answer = Bytes(std::vector<uint8_t>(100, 7));
    const Hash h = crypto::blake3_hash(std::vector<uint8_t>{1});
    auto made = BlobRef::manifest("zere://m", {{h, 10}}, 10);
    ASSERT_TRUE(made) << made.error().to_string();
    const BlobRef ref = *made;
    auto r = *rt::block_on(*rt_, fetch_dir_blob(*src, ref));
    ASSERT_FALSE(r) << r->size() << " bytes";
    EXPECT_EQ(r.error().to_string(), "dir transfer blob: blob backend error: dir transfer: chunk " + hash_hex(h) +
                                         " delivered 100 bytes, its reference declares 10");
}

}  // namespace manifest_caps_test
}  // namespace qel::dataforts::dir
