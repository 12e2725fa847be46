// The sensing plane between real nodes on 127.0.0.1 when things go away: a producer shut down and
// restarted under the same identity, a lease that runs out without renewal, a crafted peer that sends
// forged and replayed records over the wire, and an announcement burst whose re-plan is deferred.
// Heartbeats are short here, so leases, lapses and peer loss are seen within the test.

#include <gtest/gtest.h>

#include <memory>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/announce/attempt.hpp"
#include "zere/announce/state.hpp"
#include "zere/capability/sets.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/maintenance/liveness_component.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/node/routing.hpp"
#include "zere/peers/liveness.hpp"
#include "zere/sensing/client.hpp"
#include "zere/sensing/component.hpp"
#include "zere/sensing/records.hpp"
#include "zere/sensing/replan.hpp"
#include "zere/sensing/sensing_mesh.hpp"
#include "zere/support/nodes.hpp"

namespace qel::zere::sensing {
namespace mesh_loss_test {

using node::test::eventually;
using node::test::seeded_keypair;

struct SensingLoss : test::SensingNodes {
    EntityKeypair r_key = seeded_keypair(0x51);

    // Heartbeats every 50 ms; a silent peer is failed after three misses and 500 ms.
    std::shared_ptr<node::ZereNode> make(uint8_t seed_byte, bool producer) {
        return node::test::make_steady_node(seeded_keypair(seed_byte), rt->handle(), rt::system_node_clock(),
                                            [&](node::ZereNodeConfig& c) {
            c.auto_direct_upgrade = false;
            c.heartbeat_interval = node::Duration::from_millis(50);
            c.session_timeout = node::Duration::from_millis(500);
            c.sensing_admission_flag = true;
            c.sensing_owner_root = r_key.entity_id();
            if (producer) c.sensing_admission_cap = 16;
        });
    }
    static std::optional<ContinuityState> held(SensingPlane& p, const SensingStreamKey& key) {
        std::lock_guard lock(p.store_lock);
        if (const ContinuityState* s = p.store.received.find(key)) return *s;
        return std::nullopt;
    }
    static std::optional<ContinuityState> delivered(SensingPlane& p, const SensingStreamKey& key) {
        std::lock_guard lock(p.controller_lock);
        if (const DeliveryStream* s = p.controller->delivery().stream(key)) return s->continuity;
        return std::nullopt;
    }
    // R (0x51) - M - P started, P sourcing "temp", R knowing P's entity and M knowing R's.
    void start_line(std::shared_ptr<node::ZereNode>& r, std::shared_ptr<node::ZereNode>& m,
                    std::shared_ptr<node::ZereNode>& p, uint8_t m_seed, uint8_t p_seed) {
        r = make(0x51, false);
        m = make(m_seed, false);
        p = make(p_seed, true);
        ASSERT_TRUE(r && m && p);
        ASSERT_TRUE(node::test::pair_nodes(*rt, *m, *r));
        ASSERT_TRUE(node::test::pair_nodes(*rt, *m, *p));
        for (auto* n : {&r, &m, &p}) node::start_arc(*n);
        register_sensing_source(plane(*p), "temp", std::make_shared<test::ConstantSource>(Duration::from_millis(3)));
        announce(*p);
        announce(*r);
        ASSERT_TRUE(eventually([&] { return plane(*r).entity_of(p->node_id()).has_value(); }));
        ASSERT_TRUE(eventually([&] { return plane(*m).entity_of(r->node_id()).has_value(); }));
    }
    SensingInterest interest_of(uint64_t producer) const { return temp_interest(producer, r_key.entity_id()); }
};

TEST_F(SensingLoss, AProducerShutDownLapsesTheStreamAndRestartedFlowsAgain) {
    std::shared_ptr<node::ZereNode> r, m, p;
    ASSERT_NO_FATAL_FAILURE(start_line(r, m, p, 0x52, 0x53));

    const auto in = interest_of(p->node_id());
    auto id =
        request_sensing_stream(plane(*r), m->node_id(), in, Duration::from_millis(50), Duration::from_secs(30), now());
    ASSERT_TRUE(id.has_value());
    const SensingStreamKey key{"temp", *id, p->node_id()};
    ASSERT_TRUE(eventually([&] {
        auto v = sensing_stream_view(plane(*r), key);
        return v.continuity && v.continuity->state == kSourced && v.last && v.last->sequence >= 2;
    }));
    const uint64_t first_epoch = sensing_stream_view(plane(*r), key).last->epoch;

    // P goes: M loses its peer and closes the stream with reason 0; R hears of the departure from M.
    const uint64_t p_id = p->node_id();
    shut(*p);
    p.reset();
    // At M the stream lapses (on its deadline, which passes before the peer is declared failed; a
    // lapsed entry keeps its cause) and P is declared failed; R's view is closed by M's departure notice.
    ASSERT_TRUE(eventually([&] {
        auto s = delivered(plane(*m), key);
        auto h = held(plane(*m), key);
        return s && s->state == kLapsed && h && h->state == kLapsed;
    }));
    ASSERT_TRUE(eventually([&] {
        auto e = m->liveness()->peer_liveness->entries().get(p_id);
        return e && e->withdrawn;
    }));
    ASSERT_TRUE(eventually([&] {
        auto v = sensing_stream_view(plane(*r), key);
        return v.continuity && v.continuity->state == kLapsed && v.continuity->cause == 0;
    }));

    // P comes back under the same identity with a new epoch. R renews its interest until the stream is
    // sourced again from the new epoch; M saw the epoch grow (a reason-1 close) on the way.
    auto p2 = make(0x53, true);
    ASSERT_TRUE(p2);
    ASSERT_EQ(p2->node_id(), p_id);
    ASSERT_TRUE(node::test::pair_nodes(*rt, *p2, *m));
    node::start_arc(p2);
    register_sensing_source(plane(*p2), "temp", std::make_shared<test::ConstantSource>(Duration::from_millis(3)));
    announce(*p2);
    bool flowing = false;
    // Renewed at the requester's pace (each request looked at for one renewal gap) for at most the kit's
    // bound of real time: forty renewals were six to ten seconds, short of what a loaded machine takes.
    const auto renew_until = std::chrono::steady_clock::now() + qel::test::kEventuallyBound;
    while (!flowing && std::chrono::steady_clock::now() < renew_until) {
        ASSERT_TRUE(request_sensing_stream(plane(*r), m->node_id(), in, Duration::from_millis(50),
                                           Duration::from_secs(30), now())
                        .has_value());
        flowing = eventually(
            [&] {
            auto v = sensing_stream_view(plane(*r), key);
            return v.continuity && v.continuity->state == kSourced && v.last && v.last->epoch > first_epoch;
            },
            std::chrono::milliseconds(250));
    }
    ASSERT_TRUE(flowing);
    auto v = sensing_stream_view(plane(*r), key);
    EXPECT_TRUE(verify_ed25519(p2->identity().entity_id(), attestation_digest(*v.last), v.last->signature));
    EXPECT_EQ(v.last->epoch, plane(*p2).producer->epoch());
    {
        // M saw P's epoch grow (which closes P's streams with reason 1 before the new record counts).
        std::lock_guard lock(plane(*m).store_lock);
        EXPECT_EQ(plane(*m).store.origin_marks.at(p_id).epoch, plane(*p2).producer->epoch());
    }
    auto at_m = delivered(plane(*m), key);
    ASSERT_TRUE(at_m.has_value());
    EXPECT_EQ(at_m->state, kSourced);
    const uint64_t seq = v.last->sequence;
    ASSERT_TRUE(eventually([&] { return sensing_stream_view(plane(*r), key).last->sequence >= seq + 2; }));
    for (auto* n : {&r, &m, &p2}) shut(**n);
}

TEST_F(SensingLoss, AnExpiredLeaseIsWithdrawnUpToTheProducer) {
    std::shared_ptr<node::ZereNode> r, m, p;
    ASSERT_NO_FATAL_FAILURE(start_line(r, m, p, 0x62, 0x63));

    // A 600 ms lease never renewed: records flow, then M lets the lease go and withdraws up to P.
    auto id = request_sensing_stream(plane(*r), m->node_id(), interest_of(p->node_id()), Duration::from_millis(50),
                                     Duration::from_millis(600), now());
    ASSERT_TRUE(id.has_value());
    const SensingStreamKey key{"temp", *id, p->node_id()};
    ASSERT_TRUE(eventually([&] {
        auto v = sensing_stream_view(plane(*r), key);
        return v.last && v.last->sequence >= 1;
    }));
    {
        std::lock_guard lock(plane(*p).producer_lock);
        EXPECT_EQ(plane(*p).producer->active_count(), 1u);
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(plane(*p).producer_lock);
        return plane(*p).producer->active_count() == 0;
    }));
    // Nothing is held for R any more at M or at P, and the attestations stop.
    {
        std::lock_guard lock(plane(*m).table_lock);
        EXPECT_TRUE(plane(*m).table.live_subscribers(key, now()).empty());
    }
    {
        std::lock_guard lock(plane(*p).table_lock);
        EXPECT_TRUE(plane(*p).table.live_subscribers(key, now()).empty());
    }
    const uint64_t signed_now = plane(*p).counters.signed_attestations.load();
    EXPECT_TRUE(qel::test::nothing_within(std::chrono::milliseconds(300), [&] {
        return plane(*p).counters.signed_attestations.load() > signed_now + 1;
    }));
    for (auto* n : {&r, &m, &p}) shut(**n);
}

