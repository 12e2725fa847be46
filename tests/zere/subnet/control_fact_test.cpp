#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "zere/identity/entity_keypair.hpp"
#include "zere/subnet/control.hpp"
#include "zere/support/seeds.hpp"

namespace qel::zere::subnet {
namespace {

using Kind = SubnetError::Kind;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kNow = 1'800'000'000;

using node::test::seeded_keypair;

AuthorityId id_of(uint8_t b) {
    AuthorityId a{};
    a.fill(b);
    return a;
}

// Two configured authorities: A with two roots, B with one; `stranger` is no root of either.
struct Fixture {
    EntityKeypair root = seeded_keypair(1);
    EntityKeypair second_root = seeded_keypair(2);
    EntityKeypair root_b = seeded_keypair(3);
    EntityKeypair stranger = seeded_keypair(4);
    AuthorityId a = id_of(0xA1);
    AuthorityId b = id_of(0xB2);
    std::vector<SubnetAuthority> authorities{{a, {root.entity_id(), second_root.entity_id()}, 3600},
                                             {b, {root_b.entity_id()}, 3600}};
    SubnetAuth auth{2};
    SubnetFloors floors{2};
    PeerAttachmentTable attachments;

    FactHeader header(SubnetId subnet = SubnetId::of_levels(10, 1), uint32_t epoch = 3,
                      const EntityKeypair* signer = nullptr) const {
        return FactHeader{a, subnet, epoch, (signer ? *signer : root).entity_id()};
    }

