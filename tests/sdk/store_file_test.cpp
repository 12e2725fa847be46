// The store files' shared rules: the default folder, whole-file reads, atomic writes, entity ids, and
// the two lock waits against a lock held by util-linux flock(1) in another process.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "sdk/store_file.hpp"
#include "sdk/store_file_tasks.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace qel::sdk::store_file {
namespace store_file_tests {

namespace fs = std::filesystem;

TEST(StoreFile, DefaultFolderAndIds) {
    const char* old_xdg = std::getenv("XDG_DATA_HOME");
    const std::string saved_xdg = old_xdg ? old_xdg : "";
    const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("XDG_DATA_HOME", "/data/x", 1);
    EXPECT_EQ(default_path("devices.json"), fs::path("/data/x/qel-mesh/devices.json"));
    setenv("XDG_DATA_HOME", "relative", 1);
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(default_path("mcp-pins.json"), fs::path("/home/u/.local/share/qel-mesh/mcp-pins.json"));
    if (old_xdg)
        setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
    setenv("HOME", saved_home.c_str(), 1);

    EXPECT_TRUE(parse_id_hex("0x" + std::string(64, 'F'), "device"));
    EXPECT_EQ(parse_id_hex("0x", "device").error(), "device must be 64 hex chars, got 0");
    EXPECT_EQ(parse_id_hex("0X" + std::string(64, 'a'), "device").error(), "device must be 64 hex chars, got 66");
    EXPECT_EQ(parse_id_hex(std::string(63, 'a'), "device").error(), "device must be 64 hex chars, got 63");
    EXPECT_EQ(parse_id_hex(std::string(10, 'a') + "g" + std::string(53, 'a'), "issuer").error(),
              "issuer has non-hex char at 10");
    const uint32_t waits[] = {1, 2, 4, 8, 16, 32, 50, 50};
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(lock_retry_ms(i), waits[i]);
}

TEST(StoreFile, ReadsWholeAndWritesAtomically) {
    test::TempDir dir;
    const fs::path path = dir.path / "a" / "b" / "store.json";
    auto missing = read_text(path);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
    ASSERT_TRUE(write_text(path, "{}"));
    auto back = read_text(path);
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, "{}");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(path.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);  // no temporary file left

    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << "{\"a\": \"\xc3\xa9\xff\xfe\"}";
    }
    auto latin = read_text(path);
    ASSERT_FALSE(latin);
    EXPECT_EQ(latin.error().kind, StoreFault::Kind::Corrupt);
    EXPECT_EQ(latin.error().detail, "not valid UTF-8 at byte 9");
    auto folder = read_text(dir.path);
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error().is_io());
    // A write below a plain file fails as I/O and names the system's reason.
    auto below = write_text(path / "x.json", "{}");
    ASSERT_FALSE(below);
    EXPECT_NE(below.error().detail.find("os error"), std::string::npos) << below.error().detail;
}

// A save killed mid-way leaves its temporary behind: taking the store's lock removes the store's own
// temporaries, and nothing else (other names, other stores, what a planted link points to).
TEST(StoreFile, TakingTheLockRemovesStaleTemporaries) {
    test::TempDir dir;
    const fs::path store = dir.path / "store.json";
    const fs::path outside = dir.path / "sentinel";
    { std::ofstream(outside) << "keep"; }
    const std::vector<std::string> stale = {".store.json.0123456789abcdef.tmp", ".store.json.ffffffffffffffff.tmp"};
    const std::vector<std::string> kept = {".store.json.tmp",
                                           ".store.json.0123456789ABCDEF.tmp",
                                           ".store.json.0123456789abcde.tmp",
                                           "store.json.0123456789abcdef.tmp",
                                           ".other.json.0123456789abcdef.tmp",
                                           ".store.json.0123456789abcdef.tmp2",
                                           ".store.jsonx0123456789abcdef.tmp"};
    for (const auto& n : stale) std::ofstream(dir.path / n) << "half";
    for (const auto& n : kept) std::ofstream(dir.path / n) << "other";
    fs::create_symlink(outside, dir.path / ".store.json.00000000000000aa.tmp");
    EXPECT_TRUE(is_temporary_of(".store.json.00000000000000aa.tmp", "store.json"));
    EXPECT_FALSE(is_temporary_of(".store.json.tmp", "store.json"));
    {
        auto lock = lock_blocking(store);
        ASSERT_TRUE(lock);
    }
    for (const auto& n : stale) EXPECT_FALSE(fs::exists(dir.path / n)) << n;
    EXPECT_FALSE(fs::is_symlink(dir.path / ".store.json.00000000000000aa.tmp"));
    for (const auto& n : kept) EXPECT_TRUE(fs::exists(dir.path / n)) << n;
    std::ifstream in(outside);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "keep");
    // The polled lock does the same.
    std::ofstream(dir.path / stale[0]) << "half";
    {
        auto once = try_lock_once(store);
        ASSERT_TRUE(once && *once);
    }
    EXPECT_FALSE(fs::exists(dir.path / stale[0]));
}

