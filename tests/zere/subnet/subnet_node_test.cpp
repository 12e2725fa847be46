// The subnet layer on real nodes over 127.0.0.1: construction refuses a faulty authority list, a peer's
// own announcement places it in a subnet, and control facts on the subnet control channel are applied
// before the channel's events are delivered.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/capability/announcement.hpp"
#include "zere/control/announcement_arm.hpp"
#include "zere/control/install.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/peers/peers.hpp"
#include "zere/streams/send.hpp"
#include "zere/subnet/component.hpp"
#include "zere/subnet/control.hpp"
#include "zere/subnet/control_channel.hpp"
#include "zere/subnet/policy.hpp"
#include "zere/support/nodes.hpp"

namespace qel::zere::subnet {
namespace {

using Node = std::shared_ptr<node::ZereNode>;
using node::test::eventually;
using node::test::seeded_keypair;

class SubnetNodes : public ::testing::Test {
protected:
    void TearDown() override {
        for (const Node& n : nodes)
            if (n) (void)rt::block_on(rt_->handle(), node::shutdown(*n));
    }

    Node make(uint8_t seed_byte, const std::function<void(node::ZereNodeConfig&)>& tweak = {}) {
        Node n = node::test::make_steady_node(seeded_keypair(seed_byte), rt_->handle(), clock, tweak);
        if (n) nodes.push_back(n);
        return n;
    }

