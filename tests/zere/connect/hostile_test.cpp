// A node against peers that misbehave, played over real sockets on 127.0.0.1 by a harness that speaks
// the wire format with valid keys: peers of routed handshakes that fall silent are failed and evicted
// on the node clock at both ends of the handshake, with nothing of them left behind; a message 1
// replayed (or never finished) does not replace the session a peer uses, and a new session replaces
// it only once its initiator has proven it; the address of a message 1 is taken for pingwaves only
// after that proof, and even then only when the old session answers nothing (a claim of a live peer's
// id by another holder of the mesh key is dropped); claims never proven do not block the peer's own
// re-handshake. Message 1s are rationed per source address and in all before any Diffie-Hellman,
// so a flood of junk handshakes leaves honest ones through; peers made by answered handshakes are
// capped per source address, and at the cap in all a newcomer displaces the oldest peer of the
// busiest source. Node sockets bound to port 0 never share a port (with address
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
#include "zere/connect/session_moved.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/maintenance/liveness_component.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/peers/peers.hpp"
#include "zere/relay/routed_handler.hpp"
#include "zere/wire/transport.hpp"

#include "support/wait.hpp"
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

    // A routed handshake of `from` under `id` with `to`, finished: the session of its keys (none when
    // unanswered).
    static std::shared_ptr<Session> handshake_as(const test::HostilePeer& from, uint64_t id, const ZereNode& to) {
        auto hello = from.hello(id, to);
        from.send(hello.frame, to.local_addr());
        auto keys = from.finish(hello);
        return keys ? Session::create(*keys, 4) : nullptr;
    }

    // `from` dials `to` with a routed handshake, retried as a connect is.
    ::testing::AssertionResult dial(const ZereNode& from, const ZereNode& to) {
        auto joined = rt::block_on(
            rt_->handle(), connect_via_with_retries(from, to.local_addr(), test::static_key_of(to), to.node_id()));
        if (!joined) return ::testing::AssertionFailure() << "the dial did not end";
        if (!*joined) return ::testing::AssertionFailure() << joined->error().to_string();
        return ::testing::AssertionSuccess();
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
    // The old session is probed first: nothing answers on it (this peer moved to the new keys), so
    // the new one takes its place after the probe's bound.
    ASSERT_TRUE(qel::test::eventually_advancing(
        *clock_, [&] { return session_of() == next->session_id(); }, 3s));
    // Counted just after the install, so a reader may see the new session first.
    ASSERT_TRUE(eventually([&] { return counters.sessions_proven.load() == 1u; }));
    EXPECT_EQ(a->peers()->pending_sessions->size(), 0u);
    EXPECT_FALSE(a->peers()->session_index->contains(live->session_id()));
}

// A holder of the mesh key that claims a live peer's id and proves the claimed session leaves the
// peer's session in place: the live peer answers the probe of its session, the claim is dropped, and
// both ends keep hearing each other on the session they had.
TEST_F(HostilePeers, ClaimOfALivePeersIdLeavesItsSessionWorking) {
    auto a = make(0x26);
    auto b = make(0x27);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(dial(*b, *a));
    auto session_at = [](const ZereNode& on, uint64_t peer) {
        return on.peers()->peers->get(peer).value_or(peers::PeerInfo{}).session;
    };
    ASSERT_TRUE(eventually([&] { return session_at(*a, b->node_id()) != nullptr; }));
    const auto live_at_a = session_at(*a, b->node_id());
    const auto live_at_b = session_at(*b, a->node_id());
    ASSERT_TRUE(live_at_b);

    test::HostilePeer claimant;
    auto claimed = handshake_as(claimant, b->node_id(), *a);
    ASSERT_TRUE(claimed);
    claimant.heartbeat(*claimed, a->local_addr());
    ASSERT_TRUE(eventually([&] { return a->receive()->counters.sessions_proven.load() == 1; }));

    // Both ends go on hearing each other on their own session, for longer than the session time-out.
    const uint64_t heard_at_a = live_at_a->packets_accepted();
    const uint64_t heard_at_b = live_at_b->packets_accepted();
    ASSERT_TRUE(qel::test::eventually_advancing(
        *clock_,
        [&] {
        return live_at_a->packets_accepted() >= heard_at_a + 4 && live_at_b->packets_accepted() >= heard_at_b + 4;
        },
        8s));
    // The claim is refused once the live session was heard in every window of the probe.
    EXPECT_TRUE(qel::test::eventually_advancing(
        *clock_, [&] { return a->peers()->pending_sessions->claims_refused() == 1u; }, 8s));
    EXPECT_EQ(session_at(*a, b->node_id()), live_at_a) << "the claim replaced the live peer's session";
    EXPECT_EQ(session_at(*b, a->node_id()), live_at_b);
    EXPECT_FALSE(a->peers()->peer_lives->failure_of(b->node_id()));
    EXPECT_FALSE(b->peers()->peer_lives->failure_of(a->node_id()));
}

