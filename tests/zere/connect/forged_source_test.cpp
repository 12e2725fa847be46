// A holder of a session's keys that forges the source address of one of its packets gets nothing sent
// to the address it names: a raw socket on 127.0.0.1 plays the forger, a plain socket the third party,
// and every datagram the third party receives through the session time-out, the eviction and the
// re-dials after it is counted. A peer that really moved (its packets keep coming from its new address)
// is followed within two heartbeat intervals, and the node's heartbeats go there.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/connect/redial.hpp"
#include "zere/connect/routed_handshake.hpp"
#include "zere/maintenance/liveness_component.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/node/proximity_graph.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/peers/peers.hpp"
#include "zere/wire/heartbeat.hpp"
#include "zere/wire/outbound.hpp"
#include "zere/wire/protocol.hpp"

#include "support/wait.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/support/loopback_socket.hpp"
#include "zere/support/nodes.hpp"

namespace qel::zere::connect {
namespace {

using namespace std::chrono_literals;
using node::ZereNode;
using node::test::eventually;

// One UDP datagram from `from` to `to` (both IPv4) through a raw socket: its source is whatever the
// caller names. False when the raw socket cannot be had (it needs the right to open one).
bool send_forged(const Bytes& payload, const SocketAddr& from, const SocketAddr& to) {
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0) return false;
    std::vector<uint8_t> packet(sizeof(iphdr) + sizeof(udphdr) + payload.size());
    iphdr ip{};
    ip.version = 4;
    ip.ihl = 5;
    ip.ttl = 64;
    ip.protocol = IPPROTO_UDP;
    ip.tot_len = htons(static_cast<uint16_t>(packet.size()));
    const auto src = from.ip4();
    const auto dst = to.ip4();
    std::memcpy(&ip.saddr, src.data(), 4);
    std::memcpy(&ip.daddr, dst.data(), 4);
    udphdr udp{};
    udp.source = htons(from.port());
    udp.dest = htons(to.port());
    udp.len = htons(static_cast<uint16_t>(sizeof(udphdr) + payload.size()));
    std::memcpy(packet.data(), &ip, sizeof ip);
    std::memcpy(packet.data() + sizeof ip, &udp, sizeof udp);
    std::memcpy(packet.data() + sizeof ip + sizeof udp, payload.data(), payload.size());
    const ssize_t sent = ::sendto(fd, packet.data(), packet.size(), 0, to.sockaddr_ptr(), to.sockaddr_len());
    ::close(fd);
    return sent == static_cast<ssize_t>(packet.size());
}

class ForgedSource : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto& n : nodes_) (void)rt::block_on(rt_->handle(), node::shutdown(*n));
    }

    // A started node on the test clock: heartbeats every second, failed after 3 s of silence, evicted
    // after 6 s.
    std::shared_ptr<ZereNode> make(uint8_t seed_byte) {
        node::BuildHooks hooks;
        hooks.eviction_timeout = node::Duration::from_secs(6);
        auto n = node::test::make_seeded_node(
            seed_byte, rt_->handle(),
            [](node::ZereNodeConfig& cfg) {
            cfg.heartbeat_interval = node::Duration::from_secs(1);
            cfg.session_timeout = node::Duration::from_secs(3);
            },
            clock_, std::move(hooks));
        if (!n) return nullptr;
        node::start_arc(n);
        nodes_.push_back(n);
        return n;
    }

    // `victim` dials `peer`, then `peer` stops: the returned session is `peer`'s end of the pair's
    // session, which the test goes on sending on as the key holder would.
    std::shared_ptr<Session> dialled_then_stopped(const ZereNode& victim, const std::shared_ptr<ZereNode>& peer) {
        auto joined = rt::block_on(
            rt_->handle(),
            connect_via_with_retries(victim, peer->local_addr(), node::test::static_key_of(*peer), peer->node_id()));
        if (!joined || !*joined) return nullptr;
        if (!eventually([&] { return peer->peers()->peers->contains(victim.node_id()); })) return nullptr;
        auto session = peer->peers()->peers->get(victim.node_id())->session;
        (void)rt::block_on(rt_->handle(), node::shutdown(*peer));
        return session;
    }

    SocketAddr path_of(const ZereNode& on, uint64_t peer) const {
        return on.peers()->peers->with(peer, [](const peers::PeerInfo& p) { return peers::path_addr(p.path); }).value();
    }

    std::shared_ptr<rt::Runtime> rt_ = node::test::make_runtime(2);
    std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
    std::vector<std::shared_ptr<ZereNode>> nodes_;
};

