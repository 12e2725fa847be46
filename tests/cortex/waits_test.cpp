// Waits on the fold's watermarks and watches fed by the change journal, through a real adapter:
// a satisfied wait completes without suspending, a pending one wakes when the fold passes it and when
// the fold ends, and a watch publishes exactly for the folds that change its result.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <exception>
#include <limits>
#include <optional>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "cortex/events.hpp"
#include "cortex/memories/adapter.hpp"
#include "cortex/tasks/adapter.hpp"
#include "cortex/watch.hpp"
#include "cortex_fixture.hpp"

namespace qel::cortex::test {
namespace {

constexpr uint64_t kWaitOrigin = 0x5A;
constexpr uint64_t kForever = std::numeric_limits<uint64_t>::max();

TasksAdapter open_waits_model(const std::shared_ptr<redex::Redex>& redex) {
    auto t = TasksAdapter::open_blocking(redex, kWaitOrigin);
    EXPECT_TRUE(t.has_value()) << t.error().to_string();
    return *t;
}

uint64_t written(Result<uint64_t, CortexAdapterError> r) {
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r.value_or(0);
}

// Runs `task` on a private io_context with nothing but the handlers that are ready: true when it
// finished there, i.e. without waiting for a timer, the fold task or any other thread.
template <class T>
bool completes_without_waiting(rt::Task<T> task) {
    boost::asio::io_context ctx;
    bool done = false;
    boost::asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr, auto&&...) { done = true; });
    ctx.poll();
    return done;
}

TEST_F(CortexTest, SatisfiedWaitsCompleteWithoutSuspending) {
    TasksAdapter t = open_waits_model(redex);
    const uint64_t seq = written(t.create(1, "a", 1));
    ASSERT_TRUE(t.wait_for_seq_blocking(seq).reached);

    EXPECT_TRUE(completes_without_waiting(t.wait_for_token(t.token(seq), 1000)));
    EXPECT_TRUE(completes_without_waiting(t.wait_for_token(t.token(seq), kForever)));
    EXPECT_TRUE(completes_without_waiting(t.wait_for_seq(seq)));

    // The blocking forms answer a satisfied wait on the calling thread: even a runtime that has shut
    // down (so no task can run) does not change the answer.
    runtime->shutdown();
    EXPECT_TRUE(t.wait_for_token_blocking(t.token(seq), 1000).has_value());
    EXPECT_TRUE(t.wait_for_seq_blocking(seq).reached);
}

TEST_F(CortexTest, PendingWaitsWakeWhenTheFoldPassesThem) {
    TasksAdapter t = open_waits_model(redex);
    const uint64_t first = written(t.create(1, "a", 1));
    ASSERT_TRUE(t.wait_for_seq_blocking(first).reached);
    const uint64_t target = first + 3;

    // Three kinds of waiters on a sequence not yet written: blocking token, blocking sequence, task.
    std::atomic<int> woken{0};
    std::thread token_waiter([&] {
        EXPECT_TRUE(t.wait_for_token_blocking(t.token(target), kForever).has_value());
        ++woken;
    });
    std::thread seq_waiter([&] {
        EXPECT_TRUE(t.wait_for_seq_blocking(target).reached);
        ++woken;
    });
    auto task_waiter = rt::spawn(runtime->handle(), t.wait_for_token(t.token(target), kForever));

    // Folds below the target wake nobody for good.
    for (uint64_t id = 2; id <= 3; ++id) ASSERT_TRUE(t.wait_for_seq_blocking(written(t.create(id, "b", id))).reached);
    EXPECT_EQ(woken.load(), 0);
    EXPECT_FALSE(task_waiter.is_finished());
    // Two more writes pass the target.
    written(t.create(4, "c", 4));
    written(t.create(5, "d", 5));
    token_waiter.join();
    seq_waiter.join();
    EXPECT_EQ(woken.load(), 2);
    auto r = task_waiter.join_blocking();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->has_value());
    EXPECT_EQ(t.adapter()->wait_queue_available(), kModelWaitQueueLimit);
}

