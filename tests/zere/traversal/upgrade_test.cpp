// One tick of the direct-path upgrade between A and B joined only through C (a relayed session), on
// the real clock or on a manual one that the idle tests move a second a tick.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "zere/connect/routed_handshake.hpp"
#include "zere/node/routing.hpp"
#include "zere/streams/send.hpp"
#include "zere/traversal/upgrade.hpp"
#include "zere/wire/heartbeat.hpp"
#include "zere/wire/outbound.hpp"

#include "support/wait.hpp"
#include "zere/support/lossy_proxy.hpp"
#include "zere/traversal/traversal_fixture.hpp"

namespace qel::zere::traversal::test {
namespace {

class Upgrade : public TraversalMesh {
protected:
    void SetUp() override {
        auto a = make(1, clock_), b = make(2, clock_);
        c_ = make(3, clock_);
        lo_ = a->node_id() < b->node_id() ? a : b;
        hi_ = lo_ == a ? b : a;
        pair(c_, lo_);
        pair(c_, hi_);
        for (auto& n : {lo_, hi_, c_}) node::start_arc(n);
        const auto& dialler = lo_dials_ ? lo_ : hi_;
        const auto& answerer = lo_dials_ ? hi_ : lo_;
        auto via = rt::block_on(
            rt_->handle(), connect::connect_via_with_retries(
                               *dialler, c_->local_addr(), node::test::static_key_of(*answerer), answerer->node_id()));
        ASSERT_TRUE(via && *via) << (via ? via->error().to_string() : "runtime");
    }
    void TearDown() override {
        for (auto& n : {lo_, hi_, c_}) (void)rt::block_on(rt_->handle(), node::shutdown(*n));
    }
    // Runs one tick and waits until its attempts have ended.
    static void tick(const std::shared_ptr<TraversalComponent>& l) {
        upgrade::upgrade_tick(l);
        EXPECT_TRUE(eventually([&] {
            bool busy = false;
            l->upgrade_states.for_each([&](const uint64_t&, const upgrade::UpgradeEntry& e) { busy |= e.in_flight; });
            return !busy;
        }));
    }

    // The path `lo_` reaches `hi_` on, when it has one.
    std::optional<peers::PeerPath> path_to_hi() const {
        return lo_->peers()->peers->with(hi_->node_id(), [](const peers::PeerInfo& i) { return i.path; });
    }

    std::shared_ptr<rt::NodeClock> clock_ = rt::system_node_clock();
    bool lo_dials_ = true;  // which end dials the relayed session (the other answers it)
    std::shared_ptr<node::ZereNode> lo_, hi_, c_;
};

// The relayed session dialled by the larger id: the end that upgrades answered it.
class AnsweredUpgrade : public Upgrade {
protected:
    AnsweredUpgrade() { lo_dials_ = false; }
};

// The same three nodes on a manual clock.
class IdleUpgrade : public Upgrade {
protected:
    IdleUpgrade() { clock_ = manual_; }

    // One call from lo to hi: a reliable stream opened, one message sent and acknowledged; the stream
    // stays open, as a caller's does.
    void call_once() {
        const auto ctx = streams::StreamSendContext::from_node(*lo_);
        auto h = streams::open_stream(ctx, hi_->node_id(), 77, StreamConfig{65536, 1, true, false}, 4096);
        ASSERT_TRUE(h);
        std::vector<Bytes> events;
        events.push_back(Bytes::copy_from(std::string_view("ping")));
        auto sent = rt::block_on(rt_->handle(), streams::send_on_stream(ctx, *h, std::move(events)));
        ASSERT_TRUE(sent && *sent);
        ASSERT_TRUE(eventually([&] {
            auto s = streams::peer_session(ctx, hi_->node_id());
            return s && !s->streams().has_unacked();
        }));
    }

