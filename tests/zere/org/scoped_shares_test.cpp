// Peers flooding the organisation-scoped receive path with self-signed records of made-up entities:
// the replay cache and the flood tasks are shared between the sending peers, so an honest member's
// record is still applied and flooded; owner-audience bodies are read with only the four failures of
// their format, and a body that fails is refused and counted, never filed as an empty capability set.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/node_clock.hpp"
#include "scoped_fixture.hpp"
#include "support/rss.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/org/audience.hpp"
#include "zere/org/index.hpp"
#include "zere/org/scoped_receive.hpp"

namespace qel::zere::org::test {
namespace scoped_shares {

class CountingFlood final : public ScopedFlood {
public:
    bool flood(uint64_t except_node, Bytes event) override {
        std::lock_guard lock(mu);
        from.push_back(except_node);
        last = event.to_vector();
        return true;
    }
    std::mutex mu;
    std::vector<uint64_t> from;
    std::vector<uint8_t> last;
};

struct Member {
    ScopedOrg org;
    EntityKeypair self = seeded_keypair(0x30);
    EntityKeypair announcer = seeded_keypair(0x31);
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<std::atomic<std::shared_ptr<authority::NodeAuthority>>> installed =
        std::make_shared<std::atomic<std::shared_ptr<authority::NodeAuthority>>>();
    std::shared_ptr<OrgScopedIndex> index = std::make_shared<OrgScopedIndex>();
    std::shared_ptr<CountingFlood> flood = std::make_shared<CountingFlood>();
    std::unique_ptr<OrgScopedReceiver> rx;

