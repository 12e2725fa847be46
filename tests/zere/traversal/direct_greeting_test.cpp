// Greetings over the sessions connect_direct makes. A peer takes channel frames only from a node whose
// signed announcement it holds, straight from that node; a copy relayed by a third node binds nothing.
// A and B announced while each had only C, so each holds the other's announcement as C relayed it;
// after the direct session (to the advertised address, or after a punch through C) both ends must
// hold the other's own copy.

#include <gtest/gtest.h>

#include "zere/announce/attempt.hpp"
#include "zere/capability/sets.hpp"
#include "zere/capability/tags.hpp"
#include "zere/folds/capability_queries.hpp"
#include "zere/folds/folds.hpp"
#include "zere/peers/peers.hpp"
#include "zere/traversal/connect_direct.hpp"

#include "zere/traversal/traversal_fixture.hpp"

namespace qel::zere::traversal::test {
namespace {

class DirectGreeting : public TraversalMesh {
protected:
    void SetUp() override {
        a_ = make(0x41);
        b_ = make(0x42);
        c_ = make(0x43);
        ASSERT_TRUE(a_ && b_ && c_);
        pair(c_, a_);
        pair(c_, b_);
        for (auto& n : {a_, b_, c_}) node::start_arc(n);
        announce(a_, "greet-a");
        announce(b_, "greet-b");
        // C relays each announcement to the other side: known there, but not bound.
        for (auto [on, of] : {std::pair{a_, b_}, std::pair{b_, a_}})
            EXPECT_TRUE(eventually([&] { return relayed_to(*on, *of); }, 3s));
        ASSERT_FALSE(bound(*a_, *b_) || bound(*b_, *a_));
    }
    void TearDown() override {
        for (auto& n : {a_, b_, c_})
            if (n) (void)rt::block_on(rt_->handle(), node::shutdown(*n));
    }

    void announce(const std::shared_ptr<node::ZereNode>& n, const char* tag) {
        capability::CapabilitySet set;
        set.add_tag(*capability::Tag::parse(tag));
        auto r = rt::block_on(rt_->handle(), announce::announce_capabilities(n->announce(), set));
        ASSERT_TRUE(r && *r);
    }

    // Whether `on` has indexed `of`'s announcement (through C).
    static bool relayed_to(const node::ZereNode& on, const node::ZereNode& of) {
        return !capability::announced_tags(*on.folds()->capability_index, of.node_id())->tags.empty();
    }
    static bool bound(const node::ZereNode& on, const node::ZereNode& peer) {
        return on.peers()->peer_entity_ids->get(peer.node_id()) == peer.identity().entity_id();
    }

    // A and B both of `type`, each advertising its own address; A connects to B with connect_direct
    // (`coordinator` for a punch) and no routed fallback may be needed.
    void connect_and_expect_greetings(NatType type, uint64_t coordinator) {
        for (auto* n : {a_.get(), b_.get()}) layer(*n)->nat_class->store(static_cast<uint8_t>(type));
        const std::string tag(nat_type_tag(type));
        for (auto* at : {a_.get(), b_.get(), c_.get()}) {
            layer(*at)->adverts.insert(a_->node_id(), PeerAdvert{{tag}, a_->local_addr()});
            layer(*at)->adverts.insert(b_->node_id(), PeerAdvert{{tag}, b_->local_addr()});
        }
        auto r = run(connect_direct(layer(*a_), b_->node_id(), static_key(*b_), coordinator));
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(layer(*a_)->traversal_stats->relay_fallbacks.load(), 0u);
        EXPECT_TRUE(eventually([&] { return bound(*b_, *a_); }, 3s)) << "the initiator's greeting";
        EXPECT_TRUE(eventually([&] { return bound(*a_, *b_); }, 3s)) << "the responder's greeting";
    }

    std::shared_ptr<node::ZereNode> a_, b_, c_;
};

TEST_F(DirectGreeting, BothEndsBindEachOtherAfterAHandshakeToTheAdvertisedAddress) {
    connect_and_expect_greetings(NatType::Unknown, 0);
    EXPECT_EQ(layer(*a_)->traversal_stats->punches_attempted.load(), 0u);
}

TEST_F(DirectGreeting, BothEndsBindEachOtherAfterAPunchThroughTheCoordinator) {
    connect_and_expect_greetings(NatType::Cone, c_->node_id());
    EXPECT_EQ(layer(*a_)->traversal_stats->punches_succeeded.load(), 1u);
}

}  // namespace
}  // namespace qel::zere::traversal::test
