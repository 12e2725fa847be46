// The crypto workers' wake-ups: how many sleeping workers a batch wakes.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/thread.hpp"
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

// A batch wakes one sleeping worker, not one for each it could have used: every further one woke (a
// context switch, its caches filled again) only to find the batch gone. Workers join a batch in a
// chain instead, each waking the next only while items are left untaken, so a long batch still gets
// them all (see SleepingWorkersAreWokenOnlyForLongBatches).
// Counted per round as the workers that woke and ran none of the items: which worker wakes and who
// runs the items is the scheduler's (on a loaded machine the woken worker often comes before the
// caller's next step and takes the batch, waking the next one rightly), but a worker woke for nothing
// only where its waker saw items left that were then taken before it came, once a round at most as a
// rule; waking them all made it at least two in nearly every round, whoever ran the items.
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
    constexpr size_t kItems = 2 * CryptoWorkers::kWakeBatch;
    std::atomic<size_t> ran{0};
    size_t woke = 0, woke_for_nothing = 0;
    for (size_t round = 0; round < kRounds; ++round) {
        std::vector<long> switches(helpers.size());
        for (size_t w = 0; w < helpers.size(); ++w) switches[w] = voluntary_switches({helpers[w]});
        // Items that take no time: whoever comes first runs them all.
        std::array<long, kItems> ran_on{};
        workers.run(kItems, [&](size_t i) {
            ran_on[i] = static_cast<long>(platform::thread_id());
            ran.fetch_add(1, std::memory_order_relaxed);
        });
        ASSERT_TRUE(settle());
        for (size_t w = 0; w < helpers.size(); ++w) {
            // A sleeping worker that switched woke (and slept again).
            if (voluntary_switches({helpers[w]}) == switches[w]) continue;
            ++woke;
            woke_for_nothing += std::find(ran_on.begin(), ran_on.end(), helpers[w]) == ran_on.end();
        }
    }
    EXPECT_EQ(ran.load(), kRounds * kItems);
    EXPECT_LE(woke_for_nothing, kRounds * 3 / 2)
        << woke_for_nothing << " workers woke for nothing in " << kRounds << " rounds (" << woke << " woke)";
}
