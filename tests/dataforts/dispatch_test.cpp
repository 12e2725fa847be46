// Publish and resolve through the file-system store and the mesh blob adapter: the scheme check,
// inline payloads, verification of what comes back, and Trees refused before any fetch.

#include <gtest/gtest.h>

#include <fstream>

#include "crypto/blake3.hpp"
#include "dataforts/dispatch.hpp"
#include "dataforts/fs_adapter.hpp"
#include "dataforts/zere_adapter.hpp"
#include "support/temp_dir.hpp"

namespace qel::dataforts {
namespace {

// Counts what reaches the file-system store.
class CountingFs final : public BlobAdapter {
public:
    explicit CountingFs(std::filesystem::path root) : inner("fs", std::move(root)) {}
    FileSystemAdapter inner;
    std::atomic<int> calls{0};
    const std::string& id() const override { return inner.id(); }
    std::vector<std::string> schemes() const override { return inner.schemes(); }
    rt::Task<BlobResult<void>> store(BlobRef r, Bytes d) override {
        ++calls;
        co_return co_await inner.store(std::move(r), std::move(d));
    }
    rt::Task<BlobResult<Bytes>> fetch(BlobRef r) override {
        ++calls;
        co_return co_await inner.fetch(std::move(r));
    }
    rt::Task<BlobResult<Bytes>> fetch_range(BlobRef r, uint64_t s, uint64_t e) override {
        co_return co_await inner.fetch_range(std::move(r), s, e);
    }
    rt::Task<BlobResult<bool>> exists(BlobRef r) override { co_return co_await inner.exists(std::move(r)); }
};

struct DispatchTest : ::testing::Test {
    std::shared_ptr<rt::Runtime> runtime = *rt::Runtime::create({.worker_threads = 2});
    qel::test::TempDir dir{"qel-dispatch"};
    CountingFs fs{dir.path};

    template <class T>
    T go(rt::Task<T> t) {
        return *rt::block_on(*runtime, std::move(t));
    }
    BlobResult<std::vector<uint8_t>> publish(BlobAdapter& a, std::string uri, std::string_view text) {
        return go(BlobDispatch::publish(a, std::move(uri),
                                        std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
    }
};

TEST_F(DispatchTest, SchemeTable) {
    struct Case {
        std::string uri;
        bool passes;
    };
    for (const Case& c : std::vector<Case>{{"file:///a", true},
                                           {"file:", true},
                                           {"FILE:///a", false},
                                           {"mesh://a", false},
                                           {"no-colon-path", false},
                                           {"", false},
                                           {":x", false}}) {
        SCOPED_TRACE(c.uri);
        const int before = fs.calls;
        auto r = publish(fs, c.uri, "payload");
        EXPECT_EQ(bool(r), c.passes);
        if (!c.passes) {
            EXPECT_EQ(r.error(), BlobError::unsupported_scheme(c.uri));
            EXPECT_EQ(fs.calls, before);  // nothing stored
        }
    }
    // An adapter serving every scheme takes any URI, the empty one too.
    auto mesh = ZereBlobAdapter::create(redex::Redex::create(), "mesh");
    for (std::string uri : {"", "FILE:x", "anything"}) EXPECT_TRUE(publish(*mesh, uri, "x"));
}

TEST_F(DispatchTest, PublishResolveRoundTripAndInline) {
    auto encoded = publish(fs, "file:///doc", "hello blob");
    ASSERT_TRUE(encoded);
    auto ref = BlobRef::from_bytes(*encoded);
    ASSERT_TRUE(ref && *ref);
    EXPECT_EQ((*ref)->size, 10u);
    EXPECT_EQ((*ref)->version, 1u);
    auto back = go(BlobDispatch::resolve(fs, *encoded));
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), "hello blob");

    // Empty data is a Small of size 0 with the hash of nothing.
    auto empty = publish(fs, "file:e", "");
    ASSERT_TRUE(empty);
    EXPECT_EQ((*BlobRef::from_bytes(*empty))->hash, crypto::blake3_hash(std::span<const uint8_t>()));

    // Payloads that are not references come back as they are, with no adapter call.
    const int before = fs.calls;
    for (std::vector<uint8_t> inline_payload : {std::vector<uint8_t>{}, std::vector<uint8_t>{0xB0, 0xB1},
                                                std::vector<uint8_t>{'p', 'l', 'a', 'i', 'n', ' ', 't'}}) {
        auto r = go(BlobDispatch::resolve(fs, inline_payload));
        ASSERT_TRUE(r);
        EXPECT_TRUE(std::equal(r->begin(), r->end(), inline_payload.begin(), inline_payload.end()));
    }
    EXPECT_EQ(fs.calls, before);
}

TEST_F(DispatchTest, AlteredSmallGivesBothHashesInOrder) {
    auto encoded = publish(fs, "file:///doc", "original bytes");
    ASSERT_TRUE(encoded);
    const BlobRef ref = **BlobRef::from_bytes(*encoded);
    {
        std::ofstream out(fs.inner.blob_path(ref), std::ios::binary | std::ios::trunc);
        out << "altered bytes!";
    }
    auto r = go(BlobDispatch::resolve(fs, *encoded));
    ASSERT_FALSE(r);
    const std::string altered = "altered bytes!";
    const Hash actual =
        crypto::blake3_hash(std::span(reinterpret_cast<const uint8_t*>(altered.data()), altered.size()));
    EXPECT_EQ(r.error(), BlobError::hash_mismatch(ref.hash, actual));
    const std::string text = r.error().to_string();
    EXPECT_LT(text.find(hash_hex(ref.hash)), text.find(hash_hex(actual)));
}

TEST_F(DispatchTest, TreeRefusedBeforeAnyFetch) {
    Hash root{};
    root.fill(3);
    const BlobRef tree = *BlobRef::tree("file:///t", Encoding::replicated(), root, 1000, 1);
    const int before = fs.calls;
    auto r = go(BlobDispatch::resolve(fs, tree.to_bytes()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, BlobError::Kind::Backend);
    EXPECT_EQ(r.error(), resolve_payload(tree, {}).error());
    EXPECT_EQ(fs.calls, before);
    // A foreign scheme is still reported first.
    const BlobRef mesh_tree = *BlobRef::tree("mesh://t", Encoding::replicated(), root, 1000, 1);
    EXPECT_EQ(go(BlobDispatch::resolve(fs, mesh_tree.to_bytes())).error().kind, BlobError::Kind::UnsupportedScheme);
}

TEST_F(DispatchTest, ManifestResolvesThroughMeshAdapter) {
    auto mesh = ZereBlobAdapter::create(redex::Redex::create(), "mesh");
    std::vector<uint8_t> data(4194304 + 100);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + (i >> 13));
    auto cut = chunk_payload_fixed(data);
    std::vector<ManifestChunk> chunks;
    for (const auto& c : cut->chunks) chunks.push_back({c.hash, c.size});
    const BlobRef ref = *BlobRef::manifest("mesh://m", chunks, data.size());
    ASSERT_TRUE(go(mesh->store(ref, Bytes::copy_from(data))));
    auto back = go(BlobDispatch::resolve(*mesh, ref.to_bytes()));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(crypto::blake3_hash(back->span()), crypto::blake3_hash(data));
}

}  // namespace
}  // namespace qel::dataforts
