// The signed announcement payload: the golden bytes, omissions, escaping, what the signature covers,
// and verification through libsodium directly.

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "base/hex.hpp"
#include "zere/capability/announcement.hpp"

namespace qel::zere::capability {
namespace {

std::span<const uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

EntityKeypair test_key() {
    std::array<uint8_t, 32> seed{};
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i + 1);
    return EntityKeypair::from_seed(seed);
}

CapabilityAnnouncement full_announcement(const EntityKeypair& key) {
    CapabilityAnnouncement a;
    a.node_id = key.node_id();
    a.entity_id = key.entity_id();
    a.version = 3;
    a.timestamp_ns = 18446744073709551615ull;
    a.ttl_secs = 300;
    for (const char* t : {"software.os=linux", "hardware.x=1", "hardware.x:1", "hardware.gpu.vendor=amd",
                          "hardware.gpu", "nat:cone", "scope:region:eu"})
        a.capabilities.tags.insert(*Tag::parse(t));
    a.capabilities.metadata["z"] = "caf\xc3\xa9/\x7f";
    a.capabilities.metadata["a"] = "say \"hi\"\nback\\slash\t\x01";
    a.reflex_addr = *platform::SocketAddr::parse("[2001:db8::1]:4500");
    a.allowed_nodes = {42, 18446744073709551615ull};
    std::array<uint8_t, 16> subnet{};
    subnet[0] = 10;
    subnet[15] = 255;
    a.allowed_subnets = {subnet};
    std::array<uint8_t, 32> group{};
    group[31] = 7;
    a.allowed_groups = {group};
    authority::OwnerCert cert;
    cert.org.fill(0xab);
    cert.member = key.entity_id();
    cert.not_before = 1700000000;
    cert.not_after = 1700086400;
    cert.generation = 2;
    cert.signature.fill(0x5c);
    a.owner_cert = cert;
    a.hop_count = 4;
    return a;
}

// Tags in byte order of their texts (':' before '='), metadata escaped with the two-character forms,
// é and 0x7F copied as they are, the largest u64 in full, an IPv6 reflex address.
constexpr const char* kGolden =
    "{\"node_id\":15262236316534768606,\"entity_id\":"
    "\"79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664\","
    "\"version\":3,\"timestamp_ns\":18446744073709551615,\"ttl_secs\":300,\"capabilities\":{\"tags\":[\"hardware.gpu\","
    "\"hardware.gpu.vendor=amd\",\"hardware.x:1\",\"hardware.x=1\",\"nat:cone\",\"scope:region:eu\",\"software.os="
    "linux\"],"
    "\"metadata\":{\"a\":\"say "
    "\\\"hi\\\"\\nback\\\\slash\\t\\u0001\",\"z\":\"caf\xc3\xa9/\x7f\"}},\"reflex_addr\":\"[2001:db8::1]:4500\","
    "\"allowed_nodes\":[42,18446744073709551615],\"allowed_subnets\":[[10,0,0,0,0,0,0,0,0,0,0,0,0,0,"
    "0,255]],\"allowed_groups\":[[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,7]],"
    "\"owner_cert\":"
    "\"abababababababababababababababababababababababababababababababab79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7"
    "e0e3910bad04966400f153650000000080425565000000000200000000000000000000005c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c"
    "5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c\"}";

TEST(CapabilityAnnouncement, SignedPayloadGolden) {
    const EntityKeypair key = test_key();
    CapabilityAnnouncement a = full_announcement(key);
    const std::string payload = a.signed_payload();
    EXPECT_EQ(payload, std::string(kGolden));
}

TEST(CapabilityAnnouncement, SignatureCoversEveryFieldButHopCount) {
    const EntityKeypair key = test_key();
    CapabilityAnnouncement a = full_announcement(key);
    EXPECT_FALSE(a.verify_signature());  // unsigned is never verified
    a.sign(key);
    ASSERT_TRUE(a.signature);
    const std::string payload = a.signed_payload();
    EXPECT_EQ(
        crypto_sign_verify_detached(a.signature->data(), bytes_of(payload).data(), payload.size(), a.entity_id.data()),
        0);
    EXPECT_TRUE(a.verify_signature());

    // Raising the hop count or replacing the signature leaves the payload as it was.
    CapabilityAnnouncement relayed = a;
    relayed.hop_count = 15;
    EXPECT_EQ(relayed.signed_payload(), payload);
    EXPECT_TRUE(relayed.verify_signature());
    CapabilityAnnouncement resigned = a;
    resigned.signature->fill(0);
    EXPECT_EQ(resigned.signed_payload(), payload);
    EXPECT_FALSE(resigned.verify_signature());
    resigned.signature.reset();
    EXPECT_FALSE(resigned.verify_signature());

    using Change = void (*)(CapabilityAnnouncement&);
    const std::pair<const char*, Change> changes[] =
        {
            {"node_id", [](CapabilityAnnouncement& x) { x.node_id ^= 1; }},
            {"version", [](CapabilityAnnouncement& x) { x.version += 1; }},
            {"timestamp", [](CapabilityAnnouncement& x) { x.timestamp_ns -= 1; }},
            {"ttl", [](CapabilityAnnouncement& x) { x.ttl_secs = 60; }},
            {"tag added", [](CapabilityAnnouncement& x) { x.capabilities.tags.insert(*Tag::parse("nat:open")); }},
            {"tag removed", [](CapabilityAnnouncement& x) { x.capabilities.tags.erase(*Tag::parse("nat:cone")); }},
            {"tag separator",
             [](CapabilityAnnouncement& x) {
        x.capabilities.tags.erase(*Tag::parse("software.os=linux"));
        x.capabilities.tags.insert(*Tag::parse("software.os:linux"));
             }},
            {"metadata value", [](CapabilityAnnouncement& x) { x.capabilities.metadata["z"] = "cafe"; }},
            {"metadata entry", [](CapabilityAnnouncement& x) { x.capabilities.metadata["m"] = ""; }},
            {"reflex", [](CapabilityAnnouncement& x) { x.reflex_addr->set_port(4501); }},
            {"reflex removed", [](CapabilityAnnouncement& x) { x.reflex_addr.reset(); }},
            {"allowed node", [](CapabilityAnnouncement& x) { x.allowed_nodes[0] = 43; }},
            {"allowed subnet", [](CapabilityAnnouncement& x) { x.allowed_subnets[0][3] = 1; }},
            {"allowed group", [](CapabilityAnnouncement& x) { x.allowed_groups.clear(); }},
            {"owner cert", [](CapabilityAnnouncement& x) { x.owner_cert->generation = 3; }},
            {"entity", [](CapabilityAnnouncement& x) { x.entity_id[0] ^= 1; }},
    };
    for (const auto& [name, change] : changes) {
        CapabilityAnnouncement b = a;
        change(b);
        EXPECT_NE(b.signed_payload(), payload) << name;
        EXPECT_FALSE(b.verify_signature()) << name;
    }

    // Signing again replaces the signature with one over the new fields.
    CapabilityAnnouncement b = a;
    b.version = 4;
    b.sign(key);
    EXPECT_NE(*b.signature, *a.signature);
    EXPECT_TRUE(b.verify_signature());
}

TEST(CapabilityAnnouncement, MinimalPayloadAndOmissions) {
    CapabilityAnnouncement a;
    a.node_id = 7;
    a.entity_id.fill(0x11);
    a.version = 3;
    a.timestamp_ns = 1700000000000000000ull;
    a.ttl_secs = 60;
    const std::string id(64, '1');
    EXPECT_EQ(a.signed_payload(), "{\"node_id\":7,\"entity_id\":\"" + id +
                                      "\",\"version\":3,\"timestamp_ns\":1700000000000000000,\"ttl_secs\":60,"
                                      "\"capabilities\":{\"tags\":[],\"metadata\":{}}}");
    a.capabilities.tags.insert(*Tag::parse("software.os=linux"));
    a.capabilities.tags.insert(*Tag::parse("hardware.gpu"));
    a.allowed_nodes = {42};
    a.reflex_addr = *platform::SocketAddr::parse("203.0.113.7:4500");
    EXPECT_EQ(a.signed_payload(), "{\"node_id\":7,\"entity_id\":\"" + id +
                                      "\",\"version\":3,\"timestamp_ns\":1700000000000000000,\"ttl_secs\":60,"
                                      "\"capabilities\":{\"tags\":[\"hardware.gpu\",\"software.os=linux\"],"
                                      "\"metadata\":{}},\"reflex_addr\":\"203.0.113.7:4500\",\"allowed_nodes\":[42]}");
    // A scoped IPv6 address keeps its scope id inside the brackets.
    a.allowed_nodes.clear();
    std::array<uint8_t, 16> ll{};
    ll[0] = 0xfe;
    ll[1] = 0x80;
    ll[15] = 1;
    a.reflex_addr = platform::SocketAddr::v6(ll, 9, 0, 3);
    EXPECT_TRUE(a.signed_payload().ends_with("\"metadata\":{}},\"reflex_addr\":\"[fe80::1%3]:9\"}"))
        << a.signed_payload();
}

}  // namespace
}  // namespace qel::zere::capability
