#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "zere/node/proximity_graph.hpp"

namespace qel::zere::proximity {
namespace {

using namespace std::chrono_literals;
using Kind = PingwaveOutcome::Kind;

constexpr uint64_t kSelf = 0x1111;
constexpr uint64_t kPeerA = 0xA1;  // direct peers the pingwaves arrive from
constexpr uint64_t kPeerB = 0xB2;
constexpr uint64_t kFar = 0xF0;  // an origin further away
constexpr uint64_t kSec = 1'000'000'000ULL;
constexpr uint64_t kWallUs = 1'767'225'600'000'000ULL;

SocketAddr addr_of(uint64_t node) { return SocketAddr::v4({10, 0, 0, static_cast<uint8_t>(node)}, 7000); }

Pingwave wave(uint64_t origin, uint64_t seq, uint8_t ttl = 3, uint8_t hops = 0, uint64_t sent_us = kWallUs) {
    Pingwave pw;
    pw.origin = node_key(origin);
    pw.sequence = seq;
    pw.ttl = ttl;
    pw.hop_count = hops;
    pw.timestamp_us = sent_us;
    return pw;
}

struct Graph {
    explicit Graph(ProximityGraphSettings s = {}) : g(ProximityGraph::create(kSelf, s)) {}
    PingwaveOutcome from(uint64_t peer, const Pingwave& pw, uint64_t now_ns = 5 * kSec, uint64_t wall_us = kWallUs) {
        return g->record_pingwave(pw, node_key(peer), addr_of(peer), now_ns, wall_us);
    }
    ProximityNode node(uint64_t id) const { return *g->nodes().get(node_key(id)); }
    std::optional<ProximityEdge> edge(uint64_t a, uint64_t b) const {
        return g->edges().get({node_key(a), node_key(b)});
    }
    std::shared_ptr<ProximityGraph> g;
};

TEST(PingwaveLayout, EncodesEveryFieldLittleEndianAndDecodesBack) {
    Pingwave pw = wave(0x0807060504030201ULL, 0x1122334455667788ULL, 3, 2, 0x0102030405060708ULL);
    pw.value = 0xAABBCCDDEEFF0011ULL;
    pw.version = 0x01020304;
    pw.extra = 0x7E;
    pw.kind = 2;
    pw.capability_class = {1, 5, 3, 0, 0, 0, 0, 0};
    const auto b = encode_pingwave(pw);
    EXPECT_EQ(b[0], 0x01);
    EXPECT_EQ(b[7], 0x08);
    EXPECT_TRUE(std::all_of(b.begin() + 8, b.begin() + 32, [](uint8_t x) { return x == 0; }));
    EXPECT_EQ(b[32], 0x88);
    EXPECT_EQ(b[39], 0x11);
    EXPECT_EQ(b[40], 3);
    EXPECT_EQ(b[41], 2);
    EXPECT_EQ(b[42], 0x08);
    EXPECT_EQ(b[50], 0x11);
    EXPECT_EQ(b[58], 0x04);
    EXPECT_EQ(b[62], 0x7E);
    EXPECT_EQ(b[63], 2);
    EXPECT_EQ(b[64], 1);
    EXPECT_EQ(b[65], 5);
    EXPECT_EQ(b[66], 3);
    EXPECT_EQ(decode_pingwave(b), pw);

    const std::vector<uint8_t> short_one(71), long_one(73);
    EXPECT_FALSE(decode_pingwave(short_one));
    EXPECT_FALSE(decode_pingwave(long_one));
}

TEST(ProximityGraph, OwnOriginIsCountedReceivedOnlyAndRecordsNothing) {
    Graph t;
    EXPECT_EQ(t.from(kPeerA, wave(kSelf, 9)).kind, Kind::Ignored);
    EXPECT_EQ(t.g->counters().received, 1u);
    EXPECT_EQ(t.g->counters().dropped, 0u);
    EXPECT_EQ(t.g->node_count() + t.g->seen_count() + t.g->edge_count(), 0u);
    EXPECT_TRUE(t.g->nodes().empty() && t.g->seen().empty() && t.g->edges().empty());
}

TEST(ProximityGraph, FirstPingwaveRecordsNodeEdgesAndIsForwardedOnce) {
    Graph t;
    Pingwave pw = wave(kFar, 4, 3, 1, kWallUs - 2500);
    pw.value = 77;
    pw.version = 2;
    pw.extra = 9;
    pw.capability_class = {1, 2, 3, 0, 0, 0, 0, 0};
    auto out = t.from(kPeerA, pw);
    ASSERT_EQ(out.kind, Kind::Forward);
    Pingwave expected = pw;
    expected.ttl = 2;
    expected.hop_count = 2;
    EXPECT_EQ(out.forward, expected);

    const auto n = t.node(kFar);
    EXPECT_EQ(n.next_hop, addr_of(kPeerA));
    EXPECT_EQ(n.best_hops, 2);
    EXPECT_EQ(n.latency_us, 2500u);
    EXPECT_EQ(n.max_sequence, 4u);
    EXPECT_EQ(n.value, 77u);
    EXPECT_EQ(n.version, 2u);
    EXPECT_EQ(n.extra, 9);
    EXPECT_EQ(n.capability_class, pw.capability_class);
    EXPECT_EQ(n.last_seen_ns, 5 * kSec);

    // This node -> the peer without a sample; the peer -> the origin with the one-way delay.
    ASSERT_TRUE(t.edge(kSelf, kPeerA));
    EXPECT_EQ(t.edge(kSelf, kPeerA)->rtt_us, 0u);
    ASSERT_TRUE(t.edge(kPeerA, kFar));
    EXPECT_EQ(t.edge(kPeerA, kFar)->rtt_us, 2500u);
    EXPECT_FLOAT_EQ(t.edge(kPeerA, kFar)->quality, 1.0f);
    EXPECT_EQ(t.g->edge_count(), 2u);
    EXPECT_EQ(t.g->node_count(), 1u);
    EXPECT_EQ(t.g->seen_count(), 1u);
    EXPECT_EQ(t.g->counters().discovered, 1u);
    EXPECT_EQ(t.g->counters().forwarded, 1u);

    // The same pingwave through another peer: ignored and counted as dropped.
    EXPECT_EQ(t.from(kPeerB, pw).kind, Kind::Ignored);
    EXPECT_EQ(t.g->counters().received, 2u);
    EXPECT_EQ(t.g->counters().dropped, 1u);
    EXPECT_EQ(t.g->counters().forwarded, 1u);
    EXPECT_FALSE(t.edge(kPeerB, kFar));
    EXPECT_EQ(t.node(kFar).next_hop, addr_of(kPeerA));
}

TEST(ProximityGraph, TtlZeroUpdatesButIsNotForwarded) {
    Graph t;
    ASSERT_EQ(t.from(kPeerA, wave(kFar, 1, 3, 2)).kind, Kind::Forward);
    auto out = t.from(kPeerB, wave(kFar, 2, 0, 0, kWallUs - 100), 6 * kSec);
    EXPECT_EQ(out.kind, Kind::Expired);
    EXPECT_EQ(t.g->counters().forwarded, 1u);
    const auto n = t.node(kFar);
    EXPECT_EQ(n.max_sequence, 2u);
    EXPECT_EQ(n.best_hops, 1);  // a shorter path wins the next hop
    EXPECT_EQ(n.next_hop, addr_of(kPeerB));
    EXPECT_EQ(n.latency_us, 100u);
    EXPECT_EQ(n.last_seen_ns, 6 * kSec);
    EXPECT_TRUE(t.edge(kSelf, kPeerB));
    EXPECT_EQ(t.edge(kPeerB, kFar)->rtt_us, 100u);
}

TEST(ProximityGraph, LongerPathKeepsNextHopAndLatencyButRaisesSequence) {
    Graph t;
    ASSERT_EQ(t.from(kPeerA, wave(kFar, 5, 3, 0, kWallUs - 300)).kind, Kind::Forward);
    Pingwave longer = wave(kFar, 8, 3, 4, kWallUs - 9000);
    longer.extra = 3;
    longer.kind = 1;
    ASSERT_EQ(t.from(kPeerB, longer, 7 * kSec).kind, Kind::Forward);
    const auto n = t.node(kFar);
    EXPECT_EQ(n.next_hop, addr_of(kPeerA));
    EXPECT_EQ(n.best_hops, 1);
    EXPECT_EQ(n.latency_us, 300u);
    EXPECT_EQ(n.max_sequence, 8u);
    EXPECT_EQ(n.extra, 3);  // overwritten whatever the path
    EXPECT_EQ(n.kind, 1);
    EXPECT_EQ(n.last_seen_ns, 7 * kSec);
    // An older sequence never lowers it; an equal hop count takes the newer path.
    ASSERT_EQ(t.from(kPeerB, wave(kFar, 6, 3, 0, kWallUs - 40)).kind, Kind::Forward);
    EXPECT_EQ(t.node(kFar).max_sequence, 8u);
    EXPECT_EQ(t.node(kFar).next_hop, addr_of(kPeerB));
    EXPECT_EQ(t.node(kFar).latency_us, 40u);
}

TEST(ProximityGraph, OnlyANewerVersionReplacesValueAndClass) {
    Graph t;
    auto versioned = [](uint64_t seq, uint32_t version, uint64_t value, uint8_t cls) {
        Pingwave pw = wave(kFar, seq);
        pw.version = version;
        pw.value = value;
        pw.capability_class[1] = cls;
        return pw;
    };
    t.from(kPeerA, versioned(1, 5, 50, 5));
    t.from(kPeerA, versioned(2, 5, 51, 6));  // equal version
    EXPECT_EQ(t.node(kFar).value, 50u);
    EXPECT_EQ(t.node(kFar).capability_class[1], 5);
    t.from(kPeerA, versioned(3, 4, 52, 7));  // older
    EXPECT_EQ(t.node(kFar).value, 50u);
    EXPECT_EQ(t.node(kFar).version, 5u);
    t.from(kPeerA, versioned(4, 6, 53, 8));  // newer
    EXPECT_EQ(t.node(kFar).value, 53u);
    EXPECT_EQ(t.node(kFar).version, 6u);
    EXPECT_EQ(t.node(kFar).capability_class[1], 8);
}

TEST(ProximityGraph, EdgeRttIsAnEighthWeightAverageInIntegers) {
    Graph t;
    // Sample = wall now - timestamp: 800, 1600, 7, then a timestamp in the future (sample 0).
    t.from(kPeerA, wave(kFar, 1, 3, 0, kWallUs - 800));
    EXPECT_EQ(t.edge(kPeerA, kFar)->rtt_us, 800u);
    t.from(kPeerA, wave(kFar, 2, 3, 0, kWallUs - 1600));
    EXPECT_EQ(t.edge(kPeerA, kFar)->rtt_us, 900u);  // 800 + 200 - 100
    t.from(kPeerA, wave(kFar, 3, 3, 0, kWallUs - 7));
    EXPECT_EQ(t.edge(kPeerA, kFar)->rtt_us, 788u);  // 900 + 0 - 112
    t.from(kPeerA, wave(kFar, 4, 3, 0, kWallUs + 50), 9 * kSec);
    EXPECT_EQ(t.edge(kPeerA, kFar)->rtt_us, 788u);  // no sample: only the time moves
    EXPECT_EQ(t.edge(kPeerA, kFar)->last_seen_ns, 9 * kSec);
    EXPECT_EQ(t.node(kFar).latency_us, 0u);
}

TEST(ProximityGraph, EdgeToTheSendingPeerIsRefreshedAtMostOnceASecond) {
    Graph t;
    t.from(kPeerA, wave(kFar, 1), 5 * kSec);
    t.from(kPeerA, wave(kFar, 2), 5 * kSec + 999'999'999);
    EXPECT_EQ(t.edge(kSelf, kPeerA)->last_seen_ns, 5 * kSec);
    t.from(kPeerA, wave(kFar, 3), 6 * kSec);
    EXPECT_EQ(t.edge(kSelf, kPeerA)->last_seen_ns, 6 * kSec);
    EXPECT_EQ(t.edge(kSelf, kPeerA)->rtt_us, 0u);
}

TEST(ProximityGraph, AtThreeQuartersOfMaxSeenANewOriginIsFullAndAKnownOneKept) {
    ProximityGraphSettings s;
    s.max_seen = 8;  // a new origin is admitted below 6
    Graph t(s);
    for (uint64_t seq = 1; seq <= 6; ++seq) ASSERT_EQ(t.from(kPeerA, wave(kFar, seq)).kind, Kind::Forward);
    EXPECT_EQ(t.g->seen_count(), 6u);

    EXPECT_EQ(t.from(kPeerA, wave(0xE1, 1)).kind, Kind::Full);
    EXPECT_FALSE(t.g->nodes().contains(node_key(0xE1)));
    EXPECT_EQ(t.g->counters().dropped, 1u);

    EXPECT_EQ(t.from(kPeerA, wave(kFar, 7)).kind, Kind::Forward);
    EXPECT_EQ(t.from(kPeerA, wave(kFar, 8)).kind, Kind::Forward);
    EXPECT_EQ(t.from(kPeerA, wave(kFar, 9)).kind, Kind::Full);
    EXPECT_EQ(t.g->seen_count(), 8u);
    EXPECT_EQ(t.node(kFar).max_sequence, 8u);
    EXPECT_EQ(t.g->counters().dropped, 2u);
}

TEST(ProximityGraph, NodeAndEdgeLimitsHold) {
    ProximityGraphSettings s;
    s.max_nodes = 1;
    s.max_edges = 2;
    Graph t(s);
    ASSERT_EQ(t.from(kPeerA, wave(kFar, 1)).kind, Kind::Forward);
    EXPECT_EQ(t.from(kPeerA, wave(0xE1, 1)).kind, Kind::Full);
    EXPECT_EQ(t.g->node_count(), 1u);
    // A known node is still updated; its new edge finds the table full.
    EXPECT_EQ(t.from(kPeerB, wave(kFar, 2)).kind, Kind::Forward);
    EXPECT_EQ(t.g->edge_count(), 2u);
    EXPECT_FALSE(t.edge(kSelf, kPeerB));
    EXPECT_FALSE(t.edge(kPeerB, kFar));
}

TEST(ProximityGraph, DirectNeighbourIsOneHopAwayAndASecondRecordIsADuplicate) {
    Graph t;
    EXPECT_EQ(record_direct_neighbour(*t.g, kPeerA, addr_of(kPeerA), 5 * kSec, kWallUs).kind, Kind::Forward);
    const auto n = t.node(kPeerA);
    EXPECT_EQ(n.best_hops, 1);
    EXPECT_EQ(n.next_hop, addr_of(kPeerA));
    EXPECT_EQ(n.max_sequence, 0u);
    EXPECT_TRUE(t.edge(kSelf, kPeerA));
    EXPECT_EQ(t.g->edge_count(), 1u);  // no edge from the peer to itself
    EXPECT_EQ(record_direct_neighbour(*t.g, kPeerA, addr_of(kPeerA), 6 * kSec, kWallUs).kind, Kind::Ignored);
}

TEST(ProximityGraph, RttBetweenUsesEdgesThenPathLengthThenOneSecond) {
    Graph t;
    EXPECT_EQ(t.g->rtt_between(kSelf), 0us);
    EXPECT_EQ(t.g->rtt_between(kFar), 1s);  // no edges, no path

    auto put = [&](uint64_t a, uint64_t b, uint64_t rtt) {
        t.g->put_edge(ProximityEdge{.last_seen_ns = 1, .from = node_key(a), .to = node_key(b), .rtt_us = rtt});
    };
    put(kSelf, kPeerA, 0);
    put(kPeerA, kFar, 0);
    EXPECT_EQ(t.g->rtt_between(kFar), 100ms);   // three keys on the path
    EXPECT_EQ(t.g->rtt_between(kPeerA), 50ms);  // one edge, measured as 0

    put(kPeerA, kSelf, 1234);
    EXPECT_EQ(t.g->rtt_between(kPeerA), 1234us);  // the zero one counts as absent
    put(kSelf, kPeerA, 900);
    EXPECT_EQ(t.g->rtt_between(kPeerA), 900us);  // the smaller of two
    put(kPeerB, kSelf, 0);
    EXPECT_EQ(t.g->rtt_between(kPeerB), 50ms);  // only the edge back
}

TEST(ProximityGraph, EntityPathFollowsEdgesInTheirDirectionAndCanAvoidOne) {
    Graph t;
    auto put = [&](uint64_t a, uint64_t b) { t.g->put_edge(ProximityEdge{.from = node_key(a), .to = node_key(b)}); };
    EXPECT_EQ(t.g->entity_path_to(node_key(kSelf)), std::vector<NodeKey>{node_key(kSelf)});
    put(kFar, kSelf);
    EXPECT_FALSE(t.g->entity_path_to(node_key(kFar)));  // only the reverse edge

    put(kSelf, kPeerA);
    put(kPeerA, kPeerB);
    put(kPeerB, kPeerA);  // a cycle without the target
    EXPECT_FALSE(t.g->entity_path_to(node_key(kFar)));

    put(kPeerA, kFar);
    put(kSelf, kFar);
    EXPECT_EQ(t.g->entity_path_to(node_key(kFar)), (std::vector<NodeKey>{node_key(kSelf), node_key(kFar)}));
    const std::pair<NodeKey, NodeKey> direct{node_key(kSelf), node_key(kFar)};
    EXPECT_EQ(t.g->entity_path_to(node_key(kFar), direct),
              (std::vector<NodeKey>{node_key(kSelf), node_key(kPeerA), node_key(kFar)}));
}

TEST(ProximityGraph, ExpiryRemovesOldEntriesAndLowersTheCounts) {
    Graph t;
    t.from(kPeerA, wave(kFar, 1), 10 * kSec);
    t.from(kPeerB, wave(0xE1, 1), 50 * kSec);
    ASSERT_EQ(t.g->edge_count(), 4u);

    auto none = t.g->expire(60 * kSec, 90 * kSec);
    EXPECT_EQ(none.edges + none.seen + none.nodes, 0u);

    // 30 s of age allowed at 45 s: whatever was last seen at 10 s goes, the 50 s entries stay.
    auto out = t.g->expire(45 * kSec, 30 * kSec);
    EXPECT_EQ(out.edges, 2u);
    EXPECT_EQ(out.seen, 1u);
    EXPECT_EQ(out.nodes, 1u);
    EXPECT_EQ(t.g->edge_count(), 2u);
    EXPECT_EQ(t.g->seen_count(), 1u);
    EXPECT_EQ(t.g->node_count(), 1u);
    EXPECT_FALSE(t.g->nodes().contains(node_key(kFar)));
    EXPECT_TRUE(t.edge(kSelf, kPeerB) && t.edge(kPeerB, 0xE1));
    // The pingwave forgotten by the filter is recorded anew.
    EXPECT_EQ(t.from(kPeerA, wave(kFar, 1), 46 * kSec).kind, Kind::Forward);
}

TEST(ProximityGraph, BoundKeepsTheNewestSeenEntriesSoNewOriginsAreAdmittedAgain) {
    ProximityGraphSettings s;
    s.max_seen = 8200;  // a new origin is admitted below 6150
    Graph t(s);
    constexpr uint64_t kMany = ProximityGraph::kTableBound + 1;
    for (uint64_t seq = 1; seq <= kMany; ++seq) {
        ASSERT_NE(t.from(kPeerA, wave(kFar, seq), seq * 1000).kind, Kind::Full) << seq;
    }
    ASSERT_EQ(t.g->seen_count(), kMany);
    EXPECT_EQ(t.from(kPeerA, wave(0xE1, 1), kMany * 1000).kind, Kind::Full);

    auto out = t.g->expire(kMany * 1000, 90 * kSec);
    EXPECT_EQ(out.seen, kMany - ProximityGraph::kTableKeep);
    EXPECT_EQ(out.nodes, 0u);
    EXPECT_EQ(t.g->seen_count(), ProximityGraph::kTableKeep);
    EXPECT_EQ(t.g->seen().size(), ProximityGraph::kTableKeep);
    EXPECT_FALSE(t.g->seen().contains({node_key(kFar), kMany - ProximityGraph::kTableKeep}));
    EXPECT_TRUE(t.g->seen().contains({node_key(kFar), kMany - ProximityGraph::kTableKeep + 1}));
    EXPECT_TRUE(t.g->seen().contains({node_key(kFar), kMany}));

    EXPECT_EQ(t.from(kPeerA, wave(0xE1, 1), kMany * 1000 + 1).kind, Kind::Forward);
}

TEST(ProximityGraph, LocalPingwaveCarriesTheNextSequenceAndTheAdvertisedValues) {
    ProximityGraphSettings s;
    s.pingwave_ttl = 5;
    Graph t(s);
    Pingwave first = t.g->local_pingwave(kWallUs);
    EXPECT_EQ(first.origin, node_key(kSelf));
    EXPECT_EQ(first.sequence, 1u);
    EXPECT_EQ(first.ttl, 5);
    EXPECT_EQ(first.hop_count, 0);
    EXPECT_EQ(first.timestamp_us, kWallUs);
    EXPECT_EQ(first.value + first.version + first.extra + first.kind, 0u);
    EXPECT_EQ(first.capability_class, (std::array<uint8_t, 8>{}));

    t.g->set_local_advert(LocalAdvert{.value = 4, .version = 2, .extra = 1, .capability_class = {1, 3, 2}});
    Pingwave second = t.g->local_pingwave(kWallUs + 1);
    EXPECT_EQ(second.sequence, 2u);
    EXPECT_EQ(second.value, 4u);
    EXPECT_EQ(second.version, 2u);
    EXPECT_EQ(second.extra, 1);
    EXPECT_EQ(second.capability_class, (std::array<uint8_t, 8>{1, 3, 2}));
    EXPECT_EQ(t.g->counters().built, 2u);
}

}  // namespace
}  // namespace qel::zere::proximity
