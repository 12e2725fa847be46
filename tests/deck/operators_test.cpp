// Commands a busy operator can send: two clients of one operator interleaving their commands, and one
// client at 10,000 commands a second of node time. Nothing validly signed and fresh is refused, and no
// stamp runs ahead of the wall clock by more than the loop's future skew.

#include <gtest/gtest.h>

#include <mutex>

#include "support.hpp"

namespace qel::deck::operators_tests {

using namespace zereos;
using testing::DeckFixture;
using testing::kMe;

struct Outcomes final : AuditSink {
    std::mutex mutex;
    size_t accepted = 0, rejected = 0;
    std::string first_rejection;
    uint64_t latest_stamp = 0;
    bool append(const AdminAuditRecord& r, const CommandProvenance& p) override {
        std::lock_guard lock(mutex);
        if (r.outcome.kind == AuditOutcome::Kind::Accepted) {
            ++accepted;
        } else {
            if (rejected++ == 0) first_rejection = r.outcome.reject_kind + ": " + r.outcome.reject_message;
        }
        latest_stamp = std::max(latest_stamp, p.issued_at_ms.value_or(0));
        return true;
    }
    size_t total() {
        std::lock_guard lock(mutex);
        return accepted + rejected;
    }
};

TEST(DeckOperators, TwoClientsOfOneOperatorInterleave) {
    DeckFixture f;
    auto seen = std::make_shared<Outcomes>();
    LoopHooks hooks;
    hooks.audit_sink = seen;
    f.start(true, 1, {}, hooks);
    auto one = f.deck(0);
    auto two = f.deck(0);  // the same operator on another client
    // Bursts of five from each in turn, the wall clock standing still: each client stamps on its own.
    size_t sent = 0;
    for (int round = 0; round < 20; ++round) {
        for (auto* d : {&one, &two})
            for (int i = 0; i < 5; ++i, ++sent) ASSERT_TRUE(f.run(d->cordon(1000 + sent)));
    }
    f.tick_until([&] { return seen->total() == sent; });
    EXPECT_EQ(seen->accepted, sent) << seen->first_rejection;
}

TEST(DeckOperators, TenThousandCommandsASecondStayFresh) {
    DeckFixture f;
    auto seen = std::make_shared<Outcomes>();
    LoopHooks hooks;
    hooks.audit_sink = seen;
    f.start(true, 1, {}, hooks);
    auto deck = f.deck(1);
    // 40,000 commands over 4 s of node time: ten per millisecond.
    constexpr size_t kCommands = 40'000;
    for (size_t i = 0; i < kCommands; ++i) {
        ASSERT_TRUE(f.run(deck.cordon(i)));
        if (i % 10 == 9) f.clock->advance(std::chrono::milliseconds(1));
    }
    f.tick_until([&] { return seen->total() == kCommands; }, 200);
    EXPECT_EQ(seen->accepted, kCommands) << seen->first_rejection;
    EXPECT_LE(seen->latest_stamp, wall_ms(*f.clock) + kDefaultFutureSkewMs);
}

}  // namespace qel::deck::operators_tests
