// Provider and dispatcher grants: decoding rules in their order, the signed bytes, the structural and
// timed checks, and the derived ids against an independent BLAKE3 tool.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

#include "base/hex.hpp"
#include "org_fixture.hpp"

namespace qel::zere::org::test {
namespace {

using Wire = std::vector<uint8_t>;

Wire wire_of(const ProviderGrant& g) {
    const auto a = g.to_bytes();
    return Wire(a.begin(), a.end());
}

TEST(ProviderGrantDecode, RulesInOrder) {
    const GrantParties p;
    const Wire good = wire_of(p.grant());
    const Id32 other = seeded_keypair(0x09).entity_id();
    struct Row {
        const char* name;
        std::function<void(Wire&)> mutate;
        int expected;  // -1: decodes
    };
    const std::vector<Row> rows =
        {
            {"valid", [](Wire&) {}, -1},
            {"317 bytes", [](Wire& w) { w.pop_back(); }, 0},
            {"319 bytes", [](Wire& w) { w.push_back(0); }, 0},
            {"zero grant id", [](Wire& w) { std::fill(w.begin(), w.begin() + 32, 0); }, 11},
            {"zero grant id and rights 0 report the id",
             [](Wire& w) {
        std::fill(w.begin(), w.begin() + 32, 0);
        w[128] = 0;
             },
             11},
            {"rights 0", [](Wire& w) { w[128] = 0; }, 14},
            {"rights 4", [](Wire& w) { w[128] = 4; }, 13},
            {"rights in a high byte", [](Wire& w) { w[131] = 1; }, 13},
            {"target kind 0", [](Wire& w) { w[132] = 0; }, 0},
            {"target kind 3", [](Wire& w) { w[132] = 3; }, 0},
            {"binding flag 2", [](Wire& w) { w[165] = 2; }, 0},
            {"flag 0 with a non-zero audience id",
             [](Wire& w) {
        w[128] = 2;
        w[165] = 0;
        std::fill(w.begin() + 198, w.begin() + 230, 0);
             },
             0},
                           {"flag 0 with a non-zero commitment",
                            [](Wire& w) {
        w[128] = 2;
        w[165] = 0;
        std::fill(w.begin() + 166, w.begin() + 198, 0);
                            },
                            0},
        {"rights 1 without a binding",
         [](Wire& w) {
        w[128] = 1;
        w[165] = 0;
        std::fill(w.begin() + 166, w.begin() + 230, 0);
         },
         12},
        {"rights 2 with a binding", [](Wire& w) { w[128] = 2; }, 12},
        {"rights 2 without a binding decodes",
         [](Wire& w) {
        w[128] = 2;
        w[165] = 0;
        std::fill(w.begin() + 166, w.begin() + 230, 0);
         },
         -1},
        {"AnyNodeOwnedBy another org", [&](Wire& w) { std::copy(other.begin(), other.end(), w.begin() + 133); }, 15},
        {"one node is never compared with the issuer",
         [&](Wire& w) {
        w[132] = 1;
        std::copy(other.begin(), other.end(), w.begin() + 133);
         },
         -1},
        };
    for (const auto& row : rows) {
        Wire w = good;
        row.mutate(w);
        auto g = ProviderGrant::from_bytes(w);
        if (row.expected < 0) {
            ASSERT_TRUE(g.has_value()) << row.name << ": " << to_string(g.error());
            EXPECT_EQ(wire_of(*g), w) << row.name;  // re-encodes to the bytes it came from
        } else {
            ASSERT_FALSE(g.has_value()) << row.name;
            EXPECT_EQ(static_cast<int>(g.error()), row.expected) << row.name;
        }
    }
    EXPECT_EQ(to_string(OrgCertError::GrantBindingMismatch),
              "grant violates rights \u2287 DISCOVER \u21d4 discovery binding present");
    EXPECT_EQ(to_string(OrgCertError::GrantTargetNotIssuer),
              "grant AnyNodeOwnedBy target org is not the issuer org (permanently unusable)");
}

TEST(ProviderGrantDecode, FieldsAndSignedBytes) {
    const GrantParties p;
    const ProviderGrant g = p.grant();
    const Wire w = wire_of(g);
    auto back = ProviderGrant::from_bytes(w);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, g);
    EXPECT_EQ(w[132], 2);  // AnyNodeOwnedBy
    EXPECT_EQ(w[165], 1);
    EXPECT_EQ(w[246], 0x18);  // grant data, little-endian
    const auto signed_bytes = g.signing_bytes();
    ASSERT_EQ(signed_bytes.size(), 281u);
    EXPECT_EQ(std::string(signed_bytes.begin(), signed_bytes.begin() + 27), "qel-org-capability-grant-v1");
    EXPECT_TRUE(std::equal(signed_bytes.begin() + 27, signed_bytes.end(), w.begin()));
    EXPECT_TRUE(p.issuer.verify(signed_bytes, g.signature));
}

TEST(ProviderGrantCheck, StepsInOrder) {
    const GrantParties p;
    struct Row {
        const char* name;
        std::function<void(ProviderGrant&)> mutate;
        bool resign;
        uint8_t expected;
    };
    const std::vector<Row> rows =
        {
            {"valid", [](ProviderGrant&) {}, true, 255},
            {"window zero", [](ProviderGrant& g) { g.not_after = g.not_before; }, true, 5},
            {"window reversed before a too-long one", [](ProviderGrant& g) { g.not_before = g.not_after + 3'000'000; },
             true, 5},
            {"exactly 30 days", [](ProviderGrant& g) { g.not_after = g.not_before + 2'592'000; }, true, 255},
            {"30 days and a second", [](ProviderGrant& g) { g.not_after = g.not_before + 2'592'001; }, true, 4},
            {"zero grant id", [](ProviderGrant& g) { g.grant_id = {}; }, true, 11},
            {"rights 0", [](ProviderGrant& g) { g.rights = 0; }, true, 14},
            {"rights 4", [](ProviderGrant& g) { g.rights = 4; }, true, 13},
            {"rights 1 without a binding",
             [](ProviderGrant& g) {
        g.rights = 1;
        g.binding.reset();
             },
             true, 12},
            {"rights 2 without a binding",
             [](ProviderGrant& g) {
        g.rights = 2;
        g.binding.reset();
             },
             true, 255},
                           {"AnyNodeOwnedBy another org", [](ProviderGrant& g) { g.target = filled(0x44); }, true, 15},
                           {"issuer not a usable key",
                            [](ProviderGrant& g) {
        g.issuer_org = {};
        g.target = {};
                            },
                            false, 1},
        {"signature over other bytes", [](ProviderGrant& g) { g.grant_data ^= 1; }, false, 2},
        {"signed by another key", [](ProviderGrant& g) { g.signature = seeded_keypair(0x07).sign(g.signing_bytes()); },
         false, 2},
        };
    for (const auto& row : rows) {
        ProviderGrant g = p.grant();
        row.mutate(g);
        if (row.resign) g = p.sign(g);
        EXPECT_EQ(g.check(), row.expected) << row.name;
    }
}

TEST(ProviderGrantCheck, TimeWindowWithSkew) {
    const GrantParties p;
    const ProviderGrant g = p.grant(kNow, kNow + 1000);
    struct Row {
        uint64_t now, skew;
        uint8_t expected;
    };
    const std::vector<Row> rows = {
        {kNow, 301, 6},        {kNow - 301, 300, 7}, {kNow - 300, 300, 255}, {kNow + 1299, 300, 255},
        {kNow + 1300, 300, 8}, {kNow + 999, 0, 255}, {kNow + 1000, 0, 8},    {kNow - 1, 0, 7},
    };
    for (const auto& r : rows) EXPECT_EQ(g.check_at(r.now, r.skew), r.expected) << r.now - kNow << " skew " << r.skew;
    // A structural failure comes before the clock; the skew comes before both.
    ProviderGrant bad = g;
    bad.grant_data ^= 1;
    EXPECT_EQ(bad.check_at(kNow, 0), 2);
    EXPECT_EQ(bad.check_at(kNow, 301), 6);
    // Bounds saturate at both ends.
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    const ProviderGrant late = p.grant(max - 100, max);
    EXPECT_EQ(late.check_at(max - 1, 300), 255);
    const ProviderGrant early = p.grant(10, 20);
    EXPECT_EQ(early.check_at(0, 300), 255);
}

Wire dispatcher_wire(const DispatcherGrant& g) {
    const auto a = g.to_bytes();
    return Wire(a.begin(), a.end());
}

DispatcherGrant signed_dispatcher(const EntityKeypair& org, DispatcherScope scope, uint64_t nb, uint64_t na) {
    DispatcherGrant d;
    d.org = org.entity_id();
    d.member = seeded_keypair(0x05).entity_id();
    d.scope = scope;
    if (scope == DispatcherScope::Capability) d.capability_id = service_capability_id("echo");
    d.not_before = nb;
    d.not_after = na;
    d.aux = 7;
    d.signature = org.sign(d.signing_bytes());
    return d;
}

TEST(DispatcherGrant, WireForm) {
    const auto org = seeded_keypair(0x01);
    const auto any = signed_dispatcher(org, DispatcherScope::Any, kNow, kNow + 60);
    const auto one = signed_dispatcher(org, DispatcherScope::Capability, kNow, kNow + 60);
    for (const auto& d : {any, one}) {
        const Wire w = dispatcher_wire(d);
        ASSERT_EQ(w.size(), 185u);
        auto back = DispatcherGrant::from_bytes(w);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, d);
        const auto s = d.signing_bytes();
        ASSERT_EQ(s.size(), 148u);
        EXPECT_EQ(std::string(s.begin(), s.begin() + 27), "qel-org-dispatcher-grant-v1");
        EXPECT_TRUE(std::equal(s.begin() + 27, s.end(), w.begin()));
    }
    const Wire good = dispatcher_wire(any);
    const std::vector<std::pair<const char*, std::function<void(Wire&)>>> bad = {
        {"184 bytes", [](Wire& w) { w.pop_back(); }},
        {"186 bytes", [](Wire& w) { w.push_back(0); }},
        {"scope 0", [](Wire& w) { w[64] = 0; }},
        {"scope 3", [](Wire& w) { w[64] = 3; }},
        {"scope 2 with a capability", [](Wire& w) { w[96] = 1; }},
    };
    for (const auto& [name, mutate] : bad) {
        Wire w = good;
        mutate(w);
        auto d = DispatcherGrant::from_bytes(w);
        ASSERT_FALSE(d.has_value()) << name;
        EXPECT_EQ(d.error(), OrgCertError::InvalidWireFormat) << name;
    }
}

