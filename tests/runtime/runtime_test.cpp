#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "helpers.hpp"
#include "runtime/channel.hpp"
#include "runtime/sync.hpp"

namespace qel::rt {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::make_runtime;
using test::run;

std::string thread_name() {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

Task<int> add(int a, int b) {
    co_await sleep(1ms);  // the task waits on a timer
    co_return a + b;
}

Task<int> fails() {
    co_await sleep(1ms);  // the task waits on a timer
    throw std::runtime_error("boom");
}

TEST(Runtime, SpawnJoinsValuesVoidAndPanics) {
    auto rt = make_runtime();
    auto h = spawn(*rt, add(2, 3));
    auto bad = spawn(*rt, fails());
    std::atomic<bool> ran{false};
    auto v = spawn(*rt, [](std::atomic<bool>& f) -> Task<void> {
        f = true;
        co_return;
    }(ran));
    EXPECT_EQ(h.join_blocking().value(), 5);
    auto e = bad.join_blocking();
    ASSERT_FALSE(e.has_value());
    EXPECT_TRUE(e.error().is_panic());
    EXPECT_EQ(e.error().to_string(), "task panicked: boom");
    EXPECT_TRUE(v.join_blocking().has_value());
    EXPECT_TRUE(ran);
    EXPECT_TRUE(h.is_finished());

    // Awaiting a handle from another task.
    auto inner = spawn(*rt, add(20, 22));
    EXPECT_EQ(run(*rt, [](JoinHandle<int> j) -> Task<int> { co_return (co_await j.join()).value(); }(inner)), 42);
}

TEST(Runtime, AbortEndsTaskWaitingOnTimerAsCancelled) {
    auto rt = make_runtime();
    std::atomic<bool> after{false};
    auto h = spawn(*rt, [](std::atomic<bool>& after) -> Task<void> {
        co_await sleep(1h);  // never ends: the test aborts it
        after = true;
    }(after));
    h.abort();
    auto r = h.join_blocking();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_FALSE(after);
    h.abort();  // after the end: no effect
}

// What a task's frame holds (here a probe, as a counted resource would be) is gone by the time a
// joiner learns that the task ended: a caller that aborts and joins may rely on the release. Both an
// abort that comes before the task ever ran and a runtime shutdown that drops a waiting task.
struct FrameProbe {
    struct Seen {
        JoinHandle<void> handle;  // set before the task can end
        std::atomic<bool> destroyed{false};
        std::atomic<bool> finished_before{false};
    };
    std::shared_ptr<Seen> seen;
    explicit FrameProbe(std::shared_ptr<Seen> s) : seen(std::move(s)) {}
    FrameProbe(FrameProbe&& o) noexcept : seen(std::move(o.seen)) {}
    ~FrameProbe() {
        if (!seen) return;
        seen->finished_before = seen->handle.is_finished();
        seen->destroyed = true;
    }
};

Task<void> holds_probe(FrameProbe probe) {
    (void)probe;
    co_await sleep(1h);  // never ends: the test aborts it
}

TEST(Runtime, TaskFrameIsReleasedBeforeJoinersAreWoken) {
    for (const bool by_shutdown : {false, true}) {
        SCOPED_TRACE(by_shutdown ? "runtime shutdown" : "abort before the first run");
        auto rt = make_runtime(1);
        // The only worker is held, so the task cannot begin before the abort.
        std::promise<void> held, release;
        auto held_f = held.get_future();
        auto release_f = release.get_future().share();
        auto blocker = spawn(*rt, [](std::promise<void>& held, std::shared_future<void> release) -> Task<void> {
            held.set_value();
            release.wait();
            co_return;
        }(held, release_f));
        ASSERT_EQ(held_f.wait_for(20s), std::future_status::ready);

        auto seen = std::make_shared<FrameProbe::Seen>();
        auto h = spawn(*rt, holds_probe(FrameProbe(seen)));
        seen->handle = h;
        if (by_shutdown) {
            release.set_value();
            run(*rt, test::settle());  // the task now sleeps
            rt.reset();
        } else {
            h.abort();
            release.set_value();
        }
        auto r = h.join_blocking();
        EXPECT_TRUE(seen->destroyed);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().is_cancelled());
        seen->handle = {};
        EXPECT_FALSE(seen->finished_before) << "joiners were woken while the task's frame still held its state";
    }
}

TEST(Runtime, DroppedHandleDetaches) {
    auto rt = make_runtime();
    auto [tx, rx] = oneshot::channel<int>();
    spawn(*rt, [](oneshot::Sender<int> tx) -> Task<void> {
        co_await sleep(2ms);  // the task waits on a timer
        (void)tx.send(7);
    }(std::move(tx)));
    EXPECT_EQ(rx.blocking_recv().value(), 7);
}

TEST(Runtime, BlockOnIsRefusedOnWorkerAndAllowedOnBlockingPool) {
    auto rt = make_runtime();
    auto other = make_runtime(2);
    EXPECT_FALSE(on_runtime_worker());
    EXPECT_FALSE(in_runtime_context());
    RuntimeHandle o = other->handle();
    auto refused = run(*rt, [](RuntimeHandle o) -> Task<std::string> {
        EXPECT_TRUE(on_runtime_worker());
        EXPECT_TRUE(in_runtime_context());
        auto r = block_on(o, add(1, 1));
        if (r) co_return std::string("not refused");
        EXPECT_TRUE(r.error().is_refusal());
        co_return r.error().to_string();
    }(o));
    EXPECT_EQ(refused.rfind("Cannot start a runtime from within a runtime.", 0), 0u) << refused;
    EXPECT_NE(refused.find("drives asynchronous tasks"), std::string::npos);

    // Blocking-pool threads are not driving tasks: they may wait on any runtime, this one included.
    RuntimeHandle self = rt->handle();
    int sum = run(*rt, spawn_blocking(*rt, [self, o] {
        EXPECT_FALSE(on_runtime_worker());
        EXPECT_TRUE(in_runtime_context());
        return block_on(self, add(1, 2)).value() + block_on(o, add(3, 4)).value();
    }));
    EXPECT_EQ(sum, 10);
}

TEST(RuntimeDeathTest, BlockOnOrAbortEndsTheProcessOnAWorker) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto rt = make_runtime(1);
            auto h = spawn(*rt, [](RuntimeHandle self) -> Task<void> {
                (void)block_on_or_abort(self, add(1, 1));
                co_return;
            }(rt->handle()));
            (void)h.join_blocking();
        },
        "FATAL: Cannot start a runtime from within a runtime\\.");
}