TEST_F(SensingLoss, ARequestBelowTheProducersFloorGetsOneSignedFloorRecord) {
    std::shared_ptr<node::ZereNode> r, m, p;
    ASSERT_NO_FATAL_FAILURE(start_line(r, m, p, 0x65, 0x66));

    // 20 ms asked of a producer that serves no faster than 50 ms: P answers M once with its floor and M
    // passes that record on to R unchanged (R's 20 ms subscription is let go). R asks again at the
    // floor and records flow; P answered with one signed floor record.
    auto id = request_sensing_stream(plane(*r), m->node_id(), interest_of(p->node_id()), Duration::from_millis(20),
                                     Duration::from_secs(30), now());
    ASSERT_TRUE(id.has_value());
    const SensingStreamKey key{"temp", *id, p->node_id()};
    auto floor_at_r = [&]() -> std::optional<SensingRecord> {
        std::lock_guard lock(plane(*r).store_lock);
        auto it = plane(*r).store.floor_records.find(key);
        if (it == plane(*r).store.floor_records.end()) return std::nullopt;
        return it->second;
    };
    ASSERT_TRUE(eventually([&] { return floor_at_r().has_value(); }));
    const auto f = *floor_at_r();
    EXPECT_EQ(f.kind, (RecordKind{5, 0}));
    EXPECT_EQ(f.declared_period, Duration::from_millis(50));
    EXPECT_EQ(f.origin, p->node_id());
    EXPECT_TRUE(verify_ed25519(p->identity().entity_id(), attestation_digest(f), f.signature));
    // Renewals closer together than the hop's forward gap (100 ms) are not passed on, so R renews as a
    // requester does, until the stream flows.
    bool flowing = false;
    // Renewed at the requester's pace (each request looked at for one renewal gap) for at most the kit's
    // bound of real time: forty renewals were six to ten seconds, short of what a loaded machine takes.
    const auto renew_until = std::chrono::steady_clock::now() + qel::test::kEventuallyBound;
    while (!flowing && std::chrono::steady_clock::now() < renew_until) {
        ASSERT_TRUE(request_sensing_stream(plane(*r), m->node_id(), interest_of(p->node_id()), f.declared_period,
                                           Duration::from_secs(30), now()));
        flowing = eventually(
            [&] {
            auto v = sensing_stream_view(plane(*r), key);
            return v.last && v.last->sequence >= 2 && v.last->declared_period == Duration::from_millis(50);
            },
            std::chrono::milliseconds(150));
    }
    ASSERT_TRUE(flowing);
    EXPECT_EQ(plane(*p).counters.floor_answers.load(), 1u);
    for (auto* n : {&r, &m, &p}) shut(**n);
}

