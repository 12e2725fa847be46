// Where and when a spawned task starts: from a worker of its own runtime it begins on the spawning
// thread, before `spawn` (or `spawn_beside`) returns, and runs there up to its first suspension; from
// anywhere else it is queued for the runtime's workers.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "helpers.hpp"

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

struct Outcome {
    bool began_before_return = false;
    bool on_spawning_thread = false;
};

enum class How { Spawn, SpawnBeside };

// Spawns `record_start` on `target` from a task, the way `how` says.
Task<Outcome> spawn_from_task(RuntimeHandle target, How how) {
    auto s = std::make_shared<Start>();
    const std::thread::id here = std::this_thread::get_id();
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
    co_return Outcome{s->began_before_return.load(), s->thread == here};
}

// The reason a caller must not spawn while it holds a lock that the task takes before it suspends.
TEST(SpawnStart, FromAWorkerOfItsRuntimeATaskBeginsOnTheSpawningThreadBeforeSpawnReturns) {
    auto rt = make_runtime(4);
    for (How how : {How::Spawn, How::SpawnBeside}) {
        SCOPED_TRACE(how == How::Spawn ? "spawn" : "spawn_beside");
        // Repeated: the outcome does not depend on which worker spawns or how busy the others are.
        for (int i = 0; i < 20; ++i) {
            const Outcome o = run(*rt, spawn_from_task(rt->handle(), how));
            EXPECT_TRUE(o.began_before_return);
            EXPECT_TRUE(o.on_spawning_thread);
        }
    }
}

TEST(SpawnStart, FromAnotherRuntimeOrAPlainThreadATaskIsQueuedForTheWorkers) {
    auto rt = make_runtime(2);
    auto other = make_runtime(2, "qel-rt-other");
    // A task of `other` spawning on `rt` (both forms: spawn_beside is spawn there).
    for (How how : {How::Spawn, How::SpawnBeside})
        EXPECT_FALSE(run(*other, spawn_from_task(rt->handle(), how)).on_spawning_thread);
    // A plain thread.
    auto s = std::make_shared<Start>();
    auto k = spawn(*rt, record_start(s));
    s->spawn_returned = true;
    ASSERT_TRUE(k.join_blocking().has_value());
    EXPECT_NE(s->thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace qel::rt
