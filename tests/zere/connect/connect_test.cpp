// Direct handshakes between real nodes on 127.0.0.1: connect and accept before start, the bring-up
// they run, the failure texts and the attempt policy, the refusal after start, and the registry path
// of a connect once the node has started.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/noise.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/connect/connect.hpp"
#include "zere/connect/observers.hpp"
#include "zere/node/node.hpp"

#include "support/wait.hpp"
#include "zere/capability/component.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/maintenance/liveness_component.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/pending_routed.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/node/routing.hpp"
#include "zere/relay/routed_handler.hpp"
#include "zere/support/loopback_socket.hpp"
#include "zere/support/nodes.hpp"
#include "zere/wire/protocol.hpp"
#include "zere/wire/route_header.hpp"

namespace qel::zere::connect {
namespace {

using namespace std::chrono_literals;
using node::ZereNode;
using node::ZereNodeConfig;

std::array<uint8_t, 32> psk_of(uint8_t b) {
    std::array<uint8_t, 32> p{};
    p.fill(b);
    return p;
}

// A bound UDP socket that never answers; counts what it received.
struct SilentPeer : test::LoopbackSocket {
    SilentPeer() : LoopbackSocket(SOCK_NONBLOCK) {}
};

class ConnectTest : public ::testing::Test {
protected:
    void SetUp() override {
        rt::RuntimeOptions o;
        o.worker_threads = 2;
        rt_ = *rt::Runtime::create(o);
    }

    std::shared_ptr<ZereNode> make_node(uint8_t psk = 7, node::Duration timeout = node::Duration::from_secs(2),
                                        uint64_t retries = 1, std::optional<EntityKeypair> identity = std::nullopt) {
        auto cfg = ZereNodeConfig::defaults(SocketAddr::loopback_v4(0), psk_of(psk));
        cfg.handshake_timeout = timeout;
        cfg.handshake_retries = retries;
        auto made = ZereNode::create(identity ? *identity : EntityKeypair::generate(), std::move(cfg), rt_->handle());
        EXPECT_TRUE(made) << made.error().to_string();
        return *made;
    }

    static std::array<uint8_t, 32> public_key(const ZereNode& n) {
        std::array<uint8_t, 32> k{};
        auto pub = n.static_keypair().public_key();
        std::copy(pub.begin(), pub.end(), k.begin());
        return k;
    }

    Result<uint64_t, NodeError> do_connect(const ZereNode& from, const ZereNode& to, std::optional<uint64_t> id = {},
                                           std::optional<std::array<uint8_t, 32>> key = {}) {
        return *rt::block_on(*rt_,
                             connect(from, to.local_addr(), key ? *key : public_key(to), id ? *id : to.node_id()));
    }
    rt::JoinHandle<Result<SocketAddr, NodeError>> spawn_accept(const ZereNode& n, uint64_t peer) {
        return rt::spawn(*rt_, accept(n, peer));
    }

