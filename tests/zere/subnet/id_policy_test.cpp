#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "zere/subnet/errors.hpp"
#include "zere/subnet/id.hpp"
#include "zere/subnet/policy.hpp"

namespace qel::zere::subnet {
namespace {

using Levels = std::vector<uint8_t>;

TEST(SubnetId, TextFormMaskAndPath) {
    struct Case {
        SubnetId id;
        const char* text;
        uint32_t mask;
    };
    const Case cases[] = {
        {SubnetId::global(), "global", 0xFF000000u},
        {SubnetId::of_levels(10), "10", 0xFF000000u},
        {SubnetId::of_levels(10, 1), "10.1", 0xFFFF0000u},
        {SubnetId::of_levels(10, 0, 3), "10.0.3", 0xFFFFFF00u},
        {SubnetId::of_levels(0, 1), "0.1", 0xFFFF0000u},
        {SubnetId::of_levels(0, 0, 0, 7), "0.0.0.7", 0xFFFFFFFFu},
        {SubnetId::of_levels(255, 255, 255, 255), "255.255.255.255", 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.id.to_string(), c.text);
        EXPECT_EQ(c.id.mask(), c.mask) << c.text;
    }
    EXPECT_EQ(SubnetId::of_levels(10, 1, 2, 3).value(), 0x0A010203u);
    EXPECT_EQ(SubnetId::of_levels(10, 1, 2, 3).level(0), 10);
    EXPECT_EQ(SubnetId::of_levels(10, 1, 2, 3).level(3), 3);

    EXPECT_EQ(*SubnetId::from_path(Levels{}), SubnetId::global());
    EXPECT_EQ(*SubnetId::from_path(Levels{10, 0, 3}), SubnetId::of_levels(10, 0, 3));
    EXPECT_EQ(*SubnetId::from_path(Levels{1, 2, 3, 4}), SubnetId::of_levels(1, 2, 3, 4));
    auto deep = SubnetId::from_path(Levels{1, 2, 3, 4, 5});
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().to_string(), "subnet:path_too_deep");
}

TEST(SubnetId, Contains) {
    const auto id = [](uint8_t a, uint8_t b = 0, uint8_t c = 0, uint8_t d = 0) {
        return SubnetId::of_levels(a, b, c, d);
    };
    struct Case {
        SubnetId outer, inner;
        bool contains;
    };
    const Case cases[] = {
        {id(10), id(10), true},
        {id(10), id(10, 1), true},
        {id(10), id(10, 1, 2, 3), true},
        {id(10), id(11), false},
        {id(10, 1), id(10), false},
        {id(10, 1), id(10, 2), false},
        {id(10, 0, 3), id(10, 0, 3, 9), true},
        {id(10, 0, 3), id(10, 1, 3), false},
        // The root contains everything; nothing else contains the root.
        {SubnetId::global(), SubnetId::global(), true},
        {SubnetId::global(), id(200, 1, 2, 3), true},
        {id(10), SubnetId::global(), false},
        {id(0, 0, 0, 1), SubnetId::global(), false},
        // Level 0 unset, level 1 set: the two top levels must be 0 and 1.
        {id(0, 1), id(0, 1), true},
        {id(0, 1), id(0, 1, 7, 7), true},
        {id(0, 1), id(1, 1), false},
        {id(0, 1), id(0, 2), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.outer.contains(c.inner), c.contains) << c.outer.to_string() << " / " << c.inner.to_string();
}

SubnetRule rule(std::string prefix, std::vector<std::pair<std::string, uint8_t>> values, uint8_t level) {
    return map_rule(std::move(prefix), std::move(values), level);
}

TEST(SubnetPolicy, RuleWalk) {
    using Tags = std::vector<std::string>;
    const SubnetRule region = rule("region:", {{"eu", 1}, {"us", 2}}, 0);
    struct Case {
        const char* what;
        std::vector<SubnetRule> rules;
        Tags tags;
        SubnetId expected;
    };
    const std::vector<Case> cases = {
        {"empty policy", {}, {"region:eu"}, SubnetId::global()},
        {"empty tags", {region}, {}, SubnetId::global()},
        {"one match", {region}, {"gpu", "region:us"}, SubnetId::of_levels(2)},
        {"no match", {region}, {"region:ap", "REGION:eu", "region:"}, SubnetId::global()},
        {"the smaller text wins, whatever the order", {region}, {"region:us", "region:eu"}, SubnetId::of_levels(1)},
        {"the smaller text wins, reversed", {region}, {"region:eu", "region:us"}, SubnetId::of_levels(1)},
        {"a prefix of the other is smaller",
         {rule("z", {{"a", 7}, {"ab", 9}}, 0)},
         {"zab", "za"},
         SubnetId::of_levels(7)},
        {"bytes compare unsigned", {rule("t", {{"\xC3", 4}, {"a", 5}}, 0)}, {"t\xC3", "ta"}, SubnetId::of_levels(5)},
        {"tag equal to prefix, empty key present",
         {rule("zone", {{"", 3}}, 2)},
         {"zone"},
         SubnetId::of_levels(0, 0, 3)},
        {"tag equal to prefix, no empty key", {region}, {"region:"}, SubnetId::global()},
        {"empty prefix takes whole tags", {rule("", {{"gpu", 6}}, 3)}, {"", "gpu"}, SubnetId::of_levels(0, 0, 0, 6)},
        {"a rule without values is skipped", {rule("region:", {}, 0)}, {"region:eu"}, SubnetId::global()},
        {"only level 1", {rule("rack:", {{"r1", 4}}, 1)}, {"rack:r1"}, SubnetId::of_levels(0, 4)},
        {"four levels",
         {region, rule("dc:", {{"a", 1}}, 1), rule("rack:", {{"9", 9}}, 2), rule("host:", {{"h", 8}}, 3)},
         {"host:h", "rack:9", "dc:a", "region:us"},
         SubnetId::of_levels(2, 1, 9, 8)},
        {"a later rule of the same level overwrites where it matches",
         {region, rule("site:", {{"x", 40}}, 0)},
         {"region:eu", "site:x"},
         SubnetId::of_levels(40)},
        {"a later rule that matches nothing leaves the level",
         {region, rule("site:", {{"x", 40}}, 0)},
         {"region:eu", "site:y"},
         SubnetId::of_levels(1)},
        {"the longer prefix is not required to match first",
         {rule("a", {{"b:c", 1}}, 0), rule("ab", {{":c", 2}}, 0)},
         {"ab:c"},
         SubnetId::of_levels(2)},
    };
    for (const auto& c : cases) {
        SubnetPolicy policy;
        for (const auto& r : c.rules) policy = add_rule(std::move(policy), r);
        EXPECT_EQ(assign(policy, c.tags), c.expected) << c.what << ": " << assign(policy, c.tags).to_string();
    }
}

TEST(SubnetPolicy, AnnouncedTagsGoThroughTheirTextForm) {
    SubnetPolicy policy;
    policy = add_rule(std::move(policy), rule("region:", {{"eu", 1}}, 0));
    policy = add_rule(std::move(policy), rule("hardware.gpu.vendor=", {{"nvidia", 5}}, 1));
    capability::TagSet tags;
    for (const char* text : {"region:eu", "hardware.gpu.vendor=nvidia", "gpu"})
        tags.insert(*capability::Tag::parse(text));
    EXPECT_EQ(assign_announced(policy, tags), SubnetId::of_levels(1, 5));
    EXPECT_EQ(assign_announced(SubnetPolicy{}, tags), SubnetId::global());
    EXPECT_EQ(assign_announced(policy, capability::TagSet{}), SubnetId::global());
}

TEST(SubnetPolicy, BuildersRefuseReservedValuesAndDeepLevels) {
    auto zero = try_map_rule("region:", {{"eu", 1}, {"us", 0}}, 0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().kind, RuleError::Kind::ReservedLevelValue);
    EXPECT_EQ(zero.error().value_name, "us");

    auto ok = try_map_rule("region:", {{"eu", 1}}, 4);  // the level is judged when the rule is added
    ASSERT_TRUE(ok);
    auto deep = try_add_rule(SubnetPolicy{}, *ok);
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().kind, RuleError::Kind::InvalidLevel);
    EXPECT_EQ(deep.error().level, 4);
    auto three = try_add_rule(SubnetPolicy{}, rule("region:", {{"eu", 1}}, 3));
    ASSERT_TRUE(three);
    EXPECT_EQ(three->rules.size(), 1u);

    EXPECT_DEATH((void)map_rule("p", {{"x", 0}}, 0),
                 "SubnetRule::map: level_value 0 is reserved \\(use try_map for fallible\\)");
    EXPECT_DEATH((void)add_rule(SubnetPolicy{}, *ok),
                 "SubnetPolicy::add_rule: invalid rule \\(use try_add_rule for fallible\\)");
}

TEST(SubnetError, CodesRenderWithThePrefix) {
    std::set<std::string> seen;
    for (size_t i = 0; i < SubnetError::kKinds; ++i) {
        const SubnetError e{static_cast<SubnetError::Kind>(i)};
        EXPECT_EQ(e.to_string().rfind("subnet:", 0), 0u);
        EXPECT_TRUE(seen.insert(e.to_string()).second) << e.to_string();
    }
    EXPECT_EQ(SubnetError{SubnetError::Kind::UnknownAuthority}.to_string(), "subnet:unknown_authority");
    EXPECT_EQ(SubnetError{SubnetError::Kind::InvalidSignature}.to_string(), "subnet:invalid_signature");
    EXPECT_EQ(SubnetError{SubnetError::Kind::ClockSkewTooLarge}.to_string(), "subnet:clock_skew_too_large");
    EXPECT_EQ(SubnetError{SubnetError::Kind::InvalidAccess}.to_string(), "subnet:invalid_access");
}

}  // namespace
}  // namespace qel::zere::subnet