TEST(Runtime, SpawnBlockingReturnsAndRethrows) {
    auto rt = make_runtime();
    EXPECT_EQ(run(*rt, spawn_blocking(*rt, [] { return std::string("done"); })), "done");
    auto h = spawn(*rt, spawn_blocking(*rt, []() -> int { throw std::runtime_error("disk"); }));
    auto r = h.join_blocking();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "disk");
}

// What a blocking job holds is let go before its caller sees the result: a caller that then drops its
// own last reference to what the job used (a file whose writer lock it takes again at once) finds it
// gone, not still held by the pool thread for a moment.
TEST(Runtime, SpawnBlockingReleasesTheJobBeforeItsResult) {
    struct Held {
        explicit Held(std::shared_ptr<std::atomic<bool>> r) : released(std::move(r)) {}
        ~Held() {
            std::this_thread::sleep_for(50ms);  // a release that takes a while (closing a file)
            released->store(true);
        }
        std::shared_ptr<std::atomic<bool>> released;
    };
    auto rt = make_runtime();
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "a job that throws" : "a job that returns");
        auto released = std::make_shared<std::atomic<bool>>(false);
        auto job = [held = std::make_shared<Held>(released), throws]() -> int {
            if (throws) throw std::runtime_error("disk");
            return held ? 1 : 0;
        };
        auto r = spawn(*rt, spawn_blocking(*rt, std::move(job))).join_blocking();
        EXPECT_EQ(r.has_value(), !throws);
        EXPECT_TRUE(released->load()) << "the job's captures outlived its result";
    }
}

TEST(Runtime, BlockingPoolIsBoundedQueuesExtraJobsAndRetiresIdleThreads) {
    RuntimeOptions o;
    o.worker_threads = 2;
    o.max_blocking_threads = 2;
    o.blocking_keep_alive = 1ms;  // threads retire between rounds and are made again on demand
    auto rt = std::move(*Runtime::create(o));
    std::atomic<int> running{0}, peak{0};
    for (int round = 0; round < 10; ++round) {
        std::vector<JoinHandle<int>> hs;
        for (int i = 0; i < 5; ++i)
            hs.push_back(spawn(*rt, spawn_blocking(*rt, [&running, &peak, i] {
                int now = ++running;
                int p = peak.load();
                while (now > p && !peak.compare_exchange_weak(p, now)) {
                }
                std::this_thread::sleep_for(1ms);  // stands for blocking work
                --running;
                return i;
            })));
        for (int i = 0; i < 5; ++i) EXPECT_EQ(hs[i].join_blocking().value(), i);
    }
    EXPECT_LE(peak.load(), 2);
}