TEST_F(ForgedSource, OneForgedDatagramSendsTheThirdPartyNothing) {
    auto victim = make(0x41);
    auto forger = make(0x42);
    ASSERT_TRUE(victim && forger);
    const uint64_t forger_id = forger->node_id();
    const SocketAddr forger_addr = forger->local_addr();
    auto session = dialled_then_stopped(*victim, forger);
    ASSERT_TRUE(session);

    test::LoopbackSocket third(SOCK_NONBLOCK);
    auto& counters = victim->receive()->counters;
    const uint64_t accepted = counters.heartbeats_accepted.load();
    ASSERT_TRUE(
        send_forged(relay::outbound(*session, build_heartbeat(session->pool())), third.addr, victim->local_addr()))
        << "a raw socket is needed to forge a source address";
    // The forged heartbeat authenticated under the session (else the case proves nothing).
    ASSERT_TRUE(eventually([&] { return counters.heartbeats_accepted.load() > accepted; }));
    EXPECT_EQ(counters.moves_pending.load(), 1u);
    EXPECT_EQ(path_of(*victim, forger_id), forger_addr);

    // Through the time-out (3 s) and the eviction (6 s), a second at a time, each heartbeat pass let
    // run (the forger's missed checks counted) before the next.
    size_t received = 0;
    auto& entries = victim->liveness()->peer_liveness->entries();
    for (uint32_t k = 1; k <= 10 && victim->peers()->peers->contains(forger_id); ++k) {
        clock_->advance(1s);
        (void)eventually(
            [&] {
            auto e = entries.get(forger_id);
            return !e || e->misses >= k - 1;
            },
            2s);
        received += third.drain();
    }
    EXPECT_TRUE(eventually([&] { return !victim->peers()->peers->contains(forger_id); }, 2s))
        << "the silent forger was not evicted";
    // Then the re-dials of the evicted forger, at the address its handshake completed at.
    auto& redials = victim->liveness()->redials->counters;
    EXPECT_TRUE(qel::test::eventually_advancing(
        *clock_,
        [&] {
        received += third.drain();
        return redials.attempts.load() >= 3;
        },
        30s, qel::test::kAdvancingWallBound, 100ms));
    EXPECT_TRUE(qel::test::nothing_within(200ms, [&] {
        received += third.drain();
        return received > 0;
    }));
    EXPECT_EQ(received, 0u) << "the named third party was sent " << received << " datagrams";
}

