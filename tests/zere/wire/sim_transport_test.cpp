// The simulated network: delivery between endpoints, the fate of datagrams per seed (loss,
// duplication, delay, reordering) on the manual clock, partitions, the caps of its queues, how it
// settles (and a test's steps with it), and mesh nodes built on it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "zere/connect/connect.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/node.hpp"
#include "zere/wire/sim_transport.hpp"

#include "support/node_pair.hpp"
#include "support/wait.hpp"
#include "zere/support/sim_mesh.hpp"

namespace qel::zere {
namespace {

using namespace std::chrono_literals;

class SimNetworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        rt::RuntimeOptions o;
        o.worker_threads = 2;
        rt_ = *rt::Runtime::create(o);
        clock_ = std::make_shared<rt::ManualClock>();
    }

    std::shared_ptr<SimNetwork> network(SimNetworkSettings s = {}) {
        return SimNetwork::create(rt_->handle(), clock_, s);
    }
    static std::shared_ptr<Transport> attach(SimNetwork& net, uint8_t host, uint16_t port = 0) {
        auto t = net.attach(SocketAddr::v4({127, 0, 0, host}, port));
        EXPECT_TRUE(t) << t.error().to_string();
        return *t;
    }
    static void send(Transport& from, const Transport& to, const std::string& text) {
        auto sent = from.try_send_to(Bytes::copy_from(text), to.local_addr());
        ASSERT_TRUE(sent && *sent);
    }
    // Everything waiting at `t` now, as text.
    static std::vector<std::string> drain(Transport& t) {
        std::vector<std::string> out;
        for (;;) {
            auto got = t.try_recv();
            if (!got || !*got) return out;
            out.emplace_back(reinterpret_cast<const char*>((*got)->data.data()), (*got)->data.size());
        }
    }
    // Moves the clock on and waits (bounded, in real time) until nothing is in flight any more.
    void advance_until_arrived(SimNetwork& net, std::chrono::nanoseconds d) {
        clock_->advance(d);
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (net.in_flight() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
        ASSERT_EQ(net.in_flight(), 0u);
    }

    // 200 numbered datagrams from one endpoint to another through `profile`: what arrives, in order.
    std::vector<std::string> run_pattern(uint64_t seed, const SimLinkProfile& profile) {
        SimNetworkSettings s;
        s.seed = seed;
        s.link = profile;
        auto net = network(s);
        auto a = attach(*net, 1);
        auto b = attach(*net, 2);
        for (int i = 0; i < 200; ++i) send(*a, *b, std::to_string(i));
        advance_until_arrived(*net, 1s);
        return drain(*b);
    }

    std::shared_ptr<rt::Runtime> rt_;
    std::shared_ptr<rt::ManualClock> clock_;
};

TEST_F(SimNetworkTest, EndpointsTakeAddressesAndExchangeDatagramsAtOnce) {
    auto net = network();
    auto a = attach(*net, 1);
    auto b = attach(*net, 2, 5000);
    EXPECT_EQ(a->local_addr().to_string(), "127.0.0.1:40000");
    EXPECT_EQ(attach(*net, 1)->local_addr().to_string(), "127.0.0.1:40001");  // left at once, port not reused
    EXPECT_EQ(b->local_addr().to_string(), "127.0.0.2:5000");
    auto taken = net->attach(SocketAddr::v4({127, 0, 0, 2}, 5000));
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().code, EADDRINUSE);
    EXPECT_EQ(a->native_handle(), -1);

