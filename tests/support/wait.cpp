#include "support/wait.hpp"

#include <algorithm>
#include <thread>

namespace qel::test {

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout, std::chrono::milliseconds poll) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(poll, until - now));
    }
}

bool wait_advancing(const std::function<void(std::chrono::nanoseconds)>& advance, const std::function<bool()>& pred,
                    std::chrono::nanoseconds node_bound, std::chrono::milliseconds wall_bound,
                    std::chrono::nanoseconds step) {
    using std::chrono::steady_clock;
    constexpr auto kPoll = std::chrono::milliseconds(1);
    constexpr std::chrono::nanoseconds kMostWithRealTime = std::chrono::milliseconds(20);
    const auto started = steady_clock::now();
    auto last = started;
    std::chrono::nanoseconds moved{0};
    for (;;) {
        if (pred()) return true;
        if (moved >= node_bound || steady_clock::now() - started >= wall_bound) return false;
        std::this_thread::sleep_for(kPoll);
        // With real time, a loaded machine that looks seldom moves the clock slowly, as a real clock
        // moves for nodes that get little processor time.
        const auto now = steady_clock::now();
        const auto due = step.count() > 0 ? step
                                          : std::min(std::chrono::duration_cast<std::chrono::nanoseconds>(now - last),
                                                     kMostWithRealTime);
        const auto d = std::min(due, node_bound - moved);
        last = now;
        if (d.count() > 0) {
            advance(d);
            moved += d;
        }
    }
}

bool nothing_within(std::chrono::milliseconds window, const std::function<bool()>& happened,
                    std::chrono::milliseconds poll) {
    // The same loop with the sense turned: what wait_until reports as "held" is the fault here.
    return !wait_until(happened, window, poll);
}

}  // namespace qel::test
