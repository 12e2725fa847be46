// Which greetings prove a later life of the peer that sent them: a hub that holds a member's first
// life reads announcements made with the member's identity (or not) against what it holds. Only one
// signed by the member's entity, straight from it, above every version held and naming a new static
// key proves a later life; the live life's own re-announce (its key kept), an older or equal version,
// a relayed copy, another node's announcement or a forged signature prove nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "zere/announce/attempt.hpp"
#include "zere/announce/completion.hpp"
#include "zere/announce/later_life.hpp"
#include "zere/capability/announcement.hpp"
#include "zere/capability/sets.hpp"
#include "zere/capability/tags.hpp"
#include "zere/folds/folds.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"

#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/support/nodes.hpp"

namespace qel::zere::announce {
namespace {

using node::test::eventually;

TEST(LaterLife, OnlyAFreshlySignedAnnouncementUnderANewKeyProvesALaterLife) {
    auto rt = node::test::make_runtime(2);
    auto hub = node::test::make_seeded_node(0x81, rt->handle());
    auto member = node::test::make_seeded_node(0x82, rt->handle());
    ASSERT_TRUE(hub && member);
    struct Teardown {
        std::shared_ptr<rt::Runtime>& rt;
        std::vector<std::shared_ptr<node::ZereNode>> nodes;
        ~Teardown() {
            for (auto& n : nodes) (void)rt::block_on(rt->handle(), node::shutdown(*n));
        }
    } teardown{rt, {hub, member}};
    ASSERT_TRUE(node::test::pair_nodes(*rt, *hub, *member));
    node::start_arc(hub);
    node::start_arc(member);
    CapabilitySet set;
    set.add_tag(*capability::Tag::parse("life-1"));
    auto announced = rt::block_on(rt->handle(), announce_capabilities(member->announce(), set));
    ASSERT_TRUE(announced && *announced);
    const uint64_t id = member->node_id();
    const auto& index = *hub->folds()->capability_index;
    ASSERT_TRUE(eventually([&] { return !folds::CapabilityIndex::entries_of(index, id).empty(); }));
    const auto held = folds::CapabilityIndex::entries_of(index, id);
    const uint64_t held_version = held.front().generation;
    const auto old_key = announced_static_key(index, id);
    ASSERT_TRUE(old_key);
    std::array<uint8_t, 32> new_key = *old_key;
    new_key[0] ^= 0xff;

    const auto identity = node::test::seeded_keypair(0x82);
    const auto stranger = node::test::seeded_keypair(0x83);
    struct Case {
        const char* what;
        uint64_t version;
        std::array<uint8_t, 32> key;
        uint8_t hops;
        const EntityKeypair* signer;
        bool forged;
        bool proves;
    };
    const Case cases[] = {
        {"a later life under a new key", held_version + 1'000'000, new_key, 0, &identity, false, true},
        {"the live life's re-announce (its key kept)", held_version + 1'000'000, *old_key, 0, &identity, false, false},
        {"a version not above the held one", held_version, new_key, 0, &identity, false, false},
        {"an older version", held_version - 1, new_key, 0, &identity, false, false},
        {"a relayed copy", held_version + 1'000'000, new_key, 1, &identity, false, false},
        {"another node's announcement", held_version + 1'000'000, new_key, 0, &stranger, false, false},
        {"a forged signature", held_version + 1'000'000, new_key, 0, &identity, true, false},
    };
    for (const Case& c : cases) {
        capability::CapabilityAnnouncement a;
        a.entity_id = c.signer->entity_id();
        a.node_id = c.signer->node_id();
        a.version = c.version;
        a.timestamp_ns = hub->clock()->wall_ns();
        a.ttl_secs = 150;
        a.capabilities.add_tag(*capability::Tag::parse("life-2"));
        a.capabilities.add_tag(*capability::Tag::parse(static_key_tag_text(c.key)));
        a.sign(*c.signer);
        a.hop_count = c.hops;
        if (c.forged) a.capabilities.add_tag(*capability::Tag::parse("added-after-signing"));
        const std::string json = a.to_json();
        const auto bytes = std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size());
        EXPECT_EQ(proves_later_life(*hub->announce(), id, bytes), c.proves) << c.what;
    }
    const std::string junk = "{\"not\": \"an announcement\"}";
    EXPECT_FALSE(
        proves_later_life(*hub->announce(), id, std::span(reinterpret_cast<const uint8_t*>(junk.data()), junk.size())));
}

}  // namespace
}  // namespace qel::zere::announce
