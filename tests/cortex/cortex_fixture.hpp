#pragma once
// Shared setup of the Cortex model tests: a runtime of two workers, a RedEX manager on it (in memory
// or under a temporary directory) and small helpers.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cortex/memories/state.hpp"
#include "cortex/tasks/state.hpp"
#include "redex/manager.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "zere/node/channel_name.hpp"

namespace qel::cortex::test {

using qel::test::TempDir;

inline zere::channel::ChannelName channel(const char* name) {
    auto n = zere::channel::ChannelName::make(name);
    EXPECT_TRUE(n.has_value());
    return *n;
}

// The ids of a list of tasks or memories, in its order.
inline std::vector<uint64_t> ids(const std::vector<Task>& v) {
    std::vector<uint64_t> out;
    for (const auto& t : v) out.push_back(t.id);
    return out;
}

inline std::vector<uint64_t> ids(const std::vector<MemoryRef>& v) {
    std::vector<uint64_t> out;
    for (const auto& m : v) out.push_back(m->id);
    return out;
}

inline std::shared_ptr<rt::Runtime> make_runtime() {
    rt::RuntimeOptions o;
    o.worker_threads = 2;
    o.thread_name = "cortex-test";
    auto r = rt::Runtime::create(o);
    EXPECT_TRUE(r.has_value());
    return *r;
}

// Conditions no event announces, such as a count of waiters, are polled with a bound.
using qel::test::eventually;

// Keeps every worker of a runtime busy on a blocking wait until release(), so no task runs meanwhile:
// what a write does on its own thread can then be told apart from what the fold task does.
class WorkersHeld {
public:
    WorkersHeld(rt::Runtime& runtime, std::ptrdiff_t workers) : started_(workers) {
        for (std::ptrdiff_t i = 0; i < workers; ++i) held_.push_back(rt::spawn(runtime, hold(started_, release_)));
        started_.wait();
    }
    ~WorkersHeld() { release(); }
    WorkersHeld(const WorkersHeld&) = delete;
    WorkersHeld& operator=(const WorkersHeld&) = delete;

    void release() {
        if (released_) return;
        released_ = true;
        release_.count_down();
        for (auto& h : held_) (void)h.join_blocking();
    }

private:
    static rt::Task<void> hold(std::latch& started, std::latch& release) {
        started.count_down();
        release.wait();
        co_return;
    }
    std::latch started_;
    std::latch release_{1};
    bool released_ = false;
    std::vector<rt::JoinHandle<void>> held_;
};

class CortexTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtime = make_runtime();
        redex = redex::Redex::create(redex::RedexOptions{runtime->handle(), nullptr});
    }
    void TearDown() override {
        redex.reset();
        runtime->shutdown();
    }

    std::shared_ptr<redex::Redex> persistent_manager(const std::filesystem::path& dir) const {
        return redex::Redex::with_persistent_dir(dir, redex::RedexOptions{runtime->handle(), nullptr});
    }

    std::shared_ptr<rt::Runtime> runtime;
    std::shared_ptr<redex::Redex> redex;
};

}  // namespace qel::cortex::test