TEST_F(SensingLoss, ForgedAndReplayedRecordsFromACraftedPeer) {
    // R expects C's stream; C is a crafted peer that sends records of its own making on 0x0C03.
    auto r = make(0x71, false);
    auto c = make(0x72, false);
    const EntityKeypair stranger = seeded_keypair(0x73);
    ASSERT_TRUE(r && c);
    ASSERT_TRUE(node::test::pair_nodes(*rt, *c, *r));
    for (auto* n : {&r, &c}) node::start_arc(*n);
    announce(*c);
    ASSERT_TRUE(eventually([&] { return plane(*r).entity_of(c->node_id()).has_value(); }));
    const auto in = interest_of(c->node_id());
    auto id =
        request_sensing_stream(plane(*r), c->node_id(), in, Duration::from_millis(50), Duration::from_secs(30), now());
    ASSERT_TRUE(id.has_value());
    const SensingStreamKey key{"temp", *id, c->node_id()};

    auto record = [&](uint64_t epoch, uint64_t seq, uint64_t mark) {
        SensingRecord rec;
        rec.stream_id = *id;
        rec.origin = c->node_id();
        rec.epoch = epoch;
        rec.stream_name = "temp";
        rec.sample_mark = mark;
        rec.extent = Duration::from_millis(seq);
        rec.sequence = seq;
        rec.declared_period = Duration::from_millis(50);
        return rec;
    };
    auto signed_bytes = [&](SensingRecord rec, const EntityKeypair& k = seeded_keypair(0x72)) {
        return *sign_and_encode(k, rec);
    };
    auto send = [&](std::vector<uint8_t> ev, uint32_t sid = kSensingRecordSubprotocol) {
        plane(*c).emit(r->node_id(), sid, kSensingRecordSubprotocol, std::move(ev));
    };
    auto& ct = plane(*r).counters;
    auto last_seq = [&] {
        auto v = sensing_stream_view(plane(*r), key);
        return v.last ? std::optional(v.last->sequence) : std::nullopt;
    };

    // A genuine record: stored, the stream sourced.
    const auto genuine = signed_bytes(record(10, 1, 5));
    send(genuine);
    // The record is stored before its stream's continuity is updated: wait for both.
    ASSERT_TRUE(eventually([&] {
        const auto c = sensing_stream_view(plane(*r), key).continuity;
        return last_seq() == 1u && c && c->state == kSourced;
    }));
    const auto before = sensing_stream_view(plane(*r), key).continuity;
    ASSERT_TRUE(before && before->state == kSourced);

    struct Case {
        const char* what;
        std::function<void()> send;
        std::atomic<uint64_t>* counter;
    };
    const std::vector<Case> cases =
        {
            {"exact replay", [&] { send(genuine); }, &ct.duplicate_records},
            {"bad signature",
             [&] {
        auto b = signed_bytes(record(10, 2, 5));
        b[b.size() - 1] ^= 1;
        send(b);
             },
             &ct.rejected_records},
            {"signed by another key", [&] { send(signed_bytes(record(10, 2, 5), stranger)); }, &ct.rejected_records},
            {"packet stream id 0x0C04", [&] { send(signed_bytes(record(10, 2, 5)), 0x0C04); }, &ct.rejected_records},
            {"4097 bytes", [&] { send(std::vector<uint8_t>(4097, 1)); }, &ct.rejected_records},
            {"kind 5 with period 0",
             [&] {
        auto f = record(10, 2, 5);
        f.kind = RecordKind{5, 0};
        f.declared_period = Duration{};
        send(signed_bytes(f));
             },
             &ct.rejected_records},
                            {"older epoch", [&] { send(signed_bytes(record(9, 7, 5))); }, &ct.duplicate_records},
                            {"smaller origin mark", [&] { send(signed_bytes(record(10, 8, 4))); },
                             &ct.stale_origin_records},
                            };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const uint64_t was = k.counter->load();
        k.send();
        ASSERT_TRUE(eventually([&] { return k.counter->load() == was + 1; }));
        EXPECT_EQ(last_seq(), 1u);
        auto now_view = sensing_stream_view(plane(*r), key).continuity;
        ASSERT_TRUE(now_view.has_value());
        EXPECT_EQ(now_view->state, kSourced);
        ASSERT_TRUE(now_view->last.has_value());
        EXPECT_EQ(now_view->last->sequence, 1u);
    }
    EXPECT_EQ(ct.forwarded_records.load(), 0u);

    // An unknown origin is dropped without a trace.
    {
        auto u = record(10, 20, 5);
        u.origin = 0xDEADBEEF;
        const uint64_t rejected = ct.rejected_records.load();
        send(signed_bytes(u));
        send(signed_bytes(record(10, 20, 5)));  // the genuine next record, behind it on the same session
        ASSERT_TRUE(eventually([&] { return last_seq() == 20u; }));
        EXPECT_EQ(ct.rejected_records.load(), rejected);
    }
    // The same (epoch, sequence) with another digest: refused, and the pair is closed for good.
    {
        auto other = record(10, 20, 5);
        other.extent = Duration::from_millis(99);
        const uint64_t rejected = ct.rejected_records.load();
        send(signed_bytes(other));
        ASSERT_TRUE(eventually([&] { return ct.rejected_records.load() == rejected + 1; }));
        // Closed: neither the first record again nor a later one of that epoch gets through.
        const uint64_t dup = ct.duplicate_records.load();
        send(signed_bytes(record(10, 20, 5)));
        send(signed_bytes(record(10, 21, 5)));
        ASSERT_TRUE(eventually([&] { return ct.duplicate_records.load() == dup + 2; }));
        EXPECT_EQ(last_seq(), 20u);
        EXPECT_EQ(sensing_stream_view(plane(*r), key).last->extent, Duration::from_millis(20));
    }
    for (auto* n : {&r, &c}) shut(**n);
}

