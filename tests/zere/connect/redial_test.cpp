// Pairs that a long cut evicted are whole again after the heal, on the simulated network and the manual
// clock: the side that dialled the evicted session dials it again until the session is back, and the
// peer's services answer again with no restart. Two nodes dialling each other at once end on one
// session both hold, also over a link slower than the responder's time-outs, and a connect that its
// node's start overtakes ends through the receive loop. The re-dial's own bounds: its pauses, its cap
// on peers, its end.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/runtime.hpp"
#include "zere/announce/attempt.hpp"
#include "zere/announce/completion.hpp"
#include "zere/capability/sets.hpp"
#include "zere/capability/tags.hpp"
#include "zere/connect/redial.hpp"
#include "zere/connect/routed_handshake.hpp"
#include "zere/folds/folds.hpp"
#include "zere/maintenance/liveness_component.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/node/pending_routed.hpp"
#include "zere/peers/peer_lives.hpp"
#include "zere/peers/peers.hpp"
#include "zere/relay/routed_handler.hpp"
#include "zere/rpc/client/zere_rpc.hpp"
#include "zere/rpc/node_parts.hpp"
#include "zere/rpc/serve_loop/serve_loop.hpp"
#include "zere/rpc/server/rpc_server.hpp"

#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/support/nodes.hpp"
#include "zere/support/sim_mesh.hpp"

namespace qel::zere::connect {
namespace {

using namespace std::chrono_literals;
using node::Duration;
using node::ZereNode;
using Node = std::shared_ptr<ZereNode>;

rt::Task<rpc::UnaryOutcome> echo(rpc::RpcCallContext ctx) {
    rpc::RpcResponse response;
    response.body = ctx.request.body;
    co_return rpc::UnaryOutcome{std::move(response)};
}

class Redial : public ::testing::Test {
protected:
    static constexpr auto kHeartbeat = 100ms;

    void TearDown() override {
        served_.clear();
        for (auto& n : nodes_) (void)rt::block_on(rt_->handle(), node::shutdown(*n));
    }

    // A node on the simulated network: heartbeats every 100 ms, failed after 300 ms of silence and
    // evicted after `eviction_` (600 ms).
    Node make(uint8_t seed_byte, const std::function<void(node::ZereNodeConfig&)>& tweak = {}) {
        node::BuildHooks hooks;
        hooks.eviction_timeout = eviction_;
        auto n = node::test::make_seeded_node(
            seed_byte, rt_->handle(),
            [&](node::ZereNodeConfig& cfg) {
            cfg.heartbeat_interval = Duration::from_millis(100);
            cfg.session_timeout = Duration::from_millis(300);
            cfg.handshake_timeout = Duration::from_secs(3);
            cfg.bind_addr = sim_.next_addr();
            if (tweak) tweak(cfg);
            },
            sim_.clock, sim_.hooks(std::move(hooks)));
        if (n) nodes_.push_back(n);
        return n;
    }

    bool advance_until(const std::function<bool()>& pred, std::chrono::nanoseconds span = 10s) {
        return sim_.advance_until(pred, kHeartbeat, span);
    }
    // Runs a task to its end, the clock moving while it waits.
    template <class T>
    std::optional<T> run(rt::Task<T> task) {
        return sim_.run(*rt_, std::move(task), 1ms);
    }

    // Every datagram between `x` and `y`, both ways, takes `delay`.
    void slow_link(const Node& x, const Node& y, std::chrono::nanoseconds delay) {
        SimLinkProfile slow;
        slow.delay = delay;
        sim_.net->set_link(x->local_addr(), y->local_addr(), slow);
        sim_.net->set_link(y->local_addr(), x->local_addr(), slow);
    }

    static uint64_t session_of(const ZereNode& on, uint64_t peer) {
        return on.peers()->peers->with(peer, [](const peers::PeerInfo& p) { return p.session_id(); }).value_or(0);
    }
    // Both ends hold a session to each other, the same one.
    static bool paired(const ZereNode& x, const ZereNode& y) {
        const uint64_t s = session_of(x, y.node_id());
        return s != 0 && s == session_of(y, x.node_id());
    }
    static bool apart(const ZereNode& x, const ZereNode& y) {
        return !x.peers()->peers->contains(y.node_id()) && !y.peers()->peers->contains(x.node_id());
    }