    Result<ControlFactOutcome, SubnetError> apply(const Bytes& bytes, uint64_t now = kNow) {
        return SubnetAuth::apply_control_fact(bytes, authorities, auth, floors, attachments, now);
    }
};

template <class F>
Bytes signed_fact(F fact, const EntityKeypair& signer) {
    const auto sig = signer.sign(control_fact_signed_bytes(fact));
    std::copy(sig.begin(), sig.end(), fact.signature.begin());
    return encode_control_fact(fact);
}

SubnetDescriptor descriptor(const FactHeader& h, uint64_t sequence) {
    SubnetDescriptor d;
    d.header = h;
    d.sequence = sequence;
    d.data = {1, 2, 3, 4, 5, 6, 7, 8};
    return d;
}

GatewayAdvertisement gateway(const FactHeader& h, uint64_t sequence, uint64_t not_before, uint64_t not_after) {
    GatewayAdvertisement g;
    g.header = h;
    g.data.fill(0x5A);
    g.sequence = sequence;
    g.not_before = not_before;
    g.not_after = not_after;
    return g;
}

ExportPolicy export_policy(const FactHeader& h, size_t n, uint64_t sequence, uint64_t not_before, uint64_t not_after) {
    ExportPolicy p;
    p.header = h;
    for (size_t i = 0; i < n; ++i) p.entries.push_back(0x1000 + i);
    p.sequence = sequence;
    p.not_before = not_before;
    p.not_after = not_after;
    return p;
}

RevocationFloor floor_fact(const FactHeader& h, uint64_t sequence, uint32_t floor) {
    RevocationFloor f;
    f.header = h;
    f.floor = floor;
    f.sequence = sequence;
    f.signer_data = {9, 9, 9, 9, 9, 9, 9, 9};
    return f;
}

void expect_error(const Result<ControlFactOutcome, SubnetError>& r, Kind kind, const std::string& what) {
    ASSERT_FALSE(r.has_value()) << what;
    EXPECT_EQ(r.error().kind, kind) << what << ": " << r.error().to_string();
}

TEST(ControlFact, WireLengthsSignedLengthsAndRoundTrip) {
    Fixture fx;
    const auto h = fx.header();
    const std::vector<std::pair<ControlFact, std::pair<size_t, size_t>>> cases = {
        {descriptor(h, 7), {154, 113}},
        {gateway(h, 7, kNow, kNow + 10), {202, 161}},
        {export_policy(h, 0, 7, kNow, kNow + 10), {163, 125}},
        {export_policy(h, 16, 7, kNow, kNow + 10), {163 + 128, 125 + 128}},
        {floor_fact(h, 7, 2), {158, 112}},
    };
    for (const auto& [fact, lengths] : cases) {
        const Bytes wire = encode_control_fact(fact);
        EXPECT_EQ(wire.size(), lengths.first);
        const Bytes signed_part = control_fact_signed_bytes(fact);
        EXPECT_EQ(signed_part.size(), lengths.second);
        EXPECT_EQ(wire[0], static_cast<uint8_t>(kind_of(fact)));
        EXPECT_EQ(wire[1], 1);
        // The signed bytes are the domain tag and the wire form from the version up to the signature.
        const size_t tag_len = lengths.second - (wire.size() - 64 - 1);
        EXPECT_TRUE(
            std::equal(wire.begin() + 1, wire.end() - 64, signed_part.begin() + static_cast<ptrdiff_t>(tag_len)));
        auto back = decode_control_fact(wire);
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(*back, fact);
    }
    const Bytes ds = control_fact_signed_bytes(descriptor(h, 1));
    EXPECT_EQ(std::string(ds.begin(), ds.begin() + 24), "qel.subnet.descriptor.v1");
    const Bytes fl = control_fact_signed_bytes(floor_fact(h, 1, 1));
    EXPECT_EQ(std::string(fl.begin(), fl.begin() + 19), "qel.subnet.floor.v1");
    EXPECT_EQ(control_fact_kind_name(ControlFactKind::GatewayAdvertisement), "gateway_advertisement");
    EXPECT_EQ(control_fact_kind_name(ControlFactKind::RevocationFloor), "revocation_floor");
}

TEST(ControlFact, FormatAndWindowOrderAreCheckedFirst) {
    Fixture fx;
    const Bytes good = signed_fact(descriptor(fx.header(), 1), fx.root);
    const auto with = [](Bytes b, size_t at, uint8_t v) {
        b[at] = v;
        return b;
    };
    Bytes policy17 = encode_control_fact(export_policy(fx.header(), 16, 1, kNow, kNow + 10));
    policy17[74] = 17;
    policy17.resize(163 + 8 * 17);
    Bytes policy_short = encode_control_fact(export_policy(fx.header(), 2, 1, kNow, kNow + 10));
    policy_short[74] = 3;
    struct Case {
        const char* what;
        Bytes bytes;
        Kind kind;
    };
    const std::vector<Case> cases =
        {
            {"empty", {}, Kind::InvalidFormat},
            {"one byte", {1}, Kind::InvalidFormat},
            {"153 bytes", Bytes(good.begin(), good.end() - 1), Kind::InvalidFormat},
            {"155 bytes",
             [&] {
        Bytes b = good;
        b.push_back(0);
        return b;
             }(),
             Kind::InvalidFormat},
            {"version 2", with(good, 1, 2), Kind::InvalidFormat},
            {"kind 0", with(good, 0, 0), Kind::InvalidFormat},
            {"kind 5", with(good, 0, 5), Kind::InvalidFormat},
            {"a descriptor's bytes as a floor", with(good, 0, 4), Kind::InvalidFormat},
            {"policy with 17 entries", policy17, Kind::InvalidFormat},
            {"policy whose length does not match n", policy_short, Kind::InvalidFormat},
            {"gateway with not_before = not_after", encode_control_fact(gateway(fx.header(), 1, kNow, kNow)),
             Kind::InvalidValidityWindow},
            {"policy with not_before > not_after",
             encode_control_fact(export_policy(fx.header(), 1, 1, kNow + 1, kNow)), Kind::InvalidValidityWindow},
    };
    for (const auto& c : cases) {
        expect_error(fx.apply(c.bytes), c.kind, c.what);
        // Before the authority is looked up: a node without authorities says the same.
        expect_error(SubnetAuth::apply_control_fact(c.bytes, {}, fx.auth, fx.floors, fx.attachments, kNow), c.kind,
                     c.what);
    }
    // An export policy with no entries is a valid 163-byte fact.
    auto empty_policy = fx.apply(signed_fact(export_policy(fx.header(), 0, 1, kNow, kNow + 10), fx.root));
    ASSERT_TRUE(empty_policy) << empty_policy.error().to_string();
    EXPECT_EQ(*empty_policy, (ControlFactOutcome{ControlFactKind::ExportPolicy, true}));
}

TEST(ControlFact, AuthorityIssuerAndSignatureRefusals) {
    Fixture fx;
    const auto h = fx.header();
    const Bytes good = signed_fact(descriptor(h, 1), fx.root);

    expect_error(SubnetAuth::apply_control_fact(good, {}, fx.auth, fx.floors, fx.attachments, kNow),
                 Kind::UnknownAuthority, "no authorities");
    const std::vector<SubnetAuthority> rootless{{fx.a, {}, 3600}};
    expect_error(SubnetAuth::apply_control_fact(good, rootless, fx.auth, fx.floors, fx.attachments, kNow),
                 Kind::UnknownAuthority, "authority without roots");
    FactHeader other_authority = h;
    other_authority.authority = id_of(0xCC);
    expect_error(fx.apply(signed_fact(descriptor(other_authority, 1), fx.root)), Kind::UnknownAuthority,
                 "unconfigured authority");
    // B's root is a root, but not of A.
    expect_error(fx.apply(signed_fact(descriptor(fx.header(SubnetId::of_levels(10, 1), 3, &fx.root_b), 1), fx.root_b)),
                 Kind::IssuerNotAuthorized, "another authority's root");
    expect_error(
        fx.apply(signed_fact(descriptor(fx.header(SubnetId::of_levels(10, 1), 3, &fx.stranger), 1), fx.stranger)),
        Kind::IssuerNotAuthorized, "a valid signature by a stranger");

    // Tampering after signing.
    struct Case {
        const char* what;
        size_t offset;
        Kind kind;
    };
    const Case cases[] = {
        {"subnet", 34, Kind::InvalidSignature},        {"topology epoch", 38, Kind::InvalidSignature},
        {"sequence", 74, Kind::InvalidSignature},      {"descriptor data", 89, Kind::InvalidSignature},
        {"signature", 100, Kind::InvalidSignature},    {"authority id", 2, Kind::UnknownAuthority},
        {"issuer key", 42, Kind::IssuerNotAuthorized},
    };
    for (const auto& c : cases) {
        Bytes b = good;
        b[c.offset] ^= 0x01;
        expect_error(fx.apply(b), c.kind, c.what);
    }
    // The issuer swapped for the other root of the same authority: the key is allowed, the signature not.
    Bytes swapped = good;
    std::copy(fx.second_root.entity_id().begin(), fx.second_root.entity_id().end(), swapped.begin() + 42);
    expect_error(fx.apply(swapped), Kind::InvalidSignature, "other root as issuer");
    // An export policy entry and a floor's signer data are covered too.
    Bytes policy = signed_fact(export_policy(h, 3, 1, kNow, kNow + 10), fx.root);
    policy[75 + 8] ^= 0x80;
    expect_error(fx.apply(policy), Kind::InvalidSignature, "policy entry");
    Bytes floor = signed_fact(floor_fact(h, 1, 1), fx.root);
    floor[86] ^= 0x01;
    expect_error(fx.apply(floor), Kind::InvalidSignature, "floor signer data");

    // None of it left a trace.
    EXPECT_FALSE(fx.auth.descriptor(h.key()));
    EXPECT_FALSE(fx.floors.floor(h.key()));
    // The untouched fact, signed by either root of A, is applied.
    EXPECT_EQ(*fx.apply(good), (ControlFactOutcome{ControlFactKind::Descriptor, true}));
    auto by_second =
        fx.apply(signed_fact(descriptor(fx.header(SubnetId::of_levels(10, 2), 3, &fx.second_root), 1), fx.second_root));
    ASSERT_TRUE(by_second) << by_second.error().to_string();
    EXPECT_TRUE(by_second->applied);
}

TEST(ControlFact, WindowsAllowSixtySecondsEitherSide) {
    struct Case {
        const char* what;
        uint64_t not_before, not_after;
        std::optional<Kind> error;
    };
    const Case cases[] = {
        {"not_after 59 s ago", kNow - 1000, kNow - 59, std::nullopt},
        {"not_after 60 s ago", kNow - 1000, kNow - 60, Kind::Expired},
        {"not_before 60 s ahead", kNow + 60, kNow + 1000, std::nullopt},
        {"not_before 61 s ahead", kNow + 61, kNow + 1000, Kind::NotYetValid},
        {"not_before below 60", 10, kNow + 1000, std::nullopt},
        {"not_after at the top", kNow, UINT64_MAX, std::nullopt},
    };
    for (int kind = 0; kind < 2; ++kind) {
        uint32_t epoch = 0;
        for (const auto& c : cases) {
            Fixture fx;
            const auto h = fx.header(SubnetId::of_levels(10), ++epoch);
            const Bytes bytes = kind == 0 ? signed_fact(gateway(h, 1, c.not_before, c.not_after), fx.root)
                                          : signed_fact(export_policy(h, 2, 1, c.not_before, c.not_after), fx.root);
            auto r = fx.apply(bytes);
            if (c.error) {
                expect_error(r, *c.error, c.what);
                EXPECT_FALSE(fx.auth.gateway_advertisement(h.key()) || fx.auth.export_policy(h.key())) << c.what;
            } else {
                ASSERT_TRUE(r) << c.what << ": " << r.error().to_string();
                EXPECT_TRUE(r->applied) << c.what;
            }
        }
    }
    // Descriptors and floors carry no window: no clock applies to them.
    Fixture fx;
    EXPECT_TRUE(fx.apply(signed_fact(descriptor(fx.header(), 1), fx.root), 0)->applied);
    EXPECT_TRUE(fx.apply(signed_fact(floor_fact(fx.header(), 1, 1), fx.root), UINT64_MAX)->applied);
}

TEST(ControlFact, OnlyALargerSequenceReplaces) {
    Fixture fx;
    const auto h = fx.header();
    const Bytes first = signed_fact(descriptor(h, 5), fx.root);
    EXPECT_EQ(*fx.apply(first), (ControlFactOutcome{ControlFactKind::Descriptor, true}));
    EXPECT_EQ(*fx.apply(first), (ControlFactOutcome{ControlFactKind::Descriptor, false}));
    SubnetDescriptor older = descriptor(h, 4);
    older.data.fill(0xEE);
    EXPECT_FALSE(fx.apply(signed_fact(older, fx.root))->applied);
    EXPECT_EQ(fx.auth.descriptor(h.key())->sequence, 5u);
    EXPECT_EQ(fx.auth.descriptor(h.key())->data[0], 1);
    // Same content, higher sequence: replaced whole (signature included).
    const Bytes newer = signed_fact(descriptor(h, 6), fx.root);
    EXPECT_TRUE(fx.apply(newer)->applied);
    EXPECT_EQ(encode_control_fact(*fx.auth.descriptor(h.key())), newer);
    // Keys are separate per authority, topology epoch and subnet.
    EXPECT_TRUE(fx.apply(signed_fact(descriptor(fx.header(h.subnet, 4), 1), fx.root))->applied);
    EXPECT_TRUE(fx.apply(signed_fact(descriptor(fx.header(SubnetId::of_levels(10, 2), 3), 1), fx.root))->applied);
    FactHeader hb{fx.b, h.subnet, h.topology_epoch, fx.root_b.entity_id()};
    EXPECT_TRUE(fx.apply(signed_fact(descriptor(hb, 1), fx.root_b))->applied);

    // The same rule for gateway advertisements and export policies, each in its own table.
    EXPECT_TRUE(fx.apply(signed_fact(gateway(h, 2, kNow, kNow + 10), fx.root))->applied);
    EXPECT_FALSE(fx.apply(signed_fact(gateway(h, 2, kNow, kNow + 20), fx.root))->applied);
    EXPECT_EQ(fx.auth.gateway_advertisement(h.key())->not_after, kNow + 10);
    EXPECT_TRUE(fx.apply(signed_fact(export_policy(h, 1, 1, kNow, kNow + 10), fx.root))->applied);
    EXPECT_TRUE(fx.apply(signed_fact(export_policy(h, 4, 2, kNow, kNow + 10), fx.root))->applied);
    EXPECT_EQ(fx.auth.export_policy(h.key())->entries.size(), 4u);
}

TEST(ControlFact, FloorsRiseOnlyWithSequenceAndFloor) {
    Fixture fx;
    const auto h = fx.header();
    fx.attachments.insert_or_assign(7, PeerAttachment{fx.a, 0});

    // A first floor of 0 is stored but revokes nothing.
    EXPECT_EQ(*fx.apply(signed_fact(floor_fact(h, 1, 0), fx.root)),
              (ControlFactOutcome{ControlFactKind::RevocationFloor, false}));
    EXPECT_EQ(fx.floors.floor(h.key()), (FloorEntry{1, 0}));
    EXPECT_EQ(fx.floors.revocation_epoch(fx.a), 0u);
    EXPECT_TRUE(fx.attachments.contains(7));

    struct Step {
        const char* what;
        uint64_t sequence;
        uint32_t floor;
        bool applied;
        FloorEntry stored;
        uint64_t epoch;
    };
    const Step steps[] = {
        {"both larger", 2, 5, true, {2, 5}, 1},
        {"same again", 2, 5, false, {2, 5}, 1},
        {"higher sequence, same floor", 3, 5, false, {2, 5}, 1},
        {"higher floor, same sequence", 2, 6, false, {2, 5}, 1},
        {"higher sequence, lower floor", 9, 4, false, {2, 5}, 1},
        {"lower sequence, higher floor", 1, 9, false, {2, 5}, 1},
        {"both larger again", 3, 6, true, {3, 6}, 2},
    };
    for (const auto& s : steps) {
        auto r = fx.apply(signed_fact(floor_fact(h, s.sequence, s.floor), fx.root));
        ASSERT_TRUE(r) << s.what;
        EXPECT_EQ(r->applied, s.applied) << s.what;
        EXPECT_EQ(fx.floors.floor(h.key()), s.stored) << s.what;
        EXPECT_EQ(fx.floors.revocation_epoch(fx.a), s.epoch) << s.what;
    }
    EXPECT_EQ(fx.floors.revocation_epoch(fx.b), 0u);
    // A first non-zero floor on a fresh key applies at once.
    Fixture other;
    EXPECT_TRUE(other.apply(signed_fact(floor_fact(other.header(), 1, 1), other.root))->applied);
    EXPECT_EQ(other.floors.revocation_epoch(other.a), 1u);
}

TEST(ControlFact, ARaisedFloorEvictsTheAuthoritysOlderAttachments) {
    Fixture fx;
    // Attached under A at epoch 0 (any subnet or topology epoch: the record does not say), under A at a
    // later epoch, and under B.
    fx.attachments.insert_or_assign(1, PeerAttachment{fx.a, 0});
    fx.attachments.insert_or_assign(2, PeerAttachment{fx.a, 0});
    fx.attachments.insert_or_assign(3, PeerAttachment{fx.a, 1});
    fx.attachments.insert_or_assign(4, PeerAttachment{fx.b, 0});
    ASSERT_TRUE(fx.apply(signed_fact(floor_fact(fx.header(SubnetId::of_levels(99), 42), 1, 3), fx.root))->applied);
    EXPECT_EQ(fx.floors.revocation_epoch(fx.a), 1u);
    EXPECT_FALSE(fx.attachments.contains(1));
    EXPECT_FALSE(fx.attachments.contains(2));
    EXPECT_TRUE(fx.attachments.contains(3));  // recorded at epoch 1: not older than the new epoch
    EXPECT_TRUE(fx.attachments.contains(4));
    // The next raise, on another key of A, takes the epoch-1 attachment too; B's stays.
    ASSERT_TRUE(fx.apply(signed_fact(floor_fact(fx.header(SubnetId::of_levels(1), 1), 1, 1), fx.root))->applied);
    EXPECT_FALSE(fx.attachments.contains(3));
    EXPECT_TRUE(fx.attachments.contains(4));
    EXPECT_EQ(fx.attachments.size(), 1u);
    // A floor that does not rise evicts nothing.
    fx.attachments.insert_or_assign(5, PeerAttachment{fx.a, 0});
    EXPECT_FALSE(fx.apply(signed_fact(floor_fact(fx.header(SubnetId::of_levels(1), 1), 1, 1), fx.root))->applied);
    EXPECT_TRUE(fx.attachments.contains(5));
}

TEST(ControlFact, TablesAreBoundedInAllAndPerAuthority) {
    Fixture fx;
    SubnetAuth auth(2, FactTableLimits{3, 2});
    SubnetFloors floors(2, FactTableLimits{1, 1});
    const auto apply = [&](const Bytes& bytes) {
        return SubnetAuth::apply_control_fact(bytes, fx.authorities, auth, floors, fx.attachments, kNow);
    };
    const auto desc = [&](uint8_t subnet, const EntityKeypair& signer, const AuthorityId& authority, uint64_t seq) {
        return signed_fact(descriptor(FactHeader{authority, SubnetId::of_levels(subnet), 0, signer.entity_id()}, seq),
                           signer);
    };
    EXPECT_TRUE(apply(desc(1, fx.root, fx.a, 1))->applied);
    EXPECT_TRUE(apply(desc(2, fx.root, fx.a, 1))->applied);
    EXPECT_FALSE(apply(desc(3, fx.root, fx.a, 1))->applied);  // A's share is full
    EXPECT_EQ(auth.refused(), 1u);
    EXPECT_TRUE(apply(desc(1, fx.root, fx.a, 2))->applied);  // replacing takes no new room
    EXPECT_TRUE(apply(desc(1, fx.root_b, fx.b, 1))->applied);
    EXPECT_FALSE(apply(desc(2, fx.root_b, fx.b, 1))->applied);  // the table is full
    EXPECT_EQ(auth.refused(), 2u);
    EXPECT_FALSE(auth.descriptor(SubnetScopeKey{fx.a, 0, SubnetId::of_levels(3)}));

    EXPECT_TRUE(apply(signed_fact(floor_fact(fx.header(SubnetId::of_levels(1)), 1, 1), fx.root))->applied);
    EXPECT_FALSE(apply(signed_fact(floor_fact(fx.header(SubnetId::of_levels(2)), 1, 1), fx.root))->applied);
    EXPECT_EQ(floors.refused(), 1u);
    EXPECT_EQ(floors.revocation_epoch(fx.a), 1u);
}

TEST(SubnetAuthorities, ConstructionChecksInOrder) {
    const auto key = [](uint8_t b) { return id_of(b); };
    struct Case {
        const char* what;
        std::vector<SubnetAuthority> list;
        std::optional<Kind> error;
    };
    const std::vector<Case> cases = {
        {"none", {}, std::nullopt},
        {"two good", {{key(1), {key(9)}, 60}, {key(2), {key(9), key(8)}, 1}}, std::nullopt},
        {"no roots", {{key(1), {}, 60}}, Kind::EmptyAuthorityRoots},
        {"a root twice", {{key(1), {key(9), key(8), key(9)}, 60}}, Kind::DuplicateAuthorityRoot},
        {"an authority twice", {{key(1), {key(9)}, 60}, {key(1), {key(8)}, 60}}, Kind::DuplicateAuthority},
        {"lifetime 0", {{key(1), {key(9)}, 0}}, Kind::ZeroGrantLifetime},
        {"repeat before roots", {{key(1), {key(9)}, 60}, {key(1), {}, 0}}, Kind::DuplicateAuthority},
        {"roots before lifetime", {{key(1), {key(9), key(9)}, 0}}, Kind::DuplicateAuthorityRoot},
        {"the first fault wins", {{key(1), {key(9)}, 0}, {key(2), {}, 60}}, Kind::ZeroGrantLifetime},
    };
    for (const auto& c : cases) {
        auto r = validate_authorities(c.list);
        if (c.error) {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().kind, *c.error) << c.what;
        } else {
            EXPECT_TRUE(r) << c.what << ": " << r.error().to_string();
        }
    }
}

}  // namespace
}  // namespace qel::zere::subnet