// A write folds what it appended on its own thread, and a wait helps with entries nobody folded: with
// every runtime worker held (so the fold task cannot run), each write is in the state when it
// returns, a wait folds other appends before its sequence first, in order, and entries further
// behind than the help limit are left to the fold task.
TEST_F(CortexTest, WritesFoldOnTheWritingThreadAndWaitsHelp) {
    TasksAdapter t = open_waits_model(redex);
    ChangesStream changes = t.adapter()->changes();
    WorkersHeld held(*runtime, 2);

    for (uint64_t id = 1; id <= 3; ++id) {
        const uint64_t seq = written(t.create(id, "own", id));
        EXPECT_EQ(t.count(), id);
        EXPECT_EQ(t.adapter()->applied_through(), std::optional<uint64_t>(seq));
        if (id == 1) {
            EXPECT_TRUE(t.wait_for_token_blocking(t.token(seq), 0).has_value());
        } else if (id == 2) {
            EXPECT_TRUE(completes_without_waiting(t.wait_for_token(t.token(seq), kForever)));
        } else {
            EXPECT_TRUE(completes_without_waiting(t.wait_for_seq(seq)));
        }
    }
    // A plain append (seq 3) is not folded by itself, and a write after it (seq 4) folds only its own
    // entry when it is the next one; a wait on the write folds both, in order.
    auto other_record = [](uint64_t id, uint64_t seq) {
        return encode_record(tasks::Event{tasks::Create{id, "other", id}}, 0x77, seq);
    };
    ASSERT_EQ(t.adapter()->file()->append(other_record(10, 0)).value_or(0), 3u);
    const uint64_t renamed = written(t.rename(10, "renamed", 10));
    EXPECT_EQ(t.count(), 3u);
    EXPECT_TRUE(t.wait_for_token_blocking(t.token(renamed), 0).has_value());
    EXPECT_EQ(t.count(), 4u);
    EXPECT_EQ(t.get(10).value_or(Task{}).title, "renamed");
    // The change stream heard every sequence once, in order.
    std::vector<uint64_t> heard;
    bool ended = false;
    while (auto s = changes.try_recv(ended)) heard.push_back(*s);
    EXPECT_EQ(heard, (std::vector<uint64_t>{0, 1, 2, 3, 4}));

    // Plain appends further behind than the help limit: neither a write after them nor a wait on it
    // folds them here.
    for (uint64_t i = 0; i < kHelpLimit + 6; ++i) {
        ASSERT_TRUE(t.adapter()->file()->append(other_record(100 + i, i + 1)).has_value());
    }
    const uint64_t own = written(t.create(500, "own", 500));
    EXPECT_EQ(t.adapter()->folded_through(), std::optional<uint64_t>(4));
    EXPECT_EQ(t.wait_for_token_blocking(t.token(own), 0).error().kind, TokenWaitError::Kind::TimedOut);
    EXPECT_EQ(t.adapter()->folded_through(), std::optional<uint64_t>(4));
    // A nearer wait helps, and then the write is within reach.
    EXPECT_TRUE(t.wait_for_token_blocking(t.token(own - 10), 0).has_value());
    EXPECT_TRUE(t.wait_for_token_blocking(t.token(own), 0).has_value());
    EXPECT_EQ(t.count(), 4 + kHelpLimit + 6 + 1);

    held.release();
    const uint64_t after = written(t.create(501, "after", 1));
    ASSERT_TRUE(t.wait_for_token_blocking(t.token(after), kForever).has_value());
    EXPECT_TRUE(t.is_running());
    EXPECT_EQ(t.adapter()->skipped_records(), 0u);
}

// While writes fold their own records the fold task stands by instead of following its tail; it still
// folds, with nobody waiting, what the writes did not: plain appends to the channel and a write that
// found the state read-locked (which returns at once all the same), and after a quiet spell it
// follows the file again.
TEST_F(CortexTest, TheFoldTaskFoldsWhatTheWritesLeave) {
    TasksAdapter t = open_waits_model(redex);
    auto folded_to = [&](uint64_t seq) {
        return eventually([&] { return t.adapter()->folded_through().value_or(0) >= seq; });
    };
    uint64_t id = 0;
    auto burst = [&] {
        for (int i = 0; i < 300; ++i, ++id) written(t.create(id, "burst", id));
    };
    auto plain_append = [&] {
        auto r = t.adapter()->file()->append(encode_record(tasks::Event{tasks::Create{id, "plain", id}}, 0x77, id));
        ++id;
        EXPECT_TRUE(r.has_value());
        return r.value_or(0);
    };

    burst();
    EXPECT_TRUE(folded_to(plain_append()));
    burst();
    {
        std::shared_lock reading(t.adapter()->state_lock());
        const uint64_t seq = written(t.create(id, "while read", id));
        ++id;
        EXPECT_LT(t.adapter()->folded_through().value_or(0), seq);
        reading.unlock();
        EXPECT_TRUE(folded_to(seq));
    }
    std::this_thread::sleep_for(20 * kStandbyTurn);  // idle long enough for the fold task to stand by
    EXPECT_TRUE(folded_to(plain_append()));
    EXPECT_EQ(t.count(), id);
    EXPECT_EQ(t.adapter()->applied_through(), t.adapter()->folded_through());
    EXPECT_TRUE(t.is_running());
}

