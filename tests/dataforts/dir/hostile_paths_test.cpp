// Hostile manifests against the file system the tree is written on: names and link targets holding a
// NUL byte or a backslash, "..", absolute and device forms, as entry paths, directory paths, link
// paths and link targets. The destination lies deep inside a sentinel tree (files, folders and a
// link at every level); every row must be refused with the index of the entry at fault before
// anything is made (no staging directory, no file blob fetched) and leave the sentinel tree exactly
// as it was.

#include <gtest/gtest.h>

#include "dataforts/dir/fetch.hpp"
#include "dataforts/dir/path_safety.hpp"
#include "dir_support.hpp"
#include "support/temp_dir.hpp"

namespace qel::dataforts::dir {
namespace hostile_paths_test {

namespace fs = std::filesystem;
using test::dir_entry;
using test::file_entry;
using test::link_entry;
using namespace std::string_literals;

struct Hostile : ::testing::Test {
    std::shared_ptr<rt::Runtime> rt_ = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
    qel::test::TempDir tmp{"qel-dir-hostile"};
    std::shared_ptr<test::MemorySource> src = std::make_shared<test::MemorySource>();
    fs::path root = tmp.path / "root";
    fs::path dest = root / "s1" / "s2" / "dest";

    void SetUp() override {
        // Names a wrong join would hit: "x", "etc", "nul", "zz" and the destination's neighbours.
        for (const fs::path& d : {root, root / "s1", root / "s1" / "s2", root / "s1" / "s2" / "d"}) {
            fs::create_directories(d);
            for (const char* f : {"x", "etc", "nul", "zz", "dest\\x", "a"}) test::write_bytes(d / f, {7, 7});
        }
        fs::create_directory_symlink("..", root / "s1" / "s2" / "up");
    }
};

TEST_F(Hostile, EveryRowRefusedWithItsEntryBeforeAnythingIsMade) {
    using Kind = DirTransferError::Kind;
    struct Row {
        std::string what;
        DirEntry bad;
        Kind kind;
        std::string named;  // UnsafePath: the refused string
    };
    const auto file = [&](std::string p) { return file_entry(*src, std::move(p), {1, 2, 3}); };
    std::vector<Row> rows = {
        // Names with NUL: the kernel's name ends at the NUL.
        {"file ..\\0", file("..\0"s), Kind::BadManifest, {}},
        {"file ..\\0/..\\0/x", file("..\0/..\0/x"s), Kind::BadManifest, {}},
        {"file x\\0y", file("x\0y"s), Kind::BadManifest, {}},
        {"dir ..\\0", dir_entry("..\0"s), Kind::BadManifest, {}},
        {"link path ..\\0", link_entry("..\0"s, "x"), Kind::BadManifest, {}},
        // Backslashes: separators to the checks, plain characters to the kernel.
        {"file a\\b", file("a\\b"), Kind::BadManifest, {}},
        {"file ..\\x", file("..\\x"), Kind::BadManifest, {}},
        {"file dest\\x", file("dest\\x"), Kind::BadManifest, {}},
        {"dir a\\..\\..\\x", dir_entry("a\\..\\..\\x"), Kind::BadManifest, {}},
        {"verbatim", file("\\\\?\\C:\\x"), Kind::BadManifest, {}},
        {"device \\\\.\\nul", file("\\\\.\\nul"), Kind::BadManifest, {}},
        // "..", absolute and device forms, by the portable rules.
        {"file ..", file(".."), Kind::UnsafePath, ".."},
        {"file ../x", file("../x"), Kind::UnsafePath, "../x"},
        {"file a/../../x", file("a/../../x"), Kind::UnsafePath, "a/../../x"},
        {"dir ../../../zz", dir_entry("../../../zz"), Kind::UnsafePath, "../../../zz"},
        {"file /etc/x", file("/etc/x"), Kind::UnsafePath, "/etc/x"},
        {"file //s/h/x", file("//s/h/x"), Kind::UnsafePath, "//s/h/x"},
        {"file C:/x", file("C:/x"), Kind::UnsafePath, "C:/x"},
        {"file C:x", file("C:x"), Kind::UnsafePath, "C:x"},
        {"device //./nul", file("//./nul"), Kind::UnsafePath, "//./nul"},
        {"device /dev/null", file("/dev/null"), Kind::UnsafePath, "/dev/null"},
        // Link targets of each kind.
        {"target ..\\0zz", link_entry("l", "..\0zz"s), Kind::BadManifest, {}},
        {"target x\\0/../..", link_entry("l", "x\0/../.."s), Kind::BadManifest, {}},
        {"target x\\y/../..", link_entry("l", "x\\y/../.."), Kind::BadManifest, {}},
        {"target ..\\..", link_entry("d/l", "..\\.."), Kind::BadManifest, {}},
        {"target \\\\.\\nul", link_entry("l", "\\\\.\\nul"), Kind::BadManifest, {}},
        {"target ..", link_entry("l", ".."), Kind::UnsafePath, ".."},
        {"target ../../x", link_entry("d/l", "../../x"), Kind::UnsafePath, "../../x"},
        {"target d/../../x", link_entry("l", "d/../../x"), Kind::UnsafePath, "d/../../x"},
        {"target /etc", link_entry("l", "/etc"), Kind::UnsafePath, "/etc"},
        {"target //s/h", link_entry("l", "//s/h"), Kind::UnsafePath, "//s/h"},
        {"target C:/x", link_entry("l", "C:/x"), Kind::UnsafePath, "C:/x"},
        {"target //./nul", link_entry("l", "//./nul"), Kind::UnsafePath, "//./nul"},
        {"target /dev/null", link_entry("l", "/dev/null"), Kind::UnsafePath, "/dev/null"},
        {"link path ../l", link_entry("../l", "x"), Kind::UnsafePath, "../l"},
    };
    const auto before = test::describe_tree(tmp.path);
    ASSERT_FALSE(before.empty());
    for (const auto& row : rows) {
        // The bad entry at index 0, and after real entries (a file, a directory, a good link) at 3.
        for (size_t at : {size_t{0}, size_t{3}}) {
            DirManifest m{1, {}};
            if (at > 0) m.entries = {file("good"), dir_entry("d"), link_entry("gl", "good")};
            m.entries.push_back(row.bad);
            m.entries.push_back(file("after"));
            auto ref = test::manifest_ref(*src, m);
            const uint64_t requests = src->requests.load();
            auto r = *rt::block_on(*rt_, fetch_dir_tree(src, ref, dest, FetchDirOptions{}));
            ASSERT_FALSE(r) << row.what << " at " << at;
            EXPECT_EQ(r.error().kind, row.kind) << row.what << ": " << r.error().to_string();
            EXPECT_EQ(r.error().entry_index, std::optional<uint64_t>(at)) << row.what << ": " << r.error().to_string();
            if (row.kind == Kind::UnsafePath)
                EXPECT_EQ(r.error().detail, row.named) << row.what;
            else
                EXPECT_EQ(r.error().detail.rfind("entry " + std::to_string(at) + ": ", 0), 0u) << r.error().detail;
            // Only the manifest was asked for: no file blob fetched, nothing staged.
            EXPECT_EQ(src->requests.load(), requests + 1) << row.what;
            EXPECT_EQ(test::describe_tree(tmp.path), before) << row.what << " at " << at;
        }
    }
}

TEST_F(Hostile, EntryTextCheckAgreesWithTheKernel) {
    // What passes the text check holds neither byte; what holds one is refused whatever its kind.
    EXPECT_TRUE(check_entry_text(0, file_entry(*src, "a/b c/d.e", {1})));
    EXPECT_TRUE(check_entry_text(0, link_entry("l", "../x/y")));
    auto nul = check_entry_text(7, link_entry("ok", "..\0"s));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().to_string(), "dir transfer: bad manifest: entry 7: link target \"..\\0\" holds a NUL byte");
    auto back = check_entry_text(2, dir_entry("a\\b"));
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().to_string(), "dir transfer: bad manifest: entry 2: path \"a\\\\b\" holds a backslash");
    EXPECT_EQ(back.error().entry_index, std::optional<uint64_t>(2));
}

}  // namespace hostile_paths_test
}  // namespace qel::dataforts::dir
