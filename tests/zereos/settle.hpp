#pragma once
// Lock-step ticking for tests that drive a ZereOS runtime's node clock by hand. Moving the clock only
// makes the loop take a tick; what the tick sets off (the executor dispatching its actions, a launched
// body starting and leaving, their reports travelling back into the loop) runs in real time. A test
// that moves the clock again before that has happened lets the next tick plan from a state that has
// not heard of it yet, which no real clock does: the executor answers in well under a tick.

#include <atomic>
#include <chrono>
#include <memory>

#include "support.hpp"
#include "zereos/runtime.hpp"

namespace qel::zereos::testing {

// Sits between the daemon registry and the runtime's own sink, counting what passes: a report of a
// registration or removal has been sent to the loop once it is counted here.
class CountingLifecycleSink final : public compute::LifecycleSink {
public:
    explicit CountingLifecycleSink(std::shared_ptr<compute::LifecycleSink> inner) : inner_(std::move(inner)) {}

    void on_event(compute::DaemonLifecycleEvent event) override {
        const bool registered = event.kind == compute::DaemonLifecycleEvent::Kind::Registered;
        inner_->on_event(std::move(event));
        live_.fetch_add(registered ? 1 : -1, std::memory_order_acq_rel);
    }
    // Registrations reported minus removals reported.
    int64_t live() const { return live_.load(std::memory_order_acquire); }

private:
    std::shared_ptr<compute::LifecycleSink> inner_;
    std::atomic<int64_t> live_{0};
};

// Installs the counting sink on the runtime's registry (before any daemon registers).
inline std::shared_ptr<CountingLifecycleSink> count_lifecycle(ZereOsRuntime& os) {
    auto sink = std::make_shared<CountingLifecycleSink>(os.sdk()->sink);
    os.registry()->set_sink(sink);
    return sink;
}

// True once everything the ticks so far set off has reached the loop: every emitted action has an
// outcome at the executor, every change of the registry has been reported, and the loop has applied
// what was queued before a marker event of its own.
inline bool settle(ZereOsRuntime& os, rt::Runtime& rt, const CountingLifecycleSink& sink) {
    const bool quiet = eventually([&] {
        const auto snap = os.latest_snapshot();
        const uint64_t emitted =
            snap->recently_emitted && !snap->recently_emitted->empty() ? snap->recently_emitted->back().id : 0;
        const ExecutorMetrics& m = os.executor_metrics();
        const uint64_t answered = m.actions_succeeded.load() + m.actions_failed.load() + m.actions_gated.load() +
                                  m.actions_retried.load() + m.actions_deferred.load();
        return answered >= emitted && sink.live() == static_cast<int64_t>(os.registry()->size());
    });
    if (!quiet) return false;
    auto marker = rt::block_on(rt, os.submit_applied(ev::DaemonLog{std::nullopt, LogLevel::Debug, "settle"}));
    return marker && *marker;
}

// Moves the clock by `step`, waits for the loop to take that tick, then for what it set off.
inline bool tick_and_settle(ZereOsRuntime& os, rt::Runtime& rt, rt::ManualClock& clock,
                            const CountingLifecycleSink& sink, std::chrono::nanoseconds step) {
    const auto before = os.latest_snapshot();
    clock.advance(step);
    if (!eventually([&] { return os.latest_snapshot() != before; })) return false;
    return settle(os, rt, sink);
}

}  // namespace qel::zereos::testing