// Writers on several threads, each waiting for its own writes (and so folding them when it can) while
// the fold task folds the rest: the state is the one a plain refold of the channel gives (every task's title is the one
// of its last rename in sequence order), and the change stream never goes back.
TEST_F(CortexTest, ConcurrentWritersFoldInSequenceOrder) {
    constexpr uint64_t kTasks = 10;
    constexpr int kThreads = 4;
    constexpr uint64_t kPerThread = 500;
    constexpr uint64_t kEntries = kTasks + kThreads * kPerThread;
    TasksAdapter t = open_waits_model(redex);
    for (uint64_t id = 0; id < kTasks; ++id) written(t.create(id, "start", 0));

    std::atomic<bool> ordered{true};
    std::thread listener([&, changes = t.adapter()->changes()] {
        uint64_t prev = kNone;
        for (;;) {
            auto s = changes.blocking_recv();
            if (!s) return;
            if (prev != kNone && *s <= prev) ordered = false;
            prev = *s;
            if (*s == kEntries - 1) return;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kThreads; ++w) {
        writers.emplace_back([&, w] {
            for (uint64_t i = 0; i < kPerThread; ++i) {
                const uint64_t seq = written(t.rename(i % kTasks, fmt::format("w{}-{}", w, i), i + 1));
                if (i % 3 == 0) {
                    EXPECT_TRUE(t.wait_for_token_blocking(t.token(seq), kForever).has_value());
                }
            }
        });
    }
    for (auto& w : writers) w.join();
    ASSERT_TRUE(t.wait_for_seq_blocking(kEntries - 1).reached);
    listener.join();
    EXPECT_TRUE(ordered.load());
    EXPECT_EQ(t.adapter()->applied_through(), std::optional<uint64_t>(kEntries - 1));

    // A second handle over the same channel folds it from the start with its fold task alone.
    TasksAdapter refold = open_waits_model(redex);
    auto tasks_of = [](const TasksAdapter& a) {
        return a.adapter()->with_read([](const TasksState& s, std::optional<uint64_t>) { return s.tasks; });
    };
    EXPECT_EQ(tasks_of(t), tasks_of(refold));
}

// A deadline ends a pending wait that nothing wakes; the fold's end wakes the others, also when it
// ends because the runtime shuts down under it.
TEST_F(CortexTest, PendingWaitsEndOnDeadlineCloseAndRuntimeShutdown) {
    TasksAdapter t = open_waits_model(redex);
    const uint64_t seq = written(t.create(1, "a", 1));
    ASSERT_TRUE(t.wait_for_seq_blocking(seq).reached);

    EXPECT_EQ(t.wait_for_token_blocking(t.token(seq + 1), 30).error().kind, TokenWaitError::Kind::TimedOut);
    auto timed = rt::block_on(*runtime, t.wait_for_token(t.token(seq + 1), 30));
    ASSERT_TRUE(timed.has_value());
    EXPECT_EQ(timed->error().kind, TokenWaitError::Kind::TimedOut);

    // Close: blocking and task waits end with Stopped.
    {
        std::thread blocked([&] {
            auto r = t.wait_for_token_blocking(t.token(seq + 1), kForever);
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().to_string(), "fold task stopped before reaching token seq (applied through 0)");
        });
        auto task = rt::spawn(runtime->handle(), t.wait_for_seq(seq + 1));
        t.close();
        blocked.join();
        auto r = task.join_blocking();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, (SeqWait{false, seq}));
    }

    // Runtime shutdown: the fold task is cancelled where it waits; its waiters learn it.
    auto manager = redex::Redex::create(redex::RedexOptions{runtime->handle(), nullptr});
    TasksAdapter u = open_waits_model(manager);
    ASSERT_TRUE(u.is_running());
    std::thread blocked([&] {
        EXPECT_EQ(u.wait_for_seq_blocking(0), (SeqWait{false, std::nullopt}));
        auto r = u.wait_for_token_blocking(u.token(0), kForever);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), "fold task stopped before applying any event");
    });
    runtime->shutdown();
    blocked.join();
    EXPECT_FALSE(u.is_running());
}