// A job handed to the pool while an earlier one still holds the only idle thread, right after it:
// the second gets a thread of its own and runs beside the first, never queued behind it.
TEST(Runtime, AJobRightAfterAnotherNeverWaitsBehindIt) {
    auto rt = std::move(*Runtime::create(RuntimeOptions{.worker_threads = 2}));
    for (int round = 0; round < 50; ++round) {
        // One idle blocking thread (the pool has one that just finished its job), then two jobs at once.
        EXPECT_EQ(run(*rt, spawn_blocking(*rt, [] { return 1; })), 1);
        std::atomic<bool> release{false};
        std::atomic<bool> second_ran{false};
        auto first = [&] {
            while (!release.load()) std::this_thread::yield();  // holds its thread until the second ran
            return 1;
        };
        auto second = [&] {
            second_ran = true;
            return 2;
        };
        auto a = spawn(*rt, spawn_blocking(*rt, first));
        auto b = spawn(*rt, spawn_blocking(*rt, second));
        const bool beside = eventually([&] { return second_ran.load(); }, 5s);
        release = true;
        EXPECT_EQ(a.join_blocking().value(), 1);
        EXPECT_EQ(b.join_blocking().value(), 2);
        ASSERT_TRUE(beside) << "round " << round << ": the second job waited for the first";
    }
}

TEST(Runtime, ThreadsCarryTheirNameAndRuntimesCoexist) {
    auto a = make_runtime(2, "qel-py-async");
    auto b = make_runtime(3, "qel-rt-b");
    EXPECT_EQ(run(*a, []() -> Task<std::string> { co_return thread_name(); }()), "qel-py-async");
    EXPECT_EQ(run(*a, spawn_blocking(*a, [] { return thread_name(); })), "qel-py-async");
    EXPECT_EQ(run(*b, []() -> Task<std::string> { co_return thread_name(); }()), "qel-rt-b");

    // A producer on one runtime feeding a consumer on the other.
    auto [tx, rx] = mpsc::channel<int>(4);
    auto consumer = spawn(*b, [](mpsc::Receiver<int> rx) -> Task<int> {
        int sum = 0;
        while (auto v = co_await rx.recv()) sum += *v;
        co_return sum;
    }(std::move(rx)));
    auto producer = spawn(*a, [](mpsc::Sender<int> tx) -> Task<void> {
        for (int i = 1; i <= 100; ++i) (void)co_await tx.send(i);
    }(std::move(tx)));
    EXPECT_EQ(consumer.join_blocking().value(), 5050);
    // The producer's last act, dropping its sender, wakes the consumer on b from a's thread: joined
    // here, so that b is not destroyed while that thread is still inside b's executor.
    (void)producer.join_blocking();
    EXPECT_EQ(RuntimeHandle::current().has_value(), false);
}

// The default worker count follows the processors the process may run on, not every processor
// the machine has: a process pinned to one processor gets one worker.
TEST(Runtime, DefaultWorkerCountFollowsTheAffinityMask) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    int first = 0;
    while (!CPU_ISSET(first, &saved)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const auto pinned = available_processors();
    auto rt = Runtime::create({});
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(pinned, 1u);
    ASSERT_TRUE(rt.has_value());
    EXPECT_EQ((*rt)->worker_count(), 1u);
    EXPECT_EQ(available_processors(), static_cast<std::size_t>(CPU_COUNT(&saved)));
}

