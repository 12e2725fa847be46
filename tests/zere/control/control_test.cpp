// The control arms on real nodes over 127.0.0.1: the announcement steps on one node, then a line
// A - B - C where announcements flood, routes are learned and a departure is told on.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/announce/state.hpp"
#include "zere/capability/announcement.hpp"
#include "zere/control/announcement_arm.hpp"
#include "zere/control/departure.hpp"
#include "zere/control/install.hpp"
#include "zere/folds/capability_index.hpp"
#include "zere/folds/capability_queries.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/peers/subprotocol_send.hpp"

#include "zere/folds/folds.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/maintenance/liveness_component.hpp"
#include "zere/node/routing.hpp"
#include "zere/support/nodes.hpp"

namespace qel::zere::control {
namespace {

using capability::CapabilityAnnouncement;
using Node = std::shared_ptr<node::ZereNode>;
using node::test::eventually;
using node::test::seeded_keypair;

// A signed announcement of `key`'s node.
// `issued_ns`: the author's wall clock at issue (the manual clock's start unless given).
CapabilityAnnouncement announcement_of(const EntityKeypair& key, uint64_t version, uint8_t hop = 0,
                                       uint64_t issued_ns = 1'767'225'600'000'000'000ULL) {
    CapabilityAnnouncement a;
    a.node_id = key.node_id();
    a.entity_id = key.entity_id();
    a.version = version;
    a.timestamp_ns = issued_ns;
    a.ttl_secs = 300;
    a.capabilities.tags.insert(*capability::Tag::parse("software.os=linux"));
    a.capabilities.metadata["priority"] = "high";
    a.capabilities.metadata["model"] = "m";
    a.hop_count = hop;
    a.sign(key);
    return a;
}

std::vector<uint8_t> bytes_of(const CapabilityAnnouncement& a) {
    const std::string text = a.to_json();
    return {text.begin(), text.end()};
}

class ControlNodes : public ::testing::Test {
protected:
    void TearDown() override {
        for (const Node& n : nodes)
            if (n) (void)rt::block_on(rt_->handle(), node::shutdown(*n));
    }

    Node make(uint8_t seed_byte, bool require_signed = true) {
        Node n = node::test::make_steady_node(
            seeded_keypair(seed_byte), rt_->handle(), clock,
            [&](node::ZereNodeConfig& cfg) { cfg.require_signed_capabilities = require_signed; });
        // These tests count every announcement: the nodes' own greetings would add to them.
        if (n) n->announce()->settings.greet_unannounced = false;
        if (n) nodes.push_back(n);
        return n;
    }

    static ControlContext ctx(const Node& n) { return installed_control(*n); }
    static const ControlCounters& counters(const Node& n) { return installed_control(*n).state->counters; }
    static uint64_t get(const std::atomic<uint64_t>& c) { return c.load(); }
    static std::vector<folds::IndexedEntry> indexed(const Node& n, uint64_t publisher) {
        return folds::CapabilityIndex::entries_of(*n->folds()->capability_index, publisher);
    }

    // Sends raw bytes on `subprotocol` from `from` to its peer `to`.
    void send(const Node& from, const Node& to, uint16_t subprotocol, std::vector<uint8_t> bytes) {
        auto sent =
            rt::block_on(rt_->handle(), node::send_subprotocol(node::SubprotocolSendContext::from_node(*from),
                                                               to->node_id(), subprotocol, Bytes(std::move(bytes))));
        ASSERT_TRUE(sent && *sent);
    }