// A session-moved notice (the word of a peer, on its session, that a new session of its own replaces
// it) installs the new session at once, without the proof or the probe; one from another peer, one
// naming no session held aside for its sender, or a malformed one, moves nothing.
TEST_F(HostilePeers, ASessionMovedNoticeMovesOnlyItsSendersOwnSession) {
    constexpr uint64_t kPeer = 0x6262'0000'0000'0005ULL;
    constexpr uint64_t kOther = 0x6262'0000'0000'0006ULL;
    auto a = make(0x28);
    ASSERT_TRUE(a);
    const auto& counters = a->receive()->counters;
    auto session_of = [&](uint64_t peer) {
        return a->peers()->peers->get(peer).value_or(peers::PeerInfo{}).session_id();
    };
    auto notice = [&](const test::HostilePeer& from, Session& on, std::span<const uint8_t> event) {
        std::vector<Bytes> events{Bytes::copy_from(event)};
        PooledBuilder builder = on.pool().acquire();
        auto built = builder->build_subprotocol(kSessionMovedSubprotocol, 0, events, 0, kSessionMovedSubprotocol);
        ASSERT_TRUE(built);
        from.send(*built, a->local_addr());
    };

    test::HostilePeer peer, other;
    auto live = handshake_as(peer, kPeer, *a);
    auto others = handshake_as(other, kOther, *a);
    ASSERT_TRUE(live && others);
    ASSERT_TRUE(eventually([&] { return session_of(kPeer) == live->session_id(); }));
    ASSERT_TRUE(eventually([&] { return session_of(kOther) == others->session_id(); }));
    peer.heartbeat(*live, a->local_addr());  // a session that carried a packet is not replaced unproven
    other.heartbeat(*others, a->local_addr());
    ASSERT_TRUE(eventually([&] { return counters.heartbeats_accepted.load() >= 2u; }));
    auto fresh = handshake_as(peer, kPeer, *a);  // held aside for its proof
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(eventually([&] { return a->peers()->pending_sessions->size() == 1u; }));

    const Bytes names_fresh = encode_session_moved(fresh->session_id());
    const std::array<uint8_t, 7> short_event{};
    struct Case {
        const char* what;
        const test::HostilePeer& from;
        Session& on;
        std::span<const uint8_t> event;
    };
    const Case ignored[] = {
        {"another peer's notice", other, *others, names_fresh.span()},
        {"a notice of 7 bytes", peer, *live, short_event},
    };
    uint64_t n = 0;
    for (const Case& c : ignored) {
        notice(c.from, c.on, c.event);
        ASSERT_TRUE(eventually([&] { return counters.vouches_ignored.load() == n + 1; })) << c.what;
        ++n;
        EXPECT_EQ(session_of(kPeer), live->session_id()) << c.what;
    }
    // The sender's own word, on the session it leaves: no clock moved, nothing sent on the new keys.
    notice(peer, *live, names_fresh.span());
    ASSERT_TRUE(eventually([&] { return session_of(kPeer) == fresh->session_id(); }));
    EXPECT_EQ(counters.sessions_vouched.load(), 1u);
    EXPECT_EQ(a->peers()->pending_sessions->size(), 0u);
    EXPECT_EQ(session_of(kOther), others->session_id());
}

// A claim of a dead peer's id leaves the peer failed: the claimed session is installed (the peer
// may have restarted) but only claims the id, and its traffic clears nothing. The peer itself, back
// under its identity, proves it with what its entity signs after it fell silent, and is taken back.
TEST_F(HostilePeers, ClaimOfADeadPeersIdLeavesItFailed) {
    auto a = make(0x29);
    auto b = make(0x2a);
    ASSERT_TRUE(a && b);
    const uint64_t b_id = b->node_id();
    ASSERT_TRUE(dial(*b, *a));
    ASSERT_TRUE(eventually([&] { return a->peers()->peers->contains(b_id); }));
    const auto& board = *a->peers()->peer_lives;
    {
        // Somebody on a waits on b while b dies: the probe fails it.
        auto waiting = peers::PeerLives::interest(a->peers()->peer_lives, b_id);
        (void)rt::block_on(rt_->handle(), node::shutdown(*b));
        ASSERT_TRUE(qel::test::eventually_advancing(
            *clock_, [&] { return board.failure_of(b_id).has_value(); }, 3s));
    }

    test::HostilePeer claimant;
    auto claimed = handshake_as(claimant, b_id, *a);
    ASSERT_TRUE(claimed);
    const auto& counters = a->receive()->counters;
    const uint64_t accepted = counters.heartbeats_accepted.load();
    // Heartbeats under the claim, across the maintenance passes of a few heartbeat intervals.
    ASSERT_TRUE(qel::test::eventually_advancing(
        *clock_,
        [&] {
        claimant.heartbeat(*claimed, a->local_addr());
        return counters.heartbeats_accepted.load() >= accepted + 4;
        },
        2500ms));
    EXPECT_EQ(a->peers()->peers->get(b_id).value_or(peers::PeerInfo{}).session_id(), claimed->session_id());
    EXPECT_TRUE(board.failure_of(b_id).has_value()) << "a claim cleared a dead peer's failure";

    // b back under its identity (the same seed): its first announcement is signed after its silence.
    auto back = make(0x2a);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->node_id(), b_id);
    ASSERT_TRUE(dial(*back, *a));
    EXPECT_TRUE(qel::test::eventually_advancing(
        *clock_, [&] { return !board.failure_of(b_id).has_value(); }, 3s))
        << "the peer itself, back, was not taken back";
}