    // No delay: the datagram waits at the receiver when the send returns, from the sender's address,
    // in storage of its own.
    const Bytes sent = Bytes::copy_from("hello");
    ASSERT_TRUE(a->try_send_to(sent, b->local_addr()));
    auto got = b->try_recv();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->source, a->local_addr());
    EXPECT_EQ((*got)->data, sent);
    EXPECT_NE((*got)->data.data(), sent.data());
    EXPECT_EQ((*got)->writable, (*got)->data.data());

    // The awaited receive and the batch send.
    auto waited = rt::block_on(*rt_, [](std::shared_ptr<Transport> a, std::shared_ptr<Transport> b) -> rt::Task<bool> {
        const std::vector<Bytes> batch = {Bytes::copy_from("x"), Bytes::copy_from("yz")};
        const SocketAddr to = b->local_addr();
        auto sent = co_await a->send_batch(batch, std::span<const SocketAddr>(&to, 1));
        if (sent.sent != 2 || sent.error) co_return false;
        auto first = co_await b->recv();
        auto second = co_await b->recv();
        co_return first&& second && first->data.size() == 1 && second->data.size() == 2;
    }(a, b));
    EXPECT_TRUE(waited);

    // To nobody, to an endpoint that left, and an oversized datagram: each counted, none delivered.
    ASSERT_TRUE(a->try_send_to(sent, SocketAddr::v4({127, 0, 0, 9}, 1)));
    SocketAddr gone;
    {
        auto c = attach(*net, 3);
        gone = c->local_addr();
    }
    ASSERT_TRUE(a->try_send_to(sent, gone));
    EXPECT_EQ(net->stats().unroutable, 2u);
    ASSERT_TRUE(a->try_send_to(Bytes(std::vector<uint8_t>(Transport::kRecvRoom + 1, 7)), b->local_addr()));
    EXPECT_TRUE(drain(*b).empty());
    EXPECT_EQ(b->oversized_dropped(), 1u);
}

TEST_F(SimNetworkTest, DelayedDatagramsArriveWhenTheClockPassesTheirInstant) {
    SimNetworkSettings s;
    s.link.delay = 50ms;
    auto net = network(s);
    auto a = attach(*net, 1);
    auto b = attach(*net, 2);
    send(*a, *b, "one");
    send(*a, *b, "two");
    clock_->advance(49ms);
    EXPECT_TRUE(drain(*b).empty());
    EXPECT_EQ(net->in_flight(), 2u);
    advance_until_arrived(*net, 1ms);
    EXPECT_EQ(drain(*b), (std::vector<std::string>{"one", "two"}));

    // A link of its own: no delay from b to a while a to b keeps the network's.
    net->set_link(b->local_addr(), a->local_addr(), SimLinkProfile{});
    send(*b, *a, "back");
    EXPECT_EQ(drain(*a), std::vector<std::string>{"back"});
}

TEST_F(SimNetworkTest, FateOfEveryDatagramFollowsTheSeed) {
    struct Case {
        const char* name;
        SimLinkProfile profile;
    };
    SimLinkProfile lossy;
    lossy.loss = 0.3;
    SimLinkProfile doubled;
    doubled.duplicate = 0.3;
    SimLinkProfile jittered;
    jittered.jitter = 20ms;
    SimLinkProfile reordered;
    reordered.reorder = 0.3;
    reordered.reorder_delay = 5ms;
    SimLinkProfile everything{0.2, 0.2, 3ms, 10ms, 0.2, 5ms};
    for (const Case& c : {Case{"loss", lossy}, Case{"duplicate", doubled}, Case{"jitter", jittered},
                          Case{"reorder", reordered}, Case{"all", everything}}) {
        SCOPED_TRACE(c.name);
        const auto first = run_pattern(7, c.profile);
        EXPECT_EQ(run_pattern(7, c.profile), first);
        EXPECT_NE(run_pattern(8, c.profile), first);
        std::vector<std::string> in_order;
        for (int i = 0; i < 200; ++i) in_order.push_back(std::to_string(i));
        // Each profile does what it says: fewer, more, or the same datagrams out of order.
        if (c.profile.loss > 0 && c.profile.duplicate == 0) {
            EXPECT_LT(first.size(), 200u);
            EXPECT_GT(first.size(), 100u);
        }
        if (c.profile.duplicate > 0 && c.profile.loss == 0) {
            EXPECT_GT(first.size(), 200u);
        }
        if (c.profile.loss == 0 && c.profile.duplicate == 0) {
            EXPECT_NE(first, in_order);
            auto sorted = first;
            std::sort(sorted.begin(), sorted.end());
            auto expected = in_order;
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(sorted, expected);
        }
    }
}

