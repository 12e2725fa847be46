// Received sensing records: the intake's authentication, filters and bounds, the per-subscriber pacing
// of the handler, floor records, producer restarts, the send list and closing a node's streams, through
// a recording send seam. Records are signed by a real producer key.
#include <gtest/gtest.h>

#include "zere/sensing/peer_loss.hpp"
#include "zere/sensing/records.hpp"
#include "zere/sensing/upkeep.hpp"

namespace qel::zere::sensing {
namespace records_test {

Instant ms(uint64_t v) { return Duration::from_millis(v); }

struct Sent {
    uint64_t node;
    uint32_t stream_id;
    uint16_t subprotocol;
    std::vector<uint8_t> event;
};

struct Node {
    std::shared_ptr<const EntityKeypair> keys = std::make_shared<const EntityKeypair>(EntityKeypair::generate());
    EntityKeypair producer = EntityKeypair::generate();
    std::unique_ptr<SensingPlane> plane;
    std::vector<Sent> sent;
    int changes = 0;

    Node() {
        SensingPlaneConfig c;
        c.own_node = keys->node_id();
        c.keypair = keys;
        c.owner_root.fill(0x11);
        plane = std::make_unique<SensingPlane>(c);
        plane->send = [this](uint64_t n, uint32_t sid, uint16_t sp, std::vector<uint8_t> ev) {
            sent.push_back({n, sid, sp, std::move(ev)});
        };
        plane->notify_change = [this] { ++changes; };
        plane->peer_entity = [this](uint64_t n) -> std::optional<Id32> {
            if (n == producer.node_id()) return producer.entity_id();
            return std::nullopt;
        };
    }
    uint64_t origin() const { return producer.node_id(); }
    SensingRecord record(uint64_t seq, uint8_t status = 0, uint64_t epoch = 1, uint64_t mark = 0,
                         const std::string& name = "temp") const {
        SensingRecord r;
        r.stream_id = id_of(name);
        r.origin = origin();
        r.epoch = epoch;
        r.stream_name = name;
        r.sample_mark = mark;
        r.status = status;
        r.kind = status == 1 ? RecordKind{1, 7} : status == 0 ? RecordKind{0, 0} : RecordKind{3, 0};
        if (status == 0) r.extent = ms(5);
        r.sequence = seq;
        r.declared_period = ms(50);
        r.signer.fill(0x11);
        r.signature = producer.sign(attestation_digest(r));
        return r;
    }
    static std::vector<uint8_t> bytes(const SensingRecord& r) { return *encode_record(r); }
    // A stream id per name, as interest ids are.
    static Id32 id_of(const std::string& name) {
        Id32 id;
        id.fill(0x42);
        for (size_t i = 0; i < name.size() && i < id.size(); ++i) id[i] = static_cast<uint8_t>(name[i]);
        return id;
    }
    SensingStreamKey key(const std::string& name = "temp") const { return {name, id_of(name), origin()}; }
    void admit(SensingSubscriber s, uint64_t period_ms, const std::string& name = "temp") {
        std::lock_guard lock(plane->table_lock);
        ASSERT_TRUE(
            plane->table.admit(key(name), s, ms(period_ms), Duration::from_secs(30), plane->config.owner_root, ms(0))
                .admitted());
    }
    IntakeOutcome in(const std::vector<uint8_t>& ev, uint64_t at_ms, uint32_t sid = kSensingRecordSubprotocol) {
        return intake_sensing_event(*plane, sid, ev, ms(at_ms));
    }
};

TEST(SensingIntake, PacesARemoteSubscriberAndForwardsBytesUnchanged) {
    Node n;
    n.admit(SensingSubscriber::remote(5), 100);
    const auto first = Node::bytes(n.record(0));
    EXPECT_EQ(n.in(first, 1), IntakeOutcome::Handled);
    ASSERT_EQ(n.sent.size(), 1u);
    EXPECT_EQ(n.sent[0].node, 5u);
    EXPECT_EQ(n.sent[0].stream_id, kSensingRecordSubprotocol);  // straight from its producer: Sourced
    EXPECT_EQ(n.sent[0].event, first);
    // Same status inside the period: held back.
    EXPECT_EQ(n.in(Node::bytes(n.record(1)), 20), IntakeOutcome::Handled);
    EXPECT_EQ(n.sent.size(), 1u);
    // Another status goes at once.
    EXPECT_EQ(n.in(Node::bytes(n.record(2, 1)), 30), IntakeOutcome::Handled);
    ASSERT_EQ(n.sent.size(), 2u);
    // After the period the same status goes again.
    EXPECT_EQ(n.in(Node::bytes(n.record(3, 1)), 140), IntakeOutcome::Handled);
    EXPECT_EQ(n.sent.size(), 3u);
    EXPECT_EQ(n.plane->counters.forwarded_records.load(), 3u);
    {
        std::lock_guard lock(n.plane->store_lock);
        EXPECT_EQ(n.plane->store.records.at(n.key()).sequence, 3u);
    }

    // A relayed record of a stream that is not Sourced goes on with the relay bit.
    n.admit(SensingSubscriber::remote(6), 100, "hum");
    n.sent.clear();
    EXPECT_EQ(n.in(Node::bytes(n.record(0, 0, 1, 0, "hum")), 150, kSensingRelayStreamId), IntakeOutcome::Handled);
    ASSERT_EQ(n.sent.size(), 1u);
    EXPECT_EQ(n.sent[0].stream_id, kSensingRelayStreamId);
}

TEST(SensingIntake, LocalSubscriptionsStepContinuityOnce) {
    Node n;
    n.admit(SensingSubscriber{0, 0}, 200);
    n.admit(SensingSubscriber{1, 0}, 100);
    EXPECT_EQ(n.in(Node::bytes(n.record(0)), 1), IntakeOutcome::Handled);
    EXPECT_TRUE(n.sent.empty());
    std::lock_guard lock(n.plane->store_lock);
    ContinuityState* st = n.plane->store.local_watch.find(n.key());
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->state, kSourced);
    EXPECT_EQ(st->interval, ms(100));
    ASSERT_TRUE(st->last);
    EXPECT_EQ(st->last->sequence, 0u);
}

TEST(SensingIntake, ForgedReplayedAndMalformedRecordsAreCountedAndDropped) {
    Node n;
    n.admit(SensingSubscriber::remote(5), 10);
    auto& c = n.plane->counters;
    struct Case {
        const char* what;
        std::vector<uint8_t> event;
        uint32_t sid;
        IntakeOutcome out;
    };
    auto forged = n.record(0);
    forged.signature[3] ^= 1;
    auto stranger = n.record(0);
    stranger.origin = 12345;  // not in the peer entity map
    stranger.signature = n.producer.sign(attestation_digest(stranger));
    auto zero_floor = n.record(0);
    zero_floor.kind = RecordKind{5, 0};
    zero_floor.declared_period = Duration{};
    zero_floor.extent.reset();
    zero_floor.signature = n.producer.sign(attestation_digest(zero_floor));
    const std::vector<Case> cases = {
        {"bad signature", Node::bytes(forged), kSensingRecordSubprotocol, IntakeOutcome::BadSignature},
        {"unknown origin", Node::bytes(stranger), kSensingRecordSubprotocol, IntakeOutcome::Unwanted},
        {"stream id 0x0C04", Node::bytes(n.record(0)), 0x0C04, IntakeOutcome::BadStreamId},
        {"4097 bytes", std::vector<uint8_t>(4097, 0), kSensingRecordSubprotocol, IntakeOutcome::TooLarge},
        {"garbage", std::vector<uint8_t>(10, 0xFF), kSensingRecordSubprotocol, IntakeOutcome::Malformed},
        {"kind 5 period 0", Node::bytes(zero_floor), kSensingRecordSubprotocol, IntakeOutcome::BadFloor},
    };
    for (const auto& k : cases) EXPECT_EQ(n.in(k.event, 1, k.sid), k.out) << k.what;
    EXPECT_EQ(c.rejected_records.load(), 5u);
    EXPECT_TRUE(n.sent.empty());

    // An origin the node has no entity for, on a stream somebody wants: dropped silently.
    stranger.stream_name = "temp";
    {
        std::lock_guard lock(n.plane->table_lock);
        (void)n.plane->table.admit(SensingStreamKey{"temp", stranger.stream_id, 12345}, SensingSubscriber::remote(5),
                                   ms(10), Duration::from_secs(30), {}, ms(0));
    }
    EXPECT_EQ(n.in(Node::bytes(stranger), 1), IntakeOutcome::UnknownOrigin);

    // A good record, its exact replay, and the same (epoch, sequence) with another digest.
    const auto good = Node::bytes(n.record(0));
    EXPECT_EQ(n.in(good, 2), IntakeOutcome::Handled);
    ASSERT_EQ(n.sent.size(), 1u);
    EXPECT_EQ(n.in(good, 30), IntakeOutcome::Duplicate);
    EXPECT_EQ(c.duplicate_records.load(), 1u);
    EXPECT_EQ(n.sent.size(), 1u);
    {
        std::lock_guard lock(n.plane->store_lock);
        EXPECT_EQ(n.plane->store.received.find(n.key())->last->sequence, 0u);
    }
    EXPECT_EQ(n.in(Node::bytes(n.record(0, 1)), 40), IntakeOutcome::Conflict);
    EXPECT_EQ(c.rejected_records.load(), 6u);
    // The stream is closed for that epoch: later records of it are duplicates.
    EXPECT_EQ(n.in(Node::bytes(n.record(1)), 50), IntakeOutcome::Duplicate);
    EXPECT_EQ(n.sent.size(), 1u);
}

TEST(SensingIntake, OriginMarksCloseStreamsOnRestartAndRefuseOlderOnes) {
    Node n;
    n.admit(SensingSubscriber::remote(5), 10);
    n.admit(SensingSubscriber::remote(5), 10, "other");
    EXPECT_EQ(n.in(Node::bytes(n.record(0, 0, 1, 4)), 1), IntakeOutcome::Handled);
    EXPECT_EQ(n.in(Node::bytes(n.record(0, 0, 1, 4, "other")), 1), IntakeOutcome::Handled);
    // A smaller sample mark in the same epoch is stale.
    EXPECT_EQ(n.in(Node::bytes(n.record(1, 0, 1, 3)), 2), IntakeOutcome::StaleOrigin);
    EXPECT_EQ(n.plane->counters.stale_origin_records.load(), 1u);
    // A grown sample mark closes the origin's streams with reason 2 before the record is handled.
    EXPECT_EQ(n.in(Node::bytes(n.record(2, 0, 1, 5)), 20), IntakeOutcome::Handled);
    {
        std::lock_guard lock(n.plane->store_lock);
        EXPECT_EQ(n.plane->store.received.find(n.key("other"))->state, kLapsed);
        EXPECT_EQ(n.plane->store.received.find(n.key("other"))->cause, 2);
        EXPECT_NE(n.plane->store.received.find(n.key())->state, kLapsed);
    }
    // A new epoch: reason 1 (for a stream sourced again since).
    EXPECT_EQ(n.in(Node::bytes(n.record(1, 0, 1, 5, "other")), 30), IntakeOutcome::Handled);
    EXPECT_EQ(n.in(Node::bytes(n.record(0, 0, 2, 0)), 40), IntakeOutcome::Handled);
    std::lock_guard lock(n.plane->store_lock);
    EXPECT_EQ(n.plane->store.received.find(n.key("other"))->cause, 1);
}

TEST(SensingIntake, StoredRecordsAndOriginMarksAreBounded) {
    Node n;
    {
        std::lock_guard lock(n.plane->store_lock);
        for (size_t i = 0; i < ContinuityStore::kMaxRecords; ++i)
            n.plane->store.records.emplace(SensingStreamKey{"s" + std::to_string(i), {}, 1}, SensingRecord{});
    }
    n.admit(SensingSubscriber::remote(5), 10);
    EXPECT_EQ(n.in(Node::bytes(n.record(0)), 1), IntakeOutcome::StoreFull);
    EXPECT_TRUE(n.sent.empty());

    SensingPlane& p = *n.plane;
    // The producer's origin is stored already: 8192 in all.
    for (uint64_t o = 0; o < 8191; ++o) EXPECT_EQ(p.compare_origin_mark(o, 1, 1), OriginMarkStep::First);
    EXPECT_EQ(p.compare_origin_mark(0, 1, 1), OriginMarkStep::Equal);  // origin 0 touched last now
    EXPECT_EQ(p.compare_origin_mark(9000, 1, 1), OriginMarkStep::First);
    std::lock_guard lock(p.store_lock);
    EXPECT_EQ(p.store.origin_marks.size(), 6144u);
    EXPECT_TRUE(p.store.origin_marks.contains(0));
    EXPECT_TRUE(p.store.origin_marks.contains(9000));
    EXPECT_FALSE(p.store.origin_marks.contains(1));
}

TEST(SensingIntake, FloorRecordEvictsAndPassesOnOrWithdraws) {
    Node n;
    n.admit(SensingSubscriber::remote(5), 20);
    n.admit(SensingSubscriber::remote(6), 200);
    auto floor = n.record(0);
    floor.kind = RecordKind{5, 0};
    floor.extent.reset();
    floor.declared_period = ms(100);
    floor.signature = n.producer.sign(attestation_digest(floor));
    const auto bytes = Node::bytes(floor);
    EXPECT_EQ(n.in(bytes, 1), IntakeOutcome::Floor);
    ASSERT_EQ(n.sent.size(), 1u);
    EXPECT_EQ(n.sent[0].node, 5u);
    EXPECT_EQ(n.sent[0].event, bytes);
    // A floor above every subscriber clears the stream: a Withdraw goes to the producer.
    auto higher = floor;
    higher.sequence = 1;
    higher.declared_period = ms(500);
    higher.signature = n.producer.sign(attestation_digest(higher));
    n.sent.clear();
    EXPECT_EQ(n.in(Node::bytes(higher), 2), IntakeOutcome::Floor);
    ASSERT_EQ(n.sent.size(), 2u);
    EXPECT_EQ(n.sent[0].node, 6u);
    EXPECT_EQ(n.sent[1].node, n.origin());
    auto w = decode_message(n.sent[1].event);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->tag, SensingMessage::Tag::Withdraw);
    EXPECT_EQ(w->withdraw.interest_id, n.key().stream_id);
    EXPECT_EQ(w->withdraw.peer, n.origin());
}

