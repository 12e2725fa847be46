#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.hpp"
#include "crypto/blake3.hpp"
#include "dataforts/fs_adapter.hpp"
#include "splitmix.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace qel::dataforts::fs_adapter_test {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, std::string_view s) {
    std::ofstream out(p, std::ios::binary);
    out << s;
}

mode_t mode_of(const fs::path& p) {
    struct stat sb {};
    EXPECT_EQ(::lstat(p.c_str(), &sb), 0);
    return sb.st_mode & 07777;
}

BlobRef ref_of(std::span<const uint8_t> data, std::string uri = "file:///x") {
    return BlobRef::small(std::move(uri), crypto::blake3_hash(data), data.size());
}

Bytes bytes_of(std::string_view s) { return Bytes::copy_from(s); }

struct FsAdapterTest : ::testing::Test {
    std::shared_ptr<rt::Runtime> runtime = *rt::Runtime::create({.worker_threads = 2});
    qel::test::TempDir temp{"qel-fs-adapter"};
    fs::path dir = temp.path;
    fs::path root = dir / "root";
    FileSystemAdapter adapter{"fs-test", root};

    template <class T>
    T run(rt::Task<T> t) {
        return *rt::block_on(*runtime, std::move(t));
    }
    BlobResult<void> store(const Bytes& b, std::string uri = "file:///x") {
        return run(adapter.store(ref_of(b.span(), std::move(uri)), b));
    }
    std::vector<StreamItem> drain(BlobStream& s, size_t limit = SIZE_MAX) {
        return run([](BlobStream& s, size_t limit) -> rt::Task<std::vector<StreamItem>> {
            std::vector<StreamItem> out;
            while (out.size() < limit) {
                auto item = co_await s.next();
                if (!item) break;
                out.push_back(std::move(*item));
            }
            co_return out;
        }(s, limit));
    }
    std::vector<fs::path> files_under(const fs::path& p) {
        std::vector<fs::path> out;
        for (auto& e : fs::recursive_directory_iterator(p))
            if (e.is_regular_file()) out.push_back(e.path());
        return out;
    }
};

TEST_F(FsAdapterTest, StoreWritesTheLayoutOwnerOnly) {
    EXPECT_EQ(adapter.schemes(), std::vector<std::string>{"file"});
    const Bytes payload = bytes_of("hello file store");
    const BlobRef ref = ref_of(payload.span());
    const std::string hex = hash_hex(ref.hash);
    ASSERT_TRUE(store(payload));
    ASSERT_TRUE(store(payload));  // a second store of the same blob rewrites and succeeds
    EXPECT_EQ(adapter.blob_path(ref), root / hex.substr(0, 2) / hex);
    EXPECT_EQ(files_under(root), std::vector<fs::path>{adapter.blob_path(ref)});  // no temporary file left
    EXPECT_EQ(read_file(adapter.blob_path(ref)), payload.to_vector());
    EXPECT_EQ(mode_of(root), 0700u);
    EXPECT_EQ(mode_of(root / hex.substr(0, 2)), 0700u);
    EXPECT_EQ(mode_of(adapter.blob_path(ref)), 0600u);

    EXPECT_EQ(*run(adapter.fetch(ref)), payload.span());
    EXPECT_TRUE(*run(adapter.exists(ref)));
    EXPECT_EQ(*run(adapter.fetch_range(ref, 6, 10)), bytes_of("file").span());
}

TEST_F(FsAdapterTest, EmptyPayload) {
    const Bytes empty;
    ASSERT_TRUE(store(empty));
    EXPECT_EQ(fs::file_size(adapter.blob_path(ref_of({}))), 0u);
    EXPECT_TRUE(run(adapter.fetch(ref_of({})))->empty());
    auto stream = run(adapter.fetch_stream(ref_of({})));
    ASSERT_TRUE(stream);
    EXPECT_TRUE(drain(**stream).empty());
}

TEST_F(FsAdapterTest, MismatchedPayloadCreatesNothing) {
    const BlobRef wrong = ref_of(bytes_of("other").span());
    auto r = run(adapter.store(wrong, bytes_of("payload")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), BlobError::hash_mismatch(wrong.hash, crypto::blake3_hash(bytes_of("payload").span())));
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(FsAdapterTest, MissingRootAndMissingBlobs) {
    const BlobRef ref = ref_of(bytes_of("absent").span(), "file:///absent");
    EXPECT_FALSE(*run(adapter.exists(ref)));
    EXPECT_EQ(run(adapter.fetch(ref)).error().to_string(), "blob not found: file:///absent");
    EXPECT_EQ(run(adapter.fetch_range(ref, 0, 1)).error().to_string(), "blob not found: file:///absent");
    EXPECT_EQ(run(adapter.stat(ref)).error().to_string(), "blob not found: file:///absent");
    auto stream = run(adapter.fetch_stream(ref));
    ASSERT_TRUE(stream);
    auto items = drain(**stream);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].error().to_string(), "blob not found: file:///absent");
    EXPECT_TRUE(run(adapter.delete_blob(ref)));
    EXPECT_FALSE(fs::exists(root));

    ASSERT_TRUE(store(bytes_of("first")));  // the first store makes the root
    EXPECT_FALSE(*run(adapter.exists(ref)));
    EXPECT_TRUE(run(adapter.delete_blob(ref)));
    EXPECT_TRUE(run(adapter.delete_blob(ref)));
    const BlobRef first = ref_of(bytes_of("first").span());
    EXPECT_TRUE(run(adapter.delete_blob(first)));
    EXPECT_FALSE(fs::exists(adapter.blob_path(first)));
    EXPECT_TRUE(fs::is_directory(adapter.blob_path(first).parent_path()));  // shard directories stay
}

