// Routed interests at one hop and the 0x0C02 arms, through a recording send seam.
#include <gtest/gtest.h>

#include "zere/sensing/arms.hpp"
#include "zere/sensing/routed.hpp"

namespace qel::zere::sensing {
namespace routed_test {

Instant ms(uint64_t v) { return Duration::from_millis(v); }

struct Hop {
    std::shared_ptr<const EntityKeypair> keys = std::make_shared<const EntityKeypair>(EntityKeypair::generate());
    std::unique_ptr<SensingPlane> plane;
    struct Sent {
        uint64_t node;
        uint32_t sid;
        uint16_t sp;
        std::vector<uint8_t> ev;
    };
    std::vector<Sent> sent;

    explicit Hop(std::optional<uint64_t> cap = std::nullopt) {
        SensingPlaneConfig c;
        c.own_node = keys->node_id();
        c.keypair = keys;
        c.owner_root.fill(0x11);
        c.producer_cap = cap;
        plane = std::make_unique<SensingPlane>(c);
        plane->send = [this](uint64_t n, uint32_t sid, uint16_t sp, std::vector<uint8_t> ev) {
            sent.push_back({n, sid, sp, std::move(ev)});
        };
    }
    SensingInterest interest(uint64_t target) const {
        SensingInterest i;
        i.name = "temp";
        i.scope = SensingScope::single_node(target);
        i.owner_root = plane->config.owner_root;
        return i;
    }
    RoutedInterestRequest request(uint64_t target, uint64_t period_ms, Duration lease = Duration::from_secs(30)) const {
        return {target, ms(period_ms), lease, interest(target), 0, plane->config.owner_root};
    }
};

TEST(SensingRouted, AdmitsThePreviousHopAndForwardsTowardsTheProducer) {
    Hop h;
    const uint64_t producer = 900, from = 5;
    handle_routed_interest(*h.plane, h.request(producer, 50), nullptr, from, ms(1));
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_EQ(h.sent[0].node, producer);
    EXPECT_EQ(h.sent[0].sp, kSensingMessageSubprotocol);
    auto m = decode_message(h.sent[0].ev);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->tag, SensingMessage::Tag::RoutedInterest);
    EXPECT_EQ(m->interest.period, ms(50));
    // A renewal inside the gate's gap (half the lease, at most 100 ms) is admitted but not forwarded.
    handle_routed_interest(*h.plane, h.request(producer, 50), nullptr, from, ms(50));
    EXPECT_EQ(h.sent.size(), 1u);
    handle_routed_interest(*h.plane, h.request(producer, 50), nullptr, from, ms(102));
    EXPECT_EQ(h.sent.size(), 2u);

    // The last record held is replayed once per previous hop, with the relay bit.
    SensingRecord r;
    r.stream_id = h.interest(producer).digest();
    r.origin = producer;
    r.stream_name = "temp";
    r.sequence = 4;
    h.plane->store_record(SensingStreamKey{"temp", r.stream_id, producer}, r);
    h.sent.clear();
    handle_routed_interest(*h.plane, h.request(producer, 50), nullptr, 6, ms(300));
    ASSERT_EQ(h.sent.size(), 2u);
    EXPECT_EQ(h.sent[0].node, 6u);
    EXPECT_EQ(h.sent[0].sid, kSensingRelayStreamId);
    EXPECT_EQ(decode_record(h.sent[0].ev)->sequence, 4u);
    h.sent.clear();
    handle_routed_interest(*h.plane, h.request(producer, 50), nullptr, 6, ms(500));
    ASSERT_EQ(h.sent.size(), 1u);  // the forward only
    EXPECT_EQ(h.sent[0].node, producer);
}

TEST(SensingRouted, RefusalsAndDurationBounds) {
    Hop h;
    const uint64_t producer = 900;
    auto& c = h.plane->counters;
    // Period above the maximum lease, zero period, zero lease: dropped without a counter.
    auto longer = h.request(producer, 0);
    longer.period = Duration{30, 1};
    handle_routed_interest(*h.plane, longer, nullptr, 5, ms(1));
    handle_routed_interest(*h.plane, h.request(producer, 0), nullptr, 5, ms(1));
    handle_routed_interest(*h.plane, h.request(producer, 50, Duration{}), nullptr, 5, ms(1));
    EXPECT_TRUE(h.sent.empty());
    // A period equal to the maximum lease is handled; a longer lease is cut to it.
    auto at_max = h.request(producer, 0, Duration::from_secs(60));
    at_max.period = Duration::from_secs(30);
    handle_routed_interest(*h.plane, at_max, nullptr, 5, ms(1));
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_EQ(decode_message(h.sent[0].ev)->interest.lease, Duration::from_secs(30));

    // An owner root other than this node's is refused; so are organisation-scoped interests, and a
    // plain one that came with an organisation admission.
    auto foreign = h.request(producer, 50);
    foreign.interest.owner_root.fill(0x22);
    foreign.owner = foreign.interest.owner_root;
    handle_routed_interest(*h.plane, foreign, nullptr, 5, ms(2));
    EXPECT_EQ(c.identity_rejects.load(), 1u);
    auto org = h.request(producer, 50);
    org.org = 1;
    const OrgAdmission admission;  // on a node without an authority nothing is current
    handle_routed_interest(*h.plane, org, nullptr, 5, ms(2));
    handle_routed_interest(*h.plane, org, &admission, 5, ms(2));
    handle_routed_interest(*h.plane, h.request(producer, 50), &admission, 5, ms(2));
    EXPECT_EQ(c.audience_rejects.load(), 3u);
    EXPECT_EQ(h.sent.size(), 1u);
}

TEST(SensingRouted, AtTheTargetBelowTheFloorAnswersWithOneSignedRecord) {
    Hop p(16);
    const uint64_t own = p.keys->node_id();
    // A 20 ms request on a 50 ms producer: the floor is set and the requester told once.
    handle_routed_interest(*p.plane, p.request(own, 20), nullptr, 5, ms(1));
    ASSERT_EQ(p.sent.size(), 1u);
    auto r = decode_record(p.sent[0].ev);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->kind, (RecordKind{5, 0}));
    EXPECT_EQ(r->declared_period, ms(50));
    EXPECT_EQ(p.sent[0].sid, kSensingRecordSubprotocol);
    EXPECT_TRUE(verify_ed25519(p.keys->entity_id(), attestation_digest(*r), r->signature));
    // Asked again below the floor: one more signed record, counted.
    handle_routed_interest(*p.plane, p.request(own, 20), nullptr, 5, ms(2));
    EXPECT_EQ(p.sent.size(), 2u);
    EXPECT_EQ(p.plane->counters.floor_answers.load(), 2u);
    // At the floor the producer serves it.
    handle_routed_interest(*p.plane, p.request(own, 50), nullptr, 5, ms(3));
    EXPECT_EQ(p.plane->producer->active_count(), 1u);
}