    std::shared_ptr<rt::Runtime> rt_;
};

TEST_F(ConnectTest, AcceptAndConnectBeforeStartBringBothSidesUp) {
    auto a = make_node();
    auto b = make_node();
    std::vector<uint64_t> pushed;
    std::mutex mu;
    // Fresh slots in place of the announce layer's greeting: B's records the push, A's stays empty.
    a->liveness()->announcement_push = std::make_shared<AnnouncementPush>();
    b->liveness()->announcement_push = std::make_shared<AnnouncementPush>();
    b->liveness()->announcement_push->install([&](uint64_t peer) -> rt::Task<void> {
        std::lock_guard lock(mu);
        pushed.push_back(peer);
        co_return;
    });

    auto accepting = spawn_accept(*a, b->node_id());
    auto connected = do_connect(*b, *a);
    ASSERT_TRUE(connected) << connected.error().to_string();
    EXPECT_EQ(*connected, a->node_id());
    auto accepted = accepting.join_blocking();
    ASSERT_TRUE(accepted && *accepted) << (*accepted).error().to_string();
    EXPECT_EQ(**accepted, b->local_addr());

    // Both ends hold one session with the same id; the responder learned no static key.
    auto on_a = a->peers()->peers->get(b->node_id());
    auto on_b = b->peers()->peers->get(a->node_id());
    ASSERT_TRUE(on_a && on_b);
    EXPECT_EQ(on_a->session_id(), on_b->session_id());
    EXPECT_EQ(on_b->static_key, public_key(*a));
    EXPECT_EQ(PeerStaticKeyLookup(b->peers()->peers)(a->node_id()), public_key(*a));
    EXPECT_FALSE(PeerStaticKeyLookup(a->peers()->peers)(b->node_id()));
    EXPECT_FALSE(PeerStaticKeyLookup(a->peers()->peers)(0xDEAD));
    EXPECT_EQ(a->peers()->addr_index->get(b->local_addr()), b->node_id());
    EXPECT_EQ(a->routing()->routing_table->best_route(b->node_id()), b->local_addr());
    EXPECT_EQ(b->routing()->routing_table->best_route(a->node_id()), a->local_addr());

    // A packet sealed by one end opens at the other.
    {
        auto builder = on_b->session->pool().acquire();
        const Bytes events[1] = {Bytes::copy_from("hello")};
        auto packet = builder->build(1, 1, events, 0);
        ASSERT_TRUE(packet);
        auto parsed = QelHeader::parse(*packet, b->local_addr());
        ASSERT_TRUE(parsed);
        auto opened = on_a->session->accept_packet(*parsed);
        ASSERT_TRUE(opened);
        ASSERT_EQ(opened->events.size(), 1u);
        EXPECT_EQ(opened->events[0].size(), 5u);
    }

    // Liveness: one sighting each, with the session id; the proximity graph knows the neighbour.
    for (auto [self, peer] : {std::pair{a, b}, std::pair{b, a}}) {
        auto entry = self->liveness()->peer_liveness->entries().get(peer->node_id());
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->sightings, 1u);
        EXPECT_EQ(entry->session_id, on_a->session_id());
        EXPECT_EQ(entry->addr, peer->local_addr());
        EXPECT_TRUE(self->peers()->proximity_graph->nodes().contains(proximity::node_key(peer->node_id())));
        // One burst requested (two rounds), none delayed.
        EXPECT_EQ(self->liveness()->session_refresh->immediate_runs(), 1u);
    }
    // The announcement push ran on the side that has one; the other counted its empty slot.
    EXPECT_EQ(pushed, std::vector<uint64_t>{a->node_id()});
    EXPECT_EQ(a->liveness()->announcement_push->unfilled(), 1u);
    EXPECT_EQ(a->lifecycle()->pending_accepts->load(), 0u);
}

// Back-to-back connects from one node each send a fresh ephemeral (the one drawn ahead for the next
// connect is never the one just used): the responder refuses a message 1 it answered before, so a
// repeated ephemeral would end a round in a time-out. Every round makes a new session.
TEST_F(ConnectTest, BackToBackConnectsEachSendAFreshEphemeral) {
    auto a = make_node();
    auto b = make_node();
    std::vector<uint64_t> sessions;
    for (int round = 0; round < 4; ++round) {
        auto accepting = spawn_accept(*a, b->node_id());
        auto connected = do_connect(*b, *a);
        ASSERT_TRUE(connected) << "round " << round << ": " << connected.error().to_string();
        auto accepted = accepting.join_blocking();
        ASSERT_TRUE(accepted && *accepted) << "round " << round;
        auto on_b = b->peers()->peers->get(a->node_id());
        ASSERT_TRUE(on_b);
        sessions.push_back(on_b->session_id());
    }
    std::sort(sessions.begin(), sessions.end());
    EXPECT_EQ(std::unique(sessions.begin(), sessions.end()), sessions.end());
}

TEST_F(ConnectTest, FailedPeerHeardAgainRecovers) {
    auto a = make_node();
    auto b = make_node();
    auto accepting = spawn_accept(*a, b->node_id());
    ASSERT_TRUE(do_connect(*b, *a));
    ASSERT_TRUE(*accepting.join_blocking());
    const uint64_t peer = b->node_id();
    auto& liveness = *a->liveness()->peer_liveness;
    const uint64_t sid = liveness.entries().get(peer)->session_id;

    // What a failure leaves: the entry failed and the peer's routes unusable.
    liveness.entries().with_mut(peer, [](peers::PeerLivenessEntry& e) { e.withdrawn = true; });
    a->peers()->route_lookup->refresh_routes(peer, 0, 0);
    EXPECT_FALSE(a->routing()->routing_table->best_route(peer));

    // Heard again with an unknown session id (0): the stored one stays and is reported.
    auto event = liveness.record_heard(peer, b->local_addr(), 0, a->clock()->monotonic_ns());
    ASSERT_TRUE(event);
    EXPECT_TRUE(event->recovered);
    EXPECT_EQ(event->session_id, sid);
    EXPECT_EQ(liveness.recoveries(), 1u);
    auto entry = *liveness.entries().get(peer);
    EXPECT_EQ(entry.generation, event->generation);
    EXPECT_EQ(entry.sightings, 2u);
    EXPECT_EQ(entry.session_id, sid);
    EXPECT_EQ(liveness.entries_created(), 1u);
    EXPECT_EQ(a->routing()->routing_table->best_route(peer), b->local_addr());

    // One more burst: at once, or at the end of the interval when the bring-up's burst ran within it.
    auto& refresh = *a->liveness()->session_refresh;
    auto runs = [&] { return refresh.immediate_runs() + refresh.delayed_runs(); };
    (void)qel::test::eventually([&] { return runs() >= 2; });
    EXPECT_EQ(runs(), 2u);
}

// Two accepts on one unstarted node share its socket: each takes its own peer's message 1, whichever
// of them read it, and both complete. Message 1 of each peer leaves once in the plain form only, so an
// accept that swallowed the other's would leave that peer unanswered.
TEST_F(ConnectTest, TwoAcceptsAtOnceOnOneUnstartedNodeBothComplete) {
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        auto a = make_node();
        auto b = make_node();
        auto c = make_node();
        auto for_b = spawn_accept(*a, b->node_id());
        auto for_c = spawn_accept(*a, c->node_id());
        auto from_c = rt::spawn(*rt_, connect(*c, a->local_addr(), public_key(*a), a->node_id()));
        auto from_b = rt::spawn(*rt_, connect(*b, a->local_addr(), public_key(*a), a->node_id()));
        for (auto* dialled : {&from_b, &from_c}) {
            auto r = dialled->join_blocking();
            ASSERT_TRUE(r && *r) << (*r).error().to_string();
        }
        auto accepted_b = for_b.join_blocking();
        auto accepted_c = for_c.join_blocking();
        ASSERT_TRUE(accepted_b && *accepted_b) << (*accepted_b).error().to_string();
        ASSERT_TRUE(accepted_c && *accepted_c) << (*accepted_c).error().to_string();
        EXPECT_EQ(**accepted_b, b->local_addr());
        EXPECT_EQ(**accepted_c, c->local_addr());
        for (const auto& peer : {b, c}) {
            auto on_a = a->peers()->peers->get(peer->node_id());
            auto on_peer = peer->peers()->peers->get(a->node_id());
            ASSERT_TRUE(on_a && on_peer);
            EXPECT_EQ(on_a->session_id(), on_peer->session_id());
        }
    }
}

