// Cancel tokens: notify-one wake-ups, cancels that come before the call, the sweep of unclaimed
// tokens, and the call guard of streaming calls.

#include <gtest/gtest.h>

#include "client_support.hpp"
#include "runtime/time.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/rpc/cancel.hpp"
#include "zere/rpc/client/call_guard.hpp"

namespace qel::zere::rpc::test {
namespace {

// Whether a wait on `n` completes within `bound` of real time: by default far above what a loaded
// machine needs to see a wake-up already stored; the checks that nothing wakes pass a short window.
bool wakes(rt::Runtime& runtime, const rt::Notify& n, std::chrono::milliseconds bound = qel::test::kEventuallyBound) {
    auto r = rt::block_on(runtime.handle(), rt::timeout(bound, n.wait()));
    return r && *r;
}

TEST(CancelRegistry, CancelBeforeSubscribeIsKeptAndWakesOnce) {
    auto runtime = node::test::make_runtime(1);
    auto clock = std::make_shared<rt::ManualClock>();
    CancelRegistry reg(clock);
    reg.cancel(7);
    rt::Notify n = reg.subscribe(7);
    EXPECT_TRUE(wakes(*runtime, n));
    EXPECT_FALSE(wakes(*runtime, n, std::chrono::milliseconds(20)));  // one stored wake-up only
    reg.remove(7);
    EXPECT_FALSE(reg.contains(7));
    // No token: the idle notifier, never woken by any cancel.
    reg.cancel(0);
    EXPECT_FALSE(wakes(*runtime, reg.subscribe(std::nullopt), std::chrono::milliseconds(20)));
    EXPECT_FALSE(reg.contains(0));
}

TEST(CancelRegistry, SharedTokenWakesOneWaiterPerCancel) {
    auto runtime = node::test::make_runtime(2);
    CancelRegistry reg(std::make_shared<rt::ManualClock>());
    rt::Notify a = reg.subscribe(9);
    rt::Notify b = reg.subscribe(9);
    auto w1 = rt::spawn(runtime->handle(), rt::timeout(qel::test::kEventuallyBound, a.wait()));
    auto w2 = rt::spawn(runtime->handle(), rt::timeout(qel::test::kEventuallyBound, b.wait()));
    reg.cancel(9);
    ASSERT_TRUE(eventually([&] { return w1.is_finished() || w2.is_finished(); }));
    EXPECT_TRUE(qel::test::nothing_within(std::chrono::milliseconds(50), [&] {
        return w1.is_finished() && w2.is_finished();
    })) << "one cancel woke both waiters";
    // The next cancel wakes the other.
    reg.cancel(9);
    auto r1 = w1.join_blocking();
    auto r2 = w2.join_blocking();
    ASSERT_TRUE(r1 && r2);
    EXPECT_TRUE(*r1 && *r2);
}

TEST(CancelRegistry, UnclaimedCancelsAreSweptAfter120Seconds) {
    auto clock = std::make_shared<rt::ManualClock>();
    CancelRegistry reg(clock);
    reg.cancel(1);
    (void)reg.subscribe(2);  // has a notifier: never swept
    clock->advance(std::chrono::seconds(119));
    reg.cancel(3);  // runs a sweep: token 1 is 119 s old
    EXPECT_TRUE(reg.contains(1));
    clock->advance(std::chrono::seconds(1));
    reg.cancel(4);
    EXPECT_FALSE(reg.contains(1));
    EXPECT_TRUE(reg.contains(2));
    EXPECT_TRUE(reg.contains(3));
    // A call that starts with token 1 after the sweep is not cancelled.
    auto runtime = node::test::make_runtime(1);
    EXPECT_FALSE(wakes(*runtime, reg.subscribe(1), std::chrono::milliseconds(20)));
}

TEST(CallGuard, CancelRemovesThePendingEntryAndReleaseEndsTheGuard) {
    ClientHarness h;
    auto [tx, rx] = rt::mpsc::channel<ResponseItem>(kUnbounded);
    PendingCall c;
    c.expected_sender = kTarget;
    c.shape = CallShape::ServerStreaming;
    c.items = std::move(tx);
    h.tables->pending->insert(0x10, std::move(c));
    GuardHandle guard = spawn_call_guard(h.core, 77, 0x10);
    h.rpc().cancel(77);
    ASSERT_TRUE(eventually([&] { return !h.tables->pending->contains(0x10); }));
    ASSERT_TRUE(eventually([&] { return !h.tables->cancels->contains(77); }));

    // Released first: the guard ends and forgets the token, the entry stays.
    auto [tx2, rx2] = rt::mpsc::channel<ResponseItem>(kUnbounded);
    PendingCall c2;
    c2.shape = CallShape::ServerStreaming;
    c2.items = std::move(tx2);
    h.tables->pending->insert(0x11, std::move(c2));
    GuardHandle g2 = spawn_call_guard(h.core, 78, 0x11);
    EXPECT_TRUE(h.tables->cancels->contains(78));
    g2.release();
    ASSERT_TRUE(eventually([&] { return !h.tables->cancels->contains(78); }));
    EXPECT_TRUE(h.tables->pending->contains(0x11));

    // Without a token nothing is started.
    GuardHandle none = spawn_call_guard(h.core, std::nullopt, 0x11);
    none.release();
    EXPECT_TRUE(h.tables->pending->contains(0x11));
}

TEST(CancelTask, ReleasedOffRuntimeUsesTheCleanupRuntime) {
    ClientHarness h;
    record_cleanup_runtime(h.runtime->handle());
    // This thread is no runtime thread: the CANCEL goes out from the clean-up runtime.
    spawn_cancel_task(h.core, CancelTarget{kTarget, 0x99, 0x99 | (1ULL << 48), kOwnOrigin, 0x42});
    ASSERT_TRUE(h.wire->wait_for(RpcFrameKind::Cancel, 1));
    auto f = h.wire->of_kind(RpcFrameKind::Cancel)[0];
    EXPECT_EQ(f.call_id(), 0x42u);
    EXPECT_EQ(f.target, kTarget);
    EXPECT_EQ(f.frame.size(), 32u);
}

}  // namespace
}  // namespace qel::zere::rpc::test
