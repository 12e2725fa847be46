#pragma once
// Waiting on a condition with a bound: the tests wait for an event (a file appears, a counter
// moves, a peer is seen) instead of sleeping for a fixed time.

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

}  // namespace qel::test