TEST(SensingRouted, APeerFloodingStreamsStopsAtItsLimit) {
    Hop h;
    const uint64_t producer = 900, from = 5;
    for (int i = 0; i < 513; ++i) {
        auto req = h.request(producer, 50);
        req.interest.name = "s" + std::to_string(i);
        handle_routed_interest(*h.plane, req, nullptr, from, ms(1));
    }
    EXPECT_EQ(h.plane->counters.limit_rejects.load(), 1u);
    std::lock_guard lock(h.plane->table_lock);
    EXPECT_EQ(h.plane->table.subscriber_count(SensingSubscriber::remote(from)), 512u);
    // The gate keeps its own bound whatever the flood.
    EXPECT_LE(h.plane->gate.size(), SensingForwardGate::kHardCap);
}

TEST(SensingArms, InterestWithdrawAndMalformedMessages) {
    Hop m;
    const uint64_t producer = 900, requester = 7;
    Id32 r_entity = m.plane->config.owner_root;
    m.plane->peer_entity = [&](uint64_t n) -> std::optional<Id32> {
        if (n == requester) return r_entity;
        return std::nullopt;
    };
    SensingMessage msg;
    msg.tag = SensingMessage::Tag::Interest;
    msg.interest = make_interest_arm(m.interest(producer), ms(50), Duration::from_secs(30));
    msg.interest.subscriber = requester;
    const auto bytes = *encode_message(msg);
    // A subscriber other than the sender is refused.
    handle_sensing_message(*m.plane, 8, bytes, ms(1));
    EXPECT_TRUE(m.sent.empty());
    EXPECT_EQ(m.plane->counters.identity_rejects.load(), 1u);
    // From the requester: held for it and routed to the producer.
    handle_sensing_message(*m.plane, requester, bytes, ms(1));
    ASSERT_EQ(m.sent.size(), 1u);
    EXPECT_EQ(m.sent[0].node, producer);
    EXPECT_EQ(decode_message(m.sent[0].ev)->tag, SensingMessage::Tag::RoutedInterest);
    // The requester's Withdraw takes the stream down up to the producer.
    SensingMessage w;
    w.tag = SensingMessage::Tag::Withdraw;
    w.withdraw.interest_id = m.interest(producer).digest();
    handle_sensing_message(*m.plane, requester, *encode_message(w), ms(2));
    ASSERT_EQ(m.sent.size(), 2u);
    EXPECT_EQ(m.sent[1].node, producer);
    auto up = decode_message(m.sent[1].ev);
    EXPECT_EQ(up->tag, SensingMessage::Tag::Withdraw);
    EXPECT_EQ(up->withdraw.peer, producer);
    EXPECT_EQ(m.plane->controller->interest_count(), 0u);
    // Oversized and malformed events do nothing.
    handle_sensing_message(*m.plane, requester, std::vector<uint8_t>(4097, 0), ms(3));
    handle_sensing_message(*m.plane, requester, std::vector<uint8_t>{9, 9}, ms(3));
    EXPECT_EQ(m.plane->counters.oversized_messages.load(), 1u);
    EXPECT_EQ(m.sent.size(), 2u);
}

}  // namespace routed_test
}  // namespace qel::zere::sensing