// flock(1) holds `<store>.lock` until its input ends.
struct HeldByFlock {
    test::ChildProcess child;
    explicit HeldByFlock(const fs::path& store)
        : child("/usr/bin/flock", {lock_path(store), "-c", "echo held; read line"}, test::ChildPipes{true, true}) {}
    static std::string lock_path(const fs::path& store) { return platform::FileLock::sidecar_for(store).string(); }
};

TEST(StoreFile, LockWaitsForAnotherProcess) {
    test::TempDir dir;
    const fs::path store = dir.path / "mcp-pins.json";
    auto rt = *rt::Runtime::create({});
    for (const bool polled : {true, false}) {
        HeldByFlock holder(store);
        ASSERT_EQ(holder.child.read_line(), std::optional<std::string>("held"));
        auto task =
            rt::spawn(rt->handle(), polled ? lock_polled(rt->handle(), store) : lock_on_pool(rt->handle(), store));
        // While flock holds it, the lock is not taken (a few retries pass).
        EXPECT_TRUE(qel::test::nothing_within(std::chrono::milliseconds(150), [&] { return task.is_finished(); }))
            << polled;
        holder.child.close_input();
        auto got = task.join_blocking();
        ASSERT_TRUE(got && *got) << polled;
        // Held now by this process: another attempt finds it taken.
        auto again = try_lock_once(store);
        ASSERT_TRUE(again);
        EXPECT_FALSE(again->has_value());
        auto st = holder.child.wait_for(std::chrono::seconds(10));
        EXPECT_TRUE(st.has_value());
    }
    EXPECT_TRUE(fs::exists(platform::FileLock::sidecar_for(store)));  // the lock file stays
}

// A read clears the orphans of a writer that died mid-save when the lock is free, and leaves them while
// another process holds it (that writer may be saving); nothing is made for a store without them.
TEST(StoreFile, AReaderClearsOrphanedTemporariesOnlyWhenTheLockIsFree) {
    test::TempDir dir;
    const fs::path store = dir.path / "devices.json";
    ASSERT_TRUE(write_text(store, "{}"));
    ASSERT_TRUE(read_text(store));
    EXPECT_FALSE(fs::exists(platform::FileLock::sidecar_for(store)));  // no orphan, no lock file
    const fs::path orphan = dir.path / ".devices.json.0123456789abcdef.tmp";
    {
        HeldByFlock holder(store);
        ASSERT_EQ(holder.child.read_line(), std::optional<std::string>("held"));
        std::ofstream(orphan) << "half";
        auto read = read_text(store);
        ASSERT_TRUE(read && *read);
        EXPECT_EQ(**read, "{}");
        EXPECT_TRUE(fs::exists(orphan));
        holder.child.close_input();
        EXPECT_TRUE(holder.child.wait_for(std::chrono::seconds(10)).has_value());
    }
    auto read = read_text(store);
    ASSERT_TRUE(read && *read);
    EXPECT_FALSE(fs::exists(orphan));
}

}  // namespace store_file_tests
}  // namespace qel::sdk::store_file
