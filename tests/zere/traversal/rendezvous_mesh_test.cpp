// Rendezvous, punches, reflex probes, classification and the greetings of direct sessions between real
// nodes on 127.0.0.1: A and B each hold a session with C only.

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "zere/announce/attempt.hpp"
#include "zere/capability/sets.hpp"
#include "zere/capability/tags.hpp"
#include "zere/folds/capability_queries.hpp"
#include "zere/folds/folds.hpp"
#include "zere/traversal/classify.hpp"
#include "zere/traversal/connect_direct.hpp"
#include "zere/traversal/reflex.hpp"
#include "zere/traversal/rendezvous.hpp"

#include "zere/traversal/traversal_fixture.hpp"

namespace qel::zere::traversal::test {
namespace {

class Rendezvous : public TraversalMesh {
protected:
    void SetUp() override {
        a_ = make(1);
        b_ = make(2);
        c_ = make(3);
        pair(c_, a_);
        pair(c_, b_);
        for (auto& n : {a_, b_, c_}) node::start_arc(n);
    }
    void TearDown() override {
        for (auto& n : {a_, b_, c_}) (void)rt::block_on(rt_->handle(), node::shutdown(*n));
    }

    // A request of A's registered as connect_direct registers it, answered by C's handler.
    rt::oneshot::Receiver<RendezvousReply> request_at_c(uint64_t target, uint32_t nonce, SocketAddr claimed) {
        auto [tx, rx] = rt::oneshot::channel<RendezvousReply>();
        layer(*a_)->pending_rendezvous.insert_or_assign(
            target, RendezvousRegistration{1, c_->node_id(), nonce,
                                           std::make_shared<rt::oneshot::Sender<RendezvousReply>>(std::move(tx))});
        handle_rendezvous(layer(*c_), a_->node_id(), encode(PunchRequest{target, nonce, claimed}));
        return std::move(rx);
    }
    static std::optional<uint8_t> reason(const std::optional<RendezvousReply>& r) {
        if (!r) return std::nullopt;
        if (auto* j = std::get_if<Rejected>(&*r)) return j->reason;
        return 0;
    }

    std::shared_ptr<node::ZereNode> a_, b_, c_;
};

TEST_F(Rendezvous, ReflexProbeReportsTheSourceAddressAndItsFailures) {
    auto seen = run(probe_reflex(layer(*a_), c_->node_id()));
    ASSERT_TRUE(seen) << seen.error().to_string();
    EXPECT_EQ(*seen, a_->local_addr());
    EXPECT_FALSE(layer(*a_)->pending_reflex_probes->contains(c_->node_id()));

    auto unknown = run(probe_reflex(layer(*a_), 777));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(), "traversal: peer-not-reachable");

    // An address in peer_addrs that no session owns.
    a_->peers()->peer_addrs->insert_or_assign(778, SocketAddr::loopback_v4(9));
    auto orphan = run(probe_reflex(layer(*a_), 778));
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().to_string(), "traversal: transport: connection error: unknown peer");
    EXPECT_FALSE(layer(*a_)->pending_reflex_probes->contains(778));
}

TEST_F(Rendezvous, ClassificationProbesTwoDirectPeersAndStoresOnlyWithoutOverride) {
    auto& lc = *layer(*c_);
    run(reclassify_nat(layer(*c_)));
    // Both peers see C at its own bound address: open, and the stored reflexive address is that one.
    EXPECT_EQ(lc.own_nat_type(), NatType::Open);
    EXPECT_EQ(lc.own_reflex_addr(), c_->local_addr());
    EXPECT_FALSE(lc.nat_sweep_running.load());

    // A has one peer: nothing changes.
    run(reclassify_nat(layer(*a_)));
    EXPECT_EQ(layer(*a_)->own_nat_type(), NatType::Unknown);
    EXPECT_FALSE(layer(*a_)->own_reflex_addr());

    // An override pins "open" and its address; sweeps leave it alone; clearing returns to unknown.
    const SocketAddr pinned = SocketAddr::v4({203, 0, 113, 9}, 4000);
    set_reflex_override(lc, pinned);
    run(reclassify_nat(layer(*c_)));
    EXPECT_EQ(lc.own_reflex_addr(), pinned);
    clear_reflex_override(lc);
    EXPECT_EQ(lc.own_nat_type(), NatType::Unknown);
    EXPECT_FALSE(lc.own_reflex_addr());
    store_nat_classification(lc, NatType::Cone, pinned, 1);  // one observation: nothing stored
    EXPECT_EQ(lc.own_nat_type(), NatType::Unknown);
}

