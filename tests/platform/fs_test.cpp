#include "platform/fs.hpp"
#include "platform/file_lock.hpp"
#include "platform/sys.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace qel::platform;

namespace {

class TempDir : public ::testing::Test {
protected:
    static mode_t mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }
    static std::string slurp(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::span<const uint8_t> as_bytes(std::string_view s) {
        return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
    }
    qel::test::TempDir temp_{"qel_platform"};
    fs::path dir_ = temp_.path;
};

using AtomicWrite = TempDir;
using PrivateFiles = TempDir;
using FileLocks = TempDir;

}  // namespace

TEST_F(AtomicWrite, CreatesAndReplacesWithExactMode) {
    const auto target = dir_ / "state.json";
    ASSERT_TRUE(write_file_atomic(target, as_bytes("old")).has_value());
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(mode_of(target), 0600u);

    // Replacing: new content, the requested mode (not narrowed by the umask), no temp file left.
    const mode_t old_umask = ::umask(077);
    auto r = write_file_atomic(target, as_bytes("new content"), 0644);
    ::umask(old_umask);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_EQ(slurp(target), "new content");
    EXPECT_EQ(mode_of(target), 0644u);
    EXPECT_EQ(entries(), std::vector<std::string>{"state.json"});

    ASSERT_TRUE(write_file_atomic(target, {}).has_value());
    EXPECT_EQ(slurp(target), "");

    // A name at the file-system limit still gets a temporary name that fits.
    const auto longest = dir_ / std::string(255, 'n');
    auto l = write_file_atomic(longest, as_bytes("long"));
    ASSERT_TRUE(l.has_value()) << l.error().describe();
    EXPECT_EQ(slurp(longest), "long");
}

TEST_F(AtomicWrite, FailureLeavesOldContentAndNoTempFile) {
    // The target is a directory: the rename fails after the temp file was written.
    const auto blocked = dir_ / "blocked";
    fs::create_directory(blocked);
    std::ofstream(blocked / "inside") << "keep";
    auto r = write_file_atomic(blocked, as_bytes("x"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(entries(), std::vector<std::string>{"blocked"});
    EXPECT_EQ(slurp(blocked / "inside"), "keep");

    // A missing directory fails at creation.
    auto missing = write_file_atomic(dir_ / "nope" / "f", as_bytes("x"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().not_found());
}

TEST_F(AtomicWrite, ReplacesSymlinkInsteadOfFollowingIt) {
    const auto victim = dir_ / "victim";
    std::ofstream(victim) << "untouched";
    const auto link = dir_ / "link";
    fs::create_symlink(victim, link);
    ASSERT_TRUE(write_file_atomic(link, as_bytes("mine")).has_value());
    EXPECT_EQ(slurp(victim), "untouched");
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(slurp(link), "mine");
}

// Writers of one target each get their own temporary: a shared fixed name would let one writer's
// O_TRUNC cut another's half-written file, or rename it away under it, and the target would end up
// with a mix of both or the second rename would fail.
TEST_F(AtomicWrite, ConcurrentReplacesOfOneTargetEachLeaveAWholeFile) {
    const auto target = dir_ / "epochs";
    constexpr int kWriters = 4;
    constexpr int kRounds = 40;
    std::vector<std::string> bodies;
    for (int w = 0; w < kWriters; ++w) bodies.emplace_back(256 * 1024, static_cast<char>('a' + w));
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            const std::string now = slurp(target);
            if (!now.empty() && std::find(bodies.begin(), bodies.end(), now) == bodies.end()) torn.fetch_add(1);
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < kRounds; ++i)
                if (!replace_file(target, as_bytes(bodies[w]), {.exact_mode = false, .dir_sync = DirSync::None}))
                    failures.fetch_add(1);
        });
    for (auto& t : writers) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_NE(std::find(bodies.begin(), bodies.end(), slurp(target)), bodies.end());
    EXPECT_EQ(entries(), std::vector<std::string>{"epochs"});
}

