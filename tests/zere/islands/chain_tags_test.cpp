// Chain tags: which "causal:" tags belong to an origin, the edit of a set, and the node's chain and
// heat edits, which share one tag-edit lock so that edits at once never drop each other.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "runtime/runtime.hpp"
#include "zere/announce/attempt.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/islands/chain_tags.hpp"
#include "zere/islands/heat_tags.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/support/nodes.hpp"

namespace qel::zere::islands {
namespace {

using capability::CapabilitySet;
using capability::Tag;

CapabilitySet tags_of(std::initializer_list<const char*> texts) {
    CapabilitySet s;
    for (const char* t : texts) s.tags.insert(Tag::parse(t).value());
    return s;
}

TEST(ChainTags, TextAndOwnership) {
    EXPECT_EQ(causal_tag_text(0x1f, 0), "causal:000000000000001f:0");
    EXPECT_EQ(causal_tag_text(UINT64_MAX, 7), "causal:ffffffffffffffff:7");
    struct Row {
        const char* text;
        bool of_1f;
    };
    for (const Row& r : std::initializer_list<Row>{{"causal:000000000000001f", true},
                                                   {"causal:000000000000001f:0", true},
                                                   {"causal:000000000000001f:12", true},
                                                   {"causal:000000000000001f[r=2]", true},
                                                   {"causal:000000000000001fx", false},
                                                   {"causal:000000000000001", false},
                                                   {"causal:000000000000002f:0", false},
                                                   {"heat:000000000000001f=0.50", false},
                                                   {"hardware.causal", false}})
        EXPECT_EQ(is_causal_tag_of(Tag::parse(r.text).value(), 0x1f), r.of_1f) << r.text;
}

TEST(ChainTags, EditReplacesOnlyTheOrigin) {
    auto set = tags_of({"causal:000000000000001f:3", "causal:000000000000001f[x]", "causal:0000000000000020:1",
                        "heat:000000000000001f=0.50", "hardware.gpu"});
    edit_causal(set, 0x1f, 0);
    EXPECT_EQ(causal_tags_of(set, 0x1f), std::vector<std::string>{"causal:000000000000001f:0"});
    EXPECT_EQ(causal_tags_of(set, 0x20), std::vector<std::string>{"causal:0000000000000020:1"});
    EXPECT_TRUE(set.contains("heat:000000000000001f=0.50"));
    EXPECT_TRUE(set.contains("hardware.gpu"));
    edit_causal(set, 0x1f, std::nullopt);
    EXPECT_TRUE(causal_tags_of(set, 0x1f).empty());
    EXPECT_EQ(set.tags.size(), 3u);
}

// Forty chain edits and forty heat edits started at once on one node: every one of them is in the
// node's set afterwards (each edit starts from the set the previous one announced).
TEST(ChainTags, ConcurrentChainAndHeatEditsAllLand) {
    auto runtime = node::test::make_runtime(4);
    auto clock = std::make_shared<rt::ManualClock>();
    auto n = node::test::make_steady_node(node::test::seeded_keypair(0x5c), runtime->handle(), clock);
    ASSERT_TRUE(n);
    auto chains = chain_tag_sink_for(*n);
    auto heat = heat_publisher_for(*n);
    std::vector<rt::JoinHandle<bool>> edits;
    for (uint64_t i = 1; i <= 40; ++i) {
        edits.push_back(
            rt::spawn(runtime->handle(), [](std::shared_ptr<NodeChainTags> c, uint64_t o) -> rt::Task<bool> {
                co_return (co_await c->announce_chain(o, 0)).has_value();
            }(chains, i)));
        edits.push_back(rt::spawn(runtime->handle(), [](HeatPublisher h, uint64_t k) -> rt::Task<bool> {
            co_return (co_await h.set_heat(k, 0.5)).has_value();
        }(heat, 1000 + i)));
    }
    for (auto& e : edits) {
        auto r = e.join_blocking();
        ASSERT_TRUE(r);
        EXPECT_TRUE(*r);
    }
    const auto set = announce::base_capabilities(*n->announce());
    for (uint64_t i = 1; i <= 40; ++i) {
        EXPECT_EQ(causal_tags_of(set, i), std::vector<std::string>{causal_tag_text(i, 0)}) << i;
        EXPECT_EQ(heat_tags_of(set, 1000 + i), std::vector<std::string>{heat_tag_text(1000 + i, 0.5)}) << i;
    }
    // Retracting one origin leaves the others.
    auto retract = rt::block_on(runtime->handle(), chains->retract_chain(7));
    ASSERT_TRUE(retract && *retract);
    const auto after = announce::base_capabilities(*n->announce());
    EXPECT_TRUE(causal_tags_of(after, 7).empty());
    EXPECT_EQ(causal_tags_of(after, 8).size(), 1u);
    (void)rt::block_on(runtime->handle(), node::shutdown(*n));
}

}  // namespace
}  // namespace qel::zere::islands
