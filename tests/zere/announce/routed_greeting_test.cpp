// Greetings over routed handshakes. A peer takes channel frames only from a node whose signed
// announcement it holds, so after a routed handshake both ends send theirs: the initiator at once, the
// responder once the initiator's first heartbeat shows the session installed at that end too (sooner,
// the greeting would be dropped there). Nodes that announced before they had any peer know each other
// after one routed handshake; a peer that handshakes again while its session lives is greeted over the
// new session once that is proven; a responder whose initiator never proves the session greets nobody
// and gives its waiting place back after the handshake time-out. A new life of a member that connects
// to a hub still holding its old life's session is parked there while the hub probes the old one; its
// greeting on the parked session proves the later life, and the hub takes the session then.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime.hpp"
#include "zere/announce/attempt.hpp"
#include "zere/capability/sets.hpp"
#include "zere/capability/tags.hpp"
#include "zere/connect/routed_handshake.hpp"
#include "zere/folds/folds.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/maintenance/liveness_component.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/peers/peers.hpp"
#include "zere/wire/session.hpp"

#include "zere/connect/hostile_peer.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/support/nodes.hpp"

namespace qel::zere::announce {
namespace {

using namespace std::chrono_literals;
using node::ZereNode;
using node::test::eventually;

class RoutedGreeting : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto& n : nodes_) (void)rt::block_on(rt_->handle(), node::shutdown(*n));
    }

    std::shared_ptr<ZereNode> make(uint8_t seed_byte) {
        auto n = node::test::make_seeded_node(seed_byte, rt_->handle(), [](node::ZereNodeConfig& cfg) {
            cfg.handshake_timeout = node::Duration::from_millis(400);
        });
        if (!n) return nullptr;
        node::start_arc(n);
        nodes_.push_back(n);
        return n;
    }

    // Announces `tag` while the node has no peer: the announcement is stored and reaches nobody.
    void announce_alone(const std::shared_ptr<ZereNode>& n, const char* tag) {
        CapabilitySet set;
        set.add_tag(*capability::Tag::parse(tag));
        auto r = rt::block_on(rt_->handle(), announce_capabilities(n->announce(), set));
        ASSERT_TRUE(r && *r);
    }

    static bool bound(const ZereNode& on, const ZereNode& peer) {
        return on.peers()->peer_entity_ids->get(peer.node_id()) == peer.identity().entity_id();
    }

    std::shared_ptr<rt::Runtime> rt_ = node::test::make_runtime(2);
    std::vector<std::shared_ptr<ZereNode>> nodes_;
};

TEST_F(RoutedGreeting, BothEndsKnowEachOtherAfterOneRoutedHandshake) {
    auto a = make(0x61);
    auto b = make(0x62);
    ASSERT_TRUE(a && b);
    announce_alone(a, "greet-a");
    announce_alone(b, "greet-b");
    ASSERT_FALSE(bound(*a, *b) || bound(*b, *a));

    auto joined = rt::block_on(
        rt_->handle(), connect::connect_via_with_retries(*a, b->local_addr(), test::static_key_of(*b), b->node_id()));
    ASSERT_TRUE(joined && *joined) << joined->error().to_string();
    EXPECT_TRUE(eventually([&] { return bound(*b, *a); })) << "the initiator's greeting";
    EXPECT_TRUE(eventually([&] { return bound(*a, *b); })) << "the responder's greeting";
    EXPECT_TRUE(eventually([&] { return b->liveness()->announcement_push->waiting() == 0; }));
}

