// Staging directories and the swap into place on real folders: names and suffixes, parents made,
// candidates exhausted, the swap over nothing, a directory, a file and a link to an outside
// directory, and removal of deep trees without following links.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "dataforts/dir/staging.hpp"
#include "dir_support.hpp"
#include "support/temp_dir.hpp"

namespace qel::dataforts::dir {
namespace staging_test {

namespace fs = std::filesystem;
using test::describe_tree;
using test::names_containing;

TEST(DirStaging, SuffixAndDestinationParts) {
    EXPECT_EQ(suffix_hex(0x1f), "000000000000001f");
    EXPECT_EQ(suffix_hex(next_unique_suffix()).size(), 16u);
    EXPECT_NE(next_unique_suffix(), next_unique_suffix());
    const struct {
        const char* dest;
        const char* parent;
        const char* name;
    } rows[] = {
        {"archive", ".", "archive"}, {"a/b", "a", "b"}, {"/x/y/", "/x", "y"}, {"a/.", ".", "a"}, {"/top", "/", "top"}};
    for (const auto& r : rows) {
        auto p = split_dest(r.dest);
        ASSERT_TRUE(p) << r.dest;
        EXPECT_EQ(p->parent, fs::path(r.parent)) << r.dest;
        EXPECT_EQ(p->name, r.name) << r.dest;
    }
    for (const char* none : {"", "/", "a/..", ".."}) EXPECT_FALSE(split_dest(none)) << none;
    EXPECT_EQ(split_dest("d/\xFF")->name, "\xEF\xBF\xBD");
}

TEST(DirStaging, StagingNamesParentsAndExhaustedCandidates) {
    qel::test::TempDir tmp{"qel-dir-staging"};
    // A bare name stages in ".".
    const fs::path cwd = fs::current_path();
    fs::current_path(tmp.path);
    auto bare = create_staging_dir(".", "archive");
    fs::current_path(cwd);
    ASSERT_TRUE(bare) << bare.error().to_string();
    EXPECT_TRUE(std::regex_match(bare->filename().string(), std::regex(R"(\.archive\.fetch_[0-9a-f]{16})")));
    EXPECT_EQ(bare->parent_path(), fs::path("."));
    struct stat st;
    ASSERT_EQ(::stat((tmp.path / bare->filename()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Missing parents are made and stay.
    auto deep = create_staging_dir(tmp.path / "p" / "q", "dest");
    ASSERT_TRUE(deep);
    EXPECT_TRUE(fs::is_directory(tmp.path / "p" / "q"));
    ASSERT_TRUE(remove_staging_dir(*deep));
    EXPECT_TRUE(fs::is_directory(tmp.path / "p" / "q"));
    EXPECT_EQ(names_containing(tmp.path / "p" / "q", ".fetch_"), 0u);

    // A parent that is a file cannot be made.
    test::write_bytes(tmp.path / "file", {1});
    auto under_file = create_staging_dir(tmp.path / "file" / "x", "dest");
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error().kind, DirTransferError::Kind::Io);
}

// A candidate that fails other than by existing already ends the search with that failure (root
// ignores permissions, so this runs for ordinary users only).
TEST(DirStaging, CreateFailureOtherThanExistsIsReported) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not apply to root";
    qel::test::TempDir tmp{"qel-dir-staging"};
    const fs::path ro = tmp.path / "ro";
    fs::create_directory(ro);
    ::chmod(ro.c_str(), 0500);
    auto r = create_staging_dir(ro, "d");
    ::chmod(ro.c_str(), 0700);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code, EACCES);
}

// Every candidate name taken: the suffix source is forced to one value, whose name is made first.
TEST(DirStaging, EveryCandidateTakenIsAlreadyExists) {
    qel::test::TempDir tmp{"qel-dir-staging"};
    set_suffix_source_for_testing([]() noexcept -> uint64_t { return 0x1f; });
    struct Restore {
        ~Restore() { set_suffix_source_for_testing(nullptr); }
    } restore;
    fs::create_directory(tmp.path / ".d.fetch_000000000000001f");
    auto r = create_staging_dir(tmp.path, "d");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "dir transfer io: fetch_dir: could not allocate a unique temp directory");
    EXPECT_EQ(r.error().os_code, EEXIST);

    // The same for the backup name: nothing moves, the staging directory stays for the caller.
    fs::create_directory(tmp.path / "dest");
    test::write_bytes(tmp.path / "dest" / "old", {1});
    const fs::path staging = tmp.path / ".dest.fetch_x";
    fs::create_directory(staging);
    test::write_bytes(tmp.path / ".dest.replaced_000000000000001f", {2});
    auto s = swap_into_place(tmp.path / "dest", staging);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(), "dir transfer io: fetch_dir: could not allocate a backup path");
    EXPECT_EQ(test::read_bytes(tmp.path / "dest" / "old"), std::vector<uint8_t>{1});
    EXPECT_TRUE(fs::is_directory(staging));
}

