// Directory store and fetch between mesh nodes on 127.0.0.1: a real folder of every kind stored on A
// and fetched by B into an absent destination, over a directory, over a file and over a link to an
// outside directory; B and C fetching at once; a holder announcing another length than declared.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "dataforts/dir/fetch.hpp"
#include "dataforts/dir/staging.hpp"
#include "dataforts/dir/store.hpp"
#include "dataforts/mesh_nodes.hpp"
#include "dataforts/zere_adapter.hpp"
#include "dir_support.hpp"
#include "support/temp_dir.hpp"
#include "zere/blob/chunk_source.hpp"
#include "zere/blob/node_link.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/streams/control.hpp"
#include "zere/streams/senders.hpp"

namespace qel::dataforts::dir {
namespace mesh_dir_test {

namespace fs = std::filesystem;
using zere::node::ZereNode;
namespace ntest = zere::node::test;

// The test folder: nested and empty directories, an empty file, files at and just over the inline
// limit, a 9 MiB file, relative, dangling and directory links, a name that is not UTF-8, a FIFO.
void make_folder(const fs::path& root) {
    fs::create_directories(root / "a" / "b" / "c");
    fs::create_directories(root / "empty");
    test::write_bytes(root / "a" / "empty-file", {});
    test::write_bytes(root / "a" / "b" / "inline", test::pattern(262144, 1));
    test::write_bytes(root / "a" / "b" / "pooled", test::pattern(262145, 2));
    test::write_bytes(root / "a" / "b" / "c" / "big", test::pattern(9u << 20, 3));
    test::write_bytes(root / "a-b", {7});
    fs::create_symlink("b/inline", root / "a" / "rel");
    fs::create_symlink("nowhere", root / "dangling");
    fs::create_directory_symlink("a/b", root / "dirlink");
    test::write_bytes(root / "bad\xFFname", {8, 8});
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
}

// What the fetched tree must look like: the source without the FIFO, the bad name as U+FFFD.
std::vector<std::string> expected_of(const fs::path& root) {
    std::vector<std::string> out;
    for (auto line : test::describe_tree(root)) {
        if (line.rfind("O ", 0) == 0) continue;
        if (auto at = line.find("bad\xFFname"); at != std::string::npos) line.replace(at, 8, "bad\xEF\xBF\xBDname");
        out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct MeshDir : dataforts::test::BlobMeshNodes {
    qel::test::TempDir tmp{"qel-dir-mesh"};
};

TEST_F(MeshDir, RealFolderIntoEveryKindOfDestination) {
    auto a = make(0x51);
    auto b = make(0x52);
    ASSERT_TRUE(ntest::pair_nodes(*rt_, *a, *b));
    zere::node::start(*a);
    zere::node::start(*b);
    auto holder = ZereBlobAdapter::create(redex::Redex::create(), "a");
    holder->attach(*a);
    auto reader = ZereBlobAdapter::create(redex::Redex::create(), "b");
    reader->attach(*b);

    const fs::path src = tmp.path / "src";
    make_folder(src);
    auto ref = go(store_dir(holder, src));
    ASSERT_TRUE(ref) << ref.error().to_string();
    const auto expected = expected_of(src);

    const fs::path outside = tmp.path / "outside";
    fs::create_directory(outside);
    test::write_bytes(outside / "keep", {1});
    const auto outside_before = test::describe_tree(outside);

    const fs::path absent = tmp.path / "absent" / "d";
    const fs::path existing_dir = tmp.path / "existing";
    fs::create_directories(existing_dir / "old");
    test::write_bytes(existing_dir / "old" / "x", {2});
    const fs::path existing_file = tmp.path / "file";
    test::write_bytes(existing_file, {3});
    const fs::path link_out = tmp.path / "linkout";
    fs::create_directory_symlink(outside, link_out);

    for (const auto& dest : {absent, existing_dir, existing_file, link_out}) {
        auto r = go(fetch_dir_tree(b, *ref, a->node_id(), dest));
        ASSERT_TRUE(r) << dest << ": " << r.error().to_string();
        EXPECT_EQ(r->files_written, 6u) << dest;
        EXPECT_EQ(r->bytes_written, 262144u + 262145u + (9u << 20) + 1u + 2u) << dest;
        EXPECT_FALSE(fs::is_symlink(dest));
        EXPECT_EQ(test::describe_tree(dest), expected) << dest;
        EXPECT_EQ(test::names_containing(dest.parent_path(), ".fetch_"), 0u);
        EXPECT_EQ(test::names_containing(dest.parent_path(), ".replaced_"), 0u);
    }
    EXPECT_EQ(test::describe_tree(outside), outside_before);
}

TEST_F(MeshDir, StoreEdgeCases) {
    auto a = make(0x61);
    auto adapter = ZereBlobAdapter::create(redex::Redex::create(), "a");
    adapter->attach(*a);
    const fs::path empty = tmp.path / "empty";
    fs::create_directory(empty);
    auto r = go(store_dir(adapter, empty));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, *reference_for(std::vector<uint8_t>{1, 0}));
    EXPECT_EQ(go(adapter->fetch(*r))->to_vector(), (std::vector<uint8_t>{1, 0}));
    for (const fs::path& bad : {tmp.path / "missing", tmp.path / "plain"}) {
        if (bad.filename() == "plain") test::write_bytes(bad, {1});
        auto e = go(store_dir(adapter, bad));
        ASSERT_FALSE(e) << bad;
        EXPECT_EQ(e.error().kind, DirTransferError::Kind::Io);
    }
    // Order by bytes; a 5 MiB file is a two-chunk Manifest named by its whole digest.
    const fs::path t = tmp.path / "t";
    fs::create_directories(t / "a");
    test::write_bytes(t / "b", {1});
    test::write_bytes(t / "a" / "x", {2});
    const auto five = test::pattern(5u << 20, 4);
    test::write_bytes(t / "a-b", five);
    fs::create_directory(t / "e");
    r = go(store_dir(adapter, t));
    ASSERT_TRUE(r);
    auto bytes = go(adapter->fetch(*r));
    ASSERT_TRUE(bytes);
    auto m = decode_manifest(bytes->span());
    ASSERT_TRUE(m);
    std::vector<std::string> paths;
    for (const auto& e : m->entries) paths.push_back(e.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"a", "a-b", "a/x", "b", "e"}));
    EXPECT_EQ(m->entries[4].kind, DirEntryKind(DirKind{0}));
    auto five_ref = **BlobRef::from_bytes(std::get<FileKind>(m->entries[1].kind).blob);
    ASSERT_TRUE(five_ref.is_manifest());
    ASSERT_EQ(five_ref.chunks.size(), 2u);
    EXPECT_EQ(five_ref.chunks[0].size, 4194304u);
    EXPECT_EQ(five_ref.chunks[1].size, 1048576u);
    const auto whole = crypto::blake3_hash(five);
    EXPECT_EQ(five_ref.uri, "zere://" + hash_hex(whole));
    EXPECT_EQ(std::get<FileKind>(m->entries[1].kind).mode, 0u);
}

TEST_F(MeshDir, TwoReadersFetchAtOnce) {
    auto a = make(0x71);
    auto b = make(0x72);
    auto c = make(0x73);
    ASSERT_TRUE(ntest::pair_nodes(*rt_, *a, *b));
    ASSERT_TRUE(ntest::pair_nodes(*rt_, *a, *c));
    for (auto& n : nodes) zere::node::start(*n);
    auto holder = ZereBlobAdapter::create(redex::Redex::create(), "a");
    holder->attach(*a);
    for (auto& n : {b, c}) (void)zere::blob::serve_blob_transfer(*n, std::make_shared<zere::blob::MemoryChunkStore>());
    const fs::path src = tmp.path / "src";
    fs::create_directories(src / "d");
    for (int i = 0; i < 40; ++i)
        test::write_bytes(src / "d" / ("f" + std::to_string(i)),
                          test::pattern(1000 + 5000 * static_cast<size_t>(i), static_cast<uint8_t>(i)));
    test::write_bytes(src / "large", test::pattern(6u << 20, 9));
    auto ref = go(store_dir(holder, src));
    ASSERT_TRUE(ref);
    auto fb = rt::spawn(*rt_, fetch_dir_tree(b, *ref, a->node_id(), tmp.path / "atb"));
    auto fc = rt::spawn(*rt_, fetch_dir_tree(c, *ref, a->node_id(), tmp.path / "atc"));
    auto rb = fb.join_blocking();
    auto rc = fc.join_blocking();
    ASSERT_TRUE(rb && *rb) << (rb ? rb->error().to_string() : "join");
    ASSERT_TRUE(rc && *rc) << (rc ? rc->error().to_string() : "join");
    EXPECT_EQ((*rb)->files_written, 41u);
    EXPECT_EQ(**rb, **rc);
    EXPECT_EQ(test::describe_tree(tmp.path / "atb"), test::describe_tree(src));
    EXPECT_EQ(test::describe_tree(tmp.path / "atc"), test::describe_tree(src));
}

TEST_F(MeshDir, HolderAnnouncingAnotherLengthIsRefusedBeforeWriting) {
    auto a = make(0x81);
    auto b = make(0x82);
    ASSERT_TRUE(ntest::pair_nodes(*rt_, *a, *b));
    zere::node::start(*a);
    zere::node::start(*b);
    auto chunks = std::make_shared<zere::blob::MemoryChunkStore>();
    (void)zere::blob::serve_blob_transfer(*a, chunks);
    (void)zere::blob::serve_blob_transfer(*b, std::make_shared<zere::blob::MemoryChunkStore>());
    // A Small of declared size 1 whose hash names 5 MiB the holder really has.
    const Hash h = chunks->put(Bytes(test::pattern(5u << 20, 5)));
    const BlobRef lying = BlobRef::small("zere://x", h, 1);
    DirManifest m{1, {{"f", FileKind{0, lying.to_bytes()}}}};
    auto mbytes = m.encode();
    const BlobRef mref = *reference_for(mbytes);
    chunks->put(Bytes(std::move(mbytes)));
    const fs::path dest = tmp.path / "dest";
    auto r = go(fetch_dir_tree(b, mref, a->node_id(), dest));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "dir transfer blob: blob backend error: transfer: holder announced 5242880 bytes, expected 1");
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_EQ(test::names_containing(tmp.path, ".fetch_"), 0u);
}

}  // namespace mesh_dir_test
}  // namespace qel::dataforts::dir