TEST_F(RoutedGreeting, ResponderGreetsOnlyOnceTheInitiatorHasProvenTheSession) {
    auto b = make(0x63);
    ASSERT_TRUE(b);
    announce_alone(b, "greet-b");
    const auto& push = *b->liveness()->announcement_push;

    // Whether a datagram from b is b's announcement, opened on the peer's session.
    auto is_greeting = [](Session& session, const Bytes& datagram, const SocketAddr& from) {
        auto packet = QelHeader::parse(datagram, from);
        if (!packet || packet->header.is_heartbeat() || packet->header.is_handshake()) return false;
        auto opened = session.accept_packet(*packet);
        if (!opened) return false;
        for (const Bytes& e : opened->events) {
            const std::string_view text(reinterpret_cast<const char*>(e.data()), e.size());
            if (text.find("greet-b") != std::string_view::npos) return true;
        }
        return false;
    };
    auto greeted_within = [&](test::HostilePeer& peer, Session& session, std::chrono::milliseconds wait) {
        const auto end = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < end) {
            auto got = peer.socket.recv(20ms);
            if (got && is_greeting(session, *got, b->local_addr())) return true;
        }
        return false;
    };

    // A routed handshake from `peer` under `id`; the session it made at the peer's end.
    auto handshake = [&](test::HostilePeer& peer, uint64_t id) -> std::shared_ptr<Session> {
        auto hello = peer.hello(id, *b);
        peer.send(hello.frame, b->local_addr());
        auto keys = peer.finish(hello);
        return keys ? Session::create(*keys) : nullptr;
    };

    // A peer that finishes the handshake and proves it: greeted after its heartbeat, not before.
    test::HostilePeer proving;
    auto session = handshake(proving, 0x6464'0000'0000'0001ULL);
    ASSERT_TRUE(session);
    EXPECT_EQ(push.waiting(), 1u);
    EXPECT_FALSE(greeted_within(proving, *session, 150ms)) << "greeted before the session was proven";
    proving.heartbeat(*session, b->local_addr());
    EXPECT_TRUE(greeted_within(proving, *session, qel::test::kEventuallyBound));
    EXPECT_TRUE(eventually([&] { return push.waiting() == 0; }));

    // The same peer again from a new socket (restarted): its new session waits for its proof, and the
    // greeting goes over it once the proof has installed it.
    test::HostilePeer restarted;
    auto renewed = handshake(restarted, 0x6464'0000'0000'0001ULL);
    ASSERT_TRUE(renewed);
    EXPECT_FALSE(greeted_within(restarted, *renewed, 150ms));
    restarted.heartbeat(*renewed, b->local_addr());
    EXPECT_TRUE(greeted_within(restarted, *renewed, qel::test::kEventuallyBound));

    // A peer that never proves its session: no greeting, and the place comes back after the time-out.
    test::HostilePeer silent;
    auto session2 = handshake(silent, 0x6464'0000'0000'0002ULL);
    ASSERT_TRUE(session2);
    EXPECT_EQ(push.waiting(), 1u);
    EXPECT_FALSE(greeted_within(silent, *session2, 600ms));
    EXPECT_TRUE(eventually([&] { return push.waiting() == 0; }));
    EXPECT_EQ(push.greetings_refused(), 0u);
}

// A hub whose member died without a word holds its session when the member's new life (same
// identity, a new static key) connects. The hub parks the new session while it probes the old one,
// but the greeting the new life sends at once on it (its announcement, signed after everything the
// hub holds of the member, naming the new key) proves the later life: the hub takes the new session
// then, without waiting out the probe's bound (1.6 s), takes the greeting and relays it. The hub's
// heartbeats are an hour apart here, so nothing periodic brings the greeting again: the third node
// holds the new life within a fraction of a heartbeat of the dial.
TEST(ParkedGreeting, NewLifeOfAMemberTheHubStillHeldIsTakenAndRelayedAtOnceOnItsGreeting) {
    auto rt = node::test::make_runtime(2);
    auto clock = std::make_shared<rt::ManualClock>();
    std::vector<std::shared_ptr<ZereNode>> nodes;
    auto make = [&](uint8_t seed) {
        auto n = node::test::make_steady_node(node::test::seeded_keypair(seed), rt->handle(), clock,
                                              [](node::ZereNodeConfig& cfg) { cfg.auto_direct_upgrade = false; });
        if (n) nodes.push_back(n);
        return n;
    };
    struct Teardown {
        std::shared_ptr<rt::Runtime>& rt;
        std::vector<std::shared_ptr<ZereNode>>& nodes;
        ~Teardown() {
            for (auto& n : nodes) (void)rt::block_on(rt->handle(), node::shutdown(*n));
        }
    } teardown{rt, nodes};
    auto announce = [&](const std::shared_ptr<ZereNode>& n, const char* tag) {
        CapabilitySet set;
        set.add_tag(*capability::Tag::parse(tag));
        auto r = rt::block_on(rt->handle(), announce_capabilities(n->announce(), set));
        return r && *r;
    };
    auto holds_tag = [](const ZereNode& at, uint64_t of, const std::string& tag) {
        const auto entries = folds::CapabilityIndex::entries_of(*at.folds()->capability_index, of);
        return std::any_of(entries.begin(), entries.end(), [&](const folds::IndexedEntry& e) {
            return std::find(e.content.tags.begin(), e.content.tags.end(), tag) != e.content.tags.end();
        });
    };
    const auto session_at_hub = [](const ZereNode& hub, uint64_t member) {
        return hub.peers()->peers->with(member, [](const peers::PeerInfo& p) { return p.session_id(); }).value_or(0);
    };

    auto hub = make(0x71);
    auto member = make(0x72);
    auto third = make(0x73);
    ASSERT_TRUE(hub && member && third);
    ASSERT_TRUE(node::test::pair_nodes(*rt, *hub, *member));
    ASSERT_TRUE(node::test::pair_nodes(*rt, *hub, *third));
    for (const auto& n : {hub, member, third}) node::start_arc(n);
    ASSERT_TRUE(announce(member, "life-1"));
    const uint64_t id = member->node_id();
    ASSERT_TRUE(eventually([&] { return holds_tag(*third, id, "life-1"); }));

    // Killed: the hub still holds the old life's session, which no longer answers.
    const uint64_t old_session = session_at_hub(*hub, id);
    (void)rt::block_on(rt->handle(), node::shutdown(*member));
    std::erase(nodes, member);
    member.reset();
    clock->advance(1s);  // the new life's announcement is signed later, and so newer

    auto again = make(0x72);
    ASSERT_TRUE(again);
    node::start_arc(again);
    ASSERT_TRUE(announce(again, "life-2"));  // no peer yet: stored, and sent with the greeting
    const uint64_t dialled_at = clock->monotonic_ns();
    auto joining = rt::spawn(
        rt->handle(), connect::connect(*again, hub->local_addr(), node::test::static_key_of(*hub), hub->node_id()));
    // The hub takes the new session on its greeting, well inside the probe's bound (1.6 s), which the
    // clock would otherwise have to cross.
    const auto promoted = [&] {
        const uint64_t s = session_at_hub(*hub, id);
        return s != 0 && s != old_session;
    };
    ASSERT_TRUE(qel::test::eventually_advancing(*clock, promoted, 5s, qel::test::kAdvancingWallBound, 10ms));
    EXPECT_LT(clock->monotonic_ns() - dialled_at, 800'000'000u) << "parked for the probe's bound";
    EXPECT_EQ(hub->peers()->pending_sessions->installed_early(), 1u);
    auto joined = joining.join_blocking();
    ASSERT_TRUE(joined && *joined) << (joined ? joined->error().to_string() : "not run");
    // Every other member, here the third node, lists the new life within a fraction of a heartbeat
    // of the dial.
    EXPECT_TRUE(qel::test::eventually_advancing(
        *clock, [&] { return holds_tag(*third, id, "life-2"); }, 500ms, qel::test::kAdvancingWallBound, 5ms))
        << "the third node still holds the first life: " << holds_tag(*third, id, "life-1")
        << ", the hub holds the new life: " << holds_tag(*hub, id, "life-2");
    EXPECT_LT(clock->monotonic_ns() - dialled_at, 1'000'000'000u);
}

}  // namespace
}  // namespace qel::zere::announce
