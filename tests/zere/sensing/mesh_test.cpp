// The sensing plane between real nodes on 127.0.0.1: a requester R asks its neighbour M for the stream
// of a producer P two hops away; P attests signed records, M holds the stream for R and passes them on.
// Every node's owner root is R's entity, as a deployment serving R would set it.

#include <gtest/gtest.h>

#include <memory>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/announce/attempt.hpp"
#include "zere/announce/state.hpp"
#include "zere/capability/sets.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/node/routing.hpp"
#include "zere/sensing/client.hpp"
#include "zere/sensing/component.hpp"
#include "zere/sensing/replan.hpp"
#include "zere/sensing/sensing_mesh.hpp"

namespace qel::zere::sensing {
namespace mesh_test {

using node::test::eventually;

struct SensingMesh : test::SensingNodes {
    EntityKeypair r_key = EntityKeypair::generate();

    // R, the requester, on the owner root's own identity (`producer`: R sources too).
    std::shared_ptr<node::ZereNode> make_requester(bool producer = false) {
        return node::test::make_steady_node(EntityKeypair::from_seed(r_key.secret_bytes()), rt->handle(),
                                            rt::system_node_clock(), [&](node::ZereNodeConfig& c) {
                                                c.auto_direct_upgrade = false;
                                                c.sensing_admission_flag = true;
                                                c.sensing_owner_root = r_key.entity_id();
                                                if (producer) c.sensing_admission_cap = 16;
                                            });
    }
    std::shared_ptr<node::ZereNode> make(bool producer, bool sensing = true) {
        const Id32 root = r_key.entity_id();
        return node::test::make_steady_node(EntityKeypair::generate(), rt->handle(), rt::system_node_clock(),
                                            [&](node::ZereNodeConfig& c) {
            c.auto_direct_upgrade = false;
            c.sensing_admission_flag = sensing;
            c.sensing_owner_root = root;
            if (producer) c.sensing_admission_cap = 16;
        });
    }
};

TEST_F(SensingMesh, RequesterGetsSignedRecordsOfAProducerTwoHopsAway) {
    auto r = make_requester();
    auto m = make(false);
    auto p = make(true);
    ASSERT_TRUE(r && m && p);
    ASSERT_TRUE(node::test::pair_nodes(*rt, *m, *r));
    ASSERT_TRUE(node::test::pair_nodes(*rt, *m, *p));
    node::start_arc(r);
    node::start_arc(m);
    node::start_arc(p);
    register_sensing_source(plane(*p), "temp", std::make_shared<test::ConstantSource>(Duration::from_millis(7)));
    announce(*p);
    announce(*r);
    // R learns P's entity from P's signed announcement that M passed on.
    ASSERT_TRUE(eventually([&] { return plane(*r).entity_of(p->node_id()).has_value(); }));
    ASSERT_TRUE(eventually([&] { return plane(*m).entity_of(r->node_id()).has_value(); }));

    const SensingInterest in = temp_interest(p->node_id(), r_key.entity_id());
    auto id =
        request_sensing_stream(plane(*r), m->node_id(), in, Duration::from_millis(50), Duration::from_secs(30), now());
    ASSERT_TRUE(id.has_value());
    const SensingStreamKey key{"temp", *id, p->node_id()};
    // Sourced with records signed by P, sequences rising.
    ASSERT_TRUE(eventually([&] {
        auto v = sensing_stream_view(plane(*r), key);
        return v.continuity && v.continuity->state == kSourced && v.last && v.last->sequence >= 2;
    }));
    const auto v = sensing_stream_view(plane(*r), key);
    EXPECT_EQ(v.last->origin, p->node_id());
    EXPECT_EQ(v.last->kind, (RecordKind{0, 0}));
    EXPECT_EQ(v.last->extent, Duration::from_millis(7));
    EXPECT_TRUE(verify_ed25519(p->identity().entity_id(), attestation_digest(*v.last), v.last->signature));
    EXPECT_GE(plane(*p).counters.signed_attestations.load(), 3u);

    // Cancelling withdraws up to the producer, which retires the entry.
    cancel_sensing_stream(plane(*r), m->node_id(), in);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(plane(*p).producer_lock);
        return plane(*p).producer->active_count() == 0;
    }));

    shut(*r);
    shut(*m);
    shut(*p);
}

