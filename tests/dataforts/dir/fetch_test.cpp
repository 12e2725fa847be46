// Directory fetches from an in-memory source into real folders: the step errors and their order,
// hostile manifests (a sentinel tree beside the destination never changes, and no staging directory
// stays), the refusals before staging, and the bound on entry tasks alive.

#include <gtest/gtest.h>

#include "dataforts/dir/fetch.hpp"
#include "dataforts/dir/staging.hpp"
#include "dir_support.hpp"
#include "support/temp_dir.hpp"

namespace qel::dataforts::dir {
namespace fetch_test {

namespace fs = std::filesystem;
using test::dir_entry;
using test::file_entry;
using test::link_entry;

struct DirFetch : ::testing::Test {
    std::shared_ptr<rt::Runtime> rt_ = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 4});
    qel::test::TempDir tmp{"qel-dir-fetch"};
    std::shared_ptr<test::MemorySource> src = std::make_shared<test::MemorySource>();
    fs::path dest = tmp.path / "dest";
    std::vector<std::string> sentinel;

    void SetUp() override {
        fs::create_directories(tmp.path / "sentinel" / "inner");
        test::write_bytes(tmp.path / "sentinel" / "x", {1, 2});
        test::write_bytes(tmp.path / "x", {3});
        fs::create_directory_symlink("sentinel", tmp.path / "L");
        sentinel = around();
    }
    // Everything beside (and below) the destination's parent except the destination itself.
    std::vector<std::string> around() {
        auto all = test::describe_tree(tmp.path);
        std::erase_if(all, [](const std::string& l) {
            return l.rfind("D dest", 0) == 0 || l.find(" dest/") != std::string::npos;
        });
        return all;
    }
    DirResult<FetchDirResult> fetch(const DirManifest& m, FetchDirOptions opts = {}) {
        auto ref = test::manifest_ref(*src, m);
        return fetch_ref(ref, opts);
    }
    DirResult<FetchDirResult> fetch_ref(const BlobRef& ref, FetchDirOptions opts = {}) {
        auto r = rt::block_on(*rt_, fetch_dir_tree(src, ref, dest, opts));
        EXPECT_TRUE(r);
        return *r;
    }
    void expect_clean() {
        EXPECT_EQ(around(), sentinel);
        EXPECT_EQ(test::names_containing(tmp.path, ".fetch_"), 0u);
        EXPECT_EQ(test::names_containing(tmp.path, ".replaced_"), 0u);
    }
};

TEST_F(DirFetch, EmptyManifestGivesAnEmptyDirectory) {
    auto r = fetch(DirManifest{});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, (FetchDirResult{0, 0}));
    EXPECT_TRUE(fs::is_directory(dest));
    EXPECT_TRUE(fs::is_empty(dest));
    expect_clean();
}

TEST_F(DirFetch, StepErrorsBeforeAnythingIsMade) {
    // Version 2.
    auto bytes = DirManifest{}.encode();
    bytes[0] = 2;
    auto v2 = *reference_for(bytes);
    src->put(bytes);
    auto r = fetch_ref(v2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "dir transfer: bad manifest: unsupported manifest version 2");
    // Undecodable.
    auto junk = *reference_for(std::vector<uint8_t>{1});
    src->put({1});
    r = fetch_ref(junk);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "dir transfer: bad manifest: decode: Hit the end of buffer, expected more data");
    // Plain bytes in place of a reference.
    DirManifest plain{1, {{"f", FileKind{0, {1, 2, 3}}}}};
    r = fetch(plain);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "dir transfer: bad manifest: entry f has no blob ref");
    // The manifest missing at the source.
    auto missing = *reference_for(std::vector<uint8_t>{1, 0, 0});
    r = fetch_ref(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DirTransferError::Kind::Blob);
    // Destinations without a final component.
    for (const char* d : {"", "/", "a/.."}) {
        auto ref = test::manifest_ref(*src, DirManifest{});
        auto rr = *rt::block_on(*rt_, fetch_dir_tree(src, ref, fs::path(d)));
        ASSERT_FALSE(rr) << d;
        EXPECT_EQ(rr.error(), DirTransferError::unsafe_path(d));
    }
    EXPECT_FALSE(fs::exists(dest));
    expect_clean();
}