    void announce(const Node& n, const char* tag) {
        capability::CapabilitySet set;
        set.add_tag(*capability::Tag::parse(tag));
        auto r = run(announce::announce_capabilities(n->announce(), set));
        ASSERT_TRUE(r && *r);
    }
    void serve_echo(const Node& on) {
        auto served = rpc::serve::serve_service(rpc::RpcNodeParts::of(*on), "echo", rpc::unary_handler(echo));
        ASSERT_TRUE(served) << served.error().to_string();
        served_.push_back(std::make_unique<rpc::serve::ServeHandle>(std::move(*served)));
    }
    // An echo call from `from` to `to`: its reply body, or the error's text.
    std::string call(const Node& from, const Node& to, std::string_view body) {
        auto rpc = rpc::ZereRpc::for_node(*from);
        auto r = run(rpc.call(to->node_id(), "echo", Bytes::copy_from(body)));
        if (!r) return "the call did not end";
        if (!*r) return "error: " + r->error().to_string();
        return std::string(reinterpret_cast<const char*>((*r)->body.data()), (*r)->body.size());
    }

    // Whether `on` holds the static key `of`'s signed announcement names.
    static bool holds_announced_key(const ZereNode& on, const ZereNode& of) {
        return announce::announced_static_key(*on.folds()->capability_index, of.node_id()) ==
               node::test::static_key_of(of);
    }