TEST_F(AtomicWrite, OptionsShapeTheTemporaryAndTheMode) {
    const auto target = dir_ / "f";
    // A caller-made name is used as given (and, created with O_EXCL, never takes over a file there).
    std::ofstream(dir_ / "taken.tmp") << "someone else's";
    auto taken = replace_file(target, as_bytes("x"), {.temp_name = "taken.tmp"});
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().step, ReplaceStep::Create);
    EXPECT_EQ(taken.error().os.code, EEXIST);
    EXPECT_EQ(slurp(dir_ / "taken.tmp"), "someone else's");
    EXPECT_FALSE(fs::exists(target));
    fs::remove(dir_ / "taken.tmp");

    // Without exact_mode the umask narrows the mode, as open(2) would.
    const mode_t old_umask = ::umask(027);
    auto narrowed = replace_file(target, as_bytes("y"), {.mode = 0666, .exact_mode = false});
    auto exact = replace_file(dir_ / "g", as_bytes("z"), {.mode = 0666});
    ::umask(old_umask);
    ASSERT_TRUE(narrowed.has_value());
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(mode_of(target), 0640u);
    EXPECT_EQ(mode_of(dir_ / "g"), 0666u);

    // A failed rename names the step and removes the temporary, whatever its name.
    fs::create_directory(dir_ / "d");
    std::ofstream(dir_ / "d" / "inside") << "keep";
    auto blocked = replace_file(dir_ / "d", as_bytes("x"), {.temp_prefix = "p-", .temp_suffix = ".s"});
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().step, ReplaceStep::Rename);
    EXPECT_EQ(blocked.error().temp.filename().string().substr(0, 2), "p-");
    EXPECT_EQ(entries(), (std::vector<std::string>{"d", "f", "g"}));
}

// A file-size limit makes the kernel take only part of a write and then refuse the rest (EFBIG):
// the replace must go on after the short write, report the refusal, and leave the old target whole
// with no temporary behind. Run in a child so the limit never reaches the test process.
TEST_F(AtomicWrite, ShortWriteThenRefusalLeavesTheOldTarget) {
    const auto target = dir_ / "state";
    ASSERT_TRUE(write_file_atomic(target, as_bytes("old")).has_value());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{1000, 1000};
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(10);
        const std::string big(5000, 'n');
        auto r = replace_file(target, as_bytes(big));
        if (r) ::_exit(11);
        if (r.error().step != ReplaceStep::Write) ::_exit(12);
        if (r.error().os.code != EFBIG) ::_exit(13);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(entries(), std::vector<std::string>{"state"});
}

namespace {
std::atomic<int> g_signals{0};
void on_signal(int) { g_signals.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

// Signals delivered without SA_RESTART interrupt blocking pipe transfers (EINTR, or a short count
// once some bytes moved); write_all and sys::read carry on, and every byte arrives once, in order.
TEST(SysCalls, TransfersSurviveInterruptingSignals) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    std::vector<uint8_t> sent(size_t{8} << 20);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 131 + (i >> 13));
    std::vector<uint8_t> got;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        uint8_t buf[3000];
        for (;;) {
            const ssize_t n = sys::read(p[0], buf, sizeof buf);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
    });
    const pthread_t reader_thread = reader.native_handle();
    const pthread_t writer_thread = ::pthread_self();
    std::thread signaller([&] {
        while (!stop.load()) {
            ::pthread_kill(writer_thread, SIGUSR1);
            ::pthread_kill(reader_thread, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));  // pacing of the signals
        }
    });
    auto w = write_all(p[1], sent);
    stop = true;
    signaller.join();
    ::close(p[1]);
    reader.join();
    ::close(p[0]);
    ::sigaction(SIGUSR1, &old, nullptr);
    ASSERT_TRUE(w.has_value()) << w.error().describe();
    EXPECT_GT(g_signals.load(), 0) << "no signal arrived during the transfer";
    EXPECT_TRUE(got == sent) << "received " << got.size() << " of " << sent.size() << " bytes";
}

