// The producer interest table: offers against the minimum period and the active limit, floor records,
// attestation passes, retirement by stamp and the prune of retired slots.
#include <gtest/gtest.h>

#include <variant>

#include "zere/sensing/interest_table.hpp"

namespace qel::zere::sensing {
namespace interest_table_test {

Instant ms(uint64_t v) { return Duration::from_millis(v); }

SensingInterest interest_named(std::string name) {
    SensingInterest i;
    i.name = std::move(name);
    i.constraints = {{"unit", "ms"}};
    i.scope = SensingScope::single_node(7);
    i.owner_root.fill(0xAB);
    return i;
}

TEST(ProducerInterestTable, OfferAnswersByMinimumAndLimit) {
    SensingInterestTable t(7, 99, ms(50), 2);
    const auto a = interest_named("a");
    // Below the minimum: the minimum comes back and nothing is stored.
    auto below = t.offer(a, ms(20), ms(0));
    ASSERT_TRUE(std::holds_alternative<OfferMinimum>(below));
    EXPECT_EQ(std::get<OfferMinimum>(below).minimum, ms(50));
    EXPECT_EQ(t.size(), 0u);
    EXPECT_EQ(t.stamp(), 0u);

    EXPECT_TRUE(std::holds_alternative<OfferRegistered>(t.offer(a, ms(50), ms(1))));
    EXPECT_TRUE(std::holds_alternative<OfferRegistered>(t.offer(interest_named("b"), ms(100), ms(1))));
    // The limit counts active entries: a third is refused, a refresh of a known one is not.
    EXPECT_TRUE(std::holds_alternative<OfferFull>(t.offer(interest_named("c"), ms(100), ms(1))));
    EXPECT_TRUE(std::holds_alternative<OfferRegistered>(t.offer(a, ms(60), ms(2))));
    EXPECT_EQ(t.active_count(), 2u);
    const auto* e = t.find(a.digest());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->interval, ms(60));
    EXPECT_EQ(e->signer, a.owner_root);
    EXPECT_EQ(*e->stream_name, "a");
    EXPECT_EQ(e->registration_stamp, t.stamp());

    // A retired slot frees room; a limit above 1024 is held to 1024.
    ASSERT_TRUE(t.remove_if_not_newer(a.digest(), t.stamp()));
    EXPECT_TRUE(std::holds_alternative<OfferRegistered>(t.offer(interest_named("c"), ms(100), ms(3))));
    EXPECT_EQ(SensingInterestTable(1, 1, ms(50), 5000).active_limit(), 1024u);
}

TEST(ProducerInterestTable, PassesStampSequenceAndMoveDueTimes) {
    SensingInterestTable t(7, 99, ms(50), 16);
    const auto a = interest_named("a");
    const auto b = interest_named("b");
    t.offer(a, ms(100), ms(0));
    t.offer(b, ms(100), ms(0));
    EXPECT_EQ(t.next_deadline(), ms(0));

    auto first = t.take_due(ms(0), 5);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].stamp, first[1].stamp);
    for (const auto& s : first) {
        EXPECT_EQ(s.sequence, 0u);
        EXPECT_EQ(s.sample_mark, 5u);
        EXPECT_EQ(s.origin, 7u);
        EXPECT_EQ(s.epoch, 99u);
    }
    EXPECT_TRUE(t.take_due(ms(99), 5).empty());
    EXPECT_EQ(t.next_deadline(), ms(100));
    auto second = t.take_due(ms(100), 6);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].sequence, 1u);

    // A new interval counts from the last record, never earlier than now.
    t.offer(a, ms(500), ms(150));
    EXPECT_EQ(t.find(a.digest())->next_due, ms(600));
    t.offer(a, ms(50), ms(180));
    EXPECT_EQ(t.find(a.digest())->next_due, ms(180));
    // The same interval leaves the due time alone.
    t.offer(b, ms(100), ms(190));
    EXPECT_EQ(t.find(b.digest())->next_due, ms(200));

    // A due time beyond the clock's range moves a year ahead, or stays at now.
    SensingInterestTable big(7, 1, ms(50), 4);
    big.offer(a, Duration::max(), ms(1000));
    big.take_due(ms(1000), 0);
    EXPECT_EQ(big.find(a.digest())->next_due, (Instant{31'536'001, 0}));
    const Instant edge{UINT64_MAX - 10, 0};
    big.offer(b, ms(50), edge);
    big.take_due(edge, 0);
    EXPECT_EQ(big.find(b.digest())->next_due, (Instant{UINT64_MAX - 10, 50'000'000}));
    big.offer(b, Duration::from_secs(20), edge);
    big.take_due(Instant{UINT64_MAX - 5, 0}, 0);
    EXPECT_EQ(big.find(b.digest())->next_due, (Instant{UINT64_MAX - 5, 0}));
}