// Opens a model with the calling thread driving the open, so that it completes while every runtime
// worker is held: the model's fold task is then spawned but cannot have started.
template <class Model>
Model open_here(const std::shared_ptr<redex::Redex>& manager) {
    boost::asio::io_context ctx;
    std::optional<Result<Model, CortexAdapterError>> opened;
    boost::asio::co_spawn(
        ctx, Model::open(manager, kWaitOrigin),
        [&](std::exception_ptr, Result<Model, CortexAdapterError> r) { opened.emplace(std::move(r)); });
    ctx.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(opened.has_value());
    if (!opened) return Model{};
    EXPECT_TRUE(opened->has_value()) << opened->error().to_string();
    return std::move(*opened).value_or(Model{});
}

uint64_t write_one(const TasksAdapter& t, uint64_t round) { return written(t.create(round, "own", round)); }
uint64_t write_one(const MemoriesAdapter& m, uint64_t round) {
    return written(m.store(round, "own", {"t"}, "s", round));
}

// Rounds of open (empty channel) + write + a wait that folds the write on its own thread + close.
// Every round the fold task must end: a later token wait reports the stop (not a time-out), a later
// sequence wait is not reached, the adapter no longer runs, and a change stream taken before the
// close hears the write and then ends. With `hold_workers` the close lands before the fold task has
// run at all; without, it races wherever the task is.
template <class Model>
void close_after_own_wait(rt::Runtime& runtime, bool hold_workers, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        auto manager = redex::Redex::create(redex::RedexOptions{runtime.handle(), nullptr});
        std::optional<WorkersHeld> held;
        if (hold_workers) held.emplace(runtime, 2);
        Model model = hold_workers ? open_here<Model>(manager) : *Model::open_blocking(manager, kWaitOrigin);
        ASSERT_TRUE(model.adapter());
        ChangesStream changes = model.adapter()->changes();
        const uint64_t seq = write_one(model, static_cast<uint64_t>(round) + 1);
        ASSERT_TRUE(model.wait_for_seq_blocking(seq).reached);
        model.close();
        if (held) held->release();

        // Bounded: a fold task left running makes this a time-out instead of the stop.
        auto later = model.wait_for_token_blocking(model.token(seq + 1), 5000);
        ASSERT_FALSE(later.has_value());
        ASSERT_EQ(later.error().kind, TokenWaitError::Kind::Stopped) << later.error().to_string();
        EXPECT_FALSE(model.is_running());
        EXPECT_EQ(model.wait_for_seq_blocking(seq + 1), (SeqWait{false, seq}));
        EXPECT_TRUE(model.wait_for_token_blocking(model.token(seq), 0).has_value());
        bool ended = false;
        EXPECT_EQ(changes.try_recv(ended), std::optional<uint64_t>(seq));
        // The ending fold stops running first and ends its change stream right after (once any write
        // still publishing its own sequences is through): the end may follow the stop by a moment.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!ended && std::chrono::steady_clock::now() < until) {
            if (auto extra = changes.try_recv(ended)) {
                ADD_FAILURE() << "sequence " << *extra << " after the close";
                break;
            }
            std::this_thread::yield();
        }
        EXPECT_TRUE(ended);
    }
}