TEST_F(PrivateFiles, PrivateDirectoryRules) {
    const auto nested = dir_ / "a" / "b" / "c";
    const mode_t old_umask = ::umask(0);
    auto r = ensure_private_dir(nested);
    ::umask(old_umask);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    for (const auto& p : {dir_ / "a", dir_ / "a" / "b", nested}) EXPECT_EQ(mode_of(p), 0700u) << p;
    EXPECT_TRUE(ensure_private_dir(nested).has_value());                 // idempotent
    EXPECT_TRUE(ensure_private_dir(nested.string() + "/").has_value());  // trailing separator

    // Readable by others is acceptable, writable by group or others is not.
    ASSERT_EQ(::chmod(nested.c_str(), 0755), 0);
    EXPECT_TRUE(ensure_private_dir(nested).has_value());
    for (mode_t bad : {0770, 0702, 0777}) {
        ASSERT_EQ(::chmod(nested.c_str(), bad), 0);
        auto e = ensure_private_dir(nested);
        ASSERT_FALSE(e.has_value()) << std::oct << bad;
        EXPECT_EQ(e.error().code, EPERM);
        EXPECT_NE(e.error().to_string().find("permissive mode"), std::string::npos) << e.error().to_string();
    }
    ASSERT_EQ(::chmod(nested.c_str(), 0700), 0);

    const auto link = dir_ / "linkdir";
    fs::create_directory_symlink(nested, link);
    auto e = ensure_private_dir(link);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().code, ELOOP);

    const auto file = dir_ / "plain";
    std::ofstream(file) << "x";
    e = ensure_private_dir(file);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().code, ENOTDIR);

    if (::geteuid() == 0) {  // only root can hand a directory to another owner
        ASSERT_EQ(::chown(nested.c_str(), 65534, 65534), 0);
        e = ensure_private_dir(nested);
        ASSERT_FALSE(e.has_value());
        EXPECT_NE(e.error().to_string().find("not by the current user"), std::string::npos);
    }
}

TEST_F(PrivateFiles, OpenPrivateFile) {
    const auto path = dir_ / "secret.key";
    const mode_t old_umask = ::umask(0);
    auto created = open_private_file(path, {.write = true, .create = true});
    ::umask(old_umask);
    ASSERT_TRUE(created.has_value()) << created.error().describe();
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_TRUE(::fcntl(created->get(), F_GETFD) & FD_CLOEXEC);
    ASSERT_TRUE(write_all(created->get(), as_bytes("seed")).has_value());
    created->reset();

    auto reopened = open_private_file(path);
    ASSERT_TRUE(reopened.has_value());
    auto content = read_all(reopened->get());
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(std::string(content->begin(), content->end()), "seed");

    // Existing file with create: opened, not recreated; truncate empties it.
    auto again = open_private_file(path, {.write = true, .create = true, .truncate = true});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(fs::file_size(path), 0u);

    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    auto loose = open_private_file(path);
    ASSERT_FALSE(loose.has_value());
    EXPECT_EQ(loose.error().code, EPERM);
    EXPECT_NE(loose.error().to_string().find("0o640"), std::string::npos) << loose.error().to_string();
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

    const auto link = dir_ / "link.key";
    fs::create_symlink(path, link);
    for (bool create : {false, true}) {
        auto r = open_private_file(link, {.write = true, .create = create});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code, ELOOP);
    }
    auto r = open_regular_file_no_follow(link);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ELOOP);

    // A FIFO is refused without blocking the open.
    const auto fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto f = open_private_file(fifo);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().code, EINVAL);
    f = open_regular_file_no_follow(fifo);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().code, EINVAL);

    auto missing = open_private_file(dir_ / "absent");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().not_found());
}

TEST_F(PrivateFiles, RestrictToOwner) {
    const auto path = dir_ / "enrollment.json";
    std::ofstream(path) << "{}";
    ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
    auto r = restrict_to_owner(path);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(slurp(path), "{}");
    EXPECT_TRUE(open_private_file(path).has_value());

    const auto link = dir_ / "enrollment.link";
    fs::create_symlink(path, link);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    r = restrict_to_owner(link);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ELOOP);
    EXPECT_EQ(mode_of(path), 0644u);  // the link's target is left alone

    r = restrict_to_owner(dir_ / "absent");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().not_found());
}

