#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "authority_fixture.hpp"
#include "zere/authority/org_state.hpp"

namespace qel::zere::authority::test {
namespace {

constexpr uint64_t kMax = UINT64_MAX;

Id32 id_of(uint8_t b) {
    Id32 id{};
    id.fill(b);
    return id;
}

void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

// A provider grant signed by `issuer` for `grantee` (rights 2: no discovery binding needed).
std::array<uint8_t, kProviderGrantLen> signed_grant(const EntityKeypair& issuer, const Id32& grantee,
                                                    uint64_t not_before, uint64_t not_after) {
    std::array<uint8_t, kProviderGrantLen> g{};
    std::memset(g.data(), 0x31, 32);  // grant id
    std::memcpy(g.data() + 32, issuer.entity_id().data(), 32);
    std::memcpy(g.data() + 64, grantee.data(), 32);
    std::memset(g.data() + 96, 0x44, 32);  // capability id
    g[128] = 2;
    g[132] = 1;
    std::memset(g.data() + 133, 0x55, 32);
    put64(g.data() + 230, not_before);
    put64(g.data() + 238, not_after);
    std::string msg = "qel-org-capability-grant-v1";
    msg.append(reinterpret_cast<const char*>(g.data()), 254);
    const auto sig = issuer.sign(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
    std::memcpy(g.data() + 254, sig.data(), 64);
    return g;
}

struct ViewFixture {
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    OrgAuthorityState state = build_org_authority_state(clock);
    OrgAuthorityView& view = *state.org_routing_component->view;
    uint64_t now() const { return clock->wall_secs(); }

    void add_record(const RecordKey& key, const AuthorityRecord& rec) {
        std::lock_guard l(state.authority_tables->lock);
        state.authority_tables->grants[key] = rec;
        state.authority_tables->subject_index[key.subject_id].insert(key);
    }
    void install_grant(const Id32& grant_key, const Id32& grantee, uint64_t version,
                       const std::array<uint8_t, kProviderGrantLen>& grant, uint64_t start, uint64_t end) {
        auto rec = std::make_shared<GrantAudienceRecord>(*state.grant_audience_table->load());
        rec->grants[grant_key] = ProviderGrantEntry{grantee, version, grant, start, end};
        state.grant_audience_table->store(rec);
    }
};

TEST(OrgAuthorityView, AsConstructed) {
    ViewFixture f;
    EXPECT_EQ(f.view.status(), (OrgAuthorityStatus{OrgAuthorityStatus::Tag::Usable, 0}));
    EXPECT_EQ(f.view.resolve({}).stamp(), (OrgAuthorityStamp{0, 1, 0, 0, 0, 0}));
    EXPECT_FALSE(f.state.installed_authority->load());
    EXPECT_EQ(f.state.org_routing_component->byte_max, 255);
    const auto snap = f.view.snapshot();
    EXPECT_TRUE(snap.present);  // marker 0: a snapshot of version 0
    EXPECT_EQ(snap.version, 0u);
    EXPECT_FALSE(snap.get(id_of(1)));

    // A subscriber taken now sees the initial zero and is woken by the first publication.
    auto rx = f.state.authority_generation->tx.subscribe();
    EXPECT_EQ(rx.borrow(), 0u);
    EXPECT_FALSE(rx.has_changed());
    f.state.authority_generation->tx.send(7);
    EXPECT_TRUE(rx.changed_blocking().has_value());
    EXPECT_EQ(rx.borrow(), 7u);
}

TEST(OrgAuthorityView, ResolveKindsAndSkips) {
    ViewFixture f;
    const Id32 member = id_of(0x10), org = id_of(0x20), target = id_of(0x30);
    // Two records of one member under the same subject, ranks 5 and 9; an expired one of another member.
    const OrgAuthoritySubject subject{1, id_of(0), id_of(0), target};
    AuthorityRecord rec{member, org, 5, f.now() + 100};
    f.add_record(RecordKey{1, id_of(0), id_of(0), target}, rec);
    rec.rank = 9;
    // A second key for the same subject (only the record key's subject_id differs from the subject's index key).
    RecordKey k2{1, id_of(0), id_of(0), target};
    k2.subject_id[0] ^= 1;
    {
        std::lock_guard l(f.state.authority_tables->lock);
        f.state.authority_tables->grants[k2] = rec;
        f.state.authority_tables->subject_index[target].insert(k2);
    }
    AuthorityRecord expired{id_of(0x11), org, 50, f.now()};
    RecordKey k3 = k2;
    k3.subject_id[1] ^= 1;
    {
        std::lock_guard l(f.state.authority_tables->lock);
        f.state.authority_tables->grants[k3] = expired;
        f.state.authority_tables->subject_index[target].insert(k3);
    }

    const OrgAuthoritySubject absent{1, id_of(0), id_of(0), id_of(0x99)};
    const OrgAuthoritySubject kind0{0, {}, {}, target}, kind3{3, {}, {}, target},
        no_grant{2, id_of(1), id_of(2), target};
    auto res = f.view.resolve({subject, absent, kind0, kind3, no_grant});
    EXPECT_EQ(f.state.authority_skip_count->load(), 3u);
    EXPECT_EQ(res.results().size(), 2u);
    auto found = res.lookup(subject);
    ASSERT_TRUE(found.result);
    ASSERT_EQ(found.entries->size(), 1u);
    EXPECT_EQ((*found.entries)[0], (OrgAuthorityEntry{member, org, f.now() + 100, 9}));
    EXPECT_EQ(found.trailing, kMax);
    auto empty = res.lookup(absent);
    ASSERT_TRUE(empty.result);
    EXPECT_TRUE(empty.entries->empty());
    EXPECT_FALSE(res.lookup(no_grant).result);

    // A floor above the record's generation hides it once an authority with that floor is installed.
    FloorSnapshot floors{{{org, member}, 1}};
    auto core = std::make_shared<RevocationStateCore>("/nonexistent/revocation-state.json", SidecarIdentity{}, floors);
    auto authority = std::make_shared<NodeAuthority>(core, NodeAuthorityConfig{}, OwnerAudience{}, "/nonexistent",
                                                     DirectoryIdentity{});
    f.state.installed_authority->store(authority);
    EXPECT_TRUE(f.view.resolve({subject}).lookup(subject).entries->empty());
    {
        std::lock_guard l(f.state.authority_tables->lock);
        for (auto& [k, r] : f.state.authority_tables->grants) r.generation = 1;  // equal to the floor: counts
    }
    EXPECT_EQ(f.view.resolve({subject}).lookup(subject).entries->size(), 1u);

    // A non-zero state byte skips everything.
    f.state.authority_state->state.store(4);
    const uint64_t before = f.state.authority_skip_count->load();
    auto skipped = f.view.resolve({subject, absent});
    EXPECT_TRUE(skipped.results().empty());
    EXPECT_EQ(f.state.authority_skip_count->load(), before + 2);
    EXPECT_EQ(skipped.stamp()[4], 1u);
    EXPECT_EQ(f.view.status(), (OrgAuthorityStatus{OrgAuthorityStatus::Tag::Unavailable, 4}));
    f.state.authority_state->state.store(0);
    authority->close();
    EXPECT_EQ(f.view.status(), (OrgAuthorityStatus{OrgAuthorityStatus::Tag::Closed, 0}));
    EXPECT_EQ(f.view.resolve({}).stamp(), (OrgAuthorityStamp{0, 1, 0, 1, 0, 0}));
}

TEST(OrgAuthorityView, GrantWindowEdges) {
    const EntityKeypair issuer = EntityKeypair::generate();
    const Id32 grant_key = id_of(0x31), grantee = id_of(0x66), target = id_of(0x77);
    struct Edge {
        const char* name;
        int64_t start_offset, end_offset;
        bool matches;
    };
    const std::vector<Edge> edges = {
        {"ended 100 s ago", -3600, -100, true},
        {"ended 300 s ago", -3600, -300, false},
        {"starts in 200 s", 200, 3600, true},
        {"starts in 301 s", 301, 3600, false},
    };
    for (const Edge& e : edges) {
        SCOPED_TRACE(e.name);
        ViewFixture f;
        const uint64_t start = f.now() + e.start_offset, end = f.now() + e.end_offset;
        f.install_grant(grant_key, grantee, 42, signed_grant(issuer, grantee, start, end), start, end);
        const OrgAuthoritySubject s{2, grant_key, grantee, target};
        auto res = f.view.resolve({s});
        EXPECT_EQ(res.lookup(s).result.has_value(), e.matches);
        if (e.matches) {
            EXPECT_EQ(res.stamp(), (OrgAuthorityStamp{0, 1, 0, 0, 0, 1, 42}));
            EXPECT_EQ(res.lookup(s).trailing, end + 300);
        } else {
            EXPECT_EQ(res.stamp(), (OrgAuthorityStamp{0, 1, 0, 0, 0, 0}));
        }
    }
    // A grant whose signature does not verify never matches.
    ViewFixture f;
    auto grant = signed_grant(issuer, grantee, f.now() - 10, f.now() + 10);
    grant[300] ^= 1;
    f.install_grant(grant_key, grantee, 1, grant, f.now() - 10, f.now() + 10);
    EXPECT_TRUE(f.view.resolve({{2, grant_key, grantee, target}}).results().empty());
    EXPECT_EQ(provider_grant_check(grant), uint8_t(OrgCertError::InvalidSignature));
}

TEST(OrgAuthorityView, GrantCoveredMembersResolve) {
    const EntityKeypair issuer = EntityKeypair::generate();
    ViewFixture f;
    const Id32 grant_key = id_of(0x31), grantee = id_of(0x66), target = id_of(0x77), member = id_of(0x12);
    const auto grant = signed_grant(issuer, grantee, f.now() - 10, f.now() + 1000);
    f.install_grant(grant_key, grantee, 3, grant, f.now() - 10, f.now() + 1000);
    AuthorityRecord rec{member, id_of(0x20), 7, f.now() + 50};
    rec.optional_part = 1;
    rec.grantee_kind = 2;
    rec.grantee_id = grant_key;
    rec.grantee_further = grantee;
    rec.grantee_expiry = f.now() + 60;
    rec.binding_kind = 1;
    std::memcpy(rec.binding.data(), grant.data(), 64);
    {
        std::lock_guard l(f.state.authority_tables->lock);
        f.state.authority_tables->grants[RecordKey{2, grant_key, grantee, member}] = rec;
        f.state.authority_tables->coverage[RecordKey{2, grant_key, grantee, member}] = {target};
    }
    const OrgAuthoritySubject s{2, grant_key, grantee, target};
    auto res = f.view.resolve({s});
    auto found = res.lookup(s);
    ASSERT_TRUE(found.result);
    ASSERT_EQ(found.entries->size(), 1u);
    EXPECT_EQ((*found.entries)[0].rank, 7u);
    EXPECT_EQ(found.result->grant.version, 3u);
    // Not covered: no entry.
    EXPECT_TRUE(f.view.resolve({{2, grant_key, grantee, id_of(0x78)}})
                    .lookup({2, grant_key, grantee, id_of(0x78)})
                    .entries->empty());
}

TEST(OrgAuthorityView, RevalidateAndGuard) {
    ViewFixture f;
    const OrgAuthoritySubject s{1, {}, {}, id_of(1)};
    const auto stamp = f.view.resolve({s}).stamp();
    {
        auto guard = f.view.revalidate({s}, stamp);
        ASSERT_TRUE(guard);
        EXPECT_EQ(guard->versions(), (OrgAuthorityGuardVersions{0, 1, 0, 0}));
        EXPECT_EQ(guard->with_unchanged([] { return 5; }), std::optional<int>(5));
    }
    {
        std::lock_guard l(f.state.authority_tables->lock);
        f.state.authority_tables->epoch = 1;
    }
    EXPECT_FALSE(f.view.revalidate({s}, stamp));
    const auto stamp2 = f.view.resolve({s}).stamp();
    f.state.authority_state->generation.store(2);
    EXPECT_FALSE(f.view.revalidate({s}, stamp2));

    // With an installed authority: a version change after the guard was taken is the changed marker.
    auto core =
        std::make_shared<RevocationStateCore>("/nonexistent/revocation-state.json", SidecarIdentity{}, FloorSnapshot{});
    auto authority = std::make_shared<NodeAuthority>(core, NodeAuthorityConfig{}, OwnerAudience{}, "/nonexistent",
                                                     DirectoryIdentity{});
    f.state.installed_authority->store(authority);
    const auto stamp3 = f.view.resolve({s}).stamp();
    auto guard = f.view.revalidate({s}, stamp3);
    ASSERT_TRUE(guard);
    EXPECT_EQ(guard->with_unchanged([] { return 1; }), std::optional<int>(1));
    authority->bump_version();
    bool ran = false;
    EXPECT_FALSE(guard->with_unchanged([&] { return ran = true; }));
    EXPECT_FALSE(ran);
}

TEST(OrgAuthorityView, LookupFlagNearTheInstallCountLimit) {
    ViewFixture f;
    f.state.authority_install_count->value.store(kMax - 1);
    auto res = f.view.resolve({});
    const auto miss = res.lookup({2, id_of(1), id_of(2), id_of(3)});
    EXPECT_TRUE(miss.flag);
    EXPECT_EQ(miss.install_count, kMax - 1);
    EXPECT_EQ(miss.trailing, kMax);
    EXPECT_FALSE(res.lookup({1, {}, {}, id_of(3)}).flag);
}

}  // namespace
}  // namespace qel::zere::authority::test

namespace qel::zere::authority::test {
namespace {

// The view judges a stored grant by decoding it and checking the decoded grant. Each row: a change
// to a valid grant, the signature made over `signed_form` (the grant as changed, unless a row signs
// another form), the verdict of the former byte-level check and the verdict now. They agree on every
// canonical encoding; the three non-canonical encodings that the byte check read as their canonical
// form are refused now, since no issuer produces them.
TEST(ProviderGrantCheck, DecodedGrantVerdicts) {
    const EntityKeypair issuer = EntityKeypair::from_seed(id_of(0x5A));
    const uint64_t t = kNow;
    using E = OrgCertError;
    using Grant = std::array<uint8_t, kProviderGrantLen>;
    auto resign = [&](Grant& g, const Grant& signed_form) {
        std::string msg = "qel-org-capability-grant-v1";
        msg.append(reinterpret_cast<const char*>(signed_form.data()), 254);
        const auto sig = issuer.sign(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
        std::memcpy(g.data() + 254, sig.data(), 64);
    };
    struct Row {
        const char* what;
        std::function<void(Grant&)> change;
        std::function<void(Grant&)> canonical;  // what the signature covers instead, if set
        uint8_t before;                         // the former byte-level check's verdict, for the record
        uint8_t after;
    };
    const std::vector<Row> rows = {
        {"valid", [](Grant&) {}, nullptr, kOrgCertValid, kOrgCertValid},
        {"window reversed", [&](Grant& g) { put64(g.data() + 238, t - 3600); }, nullptr, uint8_t(E::WindowReversed),
         uint8_t(E::WindowReversed)},
        {"window of 30 days and a second", [&](Grant& g) { put64(g.data() + 238, t - 3600 + 2'592'001); }, nullptr,
         uint8_t(E::WindowTooLong), uint8_t(E::WindowTooLong)},
        {"zero grant id", [](Grant& g) { std::memset(g.data(), 0, 32); }, nullptr, uint8_t(E::GrantIdZero),
         uint8_t(E::GrantIdZero)},
        {"no rights", [](Grant& g) { g[128] = 0; }, nullptr, uint8_t(E::GrantRightsEmpty),
         uint8_t(E::GrantRightsEmpty)},
        {"unknown right", [](Grant& g) { g[128] = 4; }, nullptr, uint8_t(E::GrantUnknownRights),
         uint8_t(E::GrantUnknownRights)},
        {"discovery without a binding", [](Grant& g) { g[128] = 3; }, nullptr, uint8_t(E::GrantBindingMismatch),
         uint8_t(E::GrantBindingMismatch)},
        {"owner target that is not the issuer", [](Grant& g) { g[132] = 2; }, nullptr, uint8_t(E::GrantTargetNotIssuer),
         uint8_t(E::GrantTargetNotIssuer)},
        {"issuer key off the curve", [](Grant& g) { std::memset(g.data() + 32, 0xFF, 32); }, nullptr,
         uint8_t(E::InvalidOrgKey), uint8_t(E::InvalidOrgKey)},
        {"signature over other bytes", [](Grant& g) { g[250] ^= 1; }, [](Grant& g) { g[250] ^= 1; },
         uint8_t(E::InvalidSignature), uint8_t(E::InvalidSignature)},
        {"target kind 7, signed as kind 1", [](Grant& g) { g[132] = 7; }, [](Grant& g) { g[132] = 1; }, kOrgCertValid,
         uint8_t(E::InvalidWireFormat)},
        {"binding bytes under an absent binding, signed as zero",
         [](Grant& g) { std::memset(g.data() + 166, 0x99, 64); }, [](Grant& g) { std::memset(g.data() + 166, 0, 64); },
         kOrgCertValid, uint8_t(E::InvalidWireFormat)},
        {"binding flag 2, signed as absent", [](Grant& g) { g[165] = 2; }, [](Grant& g) { g[165] = 0; }, kOrgCertValid,
         uint8_t(E::InvalidWireFormat)},
    };
    for (const Row& r : rows) {
        Grant g = signed_grant(issuer, id_of(0x66), t - 3600, t + 3600);
        r.change(g);
        Grant signed_form = g;
        if (r.canonical) r.canonical(signed_form);
        resign(g, signed_form);
        EXPECT_EQ(provider_grant_check(g), r.after) << r.what;
    }
}

}  // namespace
}  // namespace qel::zere::authority::test
