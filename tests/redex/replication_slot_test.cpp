#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "redex/manager.hpp"
#include "redex/replication_slot.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/node.hpp"
#include "zere/receive/dispatch_slots.hpp"

namespace qel::redex {
namespace {

using zere::node::InboundEvent;
using zere::node::test::eventually;

// A route step as the replication engine would install: the channel id at bytes 3-34, offered to the
// first queue of that channel's runtime.
class TestRouteStep final : public ReplicationRouteStep {
public:
    bool route(const InboundEvent& event, const RuntimeRegistry& runtimes, RouterScratch&) override {
        if (event.bytes.size() < 35) return false;
        ReplicationChannelId id{};
        std::copy_n(event.bytes.begin() + 3, 32, id.begin());
        auto h = runtimes.get(id);
        if (!h) return false;
        return bool((*h)->primary->try_send(ReplicationEvent{event.from_node, Bytes::copy_from(event.bytes)}));
    }
};

std::vector<uint8_t> event_for(std::string_view channel) {
    std::vector<uint8_t> b{0x00, 0x0E, 0x22};
    const auto id = replication_channel_id(channel);
    b.insert(b.end(), id.begin(), id.end());
    b.resize(52, 0);
    return b;
}

TEST(ReplicationRouter, DropsAndCountsUntilTheRouteStepIsInstalled) {
    auto runtime = zere::node::test::make_runtime(2);
    auto node = *zere::node::ZereNode::create(zere::EntityKeypair::generate(), zere::node::test::loopback_config(),
                                              runtime->handle());
    auto redex = Redex::create({runtime->handle(), nullptr});
    redex->enable_replication(node);
    // Wiring installs the replication engine; this test exercises the router without it.
    replication_route_step().install(nullptr);
    replication_runtime_starter().install(nullptr);
    auto handler = node->dispatch()->replication_handler_slot->get();
    ASSERT_TRUE(handler);
    auto router = redex->replication_wiring()->router;

    RedexFileConfig cfg;
    cfg.replication = ReplicationConfig{};
    cfg.replication->factor = 1;  // this node alone: it has no peer to place a copy on
    ASSERT_TRUE(redex->open_file(*zere::channel::ChannelName::make("rep/a"), cfg));
    const auto bytes = event_for("rep/a");
    InboundEvent ev;
    ev.from_node = 42;
    ev.bytes = bytes;
    ev.subprotocol_id = 0x0E00;

    handler->handle(ev);
    EXPECT_EQ(router->counters().received.load(), 1u);
    EXPECT_EQ(router->counters().undecoded.load(), 1u);

    auto step = std::make_shared<TestRouteStep>();
    replication_route_step().install(step);
    handler->handle(ev);
    const auto unknown = event_for("rep/none");
    InboundEvent other = ev;
    other.bytes = unknown;
    handler->handle(other);
    replication_route_step().install(nullptr);
    EXPECT_EQ(router->counters().received.load(), 3u);
    EXPECT_EQ(router->counters().undecoded.load(), 1u);
    EXPECT_EQ(router->counters().undelivered.load(), 1u);  // unknown channel

    // A second manager wired to the same node takes the slot over.
    auto second = Redex::create({runtime->handle(), nullptr});
    second->enable_replication(node);
    EXPECT_EQ(node->dispatch()->replication_handler_slot->get(), second->replication_wiring()->router);
}

TEST(ReplicationRouter, InertRuntimeDrainsBothQueuesAndStops) {
    auto runtime = zere::node::test::make_runtime(2);
    auto make = [&] {
        ReplicationStart s{.name = *zere::channel::ChannelName::make("inert/x")};
        s.channel_id = replication_channel_id("inert/x");
        s.metrics = std::make_shared<ReplicationMetrics>();
        s.runtime = runtime->handle();
        auto primary = rt::mpsc::channel<ReplicationQueueItem>(kPrimaryQueueCapacity);
        auto responses = rt::mpsc::channel<ReplicationQueueItem>(kResponseQueueCapacity);
        s.primary_tx.emplace(std::move(primary.first));
        s.primary_rx.emplace(std::move(primary.second));
        s.responses_tx.emplace(std::move(responses.first));
        s.responses_rx.emplace(std::move(responses.second));
        return start_inert_runtime(std::move(s));
    };
    auto h = make();
    EXPECT_EQ(h.metrics->leader_lag_us.load(), kLagAbsent);
    EXPECT_EQ(h.metrics->sync_bytes_total.load(), 0u);
    // Fill both queues beyond their capacity over time: everything is drained, nothing blocks.
    for (int i = 0; i < 3000; ++i) {
        while (!h.primary->try_send(ReplicationEvent{1, {}})) std::this_thread::yield();
        while (!h.responses->try_send(ReplicationEvent{1, {}})) std::this_thread::yield();
    }
    EXPECT_FALSE(h.task.is_finished());
    // The stop command is dropped while the second queue is full, so offer it until it is taken.
    EXPECT_TRUE(eventually([&] {
        h.offer_stop();
        return h.task.is_finished();
    }));

    // Dropping every sender closes the queues, which also ends the task.
    auto g = make();
    auto task = g.task;
    g.primary.reset();
    g.responses.reset();
    EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
}

}  // namespace
}  // namespace qel::redex
