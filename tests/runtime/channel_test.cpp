#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "helpers.hpp"
#include "runtime/channel.hpp"

namespace qel::rt {
namespace {

using namespace std::chrono_literals;
using test::make_runtime;
using test::run;

TEST(Mpsc, ManySendersFromTasksAndThreadsDeliverEverythingThenClose) {
    auto rt = make_runtime();
    auto [tx, rx] = mpsc::channel<int>(2);  // small: senders wait for room
    constexpr int kTasks = 4, kThreads = 2, kEach = 500;
    for (int t = 0; t < kTasks; ++t)
        spawn(*rt, [](mpsc::Sender<int> tx) -> Task<void> {
            for (int i = 1; i <= kEach; ++i) EXPECT_TRUE((co_await tx.send(i)).has_value());
        }(tx));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([tx = tx] {
            for (int i = 1; i <= kEach; ++i) EXPECT_TRUE(tx.blocking_send(i).has_value());
        });
    { auto drop = std::move(tx); }
    long sum = run(*rt, [](mpsc::Receiver<int> rx) -> Task<long> {
        long s = 0;
        while (auto v = co_await rx.recv()) s += *v;
        co_return s;  // nullopt came: every sender is gone and the queue is drained
    }(std::move(rx)));
    for (auto& t : threads) t.join();
    EXPECT_EQ(sum, long(kTasks + kThreads) * kEach * (kEach + 1) / 2);
}

TEST(Mpsc, TryOperationsAndClose) {
    auto [tx, rx] = mpsc::channel<std::string>(1);
    EXPECT_EQ(rx.try_recv().error().kind, mpsc::TryRecvError::Kind::Empty);
    EXPECT_TRUE(tx.try_send("a").has_value());
    auto full = tx.try_send("b");
    ASSERT_FALSE(full.has_value());
    EXPECT_TRUE(full.error().is_full());
    EXPECT_EQ(full.error().value, "b");  // handed back

    rx.close();
    EXPECT_TRUE(tx.is_closed());
    auto closed = tx.try_send("c");
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().to_string(), "channel closed");
    EXPECT_EQ(tx.blocking_send("d").error().value, "d");
    EXPECT_EQ(rx.try_recv().value(), "a");  // what was queued before the close stays receivable
    EXPECT_EQ(rx.try_recv().error().kind, mpsc::TryRecvError::Kind::Disconnected);
    EXPECT_FALSE(rx.blocking_recv().has_value());
}

TEST(Mpsc, DroppedReceiverFailsAWaitingSender) {
    auto rt = make_runtime();
    auto [tx, rx] = mpsc::channel<int>(1);
    ASSERT_TRUE(tx.try_send(1).has_value());
    auto sender = spawn(*rt, [](mpsc::Sender<int> tx) -> Task<int> {
        auto r = co_await tx.send(2);  // waits for room
        co_return r.has_value() ? -1 : r.error().value;
    }(tx));
    { auto gone = std::move(rx); }
    EXPECT_EQ(sender.join_blocking().value(), 2);
}

TEST(Mpsc, AbortedReceiverLosesNothingAndAbortedSenderLeavesNothing) {
    auto rt = make_runtime();
    auto [tx, rx] = mpsc::channel<int>(1);
    auto shared_rx = std::make_shared<mpsc::Receiver<int>>(std::move(rx));

    // A receiver aborted while it waits; the value sent afterwards is there for the next receive.
    for (int round = 0; round < 50; ++round) {
        auto waiting = spawn(*rt, [](std::shared_ptr<mpsc::Receiver<int>> rx) -> Task<int> {
            co_return (co_await rx->recv()).value();
        }(shared_rx));
        // Race the abort against the send: whichever wins, the value is received exactly once.
        waiting.abort();
        ASSERT_TRUE(tx.blocking_send(round).has_value());
        auto r = waiting.join_blocking();
        if (r.has_value()) {
            EXPECT_EQ(*r, round);
        } else {
            EXPECT_TRUE(r.error().is_cancelled());
            EXPECT_EQ(shared_rx->try_recv().value(), round);
        }
        EXPECT_FALSE(shared_rx->try_recv().has_value());
    }

    // A sender aborted while it waits for room puts nothing into the channel.
    ASSERT_TRUE(tx.try_send(100).has_value());
    auto blocked = spawn(*rt, [](mpsc::Sender<int> tx) -> Task<void> { (void)co_await tx.send(101); }(tx));
    blocked.abort();
    EXPECT_TRUE(blocked.join_blocking().error().is_cancelled());
    EXPECT_EQ(shared_rx->try_recv().value(), 100);
    EXPECT_EQ(shared_rx->try_recv().error().kind, mpsc::TryRecvError::Kind::Empty);
    EXPECT_TRUE(tx.try_send(102).has_value());  // still usable
    EXPECT_EQ(shared_rx->blocking_recv().value(), 102);
}

TEST(Oneshot, ValueClosedAndReceiverGone) {
    auto rt = make_runtime();
    {
        auto [tx, rx] = oneshot::channel<std::string>();
        auto h = spawn(*rt, [](oneshot::Receiver<std::string> rx) -> Task<std::string> {
            co_return (co_await rx.recv()).value();
        }(std::move(rx)));
        EXPECT_TRUE(tx.send("hi").has_value());
        EXPECT_EQ(h.join_blocking().value(), "hi");
    }
    {
        auto [tx, rx] = oneshot::channel<int>();
        EXPECT_EQ(rx.try_recv().error().kind, oneshot::TryRecvError::Kind::Empty);
        std::thread dropper([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
        auto r = rx.blocking_recv();
        dropper.join();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), "channel closed");
    }
    {
        auto [tx, rx] = oneshot::channel<int>();
        { auto gone = std::move(rx); }
        EXPECT_TRUE(tx.is_closed());
        auto r = tx.send(5);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), 5);
    }
    {
        // An aborted receive leaves the value in place.
        auto [tx, rx] = oneshot::channel<int>();
        auto shared = std::make_shared<oneshot::Receiver<int>>(std::move(rx));
        auto h = spawn(*rt, [](std::shared_ptr<oneshot::Receiver<int>> rx) -> Task<int> {
            co_return (co_await rx->recv()).value();
        }(shared));
        h.abort();
        EXPECT_TRUE(h.join_blocking().error().is_cancelled());
        EXPECT_TRUE(tx.send(9).has_value());
        EXPECT_EQ(shared->try_recv().value(), 9);
    }
}