TEST_F(DirFetch, HostileManifestsAreRefusedAndLeaveNothing) {
    struct Row {
        const char* what;
        DirManifest m;
        std::string named;
    };
    std::vector<Row> rows;
    // Backslash forms are refused before these rules (hostile_paths_test.cpp).
    for (const char* p : {"../x", "/x", "C:x", "//s/h/x", "./a", ""})
        rows.push_back({p, DirManifest{1, {file_entry(*src, "ok", {1}), file_entry(*src, p, {2})}}, p});
    rows.push_back({"link climbing out", DirManifest{1, {dir_entry("d"), link_entry("d/l", "../../x")}}, "../../x"});
    rows.push_back({"absolute link", DirManifest{1, {link_entry("l", "/etc")}}, "/etc"});
    rows.push_back({"link below a link", DirManifest{1, {link_entry("L", "d"), link_entry("L/m", "y")}}, "L/m"});
    rows.push_back({"l/m beside L", DirManifest{1, {link_entry("L", "d"), link_entry("l/m", "y")}}, "l/m"});
    rows.push_back({"through a link", DirManifest{1, {link_entry("L", "d"), link_entry("d/l2", "../L/y")}}, "../L/y"});
    for (auto& row : rows) {
        // The manifest also writes a file first, so the failure comes after real work for the links.
        row.m.entries.insert(row.m.entries.begin(), file_entry(*src, "a-first", test::pattern(300000, 1)));
        auto r = fetch(row.m);
        ASSERT_FALSE(r) << row.what;
        EXPECT_EQ(r.error(), DirTransferError::unsafe_path(row.named)) << row.what;
        EXPECT_FALSE(fs::exists(dest)) << row.what;
        expect_clean();
    }
}

TEST_F(DirFetch, ALinkNamedLikeADirectoryNeverRedirectsWrites) {
    // "e" -> "." and a file "e/f": "e" becomes a real directory and nothing is written through a link.
    DirManifest m{1, {link_entry("e", "."), file_entry(*src, "e/f", {4, 5})}};
    auto r = fetch(m);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_FALSE(fs::is_symlink(dest / "e"));
    EXPECT_TRUE(fs::is_directory(dest / "e"));
    EXPECT_EQ(test::read_bytes(dest / "e" / "f"), (std::vector<uint8_t>{4, 5}));
    EXPECT_FALSE(fs::exists(dest / "f"));
    expect_clean();
}

TEST_F(DirFetch, DeepPathDoesNotOverflowAndCleansUp) {
    std::string deep;
    for (int i = 0; i < 5000; ++i) deep += i == 0 ? "d" : "/d";
    DirManifest m{1, {dir_entry(deep), file_entry(*src, deep + "/f", {9})}};
    auto r = fetch(m);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->files_written, 1u);
    // The same depth failing at its file: the staging directory goes.
    DirManifest bad{1, {dir_entry(deep), file_entry(*src, deep + "/f", {9}), file_entry(*src, deep + "/g", {8})}};
    src->fail(crypto::blake3_hash(std::vector<uint8_t>{8}), BlobError::not_found("g"));
    const fs::path again = tmp.path / "again";
    auto ref = test::manifest_ref(*src, bad);
    auto rr = *rt::block_on(*rt_, fetch_dir_tree(src, ref, again));
    ASSERT_FALSE(rr);
    EXPECT_FALSE(fs::exists(again));
    EXPECT_EQ(test::names_containing(tmp.path, ".fetch_"), 0u);
    ASSERT_TRUE(remove_staging_dir(dest));  // deeper than remove_all manages
}