// Claims of a peer's id that are never proven do not lock the peer's own re-handshake out: each new
// one takes the oldest one's place, and the peer's own, finished, installs its session.
TEST_F(HostilePeers, UnprovenClaimsNeverBlockThePeersOwnReHandshake) {
    constexpr uint64_t kPeer = 0x6363'0000'0000'0003ULL;
    auto a = make(0x28);
    ASSERT_TRUE(a);
    auto session_of = [&] { return a->peers()->peers->get(kPeer).value_or(peers::PeerInfo{}).session_id(); };
    test::HostilePeer peer;
    auto live = handshake_as(peer, kPeer, *a);
    ASSERT_TRUE(live);
    ASSERT_TRUE(eventually([&] { return session_of() == live->session_id(); }));

    test::HostilePeer claimant;
    const auto& pending = *a->peers()->pending_sessions;
    for (size_t i = 0; i < 2 * peers::PendingSessions::kMaxPerPeer; ++i) {
        auto claim = claimant.hello(kPeer, *a);
        claimant.send(claim.frame, a->local_addr());
        ASSERT_TRUE(claimant.next_answer(kPeer)) << "claim " << i;
    }
    EXPECT_EQ(pending.size(), peers::PendingSessions::kMaxPerPeer);

    auto next = handshake_as(peer, kPeer, *a);
    ASSERT_TRUE(next) << "the peer's own re-handshake was not answered";
    peer.heartbeat(*next, a->local_addr());
    ASSERT_TRUE(qel::test::eventually_advancing(
        *clock_, [&] { return session_of() == next->session_id(); }, 3s));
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

TEST_F(HostilePeers, AnsweredSessionsAreCappedPerSourceAndMakeRoomForNewcomers) {
    auto a = make(0x25, [](node::ZereNodeConfig& cfg) {
        cfg.max_answered_sessions = 5;
        cfg.max_answered_sessions_per_source = 3;
    });
    ASSERT_TRUE(a);
    auto relay = relay::routed_handler(*a);
    ASSERT_TRUE(relay);
    // A key holder making peers under fresh identities from two addresses, then a newcomer from a
    // third. The clock moves a little between handshakes, so their peers are heard first in order.
    test::HostilePeer first, second, third;
    constexpr uint64_t kFirstId = 0x9000'0000'0000'0100ULL;
    uint64_t next_id = kFirstId;
    auto handshake = [&](test::HostilePeer& from) {
        clock_->advance(10ms);
        auto hello = from.hello(next_id++, *a);
        from.send(hello.frame, a->local_addr());
        return from.finish(hello, 300ms).has_value();
    };
    const auto& peers = *a->peers()->peers;
    int made = 0;
    for (int i = 0; i < 5; ++i) made += handshake(first);
    EXPECT_EQ(made, 3);  // per source
    // At the cap in all a new peer is not locked out: the oldest peer of the source that made the
    // most goes (the first's), and the table stays at its cap.
    for (int i = 0; i < 5; ++i) made += handshake(second);
    EXPECT_EQ(made, 6);
    EXPECT_EQ(relay->counters().handshakes_over_cap.load(), 4u);
    EXPECT_FALSE(peers.contains(kFirstId));
    EXPECT_EQ(peers.size(), 5u);
    EXPECT_EQ(a->peers()->answered_per_source->get(first.socket.addr), 2u);
    EXPECT_EQ(a->peers()->answered_per_source->get(second.socket.addr), 3u);
    // Now the second source holds the most: its oldest makes room for the newcomer.
    const uint64_t newcomer = next_id;
    EXPECT_TRUE(handshake(third));
    EXPECT_TRUE(peers.contains(newcomer));
    EXPECT_FALSE(peers.contains(kFirstId + 5));
    EXPECT_TRUE(peers.contains(kFirstId + 1));
    EXPECT_EQ(peers.size(), 5u);
    EXPECT_EQ(a->peers()->answered_per_source->get(second.socket.addr), 2u);
    EXPECT_EQ(a->peers()->answered_per_source->get(third.socket.addr), 1u);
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