TEST_F(CortexTest, ACloseRightAfterAWaitThatFoldedItsOwnEntryEndsTheFold) {
    struct Case {
        const char* name;
        void (*run)(rt::Runtime&, bool, int);
        bool hold_workers;
        int rounds;
    };
    const Case cases[] = {
        {"tasks, fold task not started", close_after_own_wait<TasksAdapter>, true, 5},
        {"memories, fold task not started", close_after_own_wait<MemoriesAdapter>, true, 5},
        {"tasks, racing the fold task", close_after_own_wait<TasksAdapter>, false, 100},
        {"memories, racing the fold task", close_after_own_wait<MemoriesAdapter>, false, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.run(*runtime, c.hold_workers, c.rounds);
        if (HasFatalFailure()) return;
    }
}

// The watch evaluator through the adapter, driven by hand: a refresh publishes a list exactly when the
// folds since the last one changed the result (deletes included), and agrees with a fresh evaluation.
TEST_F(CortexTest, WatchPublishesExactlyForChangesToItsResult) {
    TasksAdapter t = open_waits_model(redex);
    TasksQuery pending;
    pending.status = TaskStatus::Pending;
    ModelWatchEval<TasksState, Task> eval(t.adapter(), pending);
    EXPECT_TRUE(eval.initial().empty());

    auto fold = [&](Result<uint64_t, CortexAdapterError> w) {
        ASSERT_TRUE(t.wait_for_seq_blocking(written(std::move(w))).reached);
    };
    auto ids_now = [&]() -> std::optional<std::vector<uint64_t>> {
        auto list = eval.refresh();
        if (!list) return std::nullopt;
        std::vector<uint64_t> out;
        for (const Task& task : *list) out.push_back(task.id);
        // Whatever was published equals what a new watch would see.
        ModelWatchEval<TasksState, Task> fresh(t.adapter(), pending);
        EXPECT_TRUE(same_results(*list, fresh.initial()));
        return out;
    };
    using Ids = std::optional<std::vector<uint64_t>>;

    EXPECT_EQ(ids_now(), Ids{});  // nothing folded
    fold(t.create(2, "b", 1));
    fold(t.create(1, "a", 1));
    EXPECT_EQ(ids_now(), (Ids{{1, 2}}));
    fold(t.complete(1, 2));
    EXPECT_EQ(ids_now(), (Ids{{2}}));
    fold(t.rename(1, "completed, renamed", 3));  // not in the result
    fold(t.remove(9));                           // no such task
    fold(t.complete(7, 3));                      // no such task
    EXPECT_EQ(ids_now(), Ids{});
    fold(t.rename(2, "b2", 4));  // same id, new title: published
    auto renamed = eval.refresh();
    ASSERT_TRUE(renamed.has_value());
    ASSERT_EQ(renamed->size(), 1u);
    EXPECT_EQ((*renamed)[0].title, "b2");
    fold(t.remove(2));
    EXPECT_EQ(ids_now(), (Ids{std::vector<uint64_t>{}}));
    fold(t.create(3, "c", 5));
    fold(t.remove(3));  // created and deleted within one burst: no change
    EXPECT_EQ(ids_now(), Ids{});

    // More folds between two refreshes than the journal remembers: a full evaluation, same answer.
    uint64_t last = 0;
    for (uint64_t id = 100; id < 100 + ChangeJournal::kCapacity + 10; ++id) last = written(t.create(id, "n", id));
    ASSERT_TRUE(t.wait_for_seq_blocking(last).reached);
    auto many = ids_now();
    ASSERT_TRUE(many.has_value());
    EXPECT_EQ(many->size(), ChangeJournal::kCapacity + 10);
    EXPECT_EQ(many->front(), 100u);
}

TEST(CortexChangeJournal, KeysAfterASequenceUntilForgotten) {
    ChangeJournal j;
    std::vector<uint64_t> keys;
    EXPECT_TRUE(j.keys_after(kNone, keys));
    EXPECT_TRUE(keys.empty());
    for (uint64_t seq = 0; seq < 10; ++seq) j.record(seq, 100 + seq);
    ASSERT_TRUE(j.keys_after(6, keys));
    EXPECT_EQ(keys, (std::vector<uint64_t>{109, 108, 107}));
    keys.clear();
    ASSERT_TRUE(j.keys_after(kNone, keys));
    EXPECT_EQ(keys.size(), 10u);

    // Past its capacity the oldest entries are forgotten: a reader from before them must look again
    // at everything, one from after them still gets its keys.
    for (uint64_t seq = 10; seq < ChangeJournal::kCapacity + 5; ++seq) j.record(seq, seq);
    keys.clear();
    EXPECT_FALSE(j.keys_after(kNone, keys));
    EXPECT_FALSE(j.keys_after(3, keys));
    keys.clear();
    ASSERT_TRUE(j.keys_after(4, keys));
    EXPECT_EQ(keys.size(), ChangeJournal::kCapacity);
    keys.clear();
    ASSERT_TRUE(j.keys_after(ChangeJournal::kCapacity + 2, keys));
    EXPECT_EQ(keys, (std::vector<uint64_t>{ChangeJournal::kCapacity + 4, ChangeJournal::kCapacity + 3}));
}

}  // namespace
}  // namespace qel::cortex::test
