// One writer per persistent channel directory: a second opener, through another manager of the same
// process or from another process, is refused until the holder closes the file or dies. The other
// processes are this test binary again, running only RedexWriterLockChild.Run in the mode the
// environment names.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "file_support.hpp"
#include "redex/manager.hpp"

extern char** environ;

namespace qel::redex {
namespace {

using namespace test;

constexpr const char* kDirEnv = "QEL_REDEX_LOCK_DIR";
constexpr const char* kModeEnv = "QEL_REDEX_LOCK_MODE";
constexpr int kReportFd = 3;
constexpr uint64_t kBatch = 10;

std::string payload(uint64_t seq) { return "entry-" + std::to_string(seq); }

zere::channel::ChannelName name(const char* n) { return zere::channel::ChannelName::make(n).value(); }

void report(const std::string& line) {
    const std::string l = line + "\n";
    (void)!::write(kReportFd, l.data(), l.size());
}

// hold: opens the channel, appends kBatch entries, reports "ready <next_seq>", and appends kBatch
//       more for every line read from stdin, reporting again; it never closes (the parent kills it).
// try:  opens the channel and reports "refused <text>" or "opened <next_seq>", then closes it.
TEST(RedexWriterLockChild, Run) {
    const char* dir = std::getenv(kDirEnv);
    const char* mode = std::getenv(kModeEnv);
    if (dir == nullptr || mode == nullptr) GTEST_SKIP() << "runs only as the writer lock test's child";
    auto runtime = small_runtime();
    auto f = RedexFile::open_persistent(dir, "shared/chan", persistent_config(), {runtime->handle(), nullptr});
    if (std::strcmp(mode, "try") == 0) {
        if (!f) return report("refused " + f.error().to_string());
        report("opened " + std::to_string((*f)->next_seq()));
        ASSERT_TRUE((*f)->close());
        return;
    }
    ASSERT_TRUE(f) << f.error().to_string();
    for (;;) {
        for (uint64_t i = 0; i < kBatch; ++i) ASSERT_TRUE((*f)->append(bytes_of(payload((*f)->next_seq()))));
        ASSERT_TRUE((*f)->sync());
        report("ready " + std::to_string((*f)->next_seq()));
        char c = 0;
        if (::read(0, &c, 1) != 1) ::pause();
    }
}

// A child process of this binary in `mode`; its reports come on `out`, its stdin is `in`.
struct Child {
    pid_t pid = -1;
    int out = -1;
    int in = -1;
    std::string buffered;

    // The next report line, waiting at most 20 s.
    std::string line() {
        for (;;) {
            if (auto nl = buffered.find('\n'); nl != std::string::npos) {
                std::string l = buffered.substr(0, nl);
                buffered.erase(0, nl + 1);
                return l;
            }
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, 20000) != 1) return "<no report>";
            char buf[512];
            const ssize_t n = ::read(out, buf, sizeof buf);
            if (n <= 0) return "<ended>";
            buffered.append(buf, static_cast<std::size_t>(n));
        }
    }
    int wait() {
        int status = 0;
        (void)::waitpid(pid, &status, 0);
        ::close(out);
        if (in >= 0) ::close(in);
        return status;
    }
};

Child spawn_child(const fs::path& dir, const char* mode) {
    std::vector<std::string> vars = {std::string(kDirEnv) + "=" + dir.string(), std::string(kModeEnv) + "=" + mode};
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "QEL_REDEX_LOCK_", 15) != 0) env.push_back(*e);
    for (auto& v : vars) env.push_back(v.data());
    env.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=RedexWriterLockChild.Run";
    char* argv[] = {exe.data(), filter.data(), nullptr};

    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], kReportFd);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    Child c;
    const int rc = ::posix_spawn(&c.pid, exe.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    if (rc != 0) throw std::runtime_error("posix_spawn");
    c.out = out[0];
    c.in = in[1];
    return c;
}

