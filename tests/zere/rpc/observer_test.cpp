// The call observer: reports built only when an observer is installed, the bounded queue that drops
// and counts past 1024 waiting events, in-order delivery, replacement, clearing, and callbacks that
// throw.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/rpc/observer.hpp"

namespace qel::zere::rpc {
namespace {

using node::test::eventually;
using node::test::make_runtime;

CallReport report(std::string_view method, RpcCallEvent::StatusKind kind = RpcCallEvent::StatusKind::Ok,
                  std::optional<std::string> message = std::nullopt) {
    CallReport r;
    r.method = method;
    r.status_kind = kind;
    r.status_message = std::move(message);
    r.caller = 1;
    r.callee = 2;
    r.latency_ns = 12'600'000;
    r.request_bytes = 10;
    r.response_bytes = 20;
    return r;
}

// Records events; can be held shut so that the consumer task blocks inside the callback.
struct Recorder {
    std::mutex mu;
    std::condition_variable cv;
    bool open = true;
    std::vector<RpcCallEvent> events;
    std::atomic<size_t> entered{0};

    ObserverCallback callback() {
        return [this](const RpcCallEvent& e) {
            entered.fetch_add(1);
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return open; });
            events.push_back(e);
        };
    }
    void set_open(bool v) {
        {
            std::lock_guard lock(mu);
            open = v;
        }
        cv.notify_all();
    }
    size_t count() {
        std::lock_guard lock(mu);
        return events.size();
    }
};

TEST(RpcObserver, EventFieldsAndEmptySlot) {
    ObserverSlot slot;
    const uint64_t dropped = observer_dropped_total();
    report_call(slot, 5'000'000'000, report("echo"));  // nothing installed: nothing built or counted
    EXPECT_EQ(observer_dropped_total(), dropped);

    struct Capture final : RpcObserver {
        std::vector<RpcCallEvent> seen;
        void observe(RpcCallEvent e) override { seen.push_back(std::move(e)); }
    };
    auto capture = std::make_shared<Capture>();
    slot.set(capture);
    report_call(slot, 1'767'225'600'123'456'789, report("echo", RpcCallEvent::StatusKind::Error, "boom"));
    // A message given with another status is not carried.
    report_call(slot, 0, report("echo", RpcCallEvent::StatusKind::Timeout, "ignored"));
    ASSERT_EQ(capture->seen.size(), 2u);
    const RpcCallEvent& e = capture->seen[0];
    EXPECT_EQ(e.method, "echo");
    EXPECT_EQ(RpcCallEvent::status_kind_text(e.status_kind), "error");
    EXPECT_EQ(e.status_message, "boom");
    EXPECT_EQ(e.caller, 1u);
    EXPECT_EQ(e.callee, 2u);
    EXPECT_EQ(e.ts_unix_ms, 1'767'225'600'123u);
    EXPECT_EQ(e.latency_ms, 12u);
    EXPECT_EQ(e.request_bytes, 10u);
    EXPECT_EQ(e.response_bytes, 20u);
    EXPECT_EQ(RpcCallEvent::direction(), "outbound");
    EXPECT_EQ(RpcCallEvent::status_kind_text(capture->seen[1].status_kind), "timeout");
    EXPECT_EQ(capture->seen[1].status_message, std::nullopt);
    EXPECT_EQ(RpcCallEvent::status_kind_text(RpcCallEvent::StatusKind::Canceled), "canceled");
    EXPECT_EQ(RpcCallEvent::status_kind_text(RpcCallEvent::StatusKind::Ok), "ok");
    slot.clear();
    report_call(slot, 0, report("echo"));
    EXPECT_EQ(capture->seen.size(), 2u);
    EXPECT_EQ(observer_dropped_total(), dropped);
}

TEST(RpcObserver, BlockedCallbackDropsPastTheQueue) {
    auto runtime = make_runtime();
    Recorder rec;
    rec.set_open(false);
    ObserverSlot slot;
    auto started = start_queued_observer(runtime->handle(), rec.callback());
    slot.set(started.observer);

    // The first event is taken out of the queue and blocks the callback; then the queue fills up.
    report_call(slot, 0, report("m0"));
    ASSERT_TRUE(eventually([&] { return rec.entered.load() == 1; }));
    const uint64_t before = observer_dropped_total();
    for (size_t i = 1; i <= kObserverQueueCapacity; ++i) report_call(slot, 0, report("m" + std::to_string(i)));
    EXPECT_EQ(observer_dropped_total(), before);
    for (int i = 0; i < 5; ++i) {
        report_call(slot, 0, report("dropped"));
        EXPECT_EQ(observer_dropped_total(), before + 1 + static_cast<uint64_t>(i));
    }

    rec.set_open(true);
    ASSERT_TRUE(eventually([&] { return rec.count() == kObserverQueueCapacity + 1; }));
    std::lock_guard lock(rec.mu);
    for (size_t i = 0; i < rec.events.size(); ++i) EXPECT_EQ(rec.events[i].method, "m" + std::to_string(i));
}

TEST(RpcObserver, ReplaceClearAndThrowingCallbacks) {
    auto runtime = make_runtime();
    ObserverSlot slot;

    // A callback that throws on every event keeps being called.
    std::atomic<int> thrown{0};
    auto throwing = start_queued_observer(runtime->handle(), [&](const RpcCallEvent&) {
        thrown.fetch_add(1);
        throw std::runtime_error("observer failed");
    });
    slot.set(throwing.observer);
    for (int i = 0; i < 3; ++i) report_call(slot, 0, report("t"));
    ASSERT_TRUE(eventually([&] { return thrown.load() == 3; }));

    // Replacing while events wait: the old callback gets what was queued for it, then its task ends.
    Recorder old_rec, new_rec;
    old_rec.set_open(false);
    auto old_obs = start_queued_observer(runtime->handle(), old_rec.callback());
    slot.set(old_obs.observer);
    for (int i = 0; i < 3; ++i) report_call(slot, 0, report("old"));
    ASSERT_TRUE(eventually([&] { return old_rec.entered.load() == 1; }));
    auto new_obs = start_queued_observer(runtime->handle(), new_rec.callback());
    slot.set(new_obs.observer);
    old_obs.observer.reset();  // the slot held the only other reference: the queue's sender is gone
    report_call(slot, 0, report("new"));
    old_rec.set_open(true);
    ASSERT_TRUE(eventually([&] { return old_rec.count() == 3 && new_rec.count() == 1; }));
    auto ended = rt::block_on(*runtime, old_obs.task.join());
    EXPECT_TRUE(ended.has_value());
    EXPECT_EQ(new_rec.events[0].method, "new");

    // Cleared: nothing delivered, nothing counted.
    const uint64_t dropped = observer_dropped_total();
    slot.clear();
    new_obs.observer.reset();
    report_call(slot, 0, report("after clear"));
    EXPECT_EQ(observer_dropped_total(), dropped);
    EXPECT_EQ(new_rec.count(), 1u);
}

}  // namespace
}  // namespace qel::zere::rpc