    Member() {
        installed->store(org.authority_for(self));
        OrgScopedReceiveParts p;
        p.own_entity_id = self.entity_id();
        p.installed_authority = installed;
        p.grant_audiences = std::make_shared<GrantAudienceRegistry>();
        p.index = index;
        p.generation = std::make_shared<node::GenerationWatch>(0);
        p.clock = clock;
        p.flood = flood;
        rx = std::make_unique<OrgScopedReceiver>(std::move(p));
    }
    const OrgScopedCounters& c() const { return rx->counters(); }
    const OrgIndexEntry* entry_of(const EntityKeypair& who) {
        std::lock_guard lock(index->index_mutex());
        return index->find(OrgAudienceKey{kOwnerAudienceKind, org.org.entity_id(), org.audience_id}, who.entity_id());
    }
    size_t capabilities_of(const EntityKeypair& who) {
        const OrgIndexEntry* e = entry_of(who);
        return e ? e->capability_ids.size() : 0;
    }
    // The owner-audience event of the announcer with a body given byte for byte.
    std::vector<uint8_t> raw_event(const std::vector<uint8_t>& body, uint64_t version, uint8_t hop = 0) const {
        auto rec = seal_scoped_announcement(announcer, org.org.entity_id(), member_cert(org.org, announcer.entity_id()),
                                            org.audience_id, Id32{}, std::span<const uint8_t, 32>(org.audience_secret),
                                            version, kNow + 600, body);
        return rec ? encode_scoped_event(rec->encode(), hop) : std::vector<uint8_t>{};
    }
};

// A record an outsider makes up: a fresh entity signing for an organisation and audience of its own.
std::vector<uint8_t> made_up_event(uint64_t i) {
    std::array<uint8_t, 32> seed{};
    seed.fill(0xE7);
    for (int b = 0; b < 8; ++b) seed[b] = static_cast<uint8_t>(i >> (8 * b));
    const EntityKeypair fake = EntityKeypair::from_seed(seed);
    authority::OwnerCert cert;
    cert.org = fake.entity_id();
    cert.member = fake.entity_id();
    std::array<uint8_t, 32> secret{};
    secret.fill(0x42);
    const std::string tag = "qrpc:x";
    auto rec = seal_scoped_announcement(fake, fake.entity_id(), cert, fake.entity_id(), Id32{},
                                        std::span<const uint8_t, 32>(secret), 1, kNow + 600,
                                        encode_capability_body(std::span<const std::string>(&tag, 1)));
    return rec ? encode_scoped_event(rec->encode(), 1) : std::vector<uint8_t>{};
}

TEST(ScopedShares, FloodingPeersLeaveAnHonestMembersRecordAppliedAndFlooded) {
    Member m;
    // Nine sessions of one adversary send self-signed records, well past the cache's 8192 entries.
    constexpr uint64_t kPeers = 9, kPerPeer = 1200;
    const uint64_t rss_before = qel::test::rss_kib();
    for (uint64_t i = 0; i < kPeers * kPerPeer; ++i) m.rx->handle_event(made_up_event(i), 0xA000 + i % kPeers);
    EXPECT_EQ(m.c().replay_refused.load(), 0u);
    EXPECT_EQ(m.c().flooded.load(), kPeers * kPerPeer);
    EXPECT_EQ(m.rx->replay_cache().size(), OrgScopedReplayCache::kCapacity);
    EXPECT_GT(m.rx->replay_cache().evictions(), 0u);
    for (uint64_t p = 0; p < kPeers; ++p)
        EXPECT_LE(m.rx->replay_cache().peer_count(0xA000 + p), OrgScopedReplayCache::kPerPeer);

    // The honest member's record, through another peer: applied and flooded.
    const uint64_t relay = 0xB0B;
    m.rx->handle_event(m.org.owner_event(m.announcer, {"qrpc:echo"}, 1, 1), relay);
    EXPECT_EQ(m.c().inserted.load(), 1u);
    EXPECT_EQ(m.capabilities_of(m.announcer), 1u);
    {
        std::lock_guard lock(m.flood->mu);
        EXPECT_EQ(m.flood->from.back(), relay);
    }
    EXPECT_EQ(m.c().flooded.load(), kPeers * kPerPeer + 1);
    // The flood goes on and still does not push the honest record out: a copy is a duplicate.
    for (uint64_t i = 0; i < 2000; ++i) m.rx->handle_event(made_up_event(100'000 + i), 0xA000 + i % kPeers);
    EXPECT_EQ(m.rx->replay_cache().peer_count(relay), 1u);
    const uint64_t flooded = m.c().flooded.load();
    m.rx->handle_event(m.org.owner_event(m.announcer, {"qrpc:echo"}, 1, 1), relay);
    EXPECT_EQ(m.c().flooded.load(), flooded);
    std::printf("scoped replay flood: %llu records, %llu evictions, rss %.1f -> %.1f MiB\n",
                static_cast<unsigned long long>(kPeers) * kPerPeer + 2000,
                static_cast<unsigned long long>(m.rx->replay_cache().evictions()),
                static_cast<double>(rss_before) / 1024.0, static_cast<double>(qel::test::rss_kib()) / 1024.0);
}

TEST(ScopedShares, FloodTasksAreSharedBetweenSendingPeers) {
    PeerFlood::Book book;
    constexpr size_t kCap = PeerFlood::kMaxFloodTasks;
    constexpr uint64_t kFlooder = 0xA, kHonest = 0xB, kOther = 0xC;
    rt::JoinHandle<void> evicted;
    std::vector<uint64_t> flooder_ids;
    for (size_t i = 0; i < kCap; ++i) {
        auto id = book.take(kFlooder, kCap, &evicted);
        ASSERT_TRUE(id.has_value()) << i;
        flooder_ids.push_back(*id);
    }
    // All taken by one peer: it gets no more, but another peer's flood takes the oldest slot.
    EXPECT_FALSE(book.take(kFlooder, kCap, &evicted).has_value());
    auto honest = book.take(kHonest, kCap, &evicted);
    ASSERT_TRUE(honest.has_value());
    EXPECT_EQ(book.evictions.load(), 1u);
    {
        std::lock_guard lock(book.mu);
        EXPECT_EQ(book.total, kCap);
        EXPECT_EQ(book.by_peer.at(kFlooder).size(), kCap - 1);
        EXPECT_EQ(book.by_peer.at(kFlooder).front().id, flooder_ids[1]);
    }
    // Below their fair part (64 / 3), the honest peers keep getting slots, always from the flooder.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(book.take(kHonest, kCap, &evicted).has_value());
        ASSERT_TRUE(book.take(kOther, kCap, &evicted).has_value());
    }
    EXPECT_FALSE(book.take(kFlooder, kCap, &evicted).has_value());
    {
        std::lock_guard lock(book.mu);
        EXPECT_EQ(book.by_peer.at(kHonest).size(), 11u);
        EXPECT_EQ(book.by_peer.at(kOther).size(), 10u);
        EXPECT_EQ(book.by_peer.at(kFlooder).size(), kCap - 21);
        EXPECT_EQ(book.total, kCap);
        // A flood that ends leaves the book; an evicted one is gone already.
        EXPECT_TRUE(book.remove(kHonest, *honest));
        EXPECT_FALSE(book.remove(kFlooder, flooder_ids[0]));
        EXPECT_EQ(book.total, kCap - 1);
    }
    EXPECT_EQ(book.evictions.load(), 21u);
    // With a slot free, any peer's flood starts again.
    EXPECT_TRUE(book.take(kFlooder, kCap, &evicted).has_value());
}

TEST(ScopedShares, OwnerBodiesReadWithTheirFourFailuresOnly) {
    Member m;
    // Version 1: two capabilities, with metadata keys out of order and bytes after the last entry.
    const std::vector<uint8_t> loose = {1,   2,   10, 'q', 'r', 'p', 'c', ':', 'e', 'c', 'h',
                                        'o', '1', 10, 'q', 'r', 'p', 'c', ':', 'e', 'c', 'h',
                                        'o', '2', 2,  1,   'b', 0,   1,   'a', 0,   7,   7};
    m.rx->handle_event(m.raw_event(loose, 1), node_of(m.announcer));
    EXPECT_EQ(m.c().inserted.load(), 1u);
    EXPECT_EQ(m.capabilities_of(m.announcer), 2u);

    // Later versions whose bodies fail: refused and counted, the capabilities held stay.
    const std::vector<std::vector<uint8_t>> failing = {
        {2, 0, 0},                 // wrong format byte
        {1, 1, 9, 'q', 'r'},       // truncated
        {1, 1, 2, 0xc3, 0x28, 0},  // invalid UTF-8
        {1, 1, 0, 0},              // unparsable (empty) tag
    };
    uint64_t version = 2;
    for (const auto& body : failing) {
        m.rx->handle_event(m.raw_event(body, version++), node_of(m.announcer));
        EXPECT_EQ(m.capabilities_of(m.announcer), 2u) << version;
        ASSERT_NE(m.entry_of(m.announcer), nullptr);
        EXPECT_EQ(m.entry_of(m.announcer)->version, 1u);
    }
    EXPECT_EQ(m.c().undecodable_bodies.load(), failing.size());
    EXPECT_EQ(m.c().rejected.load(), failing.size());
    EXPECT_EQ(m.c().replaced.load(), 0u);
}

}  // namespace scoped_shares
}  // namespace qel::zere::org::test
