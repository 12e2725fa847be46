#include "platform/thread.hpp"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <set>
#include <thread>

#include "platform/sys.hpp"

TEST(ThreadId, StableWithinAndDistinctAcrossThreads) {
    const uint64_t mine = qel::platform::thread_id();
    EXPECT_EQ(mine, qel::platform::thread_id());
    EXPECT_EQ(mine, static_cast<uint64_t>(::syscall(SYS_gettid)));

    constexpr int kThreads = 8;
    std::vector<uint64_t> first(kThreads), second(kThreads);
    std::barrier sync(kThreads);  // all alive at once, so ids cannot be reused among them
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            first[i] = qel::platform::thread_id();
            sync.arrive_and_wait();
            second[i] = qel::platform::thread_id();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(first, second);
    std::set<uint64_t> ids(first.begin(), first.end());
    ids.insert(mine);
    EXPECT_EQ(ids.size(), size_t{kThreads + 1});
}

// The process id is read once: a forked child must see its own, not the parent's it inherited.
TEST(ProcessId, ReadOnceAndAgainInAForkedChild) {
    const pid_t parent = qel::platform::sys::pid();
    EXPECT_EQ(parent, ::getpid());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(qel::platform::sys::pid() == ::getpid() && ::getpid() != parent ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(qel::platform::sys::pid(), parent);
}
