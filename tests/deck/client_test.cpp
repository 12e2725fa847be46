// The Deck's command path against a running runtime with an operator policy: signatures equal to the
// independent vectors, unsigned clients refused, commit ids, a closed loop, and one client's
// concurrent commands queued in stamp order.

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "support.hpp"

namespace qel::deck::client_tests {

using namespace zereos;
using testing::DeckFixture;
using testing::kMe;

struct Provenances final : AuditSink {
    std::mutex mutex;
    std::vector<CommandProvenance> seen;
    bool append(const AdminAuditRecord&, const CommandProvenance& p) override {
        std::lock_guard lock(mutex);
        seen.push_back(p);
        return true;
    }
};

TEST(DeckClient, SignaturesEqualTheScriptsAndTheLoopAcceptsThem) {
    std::ifstream in(std::string(QEL_VECTORS_DIR) + "/zereos_signing.json");
    const auto v = nlohmann::json::parse(in);
    DeckFixture f;
    for (size_t i = 0; i < 3; ++i) {
        auto seed = *hex_decode(v["operators"][i]["seed"].get<std::string>());
        f.ops[i] = zere::EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed.data(), 32));
    }
    auto seen = std::make_shared<Provenances>();
    LoopHooks hooks;
    hooks.audit_sink = seen;
    f.start(true, 2, {}, hooks);
    // The script's second admin vector: Cordon 300 by operator 0 at 2026-01-01 00:00:00, the manual
    // clock's wall time.
    const auto& c = v["admin"][1];
    ASSERT_EQ(c["issued_at_ms"].get<uint64_t>(), wall_ms(*f.clock));
    auto deck = f.deck(0);
    auto commit = f.run(deck.cordon(300));
    ASSERT_TRUE(commit) << commit.error().message;
    EXPECT_EQ(commit->commit_id, 1u);
    EXPECT_EQ(commit->event_kind, "cordon");
    EXPECT_EQ(commit->operator_id, f.ops[0].origin_hash());
    EXPECT_EQ(commit->to_json(),
              "{\"commit_id\":1,\"operator_id\":" + std::to_string(f.ops[0].origin_hash()) +
                  ",\"event_kind\":\"cordon\",\"committed_at_ms\":" + std::to_string(wall_ms(*f.clock)) + "}");
    f.tick_until([&] { return f.audit_size() == 1; });
    EXPECT_EQ(f.last_audit().outcome.kind, AuditOutcome::Kind::Accepted) << f.last_audit().outcome.reject_message;
    ASSERT_EQ(seen->seen.size(), 1u);
    ASSERT_EQ(seen->seen[0].signatures.size(), 1u);
    EXPECT_EQ(hex_encode(seen->seen[0].signatures[0].signature), c["signature"].get<std::string>());
    EXPECT_EQ(seen->seen[0].issued_at_ms, c["issued_at_ms"].get<uint64_t>());
}

TEST(DeckClient, UnsignedClientsAreRefusedOnlyUnderAPolicy) {
    for (bool policy : {true, false}) {
        SCOPED_TRACE(policy);
        DeckFixture f;
        f.start(policy);
        auto deck = DeckClient::attach(*f.os, zere::EntityKeypair::public_only(f.ops[0].entity_id()));
        EXPECT_FALSE(deck.signs());
        auto commit = f.run(deck.drain(kMe, 1500));
        // Under a policy the commit fails with the loop's refusal, which the audit record holds too.
        ASSERT_EQ(commit.has_value(), !policy);
        if (policy) {
            EXPECT_EQ(commit.error().kind, "not_authorized");
        } else {
            EXPECT_EQ(commit->event_kind, "drain");
        }
        f.tick_until([&] { return f.audit_size() == 1; });
        const auto& r = f.last_audit();
        EXPECT_TRUE(r.operator_ids.empty());
        if (policy) {
            EXPECT_EQ(r.outcome.reject_kind, "not_authorized");
            EXPECT_EQ(r.outcome.reject_message,
                      "unsigned admin command refused: this runtime requires operator signatures");
        } else {
            EXPECT_EQ(r.outcome.kind, AuditOutcome::Kind::Unverified);
        }
    }
}

TEST(DeckClient, CommitIdsCountQueuedCommandsAndAClosedLoopRefusesAll) {
    DeckFixture f;
    f.start();
    auto deck = f.deck(1);
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is what is tested
    auto copy = deck;  // copies share the counter
    EXPECT_EQ(f.run(deck.enter_maintenance(kMe, std::nullopt))->commit_id, 1u);
    EXPECT_EQ(f.run(copy.exit_maintenance(kMe))->commit_id, 2u);
    EXPECT_EQ(f.run(deck.drop_replicas(kMe + 1, {1, 2}))->commit_id, 3u);
    ASSERT_TRUE(f.shutdown());
    for (auto r : {f.run(deck.cordon(1)), f.run(deck.uncordon(1)), f.run(deck.restart_all_daemons(1)),
                   f.run(deck.clear_avoid_list(1)), f.run(deck.invalidate_placement(1))}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, "loop_closed");
        EXPECT_EQ(r.error().message, "ZereOS loop has exited");
    }
}

TEST(DeckClient, ConcurrentCommandsOfOneClientAreQueuedInStampOrder) {
    DeckFixture f;
    f.start();
    auto deck = f.deck(2);
    // 64 identical commands from several tasks at once, with the wall clock standing still: each gets
    // its own stamp and they reach the loop in stamp order, so none is refused as replayed.
    constexpr int kCommands = 64;
    std::vector<rt::JoinHandle<Result<ChainCommit, DeckError>>> tasks;
    for (int i = 0; i < kCommands; ++i) tasks.push_back(rt::spawn(*f.rt, deck.cordon(kMe + 1)));
    std::set<uint64_t> ids;
    for (auto& t : tasks) {
        auto r = t.join_blocking();
        ASSERT_TRUE(r);
        ASSERT_TRUE(*r);
        ids.insert((*r)->commit_id);
    }
    EXPECT_EQ(ids.size(), size_t{kCommands});
    EXPECT_EQ(*ids.rbegin(), uint64_t{kCommands});
    f.tick_until([&] { return f.audit_size() == size_t{kCommands}; });
    const auto& audit = *f.snap()->admin_audit;
    ASSERT_EQ(audit.size(), size_t{kCommands});
    for (const auto& r : audit)
        EXPECT_EQ(r.outcome.kind, AuditOutcome::Kind::Accepted)
            << r.outcome.reject_kind << ": " << r.outcome.reject_message;
}

}  // namespace qel::deck::client_tests