TEST_F(Rendezvous, NatTypeChangeResetsUpgradeEntriesAndTheSameTypeDoesNot) {
    auto& l = *layer(*a_);
    l.upgrade_states.insert_or_assign(5, upgrade::UpgradeEntry{UINT64_MAX, 4, true, true});
    {
        std::lock_guard lock(*l.reflex_lock);
        set_nat_type(l, NatType::Cone);
    }
    auto e = *l.upgrade_states.get(5);
    EXPECT_EQ(e.failures, 0u);
    EXPECT_FALSE(e.done);
    EXPECT_TRUE(e.in_flight);
    EXPECT_LE(e.next_attempt_ns, a_->clock()->monotonic_ns());
    l.upgrade_states.insert_or_assign(5, upgrade::UpgradeEntry{UINT64_MAX, 4, true, false});
    {
        std::lock_guard lock(*l.reflex_lock);
        set_nat_type(l, NatType::Cone);
    }
    EXPECT_EQ(l.upgrade_states.get(5)->failures, 4u);
}

TEST_F(Rendezvous, CoordinatorRejectsWithReasonsInOrderThenIntroducesBothSides) {
    auto& lc = *layer(*c_);
    const uint64_t b = b_->node_id();
    const SocketAddr a_addr = a_->local_addr();
    // 2: no advertised address of the target (and the first four requests use up A's allowance).
    for (uint32_t n = 1; n <= 4; ++n)
        EXPECT_EQ(reason(await_value(request_at_c(b, n, a_addr))), kReasonUnknownTargetReflex);
    // 1: the fifth request inside the window.
    EXPECT_EQ(reason(await_value(request_at_c(b, 5, a_addr))), kReasonRateLimited);

    lc.settings.max_requests = 0;  // unlimited from here on
    lc.adverts.insert(b, PeerAdvert{{"nat:cone"}, b_->local_addr()});
    lc.adverts.insert(999, PeerAdvert{{}, SocketAddr::v4({203, 0, 113, 1}, 1)});
    // 4 before 3: a claimed address of another host, for a target without a session.
    EXPECT_EQ(reason(await_value(request_at_c(999, 6, SocketAddr::v4({198, 51, 100, 1}, a_addr.port())))),
              kReasonReflexMismatch);
    EXPECT_EQ(reason(await_value(request_at_c(999, 7, a_addr))), kReasonNoSessionWithTarget);

    // Admitted: the port of the claim is not compared; both sides are introduced with one fire time.
    SocketAddr claimed = a_addr;
    claimed.set_port(static_cast<uint16_t>(a_addr.port() + 1));
    const uint64_t before_ms = c_->clock()->wall_ns() / 1'000'000;
    auto intro = await_value(request_at_c(b, 8, claimed));
    ASSERT_TRUE(intro && std::holds_alternative<Introduced>(*intro));
    const auto& in = std::get<Introduced>(*intro);
    EXPECT_EQ(in.peer_addr, b_->local_addr());
    EXPECT_GE(in.fire_at_ms, before_ms + 500);
    EXPECT_LE(in.fire_at_ms, c_->clock()->wall_ns() / 1'000'000 + 500);
    // B, the target, admitted the unsolicited introduction and punches the claimed address.
    EXPECT_TRUE(eventually([&] { return layer(*b_)->counters.punches_started.load() == 1; }));
    EXPECT_EQ(lc.counters.introductions_sent.load(), 1u);
}