    std::shared_ptr<rt::Runtime> rt_ = node::test::make_runtime(4);
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::vector<Node> nodes;
};

// The steps of one announcement, on a single node: the sender ids are made up, the bytes handed in.
TEST_F(ControlNodes, AcceptanceSteps) {
    Node n = make(1);
    ASSERT_TRUE(n);
    const ControlContext c = ctx(n);
    ASSERT_TRUE(c.state);
    using O = AnnouncementOutcome;
    const EntityKeypair x = seeded_keypair(9);
    const uint64_t sx = x.node_id();
    auto accept = [&](const CapabilityAnnouncement& a, uint64_t sender) {
        const std::string text = a.to_json();
        return accept_announcement(c, sender, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    };

    const std::string junk = "{\"node_id\":1}";
    EXPECT_EQ(accept_announcement(c, sx, std::span(reinterpret_cast<const uint8_t*>(junk.data()), junk.size())),
              O::ParseError);
    // Hop 0 only from the origin; never one announcing this node.
    EXPECT_EQ(accept(announcement_of(x, 1), sx + 1), O::NotFromOrigin);
    EXPECT_EQ(accept(announcement_of(n->identity(), 1, 3), sx), O::NotFromOrigin);
    // Allow-lists: 64 entries pass, 65 drop (checked before anything is recorded).
    CapabilityAnnouncement listed = announcement_of(x, 1);
    listed.allowed_nodes.assign(65, 1);
    listed.sign(x);
    EXPECT_EQ(accept(listed, sx), O::AllowListTooLong);
    // Signatures: required here; a broken one never passes and is not remembered as seen.
    CapabilityAnnouncement unsigned_copy = announcement_of(x, 1);
    unsigned_copy.signature.reset();
    EXPECT_EQ(accept(unsigned_copy, sx), O::UnsignedRefused);
    CapabilityAnnouncement forged = announcement_of(x, 1);
    forged.ttl_secs = 1;
    EXPECT_EQ(accept(forged, sx), O::BadSignature);
    // A node id that is not the entity's own.
    CapabilityAnnouncement foreign = announcement_of(x, 1);
    foreign.node_id = sx + 7;
    foreign.sign(x);
    EXPECT_EQ(accept(foreign, sx + 7), O::NodeIdMismatch);

    listed.allowed_nodes.assign(64, 1);
    listed.sign(x);
    EXPECT_EQ(accept(listed, sx), O::Accepted);
    EXPECT_EQ(accept(listed, sx), O::Duplicate);
    EXPECT_TRUE(c.state->seen.accepted_at({sx, 1, false}));
    EXPECT_EQ(n->peers()->peer_entity_ids->get(sx), x.entity_id());  // the signed hop-0 sender is bound

    // What reaches the index: the reserved metadata stripped, the rest kept, ttl 300.
    const auto entries = indexed(n, sx);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_FALSE(entries[0].content.metadata.contains("priority"));
    EXPECT_EQ(entries[0].content.metadata.at("model"), "m");
    EXPECT_EQ(entries[0].content.allowed_nodes.size(), 64u);

    // Hop 15 is accepted but not passed on; 14 is.
    const uint64_t relays = get(c.state->counters.relays_spawned);
    EXPECT_EQ(accept(announcement_of(x, 2, 15), sx + 1), O::Accepted);
    EXPECT_EQ(get(c.state->counters.relays_spawned), relays);
    EXPECT_EQ(accept(announcement_of(x, 3, 14), sx + 1), O::Accepted);
    EXPECT_EQ(get(c.state->counters.relays_spawned), relays + 1);

    // A relayed copy that arrives before the origin's own: the origin's signed copy is a duplicate but
    // still binds its entity (a forged one does not); nothing else of it is taken again.
    const EntityKeypair y = seeded_keypair(10);
    const uint64_t sy = y.node_id();
    EXPECT_EQ(accept(announcement_of(y, 1, 1), sx), O::Accepted);
    EXPECT_FALSE(n->peers()->peer_entity_ids->contains(sy));
    CapabilityAnnouncement forged_direct = announcement_of(y, 1);
    forged_direct.ttl_secs = 1;
    EXPECT_EQ(accept(forged_direct, sy), O::BadSignature);
    EXPECT_FALSE(n->peers()->peer_entity_ids->contains(sy));
    const uint64_t relays_before = get(c.state->counters.relays_spawned);
    EXPECT_EQ(accept(announcement_of(y, 1), sy), O::Duplicate);
    EXPECT_EQ(n->peers()->peer_entity_ids->get(sy), y.entity_id());
    EXPECT_EQ(get(c.state->counters.relays_spawned), relays_before);
    EXPECT_EQ(accept(announcement_of(y, 1), sy), O::Duplicate);
}

TEST_F(ControlNodes, UnsignedAnnouncementsWhenAllowed) {
    Node n = make(1, /*require_signed=*/false);
    ASSERT_TRUE(n);
    const ControlContext c = ctx(n);
    const EntityKeypair x = seeded_keypair(9);
    auto accept = [&](const CapabilityAnnouncement& a) {
        const std::string text = a.to_json();
        return accept_announcement(c, x.node_id(),
                                   std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    };
    CapabilityAnnouncement plain = announcement_of(x, 1);
    plain.signature.reset();
    EXPECT_EQ(accept(plain), AnnouncementOutcome::Accepted);
    EXPECT_FALSE(n->peers()->peer_entity_ids->contains(x.node_id()));  // unsigned binds nothing
    // The signed copy of the same version is another key of the seen table.
    EXPECT_EQ(accept(announcement_of(x, 1)), AnnouncementOutcome::Accepted);
    EXPECT_EQ(accept(plain), AnnouncementOutcome::Duplicate);
    // A signature present must verify even here.
    CapabilityAnnouncement forged = announcement_of(x, 2);
    forged.version = 3;
    EXPECT_EQ(accept(forged), AnnouncementOutcome::BadSignature);
}

TEST(DepartureNoticeForm, SixteenBytesLittleEndian) {
    const DepartureNotice n{0x0102030405060708ULL, 9};
    const auto bytes = n.encode();
    EXPECT_EQ(bytes[0], 0x08);
    EXPECT_EQ(bytes[7], 0x01);
    EXPECT_EQ(bytes[8], 9);
    auto back = DepartureNotice::decode(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->departed, n.departed);
    EXPECT_EQ(back->sequence, 9u);
    std::vector<uint8_t> v(bytes.begin(), bytes.end());
    v.push_back(0);
    EXPECT_FALSE(DepartureNotice::decode(v));
    v.resize(15);
    EXPECT_FALSE(DepartureNotice::decode(v));
}

// The timed form carries the silence after the plain fields; a packet of a timed notice leads with it
// and still carries the plain form for a reader of that only. Lengths other than 16 and 24 are nothing.
TEST(DepartureNoticeForm, TimedFormAndThePacketsEvents) {
    const DepartureNotice n{7, 9, 0x1122334455667788ULL};
    const auto timed = n.encode_timed();
    EXPECT_EQ(timed[16], 0x88);
    EXPECT_EQ(timed[23], 0x11);
    auto back = DepartureNotice::decode(timed);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->departed, 7u);
    EXPECT_EQ(back->sequence, 9u);
    EXPECT_EQ(back->silent_since_wall_ns, n.silent_since_wall_ns);
    EXPECT_EQ(DepartureNotice::decode(n.encode())->silent_since_wall_ns, 0u);
    for (size_t len : {0, 8, 17, 23, 25, 32})
        EXPECT_FALSE(DepartureNotice::decode(std::vector<uint8_t>(len, 1))) << len;

    const auto events = departure_events(n);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].size(), DepartureNotice::kTimedSize);
    EXPECT_EQ(events[1].size(), DepartureNotice::kSize);
    EXPECT_EQ(DepartureNotice::decode(events[1].span())->sequence, 9u);
    EXPECT_EQ(departure_events(DepartureNotice{7, 9}).size(), 1u);  // silence not known: the plain form only
}

// A notice about a peer this node already declared failed leaves that peer's direct route down: the
// node looks for another path instead (here there is none).
TEST_F(ControlNodes, NoticeAboutAFailedDirectPeerKeepsItsRouteDown) {
    Node x = make(1), y = make(2), z = make(3);
    ASSERT_TRUE(x && y && z);
    ASSERT_TRUE(node::test::pair_nodes(*rt_, *z, *x));
    ASSERT_TRUE(node::test::pair_nodes(*rt_, *z, *y));
    ASSERT_TRUE(node::test::pair_nodes(*rt_, *x, *y));
    for (const Node& n : {x, y, z}) node::start_arc(n);
    const uint64_t idy = y->node_id();
    const SocketAddr y_on_z = peers::path_addr(z->peers()->peers->get(idy)->path);
    const SocketAddr x_on_z = peers::path_addr(z->peers()->peers->get(x->node_id())->path);

    // Y goes silent, so nothing it sends can make Z hear it again during the test.
    (void)rt::block_on(rt_->handle(), node::shutdown(*y));
    nodes.erase(std::find(nodes.begin(), nodes.end(), y));

    // Z declared Y failed (its direct route unusable) and also had a hop route to Y through X.
    auto& entries = z->liveness()->peer_liveness->entries();
    peers::PeerLivenessEntry failed;
    failed.addr = y_on_z;
    failed.withdrawn = true;
    entries.insert_or_assign(idy, failed);
    (*z->liveness()->failure_hook)(peers::PeerLivenessEvent{y_on_z, idy, 0, 0, false});
    ASSERT_TRUE(z->peers()->peer_lives->fail(idy, 0, "nothing heard (session time-out)", z->clock()->monotonic_ns()));
    (void)z->routing()->routing_table->add_route(idy, x_on_z, 3);
    ASSERT_EQ(z->routing()->routing_table->best_route(idy), x_on_z);

    // X's notice: the hop route goes, and the failed direct peer's route does not come back.
    const auto notice = DepartureNotice{idy, 0}.encode();
    EXPECT_EQ(handle_departure_notice(ctx(z), x->node_id(), notice), NoticeOutcome::Acted);
    EXPECT_EQ(get(counters(z).withdrawals), 1u);
    EXPECT_EQ(get(counters(z).relays_started), 1u);
    EXPECT_FALSE(z->routing()->routing_table->best_route(idy));
}

// A - B - C: A and C know only B.
class LineNodes : public ControlNodes {
protected:
    void SetUp() override {
        a = make(1);
        b = make(2);
        c = make(3);
        ASSERT_TRUE(a && b && c);
        ASSERT_TRUE(node::test::pair_nodes(*rt_, *b, *a));
        ASSERT_TRUE(node::test::pair_nodes(*rt_, *b, *c));
        for (const Node& n : {a, b, c}) node::start_arc(n);
    }

