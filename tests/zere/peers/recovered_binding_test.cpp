// A peer judged failed and heard again on the same session, between two nodes on the simulated
// network and the manual clock: a partition silences the peer until it is failed (its identity
// binding goes with everything else the failure forgets), the heal lets its heartbeats through
// again on the session it had, and a message that needs the sender's identity must then be taken.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string_view>

#include "runtime/runtime.hpp"
#include "zere/capability/announcement.hpp"
#include "zere/capability/tags.hpp"
#include "zere/channel/channel_component.hpp"
#include "zere/channel/roster.hpp"
#include "zere/control/context.hpp"
#include "zere/folds/capability_index.hpp"
#include "zere/folds/folds.hpp"
#include "zere/maintenance/liveness_component.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/node/routing.hpp"
#include "zere/peers/subprotocol_send.hpp"

#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/support/nodes.hpp"
#include "zere/support/sim_mesh.hpp"

namespace qel::zere::node {
namespace {

using namespace std::chrono_literals;
using test::eventually;

class RecoveredBinding : public ::testing::Test {
protected:
    static constexpr auto kHeartbeat = 100ms;

    void TearDown() override {
        for (auto& n : nodes_) (void)rt::block_on(rt_->handle(), shutdown(*n));
    }

    std::shared_ptr<ZereNode> make(uint8_t seed_byte) {
        BuildHooks hooks;
        hooks.eviction_timeout = Duration::from_secs(60);  // failed, but never evicted in the test
        auto n = test::make_seeded_node(
            seed_byte, rt_->handle(),
            [&](ZereNodeConfig& cfg) {
            cfg.heartbeat_interval = Duration::from_millis(100);
            cfg.session_timeout = Duration::from_secs(1);  // failed after 3 misses and 1 s of silence
            cfg.handshake_timeout = Duration::from_secs(3);
            cfg.bind_addr = sim_.next_addr();
            },
            sim_.clock, sim_.hooks(std::move(hooks)));
        if (n) nodes_.push_back(n);
        return n;
    }

    bool advance_until(const std::function<bool()>& pred) { return sim_.advance_until(pred, kHeartbeat, 10s); }

    static bool bound(const ZereNode& on, const ZereNode& peer) {
        return on.peers()->peer_entity_ids->get(peer.node_id()) == peer.identity().entity_id();
    }
    static std::optional<peers::PeerLivenessEntry> entry(const ZereNode& on, const ZereNode& of) {
        return on.liveness()->peer_liveness->entries().get(of.node_id());
    }
    static uint64_t session_of(const ZereNode& on, const ZereNode& peer) {
        return on.peers()
            ->peers->with(peer.node_id(), [](const peers::PeerInfo& p) { return p.session_id(); })
            .value_or(0);
    }

    // A fold record from `from` to `to` over `from`'s session with it: a message the receiver takes only
    // from a sender whose entity id it holds.
    void send_fold_record(ZereNode& from, const ZereNode& to) {
        auto session = from.peers()->peers->get(to.node_id())->session;
        const Bytes record = Bytes::copy_from(std::string_view("fold-record"));
        auto builder = session->pool().acquire();
        auto built = builder->build_subprotocol(0x1000, 1, std::span<const Bytes>(&record, 1), 0, 0x1000);
        ASSERT_TRUE(built);
        ASSERT_TRUE(rt::block_on(rt_->handle(), from.routing()->transport->send_to(*built, to.local_addr())));
    }

    // `from`'s signed announcement, straight to its peer `to`: what binds `from`'s identity at `to`.
    void announce(ZereNode& from, const ZereNode& to) {
        capability::CapabilityAnnouncement a;
        a.node_id = from.node_id();
        a.entity_id = from.identity().entity_id();
        a.version = 1;
        a.timestamp_ns = sim_.clock->wall_ns();
        a.ttl_secs = 300;
        a.capabilities.tags.insert(*capability::Tag::parse("recover-b"));
        a.sign(from.identity());
        auto sent = rt::block_on(rt_->handle(),
                                 send_subprotocol(SubprotocolSendContext::from_node(from), to.node_id(),
                                                  control::kAnnouncementSubprotocol, Bytes::from_string(a.to_json())));
        ASSERT_TRUE(sent && *sent);
    }

    static std::vector<folds::IndexedEntry> capabilities(const ZereNode& on, const ZereNode& of) {
        return folds::CapabilityIndex::entries_of(*on.folds()->capability_index, of.node_id());
    }