TEST_F(DirFetch, SizesAreCheckedBeforeStaging) {
    // A Small served longer than declared.
    Hash h = src->put(test::pattern(5u << 20, 2));
    BlobRef lying = BlobRef::small("zere://x", h, 1);
    DirManifest m1{1, {{"f", FileKind{0, lying.to_bytes()}}}};
    auto r = fetch(m1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DirTransferError::Kind::Blob);
    EXPECT_FALSE(fs::exists(dest));
    // A Small over 4 MiB, refused before any file is asked for.
    BlobRef big = BlobRef::small("zere://x", h, 5u << 20);
    const uint64_t before = src->requests.load();
    r = fetch(DirManifest{1, {{"f", FileKind{0, big.to_bytes()}}}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "dir transfer: bad manifest: entry f declares a Small blob of 5242880 bytes, above 4194304");
    EXPECT_EQ(src->requests.load(), before + 1);  // the manifest only
    // 4096 chunks of one hash per file, far more than the file system holds.
    std::vector<ManifestChunk> chunks(4096, ManifestChunk{h, 4194304});
    BlobRef huge = *BlobRef::manifest("zere://h", chunks, 4096ull * 4194304);
    DirManifest m3;
    for (int i = 0; i < 64; ++i) m3.entries.push_back({"f" + std::to_string(i), FileKind{0, huge.to_bytes()}});
    r = fetch(m3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DirTransferError::Kind::BadManifest);
    EXPECT_NE(r.error().detail.find("bytes free at"), std::string::npos) << r.error().detail;
    // The caller's cap.
    r = fetch(DirManifest{1, {file_entry(*src, "f", test::pattern(1000, 3))}}, FetchDirOptions{.max_total_bytes = 999});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "dir transfer: bad manifest: declared total of 1000 bytes exceeds the cap of 999 bytes");
    // A manifest blob over 64 MiB is not even asked for.
    const uint64_t asked = src->requests.load();
    BlobRef fat =
        *BlobRef::manifest("zere://m", std::vector<ManifestChunk>(17, ManifestChunk{h, 4194304}), 17ull * 4194304);
    r = fetch_ref(fat);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "dir transfer: bad manifest: manifest blob of 71303168 bytes exceeds the cap of 67108864 bytes");
    EXPECT_EQ(src->requests.load(), asked);
    EXPECT_FALSE(fs::exists(dest));
    expect_clean();
}

TEST_F(DirFetch, FirstFailureInManifestOrderIsReported) {
    DirManifest m;
    std::vector<Hash> hashes;
    for (int i = 0; i < 8; ++i) {
        auto content = test::pattern(100 + static_cast<size_t>(i), static_cast<uint8_t>(i));
        hashes.push_back(crypto::blake3_hash(content));
        m.entries.push_back(file_entry(*src, "f" + std::to_string(i), content));
    }
    src->fail(hashes[1], BlobError::not_found("second"));
    src->fail(hashes[4], BlobError::not_found("fifth"));
    src->held_hashes.insert(hashes[1]);  // the second fails only after the fifth has
    auto ref = test::manifest_ref(*src, m);
    auto task = rt::spawn(*rt_, fetch_dir_tree(src, ref, dest));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (src->requests.load() < 6 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    src->release();
    auto r = task.join_blocking();
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error(), DirTransferError::from_blob(BlobError::not_found("second")));
    EXPECT_FALSE(fs::exists(dest));
    expect_clean();
}

TEST_F(DirFetch, AMillionEntriesKeepAtMostSixteenTasksAlive) {
    // One worker: the entries' hand-offs between threads, not the fetch, would be what a run measures.
    rt_ = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1});
    const Hash empty = src->put({});
    const auto ref = BlobRef::small("", empty, 0).to_bytes();
    DirManifest m;
    m.entries.reserve(1000000);
    for (int i = 0; i < 1000000; ++i) m.entries.push_back({"f" + std::to_string(i % 64), FileKind{0, ref}});
    std::atomic<uint64_t> peak{0};
    src->on_request = [&] {
        const uint64_t now = live_fetch_entry_tasks();
        uint64_t p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
    };
    // The files go to memory where the system has a tmpfs: a million truncations of a file on disk
    // would be most of the run.
    const qel::test::TempDir shm("qel-dir-million", qel::test::TempDir::Where::Memory);
    const fs::path saved = dest;
    dest = shm.path / "dest";
    auto r = fetch(m);
    dest = saved;
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->files_written, 1000000u);
    EXPECT_LE(peak.load(), 16u);
    EXPECT_GE(peak.load(), 1u);
    expect_clean();
}

}  // namespace fetch_test
}  // namespace qel::dataforts::dir
