#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "zere/authority/authority_fixture.hpp"
#include "zere/folds/capability_ingest.hpp"
#include "zere/folds/sweeper.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/org/ownership.hpp"
#include "zere/support/seeds.hpp"

namespace qel::zere::org::test {
namespace {

using authority::test::sign_cert;
using folds::FoldKey;

using node::test::seeded_keypair;

struct OwnershipIndex {
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<folds::CapabilityFold> fold =
        folds::make_fold<folds::CapabilityState, folds::TagPostings>(nullptr, clock);
    std::vector<folds::FoldEvent> events;
    std::vector<std::string> subjects;
    std::vector<std::string> details;

    OwnershipIndex() {
        fold->sink().sink = [this](const folds::FoldEvent& e) {
            events.push_back(e);
            subjects.push_back(e.subject);
            details.push_back(e.detail.value_or(""));
        };
    }
    void put(uint64_t node, uint64_t key, std::optional<folds::OwnerClaim> claim) {
        folds::CapabilityIndexEntry r;
        r.envelope.kind = folds::kCapabilityRecordKind;
        r.envelope.node_id = node;
        r.envelope.seq = 1;
        r.payload.key = key;
        ASSERT_TRUE(folds::CapabilityIndex::upsert(*fold, r, claim));
    }
    std::optional<folds::OwnerClaim> owner(uint64_t node, uint64_t key) const {
        return fold->state().entries.at(FoldKey{key, node}).owner;
    }
};

TEST(RetractOwnership, OnlyClaimsOfThatOrganisationBelowTheFloor) {
    const auto member = seeded_keypair(1);
    const auto other = seeded_keypair(2);
    const authority::Id32 org = seeded_keypair(10).entity_id();
    const authority::Id32 org2 = seeded_keypair(11).entity_id();
    OwnershipIndex ix;
    ix.put(member.node_id(), 0, folds::OwnerClaim{org, 3});
    ix.put(member.node_id(), 1, folds::OwnerClaim{org, 5});
    ix.put(member.node_id(), 2, folds::OwnerClaim{org2, 1});
    ix.put(member.node_id(), 3, std::nullopt);

    struct Row {
        const char* what;
        authority::Id32 org;
        authority::Id32 member;
        uint32_t floor;
        uint64_t changed;
    };
    const Row rows[] = {
        {"member not indexed", org, other.entity_id(), 100, 0},
        {"floor 0 retracts nothing", org, member.entity_id(), 0, 0},
        {"floor equal to the lower generation", org, member.entity_id(), 3, 0},
        {"floor 5: generation 3 goes, 5 stays", org, member.entity_id(), 5, 1},
        {"the same again", org, member.entity_id(), 5, 0},
    };
    uint64_t watch = ix.fold->watch().value();
    size_t events = 0;
    for (const Row& r : rows) {
        EXPECT_EQ(retract_ownership(*ix.fold, r.org, r.member, r.floor), r.changed) << r.what;
        events += r.changed ? 1 : 0;
        watch += r.changed ? 1 : 0;
        EXPECT_EQ(ix.events.size(), events) << r.what;
        EXPECT_EQ(ix.fold->watch().value(), watch) << r.what;
    }
    EXPECT_FALSE(ix.owner(member.node_id(), 0));
    EXPECT_EQ(ix.owner(member.node_id(), 1), (folds::OwnerClaim{org, 5}));
    EXPECT_EQ(ix.owner(member.node_id(), 2), (folds::OwnerClaim{org2, 1}));  // another organisation's
    ASSERT_EQ(ix.events.size(), 1u);
    EXPECT_EQ(ix.events[0].kind, 5u);
    EXPECT_EQ(ix.events[0].label, "ownership-retracted");
    EXPECT_EQ(ix.subjects[0], fmt::format("node:0x{:x}", member.node_id()));
    EXPECT_EQ(ix.details[0], "ownership retracted under org " + hex_encode(org) + " at floor 5 (1 entries)");
}

// A signed announcement of `member` carrying an owner certificate of `org` at `generation`.
capability::CapabilityAnnouncement owned_announcement(const EntityKeypair& member, const EntityKeypair& org,
                                                      uint32_t generation, uint64_t version) {
    capability::CapabilityAnnouncement a;
    a.node_id = member.node_id();
    a.entity_id = member.entity_id();
    a.version = version;
    a.timestamp_ns = authority::test::kNow * 1'000'000'000ULL;
    a.ttl_secs = 60;
    a.owner_cert =
        sign_cert(org, member.entity_id(), authority::test::kNow - 10, authority::test::kNow + 3600, generation);
    a.sign(member);
    return a;
}

TEST(IngestAnnouncement, KeepsTheOwnerVerdictAndAppliesTheFloor) {
    const auto member = seeded_keypair(1);
    const auto org = seeded_keypair(10);
    OwnershipIndex ix;
    InstalledAuthoritySlot installed;

    // No authority installed: no floors; a valid certificate on a signed announcement is a claim.
    ASSERT_TRUE(
        ingest_announcement(*ix.fold, &installed, owned_announcement(member, org, 3, 1), true, authority::test::kNow));
    EXPECT_EQ(ix.owner(member.node_id(), 0), (folds::OwnerClaim{org.entity_id(), 3}));
    EXPECT_EQ(ix.fold->state().entries.at(FoldKey{0, member.node_id()}).content.owner_cert_summary, 3u);

    // Unsigned: no claim, whatever the certificate.
    ASSERT_TRUE(
        ingest_announcement(*ix.fold, &installed, owned_announcement(member, org, 3, 2), false, authority::test::kNow));
    EXPECT_FALSE(ix.owner(member.node_id(), 0));

    // With the installed authority's floor above the generation the certificate proves nothing.
    auto store = std::make_shared<authority::RevocationStateCore>(
        "/nonexistent/revocation-state.json", authority::SidecarIdentity{},
        authority::FloorSnapshot{{{org.entity_id(), member.entity_id()}, 4}});
    installed.store(std::make_shared<authority::NodeAuthority>(store, authority::NodeAuthorityConfig{},
                                                               authority::OwnerAudience{}, "/nonexistent",
                                                               authority::DirectoryIdentity{}));
    ASSERT_TRUE(
        ingest_announcement(*ix.fold, &installed, owned_announcement(member, org, 3, 3), true, authority::test::kNow));
    EXPECT_FALSE(ix.owner(member.node_id(), 0));
    ASSERT_TRUE(
        ingest_announcement(*ix.fold, &installed, owned_announcement(member, org, 4, 4), true, authority::test::kNow));
    EXPECT_EQ(ix.owner(member.node_id(), 0), (folds::OwnerClaim{org.entity_id(), 4}));

    // The race the second floor read closes: a floor that rose after the check retracts the claim.
    const authority::VerifiedOwner verified{member.entity_id(), org.entity_id(), 4};
    const authority::FloorSnapshot equal{{{org.entity_id(), member.entity_id()}, 4}};
    apply_org_floor(*ix.fold, &equal, member.entity_id(), verified);
    EXPECT_TRUE(ix.owner(member.node_id(), 0));
    const authority::FloorSnapshot above{{{org.entity_id(), member.entity_id()}, 5}};
    apply_org_floor(*ix.fold, nullptr, member.entity_id(), verified);
    EXPECT_TRUE(ix.owner(member.node_id(), 0));
    apply_org_floor(*ix.fold, &above, member.entity_id(), verified);
    EXPECT_FALSE(ix.owner(member.node_id(), 0));
}

}  // namespace
}  // namespace qel::zere::org::test