TEST(DispatcherGrant, VerifyAndCheckAt) {
    const auto org = seeded_keypair(0x01);
    const auto d = signed_dispatcher(org, DispatcherScope::Capability, kNow, kNow + 600);
    EXPECT_EQ(d.verify(), 255);
    EXPECT_EQ(signed_dispatcher(org, DispatcherScope::Any, kNow, kNow).verify(), 5);
    EXPECT_EQ(signed_dispatcher(org, DispatcherScope::Any, kNow, kNow + 2'592'000).verify(), 255);
    EXPECT_EQ(signed_dispatcher(org, DispatcherScope::Any, kNow, kNow + 2'592'001).verify(), 4);
    auto no_key = d;
    no_key.org = {};
    EXPECT_EQ(no_key.verify(), 1);
    auto tampered = d;
    tampered.aux = 8;
    EXPECT_EQ(tampered.verify(), 2);
    EXPECT_EQ(d.check_at(kNow, 301), 6);
    EXPECT_EQ(tampered.check_at(kNow, 0), 2);
    EXPECT_EQ(d.check_at(kNow - 31, 30), 7);
    EXPECT_EQ(d.check_at(kNow - 30, 30), 255);
    EXPECT_EQ(d.check_at(kNow + 629, 30), 255);
    EXPECT_EQ(d.check_at(kNow + 630, 30), 8);
}

