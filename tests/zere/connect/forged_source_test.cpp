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
#include <functional>
#include <memory>
#include <optional>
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

    // A victim and a peer it dialled that then stopped, the peer's end of their session kept to send on.
    struct Pair {
        std::shared_ptr<ZereNode> victim;
        uint64_t peer_id = 0;
        SocketAddr peer_addr;
        std::shared_ptr<Session> session;
    };
    std::optional<Pair> pair_of(uint8_t victim_seed, uint8_t peer_seed) {
        auto victim = make(victim_seed);
        auto peer = make(peer_seed);
        if (!victim || !peer) return std::nullopt;
        Pair out{victim, peer->node_id(), peer->local_addr(), nullptr};
        out.session = dialled_then_stopped(*victim, peer);
        if (!out.session) return std::nullopt;
        return out;
    }

    // One heartbeat sealed under the pair's session, sent to the victim as if from `from`.
    static bool forge_heartbeat(const Pair& p, const SocketAddr& from) {
        return send_forged(relay::outbound(*p.session, build_heartbeat(p.session->pool())), from,
                           p.victim->local_addr());
    }

    // The clock moved a second at a time through the silent peer's time-out (3 s) and eviction (6 s),
    // each heartbeat pass let run (the peer's missed checks counted) before the next, then on through
    // three re-dials of the evicted peer and a quiet 200 ms. `take` reads what the third party was sent
    // (the count of new datagrams) after every step and on every look; `each_second` checks after a step.
    void through_eviction_and_redials(const Pair& p, const std::function<size_t()>& take,
                                      const std::function<void()>& each_second = {}) {
        auto& entries = p.victim->liveness()->peer_liveness->entries();
        for (uint32_t k = 1; k <= 10 && p.victim->peers()->peers->contains(p.peer_id); ++k) {
            clock_->advance(1s);
            (void)eventually(
                [&] {
                auto e = entries.get(p.peer_id);
                return !e || e->misses >= k - 1;
                },
                2s);
            (void)take();
            if (each_second) each_second();
        }
        EXPECT_TRUE(eventually([&] { return !p.victim->peers()->peers->contains(p.peer_id); }, 2s))
            << "the silent forger was not evicted";
        // Then the re-dials of the evicted peer, at the address its handshake completed at.
        auto& redials = p.victim->liveness()->redials->counters;
        EXPECT_TRUE(qel::test::eventually_advancing(
            *clock_,
            [&] {
            (void)take();
            return redials.attempts.load() >= 3;
            },
            30s, qel::test::kAdvancingWallBound, 100ms));
        EXPECT_TRUE(qel::test::nothing_within(200ms, [&] { return take() > 0; }));
    }

    SocketAddr path_of(const ZereNode& on, uint64_t peer) const {
        return on.peers()->peers->with(peer, [](const peers::PeerInfo& p) { return peers::path_addr(p.path); }).value();
    }

    std::shared_ptr<rt::Runtime> rt_ = node::test::make_runtime(2);
    std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
    std::vector<std::shared_ptr<ZereNode>> nodes_;
};

TEST_F(ForgedSource, OneForgedDatagramSendsTheThirdPartyNothing) {
    auto p = pair_of(0x41, 0x42);
    ASSERT_TRUE(p);

    test::LoopbackSocket third(SOCK_NONBLOCK);
    auto& counters = p->victim->receive()->counters;
    const uint64_t accepted = counters.heartbeats_accepted.load();
    ASSERT_TRUE(forge_heartbeat(*p, third.addr)) << "a raw socket is needed to forge a source address";
    // The forged heartbeat authenticated under the session (else the case proves nothing).
    ASSERT_TRUE(eventually([&] { return counters.heartbeats_accepted.load() > accepted; }));
    EXPECT_EQ(counters.moves_pending.load(), 1u);
    EXPECT_EQ(path_of(*p->victim, p->peer_id), p->peer_addr);

    size_t received = 0;
    through_eviction_and_redials(*p, [&] {
        const size_t n = third.drain();
        received += n;
        return n;
    });
    EXPECT_EQ(received, 0u) << "the named third party was sent " << received << " datagrams";
}

// A forger that sends two datagrams from the third party's address moves the path there: the third
// party is then sent what a direct peer is sent (heartbeats, pingwaves) until the session times out
// (the path goes back to where the handshake completed at the failure), and nothing after, no
// handshake of the re-dials either.
TEST_F(ForgedSource, TwoForgedDatagramsCostTheThirdPartyAHandfulAndNoHandshake) {
    auto p = pair_of(0x45, 0x46);
    ASSERT_TRUE(p);

    test::LoopbackSocket third(SOCK_NONBLOCK);
    size_t received = 0;
    size_t other = 0;
    auto take = [&] {
        size_t n = 0;
        uint8_t buf[9000];
        for (ssize_t len; (len = ::recv(third.fd, buf, sizeof buf, 0)) >= 0; ++n) {
            // What a direct peer is sent each pass: a heartbeat and the node's own pingwave.
            const auto size = static_cast<size_t>(len);
            if (size != kHeartbeatLen && size != proximity::kPingwaveSize) ++other;
        }
        received += n;
        return n;
    };
    auto& counters = p->victim->receive()->counters;
    for (int k = 0; k < 2; ++k)
        ASSERT_TRUE(forge_heartbeat(*p, third.addr)) << "a raw socket is needed to forge a source address";
    ASSERT_TRUE(eventually([&] { return counters.peers_moved.load() == 1; }));
    EXPECT_EQ(path_of(*p->victim, p->peer_id), third.addr);

    through_eviction_and_redials(*p, take, [&] {
        // Failed: its path is back at the address its handshake completed at.
        const auto& peers = *p->victim->peers();
        if (peers.peer_lives->is_failed(p->peer_id) && peers.peers->contains(p->peer_id)) {
            EXPECT_EQ(path_of(*p->victim, p->peer_id), p->peer_addr);
        }
    });
    EXPECT_GT(received, 0u) << "the path never went to the third party (the case proves nothing)";
    EXPECT_LE(received, 10u) << "the named third party was sent " << received << " datagrams";
    EXPECT_EQ(other, 0u) << "the third party was sent a handshake, or more than a peer's heartbeats";
}

TEST_F(ForgedSource, APeerThatMovedIsFollowedWithinTwoHeartbeatIntervals) {
    auto p = pair_of(0x43, 0x44);
    ASSERT_TRUE(p);
    const auto& victim = p->victim;
    const auto& session = p->session;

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
    EXPECT_EQ(path_of(*victim, p->peer_id), moved.addr);
    // The node's heartbeats (and its answers) go where the peer is now.
    (void)moved.drain();
    clock_->advance(1s);
    EXPECT_TRUE(eventually([&] { return moved.drain() > 0; }));
}

}  // namespace
}  // namespace qel::zere::connect
