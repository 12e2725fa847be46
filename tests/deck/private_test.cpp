// A Deck client with a runtime of its own: it reads and commands it like an attached one, and once its
// runtime is stopped every command fails "loop_closed".

#include <gtest/gtest.h>

#include "support.hpp"

namespace qel::deck::private_tests {

using namespace zereos;

TEST(DeckPrivate, AClientWithItsOwnRuntime) {
    auto clock = std::make_shared<rt::ManualClock>();
    ZereOsConfig cfg;
    cfg.clock = clock;
    cfg.this_node = 3;
    cfg.tick_interval_ms = 50;
    auto key = testing::key(1);
    OperatorRegistry reg;
    reg.insert(key.origin_hash(), key.entity_id());
    cfg.operator_policy = OperatorPolicy::with_threshold(reg, 1);
    auto deck = DeckClient::start_private(cfg, key);
    ASSERT_TRUE(deck) << deck.error().message;
    ASSERT_NE(deck->private_runtime(), nullptr);
    EXPECT_NE(
        deck->status()->find("\"runtime_epoch_id\":" + std::to_string(deck->private_runtime()->runtime_epoch_id())),
        std::string::npos);
    auto threads = testing::DeckFixture().rt;  // a caller's own threads to wait on the client from
    auto commit = *rt::block_on(*threads, deck->cordon(9));
    ASSERT_TRUE(commit);
    EXPECT_EQ(commit->commit_id, 1u);
    ASSERT_TRUE(testing::eventually([&] {
        clock->advance(std::chrono::milliseconds(50));
        auto s = deck->latest_snapshot();
        return s->admin_audit->size() == 1 && s->admin_audit->back().outcome.kind == AuditOutcome::Kind::Accepted;
    }));
    ASSERT_TRUE(*rt::block_on(*threads, deck->shutdown()));
    EXPECT_EQ(deck->private_runtime(), nullptr);
    auto closed = *rt::block_on(*threads, deck->cordon(9));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, "loop_closed");
    auto again = *rt::block_on(*threads, deck->shutdown());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, "no_private_runtime");
}

}  // namespace qel::deck::private_tests
