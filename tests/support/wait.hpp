#pragma once
// Waiting on a condition with a bound: the tests wait for an event (a file appears, a counter
// moves, a peer is seen) instead of sleeping for a fixed time.
//
// Three shapes cover the tests' waits:
//   eventually / wait_until  something must happen: true as soon as it has, false at the bound;
//   eventually_advancing     the same for nodes on a test's manual clock: the clock moves while it
//                            waits, so a resend or a timer the condition needs comes due;
//   nothing_within           something must not happen: true when it has not within a window.
// A test that sleeps outside these says on its line why (a kill point, a slow handler): the
// helper check (tests/layering/check_helpers.py) refuses a bare sleep in tests/.

#include <chrono>
#include <functional>

namespace qel::test {

// Checks `pred` until it holds or `timeout` has passed, sleeping `poll` between checks. True as soon
// as it holds; false on time-out (after one last check at the bound).
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll = std::chrono::milliseconds(2));

// The bound of a wait on real time when a test names none: far above what a loaded machine needs (a
// two-core machine at a load of 60 has taken seconds for one step of a test); it ends only a wait that
// fails, a wait that succeeds returns at its event.
inline constexpr std::chrono::milliseconds kEventuallyBound = std::chrono::seconds(20);

// The common form: `pred` checked every millisecond for at most `bound`.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = kEventuallyBound) {
    return wait_until(pred, bound, std::chrono::milliseconds(1));
}

// The real-time bound of a wait on nodes whose clock the wait moves: far above what a loaded
// machine needs (a resend round on two cores at a load of 60 takes seconds, not minutes).
inline constexpr std::chrono::milliseconds kAdvancingWallBound = std::chrono::seconds(60);

// Checks `pred` until it holds, moving the clock through `advance` between looks (a look every
// millisecond of real time): by `step` a look, or, with no step, by the real time that passed since the
// last look (at most 20 ms a look), so node time moves with real time and no faster. False when node
// time has moved by `node_bound` or `wall_bound` of real time has passed, after one last check.
bool wait_advancing(const std::function<void(std::chrono::nanoseconds)>& advance, const std::function<bool()>& pred,
                    std::chrono::nanoseconds node_bound, std::chrono::milliseconds wall_bound = kAdvancingWallBound,
                    std::chrono::nanoseconds step = {});

// The wait of a test whose nodes run on `clock` (a manual clock: anything with `advance(d)`) and need
// a timer to make progress (a datagram lost on a loaded machine is sent again when its resend timer
// comes due on that clock). `node_bound` is how far the wait may move the clock: keep it below every
// time-out the test must not cross (a peer's give-up silence, an expiry the test checks next). A
// `step` moves node time faster than real time (periods of seconds, such as announcements).
template <class Clock>
bool eventually_advancing(Clock& clock, const std::function<bool()>& pred, std::chrono::nanoseconds node_bound,
                          std::chrono::milliseconds wall_bound = kAdvancingWallBound,
                          std::chrono::nanoseconds step = {}) {
    return wait_advancing([&clock](std::chrono::nanoseconds d) { clock.advance(d); }, pred, node_bound, wall_bound,
                          step);
}

// The check that something does not happen: `happened` stays false for the whole of `window`
// (checked every `poll`, and once more at its end). An absence announces nothing, so no event can
// end the wait early: a window is the only evidence there is, and it must be long enough that the
// event would have shown up within it were it coming (several times the path's usual latency). A
// fault ends the wait at once: false as soon as `happened` holds, true when the window passed.
bool nothing_within(std::chrono::milliseconds window, const std::function<bool()>& happened,
                    std::chrono::milliseconds poll = std::chrono::milliseconds(1));

}  // namespace qel::test