TEST_F(SimNetworkTest, CutsDropBothWaysAndInFlightUntilHealed) {
    SimNetworkSettings s;
    s.link.delay = 10ms;
    auto net = network(s);
    auto a = attach(*net, 1);
    auto b = attach(*net, 2);
    auto c = attach(*net, 3);
    send(*a, *b, "in flight");
    net->cut({a->local_addr()}, {b->local_addr()});
    send(*b, *a, "cut");
    send(*a, *c, "open");
    advance_until_arrived(*net, 10ms);
    EXPECT_TRUE(drain(*a).empty());
    EXPECT_TRUE(drain(*b).empty());
    EXPECT_EQ(drain(*c), std::vector<std::string>{"open"});
    EXPECT_EQ(net->stats().partitioned, 2u);

    net->heal({b->local_addr()}, {a->local_addr()});
    send(*b, *a, "healed");
    advance_until_arrived(*net, 10ms);
    EXPECT_EQ(drain(*a), std::vector<std::string>{"healed"});
}

TEST_F(SimNetworkTest, QueuesAreCappedAndCountTheirDrops) {
    SimNetworkSettings s;
    s.inbox_capacity = 4;
    s.in_flight_capacity = 3;
    auto net = network(s);
    auto a = attach(*net, 1);
    auto b = attach(*net, 2);
    for (int i = 0; i < 10; ++i) send(*a, *b, std::to_string(i));
    EXPECT_EQ(drain(*b), (std::vector<std::string>{"0", "1", "2", "3"}));
    EXPECT_EQ(net->stats().inbox_dropped, 6u);

    SimLinkProfile slow;
    slow.delay = 1ms;
    net->set_default_link(slow);
    for (int i = 0; i < 5; ++i) send(*a, *b, std::to_string(i));
    EXPECT_EQ(net->stats().in_flight_dropped, 2u);
    advance_until_arrived(*net, 1ms);
    EXPECT_EQ(drain(*b).size(), 3u);
}

// A receive loop whose handling of each batch takes `each` of real time (a loaded machine's): it is
// away from its endpoint meanwhile. Counts what it handled.
rt::Task<void> slow_reader(std::shared_ptr<Transport> t, std::shared_ptr<std::atomic<size_t>> handled,
                           std::chrono::milliseconds each) {
    std::array<Datagram, Transport::kRecvBatch> batch;
    for (;;) {
        auto got = t->try_recv_batch(batch);
        if (!got) co_return;
        if (*got == 0) {
            auto ready = co_await t->wait_readable();
            if (!ready) co_return;
            continue;
        }
        co_await rt::system_node_clock()->sleep(each);
        handled->fetch_add(*got);
    }
}

// A reader that takes one datagram and returns without waiting again (a handshake read before its
// node starts).
rt::Task<void> one_read(std::shared_ptr<Transport> t) {
    auto ready = co_await t->wait_readable();
    if (!ready) co_return;
    auto got = t->try_recv();
    (void)got;
}

