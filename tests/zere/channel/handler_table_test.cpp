#include <gtest/gtest.h>

#include <vector>

#include "zere/channel/greedy_feed.hpp"
#include "zere/channel/handler_table.hpp"
#include "zere/identity/node_id.hpp"

namespace qel::zere::channel {
namespace {

struct Recorder final : ChannelFrameSink {
    struct Seen {
        uint64_t hash, from, origin;
        peers::EntityId entity;
    };
    std::vector<Seen> frames;
    void on_frame(const ChannelFrame& f) override {
        frames.push_back({f.channel_hash, f.event.from_node, f.sender_origin_hash, f.sender_entity});
    }
};

// Two hashes in one bucket (same low 16 bits).
constexpr uint64_t kA = 0x0000'0001'0000'ABCDULL;
constexpr uint64_t kB = 0x0000'0002'0000'ABCDULL;

TEST(ChannelHandlerTable, RegisterRefusesADuplicateHashAndNumbersFromOne) {
    ChannelHandlerTable t;
    auto a = std::make_shared<Recorder>();
    EXPECT_EQ(t.register_handler(kA, a), 1u);
    EXPECT_EQ(t.register_handler(kA, std::make_shared<Recorder>()), std::nullopt);
    EXPECT_EQ(t.register_handler(kB, std::make_shared<Recorder>()), 2u);
    EXPECT_EQ(t.find(kA), a);
    EXPECT_EQ(t.find(0x0000'0003'0000'ABCDULL), nullptr);  // same hint, other hash
}

TEST(ChannelHandlerTable, RemovalByHashAndId) {
    ChannelHandlerTable t;
    auto a = std::make_shared<Recorder>();
    auto b = std::make_shared<Recorder>();
    const uint64_t ida = *t.register_handler(kA, a);
    const uint64_t idb = *t.register_handler(kB, b);

    EXPECT_EQ(t.remove(kA, idb), nullptr);  // right hash, wrong id
    EXPECT_EQ(t.find(kA), a);

    EXPECT_EQ(t.remove(kA, ida), a);  // the neighbour in the bucket stays
    EXPECT_EQ(t.find(kB), b);
    EXPECT_TRUE(t.has_bucket(0xABCD));
    EXPECT_EQ(t.remove(kA, ida), nullptr);  // twice: nothing

    EXPECT_EQ(t.remove(kB, idb), b);  // the last one takes the bucket with it
    EXPECT_FALSE(t.has_bucket(0xABCD));
    // A registration after the removal gets a fresh bucket and the next id.
    EXPECT_EQ(t.register_handler(kA, a), 3u);
    EXPECT_TRUE(t.has_bucket(0xABCD));
}

TEST(ChannelFrameDelivery, NamesTheBoundSenderAndDropsAnUnboundOne) {
    auto table = std::make_shared<ChannelHandlerTable>();
    auto entities = std::make_shared<peers::PeerEntityMap>();
    ChannelFrameDelivery delivery(table, entities);
    auto rec = std::make_shared<Recorder>();
    ASSERT_TRUE(table->register_handler(kA, rec));

    node::InboundEvent ev;
    ev.from_node = 42;
    ev.origin_hash = 0xDEAD'BEEF;            // whatever the sender wrote into its header
    EXPECT_FALSE(delivery.deliver(ev, kB));  // no handler: the caller queues the event
    EXPECT_TRUE(delivery.deliver(ev, kA));   // handler, but no bound entity: dropped
    EXPECT_EQ(delivery.unbound_dropped(), 1u);
    EXPECT_TRUE(rec->frames.empty());

    peers::EntityId e{};
    e.fill(9);
    entities->insert_or_assign(42, e);
    EXPECT_TRUE(delivery.deliver(ev, kA));
    ASSERT_EQ(rec->frames.size(), 1u);
    EXPECT_EQ(rec->frames[0].hash, kA);
    EXPECT_EQ(rec->frames[0].from, 42u);
    EXPECT_EQ(rec->frames[0].entity, e);
    EXPECT_EQ(rec->frames[0].origin, derive_origin_hash(e));
    EXPECT_NE(rec->frames[0].origin, 0xDEAD'BEEFu);

    // A channel hash with bit 48 set reaches the receiver without it (the stream id carries that bit
    // for every channel); its handler still gets the frame, under its full hash.
    constexpr uint64_t kHigh = kB | (1ULL << 48);
    ASSERT_TRUE(table->register_handler(kHigh, rec));
    EXPECT_TRUE(delivery.deliver(ev, kHigh & ~(1ULL << 48)));
    ASSERT_EQ(rec->frames.size(), 2u);
    EXPECT_EQ(rec->frames[1].hash, kHigh);
}

// The greedy observer is offered the events that no local handler takes, named by the origin of the
// sender's bound entity; with its slot empty nothing is offered.
TEST(ChannelFrameDelivery, OffersUnhandledEventsToTheGreedyObserver) {
    struct Observer final : node::EventObserver {
        std::vector<std::pair<uint16_t, uint64_t>> seen;  // channel key, origin
        void observe_event(uint16_t key, uint64_t origin, std::shared_ptr<const predicate::CapabilityRecord>,
                           Bytes) override {
            seen.emplace_back(key, origin);
        }
    };
    auto slot = std::make_shared<node::GreedyObserverSlot>();
    auto entities = std::make_shared<peers::PeerEntityMap>();
    ChannelFrameDelivery delivery(std::make_shared<ChannelHandlerTable>(), entities,
                                  std::make_shared<GreedyFeed>(slot, nullptr));
    node::InboundEvent ev;
    ev.from_node = 42;
    ev.channel_hint = 0xABCD;
    EXPECT_FALSE(delivery.deliver(ev, kA));  // empty slot: nothing to offer to

    auto observer = std::make_shared<Observer>();
    slot->install(observer);
    EXPECT_FALSE(delivery.deliver(ev, kA));  // unbound sender: origin 0
    peers::EntityId e{};
    e.fill(7);
    entities->insert_or_assign(42, e);
    EXPECT_FALSE(delivery.deliver(ev, kA));
    const std::vector<std::pair<uint16_t, uint64_t>> want{{0xABCD, 0}, {0xABCD, derive_origin_hash(e)}};
    EXPECT_EQ(observer->seen, want);
}

}  // namespace
}  // namespace qel::zere::channel