// Two tasks that hand a value back and forth: with local hand-offs each wake is queued on the worker
// that made it, so once the exchange runs it stays on one thread; the runtime still serves timers,
// wakes from plain threads, the blocking pool and a shutdown that cancels waits.
TEST(Runtime, LocalHandOffsKeepAnExchangeOnOneWorker) {
    RuntimeOptions o;
    o.worker_threads = 4;
    o.thread_name = "qel-rt-local";
    o.local_hand_offs = true;
    auto rt = std::move(*Runtime::create(std::move(o)));

    constexpr int kRounds = 400;
    auto [to_b, b_rx] = mpsc::channel<int>(1);
    auto [to_a, a_rx] = mpsc::channel<int>(1);
    auto threads = std::make_shared<std::vector<std::thread::id>>();
    auto b = spawn(*rt, [](mpsc::Receiver<int> rx, mpsc::Sender<int> back) -> Task<void> {
        while (auto v = co_await rx.recv()) (void)co_await back.send(*v + 1);
    }(std::move(b_rx), std::move(to_a)));
    auto a = spawn(*rt,
                   [](mpsc::Sender<int> out, mpsc::Receiver<int> in,
                      std::shared_ptr<std::vector<std::thread::id>> seen) -> Task<int> {
                       int v = 0;
                       for (int i = 0; i < kRounds; ++i) {
                           (void)co_await out.send(v);
                           v = *co_await in.recv();
                           seen->push_back(std::this_thread::get_id());
                       }
                       co_return v;
                   }(std::move(to_b), std::move(a_rx), threads));
    EXPECT_EQ(a.join_blocking().value(), kRounds);
    ASSERT_EQ(threads->size(), static_cast<size_t>(kRounds));
    std::set<std::thread::id> late(threads->begin() + 20, threads->end());
    EXPECT_EQ(late.size(), 1u);

    EXPECT_EQ(run(*rt, add(2, 3)), 5);  // a timer
    EXPECT_EQ(run(*rt, spawn_blocking(*rt, [] { return thread_name(); })), "qel-rt-local");
    auto [tx, rx] = mpsc::channel<int>(1);
    auto waiting = spawn(
        *rt, [](mpsc::Receiver<int> rx) -> Task<int> { co_return (co_await rx.recv()).value_or(-1); }(std::move(rx)));
    std::thread([tx = std::move(tx)]() mutable { (void)tx.blocking_send(7); }).join();
    EXPECT_EQ(waiting.join_blocking().value(), 7);

    auto stuck = spawn(*rt, sleep(1h));  // never ends: the runtime's end stops it
    rt.reset();
    auto r = stuck.join_blocking();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_TRUE(b.join_blocking().has_value());  // its channel's senders went with task a
}

// A worker that wakes tasks keeps the wake-ups on itself (no idle worker is woken for one), but as soon
// as it finds more than one queued it hands them on: two tasks woken together, each holding its thread
// until the other has started, run at once on the two workers instead of one after the other.
TEST(Runtime, WakeUpsFromAWorkerStillSpreadOverTheWorkers) {
    RuntimeOptions o;
    o.worker_threads = 2;
    auto rt = std::move(*Runtime::create(std::move(o)));
    auto started = std::make_shared<std::atomic<int>>(0);
    auto both = std::make_shared<std::atomic<int>>(0);
    auto [to_x, x_rx] = mpsc::channel<int>(1);
    auto [to_y, y_rx] = mpsc::channel<int>(1);
    auto holder = [](mpsc::Receiver<int> rx, std::shared_ptr<std::atomic<int>> started,
                     std::shared_ptr<std::atomic<int>> both) -> Task<void> {
        (void)co_await rx.recv();
        started->fetch_add(1);
        // Holds this worker (bounded) until the other task has started too.
        const auto until = std::chrono::steady_clock::now() + 2s;
        while (started->load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        if (started->load() == 2) both->fetch_add(1);
    };
    auto x = spawn(*rt, holder(std::move(x_rx), started, both));
    auto y = spawn(*rt, holder(std::move(y_rx), started, both));
    auto waker = spawn(*rt, [](mpsc::Sender<int> a, mpsc::Sender<int> b) -> Task<void> {
        (void)a.try_send(1);
        (void)b.try_send(2);
        co_return;
    }(std::move(to_x), std::move(to_y)));
    EXPECT_TRUE(waker.join_blocking().has_value());
    EXPECT_TRUE(x.join_blocking().has_value());
    EXPECT_TRUE(y.join_blocking().has_value());
    EXPECT_EQ(both->load(), 2);
}

// Wake-ups from outside a local runtime (plain threads, another runtime's workers) arrive in bursts
// that share one drain: none is lost or delivered twice while drains come and go, tasks spawned from
// outside among them all run once, and a shutdown still cancels a task waiting there.
TEST(Runtime, OutsideWorkOnALocalRuntimeIsNeverLost) {
    RuntimeOptions o;
    o.worker_threads = 3;
    o.local_hand_offs = true;
    auto rt = std::move(*Runtime::create(std::move(o)));
    auto other = make_runtime(2, "qel-rt-other");

    constexpr int kThreads = 4, kEach = 1500;
    struct Started {
        std::mutex mu;
        std::vector<int> ids;
    };
    auto started = std::make_shared<Started>();
    auto [tx, rx] = mpsc::channel<int>(64);
    auto sum = spawn(*rt, [](mpsc::Receiver<int> rx) -> Task<long> {
        long s = 0;
        while (auto v = co_await rx.recv()) s += *v;
        co_return s;
    }(std::move(rx)));
    {
        std::optional<mpsc::Sender<int>> keep(std::move(tx));
        std::vector<JoinHandle<void>> spawned;
        std::mutex spawned_mu;
        std::vector<std::thread> senders;
        for (int t = 0; t < kThreads; ++t)
            senders.emplace_back([&, t, tx = *keep]() mutable {
                for (int i = 0; i < kEach; ++i) {
                    // A wake of the receiving task from outside, and a task started from outside.
                    EXPECT_TRUE(tx.blocking_send(1).has_value());
                    auto h = spawn(*rt, [](std::shared_ptr<Started> s, int id) -> Task<void> {
                        std::lock_guard lock(s->mu);
                        s->ids.push_back(id);
                        co_return;
                    }(started, t * kEach + i));
                    std::lock_guard lock(spawned_mu);
                    spawned.push_back(std::move(h));
                }
            });
        // Wakes from another runtime's workers as well.
        run(*other, [](mpsc::Sender<int> tx) -> Task<void> {
            for (int i = 0; i < 500; ++i) (void)co_await tx.send(2);
        }(*keep));
        for (auto& s : senders) s.join();
        keep.reset();
        for (auto& h : spawned) EXPECT_TRUE(h.join_blocking().has_value());
    }
    EXPECT_EQ(sum.join_blocking().value(), long{kThreads} * kEach + 1000);
    std::sort(started->ids.begin(), started->ids.end());
    ASSERT_EQ(started->ids.size(), static_cast<size_t>(kThreads * kEach));
    for (int i = 0; i < kThreads * kEach; ++i) ASSERT_EQ(started->ids[i], i);

    auto [tx2, rx2] = mpsc::channel<int>(1);
    auto waiting = spawn(
        *rt, [](mpsc::Receiver<int> rx) -> Task<int> { co_return (co_await rx.recv()).value_or(-1); }(std::move(rx2)));
    rt.reset();
    auto r = waiting.join_blocking();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled());
}

