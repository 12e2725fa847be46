#pragma once
// Waiting on a condition with a bound: the tests wait for an event (a file appears, a counter
// moves, a peer is seen) instead of sleeping for a fixed time.
//
// Two shapes cover the tests' waits:
//   eventually / wait_until  something must happen: true as soon as it has, false at the bound;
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

// The common form: `pred` checked every millisecond for at most `bound`.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    return wait_until(pred, bound, std::chrono::milliseconds(1));
}

// The check that something does not happen: `happened` stays false for the whole of `window`
// (checked every `poll`, and once more at its end). An absence announces nothing, so no event can
// end the wait early: a window is the only evidence there is, and it must be long enough that the
// event would have shown up within it were it coming (several times the path's usual latency). A
// fault ends the wait at once: false as soon as `happened` holds, true when the window passed.
bool nothing_within(std::chrono::milliseconds window, const std::function<bool()>& happened,
                    std::chrono::milliseconds poll = std::chrono::milliseconds(1));

}  // namespace qel::test