TEST_F(Rendezvous, RepliesCompleteOnlyTheirOwnRegistration) {
    auto& la = *layer(*a_);
    const uint64_t b = b_->node_id(), c = c_->node_id();
    auto [tx, rx] = rt::oneshot::channel<RendezvousReply>();
    la.pending_rendezvous.insert_or_assign(
        b, RendezvousRegistration{1, c, 42, std::make_shared<rt::oneshot::Sender<RendezvousReply>>(std::move(tx))});
    // A wrong nonce, or the right one from another node than the coordinator: nothing completes.
    handle_rendezvous(layer(*a_), c, encode(PunchReject{b, 41, 2}));
    handle_rendezvous(layer(*a_), 12345, encode(PunchReject{b, 42, 2}));
    handle_rendezvous(layer(*a_), 12345, encode(PunchIntroduce{b, b_->local_addr(), 1}));
    EXPECT_TRUE(la.pending_rendezvous.contains(b));
    // From the coordinator over the wire, reason 7: a rejection read as the unknown reason.
    auto c_layer = layer(*c_);
    handle_rendezvous(c_layer, a_->node_id(), encode(PunchAck{a_->node_id(), 4242, 0}));  // no session with 4242
    EXPECT_EQ(c_layer->counters.acks_dropped.load(), 1u);
    handle_rendezvous(c_layer, a_->node_id(), encode(PunchAck{b, a_->node_id(), 0}));  // from is not the sender
    EXPECT_EQ(c_layer->counters.acks_dropped.load(), 2u);
    auto reply = await_value(rx, 50ms);  // still nothing
    EXPECT_FALSE(reply);
    // Malformed events are counted and dropped.
    auto request = encode(PunchRequest{b, 1, a_->local_addr()});
    request.push_back(0);
    handle_rendezvous(c_layer, a_->node_id(), request);
    EXPECT_EQ(c_layer->counters.malformed.load(), 1u);
    EXPECT_EQ(c_layer->counters.rejections_sent.load(), 0u);
}

TEST_F(Rendezvous, RejectionWithAnUnknownReasonByteArrivesAsUnknown) {
    auto& la = *layer(*a_);
    const uint64_t b = b_->node_id();
    auto [tx, rx] = rt::oneshot::channel<RendezvousReply>();
    la.pending_rendezvous.insert_or_assign(
        b, RendezvousRegistration{1, c_->node_id(), 42,
                                  std::make_shared<rt::oneshot::Sender<RendezvousReply>>(std::move(tx))});
    auto bytes = encode(PunchReject{b, 42, 1});
    bytes[13] = 7;
    handle_rendezvous(layer(*a_), c_->node_id(), bytes);
    auto got = await_value(rx);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<Rejected>(*got).reason, kReasonUnknown);
    EXPECT_EQ(TraversalError::rejected(std::string(reject_reason_text(std::get<Rejected>(*got).reason))).to_string(),
              "traversal: rendezvous-rejected: unspecified");
    EXPECT_FALSE(la.pending_rendezvous.contains(b));
}

TEST_F(Rendezvous, CoordinatorChoiceCurrentRelayThenRelayCapableThenAny) {
    auto& lc = *layer(*c_);
    const uint64_t a = a_->node_id(), b = b_->node_id();
    // C's direct peers are A and B; for a third node X, both are candidates.
    const uint64_t x = 0xABCDEF;
    std::set<uint64_t> chosen;
    for (int i = 0; i < 64; ++i) chosen.insert(*select_rendezvous_coordinator(lc, x));
    EXPECT_EQ(chosen, (std::set<uint64_t>{a, b}));
    // The target itself never coordinates.
    EXPECT_EQ(select_rendezvous_coordinator(lc, a), b);
    // A relay-capable peer wins over the others; a near-miss tag does not count.
    lc.adverts.insert(a, PeerAdvert{{"Relay-capable", "relay-capable-x"}, std::nullopt});
    lc.adverts.insert(b, PeerAdvert{{"nat:cone", "relay-capable"}, std::nullopt});
    for (int i = 0; i < 16; ++i) EXPECT_EQ(select_rendezvous_coordinator(lc, x), b);
    // The relay the best route to X goes through wins over the relay-capable peer.
    lc.routing_table->add_route(x, a_->local_addr(), 2);
    EXPECT_EQ(select_rendezvous_coordinator(lc, x), a);
    // A node with no other direct peer has no candidate: rendezvous-no-relay, counted per call.
    auto& la = *layer(*a_);
    la.nat_class->store(static_cast<uint8_t>(NatType::Cone));
    la.adverts.insert(c_->node_id(), PeerAdvert{{"nat:cone"}, c_->local_addr()});
    for (uint64_t n = 1; n <= 2; ++n) {
        auto r = run(connect_direct_auto(layer(*a_), c_->node_id(), node::test::static_key_of(*c_)));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "traversal: rendezvous-no-relay");
        EXPECT_EQ(la.traversal_stats->rendezvous_no_relay.load(), n);
    }
}