TEST(ProducerInterestTable, RetirementHonoursLaterRegistrations) {
    SensingInterestTable t(7, 1, ms(50), 4);
    const auto a = interest_named("a");
    t.offer(a, ms(100), ms(0));
    const auto pass = t.take_due(ms(0), 0);
    ASSERT_EQ(pass.size(), 1u);
    // Registered again after the pass began: the pass cannot retire it.
    t.offer(a, ms(100), ms(1));
    EXPECT_FALSE(t.remove_if_not_newer(a.digest(), pass[0].stamp));
    EXPECT_EQ(t.active_count(), 1u);
    // An equal stamp retires; a retired entry is never due and retires once.
    EXPECT_TRUE(t.remove_if_not_newer(a.digest(), t.stamp()));
    EXPECT_FALSE(t.remove_if_not_newer(a.digest(), t.stamp()));
    EXPECT_EQ(t.active_count(), 0u);
    EXPECT_FALSE(t.next_deadline());
    EXPECT_TRUE(t.take_due(ms(1000), 0).empty());
    EXPECT_EQ(t.size(), 1u);
    // Reuse keeps the attested count, so sequences keep rising.
    t.offer(a, ms(100), ms(2000));
    EXPECT_EQ(t.take_due(ms(2000), 0).at(0).sequence, 1u);
}

TEST(ProducerInterestTable, FloorRecordCarriesTheServedPeriod) {
    SensingInterestTable t(7, 42, ms(50), 1);
    const auto a = interest_named("a");
    t.offer(a, ms(50), ms(0));
    t.take_due(ms(0), 0);
    t.take_due(ms(50), 0);
    const SensingRecord r = t.register_floor(a, ms(50), 9, ms(60));
    EXPECT_EQ(r.stream_id, a.digest());
    EXPECT_EQ(r.origin, 7u);
    EXPECT_EQ(r.epoch, 42u);
    EXPECT_EQ(r.stream_name, "a");
    EXPECT_EQ(r.sample_mark, 9u);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.kind, (RecordKind{5, 0}));
    EXPECT_FALSE(r.extent);
    EXPECT_EQ(r.sequence, 2u);
    EXPECT_EQ(r.declared_period, ms(50));
    EXPECT_EQ(r.signer, a.owner_root);
    // With the table full a new interest still gets its record but takes no slot.
    const auto b = interest_named("b");
    EXPECT_EQ(t.register_floor(b, ms(50), 0, ms(60)).sequence, 0u);
    EXPECT_EQ(t.find(b.digest()), nullptr);
}

TEST(ProducerInterestTable, RetiredSlotsArePrunedOldestFirst) {
    SensingInterestTable t(7, 1, ms(50), 1024);
    // 8192 retired slots stay; the one that passes 8192 prunes the oldest retired down to 6144.
    for (int i = 0; i < 8192; ++i) {
        const auto in = interest_named("s" + std::to_string(i));
        t.offer(in, ms(50), ms(0));
        t.remove_if_not_newer(in.digest(), t.stamp());
    }
    EXPECT_EQ(t.size(), 8192u);
    const auto keep = interest_named("keep");
    t.offer(keep, ms(50), ms(0));  // active: never pruned
    EXPECT_EQ(t.size(), 6144u);
    EXPECT_NE(t.find(keep.digest()), nullptr);
    EXPECT_EQ(t.find(interest_named("s0").digest()), nullptr);
    EXPECT_EQ(t.find(interest_named("s2048").digest()), nullptr);
    EXPECT_NE(t.find(interest_named("s2049").digest()), nullptr);
    EXPECT_EQ(t.active_count(), 1u);
}

}  // namespace interest_table_test
}  // namespace qel::zere::sensing
