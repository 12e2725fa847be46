// A node against peers that misbehave, played over real sockets on 127.0.0.1 by a harness that speaks
// the wire format with valid keys: peers of routed handshakes that fall silent are failed and evicted
// on the node clock at both ends of the handshake, with nothing of them left behind; a message 1
// replayed (or never finished) does not replace the session a peer uses, and a new session replaces
// it only once its initiator has proven it; the address of a message 1 is taken for pingwaves only
// after that proof. Message 1s are rationed per source address and in all before any Diffie-Hellman,
// so a flood of junk handshakes leaves honest ones through; peers made by answered handshakes are
// capped in all and per source address. Node sockets bound to port 0 never share a port (with address
// reuse the system handed two live sockets the same port now and then, and both ends of a handshake
// between them timed out).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/connect/routed_handshake.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/maintenance/liveness_component.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/peers/peers.hpp"
#include "zere/relay/routed_handler.hpp"
#include "zere/wire/transport.hpp"

#include "zere/connect/hostile_peer.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/support/nodes.hpp"

namespace qel::zere::connect {
namespace {

using namespace std::chrono_literals;
using node::ZereNode;
using node::test::eventually;

class HostilePeers : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto& n : nodes_) (void)rt::block_on(rt_->handle(), node::shutdown(*n));
    }

    // A started node on the test clock: heartbeats every second, failed after 3 s of silence (and three
    // missed checks), evicted after 6 s.
    std::shared_ptr<ZereNode> make(uint8_t seed_byte, const std::function<void(node::ZereNodeConfig&)>& tweak = {}) {
        node::BuildHooks hooks;
        hooks.eviction_timeout = node::Duration::from_secs(6);
        auto n = node::test::make_seeded_node(
            seed_byte, rt_->handle(),
            [&](node::ZereNodeConfig& cfg) {
            cfg.heartbeat_interval = node::Duration::from_secs(1);
            cfg.session_timeout = node::Duration::from_secs(3);
            if (tweak) tweak(cfg);
            },
            clock_, std::move(hooks));
        if (!n) return nullptr;
        node::start_arc(n);
        nodes_.push_back(n);
        return n;
    }

    static bool knows(const ZereNode& on, uint64_t peer) {
        return on.peers()->peers->contains(peer) || on.liveness()->peer_liveness->entries().contains(peer);
    }

    // Moves the clock a second at a time while `on` keeps `peer`, waiting after each step for the
    // heartbeat pass to count the miss. Returns the seconds it took until the peer was gone.
    int seconds_until_evicted(const ZereNode& on, uint64_t peer) {
        auto& entries = on.liveness()->peer_liveness->entries();
        for (int k = 1; k <= 12; ++k) {
            clock_->advance(1s);
            const uint32_t expected = static_cast<uint32_t>(k - 1);
            (void)eventually(
                [&] {
                auto e = entries.get(peer);
                return !e || e->misses >= expected;
                },
                2s);
            if (!knows(on, peer) || eventually([&] { return !knows(on, peer); }, 20ms)) return k;
        }
        return 99;
    }

    std::shared_ptr<rt::Runtime> rt_ = node::test::make_runtime(2);
    std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
    std::vector<std::shared_ptr<ZereNode>> nodes_;
};

TEST_F(HostilePeers, SilentRoutedPeerIsEvictedOnTimeAtBothEnds) {
    constexpr uint64_t kSilent = 0x5151'0000'0000'0001ULL;
    auto a = make(0x21);
    auto b = make(0x22);
    ASSERT_TRUE(a && b);

    // Responder end: a peer that completes a routed handshake and then never sends.
    test::HostilePeer silent;
    auto hello = silent.hello(kSilent, *a);
    silent.send(hello.frame, a->local_addr());
    ASSERT_TRUE(silent.finish(hello));
    ASSERT_TRUE(eventually([&] { return a->peers()->peers->contains(kSilent); }));
    const uint64_t sid = a->peers()->peers->get(kSilent)->session_id();
    ASSERT_TRUE(a->liveness()->peer_liveness->entries().contains(kSilent));

    const int took = seconds_until_evicted(*a, kSilent);
    EXPECT_GE(took, 6) << "evicted before 6 s of silence";
    EXPECT_LE(took, 8) << "not evicted on time";
    // The eviction takes the peer out of its tables under the install lock, one table after another:
    // a reader without that lock may see the peer gone from one and not yet from the next.
    EXPECT_TRUE(eventually([&] { return !a->peers()->session_index->contains(sid); }));
    EXPECT_TRUE(eventually([&] { return !a->peers()->addr_index->contains(silent.socket.addr); }));
    EXPECT_TRUE(eventually([&] { return !a->peers()->peer_addrs->contains(kSilent); }));

    // Initiator end: b reaches a with a routed handshake; a then goes quiet for good.
    auto joined = rt::block_on(rt_->handle(),
                               connect_via_with_retries(*b, a->local_addr(), test::static_key_of(*a), a->node_id()));
    ASSERT_TRUE(joined && *joined) << joined->error().to_string();
    ASSERT_TRUE(b->liveness()->peer_liveness->entries().contains(a->node_id()));
    (void)rt::block_on(rt_->handle(), node::shutdown(*a));
    const int took_b = seconds_until_evicted(*b, a->node_id());
    EXPECT_GE(took_b, 6);
    EXPECT_LE(took_b, 8);
}