// The network is settled once every reader has handled what it took and waits again; an endpoint
// nobody reads, or whose reader's wait was cancelled, holds nothing up; a reader that left without a
// cancelled wait is taken as gone after a while of absence.
TEST_F(SimNetworkTest, SettlesOnceEveryReaderHasHandledWhatItTookAndWaitsAgain) {
    auto net = network();
    auto a = attach(*net, 1);
    auto b = attach(*net, 2);
    send(*a, *b, "unread");
    EXPECT_EQ(net->wait_settled(0ms), "") << "nobody reads b yet";

    auto handled = std::make_shared<std::atomic<size_t>>(0);
    auto reader = rt::spawn(rt_->handle(), slow_reader(b, handled, 300ms));
    std::string held;
    ASSERT_TRUE(qel::test::eventually([&] { return !(held = net->wait_settled(0ms)).empty(); }))
        << "the reader took what waited";
    EXPECT_THAT(held, ::testing::HasSubstr(b->local_addr().to_string()));
    EXPECT_EQ(net->wait_settled(10s), "");
    EXPECT_EQ(handled->load(), 1u) << "settled before the reader had handled what it took";
    send(*a, *b, "more");
    EXPECT_EQ(net->wait_settled(10s), "");
    EXPECT_EQ(handled->load(), 2u);

    // The loop ended in its wait: datagrams wait for nobody.
    reader.abort();
    ASSERT_TRUE(qel::test::eventually([&] { return reader.is_finished(); }));
    send(*a, *b, "after the loop");
    EXPECT_EQ(net->wait_settled(0ms), "");

    // A reader that read and left: held up until it has been away for a while, then gone.
    auto c = attach(*net, 3);
    auto left = rt::spawn(rt_->handle(), one_read(c));
    send(*a, *c, "answer");
    ASSERT_TRUE(qel::test::eventually([&] { return left.is_finished(); }));
    send(*a, *c, "to nobody");
    const auto since = std::chrono::steady_clock::now();
    EXPECT_NE(net->wait_settled(0ms), "");
    EXPECT_EQ(net->wait_settled(10s), "");
    EXPECT_GE(std::chrono::steady_clock::now() - since, SimNetwork::kReaderGoneAfter / 2);
}

// A test's step returns once the datagrams the step delivered are handled: sent at once, and due
// within the step after a delay (the reader slower than the wait for the clock's sleepers).
TEST_F(SimNetworkTest, AStepReturnsOnceTheReadersHandledWhatItDelivered) {
    test::SimMesh sim(rt_->handle());
    auto a = *sim.net->attach(sim.next_addr());
    auto b = *sim.net->attach(sim.next_addr());
    auto handled = std::make_shared<std::atomic<size_t>>(0);
    auto reader = rt::spawn(rt_->handle(), slow_reader(b, handled, 300ms));
    send(*a, *b, "first");
    ASSERT_TRUE(qel::test::eventually([&] { return handled->load() == 1; }));

    send(*a, *b, "now");
    sim.step(1ms);
    EXPECT_EQ(handled->load(), 2u);

    SimLinkProfile slow;
    slow.delay = 50ms;
    sim.net->set_link(a->local_addr(), b->local_addr(), slow);
    send(*a, *b, "delayed");
    sim.step(100ms);
    EXPECT_EQ(handled->load(), 3u);
    reader.abort();
}

// Two mesh nodes on the network: the handshake runs over it and each knows the other at its
// simulated address.
TEST_F(SimNetworkTest, NodesBuiltOnTheNetworkConnect) {
    auto net = SimNetwork::create(rt_->handle(), rt::system_node_clock());
    auto make = [&](uint8_t host) {
        std::array<uint8_t, 32> psk{};
        psk.fill(7);
        auto cfg = node::ZereNodeConfig::defaults(SocketAddr::v4({127, 0, 0, host}, 0), psk);
        node::BuildHooks hooks;
        hooks.transport_factory = net->factory();
        auto made = node::ZereNode::create(EntityKeypair::generate(), std::move(cfg), rt_->handle(),
                                           rt::system_node_clock(), std::move(hooks));
        EXPECT_TRUE(made) << made.error().to_string();
        return *made;
    };
    auto a = make(1);
    auto b = make(2);
    EXPECT_EQ(a->local_addr().to_string(), "127.0.0.1:40000");
    SocketAddr seen;
    ASSERT_TRUE(node::test::pair_through(rt_->handle(), *a, *b, a->local_addr(), &seen));
    EXPECT_EQ(seen, b->local_addr());
    EXPECT_GT(net->stats().delivered, 0u);
}

}  // namespace
}  // namespace qel::zere