TEST_F(Rendezvous, ConnectDirectWithoutRouteOrCoordinatorIsPeerNotReachable) {
    auto& la = *layer(*a_);
    // Both unknown: strategy direct; a node that advertised no address and that A has no route to:
    // nothing is tried.
    auto r = run(connect_direct(layer(*a_), 0xB0B, node::test::static_key_of(*b_), 0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "traversal: peer-not-reachable");
    // Punch pair with an unconnected coordinator: nothing sent, no counter moves.
    la.nat_class->store(static_cast<uint8_t>(NatType::Cone));
    la.adverts.insert(b_->node_id(), PeerAdvert{{"nat:cone"}, b_->local_addr()});
    r = run(connect_direct(layer(*a_), b_->node_id(), node::test::static_key_of(*b_), 4242));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "traversal: peer-not-reachable");
    EXPECT_EQ(la.traversal_stats->snapshot().dump(), TraversalStats{}.snapshot().dump());
}

// Two members of one introducer, each with its only session to it: neither can classify its NAT, so
// neither advertises an address. connect_direct_auto between them goes the routed way through C (the
// route A learned from what C relays) and leaves both with a session that carries a call's bytes.
TEST_F(Rendezvous, ConnectDirectAutoBetweenMembersWithoutAdvertsGoesTheRoutedWay) {
    auto& la = *layer(*a_);
    ASSERT_FALSE(la.peer_reflex_addr(b_->node_id()));
    ASSERT_TRUE(node::test::eventually([&] { return la.routing_table->best_route(b_->node_id()).has_value(); }));
    auto r = run(connect_direct_auto(layer(*a_), b_->node_id(), node::test::static_key_of(*b_)));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(la.traversal_stats->relay_fallbacks.load(), 1u);
    const auto session_of = [](const node::ZereNode& on, uint64_t peer) {
        return on.peers()->peers->with(peer, [](const peers::PeerInfo& p) { return p.session_id(); }).value_or(0);
    };
    EXPECT_TRUE(node::test::eventually([&] {
        const uint64_t s = session_of(*a_, b_->node_id());
        return s != 0 && s == session_of(*b_, a_->node_id());
    }));
}

}  // namespace
}  // namespace qel::zere::traversal::test