TEST_F(HostilePeers, ReplayedMessage1LeavesTheLiveSessionWorking) {
    constexpr uint64_t kPeer = 0x6262'0000'0000'0002ULL;
    auto a = make(0x23);
    ASSERT_TRUE(a);
    const auto& counters = a->receive()->counters;
    auto session_of = [&] { return a->peers()->peers->get(kPeer).value_or(peers::PeerInfo{}).session_id(); };

    test::HostilePeer peer;
    auto first = peer.hello(kPeer, *a);
    peer.send(first.frame, a->local_addr());
    auto keys = peer.finish(first);
    ASSERT_TRUE(keys);
    auto live = Session::create(*keys, 4);
    ASSERT_TRUE(eventually([&] { return session_of() == live->session_id(); }));
    // Not taken for pingwaves until a packet of the session comes from it.
    EXPECT_FALSE(a->peers()->addr_index->contains(peer.socket.addr));
    peer.heartbeat(*live, a->local_addr());
    ASSERT_TRUE(eventually([&] { return a->peers()->addr_index->get(peer.socket.addr) == kPeer; }));

    // The same message 1 again, and a message 1 whose answer never reached its initiator (captured on
    // the way and sent later): neither replaces the session.
    auto relay = relay::routed_handler(*a);
    ASSERT_TRUE(relay);
    peer.send(first.frame, a->local_addr());
    ASSERT_TRUE(eventually([&] { return relay->counters().handshakes_replayed.load() == 1; }));
    auto captured = peer.hello(kPeer, *a);
    peer.send(captured.frame, a->local_addr());
    ASSERT_TRUE(peer.next_answer(kPeer));  // answered, but its initiator never finishes it
    ASSERT_TRUE(eventually([&] { return relay->counters().handshakes_awaiting_proof.load() == 1; }));
    EXPECT_EQ(session_of(), live->session_id());
    const uint64_t heard = counters.heartbeats_accepted.load();
    peer.heartbeat(*live, a->local_addr());
    ASSERT_TRUE(eventually([&] { return counters.heartbeats_accepted.load() == heard + 1; }));
    EXPECT_EQ(session_of(), live->session_id());

    // A genuine new handshake: the old session stays until the initiator's first packet under the new
    // keys, which installs the new one (and drops the unproven one still waiting).
    auto fresh = peer.hello(kPeer, *a);
    peer.send(fresh.frame, a->local_addr());
    auto fresh_keys = peer.finish(fresh);
    ASSERT_TRUE(fresh_keys);
    auto next = Session::create(*fresh_keys, 4);
    EXPECT_EQ(session_of(), live->session_id());
    EXPECT_EQ(a->peers()->pending_sessions->size(), 2u);
    peer.heartbeat(*next, a->local_addr());
    ASSERT_TRUE(eventually([&] { return session_of() == next->session_id(); }));
    // Counted just after the install, so a reader may see the new session first.
    ASSERT_TRUE(eventually([&] { return counters.sessions_proven.load() == 1u; }));
    EXPECT_EQ(a->peers()->pending_sessions->size(), 0u);
    EXPECT_FALSE(a->peers()->session_index->contains(live->session_id()));
}

TEST(HandshakeLimiter, RationsPerSourceAndInAll) {
    HandshakeLimits limits;
    limits.per_source_burst = 3;
    limits.per_source_per_sec = 2;
    limits.total_burst = 5;
    limits.total_per_sec = 4;
    limits.max_sources = 2;
    HandshakeLimiter limiter(limits);
    using V = HandshakeLimiter::Verdict;
    const SocketAddr a = SocketAddr::loopback_v4(1), b = SocketAddr::loopback_v4(2), c = SocketAddr::loopback_v4(3);
    constexpr uint64_t kSec = 1'000'000'000ULL;
    uint64_t t = 10 * kSec;
    struct Step {
        SocketAddr from;
        uint64_t advance_ns;
        V expected;
    };
    const Step steps[] = {
        {a, 0, V::Admitted},        {a, 0, V::Admitted},
        {a, 0, V::Admitted},        {a, 0, V::SourceLimited},  // a's burst is spent
        {b, 0, V::Admitted},        {b, 0, V::Admitted},       // b has its own, the total is now spent
        {b, 0, V::TotalLimited},    {c, 0, V::TotalLimited},   // a third source: table full, shares the total
        {a, kSec / 2, V::Admitted},                            // half a second: one token for a, two in all
        {a, 0, V::SourceLimited},   {c, 0, V::Admitted},
        {c, 0, V::TotalLimited},    {a, 3600 * kSec, V::Admitted},  // refills stop at the burst
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        t += steps[i].advance_ns;
        EXPECT_EQ(limiter.admit(steps[i].from, t), steps[i].expected) << "step " << i;
    }
    EXPECT_LE(limiter.tracked(), 2u);
}

