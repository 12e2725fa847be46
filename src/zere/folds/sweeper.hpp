#pragma once
// The fold expiry sweeper: one task per fold, ticking every 500 ms on the node clock, that removes
// the entries whose expiry instant is at or before the tick's reading of the monotonic clock.
//
// One sweep: the event-sink slot is held for reading throughout (an operation holding it for writing
// excludes sweeps). Then, with one `now`: collect up to 1024 expired keys under the state's read
// lock; take the state's and the aux part's write locks (in that order, as every writer does);
// remove each collected key that is still expired (a refresh between the two phases wins), keeping
// the group index, the aux part and the live/expired counters in step; release and repeat until a
// scan finds nothing. A sweep that removed anything bumps the change watch once.
//
// The task holds the five parts weakly and upgrades them for one sweep at a time; it ends at the
// first tick that finds the state, aux part or counters gone. The sink slot and the watch are
// optional: when they are gone only the steps that use them are skipped.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/invariant.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/folds/fold.hpp"

namespace qel::zere::folds {

inline constexpr uint64_t kFoldSweepPeriodNs = 500'000'000;  // 0 s + 500,000,000 ns
inline constexpr size_t kFoldSweepBatch = 1024;

struct SweepReport {
    std::vector<size_t> batches;  // removals per write-lock hold, in order
    size_t removed = 0;
    bool notified = false;
};

// One sweep over upgraded parts. `sink` and `watch` may be null.
template <class State, class Aux>
SweepReport sweep_expired(State& state, FoldAux<Aux>& aux, FoldCounters& counters, const FoldSinkSlot* sink,
                          const FoldWatch* watch, uint64_t now_ns) {
    using Key = typename State::key_type;
    SweepReport report;
    std::shared_lock<std::shared_mutex> sink_lock;
    if (sink) sink_lock = std::shared_lock(sink->mu);

    std::vector<Key> due;
    for (;;) {
        due.clear();
        {
            std::shared_lock lock(state.mu);
            for (const auto& [key, entry] : state.entries) {
                if (entry.expires_at_ns <= now_ns) {
                    due.push_back(key);
                    if (due.size() == kFoldSweepBatch) break;
                }
            }
        }
        if (due.empty()) break;

        size_t removed = 0;
        {
            std::unique_lock state_lock(state.mu);
            std::unique_lock aux_lock(aux.mu);
            for (const Key& key : due) {
                if (state.entries.empty()) break;
                auto it = state.entries.find(key);
                if (it == state.entries.end() || it->second.expires_at_ns > now_ns) continue;
                state.remove_from_group(it->second.group(), key);
                aux.data.on_remove(key, it->second);
                state.entries.erase(it);
                counters.live.fetch_sub(1, std::memory_order_relaxed);
                counters.expired.fetch_add(1, std::memory_order_relaxed);
                ++removed;
            }
        }
        report.batches.push_back(removed);
        report.removed += removed;
    }

    if (report.removed > 0 && watch) {
        watch->bump();
        report.notified = true;
    }
    return report;
}

// One tick of the task: upgrades the parts and sweeps. False when the fold is gone.
template <class State, class Aux>
bool sweep_tick(const WeakFoldParts<State, Aux>& weak, uint64_t now_ns) {
    auto state = weak.state.lock();
    auto aux = weak.aux.lock();
    auto counters = weak.counters.lock();
    if (!state || !aux || !counters) return false;
    auto sink = weak.sink.lock();
    auto watch = weak.watch.lock();
    (void)sweep_expired(*state, *aux, *counters, sink.get(), watch.get(), now_ns);
    return true;
}

template <class State, class Aux>
rt::Task<void> run_expiry_sweeper(WeakFoldParts<State, Aux> weak, std::shared_ptr<rt::NodeClock> clock,
                                  uint64_t period_ns) {
    QEL_INVARIANT(period_ns != 0, "`period` must be non-zero.");
    // The first tick is due at once; later ones follow the schedule, and ticks that come late are
    // delivered back to back until it is caught up.
    uint64_t next = clock->monotonic_ns();
    for (;;) {
        co_await clock->sleep_until(next);
        if (!sweep_tick(weak, clock->monotonic_ns())) co_return;
        next = next > UINT64_MAX - period_ns ? UINT64_MAX : next + period_ns;
    }
}

// Starts the sweeper of `parts` on `runtime` with the node clock; the task holds the parts weakly.
template <class State, class Aux>
rt::JoinHandle<void> spawn_expiry_sweeper(const rt::RuntimeHandle& runtime, const FoldParts<State, Aux>& parts,
                                          std::shared_ptr<rt::NodeClock> clock,
                                          uint64_t period_ns = kFoldSweepPeriodNs) {
    return rt::spawn(runtime,
                     run_expiry_sweeper<State, Aux>(WeakFoldParts<State, Aux>(parts), std::move(clock), period_ns));
}

}  // namespace qel::zere::folds

namespace qel::zere::folds {

// Builds a fold's five parts and, when a runtime is given, spawns its expiry task at once; the
// handle owns both. Without a runtime the fold has no sweeper (only tests of a fold alone do that:
// node construction always passes its runtime).
template <class State, class Aux>
std::shared_ptr<FoldHandle<State, Aux>> make_fold(const rt::RuntimeHandle* runtime,
                                                  std::shared_ptr<rt::NodeClock> clock) {
    FoldParts<State, Aux> parts;
    rt::JoinHandle<void> task;
    if (runtime && *runtime) task = spawn_expiry_sweeper(*runtime, parts, clock);
    return std::make_shared<FoldHandle<State, Aux>>(std::move(parts), std::move(clock), std::move(task));
}

}  // namespace qel::zere::folds