TEST(SensingSendList, SendsOnlyTheStoredRecordAndStepsLocals) {
    Node n;
    const SensingRecord r = n.record(3);
    n.plane->store_record(n.key(), r);
    const DeliveryRecord d = *sensing_record_matches(n.key(), r);
    DeliveryRecord older = d;
    older.sequence = 2;
    const std::vector<DeliveryItem> items = {
        {SensingSubscriber::remote(5), d, false},
        {SensingSubscriber::remote(5), d, true},
        {SensingSubscriber::remote(6), older, true},                       // superseded: nothing
        {SensingSubscriber{SensingSubscriber::kLocalHolder, 0}, d, true},  // nothing
        {SensingSubscriber{0, 0}, d, true},
    };
    send_sample(*n.plane, items, ms(1));
    ASSERT_EQ(n.sent.size(), 2u);
    EXPECT_EQ(n.sent[0].stream_id, kSensingRelayStreamId);
    EXPECT_EQ(n.sent[1].stream_id, kSensingRecordSubprotocol);
    EXPECT_EQ(n.sent[0].event, Node::bytes(r));
    EXPECT_EQ(n.changes, 1);
    send_sample(*n.plane, {}, ms(2));
    EXPECT_EQ(n.changes, 1);

    EXPECT_FALSE(sensing_record_matches(n.key("other"), r));
    auto other_id = n.key();
    other_id.stream_id[0] ^= 1;
    EXPECT_FALSE(sensing_record_matches(other_id, r));
}