TEST_F(FsAdapterTest, RefusalsAndRanges) {
    const auto tree = *BlobRef::tree("file:///t", Encoding::replicated(), Hash{1}, 10, 1);
    const std::string small_only =
        "blob backend error: FileSystemAdapter operates on Small blobs only; chunked blobs are handled by the layer "
        "above";
    EXPECT_EQ(run(adapter.store(tree, bytes_of("x"))).error().to_string(), small_only);
    EXPECT_EQ(run(adapter.fetch(tree)).error().to_string(), small_only);
    EXPECT_EQ(run(adapter.exists(tree)).error().to_string(), small_only);
    EXPECT_EQ(run(adapter.delete_blob(tree)).error().to_string(), small_only);
    EXPECT_EQ(run(adapter.stat(tree)).error().to_string(), small_only);
    EXPECT_EQ(run(adapter.fetch_stream(tree)).error().to_string(), small_only);
    EXPECT_EQ(run(adapter.fetch_range(tree, 2, 5)).error().to_string(), small_only);

    // The range checks come before the kind check and before any disk access.
    EXPECT_TRUE(run(adapter.fetch_range(tree, 3, 3))->empty());
    EXPECT_TRUE(run(adapter.fetch_range(ref_of(bytes_of("none").span()), 7, 7))->empty());
    EXPECT_EQ(run(adapter.fetch_range(tree, 5, 4)).error().to_string(),
              "blob backend error: range.start (5) > range.end (4)");

    const Bytes ten = bytes_of("0123456789");
    ASSERT_TRUE(store(ten));
    const BlobRef ref = ref_of(ten.span());
    EXPECT_EQ(*run(adapter.fetch_range(ref, 0, 10)), ten.span());
    for (uint64_t end : {uint64_t{11}, uint64_t{1} << 62}) {
        auto r = run(adapter.fetch_range(ref, 8, end));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "blob backend error: failed to fill whole buffer");
    }

    // A directory at the blob path is not a blob.
    const BlobRef dir_ref = ref_of(bytes_of("dir").span());
    fs::create_directories(adapter.blob_path(dir_ref));
    EXPECT_FALSE(*run(adapter.exists(dir_ref)));
}

TEST_F(FsAdapterTest, StatReportsFileTimeAndTheLargerSize) {
    const Bytes payload = bytes_of("twelve bytes");
    ASSERT_TRUE(store(payload));
    BlobRef ref = ref_of(payload.span());
    const uint64_t now_ms = wall_ns() / 1000000;
    ref.size = 5;
    auto s = *run(adapter.stat(ref));
    EXPECT_EQ(s.size, 12u);
    EXPECT_FALSE(s.encoding);
    ASSERT_TRUE(s.modified_ms);
    EXPECT_LE(*s.modified_ms, now_ms + 1000);
    EXPECT_GE(*s.modified_ms + 60000, now_ms);
    ref.size = 1000;
    EXPECT_EQ(run(adapter.stat(ref))->size, 1000u);
}

TEST(FsDisplayUri, CutsAtCharactersAndEscapesControls) {
    const std::string a300(300, 'a');
    const std::string a256(256, 'a');
    struct Case {
        std::string uri, shown;
    };
    for (const Case& c : {
             Case{a300, a256 + "\u2026"},
             Case{a256, a256},
             Case{std::string(255, 'a') + "\u00e9", std::string(255, 'a') + "\u2026"},  // é straddles byte 256
             Case{std::string(254, 'a') + "\u00e9", std::string(254, 'a') + "\u00e9"},
             Case{"line\nfeed\x7f\t", "line\\x0Afeed\\x7F\\x09"},
             Case{"c1 \u0085 and \u00a0", "c1 \\x85 and \u00a0"},
             Case{"", ""},
         })
        EXPECT_EQ(display_uri(c.uri), c.shown) << c.uri;
}

TEST(FsTempFileName, FormatAndParse) {
    const std::string hex(64, 'a');
    const TempFileName t{hex, 4242, 7, 1700000000123456789ull};
    const std::string name = format_temp_file_name(t);
    EXPECT_EQ(name, hex + ".4242-7-1700000000123456789.tmp");
    EXPECT_EQ(parse_temp_file_name(name), t);
    for (const std::string& bad : {hex, hex + ".1-2.tmp", hex + ".1-2-3", hex + ".1-2-3.tmp.x", hex + ".-2-3.tmp",
                                   hex + ".1-2-3-4.tmp", hex.substr(1) + "A.1-2-3.tmp", hex + ".1-+2-3.tmp",
                                   hex + ".1-2-99999999999999999999.tmp", std::string("x.1-2-3.tmp")})
        EXPECT_FALSE(parse_temp_file_name(bad)) << bad;
}