TEST_F(FileLocks, SecondDescriptorConflicts) {
    const auto store = dir_ / "pins.json";
    const auto lock_path = FileLock::sidecar_for(store);
    EXPECT_EQ(lock_path, dir_ / "pins.json.lock");

    auto held = FileLock::lock_exclusive(lock_path);
    ASSERT_TRUE(held.has_value()) << held.error().describe();
    EXPECT_TRUE(fs::is_regular_file(lock_path));
    EXPECT_TRUE(::fcntl(held->fd(), F_GETFD) & FD_CLOEXEC);

    auto second = FileLock::try_lock(lock_path);
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->has_value());

    auto timed = FileLock::lock_until(lock_path, std::chrono::steady_clock::now() + std::chrono::milliseconds(30));
    ASSERT_FALSE(timed.has_value());
    EXPECT_EQ(timed.error().code, EWOULDBLOCK);

    held->unlock();
    auto third = FileLock::try_lock(lock_path);
    ASSERT_TRUE(third.has_value());
    ASSERT_TRUE(third->has_value());
    { auto moved = std::move(**third); }  // destruction releases
    auto fourth = FileLock::try_lock(lock_path);
    ASSERT_TRUE(fourth.has_value() && fourth->has_value());
}

TEST_F(FileLocks, LockUntilWaitsForRelease) {
    const auto lock_path = dir_ / "state.lock";
    std::ofstream(lock_path) << "content stays";
    auto held = FileLock::lock_exclusive(lock_path);
    ASSERT_TRUE(held.has_value());

    std::atomic<bool> waiting{false};
    std::thread releaser([&] {
        while (!waiting.load()) std::this_thread::yield();
        held->unlock();
    });
    waiting.store(true);
    auto got = FileLock::lock_until(lock_path, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    releaser.join();
    ASSERT_TRUE(got.has_value()) << got.error().describe();
    std::ifstream f(lock_path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "content stays");  // never truncated

    // A far deadline (the 30-year rule) is fine too when the lock is free.
    got->unlock();
    auto far = FileLock::lock_until(lock_path, std::chrono::steady_clock::time_point::max());
    EXPECT_TRUE(far.has_value());
}

TEST_F(FileLocks, RefusesSymlinksAndDirectories) {
    const auto real = dir_ / "real.lock";
    std::ofstream(real) << "";
    const auto link = dir_ / "link.lock";
    fs::create_symlink(real, link);
    auto r = FileLock::lock_exclusive(link);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ELOOP);

    fs::create_directory(dir_ / "d.lock");
    auto d = FileLock::try_lock(dir_ / "d.lock");
    ASSERT_FALSE(d.has_value());
}

using StateFiles = TempDir;

TEST_F(StateFiles, ReadsRegularFilesAndFollowsLinksToThem) {
    std::ofstream(dir_ / "state.json") << "{\"a\":1}";
    fs::create_symlink(dir_ / "state.json", dir_ / "link.json");
    for (const char* name : {"state.json", "link.json"}) {
        auto got = read_state_file(dir_ / name, 7);
        ASSERT_TRUE(got.has_value()) << name << ": " << got.error().describe();
        EXPECT_EQ(std::string(got->begin(), got->end()), "{\"a\":1}");
    }
    auto missing = read_state_file(dir_ / "absent.json", 64);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().not_found());
}

// Whatever is planted at a state file's path, the read ends at once with an error that names the
// path; a FIFO with no writer must not hang it, an endless device must not exhaust memory.
TEST_F(StateFiles, RefusesWhatIsNotABoundedRegularFile) {
    const fs::path fifo = dir_ / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir_ / "dir.json");
    fs::create_symlink("/dev/zero", dir_ / "zero.json");
    std::ofstream(dir_ / "big.json") << std::string(65, 'x');
    const struct {
        const char* name;
        int code;
    } cases[] = {{"fifo.json", EINVAL}, {"dir.json", EINVAL}, {"zero.json", EINVAL}, {"big.json", EFBIG}};
    for (const auto& c : cases) {
        const fs::path p = dir_ / c.name;
        auto got = read_state_file(p, 64);
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error().code, c.code) << c.name;
        EXPECT_NE(got.error().describe().find(p.string()), std::string::npos) << got.error().describe();
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
}