TEST_F(SensingLoss, AnnouncementsCloserThanTheWindowRunOneDeferredReplan) {
    // R - M, R sourcing "temp" as in the unscoped case. Two announcements 100 ms apart at most: the
    // first re-plans at once, the second is deferred and its run comes from the node's own task.
    auto r = make(0x51, true);
    auto m = make(0x82, false);
    ASSERT_TRUE(r && m);
    ASSERT_TRUE(node::test::pair_nodes(*rt, *m, *r));
    for (auto* n : {&r, &m}) node::start_arc(*n);
    register_sensing_source(plane(*r), "temp", std::make_shared<test::ConstantSource>(Duration::from_millis(3)));
    capability::CapabilitySet tagged;
    tagged.add_tag(capability::Tag::parse("temp").value());
    announce(*r, tagged);
    ASSERT_TRUE(eventually([&] { return plane(*m).candidates("temp").size() == 1; }));
    ASSERT_TRUE(eventually([&] { return plane(*m).entity_of(r->node_id()).has_value(); }));
    SensingInterest in;
    in.name = "temp";
    in.owner_root = r_key.entity_id();
    auto id =
        request_sensing_stream(plane(*r), m->node_id(), in, Duration::from_millis(50), Duration::from_secs(30), now());
    ASSERT_TRUE(id.has_value());
    const SensingStreamKey key{"temp", *id, r->node_id()};
    ASSERT_TRUE(eventually([&] {
        auto v = sensing_stream_view(plane(*r), key);
        return v.last && v.last->sequence >= 1;
    }));

    // Wait for the window of earlier runs to pass, then announce twice in a row.
    const Id32 k = replan_key("temp");
    auto entry = [&] { return plane(*m).replan_debounce.find(k); };
    ASSERT_TRUE(eventually([&] {
        auto e = entry();
        return !e || (e->pending == 0 && now() >= add_saturating(e->last_run, Duration::from_millis(150)));
    }));
    const uint64_t counter = entry() ? entry()->counter : 0;
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(rt::block_on(rt->handle(), announce::announce_capabilities_now(r->announce())).has_value());
    // The second run of the window was deferred; the node's task ran it: nothing pending, the last run
    // moved on, and the stream keeps its producer.
    ASSERT_TRUE(eventually([&] { return entry() && entry()->counter > counter; }));
    ASSERT_TRUE(eventually([&] { return entry()->pending == 0; }));
    const Instant deferred_run = entry()->last_run;
    EXPECT_TRUE(eventually([&] { return sensing_stream_view(plane(*r), key).last->sequence >= 3; }));
    {
        std::lock_guard lock(plane(*m).controller_lock);
        const InterestEntry* e = plane(*m).controller->find("temp", *id);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->primaries, (std::vector<uint64_t>{r->node_id()}));
    }
    EXPECT_EQ(entry()->last_run, deferred_run);
    for (auto* n : {&r, &m}) shut(**n);
}

}  // namespace mesh_loss_test
}  // namespace qel::zere::sensing
