#include <gtest/gtest.h>

#include <array>

#include "runtime/node_clock.hpp"
#include "zere/capability/announcement.hpp"
#include "zere/folds/capability_ingest.hpp"
#include "zere/folds/folds.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/support/nodes.hpp"
#include "zere/traversal/component.hpp"

namespace qel::zere::traversal::test {
namespace {

using capability::CapabilityAnnouncement;
using capability::Tag;

CapabilityAnnouncement announcement_of(const EntityKeypair& key, uint64_t version,
                                       std::initializer_list<const char*> tags,
                                       std::optional<platform::SocketAddr> reflex) {
    CapabilityAnnouncement a;
    a.node_id = key.node_id();
    a.entity_id = key.entity_id();
    a.version = version;
    a.timestamp_ns = 1700000000000000000ull;
    a.ttl_secs = 300;
    for (const char* t : tags) a.capabilities.tags.insert(*Tag::parse(t));
    a.reflex_addr = reflex;
    a.sign(key);
    return a;
}

// A node answers the NAT type, reflexive address and relay tag of a peer from the peer's indexed
// announcement; announcements given by hand come after the indexed one.
TEST(PeerAdverts, ANodeReadsPeersFromItsCapabilityIndex) {
    auto runtime = node::test::make_runtime();
    auto clock = std::make_shared<rt::ManualClock>();
    auto n = node::test::make_steady_node(node::test::seeded_keypair(0x31), runtime->handle(), clock);
    ASSERT_TRUE(n);
    const auto layer = n->traversal();
    const EntityKeypair peer = node::test::seeded_keypair(0x32);
    const uint64_t id = peer.node_id();

    EXPECT_EQ(layer->peer_nat_type(id), NatType::Unknown);
    EXPECT_FALSE(layer->peer_reflex_addr(id));
    EXPECT_FALSE(layer->adverts.relay_capable(id));

    // A hand-made advert alone answers.
    layer->adverts.insert(id, PeerAdvert{{"nat:symmetric"}, platform::SocketAddr::loopback_v4(9)});
    EXPECT_EQ(layer->peer_nat_type(id), NatType::Symmetric);

    // The indexed announcement comes first.
    const auto v6 = *platform::SocketAddr::parse("[2001:db8::7]:4500");
    ASSERT_TRUE(capability::ingest_announcement(*n->folds()->capability_index,
                                                announcement_of(peer, 1, {"nat:cone", "relay-capable"}, v6)));
    EXPECT_EQ(layer->peer_nat_type(id), NatType::Cone);
    EXPECT_EQ(layer->peer_reflex_addr(id), v6);
    EXPECT_TRUE(layer->adverts.relay_capable(id));

    // A newer version replaces the indexed one; an IPv4 reflexive address reads back as it was.
    const auto v4 = *platform::SocketAddr::parse("203.0.113.9:4433");
    ASSERT_TRUE(
        capability::ingest_announcement(*n->folds()->capability_index, announcement_of(peer, 2, {"nat:open"}, v4)));
    EXPECT_EQ(layer->peer_nat_type(id), NatType::Open);
    EXPECT_EQ(layer->peer_reflex_addr(id), v4);
    EXPECT_FALSE(layer->adverts.relay_capable(id));

    // Without index entries the hand-made advert answers again.
    folds::CapabilityIndex::purge_publisher(*n->folds()->capability_index, id);
    EXPECT_EQ(layer->peer_nat_type(id), NatType::Symmetric);
    EXPECT_EQ(layer->peer_reflex_addr(id), platform::SocketAddr::loopback_v4(9));

    (void)rt::block_on(runtime->handle(), node::shutdown(*n));
}

// Where relays saw peers: the latest sighting of a node wins, a removed node is forgotten, and the
// table a stream of relayed announcements fills keeps its cap by dropping the oldest sighting.
TEST(PeerAdvertsObserved, LatestWinsRemoveForgetsAndTheCapDropsTheOldest) {
    PeerAdverts adverts;
    adverts.observe(7, platform::SocketAddr::loopback_v4(1000));
    adverts.observe(7, platform::SocketAddr::loopback_v4(1001));
    EXPECT_EQ(adverts.observed_addr(7), platform::SocketAddr::loopback_v4(1001));
    adverts.remove(7);
    EXPECT_FALSE(adverts.observed_addr(7));

    for (uint64_t n = 1; n <= PeerAdverts::kMaxObserved; ++n)
        adverts.observe(n, platform::SocketAddr::loopback_v4(static_cast<uint16_t>(n)));
    adverts.observe(1, platform::SocketAddr::loopback_v4(1));  // seen again: now the newest
    adverts.observe(PeerAdverts::kMaxObserved + 1, platform::SocketAddr::loopback_v4(1));
    EXPECT_EQ(adverts.observed_count(), PeerAdverts::kMaxObserved);
    EXPECT_TRUE(adverts.observed_addr(1));
    EXPECT_FALSE(adverts.observed_addr(2)) << "the oldest sighting goes first";
    EXPECT_TRUE(adverts.observed_addr(PeerAdverts::kMaxObserved + 1));
}

}  // namespace
}  // namespace qel::zere::traversal::test
