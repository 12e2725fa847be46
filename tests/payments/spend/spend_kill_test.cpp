// Two payer processes checking spends on one policy file, one of them killed again and again: every
// saved file keeps the day's counter equal to the sum of the live reservations, and nothing is lost.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "payments/spend/check.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace qel::payments {
namespace {

constexpr uint64_t kNow = 20802ULL * 86'400'000'000'000ULL + 5;

[[noreturn]] void spender(const std::filesystem::path& path, const std::string& name, int rounds) {
    auto rt = rt::Runtime::create({.worker_threads = 1});
    if (!rt) _exit(3);
    SpendPolicy policy((*rt)->handle(), {path, PaymentProfile::DevTest, false});
    for (int i = 0; rounds < 0 || i < rounds; ++i) {
        SpendRequest r;
        r.quote_id = name + "-" + std::to_string(i);
        r.capability = "7/echo";
        r.network = "mock:qel";
        r.asset = "musd";
        r.amount = std::to_string(1 + i % 7);
        r.registry_asset_id = std::string("mock:qel/token:musd");
        r.quote_document = std::string("{}");
        r.now_ns = kNow;
        auto d = rt::block_on((*rt)->handle(), policy.check_and_reserve(r));
        if (!d || !*d) _exit(4);
        if (i % 3 == 2) {
            auto rel = rt::block_on((*rt)->handle(), policy.release(name + "-" + std::to_string(i - 1), kNow));
            if (!rel || !*rel) _exit(5);
        }
    }
    _exit(0);
}

TEST(SpendKill, CountersEqualTheLiveReservationsAcrossKills) {
    test::TempDir dir{"qel-spend-kill"};
    const auto path = dir.path / "policy.json";
    const pid_t steady = ::fork();
    ASSERT_GE(steady, 0);
    if (steady == 0) spender(path, "steady", 300);
    std::mt19937 rng(7);
    for (int life = 0; life < 20; ++life) {
        const pid_t victim = ::fork();
        ASSERT_GE(victim, 0);
        if (victim == 0) spender(path, "victim" + std::to_string(life), -1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 40));  // a seeded kill point in time
        ::kill(victim, SIGKILL);
        int status = 0;
        ::waitpid(victim, &status, 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(steady, &status, 0), steady);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    auto f = load_store_file_now<SpendPolicyFile>(path);
    ASSERT_TRUE(f) << f.error().to_string();
    u128 live = 0;
    for (const auto& [id, r] : f->reservations) live += r.amount;
    const auto counter = f->counters.at(counter_key(20802, "mock:qel", "musd"));
    EXPECT_EQ(counter, amount_text(live));
    // the survivor's 300 checks all landed: its unreleased reservations are all there
    int steady_kept = 0;
    for (const auto& [id, r] : f->reservations) steady_kept += id.starts_with("steady-");
    EXPECT_EQ(steady_kept, 200);
}

}  // namespace
}  // namespace qel::payments