// A task started beside its caller shares the caller's strand: the two never run at the same time,
// an abort ends it, and a caller on another runtime gets a task of the named runtime instead.
TEST(Runtime, SpawnBesideSharesTheCallersStrand) {
    auto rt = make_runtime(4);
    auto other = make_runtime(2, "qel-rt-other");
    struct Overlap {
        std::atomic<int> inside{0};
        std::atomic<int> worst{0};
        void enter() {
            const int now = inside.fetch_add(1) + 1;
            int w = worst.load();
            while (now > w && !worst.compare_exchange_weak(w, now)) {
            }
        }
        void leave() { inside.fetch_sub(1); }
    };
    auto overlap = std::make_shared<Overlap>();
    auto busy = [](std::shared_ptr<Overlap> o) -> Task<void> {
        for (int i = 0; i < 200; ++i) {
            o->enter();
            volatile int spin = 0;
            for (int k = 0; k < 2000; ++k) spin = spin + k;
            o->leave();
            co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        }
    };
    run(*rt, [](RuntimeHandle h, std::shared_ptr<Overlap> o, decltype(busy) body) -> Task<void> {
        std::vector<JoinHandle<void>> kids;
        for (int i = 0; i < 3; ++i) {
            Task<void> t = body(o);
            JoinHandle<void> k = co_await spawn_beside(h, std::move(t));
            kids.push_back(std::move(k));
        }
        co_await body(o);
        for (auto& k : kids) EXPECT_TRUE((co_await k.join()).has_value());

        Task<void> nap = sleep(1h);  // never ends: the test aborts it
        JoinHandle<void> sleeper = co_await spawn_beside(h, std::move(nap));
        sleeper.abort();
        auto r = co_await sleeper.join();
        EXPECT_TRUE(!r.has_value() && r.error().is_cancelled());
    }(rt->handle(), overlap, busy));
    EXPECT_EQ(overlap->worst.load(), 1);

    auto name = run(*rt, [](RuntimeHandle h) -> Task<std::string> {
        Task<std::string> t = []() -> Task<std::string> { co_return thread_name(); }();
        JoinHandle<std::string> k = co_await spawn_beside(h, std::move(t));
        co_return (co_await k.join()).value();
    }(other->handle()));
    EXPECT_EQ(name, "qel-rt-other");
}