    Duration eviction_ = Duration::from_millis(600);
    std::shared_ptr<rt::Runtime> rt_ = node::test::make_runtime(4);
    zere::test::SimMesh sim_{rt_->handle()};
    std::vector<Node> nodes_;
    std::vector<std::unique_ptr<rpc::serve::ServeHandle>> served_;
};

// Three nodes; c is cut off from a and b (both ways) until every pair across the cut has been failed
// and evicted on both ends. While the cut lasts nothing comes back; once it heals, a and b (which
// dialled c) dial it again, and c dials them with the keys of their signed announcements; every pair
// holds one session within a few heartbeat intervals, the failure is off the board and c's service
// answers both again.
TEST_F(Redial, APairALongCutEvictedIsWholeAgainWithinAFewHeartbeatsOfTheHeal) {
    auto a = make(0x51);
    auto b = make(0x52);
    auto c = make(0x53);
    ASSERT_TRUE(a && b && c);
    ASSERT_TRUE(node::test::pair_nodes(*rt_, *b, *a));
    ASSERT_TRUE(node::test::pair_nodes(*rt_, *c, *a));
    ASSERT_TRUE(node::test::pair_nodes(*rt_, *c, *b));
    for (const Node& n : {a, b, c}) node::start_arc(n);
    announce(a, "redial-a");
    announce(b, "redial-b");
    serve_echo(c);
    ASSERT_TRUE(advance_until([&] { return holds_announced_key(*c, *a) && holds_announced_key(*c, *b); }));
    ASSERT_EQ(call(a, c, "before"), "before");
    ASSERT_EQ(call(b, c, "before"), "before");

    sim_.net->cut({c->local_addr()}, {a->local_addr(), b->local_addr()});
    ASSERT_TRUE(advance_until([&] { return apart(*a, *c) && apart(*b, *c); }));
    // The peer table lets go of a peer just before its eviction is handed on, so the redial and the
    // count can trail the last removal by a moment.
    EXPECT_TRUE(node::test::eventually([&] { return a->liveness()->redials->redialling(c->node_id()); }));
    EXPECT_TRUE(node::test::eventually([&] { return b->liveness()->redials->redialling(c->node_id()); }));
    // c answered both handshakes and dials the keys of their signed announcements.
    EXPECT_TRUE(node::test::eventually([&] {
        return c->liveness()->redials->redialling(a->node_id()) && c->liveness()->redials->redialling(b->node_id());
    }));
    EXPECT_EQ(c->liveness()->redials->counters.no_key.load(), 0u);
    // A while of the cut: the attempts go nowhere.
    for (int i = 0; i < 15; ++i) sim_.step(kHeartbeat);
    EXPECT_TRUE(apart(*a, *c) && apart(*b, *c));
    EXPECT_GE(a->liveness()->redials->counters.attempts.load(), 3u);
    EXPECT_TRUE(paired(*a, *b)) << "the pair the cut left alone";

    sim_.net->heal_all();
    const uint64_t healed = sim_.clock->monotonic_ns();
    // Fine steps: the attempts' waits are one heartbeat interval, and the bound below is what matters.
    ASSERT_TRUE(sim_.advance_until([&] { return paired(*a, *c) && paired(*b, *c) && paired(*a, *b); }, 10ms, 3s));
    const uint64_t took_ms = (sim_.clock->monotonic_ns() - healed) / 1'000'000;
    EXPECT_LE(took_ms, 5 * 100u) << "back " << took_ms << " ms after the heal";
    const auto ended = [](const ZereNode& n) {
        const auto& counters = n.liveness()->redials->counters;
        return counters.reconnected.load() + counters.superseded.load();
    };
    // Both ends dialled; every re-dial ends once its pair is whole, whichever end's handshake made the
    // session (a re-dial sleeping out a pause ends when it wakes).
    ASSERT_TRUE(sim_.advance_until(
        [&] {
        return a->liveness()->redials->active() == 0 && b->liveness()->redials->active() == 0 &&
               c->liveness()->redials->active() == 0;
        },
        10ms, 5s));
    EXPECT_TRUE(sim_.advance_until([&] { return paired(*a, *c) && paired(*b, *c); }, 10ms, 2s));
    for (const Node& n : {a, b}) {
        EXPECT_FALSE(n->peers()->peer_lives->failure_of(c->node_id()))
            << "re-admitted: " << n->peers()->peer_lives->failure_of(c->node_id()).value_or("");
        EXPECT_EQ(ended(*n), 1u);
    }
    EXPECT_EQ(ended(*c), 2u);
    EXPECT_EQ(call(a, c, "after"), "after");
    EXPECT_EQ(call(b, c, "after"), "after");
    // The sessions stay: heartbeats flow on them.
    const uint64_t session = session_of(*a, c->node_id());
    for (int i = 0; i < 10; ++i) sim_.step(kHeartbeat);
    EXPECT_EQ(session_of(*a, c->node_id()), session);
    EXPECT_TRUE(paired(*a, *c));
}

// Two nodes, a having dialled b; every datagram of one direction is lost until the end that hears
// nothing has failed and evicted the other, and two heartbeat intervals more: the other end still holds
// the session, silent only since the eviction (the eviction time-out is twelve heartbeat intervals, as
// the defaults have it). Whichever end was deaf, both hold one session within a few heartbeat
// intervals of the heal and calls answer both ways: an answering end that evicts dials the key of the
// peer's signed announcement.
TEST_F(Redial, AfterAOneWayCutBothEndsAreWholeWithinAFewHeartbeatsOfTheHeal) {
    eviction_ = Duration::from_millis(1200);
    struct Case {
        const char* deaf;
        bool answering_end_deaf;
        uint8_t seed;
    };
    for (const Case& c : {Case{"the answering end deaf", true, 0x61}, Case{"the dialling end deaf", false, 0x63}}) {
        SCOPED_TRACE(c.deaf);
        auto a = make(c.seed);
        auto b = make(static_cast<uint8_t>(c.seed + 1));
        ASSERT_TRUE(a && b);
        ASSERT_TRUE(node::test::pair_nodes(*rt_, *b, *a));  // a dials b
        for (const Node& n : {a, b}) node::start_arc(n);
        serve_echo(a);
        serve_echo(b);
        announce(a, "oneway-a");
        announce(b, "oneway-b");
        ASSERT_TRUE(advance_until([&] { return holds_announced_key(*a, *b) && holds_announced_key(*b, *a); }));
        ASSERT_EQ(call(a, b, "before"), "before");
        const Node& deaf = c.answering_end_deaf ? b : a;
        const Node& hearing = c.answering_end_deaf ? a : b;

        SimLinkProfile lost;
        lost.loss = 1.0;
        sim_.net->set_link(hearing->local_addr(), deaf->local_addr(), lost);
        ASSERT_TRUE(advance_until([&] { return !deaf->peers()->peers->contains(hearing->node_id()); }, 5s));
        for (int i = 0; i < 2; ++i) sim_.step(kHeartbeat);
        EXPECT_NE(session_of(*hearing, deaf->node_id()), 0u) << "the end that still heard keeps its session";

        sim_.net->set_link(hearing->local_addr(), deaf->local_addr(), SimLinkProfile{});
        const uint64_t healed = sim_.clock->monotonic_ns();
        // Fine steps: the attempts' waits are one heartbeat interval, and the bound below is what matters.
        ASSERT_TRUE(sim_.advance_until([&] { return paired(*a, *b); }, 10ms, 3s))
            << "a holds " << session_of(*a, b->node_id()) << ", b holds " << session_of(*b, a->node_id());
        const uint64_t took_ms = (sim_.clock->monotonic_ns() - healed) / 1'000'000;
        EXPECT_LE(took_ms, 6 * 100u) << "whole " << took_ms << " ms after the heal";
        EXPECT_TRUE(
            sim_.advance_until([&] { return !deaf->liveness()->redials->redialling(hearing->node_id()); }, 10ms, 2s));
        EXPECT_EQ(call(a, b, "after"), "after");
        EXPECT_EQ(call(b, a, "after"), "after");
        // The session stays: heartbeats flow on it.
        const uint64_t session = session_of(*a, b->node_id());
        for (int i = 0; i < 10; ++i) sim_.step(kHeartbeat);
        EXPECT_EQ(session_of(*a, b->node_id()), session);
        EXPECT_TRUE(paired(*a, *b));
    }
}

// A member killed and restarted as a new process (same identity, same address, a new static key) that
// dials only the hub: the member that held a session with it (whether it had dialled it or answered
// its handshake) dials the key of its last signed announcement, stops once the hub relays the new
// life's signed announcement, dials the key that names, and the pair is whole again. A member
// restarted long before its eviction (the eviction time-out is a minute then) is dialled at the new key
// as soon as the announcement comes, over the old session that can never answer again, whichever end
// had dialled it. On a new port, the address a dials is the one the hub's handshake with the new life
// completed at, also when a second hub stands between a and the hub.
// The new key is acted on when its announcement arrives, not at a's next heartbeat pass: the new life
// joins the hub (which relays its first announcement) just after a's re-dial sent a handshake to the old
// key (its answer would be waited for a whole interval, then a pause), and the pair is whole within half
// an interval of a's index naming the new key.
TEST_F(Redial, MemberRestartedWithANewKeyIsWholeAgainWithoutDiallingTheOthers) {
    struct Case {
        const char* who;
        bool a_dialled;
        bool before_eviction;
        uint8_t seed;
        bool new_port = false;    // the new life listens elsewhere: a is told where by the hub that relays it
        bool two_relays = false;  // a meets the hub only through a second hub: the new life is two relays away
    };
    for (const Case& c :
         {Case{"a had dialled b", true, false, 0x57}, Case{"b had dialled a", false, false, 0x5a},
          Case{"a had dialled b, restarted at once", true, true, 0x5d},
          Case{"a had dialled b, restarted on a new port", true, false, 0x60, true},
          Case{"a had dialled b, restarted at once on a new port", true, true, 0x63, true},
          Case{"b had dialled a, restarted on a new port", false, false, 0x66, true},
          Case{"b had dialled a, restarted at once on a new port", false, true, 0x69, true},
          Case{"a had dialled b two relays away, restarted at once on a new port", true, true, 0x6c, true, true},
          Case{"b had dialled a two relays away, restarted on a new port", false, false, 0x70, true, true}}) {
        SCOPED_TRACE(c.who);
        eviction_ = c.before_eviction ? Duration::from_secs(60) : Duration::from_millis(600);
        auto hub = make(c.seed);
        auto a = make(static_cast<uint8_t>(c.seed + 1));
        auto b = make(static_cast<uint8_t>(c.seed + 2));
        Node second_hub = c.two_relays ? make(static_cast<uint8_t>(c.seed + 3)) : hub;
        ASSERT_TRUE(hub && a && b && second_hub);
        ASSERT_TRUE(c.a_dialled ? node::test::pair_nodes(*rt_, *b, *a) : node::test::pair_nodes(*rt_, *a, *b));
        ASSERT_TRUE(node::test::pair_nodes(*rt_, *second_hub, *a));
        if (c.two_relays) {
            ASSERT_TRUE(node::test::pair_nodes(*rt_, *hub, *second_hub));
        }
        ASSERT_TRUE(node::test::pair_nodes(*rt_, *hub, *b));
        for (const Node& n : {hub, a, b}) node::start_arc(n);
        if (c.two_relays) node::start_arc(second_hub);
        announce(b, "redial-b");
        ASSERT_TRUE(advance_until([&] { return holds_announced_key(*a, *b); }));
        const SocketAddr b_addr = b->local_addr();
        const auto old_key = node::test::static_key_of(*b);

        const uint64_t b_id = b->node_id();
        (void)rt::block_on(rt_->handle(), node::shutdown(*b));
        std::erase(nodes_, b);
        b.reset();
        if (!c.before_eviction) {
            ASSERT_TRUE(advance_until([&] { return a->liveness()->redials->redialling(b_id); }));
            for (int i = 0; i < 5; ++i) sim_.step(kHeartbeat);  // a few attempts at the old key go unanswered
        }
        // Its socket's address is free for the next life once the last task of the old one let go of it
        // (some end at their next wake-up on the clock).
        ASSERT_TRUE(sim_.advance_until([&] { return sim_.net->attach(b_addr).has_value(); }, 10ms, 2s));

        const SocketAddr again_addr = c.new_port ? sim_.next_addr() : b_addr;
        auto again =
            make(static_cast<uint8_t>(c.seed + 2), [&](node::ZereNodeConfig& cfg) { cfg.bind_addr = again_addr; });
        ASSERT_TRUE(again);
        ASSERT_NE(node::test::static_key_of(*again), old_key);
        node::start_arc(again);
        serve_echo(again);
        const auto& counters = a->liveness()->redials->counters;
        if (!c.before_eviction) {
            const uint64_t sent = counters.attempts.load();
            ASSERT_TRUE(sim_.advance_until([&] { return counters.attempts.load() > sent; }, 1ms, 1s));
        }
        // The new life's first announcement goes to the hub with its connect (the hub may take its
        // handshake only once an attempt of its own at the old key is over, and may probe the old
        // session before it takes the new one); the clock starts when a's index names the new key.
        auto joined = run(connect(*again, hub->local_addr(), node::test::static_key_of(*hub), hub->node_id()));
        ASSERT_TRUE(joined && *joined) << (joined ? (*joined).error().to_string() : "the connect did not end");
        ASSERT_TRUE(sim_.advance_until([&] { return holds_announced_key(*a, *again); }, 1ms, 3s));
        const uint64_t announced = sim_.clock->monotonic_ns();
        ASSERT_TRUE(sim_.advance_until([&] { return paired(*a, *again); }, 1ms, 3s));
        const uint64_t took_ms = (sim_.clock->monotonic_ns() - announced) / 1'000'000;
        EXPECT_LE(took_ms, 100u / 2) << "whole " << took_ms << " ms after a's index named the new key";
        announce(again, "redial-b-again");
        EXPECT_EQ(counters.new_key.load(), 1u);
        // The hub answered both lives' dials and took the new life's announcement over its new session:
        // that session is no old life's to dial past.
        if (c.before_eviction) {
            EXPECT_EQ(hub->liveness()->redials->counters.started.load(), 0u);
        }
        // Counted once the re-dial's last step is done: its announcement to the peer on the new session.
        EXPECT_TRUE(sim_.advance_until([&] { return counters.reconnected.load() == 1u; }, 10ms, 5s));
        EXPECT_FALSE(a->peers()->peer_lives->failure_of(b_id));
        EXPECT_EQ(call(a, again, "again"), "again");
        // Directly at the new life's address, not through the hub (whose death would cut the pair).
        const auto path = a->peers()->peers->with(b_id, [](const peers::PeerInfo& p) { return p.path; });
        ASSERT_TRUE(path);
        EXPECT_TRUE(std::holds_alternative<peers::DirectPath>(*path));
        EXPECT_EQ(peers::path_addr(*path), again->local_addr());
        EXPECT_EQ(again->local_addr() != b_addr, c.new_port);
        // The session stays: heartbeats flow on it both ways.
        const auto heard = [](const ZereNode& on, const ZereNode& of) {
            auto e = on.liveness()->peer_liveness->entries().get(of.node_id());
            return e ? e->sightings : 0;
        };
        const uint64_t on_a = heard(*a, *again);
        const uint64_t on_again = heard(*again, *a);
        EXPECT_TRUE(
            advance_until([&] { return heard(*a, *again) >= on_a + 3 && heard(*again, *a) >= on_again + 3; }, 2s));
        EXPECT_TRUE(paired(*a, *again));
    }
}

// A connect that meets another handshake of the node towards the same peer in flight (the node's own
// re-dial, or another caller) waits for it and ends with the session it made, instead of failing at
// once while the first is still on its way (here a slow link holds it for a second).
TEST_F(Redial, AConnectDuringAHandshakeInFlightWaitsForIt) {
    auto a = make(0x56);
    auto b = make(0x57);
    ASSERT_TRUE(a && b);
    for (const Node& n : {a, b}) node::start_arc(n);
    slow_link(a, b, 500ms);

    const auto key = node::test::static_key_of(*b);
    auto first = rt::spawn(rt_->handle(), connect_via_with_retries(*a, b->local_addr(), key, b->node_id()));
    ASSERT_TRUE(advance_until(
        [&] { return a->peers()->pending_routed->contains(relay::PendingRouted::key_of(b->node_id())); }, 1s));
    auto second = rt::spawn(rt_->handle(), connect_via_with_retries(*a, b->local_addr(), key, b->node_id()));
    ASSERT_TRUE(advance_until([&] { return first.is_finished() && second.is_finished(); }, 20s));
    auto r1 = first.join_blocking();
    auto r2 = second.join_blocking();
    ASSERT_TRUE(r1 && *r1) << (r1 ? (*r1).error().to_string() : "");
    ASSERT_TRUE(r2 && *r2) << (r2 ? (*r2).error().to_string() : "");
    EXPECT_EQ(**r2, b->node_id());
    ASSERT_TRUE(advance_until([&] { return paired(*a, *b); }, 3s));
    // And stays so past b's session time-out and eviction: b waited for a's proof.
    for (int i = 0; i < 20; ++i) sim_.step(kHeartbeat);
    EXPECT_TRUE(paired(*a, *b)) << "a holds " << session_of(*a, b->node_id()) << ", b holds "
                                << session_of(*b, a->node_id());
}

// A connect over a link slower than the responder's session time-out and eviction (500 ms each way
// against 300 ms and 600 ms): the responder hears nothing on the session it answered until the
// initiator's proof has made the round trip, and must not evict it meanwhile (its silence may fail the
// peer, and the proof ends that), or the connect reports a session only one end holds. Both ends hold
// it through the wait, heartbeats flow on it, and the responder holds the initiator for failed no more.
TEST_F(Redial, ASessionAnsweredOverASlowLinkOutlivesTheWaitForItsProof) {
    auto a = make(0x58);
    auto b = make(0x59);
    ASSERT_TRUE(a && b);
    for (const Node& n : {a, b}) node::start_arc(n);
    slow_link(a, b, 500ms);

    auto r = run(connect_via_with_retries(*a, b->local_addr(), node::test::static_key_of(*b), b->node_id()));
    ASSERT_TRUE(r && *r) << (r ? (*r).error().to_string() : "the connect did not end");
    const auto heard = [](const ZereNode& on, const ZereNode& of) {
        auto e = on.liveness()->peer_liveness->entries().get(of.node_id());
        return e ? e->sightings : 0;
    };
    const uint64_t on_a = heard(*a, *b);
    const uint64_t on_b = heard(*b, *a);
    // Through b's time-out and eviction and the proof's arrival, one heartbeat interval at a time.
    for (int i = 0; i < 30; ++i) {
        sim_.step(kHeartbeat);
        ASSERT_TRUE(paired(*a, *b)) << "after " << (i + 1) * 100 << " ms: a holds " << session_of(*a, b->node_id())
                                    << ", b holds " << session_of(*b, a->node_id());
    }
    EXPECT_GE(heard(*a, *b), on_a + 3);
    EXPECT_GE(heard(*b, *a), on_b + 3);
    EXPECT_FALSE(b->peers()->peer_lives->failure_of(a->node_id()));
}

// Two started nodes without a session dial each other at once (the messages cross on a link with
// delay): of the two handshakes one makes the session and both hold it, and packets flow on it.
TEST_F(Redial, CrossingDialsEndOnOneSessionBothEndsHold) {
    auto a = make(0x54);
    auto b = make(0x55);
    ASSERT_TRUE(a && b);
    for (const Node& n : {a, b}) node::start_arc(n);
    slow_link(a, b, 5ms);

    auto from_a = rt::spawn(rt_->handle(),
                            connect_via_with_retries(*a, b->local_addr(), node::test::static_key_of(*b), b->node_id()));
    auto from_b = rt::spawn(rt_->handle(),
                            connect_via_with_retries(*b, a->local_addr(), node::test::static_key_of(*a), a->node_id()));
    ASSERT_TRUE(advance_until([&] { return from_a.is_finished() && from_b.is_finished(); }, 20s));
    auto ra = from_a.join_blocking();
    auto rb = from_b.join_blocking();
    ASSERT_TRUE(ra && *ra) << (ra ? (*ra).error().to_string() : "");
    ASSERT_TRUE(rb && *rb) << (rb ? (*rb).error().to_string() : "");
    ASSERT_TRUE(advance_until([&] { return paired(*a, *b); }, 2s))
        << "a holds " << session_of(*a, b->node_id()) << ", b holds " << session_of(*b, a->node_id());
    // Heartbeats on the one session are heard at both ends.
    const auto heard = [](const ZereNode& on, const ZereNode& of) {
        auto e = on.liveness()->peer_liveness->entries().get(of.node_id());
        return e ? e->sightings : 0;
    };
    const uint64_t on_a = heard(*a, *b);
    const uint64_t on_b = heard(*b, *a);
    EXPECT_TRUE(advance_until([&] { return heard(*a, *b) >= on_a + 3 && heard(*b, *a) >= on_b + 3; }, 2s));
    EXPECT_TRUE(paired(*a, *b));
}

// A connect of an unstarted node is still waiting for its answer (a slow link) when the node starts:
// from then on only the node's receive loop reads the socket (its receive pool has one reader), and
// it hands the answer over to the connect, which ends within its one attempt on a session both ends
// hold. Before, the connect's reader went on reading beside the loop, and whichever took the answer
// first either read beside it or left the connect to its time-out.
TEST_F(Redial, AConnectStillWaitingWhenItsNodeStartsGetsItsAnswerThroughTheReceiveLoop) {
    auto a = make(0x5a, [](node::ZereNodeConfig& cfg) { cfg.handshake_retries = 1; });
    auto b = make(0x5b);
    ASSERT_TRUE(a && b);
    node::start_arc(b);
    SimLinkProfile slow;
    slow.delay = 200ms;
    sim_.net->set_link(a->local_addr(), b->local_addr(), slow);
    sim_.net->set_link(b->local_addr(), a->local_addr(), slow);

    auto dialling = rt::spawn(rt_->handle(), connect(*a, b->local_addr(), node::test::static_key_of(*b), b->node_id()));
    // Message 1 has left in both forms, and the connect's reader waits on a's socket.
    sim_.step(50ms);
    ASSERT_FALSE(dialling.is_finished());
    node::start_arc(a);
    ASSERT_TRUE(sim_.advance_until([&] { return dialling.is_finished(); }, 10ms, 2s));
    auto r = dialling.join_blocking();
    ASSERT_TRUE(r && *r) << (r ? (*r).error().to_string() : "");
    auto relayed = relay::routed_handler(*a);
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->counters().handshakes_completed.load(), 1u) << "the answer did not come through a's loop";
    ASSERT_TRUE(advance_until([&] { return paired(*a, *b); }, 1s));
}

// A re-dial whose peer announced a new key through a node that names no place for it (the copy came
// without the first relay's "seen_at") tries the old life's address once with the new key (a life
// restarted on its port answers there), then dials the new life through that node: it no longer goes
// on dialling the dead address, which kept the pair apart through the new lives.
TEST_F(Redial, ANewKeyAnnouncedWithoutItsPlaceIsDialledThroughItsRelayOnceTheOldAddressIsSilent) {
    auto a = make(0x74);
    auto relay = make(0x75);
    auto again = make(0x76);  // the peer's new life, known to `relay` only
    ASSERT_TRUE(a && relay && again);
    ASSERT_TRUE(node::test::pair_nodes(*rt_, *a, *relay));
    ASSERT_TRUE(node::test::pair_nodes(*rt_, *again, *relay));
    for (const Node& n : {a, relay, again}) node::start_arc(n);

    auto& redials = *a->liveness()->redials;
    std::optional<std::array<uint8_t, 32>> named;  // the key a's index names for the peer
    auto dialer = std::make_shared<Dialer>();
    dialer->connect = ConnectContext::from_node(*a);
    dialer->settings = RedialSettings::for_intervals(Duration::from_millis(100), Duration::from_secs(3));
    dialer->shutdown = a->lifecycle()->shutdown();
    dialer->runtime = rt_->handle();
    dialer->announced_key = [&](uint64_t) { return named; };
    redials.arm(dialer);

    // The old life, evicted at an address nobody holds now.
    maintenance::EvictedPeer old_life;
    old_life.node_id = again->node_id();
    old_life.addr = sim_.next_addr();
    old_life.static_key.fill(0x33);
    redials.evicted(dialer, old_life);
    for (int i = 0; i < 5; ++i) sim_.step(kHeartbeat);
    ASSERT_GT(redials.counters.attempts.load(), 0u);

    named = node::test::static_key_of(*again);
    AnnouncedPlace where;
    where.relay = relay->local_addr();
    where.key_before = old_life.static_key;
    const uint64_t to_nobody = sim_.net->stats().unroutable;
    redials.announced(again->node_id(), where);
    ASSERT_TRUE(advance_until([&] { return paired(*a, *again); }, 3s))
        << "a holds " << session_of(*a, again->node_id()) << ", the new life " << session_of(*again, a->node_id());
    EXPECT_LE(sim_.net->stats().unroutable - to_nobody, 1u) << "the new key went on to the old life's address";
    const auto path = a->peers()->peers->with(again->node_id(), [](const peers::PeerInfo& p) { return p.path; });
    ASSERT_TRUE(path);
    EXPECT_EQ(peers::path_addr(*path), relay->local_addr());
    EXPECT_TRUE(advance_until([&] { return redials.active() == 0; }, 3s));
    EXPECT_EQ(redials.counters.reconnected.load(), 1u);
}

// The pauses between attempts: doubling from the first delay to the ceiling, each within a quarter of
// its nominal value, and different for the two ends of a pair.
TEST(RedialPause, DoublesToItsCeilingWithinAQuarterEitherWay) {
    const auto s = RedialSettings::for_intervals(Duration::from_millis(500), Duration::from_secs(5));
    EXPECT_EQ(s.attempt_timeout, 500ms);
    EXPECT_EQ(s.first_delay, 500ms);
    EXPECT_EQ(s.max_delay, 1000ms);
    struct Case {
        uint64_t attempt;
        std::chrono::milliseconds nominal;
    };
    for (const Case& c : {Case{1, 500ms}, Case{2, 1000ms}, Case{3, 1000ms}, Case{40, 1000ms}}) {
        SCOPED_TRACE(c.attempt);
        for (uint64_t self = 1; self < 40; ++self) {
            const auto p = redial_pause(s, self, 1000 + self, c.attempt);
            EXPECT_GE(p, c.nominal * 3 / 4);
            EXPECT_LE(p, c.nominal * 5 / 4);
        }
    }
    EXPECT_NE(redial_pause(s, 7, 9, 1), redial_pause(s, 9, 7, 1));
    // A long heartbeat interval: attempts wait at most the handshake time-out; the ceiling is 60 s.
    const auto slow = RedialSettings::for_intervals(Duration::from_secs(3600), Duration::from_secs(5));
    EXPECT_EQ(slow.attempt_timeout, 5s);
    EXPECT_EQ(slow.max_delay, 60s);
}

// At most `max_peers` re-dials at once, none for a peer whose key the node does not know, each ended
// at `give_up_after` (node time) or when the node shuts down.
TEST_F(Redial, ReDialsAreCappedAndEnd) {
    auto a = make(0x56);
    ASSERT_TRUE(a);
    node::start_arc(a);
    auto& redials = *a->liveness()->redials;
    auto dialer = std::make_shared<Dialer>();
    dialer->connect = ConnectContext::from_node(*a);
    dialer->settings = RedialSettings::for_intervals(Duration::from_millis(100), Duration::from_secs(3));
    dialer->settings.max_peers = 2;
    dialer->settings.give_up_after = 2s;
    dialer->shutdown = a->lifecycle()->shutdown();
    dialer->runtime = rt_->handle();

    // Peers nobody holds the addresses of: every attempt goes unanswered.
    auto gone = [&](uint64_t id, uint8_t key_byte) {
        maintenance::EvictedPeer p;
        p.node_id = id;
        p.addr = sim_.next_addr();
        p.static_key.fill(key_byte);
        return p;
    };
    redials.evicted(dialer, gone(101, 1));
    redials.evicted(dialer, gone(101, 1));  // already being re-dialled
    redials.evicted(dialer, gone(102, 2));
    redials.evicted(dialer, gone(103, 3));  // beyond the cap
    redials.evicted(dialer, gone(104, 0));  // no key
    EXPECT_EQ(redials.active(), 2u);
    EXPECT_EQ(redials.counters.started.load(), 2u);
    EXPECT_EQ(redials.counters.over_cap.load(), 1u);
    EXPECT_EQ(redials.counters.no_key.load(), 1u);

    ASSERT_TRUE(advance_until([&] { return redials.active() == 0; }, 4s));
    EXPECT_EQ(redials.counters.given_up.load(), 2u);
    EXPECT_GE(redials.counters.attempts.load(), 6u);

    // A session under the id that was not made with the dialled key (a claim by whoever holds the
    // mesh key) leaves the re-dial going; one made with that key ends it.
    auto held = [&](uint64_t id, uint8_t key_byte) {
        crypto::SessionKeys keys;
        keys.session_id = id * 1000 + key_byte;
        keys.remote_static.fill(key_byte);
        peers::PeerInfo info;
        info.path = peers::DirectPath{sim_.next_addr()};
        info.session = Session::create(keys, 1, false);
        info.node_id = id;
        info.static_key = keys.remote_static;
        a->peers()->peers->insert_or_assign(id, info);
    };
    const uint64_t superseded = redials.counters.superseded.load();
    const uint64_t given_up = redials.counters.given_up.load();
    redials.evicted(dialer, gone(107, 7));
    held(107, 0);
    redials.evicted(dialer, gone(108, 8));
    held(108, 8);
    ASSERT_TRUE(advance_until([&] { return redials.active() == 0; }, 4s));
    EXPECT_EQ(redials.counters.superseded.load(), superseded + 1) << "only the session with the dialled key ends it";
    EXPECT_EQ(redials.counters.given_up.load(), given_up + 1) << "a claimed session ended the re-dial";
    (void)a->peers()->peers->erase(107);
    (void)a->peers()->peers->erase(108);

    redials.evicted(dialer, gone(105, 5));
    EXPECT_EQ(redials.active(), 1u);
    (void)rt::block_on(rt_->handle(), node::shutdown(*a));
    EXPECT_TRUE(node::test::eventually([&] { return redials.active() == 0; }));
    redials.evicted(dialer, gone(106, 6));
    EXPECT_EQ(redials.active(), 0u) << "no re-dial once the node is shut down";
}

}  // namespace
}  // namespace qel::zere::connect