TEST_F(ConnectTest, NodeIdsBindTheirLow32BitsOnly) {
    auto a = make_node();
    auto b = make_node();
    // Upper 32 bits differ: the prologues agree and the handshake passes.
    auto accepting = spawn_accept(*a, b->node_id() ^ 0xFFFF'0000'0000'0000ULL);
    auto ok = do_connect(*b, *a, a->node_id() ^ 0x0000'0001'0000'0000ULL);
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(*ok, a->node_id() ^ 0x0000'0001'0000'0000ULL);  // the id given is the id returned
    ASSERT_TRUE(*accepting.join_blocking());

    // Low bits differ: the responder cannot read message 1; the initiator hears nothing.
    auto c = make_node(7, node::Duration::from_millis(300));
    auto d = make_node(7, node::Duration::from_millis(300));
    auto refusing = spawn_accept(*c, d->node_id() ^ 1);
    auto failed = do_connect(*d, *c);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "connection error: handshake timeout");
    auto refused = *refusing.join_blocking();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().to_string().starts_with("connection error: read_message failed: "))
        << refused.error().to_string();
    EXPECT_FALSE(c->peers()->peers->get(d->node_id()));
}

TEST_F(ConnectTest, FailureTexts) {
    const auto short_wait = node::Duration::from_millis(300);
    {
        // Another pre-shared key: message 1 does not verify at the responder.
        auto a = make_node(7, short_wait);
        auto b = make_node(8, short_wait);
        auto refusing = spawn_accept(*a, b->node_id());
        auto failed = do_connect(*b, *a);
        EXPECT_EQ(failed.error().to_string(), "connection error: handshake timeout");
        EXPECT_TRUE(
            (*refusing.join_blocking()).error().to_string().starts_with("connection error: read_message failed: "));
    }
    {
        // A wrong responder key: the same.
        auto a = make_node(7, short_wait);
        auto b = make_node(7, short_wait);
        auto other = make_node(7, short_wait);
        auto refusing = spawn_accept(*a, b->node_id());
        EXPECT_EQ(do_connect(*b, *a, std::nullopt, public_key(*other)).error().to_string(),
                  "connection error: handshake timeout");
        EXPECT_TRUE(
            (*refusing.join_blocking()).error().to_string().starts_with("connection error: read_message failed: "));
    }
    {
        // Before start, a connect to the node's own socket reads back its own message 1.
        auto a = make_node(7, short_wait);
        auto self = do_connect(*a, *a);
        ASSERT_FALSE(self);
        EXPECT_TRUE(self.error().to_string().starts_with("connection error: read_message failed: "))
            << self.error().to_string();
    }
    {
        // Nobody connects: accept times out.
        auto a = make_node(7, short_wait);
        EXPECT_EQ((*rt::block_on(*rt_, accept(*a, 5))).error().to_string(), "connection error: handshake timeout");
        EXPECT_EQ(a->lifecycle()->pending_accepts->load(), 0u);
    }
}

TEST_F(ConnectTest, AttemptsAndPauses) {
    struct Case {
        uint64_t retries;
        size_t attempts;
    };
    for (auto c : {Case{0, 1}, Case{1, 1}, Case{3, 3}}) {
        SilentPeer silent;
        auto a = make_node(7, node::Duration::from_millis(100), c.retries);
        const auto t0 = std::chrono::steady_clock::now();
        auto r = *rt::block_on(*rt_, connect(*a, silent.addr, public_key(*a), 42));
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "connection error: handshake timeout");
        // Each attempt sends message 1 twice: plain, and routed for a started peer.
        EXPECT_EQ(silent.drain(), 2 * c.attempts) << "retries " << c.retries;
        // Waits of 100 ms each plus pauses of 100 ms, 200 ms, ... between attempts.
        const auto pauses = std::chrono::milliseconds(100 * (c.attempts * (c.attempts - 1) / 2));
        EXPECT_GE(took, std::chrono::milliseconds(100) * static_cast<int64_t>(c.attempts) + pauses);
    }
}