// A forger that sends two datagrams from the third party's address moves the path there: the third
// party is then sent what a direct peer is sent (heartbeats, pingwaves) until the session times out
// (the path goes back to where the handshake completed at the failure), and nothing after, no
// handshake of the re-dials either.
TEST_F(ForgedSource, TwoForgedDatagramsCostTheThirdPartyAHandfulAndNoHandshake) {
    auto victim = make(0x45);
    auto forger = make(0x46);
    ASSERT_TRUE(victim && forger);
    const uint64_t forger_id = forger->node_id();
    const SocketAddr forger_addr = forger->local_addr();
    auto session = dialled_then_stopped(*victim, forger);
    ASSERT_TRUE(session);

    test::LoopbackSocket third(SOCK_NONBLOCK);
    size_t received = 0;
    size_t other = 0;
    auto take = [&] {
        uint8_t buf[9000];
        for (ssize_t n; (n = ::recv(third.fd, buf, sizeof buf, 0)) >= 0;) {
            ++received;
            // What a direct peer is sent each pass: a heartbeat and the node's own pingwave.
            const auto len = static_cast<size_t>(n);
            if (len != kHeartbeatLen && len != proximity::kPingwaveSize) ++other;
        }
    };
    auto& counters = victim->receive()->counters;
    for (int k = 0; k < 2; ++k)
        ASSERT_TRUE(
            send_forged(relay::outbound(*session, build_heartbeat(session->pool())), third.addr, victim->local_addr()))
            << "a raw socket is needed to forge a source address";
    ASSERT_TRUE(eventually([&] { return counters.peers_moved.load() == 1; }));
    EXPECT_EQ(path_of(*victim, forger_id), third.addr);

    auto& entries = victim->liveness()->peer_liveness->entries();
    for (uint32_t k = 1; k <= 10 && victim->peers()->peers->contains(forger_id); ++k) {
        clock_->advance(1s);
        (void)eventually(
            [&] {
            auto e = entries.get(forger_id);
            return !e || e->misses >= k - 1;
            },
            2s);
        take();
        // Failed: its path is back at the address its handshake completed at.
        if (victim->peers()->peer_lives->is_failed(forger_id) && victim->peers()->peers->contains(forger_id)) {
            EXPECT_EQ(path_of(*victim, forger_id), forger_addr);
        }
    }
    EXPECT_TRUE(eventually([&] { return !victim->peers()->peers->contains(forger_id); }, 2s))
        << "the silent forger was not evicted";
    auto& redials = victim->liveness()->redials->counters;
    EXPECT_TRUE(qel::test::eventually_advancing(
        *clock_,
        [&] {
        take();
        return redials.attempts.load() >= 3;
        },
        30s, qel::test::kAdvancingWallBound, 100ms));
    EXPECT_TRUE(qel::test::nothing_within(200ms, [&] {
        const size_t before = received;
        take();
        return received > before;
    }));
    EXPECT_GT(received, 0u) << "the path never went to the third party (the case proves nothing)";
    EXPECT_LE(received, 10u) << "the named third party was sent " << received << " datagrams";
    EXPECT_EQ(other, 0u) << "the third party was sent a handshake, or more than a peer's heartbeats";
}

TEST_F(ForgedSource, APeerThatMovedIsFollowedWithinTwoHeartbeatIntervals) {
    auto victim = make(0x43);
    auto peer = make(0x44);
    ASSERT_TRUE(victim && peer);
    const uint64_t peer_id = peer->node_id();
    auto session = dialled_then_stopped(*victim, peer);
    ASSERT_TRUE(session);

    // The peer's packets now come from another address (a NAT that rebound), one heartbeat an interval.
    test::LoopbackSocket moved(SOCK_NONBLOCK);
    auto heartbeat_from_moved = [&] {
        const Bytes hb = relay::outbound(*session, build_heartbeat(session->pool()));
        (void)::sendto(moved.fd, hb.data(), hb.size(), 0, victim->local_addr().sockaddr_ptr(),
                       victim->local_addr().sockaddr_len());
    };
    auto& counters = victim->receive()->counters;
    heartbeat_from_moved();
    ASSERT_TRUE(eventually([&] { return counters.moves_pending.load() == 1; }));
    clock_->advance(1s);
    heartbeat_from_moved();
    ASSERT_TRUE(eventually([&] { return counters.peers_moved.load() == 1; }));
    EXPECT_EQ(path_of(*victim, peer_id), moved.addr);
    // The node's heartbeats (and its answers) go where the peer is now.
    (void)moved.drain();
    clock_->advance(1s);
    EXPECT_TRUE(eventually([&] { return moved.drain() > 0; }));
}

}  // namespace
}  // namespace qel::zere::connect
