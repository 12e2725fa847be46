#include <atomic>
#include <mutex>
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

TEST(Semaphore, AcquireTryReleaseAndClose) {
    auto rt = make_runtime();
    Semaphore sem(2);
    {
        auto a = sem.try_acquire(2);
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(sem.available_permits(), 0u);
        EXPECT_EQ(sem.try_acquire().error().kind, TryAcquireError::Kind::NoPermits);
        auto waiter = spawn(*rt, [](Semaphore s) -> Task<std::uint64_t> {
            auto p = co_await s.acquire(1);
            co_return p.value().count();
        }(sem));
        *a = SemaphorePermit();  // gives both back: the waiter takes one, its permit returns on drop
        EXPECT_EQ(waiter.join_blocking().value(), 1u);
    }
    EXPECT_EQ(sem.available_permits(), 2u);
    auto kept = sem.try_acquire(1).value();
    kept.forget();
    EXPECT_EQ(sem.available_permits(), 1u);
    sem.add_permits(3);
    EXPECT_EQ(sem.available_permits(), 4u);

    // Close wakes a waiter with an error and refuses later acquires.
    auto all = sem.try_acquire(4).value();
    auto blocked = spawn(*rt, [](Semaphore s) -> Task<bool> { co_return (co_await s.acquire(1)).has_value(); }(sem));
    std::thread plain([&] { EXPECT_FALSE(sem.acquire_blocking(2).has_value()); });
    EXPECT_FALSE(blocked.is_finished());
    sem.close();
    EXPECT_FALSE(blocked.join_blocking().value());
    plain.join();
    EXPECT_EQ(sem.try_acquire().error().to_string(), "semaphore closed");
    EXPECT_TRUE(sem.is_closed());
}

TEST(Semaphore, ServesInArrivalOrderAndAnAbortedHeadPassesItsTurnOn) {
    auto rt = make_runtime(1);
    Semaphore sem(0);
    std::mutex m;
    std::vector<int> order;
    auto want = [&](std::uint64_t n, int tag) {
        return spawn(*rt,
                     [](Semaphore s, std::uint64_t n, int tag, std::mutex& m, std::vector<int>& order) -> Task<void> {
                         auto p = co_await s.acquire(n);
                         std::lock_guard lock(m);
                         order.push_back(tag);
                         p->forget();
                     }(sem, n, tag, m, order));
    };
    // One worker runs the tasks in spawn order, so they queue in that order.
    auto big = want(3, 0);
    auto small1 = want(1, 1);
    auto small2 = want(1, 2);
    run(*rt, test::settle());  // the three are queued now
    sem.add_permits(2);        // not enough for the head: nobody behind it may pass
    EXPECT_FALSE(small1.is_finished());
    big.abort();  // the head gives up: the two small ones are served
    EXPECT_TRUE(big.join_blocking().error().is_cancelled());
    ASSERT_TRUE(small1.join_blocking().has_value());
    ASSERT_TRUE(small2.join_blocking().has_value());
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(sem.available_permits(), 0u);
}

TEST(AsyncMutex, StrictFifoHandOffAndAbortedWaiter) {
    auto rt = make_runtime(1);
    AsyncMutex mtx;
    auto held = mtx.try_lock();
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(mtx.try_lock().has_value());

    std::vector<int> order;  // only touched with the lock held
    std::vector<JoinHandle<void>> hs;
    for (int i = 0; i < 8; ++i)
        hs.push_back(spawn(*rt, [](AsyncMutex m, int i, std::vector<int>& order) -> Task<void> {
            auto g = co_await m.lock();
            order.push_back(i);
            co_await sleep(0ms);  // hold across an await
        }(mtx, i, order)));
    run(*rt, test::settle());  // all eight wait now
    hs[3].abort();             // an aborted waiter never gets the lock
    EXPECT_TRUE(hs[3].join_blocking().error().is_cancelled());
    held->unlock();
    for (int i = 0; i < 8; ++i) {
        if (i != 3) {
            ASSERT_TRUE(hs[i].join_blocking().has_value());
        }
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 4, 5, 6, 7}));
    auto again = mtx.lock_blocking();  // free again: nothing was lost
    EXPECT_TRUE(bool(again));
}

TEST(AsyncMutex, ExcludesAcrossThreadsAndTasks) {
    auto rt = make_runtime(4);
    AsyncMutex mtx;
    long counter = 0;
    std::vector<JoinHandle<void>> hs;
    for (int t = 0; t < 8; ++t)
        hs.push_back(spawn(*rt, [](AsyncMutex m, long& c) -> Task<void> {
            for (int i = 0; i < 200; ++i) {
                auto g = co_await m.lock();
                long v = c;
                if (i % 50 == 0) co_await sleep(0ms);  // gives the other lockers a turn while held
                c = v + 1;
            }
        }(mtx, counter)));
    std::thread plain([&] {
        for (int i = 0; i < 200; ++i) {
            auto g = mtx.lock_blocking();
            ++counter;
        }
    });
    for (auto& h : hs) ASSERT_TRUE(h.join_blocking().has_value());
    plain.join();
    EXPECT_EQ(counter, 8 * 200 + 200);
}

TEST(Notify, StoredPermitNotifyAllAndAbortedWaiter) {
    auto rt = make_runtime();
    Notify n;
    n.notify_one();  // nobody waits: stored, and the next wait returns at once
    n.notify_one();  // at most one permit is stored
    run(*rt, n.wait());
    auto pending = spawn(*rt, n.wait());
    EXPECT_FALSE(pending.is_finished());

    // notify_all wakes every registration made before it, awaited or not; it stores nothing.
    auto early = n.notified();
    std::atomic<bool> registered{false};
    auto w1 = spawn(*rt, [](Notify n, std::atomic<bool>& registered) -> Task<void> {
        auto reg = n.notified();
        registered = true;
        co_await reg.wait();
    }(n, registered));
    ASSERT_TRUE(eventually([&] { return registered.load(); }));
    n.notify_all();
    EXPECT_TRUE(pending.join_blocking().has_value());
    early.wait_blocking();
    EXPECT_TRUE(w1.join_blocking().has_value());

    // An aborted waiter does not swallow a notify_one meant for the next one.
    auto gone = spawn(*rt, n.wait());
    gone.abort();
    EXPECT_TRUE(gone.join_blocking().error().is_cancelled());
    n.notify_one();
    run(*rt, n.wait());
}

TEST(Notify, NoLostWakeupWhenRegisteringBeforeTestingAFlag) {
    auto rt = make_runtime(4);
    constexpr int kRounds = 500;
    for (int round = 0; round < kRounds; ++round) {
        Notify n;
        std::atomic<bool> flag{false};
        auto waiter = spawn(*rt, [](Notify n, std::atomic<bool>& flag) -> Task<void> {
            auto registration = n.notified();  // register, then test, then wait
            if (!flag.load()) co_await registration.wait();
        }(n, flag));
        std::thread setter([&] {
            flag.store(true);
            n.notify_all();  // stores no permit: only the registration can catch it
        });
        setter.join();
        auto r = block_on(*rt, timeout(10s, [](JoinHandle<void> h) -> Task<bool> {
            co_return (co_await h.join()).has_value();
        }(waiter)));
        ASSERT_TRUE(r.has_value() && r->has_value() && **r) << "lost wake-up in round " << round;
    }
}

}  // namespace
}  // namespace qel::rt
