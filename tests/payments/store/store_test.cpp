// The payment stores: lock, load, save and the two updates, on real files.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "payments/billing/log.hpp"
#include "payments/engine/state.hpp"
#include "payments/spend/policy_file.hpp"
#include "payments/store/holder_life.hpp"
#include "payments/store/store.hpp"
#include "runtime/runtime.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace qel::payments {
namespace {

namespace fs = std::filesystem;

using qel::test::read_file;
using qel::test::write_file;

struct StoreFixture : ::testing::Test {
    std::shared_ptr<rt::Runtime> rt = *rt::Runtime::create({});
    test::TempDir dir{"qel-paystore"};
    fs::path path = dir.path / "sub" / "policy.json";

    template <class T>
    T run(rt::Task<T> task) {
        auto r = rt::block_on(rt->handle(), std::move(task));
        EXPECT_TRUE(r.has_value());
        return std::move(*r);
    }
};

TEST_F(StoreFixture, MissingFileLoadsEmptyAndTheFirstUpdateCreatesDirectoryLockAndFile) {
    auto loaded = run(load_store_file<SpendPolicyFile>(rt->handle(), path));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, SpendPolicyFile{});
    EXPECT_FALSE(fs::exists(path.parent_path()));  // a load creates nothing

    auto r = run(update_store_file<SpendPolicyFile>(rt->handle(), path, [](SpendPolicyFile& f) {
        f.counters["1|mock:qel|musd"] = "5";
        return 7;
    }));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 7);
    EXPECT_TRUE(fs::exists(dir.path / "sub" / "policy.json.lock"));
    EXPECT_EQ(read_file(path), R"({"defaults":{"allowed_networks":[],"allowed_assets":[]},"per_capability":{},)"
                               R"("counters":{"1|mock:qel|musd":"5"},"approvals":{},"reservations":{}})");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const auto& e : fs::directory_iterator(path.parent_path())) {
        const auto name = e.path().filename().string();
        EXPECT_TRUE(name == "policy.json" || name == "policy.json.lock") << name;  // no temporary left
    }
}

TEST_F(StoreFixture, EmptyBlankAndTrailingFilesAreCorrupt) {
    fs::create_directories(path.parent_path());
    struct Row {
        std::string text;
        std::string detail;
    };
    const Row rows[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n", "EOF while parsing a value at line 2 column 0"},
        {"{}x", "trailing characters at line 1 column 3"},
        {"{\"counters\":{\"a\":\"\xff\"}}", "invalid unicode code point at line 1 column 19"},
    };
    for (const auto& row : rows) {
        write_file(path, row.text);
        auto loaded = run(load_store_file<SpendPolicyFile>(rt->handle(), path));
        ASSERT_FALSE(loaded) << row.text;
        EXPECT_EQ(loaded.error().kind, StoreError::Kind::Corrupt);
        EXPECT_EQ(loaded.error().to_string(), "payment store at " + path.string() + " is corrupt: " + row.detail)
            << row.text;
        // an update fails the same way and leaves the file alone
        auto u = run(update_store_file<SpendPolicyFile>(rt->handle(), path, [](SpendPolicyFile&) {}));
        ASSERT_FALSE(u);
        EXPECT_EQ(read_file(path), row.text);
    }
}

TEST_F(StoreFixture, UpdateIfChangedLeavesAnUnchangedFileUntouched) {
    auto first = run(update_store_file<SpendPolicyFile>(rt->handle(), path, [](SpendPolicyFile&) {}));
    ASSERT_TRUE(first);
    const auto before = fs::last_write_time(path);
    struct stat st0 {};
    ::stat(path.c_str(), &st0);
    // Past the file time's granularity, so a rewrite would show.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto same = run(
        update_store_file_if_changed<SpendPolicyFile>(rt->handle(), path, [](SpendPolicyFile&, bool&) { return 1; }));
    ASSERT_TRUE(same);
    struct stat st1 {};
    ::stat(path.c_str(), &st1);
    EXPECT_EQ(st0.st_ino, st1.st_ino);
    EXPECT_EQ(fs::last_write_time(path), before);
    auto again = run(update_store_file<SpendPolicyFile>(rt->handle(), path, [](SpendPolicyFile&) {}));
    ASSERT_TRUE(again);
    struct stat st2 {};
    ::stat(path.c_str(), &st2);
    EXPECT_NE(st0.st_ino, st2.st_ino);  // update rewrites even then
}