    SocketAddr addr_on(const Node& of, const Node& on) const {
        return peers::path_addr(on->peers()->peers->get(of->node_id())->path);
    }

    Node a, b, c;
};

TEST_F(LineNodes, AnnouncementFloodsRoutesAndDepartures) {
    const uint64_t ida = a->node_id();

    // A announces to B; B takes it, binds A and passes it to C only.
    const CapabilityAnnouncement ann = announcement_of(a->identity(), 1);
    send(a, b, kAnnouncementSubprotocol, bytes_of(ann));
    ASSERT_TRUE(eventually([&] { return indexed(c, ida).size() == 1; }));
    const auto entry = indexed(c, ida)[0];
    EXPECT_EQ(entry.expires_at_ns - entry.inserted_at_ns, 300'000'000'000ULL);
    EXPECT_EQ(b->peers()->peer_entity_ids->get(ida), a->identity().entity_id());
    EXPECT_FALSE(c->peers()->peer_entity_ids->contains(ida));  // relayed: proves nothing about C's peers

    // C routes to A through B with metric 3 (hop count 1 + 2).
    auto alternate = c->routing()->routing_table->entry(ida)->alternate;
    ASSERT_TRUE(alternate);
    EXPECT_EQ(alternate->tag_node, b->node_id());
    EXPECT_EQ(alternate->metric, 3);
    EXPECT_EQ(alternate->next_hop, addr_on(b, c));
    EXPECT_EQ(c->routing()->routing_table->best_route_view(ida)->next_hop, addr_on(b, c));

    // B sent exactly one copy: to C, not back to A; C had no one else to pass it to.
    ASSERT_TRUE(eventually([&] { return get(counters(b).fan_out_done) == 1 && get(counters(c).fan_out_done) == 1; }));
    EXPECT_EQ(get(counters(b).fan_out_sends), 1u);
    EXPECT_EQ(get(counters(c).fan_out_sends), 0u);
    EXPECT_EQ(get(counters(a).not_from_origin), 0u);

    // The same version again is taken once.
    send(a, b, kAnnouncementSubprotocol, bytes_of(ann));
    ASSERT_TRUE(eventually([&] { return get(counters(b).duplicates) == 1; }));
    EXPECT_EQ(get(counters(b).accepted), 1u);
    EXPECT_EQ(get(counters(b).relays_spawned), 1u);

    // A crafted hop 14 (another origin, relayed by A) goes on as 15; C keeps it to itself.
    const EntityKeypair x = seeded_keypair(9);
    send(a, b, kAnnouncementSubprotocol, bytes_of(announcement_of(x, 1, 14)));
    ASSERT_TRUE(eventually([&] { return indexed(c, x.node_id()).size() == 1; }));
    EXPECT_EQ(c->routing()->routing_table->entry(x.node_id())->alternate->metric, 15 + 2);
    EXPECT_EQ(b->routing()->routing_table->entry(x.node_id())->alternate->metric, 14 + 2);
    EXPECT_EQ(get(counters(c).relays_spawned), 1u);  // only A's own announcement went on from C
    // Hop 15 stops at B.
    send(a, b, kAnnouncementSubprotocol, bytes_of(announcement_of(x, 2, 15)));
    ASSERT_TRUE(eventually([&] { return get(counters(b).accepted) == 3; }));
    EXPECT_EQ(get(counters(b).relays_spawned), 2u);

    // B loses A: C hears of it once and withdraws its route to A once.
    const auto& hook = *b->liveness()->failure_hook;
    hook(peers::PeerLivenessEvent{addr_on(a, b), ida, 0, 0, false});
    ASSERT_TRUE(eventually([&] { return get(counters(c).notices_received) == 1; }));
    EXPECT_EQ(get(counters(c).withdrawals), 1u);
    EXPECT_FALSE(c->routing()->routing_table->best_route(ida));
    // The sender counts a notice once its send has returned, which may be after C has read it.
    ASSERT_TRUE(eventually([&] { return get(counters(b).notices_sent) == 1; }));  // to C only
    // Losing A again within the second sends nothing.
    hook(peers::PeerLivenessEvent{addr_on(a, b), ida, 0, 0, false});
    ASSERT_TRUE(eventually([&] { return get(counters(b).notice_tasks_suppressed) == 1; }));
    EXPECT_EQ(get(counters(b).notices_sent), 1u);

    // A replayed sequence changes nothing, even after C learned a route to A again.
    c->routing()->routing_table->learn_route(ida, addr_on(b, c), b->node_id(), 3);
    send(b, c, kDepartureSubprotocol, [&] {
        const auto e = DepartureNotice{ida, 0}.encode();
        return std::vector<uint8_t>(e.begin(), e.end());
    }());
    ASSERT_TRUE(eventually([&] { return get(counters(c).notices_replayed) == 1; }));
    EXPECT_EQ(get(counters(c).notices_received), 1u);
    EXPECT_EQ(get(counters(c).withdrawals), 1u);
    EXPECT_TRUE(c->routing()->routing_table->best_route(ida));

    // Notices that name the sender or the receiver, or have the wrong length, are ignored.
    for (auto bad : {DepartureNotice{b->node_id(), 5}.encode(), DepartureNotice{c->node_id(), 5}.encode()})
        send(b, c, kDepartureSubprotocol, std::vector<uint8_t>(bad.begin(), bad.end()));
    send(b, c, kDepartureSubprotocol, std::vector<uint8_t>(17, 0));
    ASSERT_TRUE(eventually([&] { return get(counters(c).notices_ignored) == 3; }));
    EXPECT_TRUE(c->routing()->routing_table->best_route(ida));
}

// A restarted node's old life departs after its new life was announced: B lost A's old life, whose
// silence began before A's new announcement reached C through B. B's notice reaches C after that
// announcement; C has no other route to A, so it takes A's entries, but only those from before the
// silence: the new life stays findable. A plain notice (a peer that sends no silence) takes them all.
TEST_F(LineNodes, ADepartureOfAnOldLifeLeavesTheNewLifesEntries) {
    const uint64_t ida = a->node_id();
    const auto relays_done = [&](uint64_t started) {
        return get(counters(c).relays_started) == started && ctx(c).relay_tasks->load() == 0;
    };
    send(a, b, kAnnouncementSubprotocol, bytes_of(announcement_of(a->identity(), 1)));
    ASSERT_TRUE(eventually([&] { return indexed(c, ida).size() == 1; }));

    clock->advance(std::chrono::seconds(5));
    const uint64_t silent_since = clock->wall_ns();  // the old life's last packet on B's session
    clock->advance(std::chrono::seconds(5));
    // The new life announces (through B, as a restarted member does through its introducer).
    send(a, b, kAnnouncementSubprotocol, bytes_of(announcement_of(a->identity(), 2, 0, clock->wall_ns())));
    ASSERT_TRUE(eventually([&] { return indexed(c, ida).size() == 1 && indexed(c, ida)[0].generation == 2; }));
    clock->advance(std::chrono::seconds(5));

    // Only now does B declare the old life failed, and tells C.
    ASSERT_TRUE(
        b->peers()->peer_lives->fail(ida, 0, "nothing heard (session time-out)", clock->monotonic_ns(), silent_since));
    (*b->liveness()->failure_hook)(peers::PeerLivenessEvent{addr_on(a, b), ida, 0, 0, false});
    ASSERT_TRUE(eventually([&] { return get(counters(c).notices_received) == 1 && relays_done(1); }));
    EXPECT_FALSE(c->routing()->routing_table->best_route(ida));
    ASSERT_EQ(indexed(c, ida).size(), 1u);
    EXPECT_EQ(indexed(c, ida)[0].generation, 2u);
    EXPECT_EQ(get(counters(c).index_departures), 0u);
    // The plain form in the same packet read as a replay of the timed one, not as a second notice.
    ASSERT_TRUE(eventually([&] { return get(counters(c).notices_replayed) == 1; }));

    // A plain notice keeps its meaning: no route left, everything of A goes.
    c->routing()->routing_table->learn_route(ida, addr_on(b, c), b->node_id(), 3);
    const auto plain = DepartureNotice{ida, 1000}.encode();
    send(b, c, kDepartureSubprotocol, std::vector<uint8_t>(plain.begin(), plain.end()));
    ASSERT_TRUE(eventually([&] { return get(counters(c).notices_received) == 2 && relays_done(2); }));
    EXPECT_TRUE(indexed(c, ida).empty());
    EXPECT_EQ(get(counters(c).index_departures), 1u);
}

// A node that joins B after D fell silent on B's session takes D's entries from B's hand-over: copies
// of what D announced before its silence, taken in after it. B's timed notice about D then removes
// them: taken in late, they are still the departed life's (issued before the silence), not a new life.
TEST_F(ControlNodes, ATimedNoticeRemovesOldCopiesItsSenderHandedOverAfterTheSilence) {
    Node d = make(1), b = make(2);
    ASSERT_TRUE(d && b);
    ASSERT_TRUE(node::test::pair_nodes(*rt_, *b, *d));
    for (const Node& n : {d, b}) node::start_arc(n);
    const uint64_t idd = d->node_id();
    send(d, b, kAnnouncementSubprotocol, bytes_of(announcement_of(d->identity(), 1, 0, clock->wall_ns())));
    ASSERT_TRUE(eventually([&] { return indexed(b, idd).size() == 1; }));
    clock->advance(std::chrono::seconds(2));
    const uint64_t silent_since = clock->wall_ns();  // D's last packet on B's session
    clock->advance(std::chrono::seconds(2));

    // C starts beside B only, after the silence: B's hand-over brings it D's old copy and a route.
    Node c = make(3);
    ASSERT_TRUE(c);
    ASSERT_TRUE(node::test::pair_nodes(*rt_, *c, *b));
    node::start_arc(c);
    ASSERT_TRUE(
        eventually([&] { return indexed(c, idd).size() == 1 && c->routing()->routing_table->best_route(idd); }));
    const auto listed = [&] {
        const auto found = capability::find_nodes(*c, capability::CapabilityFilter{});
        return std::find(found.begin(), found.end(), idd) != found.end();
    };
    EXPECT_TRUE(listed());

    // B declares D failed and tells C with the silence: D leaves C's index, though C took it in after.
    ASSERT_TRUE(
        b->peers()->peer_lives->fail(idd, 0, "nothing heard (session time-out)", clock->monotonic_ns(), silent_since));
    (*b->liveness()->failure_hook)(
        peers::PeerLivenessEvent{peers::path_addr(b->peers()->peers->get(idd)->path), idd, 0, 0, false});
    ASSERT_TRUE(eventually([&] { return get(counters(c).index_departures) == 1; }));
    EXPECT_TRUE(indexed(c, idd).empty());
    EXPECT_FALSE(listed());
    EXPECT_FALSE(c->routing()->routing_table->best_route(idd));
}

// C holds A failed: A fell silent at S and C recorded the failure some seconds later. What C took in of
// A between the two lists A again when a neighbour relayed it (a new life that announced through its
// introducer is alive) or when A issued it after S; what A delivered itself after S but issued before
// (its own last announcement, taken in just after its last packet) is the dead life's and keeps it out.
TEST_F(LineNodes, AFailedPeersRelayedAnnouncementFromAfterItsSilenceListsIt) {
    const uint64_t ida = a->node_id();
    const auto listed = [&] {
        const auto found = capability::find_nodes(*c, capability::CapabilityFilter{});
        return std::find(found.begin(), found.end(), ida) != found.end();
    };
    const auto from_a_itself = [&](uint64_t version, uint64_t issued_ns = 1'767'225'600'000'000'000ULL) {
        const std::string text = announcement_of(a->identity(), version, 0, issued_ns).to_json();
        return accept_announcement(ctx(c), ida, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    };
    ASSERT_EQ(from_a_itself(1), AnnouncementOutcome::Accepted);
    clock->advance(std::chrono::seconds(1));
    const uint64_t silent_since = clock->wall_ns();
    clock->advance(std::chrono::milliseconds(1));
    // Its own last announcement, just after its last packet; C fails it seconds later: A is out.
    ASSERT_EQ(from_a_itself(2), AnnouncementOutcome::Accepted);
    clock->advance(std::chrono::seconds(3));
    auto& lives = *c->peers()->peer_lives;
    ASSERT_TRUE(
        lives.fail(ida, 0, "no authenticated answer to 16 liveness probes", clock->monotonic_ns(), silent_since));
    EXPECT_FALSE(listed());

    // The same again, but the copy after the silence comes relayed by B: A is listed.
    ASSERT_EQ(from_a_itself(3), AnnouncementOutcome::Accepted);
    lives.heard(ida);
    clock->advance(std::chrono::seconds(1));
    const uint64_t silent_again = clock->wall_ns();
    clock->advance(std::chrono::seconds(1));
    send(a, b, kAnnouncementSubprotocol, bytes_of(announcement_of(a->identity(), 4, 0, clock->wall_ns())));
    ASSERT_TRUE(eventually([&] { return !indexed(c, ida).empty() && indexed(c, ida)[0].generation == 4; }));
    clock->advance(std::chrono::seconds(2));
    ASSERT_TRUE(
        lives.fail(ida, 0, "no authenticated answer to 16 liveness probes", clock->monotonic_ns(), silent_again));
    EXPECT_TRUE(listed());

    // Once more, the copy after the silence straight from A but issued after it (a new life's own
    // announcement over its new session, before the old one was declared failed): A is listed.
    lives.heard(ida);
    clock->advance(std::chrono::seconds(1));
    const uint64_t silent_third = clock->wall_ns();
    clock->advance(std::chrono::seconds(1));
    ASSERT_EQ(from_a_itself(5, clock->wall_ns()), AnnouncementOutcome::Accepted);
    clock->advance(std::chrono::seconds(2));
    ASSERT_TRUE(
        lives.fail(ida, 0, "no authenticated answer to 16 liveness probes", clock->monotonic_ns(), silent_third));
    EXPECT_TRUE(listed());
}

// A restarted member's old life times out on a node that waited on nothing (no probe): the session's
// time-out records the failure before its clean-up runs, so the clean-up takes only what came before
// the silence, and the new life's relayed announcement stays listed.
TEST_F(ControlNodes, ASessionTimeOutKeepsWhatCameRelayedAfterTheSilence) {
    Node x = make(1), y = make(2);
    Node z = node::test::make_steady_node(seeded_keypair(3), rt_->handle(), clock, [](node::ZereNodeConfig& cfg) {
        cfg.heartbeat_interval = node::Duration::from_millis(500);
        cfg.session_timeout = node::Duration::from_millis(2500);
    });
    ASSERT_TRUE(x && y && z);
    z->announce()->settings.greet_unannounced = false;
    nodes.push_back(z);
    ASSERT_TRUE(node::test::pair_nodes(*rt_, *y, *x));
    ASSERT_TRUE(node::test::pair_nodes(*rt_, *y, *z));
    ASSERT_TRUE(node::test::pair_nodes(*rt_, *z, *x));
    for (const Node& n : {x, y, z}) node::start_arc(n);
    const uint64_t idx = x->node_id();
    const EntityKeypair xkey = seeded_keypair(1);
    send(x, z, kAnnouncementSubprotocol, bytes_of(announcement_of(xkey, 1)));
    ASSERT_TRUE(eventually([&] { return indexed(z, idx).size() == 1; }));

    // X goes silent; a second later its new life's announcement comes to Z through Y.
    (void)rt::block_on(rt_->handle(), node::shutdown(*x));
    nodes.erase(std::find(nodes.begin(), nodes.end(), x));
    clock->advance(std::chrono::seconds(1));
    send(y, z, kAnnouncementSubprotocol, bytes_of(announcement_of(xkey, 2, 1, clock->wall_ns())));
    ASSERT_TRUE(eventually([&] { return !indexed(z, idx).empty() && indexed(z, idx)[0].generation == 2; }));

    auto& lives = *z->peers()->peer_lives;
    ASSERT_TRUE(eventually([&] {
        clock->advance(std::chrono::milliseconds(100));
        return lives.is_failed(idx);
    })) << "the session did not time out";
    EXPECT_TRUE(lives.record_of(idx)->cause.ends_with("(session time-out)")) << lives.record_of(idx)->cause;
    ASSERT_EQ(indexed(z, idx).size(), 1u);
    EXPECT_EQ(indexed(z, idx)[0].generation, 2u);
    const auto found = capability::find_nodes(*z, capability::CapabilityFilter{});
    EXPECT_NE(std::find(found.begin(), found.end(), idx), found.end());
}

// Versions as a node counts them: up from its build's wall time, in microseconds.
uint64_t life_version(uint64_t built_wall_ns, uint64_t n = 0) { return built_wall_ns / 1000 + n; }

// B's notices about two nodes, each silent on B's session since S, after C took in from B a copy of
// each issued after S: X's from the life that fell silent (its last word, which a peer that heard it
// longer relayed on through B), Y's from a life built after S (restarted meanwhile). With no route
// left, C takes X's copy, though taken in and issued after the silence, and keeps Y's.
TEST_F(LineNodes, ATimedNoticeTakesTheSilentLifesLastWordAndKeepsALaterLife) {
    const EntityKeypair x = seeded_keypair(7), y = seeded_keypair(8);
    const uint64_t built = clock->wall_ns();
    clock->advance(std::chrono::seconds(5));
    const uint64_t silent_since = clock->wall_ns();
    clock->advance(std::chrono::seconds(1));
    const uint64_t now = clock->wall_ns();
    send(b, c, kAnnouncementSubprotocol, bytes_of(announcement_of(x, life_version(built, 3), 1, now)));
    send(b, c, kAnnouncementSubprotocol, bytes_of(announcement_of(y, life_version(now), 1, now)));
    ASSERT_TRUE(eventually([&] { return indexed(c, x.node_id()).size() == 1 && indexed(c, y.node_id()).size() == 1; }));

    uint64_t sequence = 10;
    for (const EntityKeypair* k : {&x, &y}) {
        const auto notice = DepartureNotice{k->node_id(), sequence++, silent_since}.encode_timed();
        EXPECT_EQ(handle_departure_notice(ctx(c), b->node_id(), notice), NoticeOutcome::Acted);
    }
    ASSERT_TRUE(eventually([&] { return get(counters(c).relays_started) == 2 && ctx(c).relay_tasks->load() == 0; }));
    EXPECT_FALSE(c->routing()->routing_table->best_route(x.node_id()));
    EXPECT_FALSE(c->routing()->routing_table->best_route(y.node_id()));
    EXPECT_TRUE(indexed(c, x.node_id()).empty());
    ASSERT_EQ(indexed(c, y.node_id()).size(), 1u);
    EXPECT_EQ(indexed(c, y.node_id())[0].generation, life_version(now));
    EXPECT_EQ(get(counters(c).index_departures), 1u);
}

// A fell silent on C's session at S, and C records the failure two seconds later. Between the two C
// takes in, relayed by B, A's last announcement, issued after S by the life that fell silent (it
// reached B but not C before A died): A stays out of the queries. A copy from a life of A built after
// a later silence, taken in the same way, lists it.
TEST_F(LineNodes, AFailedPeersLastWordRelayedAfterItsSilenceKeepsItOut) {
    const uint64_t ida = a->node_id();
    const auto listed = [&] {
        const auto found = capability::find_nodes(*c, capability::CapabilityFilter{});
        return std::find(found.begin(), found.end(), ida) != found.end();
    };
    auto& lives = *c->peers()->peer_lives;
    const uint64_t built = clock->wall_ns();
    send(a, b, kAnnouncementSubprotocol, bytes_of(announcement_of(a->identity(), life_version(built), 0, built)));
    ASSERT_TRUE(eventually([&] { return indexed(c, ida).size() == 1; }));
    // Each round: the silence, a copy relayed by B just after it, the failure recorded 2 s later.
    const auto round = [&](uint64_t version) {
        clock->advance(std::chrono::seconds(1));
        const uint64_t silent_since = clock->wall_ns();
        clock->advance(std::chrono::milliseconds(5));
        send(b, c, kAnnouncementSubprotocol, bytes_of(announcement_of(a->identity(), version, 1, clock->wall_ns())));
        ASSERT_TRUE(eventually([&] { return !indexed(c, ida).empty() && indexed(c, ida)[0].generation == version; }));
        clock->advance(std::chrono::seconds(2));
        ASSERT_TRUE(
            lives.fail(ida, 0, "no authenticated answer to 16 liveness probes", clock->monotonic_ns(), silent_since));
    };
    ASSERT_NO_FATAL_FAILURE(round(life_version(built, 1)));
    EXPECT_FALSE(listed());
    lives.heard(ida);
    // Built 2 ms after the coming silence, announced 3 ms later.
    ASSERT_NO_FATAL_FAILURE(round(life_version(clock->wall_ns() + 1'002'000'000)));
    EXPECT_TRUE(listed());
}

// X's last packet on Z's session carried its announcement, taken in a moment after the packet was
// heard; X's failure then takes it though it came after the silence's instant: it is the life that
// fell silent's own. X's next life, announcing over a new session before the old one fails, stays.
TEST_F(ControlNodes, AFailuresCleanUpTakesTheAnnouncementTheLastPacketCarried) {
    Node x = make(1), z = make(2);
    ASSERT_TRUE(x && z);
    ASSERT_TRUE(node::test::pair_nodes(*rt_, *z, *x));
    for (const Node& n : {x, z}) node::start_arc(n);
    const uint64_t idx = x->node_id();
    auto& lives = *z->peers()->peer_lives;
    const auto listed = [&] {
        const auto found = capability::find_nodes(*z, capability::CapabilityFilter{});
        return std::find(found.begin(), found.end(), idx) != found.end();
    };
    // Each round: X's own announcement of `version`, heard 50 us before it was taken in, then the
    // failure with a silence `silent_for` before that packet, and its clean-up.
    const auto round = [&](uint64_t version, std::chrono::nanoseconds silent_for) {
        const uint64_t heard = clock->wall_ns();
        clock->advance(std::chrono::microseconds(50));
        send(x, z, kAnnouncementSubprotocol, bytes_of(announcement_of(x->identity(), version, 0, heard)));
        ASSERT_TRUE(eventually([&] { return !indexed(z, idx).empty() && indexed(z, idx)[0].generation == version; }));
        clock->advance(std::chrono::seconds(3));
        ASSERT_TRUE(lives.fail(idx, 0, "nothing heard (session time-out)", clock->monotonic_ns(),
                               heard - static_cast<uint64_t>(silent_for.count())));
        (*z->liveness()->failure_hook)(
            peers::PeerLivenessEvent{peers::path_addr(z->peers()->peers->get(idx)->path), idx, 0, 0, false});
    };
    const uint64_t built = clock->wall_ns();
    clock->advance(std::chrono::seconds(1));
    ASSERT_NO_FATAL_FAILURE(round(life_version(built), std::chrono::nanoseconds(0)));
    EXPECT_TRUE(indexed(z, idx).empty());
    EXPECT_FALSE(listed());

    // The old life silent for a second; the new one built half a second before its packet came.
    lives.heard(idx);
    clock->advance(std::chrono::seconds(1));
    ASSERT_NO_FATAL_FAILURE(round(life_version(clock->wall_ns() - 500'000'000), std::chrono::seconds(1)));
    ASSERT_EQ(indexed(z, idx).size(), 1u);
    EXPECT_TRUE(listed());
}

}  // namespace
}  // namespace qel::zere::control
