// Staging directories that killed fetches left beside a destination are removed by the next fetch
// into it, and only those: one that a live fetch holds (its lock) and one made a moment ago stay, as
// do staging directories of other destinations. A killed process's lock goes with it.

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/wait.h>

#include "dataforts/dir/fetch.hpp"
#include "dataforts/dir/staging.hpp"
#include "dir_support.hpp"
#include "support/temp_dir.hpp"

namespace qel::dataforts::dir {
namespace abandoned_staging_test {

namespace fs = std::filesystem;

TEST(AbandonedStaging, NextFetchRemovesWhatKilledFetchesLeft) {
    auto rt_ = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
    qel::test::TempDir tmp{"qel-dir-abandoned"};
    auto src = std::make_shared<test::MemorySource>();
    const fs::path dest = tmp.path / "dest";
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::seconds(60);
    const auto make = [&](const std::string& name, size_t files) {
        const fs::path p = tmp.path / name;
        fs::create_directories(p / "deep" / "er");
        for (size_t i = 0; i < files; ++i) test::write_bytes(p / "deep" / "er" / std::to_string(i), {1});
        fs::last_write_time(p, old_time);
        return p;
    };
    const fs::path abandoned = make(".dest.fetch_00000000000000aa", 500);
    const fs::path other_dest = make(".other.fetch_00000000000000bb", 1);
    const fs::path not_ours = make(".dest.fetch_xyz", 1);
    const fs::path young = tmp.path / ".dest.fetch_00000000000000cc";
    fs::create_directory(young);
    // A live fetch's staging directory: locked by a process that is still running.
    const fs::path live = make(".dest.fetch_00000000000000dd", 1);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const int fd = ::open(live.c_str(), O_RDONLY | O_DIRECTORY);
        (void)::flock(fd, LOCK_EX);
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);

    DirManifest m{1, {test::file_entry(*src, "f", {9})}};
    auto ref = test::manifest_ref(*src, m);
    const uint64_t before = abandoned_staging_removed();
    auto r = *rt::block_on(*rt_, fetch_dir_tree(src, ref, dest));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(abandoned_staging_removed(), before + 1);
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(young));
    EXPECT_TRUE(fs::exists(other_dest));
    EXPECT_TRUE(fs::exists(not_ours));

    // Killed, the holder's lock goes: the next fetch removes what it held.
    ::kill(holder, SIGKILL);
    ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
    r = *rt::block_on(*rt_, fetch_dir_tree(src, ref, dest));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_FALSE(fs::exists(live));
    EXPECT_EQ(test::read_bytes(dest / "f"), (std::vector<uint8_t>{9}));
    ::close(ready[0]);
    ::close(ready[1]);
}

}  // namespace abandoned_staging_test
}  // namespace qel::dataforts::dir