    std::shared_ptr<rt::ManualClock> manual_ = std::make_shared<rt::ManualClock>();
};

TEST_F(Upgrade, OnlyTheSmallerIdTriesBusySessionsWaitAndFailuresBackOff) {
    auto l = layer(*lo_), h = layer(*hi_);
    tick(h);
    EXPECT_EQ(h->upgrade_states.size(), 0u) << "the larger id never tries";

    // A stream a caller opened makes the session busy: put off by 1 s, failures untouched.
    const auto ctx = streams::StreamSendContext::from_node(*lo_);
    ASSERT_TRUE(streams::open_stream(ctx, hi_->node_id(), 77, StreamConfig{65536, 1, true, false}, 4096));
    uint64_t now = lo_->clock()->monotonic_ns();
    tick(l);
    auto e = l->upgrade_states.get(hi_->node_id());
    ASSERT_TRUE(e);
    EXPECT_EQ(l->traversal_stats->upgrades_deferred_busy.load(), 1u);
    EXPECT_EQ(e->failures, 0u);
    EXPECT_GE(e->next_attempt_ns, now + 1'000'000'000ULL);
    EXPECT_LE(e->next_attempt_ns, lo_->clock()->monotonic_ns() + 1'000'000'000ULL);
    tick(l);  // not due yet: nothing happens
    EXPECT_EQ(l->traversal_stats->upgrades_deferred_busy.load(), 1u);

    // Idle again, both unknown (strategy direct) and nothing says where hi is (no advertised reflexive
    // address, no relay's sighting of it): a failure, 3-4 s.
    streams::close_stream(ctx, hi_->node_id(), 77);
    l->adverts.remove(hi_->node_id());
    l->upgrade_states.with_mut(hi_->node_id(), [](upgrade::UpgradeEntry& x) { x.next_attempt_ns = 0; });
    now = lo_->clock()->monotonic_ns();
    tick(l);
    e = l->upgrade_states.get(hi_->node_id());
    EXPECT_EQ(e->failures, 1u);
    EXPECT_GT(e->next_attempt_ns, now + 3'000'000'000ULL);
    EXPECT_LE(e->next_attempt_ns, lo_->clock()->monotonic_ns() + 4'000'000'000ULL);
    EXPECT_EQ(l->traversal_stats->upgrades_attempted.load(), 0u);

    // The advertised address is the relayed path's own address: done without a handshake.
    l->adverts.insert(hi_->node_id(), PeerAdvert{{}, c_->local_addr()});
    l->upgrade_states.with_mut(hi_->node_id(), [](upgrade::UpgradeEntry& x) { x.next_attempt_ns = 0; });
    tick(l);
    EXPECT_TRUE(l->upgrade_states.get(hi_->node_id())->done);
    EXPECT_EQ(l->traversal_stats->upgrades_attempted.load(), 0u);
}

TEST_F(Upgrade, DirectPairShakesHandsAtTheAdvertisedAddressAndReplacesTheRelayedSession) {
    auto l = layer(*lo_);
    l->adverts.insert(hi_->node_id(), PeerAdvert{{"nat:open"}, hi_->local_addr()});
    tick(l);
    EXPECT_EQ(l->traversal_stats->upgrades_attempted.load(), 1u);
    EXPECT_EQ(l->traversal_stats->upgrades_succeeded.load(), 1u);
    EXPECT_TRUE(l->upgrade_states.get(hi_->node_id())->done);
    auto path = lo_->peers()->peers->with(hi_->node_id(), [](const peers::PeerInfo& i) { return i.path; });
    ASSERT_TRUE(path && std::holds_alternative<peers::DirectPath>(*path));
    EXPECT_EQ(std::get<peers::DirectPath>(*path).addr, hi_->local_addr());
    // Now direct: no longer a candidate.
    tick(l);
    EXPECT_EQ(l->traversal_stats->upgrades_attempted.load(), 1u);
}

// Packets of the relayed session still on their way when lo moves to the direct path (a relay that
// lags behind on a loaded machine) keep the old session looking alive to hi, which used to keep it and
// drop the new one that lo had moved to: neither end heard the other until a time-out. lo's word on
// the relayed session moves hi to the direct one at once, however late the old packets come.
TEST_F(Upgrade, LatePacketsOfTheRelayedSessionLeaveBothEndsOnTheDirectOne) {
    auto l = layer(*lo_);
    l->adverts.insert(hi_->node_id(), PeerAdvert{{"nat:open"}, hi_->local_addr()});
    const auto session_of = [](const node::ZereNode& on, uint64_t peer) {
        return on.peers()->peers->get(peer).value_or(peers::PeerInfo{}).session;
    };
    const auto relayed = session_of(*lo_, hi_->node_id());
    ASSERT_TRUE(relayed && relay::is_relayed(*relayed));
    // The late packets: heartbeats of the relayed session through c, every 50 ms for 3 s from the start
    // of the upgrade, which takes its first 50 ms.
    std::atomic<bool> stop{false};
    std::thread late([&] {
        auto transport = lo_->routing()->transport;
        for (int i = 0; i < 60 && !stop; ++i) {
            Bytes datagram = relay::outbound(*relayed, build_heartbeat(relayed->pool()));
            (void)transport->try_send_to(datagram, c_->local_addr());
            std::this_thread::sleep_for(50ms);  // the pace of a lagging relay
        }
    });
    tick(l);
    ASSERT_EQ(l->traversal_stats->upgrades_succeeded.load(), 1u);
    const bool same = eventually(
        [&] {
        auto at_lo = session_of(*lo_, hi_->node_id()), at_hi = session_of(*hi_, lo_->node_id());
        return at_lo && at_hi && at_lo->session_id() == at_hi->session_id();
        },
        4s);
    stop = true;
    late.join();
    EXPECT_TRUE(same) << "hi kept the relayed session lo left";
    EXPECT_NE(session_of(*hi_, lo_->node_id()), nullptr);
    EXPECT_FALSE(relay::is_relayed(*session_of(*hi_, lo_->node_id())));
    EXPECT_EQ(hi_->peers()->pending_sessions->claims_refused(), 0u);
    EXPECT_EQ(hi_->receive()->counters.sessions_vouched.load(), 1u);
}

TEST_F(Upgrade, APeerThatAdvertisesNoReflexiveAddressIsDialledWhereItsRelaySawIt) {
    // Both unknown (strategy direct); hi advertises no reflexive address, but c's copy of its
    // announcement names where c's handshake with it completed.
    auto l = layer(*lo_);
    ASSERT_FALSE(l->peer_reflex_addr(hi_->node_id()));
    ASSERT_TRUE(eventually([&] { return l->peer_observed_addr(hi_->node_id()) == hi_->local_addr(); }))
        << "lo never learnt where c saw hi";
    tick(l);
    EXPECT_EQ(l->traversal_stats->upgrades_attempted.load(), 1u);
    EXPECT_EQ(l->traversal_stats->upgrades_succeeded.load(), 1u);
    auto path = path_to_hi();
    ASSERT_TRUE(path && std::holds_alternative<peers::DirectPath>(*path));
    EXPECT_EQ(std::get<peers::DirectPath>(*path).addr, hi_->local_addr());
}

TEST_F(AnsweredUpgrade, TheAnsweringEndDialsTheKeyThePeersAnnouncementNamed) {
    // lo answered hi's handshake, which showed it no key of hi's; hi's signed announcement over the
    // session names it.
    auto l = layer(*lo_);
    l->adverts.insert(hi_->node_id(), PeerAdvert{{"nat:open"}, hi_->local_addr()});
    const auto announced = [&] {
        return lo_->peers()->peers->with(hi_->node_id(), [](const peers::PeerInfo& i) { return i.announced_key; });
    };
    ASSERT_TRUE(eventually([&] { return announced() && *announced(); })) << "hi's announcement named no key";
    EXPECT_EQ(**announced(), node::test::static_key_of(*hi_));
    tick(l);
    EXPECT_EQ(l->traversal_stats->upgrades_attempted.load(), 1u);
    EXPECT_EQ(l->traversal_stats->upgrades_succeeded.load(), 1u);
    auto path = path_to_hi();
    ASSERT_TRUE(path && std::holds_alternative<peers::DirectPath>(*path));
}

TEST_F(IdleUpgrade, APairThatCalledOnceMovesToADirectPathOnceItsStreamsAreQuiet) {
    auto l = layer(*lo_);
    l->adverts.insert(hi_->node_id(), PeerAdvert{{"nat:open"}, hi_->local_addr()});
    call_once();
    // A tick a second: put off while the call's stream was active within a heartbeat interval (5 s),
    // then upgraded although the stream is still open.
    const auto& stats = *l->traversal_stats;
    int upgraded_at = 0;
    for (int second = 1; second <= 10 && upgraded_at == 0; ++second) {
        manual_->advance(1s);
        tick(l);
        if (stats.upgrades_succeeded.load() == 1) upgraded_at = second;
    }
    ASSERT_NE(upgraded_at, 0) << "still relayed after 10 s idle; put off as busy "
                              << stats.upgrades_deferred_busy.load() << " times";
    EXPECT_GE(upgraded_at, 5) << "upgraded while the call's stream was still active";
    EXPECT_GE(stats.upgrades_deferred_busy.load(), 4u);
    auto path = path_to_hi();
    ASSERT_TRUE(path && std::holds_alternative<peers::DirectPath>(*path));
    EXPECT_EQ(std::get<peers::DirectPath>(*path).addr, hi_->local_addr());
}

TEST_F(IdleUpgrade, ACallMadeWhileTheHandshakeRunsKeepsTheRelayedPath) {
    // hi is dialled through a proxy that first loses everything, so the handshake waits on its answer.
    zere::test::LossyProxy proxy(hi_->local_addr(), zere::test::Impairment{1000, 0, 0}, 7);
    proxy.impair = true;
    auto l = layer(*lo_);
    l->adverts.insert(hi_->node_id(), PeerAdvert{{"nat:open"}, proxy.a_side()});
    const auto& stats = *l->traversal_stats;
    upgrade::upgrade_tick(l);  // quiet: no stream yet
    ASSERT_TRUE(eventually([&] { return stats.upgrades_attempted.load() == 1; }));

    // A call while the handshake waits; then the proxy lets the next try through (after the first
    // one's time-out on the node's clock) and the handshake completes.
    call_once();
    proxy.impair = false;
    ASSERT_TRUE(qel::test::eventually_advancing(
        *manual_, [&] { return !l->upgrade_states.get(hi_->node_id())->in_flight; }, 10s));
    EXPECT_EQ(stats.upgrades_succeeded.load(), 0u) << "the new session replaced the one the call ran on";
    EXPECT_EQ(stats.upgrades_deferred_busy.load(), 1u);
    auto path = path_to_hi();
    ASSERT_TRUE(path && std::holds_alternative<peers::RelayedPath>(*path));
}

}  // namespace
}  // namespace qel::zere::traversal::test