void expect_entries(const std::shared_ptr<RedexFile>& f, uint64_t n) {
    ASSERT_EQ(f->next_seq(), n);
    const auto evs = f->read_range(0, UINT64_MAX);
    ASSERT_EQ(evs.size(), n);
    for (uint64_t s = 0; s < n; ++s) {
        EXPECT_EQ(evs[s].seq(), s);
        EXPECT_EQ(payload_text(evs[s]), payload(s));
    }
}

TEST(RedexWriterLock, SecondManagerInTheSameProcessIsRefusedUntilClose) {
    ScratchDir dir;
    auto runtime = small_runtime();
    auto first = Redex::with_persistent_dir(dir.path(), {runtime->handle(), nullptr});
    auto second = Redex::with_persistent_dir(dir.path(), {runtime->handle(), nullptr});
    const std::string refusal =
        "channel error: channel directory is in use by another writer: " + (dir.path() / "shared" / "chan").string();

    auto held = first->open_file(name("shared/chan"), persistent_config());
    ASSERT_TRUE(held) << held.error().to_string();
    // A channel nested under it, and the same name through the same manager, are not in the way.
    ASSERT_TRUE(second->open_file(name("shared/chan/sub"), persistent_config()));
    ASSERT_TRUE(first->open_file(name("shared/chan"), persistent_config()));

    auto refused = second->open_file(name("shared/chan"), persistent_config());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, RedexError::Kind::Channel);
    EXPECT_EQ(refused.error().to_string(), refusal);
    for (uint64_t s = 0; s < 20; ++s) ASSERT_EQ((*held)->append(bytes_of(payload(s))).value(), s);
    // Still refused, and a refusal registers nothing: the same manager tries again later.
    EXPECT_EQ(second->open_file(name("shared/chan"), persistent_config()).error().to_string(), refusal);

    ASSERT_TRUE((*held)->close());
    EXPECT_EQ((*held)->append(bytes_of("late")).error().kind, RedexError::Kind::Closed);
    EXPECT_EQ((*held)->compact_to(1).error().kind, RedexError::Kind::Closed);
    auto reopened = second->open_file(name("shared/chan"), persistent_config());
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    expect_entries(*reopened, 20);

    // A file dropped without close gives the lock up too.
    held->reset();
    reopened->reset();
    second.reset();
    auto third =
        RedexFile::open_persistent(dir.path(), "shared/chan", persistent_config(), {runtime->handle(), nullptr});
    ASSERT_TRUE(third) << third.error().to_string();
    expect_entries(*third, 20);
}

TEST(RedexWriterLock, OtherProcessesAreRefusedUntilTheHolderIsKilled) {
    ScratchDir dir;
    Child holder = spawn_child(dir.path(), "hold");
    ASSERT_EQ(holder.line(), "ready 10");
    const std::string refusal = "refused channel error: channel directory is in use by another writer: " +
                                (dir.path() / "shared" / "chan").string();

    // Another process, and this one, are refused while the holder lives.
    Child other = spawn_child(dir.path(), "try");
    EXPECT_EQ(other.line(), refusal);
    EXPECT_EQ(other.wait(), 0);
    auto runtime = small_runtime();
    auto here =
        RedexFile::open_persistent(dir.path(), "shared/chan", persistent_config(), {runtime->handle(), nullptr});
    ASSERT_FALSE(here);
    EXPECT_EQ("refused " + here.error().to_string(), refusal);

    // The holder goes on appending after the refusals, then dies without closing anything.
    ASSERT_EQ(::write(holder.in, "x", 1), 1);
    ASSERT_EQ(holder.line(), "ready 20");
    ::kill(holder.pid, SIGKILL);
    const int status = holder.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    Child third = spawn_child(dir.path(), "try");
    EXPECT_EQ(third.line(), "opened 20");
    EXPECT_EQ(third.wait(), 0);
    auto f = RedexFile::open_persistent(dir.path(), "shared/chan", persistent_config(), {runtime->handle(), nullptr});
    ASSERT_TRUE(f) << f.error().to_string();
    expect_entries(*f, 20);
}

}  // namespace
}  // namespace qel::redex