namespace qel::zere::traversal::test {
namespace {

// Both sides cone with each other's addresses advertised: A punches B through C, then shakes hands
// with B directly.
class PunchThroughC : public Rendezvous {
protected:
    void advertise_cone_pair() {
        for (auto* n : {a_.get(), b_.get()}) layer(*n)->nat_class->store(static_cast<uint8_t>(NatType::Cone));
        for (auto* at : {a_.get(), b_.get(), c_.get()}) {
            layer(*at)->adverts.insert(a_->node_id(), PeerAdvert{{"nat:cone"}, a_->local_addr()});
            layer(*at)->adverts.insert(b_->node_id(), PeerAdvert{{"nat:cone"}, b_->local_addr()});
        }
    }
};

TEST_F(PunchThroughC, ConeAndConeSucceedWithADirectPath) {
    advertise_cone_pair();
    auto r = run(connect_direct(layer(*a_), b_->node_id(), node::test::static_key_of(*b_), c_->node_id()));
    ASSERT_TRUE(r) << r.error().to_string();
    auto& la = *layer(*a_);
    EXPECT_EQ(la.traversal_stats->punches_attempted.load(), 1u);
    EXPECT_EQ(la.traversal_stats->punches_succeeded.load(), 1u);
    EXPECT_EQ(la.traversal_stats->relay_fallbacks.load(), 0u);
    EXPECT_EQ(la.traversal_stats->snapshot()["punches_failed"], 0);
    EXPECT_EQ(a_->peers()->addr_index->get(b_->local_addr()), b_->node_id());
    auto path = a_->peers()->peers->with(b_->node_id(), [](const peers::PeerInfo& i) { return i.path; });
    ASSERT_TRUE(path);
    ASSERT_TRUE(std::holds_alternative<peers::DirectPath>(*path));
    EXPECT_EQ(std::get<peers::DirectPath>(*path).addr, b_->local_addr());
    // Each side acknowledges the other's punch through C.
    EXPECT_TRUE(eventually([&] { return layer(*c_)->counters.acks_relayed.load() == 2; }));
    EXPECT_TRUE(la.pending_rendezvous.size() == 0 && la.pending_punch_acks.size() == 0);
    // B, the target, gave its permit back.
    EXPECT_TRUE(eventually([&] { return layer(*b_)->rendezvous->punches_in_flight.load() == 0; }));
}

TEST_F(PunchThroughC, FailuresCountTheirCauseAndFallBackThroughTheCoordinator) {
    advertise_cone_pair();
    auto& la = *layer(*a_);
    la.settings.rendezvous_timeout = 300ms;
    // B ignores introductions: A is introduced, no acknowledgement comes; the routed fallback works.
    auto b_handler = b_->receive()->rendezvous.install(nullptr);
    auto r = run(connect_direct(layer(*a_), b_->node_id(), node::test::static_key_of(*b_), c_->node_id()));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(la.traversal_stats->punches_attempted.load(), 1u);
    EXPECT_EQ(la.traversal_stats->punch_timeouts.load(), 1u);
    EXPECT_EQ(la.traversal_stats->relay_fallbacks.load(), 1u);
    EXPECT_EQ(la.traversal_stats->snapshot()["punches_failed"], 1);
    EXPECT_TRUE(la.pending_rendezvous.size() == 0 && la.pending_punch_acks.size() == 0);
    b_->receive()->rendezvous.install(b_handler);

    // C rejects (A used up its allowance): a rejection is counted and the fallback runs again.
    layer(*c_)->settings.max_requests = 1;
    r = run(connect_direct(layer(*a_), b_->node_id(), node::test::static_key_of(*b_), c_->node_id()));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(la.traversal_stats->punch_rejections.load(), 1u);
    EXPECT_EQ(la.traversal_stats->punches_attempted.load(), 1u);

    // C answers nothing at all: the wait for the introduction runs out.
    auto c_handler = c_->receive()->rendezvous.install(nullptr);
    r = run(connect_direct(layer(*a_), b_->node_id(), node::test::static_key_of(*b_), c_->node_id()));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(la.traversal_stats->punch_timeouts.load(), 2u);
    EXPECT_EQ(la.traversal_stats->punches_attempted.load(), 1u);
    c_->receive()->rendezvous.install(c_handler);
    EXPECT_TRUE(la.pending_rendezvous.size() == 0 && la.pending_punch_acks.size() == 0);
}

}  // namespace
}  // namespace qel::zere::traversal::test

namespace qel::zere::traversal::test {
namespace {

// Greetings over the sessions connect_direct makes. A peer takes channel frames only from a node whose
// signed announcement it holds, straight from that node; a copy relayed by a third node binds nothing.
// A and B announce while each has only C, so each holds the other's announcement as C relayed it;
// after the direct session (to the advertised address, or after a punch through C) both ends must
// hold the other's own copy.
class DirectGreeting : public Rendezvous {
protected:
    void SetUp() override {
        Rendezvous::SetUp();
        announce(a_, "greet-a");
        announce(b_, "greet-b");
        for (auto [on, of] : {std::pair{a_, b_}, std::pair{b_, a_}})
            EXPECT_TRUE(eventually([&] { return relayed_to(*on, *of); }));
        ASSERT_FALSE(bound(*a_, *b_) || bound(*b_, *a_));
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
        auto r = run(connect_direct(layer(*a_), b_->node_id(), node::test::static_key_of(*b_), coordinator));
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(layer(*a_)->traversal_stats->relay_fallbacks.load(), 0u);
        EXPECT_TRUE(eventually([&] { return bound(*b_, *a_); })) << "the initiator's greeting";
        EXPECT_TRUE(eventually([&] { return bound(*a_, *b_); })) << "the responder's greeting";
    }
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