TEST_F(FsAdapterTest, LinkedShardDirectoryIsRefused) {
    const Bytes payload = bytes_of("escape");
    const BlobRef ref = ref_of(payload.span());
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    fs::create_directories(root);
    const fs::path shard = adapter.blob_path(ref).parent_path();
    fs::create_directory_symlink(outside, shard);

    auto r = run(adapter.store(ref, payload));
    ASSERT_FALSE(r);
    const fs::path canon_outside = fs::canonical(outside), canon_root = fs::canonical(root);
    EXPECT_EQ(r.error().to_string(), "blob backend error: fs adapter: shard dir escapes root (parent=\"" +
                                         canon_outside.native() + "\" root=\"" + canon_root.native() + "\")");
    EXPECT_TRUE(fs::is_empty(outside));

    // A file found through the link is neither read nor removed.
    write_file(outside / hash_hex(ref.hash), "escape");
    const std::string escapes = "blob backend error: fs adapter: resolved blob path escapes adapter root";
    EXPECT_EQ(run(adapter.fetch(ref)).error().to_string(), escapes);
    EXPECT_EQ(run(adapter.fetch_range(ref, 0, 2)).error().to_string(), escapes);
    EXPECT_EQ(run(adapter.exists(ref)).error().to_string(), escapes);
    EXPECT_EQ(run(adapter.delete_blob(ref)).error().to_string(), escapes);
    EXPECT_EQ(run(adapter.stat(ref)).error().to_string(), escapes);
    EXPECT_TRUE(fs::exists(outside / hash_hex(ref.hash)));
}

TEST_F(FsAdapterTest, RenameOverADirectoryFailsAndRemovesTheTemporaryFile) {
    const Bytes payload = bytes_of("blocked");
    const BlobRef ref = ref_of(payload.span());
    fs::create_directories(adapter.blob_path(ref) / "inner");
    auto r = run(adapter.store(ref, payload));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, BlobError::Kind::Backend);
    EXPECT_NE(r.error().text.find("os error"), std::string::npos) << r.error().text;
    EXPECT_TRUE(files_under(root).empty());
}

TEST_F(FsAdapterTest, FetchStreamChunksAndReturnsItsPermitWhenDropped) {
    const auto data = test::splitmix_bytes(3 * kFsStreamChunkBytes + 5, 9);
    const Bytes payload = Bytes::copy_from(data);
    ASSERT_TRUE(store(payload));
    const BlobRef ref = ref_of(data);

    auto stream = run(adapter.fetch_stream(ref));
    ASSERT_TRUE(stream);
    std::vector<uint8_t> joined;
    for (auto& item : drain(**stream)) {
        ASSERT_TRUE(item);
        EXPECT_GE(item->size(), 1u);
        EXPECT_LE(item->size(), kFsStreamChunkBytes);
        joined.insert(joined.end(), item->begin(), item->end());
    }
    EXPECT_EQ(joined, data);

    // A bigger file than the channel holds: the reader waits on the full channel, holding its permit,
    // until the stream is dropped.
    const auto big = test::splitmix_bytes(12 * kFsStreamChunkBytes, 10);
    ASSERT_TRUE(store(Bytes(std::vector<uint8_t>(big))));
    auto partial = run(adapter.fetch_stream(ref_of(big)));
    ASSERT_TRUE(partial);
    ASSERT_EQ(drain(**partial, 1).size(), 1u);
    EXPECT_EQ(adapter.available_permits(), kFsAdapterPermits - 1);
    partial->reset();
    (void)qel::test::eventually([&] { return adapter.available_permits() == kFsAdapterPermits; });
    EXPECT_EQ(adapter.available_permits(), kFsAdapterPermits);
}

TEST_F(FsAdapterTest, FirstStoreRemovesTemporaryFilesOfDeadProcesses) {
    // A pid that surely ran and ended: a child of ours, reaped.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);

    const std::string hex(64, 'b');
    fs::create_directories(root / "bb");
    const fs::path dead = root / "bb" / format_temp_file_name({hex, static_cast<uint64_t>(child), 0, 1});
    const fs::path live = root / "bb" / format_temp_file_name({hex, static_cast<uint64_t>(::getpid()), 0, 1});
    const fs::path other = root / "bb" / "not-a-temp-file";
    for (const auto& p : {dead, live, other}) write_file(p, "partial");
    ASSERT_TRUE(store(bytes_of("trigger")));
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(live));  // may belong to a store of this process in progress
    EXPECT_TRUE(fs::exists(other));
}

}  // namespace
}  // namespace qel::dataforts::fs_adapter_test