// A wait for the peer's message that its caller abandons ends at once, long before the deadline, and
// leaves the socket to the next reader: an accept aborted while it waits, then a full handshake on the
// same node; likewise a connect aborted while it waits for the answer, then a connect that succeeds.
TEST_F(ConnectTest, AbandonedWaitsEndAtOnceAndFreeTheSocket) {
    auto a = make_node(7, node::Duration::from_secs(30));
    auto b = make_node(7, node::Duration::from_secs(30));
    for (int round = 0; round < 3; ++round) {
        auto waiting = spawn_accept(*a, b->node_id());
        std::this_thread::sleep_for(20ms);  // the accept parks in its wait before the abort
        const auto t0 = std::chrono::steady_clock::now();
        waiting.abort();
        auto ended = waiting.join_blocking();  // cancelled, or the race's refusal: never a session
        EXPECT_TRUE(!ended || !*ended);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
        EXPECT_EQ(a->lifecycle()->pending_accepts->load(), 0u);

        test::LoopbackSocket silent;  // blocking: recv waits for message 1
        auto asking = rt::spawn(*rt_, connect(*b, silent.addr, public_key(*a), a->node_id()));
        ASSERT_TRUE(silent.recv());
        const auto t1 = std::chrono::steady_clock::now();
        asking.abort();
        auto gave_up = asking.join_blocking();
        EXPECT_TRUE(!gave_up || !*gave_up);
        EXPECT_LT(std::chrono::steady_clock::now() - t1, 2s);

        auto accepting = spawn_accept(*a, b->node_id());
        auto connected = do_connect(*b, *a);
        ASSERT_TRUE(connected) << connected.error().to_string();
        auto accepted = accepting.join_blocking();
        ASSERT_TRUE(accepted && *accepted);
    }
}

