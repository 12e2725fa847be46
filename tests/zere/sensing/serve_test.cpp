// Serving an interest on its producer and relaying a producer's period floor, observed through a
// recording send seam.
#include <gtest/gtest.h>

#include "zere/sensing/serve.hpp"

namespace qel::zere::sensing {
namespace serve_test {

Instant ms(uint64_t v) { return Duration::from_millis(v); }

struct Sent {
    uint64_t node;
    uint32_t stream_id;
    uint16_t subprotocol;
    std::vector<uint8_t> event;
};

struct Fixture {
    std::shared_ptr<const EntityKeypair> keys = std::make_shared<const EntityKeypair>(EntityKeypair::generate());
    std::unique_ptr<SensingPlane> plane;
    std::vector<Sent> sent;
    int wakes = 0;

    explicit Fixture(std::optional<uint64_t> cap = 16) {
        SensingPlaneConfig c;
        c.own_node = keys->node_id();
        c.keypair = keys;
        c.owner_root.fill(0x11);
        c.producer_cap = cap;
        c.producer_epoch = 1234;
        plane = std::make_unique<SensingPlane>(c);
        plane->send = [this](uint64_t n, uint32_t sid, uint16_t sp, std::vector<uint8_t> ev) {
            sent.push_back({n, sid, sp, std::move(ev)});
        };
        plane->wake_producer = [this] { ++wakes; };
    }
    uint64_t own() const { return keys->node_id(); }
    SensingInterest interest(uint64_t producer) const {
        SensingInterest i;
        i.name = "temp";
        i.scope = SensingScope::single_node(producer);
        i.owner_root = plane->config.owner_root;
        return i;
    }
    SensingStreamKey key(const SensingInterest& i, uint64_t producer) const { return {i.name, i.digest(), producer}; }
    void admit(const SensingStreamKey& k, SensingSubscriber s, uint64_t period_ms) {
        std::lock_guard lock(plane->table_lock);
        ASSERT_TRUE(plane->table.admit(k, s, ms(period_ms), Duration::from_secs(30), plane->config.owner_root, ms(0))
                        .admitted());
    }
    SensingRecord decode_verified(const std::vector<uint8_t>& bytes) const {
        auto r = decode_record(bytes);
        EXPECT_TRUE(r.has_value());
        const Id32 digest = attestation_digest(*r);
        EXPECT_TRUE(verify_ed25519(keys->entity_id(), digest, r->signature));
        return *r;
    }
};

const SensingSubscriber kHolder{SensingSubscriber::kLocalHolder, 0};

TEST(SensingServe, NoLiveSubscriberOrRegisteredInterestSendsNothing) {
    Fixture f;
    const auto in = f.interest(f.own());
    const auto k = f.key(in, f.own());
    serve_sensing_interest(*f.plane, k, in, kHolder, ms(1));
    EXPECT_EQ(f.plane->producer->size(), 0u);
    EXPECT_EQ(f.wakes, 0);

    f.admit(k, SensingSubscriber::remote(5), 80);
    serve_sensing_interest(*f.plane, k, in, SensingSubscriber::remote(5), ms(1));
    EXPECT_EQ(f.wakes, 1);
    EXPECT_TRUE(f.sent.empty());
    ASSERT_NE(f.plane->producer->find(in.digest()), nullptr);
    EXPECT_EQ(f.plane->producer->find(in.digest())->interval, ms(80));

    // Without the producer table nothing happens at all.
    Fixture none(std::nullopt);
    none.admit(k, SensingSubscriber::remote(5), 80);
    serve_sensing_interest(*none.plane, k, in, SensingSubscriber::remote(5), ms(1));
    EXPECT_EQ(none.wakes, 0);
}

TEST(SensingServe, FullTableWithdrawsTheHolder) {
    Fixture f(1);
    const auto other = [&] {
        auto i = f.interest(f.own());
        i.name = "other";
        return i;
    }();
    f.admit(f.key(other, f.own()), kHolder, 80);
    serve_sensing_interest(*f.plane, f.key(other, f.own()), other, kHolder, ms(1));
    const auto in = f.interest(f.own());
    const auto k = f.key(in, f.own());
    f.admit(k, SensingSubscriber::remote(5), 80);
    serve_sensing_interest(*f.plane, k, in, SensingSubscriber::remote(5), ms(1));
    std::lock_guard lock(f.plane->table_lock);
    EXPECT_FALSE(f.plane->table.live_period(k, ms(1)));
    EXPECT_TRUE(f.sent.empty());
}

TEST(SensingServe, BelowTheMinimumEvictsAndTellsEachSubscriberTheFloor) {
    Fixture f;
    const auto in = f.interest(f.own());
    const auto k = f.key(in, f.own());
    f.admit(k, SensingSubscriber::remote(5), 20);
    f.admit(k, SensingSubscriber::remote(6), 30);
    f.admit(k, kHolder, 20);
    // A requester held by this node's controller, also below the floor.
    {
        std::lock_guard lock(f.plane->controller_lock);
        auto reg = f.plane->controller->register_interest(in, 77, ms(20), Duration::from_secs(30), {}, ms(0));
        ASSERT_TRUE(reg.has_value());
        ASSERT_EQ(reg->accepted, (std::vector<uint64_t>{f.own()}));
    }
    serve_sensing_interest(*f.plane, k, in, kHolder, ms(1));
    EXPECT_EQ(f.plane->counters.floor_answers.load(), 1u);

    // Two copies to the remote subscribers, then the relay passes the same bytes to the requester.
    ASSERT_EQ(f.sent.size(), 3u);
    std::vector<uint64_t> to;
    for (const auto& s : f.sent) {
        to.push_back(s.node);
        EXPECT_EQ(s.subprotocol, kSensingRecordSubprotocol);
        EXPECT_EQ(s.stream_id, kSensingRecordSubprotocol);
        EXPECT_EQ(s.event, f.sent[0].event);
    }
    std::sort(to.begin(), to.begin() + 2);
    EXPECT_EQ(to, (std::vector<uint64_t>{5, 6, 77}));
    const SensingRecord r = f.decode_verified(f.sent[0].event);
    EXPECT_EQ(r.kind, (RecordKind{5, 0}));
    EXPECT_EQ(r.declared_period, ms(50));
    EXPECT_EQ(r.origin, f.own());
    EXPECT_EQ(r.epoch, 1234u);
    EXPECT_EQ(r.sequence, 0u);
    EXPECT_EQ(r.signer, in.owner_root);
    // Every subscriber asked for less than the floor: the stream is gone (the producer entry stays at the
    // floor until an attestation pass finds nobody), and so is the held requester's interest.
    {
        std::lock_guard lock(f.plane->table_lock);
        EXPECT_FALSE(f.plane->table.live_period(k, ms(1)));
    }
    ASSERT_NE(f.plane->producer->find(in.digest()), nullptr);
    EXPECT_EQ(f.plane->producer->find(in.digest())->interval, ms(50));
    EXPECT_EQ(f.plane->controller->find(in.name, in.digest()), nullptr);
}

TEST(SensingServe, FloorKeepsSubscribersAtOrAboveIt) {
    Fixture f;
    const auto in = f.interest(f.own());
    const auto k = f.key(in, f.own());
    f.admit(k, SensingSubscriber::remote(5), 20);
    f.admit(k, SensingSubscriber::remote(6), 200);
    serve_sensing_interest(*f.plane, k, in, SensingSubscriber::remote(5), ms(1));
    ASSERT_EQ(f.sent.size(), 1u);
    EXPECT_EQ(f.sent[0].node, 5u);
    // The stream now runs at the period the remaining subscriber asks for.
    const auto* e = f.plane->producer->find(in.digest());
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(e->stream_name);
    EXPECT_EQ(e->interval, ms(200));
}

TEST(SensingRelay, FloorEvictsForwardsAndRenewsUpstream) {
    Fixture f;
    const uint64_t producer = 900;
    const auto in = f.interest(producer);
    const auto k = f.key(in, producer);
    {
        std::lock_guard lock(f.plane->controller_lock);
        auto& c = *f.plane->controller;
        ASSERT_TRUE(c.register_interest(in, 77, ms(20), Duration::from_secs(30), {}, ms(0)));
        ASSERT_TRUE(c.register_interest(in, 78, ms(10), Duration::from_secs(30), {}, ms(0)));
        ASSERT_TRUE(c.register_interest(in, 79, ms(100), Duration::from_secs(30), {}, ms(0)));
    }
    const std::vector<uint8_t> bytes = {1, 2, 3};
    // 77 and 78 go; the period downstream asks for moves from 10 ms to 100 ms.
    relay_sensing_record(*f.plane, k, ms(50), bytes, ms(1));
    ASSERT_EQ(f.sent.size(), 3u);
    std::vector<uint64_t> to = {f.sent[0].node, f.sent[1].node};
    std::sort(to.begin(), to.end());
    EXPECT_EQ(to, (std::vector<uint64_t>{77, 78}));
    EXPECT_EQ(f.sent[0].event, bytes);
    // The renewal at the producer: a RoutedInterest at the new period, the maximum lease.
    EXPECT_EQ(f.sent[2].node, producer);
    EXPECT_EQ(f.sent[2].subprotocol, kSensingMessageSubprotocol);
    auto m = decode_message(f.sent[2].event);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->tag, SensingMessage::Tag::RoutedInterest);
    EXPECT_EQ(m->interest.target, producer);
    EXPECT_EQ(m->interest.period, ms(100));
    EXPECT_EQ(m->interest.lease, Duration::from_secs(30));
    EXPECT_EQ(m->interest.interest_id, in.digest());

