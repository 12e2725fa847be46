#include "platform/locked_update.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

namespace {

using qel::Result;
using qel::platform::FileLock;
using qel::platform::update_locked;
namespace fs = std::filesystem;

// A document of one counter in a text file; a missing file is 0.
struct CounterFile {
    fs::path path;
    int saves = 0;

    Result<int, std::string> load() const {
        auto fd = qel::platform::open_read_only(path);
        if (!fd) return 0;
        auto bytes = qel::platform::read_all(fd->get(), "read");
        if (!bytes) return std::unexpected(bytes.error().to_string());
        const std::string text(bytes->begin(), bytes->end());
        if (text == "bad") return std::unexpected(std::string("corrupt"));
        return std::stoi(text);
    }
    Result<void, std::string> save(int v) {
        ++saves;
        const std::string text = std::to_string(v);
        auto w = qel::platform::write_file_atomic(
            path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0600);
        if (!w) return std::unexpected(w.error().to_string());
        return {};
    }
};

FileLock lock_of(const fs::path& path) { return FileLock::lock_exclusive(FileLock::sidecar_for(path)).value(); }

TEST(LockedUpdate, ChangeFormsResultsAndWhenTheDocumentIsSaved) {
    qel::test::TempDir dir("qel_locked_update");
    CounterFile f{dir.path / "counter"};
    auto load = [&] { return f.load(); };
    auto save = [&](int& v) { return f.save(v); };
    {
        auto held = lock_of(f.path);
        // A change without a result: saved.
        auto r = update_locked(
            held, load, [](int& v) { v += 5; }, save);
        static_assert(std::is_same_v<decltype(r), Result<void, std::string>>);
        ASSERT_TRUE(r);
        // A change with a result: handed back after the save.
        auto got = update_locked(
            held, load, [](int& v) { return ++v * 10; }, save);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, 60);
        EXPECT_EQ(f.load().value(), 6);
        EXPECT_EQ(f.saves, 2);
        // A change that says it changed nothing, with save_unchanged false: not saved.
        auto read = update_locked(
            held, load,
            [](int& v, bool& changed) {
            changed = false;
            return v;
            },
            save, false);
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, 6);
        EXPECT_EQ(f.saves, 2);
        // ... and one that says it changed something: saved although save_unchanged is false.
        ASSERT_TRUE(update_locked(
            held, load,
            [](int& v, bool& changed) {
            v = 7;
            changed = true;
            },
            save, false));
        EXPECT_EQ(f.saves, 3);
        EXPECT_EQ(f.load().value(), 7);
    }
    // A failed load runs no change and saves nothing.
    {
        CounterFile bad{dir.path / "bad"};
        ASSERT_TRUE(qel::platform::write_file_atomic(
            bad.path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("bad"), 3), 0600));
        auto held = lock_of(bad.path);
        bool ran = false;
        auto r = update_locked(
            held, [&] { return bad.load(); }, [&](int&) { ran = true; }, [&](int& v) { return bad.save(v); });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "corrupt");
        EXPECT_FALSE(ran);
        EXPECT_EQ(bad.saves, 0);
    }
    // A failed save is the update's error, whatever the change returned.
    {
        auto held = lock_of(f.path);
        auto r = update_locked(
            held, load, [](int& v) { return v; },
            [](int&) -> Result<void, std::string> { return std::unexpected(std::string("disk full")); });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "disk full");
    }
}

// Writers that each take the lock through their own handle lose no update of another.
TEST(LockedUpdate, ConcurrentWritersLoseNoChange) {
    qel::test::TempDir dir("qel_locked_update");
    const fs::path path = dir.path / "counter";
    constexpr int kThreads = 4, kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            CounterFile f{path};
            for (int i = 0; i < kEach; ++i) {
                auto held = lock_of(path);
                auto r = update_locked(
                    held, [&] { return f.load(); }, [](int& v) { ++v; }, [&](int& v) { return f.save(v); });
                ASSERT_TRUE(r) << r.error();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(CounterFile{path}.load().value(), kThreads * kEach);
}

}  // namespace