TEST_F(StoreFixture, AWaiterRetriesUntilAnotherHolderReleases) {
    fs::create_directories(path.parent_path());
    const auto lock_file = StoreLock::lock_path(path);
    int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    std::thread holder([fd] {
        // Holds the lock a while: the other side must wait for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::close(fd);
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run(update_store_file<SpendPolicyFile>(rt->handle(), path, [](SpendPolicyFile&) { return true; }));
    const auto waited = std::chrono::steady_clock::now() - t0;
    holder.join();
    ASSERT_TRUE(r);
    EXPECT_GE(waited, std::chrono::milliseconds(190));
}

// A holder in this process that lets go hands the store to the update that has waited longest here,
// and each update's end to the next in line: the waiters are served in their order of arrival at the
// releases, none left to a retry timer while the store is free (two paid calls at once each update
// the provider's state several times).
TEST_F(StoreFixture, ReleasesHandTheLockToTheWaitersHereInTheirOrder) {
    auto held = StoreLock::acquire_blocking(path);
    ASSERT_TRUE(held);
    std::optional<StoreLock> holder(std::move(*held));
    std::mutex mu;
    std::vector<int> order;
    auto changed = [&] {
        std::lock_guard lock(mu);
        return !order.empty();
    };
    auto update = [&](int who) {
        return rt::spawn(rt->handle(),
                         update_store_file<SpendPolicyFile>(rt->handle(), path, [&, who](SpendPolicyFile&) {
                             std::lock_guard lock(mu);
                             order.push_back(who);
                         }));
    };
    std::vector<decltype(update(0))> calls;
    // Five arrivals apart from each other, all while the holder holds.
    for (int i = 0; i < 5; ++i) {
        calls.push_back(update(i));
        ASSERT_TRUE(test::nothing_within(std::chrono::milliseconds(30), changed));
    }
    holder.reset();
    for (auto& c : calls) {
        auto r = c.join_blocking();
        ASSERT_TRUE(r && *r);
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(StoreFixture, ConcurrentUpdatesLoseNothing) {
    constexpr int kTasks = 40;
    std::vector<std::thread> threads;
    for (int i = 0; i < kTasks; ++i) {
        threads.emplace_back([&, i] {
            auto r = rt::block_on(rt->handle(),
                                  update_store_file<SpendPolicyFile>(rt->handle(), path, [i](SpendPolicyFile& f) {
                                      f.counters[std::to_string(i)] = "1";
                                  }));
            EXPECT_TRUE(r && *r);
        });
    }
    for (auto& t : threads) t.join();
    auto loaded = run(load_store_file<SpendPolicyFile>(rt->handle(), path));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->counters.size(), size_t{kTasks});
}

// An update takes the document this process saved when the file still holds its bytes; whatever
// another writer put there (other bytes, a corrupt text, an emptied file) is read as it stands, and a
// change left unsaved is never carried into the next update.
TEST_F(StoreFixture, AnUpdateSeesEveryOtherWriterAndNoUnsavedChange) {
    auto counters = [&] {
        auto f = run(update_store_file_if_changed<SpendPolicyFile>(
            rt->handle(), path, [](SpendPolicyFile& f, bool&) { return f.counters; }));
        EXPECT_TRUE(f);
        return f.value_or(std::map<std::string, std::string>{});
    };
    auto set = [&](std::string key) {
        ASSERT_TRUE(run(update_store_file<SpendPolicyFile>(rt->handle(), path,
                                                           [&](SpendPolicyFile& f) { f.counters[key] = "1"; })));
    };
    set("a");
    EXPECT_EQ(counters(), (std::map<std::string, std::string>{{"a", "1"}}));
    // another writer: the same shape, other bytes
    SpendPolicyFile other;
    other.counters["b"] = "2";
    write_file(path, other.encode());
    EXPECT_EQ(counters(), (std::map<std::string, std::string>{{"b", "2"}}));
    set("c");
    // a change that touches the document but does not save it
    ASSERT_TRUE(run(update_store_file_if_changed<SpendPolicyFile>(
        rt->handle(), path, [](SpendPolicyFile& f, bool&) { f.counters["unsaved"] = "9"; })));
    EXPECT_EQ(counters(), (std::map<std::string, std::string>{{"b", "2"}, {"c", "1"}}));
    set("d");
    write_file(path, "{corrupt");
    auto broken = run(update_store_file<SpendPolicyFile>(rt->handle(), path, [](SpendPolicyFile&) {}));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, StoreError::Kind::Corrupt);
    fs::remove(path);
    EXPECT_TRUE(counters().empty());
}

TEST_F(StoreFixture, ADirectoryAtTheStorePathIsAnIoError) {
    fs::create_directories(path);
    auto loaded = run(load_store_file<SpendPolicyFile>(rt->handle(), path));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, StoreError::Kind::Io);
    EXPECT_TRUE(loaded.error().to_string().starts_with("payment store I/O error at " + path.string() + ": "));
    auto u = run(update_store_file<SpendPolicyFile>(rt->handle(), path, [](SpendPolicyFile&) {}));
    ASSERT_FALSE(u);
    EXPECT_TRUE(fs::is_directory(path));
}

// Whatever is planted at a store's path (a FIFO with no writer, a directory, a link to an endless
// device), reading it ends at once with an I/O error naming the path, and the thing stays as it was.
TEST_F(StoreFixture, EveryStoreRefusesWhatIsNotARegularFileAtItsPath) {
    using Reader = std::function<std::string(const fs::path&)>;
    const auto store_text = [](const auto& r) { return r ? std::string("read a document") : r.error().to_string(); };
    const struct {
        const char* store;
        Reader read;
    } stores[] =
        {
            {"spend policy", [&](const fs::path& p) { return store_text(load_store_file_now<SpendPolicyFile>(p)); }},
            {"provider state",
             [&](const fs::path& p) { return store_text(load_store_file_now<engine::EngineState>(p)); }},
            {"provider state update",
             [&](const fs::path& p) {
        return store_text(run(update_store_file<engine::EngineState>(rt->handle(), p, [](engine::EngineState&) {})));
             }},
            {"spend policy update",
             [&](const fs::path& p) {
        return store_text(run(update_store_file<SpendPolicyFile>(rt->handle(), p, [](SpendPolicyFile&) {})));
             }},
      {"billing log", [&](const fs::path& p) { return store_text(billing::BillingLog::read_events_now(p)); }},
      {"billing lookup", [&](const fs::path& p) { return store_text(billing::BillingLog::find_event_now(p, "evt")); }},
      };
    enum class Planted { Fifo, Directory, EndlessLink };
    for (const auto& s : stores) {
        for (Planted what : {Planted::Fifo, Planted::Directory, Planted::EndlessLink}) {
            test::TempDir here{"qel-paystore-planted"};
            const fs::path p = here.path / "store.json";
            if (what == Planted::Fifo) {
                ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
            }
            if (what == Planted::Directory) fs::create_directory(p);
            if (what == Planted::EndlessLink) fs::create_symlink("/dev/zero", p);
            const std::string label = fmt::format("{} / {}", s.store, static_cast<int>(what));
            auto reading = std::async(std::launch::async, s.read, p);
            if (reading.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
                // Release a reader stuck on the FIFO so the test can end and report.
                const int w = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
                if (w >= 0) ::close(w);
                ADD_FAILURE() << label << ": still reading after 1 s";
                reading.wait();
                continue;
            }
            const std::string text = reading.get();
            EXPECT_NE(text.find("I/O error at " + p.string() + ": "), std::string::npos) << label << ": " << text;
            EXPECT_EQ(fs::is_fifo(fs::symlink_status(p)), what == Planted::Fifo) << label;
            EXPECT_EQ(fs::is_directory(fs::symlink_status(p)), what == Planted::Directory) << label;
            EXPECT_EQ(fs::is_symlink(fs::symlink_status(p)), what == Planted::EndlessLink) << label;
            if (what == Planted::Directory) {
                EXPECT_TRUE(fs::is_empty(p)) << label;
            }
        }
    }
}

// A holder lives as long as its object in this process, and as long as its process in another: a
// claim left by a process that was killed reads dead at once. Texts that do not name a holder are dead.
TEST(HolderLife, LivesWithItsObjectAndItsProcess) {
    std::string gone;
    {
        HolderLife here;
        EXPECT_TRUE(holder_is_live(here.text()));
        gone = here.text();
    }
    EXPECT_FALSE(holder_is_live(gone));
    for (const char* bad : {"", "x", "a/b/c/d", "-/1/2/3"}) EXPECT_FALSE(holder_is_live(bad)) << bad;

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HolderLife there;
        const std::string line = there.text() + "\n";
        (void)!::write(fds[1], line.data(), line.size());
        for (;;) ::pause();
    }
    ::close(fds[1]);
    std::string text;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') text.push_back(c);
    ::close(fds[0]);
    EXPECT_TRUE(holder_is_live(text)) << text;
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_FALSE(holder_is_live(text)) << text;
}

}  // namespace
}  // namespace qel::payments