TEST(Broadcast, EveryReceiverSeesEverySendAndASlowOneLags) {
    auto rt = make_runtime();
    auto [tx, rx1] = broadcast::channel<int>(4);
    auto rx2 = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
    EXPECT_EQ(tx.send(1).value(), 2u);
    auto rx3 = tx.subscribe();  // sees only what comes after it subscribed
    for (int i = 2; i <= 3; ++i) ASSERT_TRUE(tx.send(i).has_value());
    // Takes the receiver by pointer: a copy of a receiver has a position of its own.
    auto collect = [](const broadcast::Receiver<int>* rx, int n) -> Task<std::vector<int>> {
        std::vector<int> out;
        while (int(out.size()) < n) out.push_back((co_await rx->recv()).value());
        co_return out;
    };
    EXPECT_EQ(run(*rt, collect(&rx1, 3)), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(run(*rt, collect(&rx3, 2)), (std::vector<int>{2, 3}));

    // rx2 has read nothing; six more sends overrun its ring of four.
    for (int i = 4; i <= 9; ++i) ASSERT_TRUE(tx.send(i).has_value());
    auto lag = rx2.try_recv();
    ASSERT_FALSE(lag.has_value());
    EXPECT_EQ(lag.error().kind, broadcast::TryRecvError::Kind::Lagged);
    EXPECT_EQ(lag.error().skipped, 5u);
    EXPECT_EQ(run(*rt, collect(&rx2, 4)), (std::vector<int>{6, 7, 8, 9}));  // then continues
    auto lag2 = run(*rt, rx1.recv());                                       // rx1 stood at 4: also lagged
    ASSERT_FALSE(lag2.has_value());
    EXPECT_TRUE(lag2.error().is_lagged());
    EXPECT_EQ(lag2.error().to_string(), "channel lagged by 2");

    EXPECT_EQ(rx3.try_recv().error().skipped, 2u);
    EXPECT_EQ(run(*rt, collect(&rx3, 4)), (std::vector<int>{6, 7, 8, 9}));

    // A waiting receiver is woken by a send from a plain thread; closing ends it after the backlog.
    auto waiting = spawn(*rt, collect(&rx3, 1));
    std::thread([tx = tx] { (void)tx.send(10); }).join();
    EXPECT_EQ(waiting.join_blocking().value(), (std::vector<int>{10}));
    ASSERT_TRUE(tx.send(11).has_value());
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx3.blocking_recv().value(), 11);
    EXPECT_EQ(rx3.blocking_recv().error().kind, broadcast::RecvError::Kind::Closed);
}

