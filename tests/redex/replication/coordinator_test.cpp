#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "redex/replication/coordinator.hpp"
#include "runtime/runtime.hpp"

namespace qel::redex::replication {
namespace {

using R = ReplicationRole;
using C = TransitionCause;

// A chain announcer that keeps a tag set as the node would and can be told to fail.
class FakeAnnouncer final : public ChainAnnouncer {
public:
    rt::Task<Result<void, ReplicationError>> announce_chain(uint64_t chain_id, uint64_t seq) override {
        std::lock_guard g(lock);
        ++announces;
        std::erase_if(tags, [&](const std::string& t) { return is_causal_tag_of(t, chain_id); });
        tags.insert(causal_tag(chain_id, seq));
        if (fail) co_return std::unexpected(ReplicationError::announce("announce failed"));
        co_return Result<void, ReplicationError>{};
    }
    rt::Task<Result<void, ReplicationError>> withdraw_chain(uint64_t chain_id) override {
        std::lock_guard g(lock);
        ++withdraws;
        if (fail) co_return std::unexpected(ReplicationError::announce("withdraw failed"));
        std::erase_if(tags, [&](const std::string& t) { return is_causal_tag_of(t, chain_id); });
        co_return Result<void, ReplicationError>{};
    }
    std::mutex lock;
    std::set<std::string> tags{"plain", "causal:00000000000000ffx", "causal:0000000000000001:5"};
    int announces = 0, withdraws = 0;
    bool fail = false;
};

struct Fixture {
    std::shared_ptr<rt::Runtime> runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
    std::shared_ptr<FakeAnnouncer> mesh = std::make_shared<FakeAnnouncer>();
    std::shared_ptr<ReplicationMetrics> metrics = std::make_shared<ReplicationMetrics>();
    ReplicationCoordinator coord{255, UnderCapacityPolicy::Withdraw, mesh, metrics, [] { return uint64_t{7}; }};
    std::vector<int> events;
    Fixture() {
        coord.set_listener([this](uint8_t e, uint64_t chain, uint64_t now) {
            EXPECT_EQ(chain, 255u);
            EXPECT_EQ(now, 7u);
            events.push_back(e);
        });
    }
    TransitionResult go(R to, C cause) { return *rt::block_on(*runtime, coord.transition(to, cause)); }
};

TEST(ReplicationCoordinator, TransitionTable) {
    const R roles[] = {R::Leader, R::Replica, R::Candidate, R::Idle};
    int allowed = 0;
    for (R from : roles)
        for (R to : roles)
            for (int c = 0; c <= 9; ++c) allowed += transition_allowed(from, to, static_cast<C>(c)) ? 1 : 0;
    EXPECT_EQ(allowed, 9 + 4);  // nine single transitions, Shutdown from any of four roles
    EXPECT_TRUE(transition_allowed(R::Idle, R::Replica, C::Join));
    EXPECT_TRUE(transition_allowed(R::Leader, R::Replica, C::StepDown));
    EXPECT_FALSE(transition_allowed(R::Replica, R::Idle, C::UnderCapacity));
    EXPECT_FALSE(transition_allowed(R::Candidate, R::Candidate, C::LeaderTimeout));
}

TEST(ReplicationCoordinator, AnnouncesLeadsAndWithdrawsOnIdle) {
    Fixture f;
    // Idle + Shutdown: AlreadyIdle, nothing called on the mesh.
    EXPECT_TRUE(std::holds_alternative<TransitionAlreadyIdle>(f.go(R::Idle, C::Shutdown)));
    EXPECT_EQ(f.mesh->withdraws, 0);

    f.coord.raise_announced_seq(41);
    f.coord.raise_announced_seq(40);
    EXPECT_EQ(f.coord.announced_seq(), 41u);
    EXPECT_TRUE(transition_ok(f.go(R::Replica, C::Join)));
    EXPECT_TRUE(transition_ok(f.go(R::Candidate, C::LeaderTimeout)));
    auto refused = f.go(R::Candidate, C::LeaderTimeout);
    ASSERT_TRUE(std::holds_alternative<TransitionRefused>(refused));
    EXPECT_EQ(std::get<TransitionRefused>(refused).current, R::Candidate);
    EXPECT_EQ(std::get<TransitionRefused>(refused).target, R::Candidate);
    EXPECT_EQ(std::get<TransitionRefused>(refused).cause, C::LeaderTimeout);
    f.coord.raise_announced_seq(50);
    EXPECT_TRUE(transition_ok(f.go(R::Leader, C::WonElection)));
    // One causal tag for the chain, with the seq at that moment; the other tags are untouched
    // ("...ffx" is another chain's text, not "...ff" followed by an end, ":" or "[").
    EXPECT_EQ(f.mesh->tags, (std::set<std::string>{"plain", "causal:00000000000000ffx", "causal:0000000000000001:5",
                                                   "causal:00000000000000ff:50"}));
    EXPECT_TRUE(transition_ok(f.go(R::Idle, C::LeaderWithdraw)));
    EXPECT_EQ(f.mesh->tags, (std::set<std::string>{"plain", "causal:00000000000000ffx", "causal:0000000000000001:5"}));
    EXPECT_EQ(f.events, (std::vector<int>{0, 2, 4}));
    EXPECT_EQ(f.metrics->leader_changes_total.load(), 1u);
    EXPECT_EQ(f.metrics->election_thrash_total.load(), 1u);

    // Replica -> Idle: Shutdown withdraws; UnderCapacity belongs to Leader.
    EXPECT_TRUE(transition_ok(f.go(R::Replica, C::Join)));
    EXPECT_TRUE(std::holds_alternative<TransitionRefused>(f.go(R::Idle, C::UnderCapacity)));
    const int before = f.mesh->withdraws;
    EXPECT_TRUE(transition_ok(f.go(R::Idle, C::Shutdown)));
    EXPECT_EQ(f.mesh->withdraws, before + 1);
    EXPECT_EQ(f.events.back(), 1);
}

TEST(ReplicationCoordinator, FailedMeshCallKeepsTheRoleAndCountsDivergence) {
    Fixture f;
    f.mesh->fail = true;
    auto r = f.go(R::Replica, C::Join);
    ASSERT_TRUE(std::holds_alternative<ReplicationError>(r));
    EXPECT_EQ(f.coord.role(), R::Replica);
    EXPECT_TRUE(f.events.empty());
    EXPECT_EQ(f.metrics->announce_divergence_total.load(), 0u);
    EXPECT_TRUE(std::holds_alternative<ReplicationError>(f.go(R::Idle, C::Shutdown)));
    EXPECT_EQ(f.coord.role(), R::Idle);
    EXPECT_EQ(f.metrics->announce_divergence_total.load(), 1u);
}

TEST(ReplicationCoordinator, ConcurrentTransitionsRunOneAfterTheOther) {
    Fixture f;
    // Both ask for Idle -> Replica: exactly one applies, the other sees Replica and is refused.
    auto a = rt::spawn(*f.runtime, f.coord.transition(R::Replica, C::Join));
    auto b = rt::spawn(*f.runtime, f.coord.transition(R::Replica, C::Join));
    auto ra = *a.join_blocking();
    auto rb = *b.join_blocking();
    EXPECT_EQ(int(transition_ok(ra)) + int(transition_ok(rb)), 1);
    EXPECT_EQ(f.mesh->announces, 1);
}

TEST(ReplicationCoordinator, CausalTagTexts) {
    EXPECT_EQ(causal_tag(255, 9), "causal:00000000000000ff:9");
    EXPECT_TRUE(is_causal_tag_of("causal:00000000000000ff", 255));
    EXPECT_TRUE(is_causal_tag_of("causal:00000000000000ff[x]", 255));
    EXPECT_TRUE(is_causal_tag_of("causal:00000000000000ff:1", 255));
    EXPECT_FALSE(is_causal_tag_of("causal:00000000000000ff1", 255));
    EXPECT_FALSE(is_causal_tag_of("causal:00000000000000fe:1", 255));
    ChannelId id{};
    for (size_t i = 0; i < 32; ++i) id[i] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(chain_id_of(id), 0x0807060504030201ull);
}

}  // namespace
}  // namespace qel::redex::replication