TEST(Runtime, ShutdownFromItsOwnTaskReturnsAtOnce) {
    auto rt = make_runtime(2);
    RuntimeHandle handle = rt->handle();
    std::promise<bool> returned;
    auto fut = returned.get_future();
    spawn(*rt, [](Runtime* rt, std::promise<bool>& p) -> Task<void> {
        rt->shutdown();
        p.set_value(!RuntimeHandle::current()->is_running());
        co_return;
    }(rt.get(), returned));
    ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(fut.get());
    EXPECT_FALSE(handle.is_running());
    // New work is refused once the runtime is going down.
    auto late = spawn(handle, add(1, 1)).join_blocking();
    ASSERT_FALSE(late.has_value());
    EXPECT_TRUE(late.error().is_cancelled());
    rt.reset();  // from this ordinary thread: waits for the background shutdown to finish
}

TEST(Runtime, LastReferenceDroppedOnAWorkerReturnsAtOnce) {
    auto rt = make_runtime(2);
    RuntimeHandle handle = rt->handle();
    std::promise<void> returned;
    auto fut = returned.get_future();
    spawn(*rt, [](std::shared_ptr<Runtime>& owner, std::promise<void>& p) -> Task<void> {
        owner.reset();  // the last owning reference goes here, on a worker of that very runtime
        p.set_value();
        co_return;
    }(rt, returned));
    ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(eventually([&] { return !handle.is_running(); }));
}

TEST(Runtime, ShutdownFromOutsideWaitsForARunningBlockingJob) {
    auto rt = make_runtime(2);
    RuntimeHandle handle = rt->handle();
    std::promise<void> started, gate;
    auto started_f = started.get_future();
    auto gate_f = gate.get_future().share();
    std::atomic<bool> job_done{false};
    std::atomic<bool> waiter_cancelled{false};
    auto waiter = spawn(*rt, spawn_blocking(*rt, [&started, gate_f, &job_done] {
        started.set_value();
        gate_f.wait();
        job_done = true;
    }));
    ASSERT_EQ(started_f.wait_for(20s), std::future_status::ready);

    std::atomic<bool> dropped{false};
    bool job_done_when_dropped = false;
    std::thread dropper([&] {
        rt.reset();
        job_done_when_dropped = job_done;
        dropped = true;
    });
    ASSERT_TRUE(eventually([&] { return !handle.is_running(); }));
    // The task awaiting the job is aborted, but the job itself holds the shutdown up.
    auto r = waiter.join_blocking();
    waiter_cancelled = !r.has_value() && r.error().is_cancelled();
    EXPECT_TRUE(waiter_cancelled);
    EXPECT_FALSE(dropped);
    gate.set_value();
    dropper.join();
    EXPECT_TRUE(job_done_when_dropped);
}

TEST(Runtime, ShutdownCancelsPendingTasksAndTheirWaits) {
    auto rt = make_runtime(2);
    auto [tx, rx] = mpsc::channel<int>(1);
    AsyncMutex m;
    auto held = m.try_lock();
    auto h1 = spawn(*rt, [](mpsc::Receiver<int> rx) -> Task<void> { (void)co_await rx.recv(); }(std::move(rx)));
    auto h2 = spawn(*rt, [](AsyncMutex m) -> Task<void> { (void)co_await m.lock(); }(m));
    auto h3 = spawn(*rt, sleep(1h));  // never ends: the runtime's end stops it
    rt.reset();
    for (auto* h : {&h1, &h2, &h3}) {
        auto r = h->join_blocking();
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().is_cancelled());
    }
    // The channel's receiver went with its task: senders see the channel closed.
    EXPECT_FALSE(tx.try_send(1).has_value());
}

TEST(Time, TimeoutCancelsTheInnerTaskOrPassesItsValue) {
    auto rt = make_runtime();
    EXPECT_EQ(run(*rt, timeout(10s, add(1, 2))).value(), 3);

    std::atomic<bool> unwound{false};
    struct Flag {
        std::atomic<bool>* f;
        ~Flag() { *f = true; }
    };
    auto r = run(*rt, timeout(5ms, [](std::atomic<bool>& u) -> Task<void> {
        Flag f{&u};
        co_await sleep(1h);  // outlasts the deadline
    }(unwound)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "deadline has elapsed");
    EXPECT_TRUE(unwound);  // the inner task has ended by the time timeout returns

    // sleep_until in the past returns at once.
    run(*rt, sleep_until(std::chrono::steady_clock::now() - 1s));  // a deadline in the past
}

}  // namespace
}  // namespace qel::rt