TEST(SensingPeerLoss, ClosingMarksLapsedAndBumpsOnVisibleChange) {
    struct Case {
        uint8_t before;
        uint8_t status;
        bool bumps;
    };
    for (const Case& k : std::vector<Case>{{kRefreshed, 1, true},
                                           {kRefreshed, 0, false},
                                           {kRefreshed, 2, false},
                                           {kSourced, 0, true},
                                           {kSourced, 1, true},
                                           {kSourced, 2, false}}) {
        Node n;
        {
            std::lock_guard lock(n.plane->store_lock);
            ContinuityState& st = n.plane->store.local_watch.entry(n.key(), ms(0), ms(50), 3);
            st.state = k.before;
            st.last = LastObservation{};
            st.last->status = k.status;
            ContinuityState& rx = n.plane->store.received.entry(n.key(), ms(0), ms(50), 3);
            rx.state = kSourced;
        }
        close_peer_sensing_entries(*n.plane, n.origin(), 0);
        EXPECT_EQ(n.changes, k.bumps ? 1 : 0) << int(k.before) << "/" << int(k.status);
        std::lock_guard lock(n.plane->store_lock);
        EXPECT_EQ(n.plane->store.local_watch.find(n.key())->state, kLapsed);
        EXPECT_EQ(n.plane->store.received.find(n.key())->cause, 0);
    }
    // An already lapsed received stream keeps its earlier cause.
    Node n;
    {
        std::lock_guard lock(n.plane->store_lock);
        ContinuityState& rx = n.plane->store.received.entry(n.key(), ms(0), ms(50), 3);
        rx.close(2);
    }
    close_peer_sensing_entries(*n.plane, n.origin(), 0);
    std::lock_guard lock(n.plane->store_lock);
    EXPECT_EQ(n.plane->store.received.find(n.key())->cause, 2);
}