    // Two started nodes (seeds `seed` and `seed` + 1), b paired to a and its announcement bound and
    // indexed at a.
    void connect_announced(uint8_t seed, std::shared_ptr<ZereNode>& a, std::shared_ptr<ZereNode>& b) {
        a = make(seed);
        b = make(static_cast<uint8_t>(seed + 1));
        ASSERT_TRUE(a && b);
        start_arc(a);
        ASSERT_TRUE(test::pair_nodes(*rt_, *b, *a));
        start_arc(b);
        announce(*b, *a);
        ASSERT_TRUE(advance_until([&] { return bound(*a, *b) && !capabilities(*a, *b).empty(); }));
    }

    std::shared_ptr<rt::Runtime> rt_ = test::make_runtime(4);
    zere::test::SimMesh sim_{rt_->handle()};
    std::vector<std::shared_ptr<ZereNode>> nodes_;
};

TEST_F(RecoveredBinding, APeerHeardAgainOnItsSessionKeepsItsIdentityForMessagesThatNeedIt) {
    std::shared_ptr<ZereNode> a, b;
    ASSERT_NO_FATAL_FAILURE(connect_announced(0x71, a, b));
    const uint64_t session = session_of(*a, *b);
    ASSERT_NE(session, 0u);

    // A partition silences b until a judges it failed; the failure forgets b's identity with the rest.
    sim_.net->cut({a->local_addr()}, {b->local_addr()});
    ASSERT_TRUE(advance_until([&] { return a->peers()->peer_lives->is_failed(b->node_id()); }));
    ASSERT_TRUE(eventually([&] { return !bound(*a, *b); }));

    // Healed: b's heartbeats on the same session bring it back, with no new handshake and no new
    // announcement.
    sim_.net->heal_all();
    ASSERT_TRUE(advance_until([&] { return !entry(*a, *b)->withdrawn; }));
    EXPECT_EQ(a->liveness()->peer_liveness->recoveries(), 1u);
    ASSERT_EQ(session_of(*a, *b), session) << "recovered on the session it had";
    EXPECT_TRUE(eventually([&] { return bound(*a, *b); })) << "the session's binding is back";

    const auto& counters = a->receive()->counters;
    const uint64_t delivered = counters.events_delivered.load();
    const uint64_t dropped = counters.fold_dropped.load();
    send_fold_record(*b, *a);
    EXPECT_TRUE(eventually([&] { return counters.events_delivered.load() > delivered; }))
        << "a message that needs the sender's identity";
    EXPECT_EQ(counters.fold_dropped.load(), dropped);
}

// The failure also takes b's capability entries and its places in a's channel rosters. b does not know
// it was failed: it neither subscribes again nor announces a new version (the same version again is a
// duplicate at a), so a recovery on the session it had must put them back with the binding.
TEST_F(RecoveredBinding, APeerHeardAgainOnItsSessionGetsBackItsCapabilitiesAndRosterPlaces) {
    std::shared_ptr<ZereNode> a, b;
    ASSERT_NO_FATAL_FAILURE(connect_announced(0x73, a, b));
    const size_t entries = capabilities(*a, *b).size();
    // b's subscriptions as a's membership arm records them: one plain, one in a queue group.
    auto& roster = *a->channel()->roster;
    const auto plain = channel::ChannelId::parse("recover.plain").value();
    const auto grouped = channel::ChannelId::parse("recover.grouped").value();
    roster.add(plain, b->node_id());
    roster.add(grouped, b->node_id(), "workers");

    sim_.net->cut({a->local_addr()}, {b->local_addr()});
    ASSERT_TRUE(advance_until([&] { return a->peers()->peer_lives->is_failed(b->node_id()); }));
    ASSERT_TRUE(eventually([&] { return capabilities(*a, *b).empty() && roster.channel_count(b->node_id()) == 0; }));

    sim_.net->heal_all();
    ASSERT_TRUE(advance_until([&] { return !entry(*a, *b)->withdrawn; }));
    ASSERT_TRUE(eventually([&] { return bound(*a, *b); }));
    // What b sends next is the version a already saw: a duplicate, which brings nothing back itself.
    announce(*b, *a);
    sim_.step(kHeartbeat);
    EXPECT_EQ(capabilities(*a, *b).size(), entries) << "b's capabilities are back";
    EXPECT_TRUE(roster.is_subscribed(b->node_id(), plain));
    ASSERT_TRUE(roster.is_subscribed(b->node_id(), grouped));
    EXPECT_EQ(roster.get(grouped)->group_of(b->node_id()), "workers");
}

}  // namespace
}  // namespace qel::zere::node