TEST(DirStaging, SwapIntoAbsentExistingAndReplacedDestinations) {
    qel::test::TempDir tmp{"qel-dir-staging"};
    const auto make_new = [&](const fs::path& parent, const std::string& name) {
        auto s = create_staging_dir(parent, name);
        EXPECT_TRUE(s);
        fs::create_directory(*s / "sub");
        test::write_bytes(*s / "sub" / "f", {1, 2, 3});
        return *s;
    };
    // Absent: one rename, no backup name ever made.
    const fs::path dest = tmp.path / "dest";
    auto s1 = make_new(tmp.path, "dest");
    ASSERT_TRUE(swap_into_place(dest, s1));
    const auto tree = describe_tree(dest);
    ASSERT_EQ(tree.size(), 2u);
    struct stat st;
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, default_dir_mode());
    EXPECT_EQ(names_containing(tmp.path, ".fetch_") + names_containing(tmp.path, ".replaced_"), 0u);

    // Existing directory: replaced, the old tree gone.
    test::write_bytes(dest / "old", {9});
    auto s2 = make_new(tmp.path, "dest");
    ASSERT_TRUE(swap_into_place(dest, s2));
    EXPECT_EQ(describe_tree(dest), tree);
    EXPECT_EQ(names_containing(tmp.path, ".fetch_") + names_containing(tmp.path, ".replaced_"), 0u);

    // Existing regular file: replaced, and the file does not stay behind under a backup name.
    const fs::path file_dest = tmp.path / "fdest";
    test::write_bytes(file_dest, {7, 7});
    auto s3 = make_new(tmp.path, "fdest");
    ASSERT_TRUE(swap_into_place(file_dest, s3));
    EXPECT_EQ(describe_tree(file_dest), tree);
    EXPECT_EQ(names_containing(tmp.path, ".replaced_"), 0u);

    // A link to an outside directory: the link is replaced, the directory it named is untouched.
    const fs::path outside = tmp.path / "outside";
    fs::create_directory(outside);
    test::write_bytes(outside / "keep", {5});
    const fs::path link_dest = tmp.path / "ldest";
    fs::create_directory_symlink(outside, link_dest);
    const auto outside_before = describe_tree(outside);
    auto s4 = make_new(tmp.path, "ldest");
    ASSERT_TRUE(swap_into_place(link_dest, s4));
    EXPECT_FALSE(fs::is_symlink(link_dest));
    EXPECT_EQ(describe_tree(link_dest), tree);
    EXPECT_EQ(describe_tree(outside), outside_before);
    EXPECT_EQ(names_containing(tmp.path, ".fetch_") + names_containing(tmp.path, ".replaced_"), 0u);
}

TEST(DirStaging, FailingSwapKeepsTheDestinationAndRemovesStaging) {
    qel::test::TempDir tmp{"qel-dir-staging"};
    const fs::path dest = tmp.path / "dest";
    fs::create_directory(dest);
    test::write_bytes(dest / "old", {1});
    const auto before = describe_tree(dest);
    // A staging directory that is gone by the time of the swap: the exchange fails.
    auto s = create_staging_dir(tmp.path, "dest");
    ASSERT_TRUE(s);
    ASSERT_TRUE(remove_staging_dir(*s));
    auto r = swap_into_place(dest, *s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DirTransferError::Kind::Io);
    EXPECT_EQ(describe_tree(dest), before);
    EXPECT_EQ(names_containing(tmp.path, ".fetch_") + names_containing(tmp.path, ".replaced_"), 0u);
}

TEST(DirStaging, RemovesDeepTreesWithoutFollowingLinks) {
    qel::test::TempDir tmp{"qel-dir-staging"};
    const fs::path outside = tmp.path / "outside";
    fs::create_directory(outside);
    test::write_bytes(outside / "keep", {5});
    auto s = create_staging_dir(tmp.path, "deep");
    ASSERT_TRUE(s);
    auto staging = StagingDir::open(*s);
    ASSERT_TRUE(staging);
    // 2,500 levels: far beyond PATH_MAX as one path, and beyond the descriptors the removal keeps
    // open; made and removed through descriptors.
    std::vector<std::string> names(2500, "d");
    ASSERT_TRUE((*staging)->create_dirs({names}));
    auto f = (*staging)->create_file([&] {
        auto n = names;
        n.push_back("f");
        return n;
    }());
    ASSERT_TRUE(f);
    ASSERT_TRUE((*staging)->create_dirs({{"a"}, {"a", "b"}, {"a", "c"}, {"b"}}));
    (*staging)->create_symlinks({{outside.string(), {"a", "out"}}, {"../../..", {"a", "b", "up"}}});
    EXPECT_TRUE(fs::is_symlink(*s / "a" / "out"));
    staging->reset();
    ASSERT_TRUE(remove_staging_dir(*s));
    EXPECT_FALSE(fs::exists(*s));
    EXPECT_EQ(test::read_bytes(outside / "keep"), std::vector<uint8_t>{5});
    // Not a directory: refused.
    test::write_bytes(tmp.path / "plain", {1});
    EXPECT_FALSE(remove_staging_dir(tmp.path / "plain"));
    EXPECT_TRUE(fs::exists(tmp.path / "plain"));
}

TEST(DirStaging, EntriesAreNeverCreatedThroughALink) {
    qel::test::TempDir tmp{"qel-dir-staging"};
    const fs::path outside = tmp.path / "outside";
    fs::create_directory(outside);
    auto s = create_staging_dir(tmp.path, "t");
    ASSERT_TRUE(s);
    auto staging = StagingDir::open(*s);
    ASSERT_TRUE(staging);
    fs::create_directory_symlink(outside, *s / "l");
    EXPECT_FALSE((*staging)->create_file({"l", "f"}));
    EXPECT_FALSE((*staging)->create_dirs({{"l", "d"}}));
    EXPECT_TRUE(fs::is_empty(outside));
    staging->reset();
    ASSERT_TRUE(remove_staging_dir(*s));
}

}  // namespace staging_test
}  // namespace qel::dataforts::dir
