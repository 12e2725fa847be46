#include <gtest/gtest.h>

#include "zere/wire/member_registry.hpp"

namespace qel::zere {
namespace {

EntityId id_of(uint8_t b) {
    EntityId id{};
    id.fill(b);
    return id;
}

TEST(MemberRegistry, RemovalRepublishesAndFlagsTheRecord) {
    MemberRegistry reg;
    ASSERT_TRUE(reg.snapshot());
    EXPECT_TRUE(reg.snapshot()->empty());

    auto a = std::make_shared<MemberRecord>(id_of(1));
    auto b = std::make_shared<MemberRecord>(id_of(2));
    reg.insert_member(a, {10, 11});
    reg.insert_member(b, {20});
    EXPECT_EQ(reg.snapshot()->size(), 2u);
    EXPECT_EQ(reg.index_size(), 3u);

    // A reader holding the old list keeps the removed record, now flagged.
    const auto old = reg.snapshot();
    reg.remove_member(id_of(1));
    EXPECT_TRUE(a->removed.load());
    EXPECT_FALSE(b->removed.load());
    EXPECT_EQ(old->size(), 2u);
    EXPECT_EQ(reg.snapshot()->size(), 1u);
    EXPECT_EQ(reg.snapshot()->front(), b);
    EXPECT_FALSE(reg.index_contains(id_of(1), 10));
    EXPECT_FALSE(reg.index_contains(id_of(1), 11));
    EXPECT_TRUE(reg.index_contains(id_of(2), 20));

    // An absent id still publishes a fresh (unchanged) list.
    const auto before = reg.snapshot();
    reg.remove_member(id_of(9));
    EXPECT_NE(reg.snapshot(), before);
    EXPECT_EQ(*reg.snapshot(), *before);

    // After the last member: an empty list, not an absent one.
    reg.remove_member(id_of(2));
    ASSERT_TRUE(reg.snapshot());
    EXPECT_TRUE(reg.snapshot()->empty());
    EXPECT_EQ(reg.index_size(), 0u);
    EXPECT_EQ(reg.record_count(), 0u);
}

}  // namespace
}  // namespace qel::zere