TEST_F(ConnectTest, AcceptRefusedAfterStart) {
    auto a = make_node();
    a->lifecycle()->started->store(true);
    a->lifecycle()->pending_accepts->store(3);  // other accepts' counts are left as they are
    auto r = *rt::block_on(*rt_, accept(*a, 5));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, NodeError::Kind::Fatal);
    EXPECT_EQ(r.error().to_string(),
              "fatal error: Zere::accept called after start() \xE2\x80\x94 the dispatch loop is already consuming "
              "inbound packets and would race the responder handshake. Call accept() for every peer BEFORE "
              "invoking start().");
    EXPECT_EQ(a->lifecycle()->pending_accepts->load(), 3u);
}

TEST_F(ConnectTest, AfterStartTheAnswerComesThroughTheRegistry) {
    auto a = make_node();
    auto b = make_node();
    // With the started flag raised and no receive loop, a connect registers in the pending-handshake
    // registry and waits there for an answer that nobody hands over.
    a->lifecycle()->started->store(true);
    SilentPeer silent;
    auto first = rt::spawn(*rt_, connect(*a, silent.addr, public_key(*b), 1));
    ASSERT_TRUE(qel::test::eventually([&] { return a->peers()->pending_handshakes->contains(silent.addr); }));
    // A second connect to the same address replaces the registration: the first sees its channel dropped.
    auto second = rt::spawn(*rt_, connect(*a, silent.addr, public_key(*b), 1));
    auto dropped = *first.join_blocking();
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().to_string(), "connection error: handshake channel dropped");
    auto timed_out = *second.join_blocking();
    EXPECT_EQ(timed_out.error().to_string(), "connection error: handshake timeout");
    EXPECT_FALSE(a->peers()->pending_handshakes->contains(silent.addr));
}

TEST_F(ConnectTest, ConnectAfterStartAgainstAnAcceptingNode) {
    auto a = make_node();
    auto b = make_node();
    node::start(*a);
    ASSERT_TRUE(a->lifecycle()->started->load());
    auto accepting = spawn_accept(*b, a->node_id());
    auto r = do_connect(*a, *b);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(*accepting.join_blocking());
    EXPECT_EQ(a->peers()->peers->get(b->node_id())->session_id(), b->peers()->peers->get(a->node_id())->session_id());
    EXPECT_EQ(a->peers()->pending_handshakes->size(), 0u);
    ASSERT_TRUE(rt::block_on(*rt_, node::shutdown(*a)));
}

// A started node takes a newcomer's `connect` (as a routed handshake to its own address), whether the
// newcomer has started or not, and a second `connect` of the same pair replaces the session at both
// ends once the newcomer's first packet on it arrives.
TEST_F(ConnectTest, ConnectToAStartedNodeSucceeds) {
    for (const bool newcomer_started : {false, true}) {
        SCOPED_TRACE(newcomer_started ? "started newcomer" : "newcomer before start");
        const auto quick = [&] {
            auto cfg = ZereNodeConfig::defaults(SocketAddr::loopback_v4(0), psk_of(7));
            cfg.heartbeat_interval = node::Duration::from_millis(200);
            return *ZereNode::create(EntityKeypair::generate(), std::move(cfg), rt_->handle());
        };
        auto hub = quick();
        auto member = quick();
        node::start(*hub);
        if (newcomer_started) node::start(*member);
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            auto r = do_connect(*member, *hub);
            ASSERT_TRUE(r) << r.error().to_string();
            const auto on_member = member->peers()->peers->get(hub->node_id());
            ASSERT_TRUE(on_member && on_member->session);
            ASSERT_TRUE(qel::test::eventually([&] {
                const auto on_hub = hub->peers()->peers->get(member->node_id());
                return on_hub && on_hub->session && on_hub->session_id() == on_member->session_id();
            }));
            EXPECT_EQ(hub->routing()->routing_table->best_route(member->node_id()), member->local_addr());
        }
        if (!newcomer_started) node::start(*member);
        // The pair is whole after both have started: each hears the other's heartbeats on the session.
        const auto heard = [&](const ZereNode& self, const ZereNode& peer) {
            auto e = self.liveness()->peer_liveness->entries().get(peer.node_id());
            return e && e->sightings >= 3;
        };
        EXPECT_TRUE(qel::test::eventually([&] { return heard(*hub, *member) && heard(*member, *hub); }));
        ASSERT_TRUE(rt::block_on(*rt_, node::shutdown(*member)));
        ASSERT_TRUE(rt::block_on(*rt_, node::shutdown(*hub)));
    }
}

