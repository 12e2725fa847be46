// The crypto workers' wake-ups: how many sleeping workers a batch wakes.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/wait.hpp"
#include "zere/wire/crypto_workers.hpp"

using namespace qel;
using namespace qel::zere;

namespace {

std::set<long> thread_ids() {
    std::set<long> ids;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(std::stol(e.path().filename()));
    return ids;
}

// One field of a thread's /proc status ("voluntary_ctxt_switches", "State"), as text.
std::string status_field(long tid, const std::string& key) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) {
            std::istringstream rest(line.substr(key.size() + 1));
            std::string value;
            rest >> value;
            return value;
        }
    return {};
}

long voluntary_switches(const std::vector<long>& tids) {
    long sum = 0;
    for (long t : tids) sum += std::stol(status_field(t, "voluntary_ctxt_switches"));
    return sum;
}

bool all_sleeping(const std::vector<long>& tids) {
    return std::all_of(tids.begin(), tids.end(), [](long t) { return status_field(t, "State") == "S"; });
}

}  // namespace

// A batch the caller runs out before a sleeping worker arrives wakes one worker, not one for each it
// could have used: every further one woke (a context switch, its caches filled again) only to find
// the batch gone. Workers join a batch in a chain instead, each waking the next only while items are
// left untaken, so a long batch still gets them all (see SleepingWorkersAreWokenOnlyForLongBatches).
TEST(CryptoWorkers, ABatchTheCallerRunsOutWakesOneSleepingWorker) {
    const std::set<long> before = thread_ids();
    CryptoWorkers workers(3, std::chrono::microseconds(20));
    std::vector<long> helpers;
    for (long t : thread_ids())
        if (!before.count(t)) helpers.push_back(t);
    ASSERT_EQ(helpers.size(), 3u);
    auto settle = [&] {
        return qel::test::eventually([&] { return workers.sleeping() == workers.helpers() && all_sleeping(helpers); },
                                     std::chrono::seconds(10));
    };
    ASSERT_TRUE(settle());

    constexpr size_t kRounds = 60;
    std::atomic<size_t> ran{0};
    const long switches_before = voluntary_switches(helpers);
    for (size_t round = 0; round < kRounds; ++round) {
        // Items that take no time: the caller has run them all before any worker is up.
        workers.run(2 * CryptoWorkers::kWakeBatch, [&](size_t) { ran.fetch_add(1, std::memory_order_relaxed); });
        ASSERT_TRUE(settle());
    }
    const long switches = voluntary_switches(helpers) - switches_before;
    EXPECT_EQ(ran.load(), kRounds * 2 * CryptoWorkers::kWakeBatch);
    // One wake-up a round, and now and then a worker that found the batch still queued and looked for
    // the next before it slept again; all three woken each round made it three a round.
    EXPECT_LE(switches, static_cast<long>(kRounds * 3 / 2))
        << switches << " switches of the workers in " << kRounds << " rounds";
}
