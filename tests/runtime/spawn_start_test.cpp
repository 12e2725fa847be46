// Where and when a spawned task starts: never on the spawning thread before `spawn` (or
// `spawn_beside`) returns, so a caller may spawn while it holds a lock that the task takes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helpers.hpp"

extern char** environ;

namespace qel::rt {
namespace {

using namespace std::chrono_literals;
using test::make_runtime;
using test::run;

// What the spawned task saw when it began.
struct Start {
    std::atomic<bool> spawn_returned{false};  // set by the spawner once `spawn` is back
    std::atomic<bool> began_before_return{false};
    std::thread::id thread;
};

Task<void> record_start(std::shared_ptr<Start> s) {
    s->began_before_return = !s->spawn_returned.load();
    s->thread = std::this_thread::get_id();
    co_await sleep(1ms);  // a real suspension after the record
}

enum class How { Spawn, SpawnBeside };

// Spawns `record_start` on `target` from a task, the way `how` says; true when the task began
// before the spawn returned.
Task<bool> spawn_from_task(RuntimeHandle target, How how) {
    auto s = std::make_shared<Start>();
    Task<void> body = record_start(s);
    JoinHandle<void> k;
    if (how == How::Spawn) {
        k = spawn(target, std::move(body));
    } else {
        k = co_await spawn_beside(target, std::move(body));
    }
    s->spawn_returned = true;
    Task<Result<void, JoinError>> join = k.join();
    auto joined = co_await std::move(join);
    EXPECT_TRUE(joined.has_value());
    co_return s->began_before_return.load();
}

// From a worker of its own runtime the task used to begin on the spawning thread, inside `spawn`.
TEST(SpawnStart, ATaskNeverBeginsBeforeSpawnReturns) {
    auto rt = make_runtime(4);
    auto other = make_runtime(2, "qel-rt-other");
    for (How how : {How::Spawn, How::SpawnBeside}) {
        SCOPED_TRACE(how == How::Spawn ? "spawn" : "spawn_beside");
        // Repeated: the outcome does not depend on which worker spawns or how busy the others are.
        for (int i = 0; i < 20; ++i) EXPECT_FALSE(run(*rt, spawn_from_task(rt->handle(), how)));
    }
    // From another runtime's task and from a plain thread the task is queued for the workers, as before.
    EXPECT_FALSE(run(*other, spawn_from_task(rt->handle(), How::Spawn)));
    auto s = std::make_shared<Start>();
    auto k = spawn(*rt, record_start(s));
    s->spawn_returned = true;
    ASSERT_TRUE(k.join_blocking().has_value());
    EXPECT_NE(s->thread, std::this_thread::get_id());
}

// A task spawned (both forms) by a worker that holds a lock, which the task takes as its first step.
// Started on the spawning thread, the task would wait for a lock its own thread holds, forever: the
// case runs in a child process that the test kills when it has not ended in a bound.
TEST(SpawnStart, SpawningUnderALockTheTaskTakesAtOnceDoesNotDeadlock) {
    if (std::getenv("QEL_SPAWN_UNDER_LOCK_CHILD")) {
        auto rt = make_runtime(2);
        auto under_lock = [](RuntimeHandle h) -> Task<int> {
            auto mu = std::make_shared<std::mutex>();
            auto takes_lock = [](std::shared_ptr<std::mutex> m) -> Task<int> {
                std::lock_guard lock(*m);
                co_return 1;
            };
            JoinHandle<int> a;
            JoinHandle<int> b;
            {
                // Held across spawn_beside too, which does not suspend: the lock stays on this thread.
                std::lock_guard lock(*mu);
                a = spawn(h, takes_lock(mu));
                Task<int> beside = takes_lock(mu);
                b = co_await spawn_beside(h, std::move(beside));
            }
            Task<Result<int, JoinError>> ja = a.join();
            Task<Result<int, JoinError>> jb = b.join();
            const auto x = co_await std::move(ja);
            const auto y = co_await std::move(jb);
            co_return x.value_or(0) + y.value_or(0);
        };
        EXPECT_EQ(run(*rt, under_lock(rt->handle())), 2);
        return;
    }
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) vars.emplace_back(*e);
    vars.push_back("QEL_SPAWN_UNDER_LOCK_CHILD=1");
    std::vector<char*> env;
    for (auto& v : vars) env.push_back(v.data());
    env.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = "--gtest_filter=SpawnStart.SpawningUnderALock*";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0) << "posix_spawn";
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(pid, SIGKILL);
            (void)::waitpid(pid, &status, 0);
            FAIL() << "a task spawned under a lock it takes at once did not end within 15 s (deadlocked)";
        }
        std::this_thread::sleep_for(10ms);  // poll step of a non-blocking waitpid
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qel::rt