// A peer that answers late: the answer to a connect's earlier attempt comes after that attempt's
// time-out, from the same address, while the next attempt waits for its own. Played here by a plain
// socket holding the peer's static key, which answers the message 1 it gets with the answer to
// another message 1 first and then with the real one, each as a plain handshake datagram (as a peer in
// `accept` answers) or inside a routed frame (as a started peer answers). The attempt drops the answer
// it cannot read and takes its own, before start (reading the socket itself) and after (through the
// registries).
TEST_F(ConnectTest, AnAnswerToAnotherAttemptIsDroppedAndTheAttemptWaitsForItsOwn) {
    const auto psk = psk_of(7);
    const auto peer_key = crypto::noise_generate_static_keypair();
    std::array<uint8_t, 32> peer_public{};
    std::copy_n(peer_key.public_key().begin(), 32, peer_public.begin());
    constexpr uint64_t kPeer = 0x7A7A'0000'0000'0042ULL;
    struct Case {
        bool started;
        bool routed;
    };
    for (const Case c : {Case{false, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(std::string(c.started ? "after start, " : "before start, ") + (c.routed ? "routed" : "plain"));
        auto a = make_node(7, node::Duration::from_secs(10), /*retries=*/1);
        if (c.started) node::start(*a);
        test::LoopbackSocket peer;
        auto asking = rt::spawn(*rt_, connect(*a, peer.addr, peer_public, kPeer));
        auto first = peer.recv();  // the plain message 1 (the routed copy follows)
        ASSERT_TRUE(first);
        auto message1 = QelHeader::parse(*first, a->local_addr());
        ASSERT_TRUE(message1 && message1->header.is_handshake());

        const auto prologue = crypto::mesh_handshake_prologue(a->node_id(), kPeer);
        auto answer_to = [&](std::span<const uint8_t> m1) {
            auto responder = crypto::build_noise_responder(psk, peer_key.private_key(), prologue);
            EXPECT_TRUE(responder && responder->read_message(m1));
            Bytes d = handshake_datagram(*responder->write_message({}));
            return c.routed ? relay::routed_frame(relay::RouteHeader::fresh(kPeer, a->node_id()), d.span()) : d;
        };
        auto earlier = crypto::build_noise_initiator(psk, peer_key.public_key(), prologue);
        ASSERT_TRUE(earlier);
        auto earlier_m1 = earlier->write_message(std::array<uint8_t, 8>{});
        ASSERT_TRUE(earlier_m1);
        for (const Bytes& d : {answer_to(*earlier_m1), answer_to(message1->payload.span())})
            ASSERT_EQ(::sendto(peer.fd, d.data(), d.size(), 0, a->local_addr().sockaddr_ptr(),
                               a->local_addr().sockaddr_len()),
                      static_cast<ssize_t>(d.size()));

        auto r = asking.join_blocking();
        ASSERT_TRUE(r);
        ASSERT_TRUE(*r) << r->error().to_string();
        EXPECT_EQ(**r, kPeer);
        const auto on_a = a->peers()->peers->get(kPeer);
        ASSERT_TRUE(on_a && on_a->session);
        EXPECT_EQ(on_a->static_key, peer_public);
        if (c.started) {
            EXPECT_EQ(a->peers()->pending_routed->size(), 0u);
            EXPECT_EQ(a->peers()->pending_handshakes->size(), 0u);
            ASSERT_TRUE(rt::block_on(*rt_, node::shutdown(*a)));
        }
    }
}

// A crowd dialling one started node at once meets its ration of handshake work (64 at once, then 128 a
// second): the message 1s beyond it are refused unread. Each connect sends its message 1 again, in the
// same bytes, while it waits, so the refused ones are read once the ration has room and every dialler
// gets in within its one attempt, long before that attempt's time-out. The routed form a started node
// answers follows the plain one after a grace of 25 ms, then at 250 ms, 750 ms, ... after message 1. On
// the node clock, which moves only once everything the last step let through has been handled.
TEST_F(ConnectTest, ACrowdBeyondTheHandshakeRationGetsInWithinOneAttempt) {
    constexpr size_t kCrowd = 120;
    auto clock = std::make_shared<rt::ManualClock>();
    const auto slow = [](node::ZereNodeConfig& cfg) {
        cfg.handshake_timeout = node::Duration::from_secs(5);
        cfg.handshake_retries = 1;
    };
    auto hub = node::test::make_steady_node(EntityKeypair::generate(), rt_->handle(), clock, slow);
    ASSERT_TRUE(hub);
    node::start(*hub);
    auto relay = relay::routed_handler(*hub);
    ASSERT_TRUE(relay);
    std::vector<std::shared_ptr<ZereNode>> crowd;
    std::vector<rt::JoinHandle<Result<uint64_t, NodeError>>> dialling;
    for (size_t i = 0; i < kCrowd; ++i) {
        crowd.push_back(node::test::make_steady_node(EntityKeypair::generate(), rt_->handle(), clock, slow));
        ASSERT_TRUE(crowd.back());
    }
    for (auto& member : crowd)
        dialling.push_back(rt::spawn(*rt_, connect(*member, hub->local_addr(), public_key(*hub), hub->node_id())));

    const auto& relayed = relay->counters();
    const auto finished = [&] {
        return static_cast<uint64_t>(
            std::count_if(dialling.begin(), dialling.end(), [](auto& h) { return h.is_finished(); }));
    };
    // Every routed copy of a message 1 sent so far has been judged by the hub, and every dialler it
    // answered has finished.
    uint64_t copies = 0;
    const auto copies_judged = [&] {
        const uint64_t judged = relayed.handshakes_answered.load() + relayed.handshakes_rate_limited.load() +
                                relayed.handshakes_refused.load() + relayed.handshakes_over_cap.load();
        return judged >= copies && finished() >= relayed.handshakes_answered.load();
    };
    // Every dialler has begun its attempt: the hub, started, has dropped each plain message 1.
    ASSERT_TRUE(
        qel::test::eventually([&] { return hub->receive()->counters.handshakes_unclaimed.load() >= kCrowd; }, 10s))
        << "the plain message 1s did not all arrive";
    // The clock moves from one instant of the copies' schedule to the next (every dialler's attempt
    // began at the same node time), once each dialler still waiting has had its copy judged.
    std::chrono::milliseconds passed{0};
    for (const auto at : {25ms, 250ms, 750ms, 1750ms, 3750ms}) {
        if (finished() == kCrowd) break;
        copies += kCrowd - finished();
        clock->advance(at - passed);
        passed = at;
        ASSERT_TRUE(qel::test::eventually(copies_judged, 10s)) << "the copies sent at " << at.count() << " ms";
    }
    // Past the attempts' deadline whatever is still waiting ends (with a time-out: a failure here).
    for (int i = 0; i < 100 && finished() < kCrowd; ++i) {
        clock->advance(100ms);
        (void)qel::test::eventually([&] { return finished() == kCrowd; }, 50ms);
    }
    size_t joined = 0;
    for (auto& h : dialling) {
        auto r = h.join_blocking();
        if (r && *r)
            ++joined;
        else if (r)
            ADD_FAILURE() << r->error().to_string();
    }
    EXPECT_EQ(joined, kCrowd);
    EXPECT_GT(relayed.handshakes_rate_limited.load(), 0u) << "the crowd never met the ration";
    EXPECT_EQ(hub->peers()->peers->size(), kCrowd);
    ASSERT_TRUE(rt::block_on(*rt_, node::shutdown(*hub)));
}

}  // namespace
}  // namespace qel::zere::connect