TEST_F(HostilePeers, JunkHandshakeFloodIsRationedAndHonestHandshakesGoThrough) {
    auto a = make(0x24);
    ASSERT_TRUE(a);
    auto relay = relay::routed_handler(*a);
    ASSERT_TRUE(relay);
    const auto& c = relay->counters();

    // Junk message 1s: a valid route header and handshake packet around random bytes, which cost the
    // node a Diffie-Hellman each if it read them.
    test::HostilePeer junk;
    std::vector<Bytes> frames;
    for (uint32_t i = 0; i < 64; ++i) {
        std::vector<uint8_t> body(56);
        for (size_t j = 0; j < body.size(); ++j) body[j] = static_cast<uint8_t>(size_t{i} * 131 + j * 7 + 1);
        frames.push_back(
            relay::routed_frame(relay::RouteHeader::fresh(0x7700 + i, a->node_id()), handshake_datagram(body).span()));
    }
    // About 12,000 a second, as a hostile sender manages on one core.
    constexpr uint64_t kFlood = 6000;
    std::thread flood([&] {
        for (uint64_t i = 0; i < kFlood; ++i) {
            junk.send(frames[i % frames.size()], a->local_addr());
            if (i % 12 == 11) std::this_thread::sleep_for(1ms);  // pacing of the flood
        }
    });

    // An honest peer's handshake, from its own address, while the flood runs (retried as a connect
    // would: a datagram can be lost when the flood fills the node's socket buffer).
    test::HostilePeer honest;
    std::optional<crypto::SessionKeys> keys;
    for (int attempt = 0; attempt < 3 && !keys; ++attempt) {
        auto hello = honest.hello(0x4242'0000'0000'0042ULL, *a);
        honest.send(hello.frame, a->local_addr());
        keys = honest.finish(hello, 1s);
    }
    flood.join();
    ASSERT_TRUE(keys) << "an honest routed handshake failed during the flood";

    // Every junk frame the node received was dealt with; the test clock stood still, so the junk
    // source got no more work than its burst: everything beyond it was refused before any
    // Diffie-Hellman.
    const auto& received = a->receive()->counters.routed;
    auto handled = [&] {
        return c.handshakes_refused.load() + c.handshakes_rate_limited.load() + c.handshakes_answered.load();
    };
    ASSERT_TRUE(eventually([&] { return handled() == received.load(); }));
    const uint64_t burst = HandshakeLimits{}.per_source_burst;
    EXPECT_GT(received.load(), 2 * burst);
    EXPECT_LE(c.handshakes_refused.load(), burst);
    EXPECT_GE(c.handshakes_rate_limited.load(), received.load() - burst - c.handshakes_answered.load());
    EXPECT_EQ(c.handshakes_answered.load(), 1u);
}

TEST_F(HostilePeers, AnsweredSessionsAreCappedInAllAndPerSource) {
    auto a = make(0x25, [](node::ZereNodeConfig& cfg) {
        cfg.max_answered_sessions = 5;
        cfg.max_answered_sessions_per_source = 3;
    });
    ASSERT_TRUE(a);
    auto relay = relay::routed_handler(*a);
    ASSERT_TRUE(relay);
    // A key holder making peers under fresh identities from two addresses, then from a third.
    test::HostilePeer first, second, third;
    uint64_t next_id = 0x9000'0000'0000'0100ULL;
    auto handshake = [&](test::HostilePeer& from) {
        auto hello = from.hello(next_id++, *a);
        from.send(hello.frame, a->local_addr());
        return from.finish(hello, 300ms).has_value();
    };
    int made = 0;
    for (int i = 0; i < 5; ++i) made += handshake(first);
    EXPECT_EQ(made, 3);  // per source
    for (int i = 0; i < 5; ++i) made += handshake(second);
    EXPECT_EQ(made, 5);  // in all
    EXPECT_FALSE(handshake(third));
    EXPECT_EQ(a->peers()->peers->size(), 5u);
    EXPECT_EQ(relay->counters().handshakes_over_cap.load(), 6u);
    EXPECT_EQ(a->peers()->answered_per_source->get(first.socket.addr), 3u);
}

TEST(NodeSockets, NeverShareAPort) {
    auto runtime = node::test::make_runtime(1);
    TransportSettings settings;
    settings.bind_addr = SocketAddr::loopback_v4(0);
    for (int round = 0; round < 3; ++round) {
        std::vector<std::shared_ptr<Transport>> open;
        std::set<uint16_t> ports;
        for (int i = 0; i < 400; ++i) {
            auto t = Transport::bind(runtime->handle(), settings);
            ASSERT_TRUE(t) << t.error().to_string();
            ports.insert((*t)->local_addr().port());
            open.push_back(std::move(*t));
        }
        EXPECT_EQ(ports.size(), open.size()) << "round " << round;
    }
}

}  // namespace
}  // namespace qel::zere::connect