TEST(SensingPeerLoss, ForgettingAPeerWithdrawsItsSubscriptions) {
    Node n;
    n.admit(SensingSubscriber::remote(5), 20);
    forget_peer_interests(*n.plane, 5, ms(1));
    // Its only subscriber gone, the stream is withdrawn at its producer.
    ASSERT_EQ(n.sent.size(), 1u);
    EXPECT_EQ(n.sent[0].node, n.origin());
    EXPECT_EQ(decode_message(n.sent[0].event)->tag, SensingMessage::Tag::Withdraw);
    std::lock_guard lock(n.plane->table_lock);
    EXPECT_EQ(n.plane->table.subscriber_count(SensingSubscriber::remote(5)), 0u);
}

TEST(SensingUpkeep, ExpiredLeasesWithdrawUpstreamAndTakeTheirStateAlong) {
    Node n;
    n.admit(SensingSubscriber::remote(5), 100);
    ASSERT_EQ(n.in(Node::bytes(n.record(0)), 1), IntakeOutcome::Handled);
    {
        std::lock_guard lock(n.plane->store_lock);
        EXPECT_EQ(n.plane->store.subscriptions.size(), 1u);
    }
    n.sent.clear();
    sensing_upkeep(*n.plane, Duration::from_secs(10));  // the lease still runs
    EXPECT_TRUE(n.sent.empty());
    sensing_upkeep(*n.plane, Duration::from_secs(31));
    ASSERT_EQ(n.sent.size(), 1u);
    EXPECT_EQ(n.sent[0].node, n.origin());
    EXPECT_EQ(decode_message(n.sent[0].event)->tag, SensingMessage::Tag::Withdraw);
    {
        std::lock_guard lock(n.plane->table_lock);
        EXPECT_EQ(n.plane->table.stream_count(), 0u);
    }
    // The stored record and the subscriber's pacing state are gone; the next heartbeat forgets the
    // lapsed stream.
    {
        std::lock_guard lock(n.plane->store_lock);
        EXPECT_TRUE(n.plane->store.subscriptions.empty());
        EXPECT_TRUE(n.plane->store.records.empty());
        EXPECT_EQ(n.plane->store.received.size(), 1u);
    }
    sensing_upkeep(*n.plane, Duration::from_secs(32));
    std::lock_guard lock(n.plane->store_lock);
    EXPECT_EQ(n.plane->store.received.size(), 0u);
}

}  // namespace records_test
}  // namespace qel::zere::sensing