TEST_F(SensingMesh, AHopBetweenHolderAndProducerAdmitsAndForwards) {
    // R - M - H - P: M is not P's peer and reaches it through H, which admits M and passes P's records on.
    auto r = make_requester();
    auto m = make(false);
    auto h = make(false);
    auto p = make(true);
    ASSERT_TRUE(r && m && h && p);
    ASSERT_TRUE(node::test::pair_nodes(*rt, *m, *r));
    ASSERT_TRUE(node::test::pair_nodes(*rt, *h, *m));
    ASSERT_TRUE(node::test::pair_nodes(*rt, *p, *h));
    for (auto* n : {&r, &m, &h, &p}) node::start_arc(*n);
    register_sensing_source(plane(*p), "temp", std::make_shared<test::ConstantSource>(Duration::from_millis(7)));
    announce(*p);
    announce(*r);
    ASSERT_TRUE(eventually([&] { return plane(*r).entity_of(p->node_id()).has_value(); }));
    ASSERT_TRUE(eventually([&] { return plane(*m).entity_of(r->node_id()).has_value(); }));
    ASSERT_TRUE(eventually([&] { return m->routing()->routing_table->best_route(p->node_id()).has_value(); }));

    const SensingInterest in = temp_interest(p->node_id(), r_key.entity_id());
    auto id =
        request_sensing_stream(plane(*r), m->node_id(), in, Duration::from_millis(50), Duration::from_secs(30), now());
    ASSERT_TRUE(id.has_value());
    const SensingStreamKey key{"temp", *id, p->node_id()};
    ASSERT_TRUE(eventually([&] {
        auto v = sensing_stream_view(plane(*r), key);
        return v.continuity && v.continuity->state == kSourced && v.last && v.last->sequence >= 1;
    }));
    const auto v = sensing_stream_view(plane(*r), key);
    EXPECT_TRUE(verify_ed25519(p->identity().entity_id(), attestation_digest(*v.last), v.last->signature));
    // H holds M as a subscriber and forwarded P's records to it.
    {
        std::lock_guard lock(plane(*h).table_lock);
        EXPECT_TRUE(plane(*h).table.find_subscriber(key, SensingSubscriber::remote(m->node_id())).has_value());
    }
    EXPECT_GE(plane(*h).counters.forwarded_records.load(), 1u);
    for (auto* n : {&r, &m, &h, &p}) shut(**n);
}

TEST_F(SensingMesh, AnUnscopedInterestGetsItsProducerFromTheAnnouncedCandidates) {
    // R - M, every owner root R's entity. A plain interest is taken only from the owner's node and a
    // candidate is eligible only when it belongs to the owner, so the producer M finds among the
    // candidates for R's unscoped interest is R's own node, whose signed announcement carries "temp".
    // The stream goes R -> M -> R.
    auto r = make_requester(true);
    auto m = make(false);
    auto other = make(true);  // announces the tag too, but belongs to no owner of M's
    ASSERT_TRUE(r && m && other);
    ASSERT_TRUE(node::test::pair_nodes(*rt, *m, *r));
    ASSERT_TRUE(node::test::pair_nodes(*rt, *m, *other));
    for (auto* n : {&r, &m, &other}) node::start_arc(*n);
    register_sensing_source(plane(*r), "temp", std::make_shared<test::ConstantSource>(Duration::from_millis(7)));
    capability::CapabilitySet tagged;
    tagged.add_tag(capability::Tag::parse("temp").value());
    for (auto* n : {&r, &other}) {
        auto sent = rt::block_on(rt->handle(), announce::announce_capabilities((*n)->announce(), tagged));
        ASSERT_TRUE(sent && *sent);
    }
    ASSERT_TRUE(eventually([&] { return plane(*m).candidates("temp").size() == 2; }));
    for (const auto& c : plane(*m).candidates("temp")) {
        EXPECT_TRUE(c.reachable);
        EXPECT_EQ(c.eligible, c.node == r->node_id() ? 1 : 0);
    }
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
        return v.continuity && v.continuity->state == kSourced && v.last && v.last->sequence >= 2;
    }));
    const auto v = sensing_stream_view(plane(*r), key);
    EXPECT_TRUE(verify_ed25519(r_key.entity_id(), attestation_digest(*v.last), v.last->signature));
    {
        std::lock_guard lock(plane(*m).controller_lock);
        const InterestEntry* e = plane(*m).controller->find("temp", *id);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->primaries, (std::vector<uint64_t>{r->node_id()}));
    }
    // A later announcement re-plans at M without a change: the stream keeps its producer and flows on.
    const uint64_t seq = v.last->sequence;
    ASSERT_TRUE(rt::block_on(rt->handle(), announce::announce_capabilities_now(other->announce())).has_value());
    ASSERT_TRUE(eventually([&] { return plane(*m).replan_debounce.find(replan_key("temp")).has_value(); }));
    ASSERT_TRUE(eventually([&] {
        auto w = sensing_stream_view(plane(*r), key);
        return w.last && w.last->sequence >= seq + 2;
    }));
    {
        std::lock_guard lock(plane(*m).controller_lock);
        const InterestEntry* e = plane(*m).controller->find("temp", *id);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->primaries, (std::vector<uint64_t>{r->node_id()}));
    }
    for (auto* n : {&r, &m, &other}) shut(**n);
}

TEST_F(SensingMesh, WithTheSwitchOffSensingEventsAreDroppedAndCounted) {
    auto off = make(false, false);
    auto on = make(false);
    ASSERT_TRUE(off && on);
    EXPECT_FALSE(off->sensing()->plane);
    ASSERT_TRUE(node::test::pair_nodes(*rt, *off, *on));
    node::start_arc(off);
    node::start_arc(on);
    SensingMessage w;
    w.tag = SensingMessage::Tag::Withdraw;
    plane(*on).emit(off->node_id(), kSensingMessageSubprotocol, kSensingMessageSubprotocol, *encode_message(w));
    plane(*on).emit(off->node_id(), kSensingRecordSubprotocol, kSensingRecordSubprotocol, {1, 2, 3});
    EXPECT_TRUE(eventually([&] {
        return off->receive()->unfilled_count(kSensingMessageSubprotocol) == 1 &&
               off->receive()->unfilled_count(kSensingRecordSubprotocol) == 1;
    }));
    shut(*off);
    shut(*on);
}

}  // namespace mesh_test
}  // namespace qel::zere::sensing
