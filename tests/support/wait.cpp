#include "support/wait.hpp"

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

bool nothing_within(std::chrono::milliseconds window, const std::function<bool()>& happened,
                    std::chrono::milliseconds poll) {
    // The same loop with the sense turned: what wait_until reports as "held" is the fault here.
    return !wait_until(happened, window, poll);
}

}  // namespace qel::test