    std::shared_ptr<rt::Runtime> rt_ = node::test::make_runtime(4);
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::vector<Node> nodes;
};

TEST_F(SubnetNodes, ConstructionRefusesAFaultyAuthorityList) {
    AuthorityId a{};
    a.fill(1);
    const PublicKey r = seeded_keypair(5).entity_id();
    struct Case {
        std::vector<SubnetAuthority> list;
        const char* text;
    };
    const std::vector<Case> cases = {
        {{{a, {}, 60}}, "subnet:empty_authority_roots"},
        {{{a, {r, r}, 60}}, "subnet:duplicate_authority_root"},
        {{{a, {r}, 60}, {a, {r}, 60}}, "subnet:duplicate_authority"},
        {{{a, {r}, 0}}, "subnet:zero_grant_lifetime"},
    };
    for (const auto& c : cases) {
        auto cfg = node::test::loopback_config();
        cfg.subnet_authorities = c.list;
        auto made = node::ZereNode::create(seeded_keypair(1), std::move(cfg), rt_->handle(), clock);
        ASSERT_FALSE(made) << c.text;
        EXPECT_EQ(made.error().message, c.text);
    }
    auto cfg = node::test::loopback_config();
    cfg.subnet_authorities = {{a, {r}, 60}};
    auto made = node::ZereNode::create(seeded_keypair(1), std::move(cfg), rt_->handle(), clock);
    ASSERT_TRUE(made) << made.error().to_string();
    EXPECT_TRUE((*made)->subnet()->subnet_fact_tables && (*made)->subnet()->subnet_floors &&
                (*made)->subnet()->peer_attachments);
    (void)rt::block_on(rt_->handle(), node::shutdown(**made));
}

// The announcement of `key`'s node carrying `tags`, signed, `hop` hops from its origin.
std::string announcement(const EntityKeypair& key, uint64_t version, std::vector<std::string> tags, uint8_t hop = 0) {
    capability::CapabilityAnnouncement a;
    a.node_id = key.node_id();
    a.entity_id = key.entity_id();
    a.version = version;
    a.timestamp_ns = 1'767'225'600'000'000'000ULL;
    a.ttl_secs = 300;
    for (const auto& t : tags) a.capabilities.tags.insert(*capability::Tag::parse(t));
    a.hop_count = hop;
    a.sign(key);
    return a.to_json();
}

control::AnnouncementOutcome accept(const Node& n, uint64_t sender, const std::string& text) {
    return control::accept_announcement(control::installed_control(*n), sender,
                                        std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

TEST_F(SubnetNodes, APeersOwnAnnouncementPlacesIt) {
    SubnetPolicy policy;
    policy = add_rule(std::move(policy), map_rule("region:", {{"eu", 1}, {"us", 2}}, 0));
    policy = add_rule(std::move(policy), map_rule("rack:", {{"r1", 4}}, 1));
    const auto shared = std::make_shared<const SubnetPolicy>(policy);
    Node n = make(1, [&](node::ZereNodeConfig& cfg) { cfg.subnet_policy = shared; });
    Node plain = make(2);
    ASSERT_TRUE(n && plain);
    const EntityKeypair x = seeded_keypair(9), y = seeded_keypair(10);
    const uint64_t sx = x.node_id();
    auto& subnets = *n->peers()->peer_subnets;

    using O = control::AnnouncementOutcome;
    ASSERT_EQ(accept(n, sx, announcement(x, 1, {"region:us", "rack:r1", "gpu"})), O::Accepted);
    EXPECT_EQ(subnets.get(sx), SubnetId::of_levels(2, 4).value());
    // A newer announcement moves it; one without matching tags puts it back at the root.
    ASSERT_EQ(accept(n, sx, announcement(x, 2, {"region:eu"})), O::Accepted);
    EXPECT_EQ(subnets.get(sx), SubnetId::of_levels(1).value());
    ASSERT_EQ(accept(n, sx, announcement(x, 3, {"os:linux"})), O::Accepted);
    EXPECT_EQ(subnets.get(sx), 0u);
    // What X relays about Y places neither of them.
    ASSERT_EQ(accept(n, sx, announcement(y, 1, {"region:us"}, 2)), O::Accepted);
    EXPECT_EQ(subnets.get(sx), 0u);
    EXPECT_FALSE(subnets.contains(y.node_id()));
    // A refused announcement places nothing.
    std::string forged = announcement(x, 4, {"region:us"});
    forged[forged.find("region:us") + 7] = 'e';
    EXPECT_NE(accept(n, sx, forged), O::Accepted);
    EXPECT_EQ(subnets.get(sx), 0u);
    // Without a policy nothing is recorded.
    ASSERT_EQ(accept(plain, sx, announcement(x, 1, {"region:us"})), O::Accepted);
    EXPECT_FALSE(plain->peers()->peer_subnets->contains(sx));
}

TEST_F(SubnetNodes, ControlChannelFactsAreAppliedBeforeDelivery) {
    const EntityKeypair root = seeded_keypair(40);
    AuthorityId authority{};
    authority.fill(0xA1);
    const std::string channel = "subnet.control";
    Node a = make(1, [&](node::ZereNodeConfig& cfg) {
        cfg.subnet_authorities = {{authority, {root.entity_id()}, 3600}};
        cfg.subnet_control_channel = std::make_shared<const std::string>(channel);
    });
    Node b = make(2);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(node::test::pair_nodes(*rt_, *a, *b));
    for (const Node& n : {a, b}) node::start_arc(n);
    auto tap = std::dynamic_pointer_cast<SubnetControlTap>(a->receive()->control_channel_tap.get());
    ASSERT_TRUE(tap);
    const uint64_t stream_id = subnet::subnet_control_channel_id(channel);
    EXPECT_EQ(tap->stream_id(), stream_id);
    EXPECT_FALSE(b->receive()->control_channel_tap.get());  // no channel configured, no tap

    const auto sign = [&](auto fact) {
        const auto sig = root.sign(control_fact_signed_bytes(fact));
        std::copy(sig.begin(), sig.end(), fact.signature.begin());
        const auto wire = encode_control_fact(fact);
        return Bytes::copy_from(std::span<const uint8_t>(wire));
    };
    const FactHeader h{authority, SubnetId::of_levels(10, 1), 3, root.entity_id()};
    const uint64_t peer = 0x5150;
    a->subnet()->peer_attachments->insert_or_assign(peer, PeerAttachment{authority, 0});

    auto ctx = streams::StreamSendContext::from_node(*b);
    auto handle = streams::open_stream(ctx, a->node_id(), stream_id, StreamConfig{}, 4096);
    ASSERT_TRUE(handle) << handle.error().to_string();
    const uint64_t delivered = a->receive()->counters.events_delivered.load();
    const std::vector<uint8_t> junk{1, 2, 3};
    std::vector<Bytes> events{sign(SubnetDescriptor{h, 1, {}, {}}), Bytes::copy_from(std::span<const uint8_t>(junk)),
                              sign(RevocationFloor{h, 1, 4, {}, {}})};
    auto sent = rt::block_on(rt_->handle(), streams::send_on_stream(ctx, *handle, std::move(events)));
    ASSERT_TRUE(sent && *sent);

    // The stream's resend timers run on the test clock: the waits move it (a packet lost on a loaded
    // machine is sent again), 10 s of node time at most.
    ASSERT_TRUE(qel::test::eventually_advancing(
        *clock, [&] { return tap->counters().applied.load() + tap->counters().refused.load() >= 3; },
        std::chrono::seconds(10)));
    EXPECT_EQ(tap->counters().applied.load(), 2u);
    EXPECT_EQ(tap->counters().refused.load(), 1u);
    EXPECT_TRUE(a->subnet()->subnet_fact_tables->descriptor(h.key()));
    EXPECT_EQ(a->subnet()->subnet_floors->floor(h.key()), (FloorEntry{4, 1}));  // sequence 4, floor 1
    EXPECT_FALSE(a->subnet()->peer_attachments->contains(peer));                // evicted by the raised floor
    // All three events still went on to delivery.
    EXPECT_TRUE(qel::test::eventually_advancing(
        *clock, [&] { return a->receive()->counters.events_delivered.load() >= delivered + 3; },
        std::chrono::seconds(10)));
}

}  // namespace
}  // namespace qel::zere::subnet