    // The same floor again evicts nobody and changes nothing: no send at all.
    f.sent.clear();
    relay_sensing_record(*f.plane, k, ms(50), bytes, ms(2));
    EXPECT_TRUE(f.sent.empty());
    // A higher floor evicts 79, clears the stream; the interest entry goes with it.
    relay_sensing_record(*f.plane, k, ms(150), bytes, ms(3));
    ASSERT_EQ(f.sent.size(), 1u);
    EXPECT_EQ(f.sent[0].node, 79u);
    EXPECT_EQ(f.plane->controller->find(in.name, in.digest()), nullptr);
}

TEST(SensingRelay, OnTheProducerServesLocally) {
    Fixture f;
    const auto in = f.interest(f.own());
    const auto k = f.key(in, f.own());
    {
        std::lock_guard lock(f.plane->controller_lock);
        auto& c = *f.plane->controller;
        ASSERT_TRUE(c.register_interest(in, 77, ms(20), Duration::from_secs(30), {}, ms(0)));
        ASSERT_TRUE(c.register_interest(in, 79, ms(100), Duration::from_secs(30), {}, ms(0)));
    }
    relay_sensing_record(*f.plane, k, ms(50), {9}, ms(1));
    ASSERT_EQ(f.sent.size(), 1u);  // the evicted requester only, no RoutedInterest
    EXPECT_EQ(f.sent[0].node, 77u);
    const auto* e = f.plane->producer->find(in.digest());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->interval, ms(100));
    EXPECT_EQ(f.wakes, 1);
}

TEST(SensingRelay, WithoutControllerOrEntryNothingIsRenewed) {
    Fixture f;
    const auto in = f.interest(900);
    f.plane->controller.reset();
    relay_sensing_record(*f.plane, f.key(in, 900), ms(50), {1}, ms(1));
    EXPECT_TRUE(f.sent.empty());
}

}  // namespace serve_test
}  // namespace qel::zere::sensing