TEST(Broadcast, SendWithoutReceiversFails) {
    auto [tx, rx] = broadcast::channel<int>(2);
    { auto gone = std::move(rx); }
    auto r = tx.send(3);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().value, 3);
}

TEST(Watch, LatestValueChangedAndClose) {
    auto rt = make_runtime();
    auto [tx, rx] = watch::channel<int>(1);
    EXPECT_EQ(rx.borrow(), 1);
    EXPECT_FALSE(rx.has_changed());
    auto waiter = spawn(*rt, [](watch::Receiver<int> rx) -> Task<int> {
        EXPECT_TRUE((co_await rx.changed()).has_value());
        co_return rx.borrow_and_update();
    }(rx));
    tx.send(2);
    EXPECT_EQ(waiter.join_blocking().value(), 2);
    EXPECT_TRUE(rx.has_changed());  // this receiver has not looked yet
    tx.send(3);
    tx.send_modify([](int& v) { v *= 10; });
    EXPECT_TRUE(rx.changed_blocking().has_value());  // several sends: one change
    EXPECT_EQ(rx.borrow_and_update(), 30);
    EXPECT_FALSE(rx.has_changed());
    auto late = tx.subscribe();
    EXPECT_FALSE(late.has_changed());

    auto closing =
        spawn(*rt, [](watch::Receiver<int> rx) -> Task<bool> { co_return (co_await rx.changed()).has_value(); }(rx));
    { auto gone = std::move(tx); }
    EXPECT_FALSE(closing.join_blocking().value());
    EXPECT_EQ(rx.borrow(), 30);  // the last value stays readable
}

}  // namespace
}  // namespace qel::rt

namespace qel::rt {
namespace {

using namespace std::chrono_literals;

// A receive under a very short time limit races the timer against values arriving from another
// thread. Whichever wins, a value the receive took off the channel must reach the caller.
TEST(Mpsc, ReceiveUnderTimeoutNeverLosesAValue) {
    auto rt = test::make_runtime(2);
    auto [tx, rx] = mpsc::channel<int>(64);
    constexpr int kCount = 20000;
    std::thread producer([tx = tx] {
        for (int i = 0; i < kCount; ++i) ASSERT_TRUE(tx.blocking_send(i).has_value());
    });
    // 20,000 receives, each under a 1 us time-out, take about 7 s under a sanitizer on a quiet machine
    // and several times that at load: the bound is a minute. The task owns the receiver, so that a
    // task ended by the bound closes the channel and the producer's blocked send fails instead of
    // waiting for ever.
    auto got = test::run(
        *rt,
        [](mpsc::Receiver<int> rx) -> Task<long> {
            long sum = 0;
            int received = 0, elapsed = 0;
            while (received < kCount && elapsed < 10'000'000) {
                auto r = co_await timeout(std::chrono::microseconds(1), rx.recv());
                if (!r.has_value()) {
                    ++elapsed;
                    continue;
                }
                if (!r->has_value()) break;  // closed
                sum += **r;
                ++received;
            }
            co_return received == kCount ? sum : -1;
        }(std::move(rx)),
        std::chrono::seconds(60));
    producer.join();
    EXPECT_EQ(got, static_cast<long>(kCount) * (kCount - 1) / 2);
}

}  // namespace
}  // namespace qel::rt