// Expected values from `b3sum --derive-key <context>` over the same bytes.
TEST(OrgIds, MatchIndependentBlake3) {
    EXPECT_EQ(hex_encode(service_capability_id("echo")),
              "3811bcbb0953c708b790ae237d4c7b42b1372f8c5b07387c46a3e33f08acb89f");
    EXPECT_EQ(hex_encode(org_capability_id("qrpc:infer")),
              "b4953ea48265803f85e29f2f066da46471e95b3e5c0ffab4727acab6f46612d5");
    const auto secret = filled(0x11);
    EXPECT_EQ(hex_encode(audience_commitment(std::span<const uint8_t, 32>(secret))),
              "31716e6c7cd73e103a302d53246138bcd786ce9cc08160835bb5aba65413548e");
}

TEST(OrgIds, CallSignatureIsOverTheDigest) {
    const auto caller = seeded_keypair(0x06);
    std::array<uint8_t, kOrgCallCanonicalLen> call{};
    for (size_t i = 0; i < call.size(); ++i) call[i] = static_cast<uint8_t>(i);
    std::copy(caller.entity_id().begin(), caller.entity_id().end(), call.begin() + 32);
    const auto sig = sign_org_call(caller, call);
    EXPECT_EQ(sign_org_call(caller, call), sig);  // deterministic
    EXPECT_TRUE(caller.verify(org_call_signing_bytes(call), sig));
    EXPECT_FALSE(caller.verify(call, sig));
    auto other = call;
    other[0] ^= 1;
    EXPECT_NE(sign_org_call(caller, other), sig);
}

}  // namespace
}  // namespace qel::zere::org::test
