// The announcement's wire form: the full JSON text beside the signed payload, the reader's two forms
// and its refusals, reserved metadata and heat tags.

#include <gtest/gtest.h>

#include <string>

#include "base/hex.hpp"
#include "zere/capability/announcement.hpp"

namespace qel::zere::capability {
namespace {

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
    a.timestamp_ns = 1700000000000000000ull;
    a.ttl_secs = 300;
    for (const char* t : {"software.os=linux", "hardware.gpu", "nat:cone"}) a.capabilities.tags.insert(*Tag::parse(t));
    a.capabilities.metadata["note"] = "say \"hi\"\ncaf\xc3\xa9";
    a.reflex_addr = *platform::SocketAddr::parse("[2001:db8::1]:4500");
    a.allowed_nodes = {42};
    std::array<uint8_t, 16> subnet{};
    subnet[0] = 10;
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
    a.sign(key);
    return a;
}

TEST(AnnouncementJson, WireFormIsThePayloadWithSignatureAndHopCount) {
    const EntityKeypair key = test_key();
    const CapabilityAnnouncement a = full_announcement(key);
    const std::string payload = a.signed_payload();
    const std::string json = a.to_json();
    // The wire form inserts exactly the two keys after "capabilities", before "reflex_addr".
    const std::string inserted = ",\"signature\":\"" + hex_encode(*a.signature) + "\",\"hop_count\":4";
    const size_t at = payload.find(",\"reflex_addr\"");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(json, payload.substr(0, at) + inserted + payload.substr(at));

    auto back = CapabilityAnnouncement::from_json(json);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, a);
    EXPECT_TRUE(back->verify_signature());
    EXPECT_EQ(back->to_json(), json);
}

// A relay's "seen_at" goes last, outside the signed payload: a relay may write it without breaking the
// signature, and it reads back as written.
TEST(AnnouncementJson, RelaysSeenAtIsLastAndUnsigned) {
    const EntityKeypair key = test_key();
    CapabilityAnnouncement a = full_announcement(key);
    const std::string plain = a.to_json();
    a.seen_at = *platform::SocketAddr::parse("127.0.0.1:40123");
    EXPECT_EQ(a.signed_payload(), full_announcement(key).signed_payload());
    EXPECT_TRUE(a.verify_signature());
    const std::string json = a.to_json();
    EXPECT_EQ(json, plain.substr(0, plain.size() - 1) + ",\"seen_at\":\"127.0.0.1:40123\"}");
    auto back = CapabilityAnnouncement::from_json(json);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, a);
    EXPECT_TRUE(back->verify_signature());
    // Null is absent; the array form has no place for it.
    auto none = CapabilityAnnouncement::from_json(plain.substr(0, plain.size() - 1) + ",\"seen_at\":null}");
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_FALSE(none->seen_at);
}

TEST(AnnouncementJson, OmissionsAndMinimalRoundTrip) {
    CapabilityAnnouncement a;
    a.node_id = 7;
    a.entity_id.fill(0x11);
    a.version = 3;
    a.timestamp_ns = 1700000000000000000ull;
    a.ttl_secs = 60;
    const std::string json = a.to_json();
    // Hop count 0, no signature and empty allow-lists write no key at all.
    EXPECT_EQ(json, a.signed_payload());
    EXPECT_EQ(json, "{\"node_id\":7,\"entity_id\":\"" + std::string(64, '1') +
                        "\",\"version\":3,\"timestamp_ns\":1700000000000000000,\"ttl_secs\":60,"
                        "\"capabilities\":{\"tags\":[],\"metadata\":{}}}");
    auto back = CapabilityAnnouncement::from_json(json);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, a);
}

TEST(AnnouncementJson, ArrayFormAndLenientValues) {
    const std::string id(64, 'A');  // upper-case hex is read; the writer gives lower case
    const std::string base = "7,\"" + id + "\",3,9,60,{\"tags\":[\"nat:cone\"],\"metadata\":{\"k\":\"v\"}}";
    auto a = CapabilityAnnouncement::from_json("[" + base + "]");
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->node_id, 7u);
    EXPECT_EQ(a->entity_id[0], 0xaa);
    EXPECT_EQ(a->ttl_secs, 60u);
    EXPECT_TRUE(a->capabilities.contains("nat:cone"));
    EXPECT_NE(a->to_json().find(std::string(64, 'a')), std::string::npos);

    auto b = CapabilityAnnouncement::from_json("[" + base + ",null,15,\"1.2.3.4:5\",[1,2]]  \n");
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_FALSE(b->signature);
    EXPECT_EQ(b->hop_count, 15);
    EXPECT_EQ(b->reflex_addr->to_string(), "1.2.3.4:5");
    EXPECT_EQ(b->allowed_nodes, (std::vector<uint64_t>{1, 2}));

    // The object form: unknown keys skipped, nulls are absent, capabilities as a two-element array.
    auto c = CapabilityAnnouncement::from_json("{\"extra\":[1,{\"x\":2}],\"node_id\":7,\"entity_id\":\"" + id +
                                               "\",\"version\":3,\"timestamp_ns\":9,\"ttl_secs\":60,"
                                               "\"capabilities\":[[\"nat:cone\"],{\"k\":\"1\",\"k\":\"2\"}],"
                                               "\"signature\":null,\"owner_cert\":null,\"allowed_groups\":null}");
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_FALSE(c->signature);
    EXPECT_FALSE(c->owner_cert);
    EXPECT_EQ(c->capabilities.metadata.at("k"), "2");  // a repeated metadata key keeps the last value
}

TEST(AnnouncementJson, ReaderRefusals) {
    const std::string id(64, 'a');
    const std::string head = "\"node_id\":7,\"entity_id\":\"" + id + "\",\"version\":3,\"timestamp_ns\":9,";
    const std::string caps = "\"capabilities\":{\"tags\":[],\"metadata\":{}}";
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // empty: any error
    };
    const Case cases[] = {
        {"missing ttl", "{" + head + caps + "}", "missing field `ttl_secs`"},
        {"duplicate key", "{" + head + "\"ttl_secs\":1,\"ttl_secs\":2," + caps + "}", "duplicate field `ttl_secs`"},
        {"duplicate optional", "{" + head + "\"ttl_secs\":1," + caps + ",\"hop_count\":1,\"hop_count\":1}",
         "duplicate field `hop_count`"},
        {"duplicate tags member", "{" + head + "\"ttl_secs\":1,\"capabilities\":{\"tags\":[],\"tags\":[]}}", ""},
        {"short entity",
         "{\"node_id\":7,\"entity_id\":\"" + std::string(62, 'a') +
             "\",\"version\":3,\"timestamp_ns\":9,\"ttl_secs\":1," + caps + "}",
         "entity_id must be 32 bytes"},
        {"odd hex",
         "{\"node_id\":7,\"entity_id\":\"" + std::string(63, 'a') +
             "\",\"version\":3,\"timestamp_ns\":9,\"ttl_secs\":1," + caps + "}",
         ""},
        {"126-digit signature",
         "{" + head + "\"ttl_secs\":1," + caps + ",\"signature\":\"" + std::string(126, '0') + "\"}",
         "signature must be 64 bytes"},
        {"hop count 256", "{" + head + "\"ttl_secs\":1," + caps + ",\"hop_count\":256}", ""},
        {"ttl above u32", "{" + head + "\"ttl_secs\":4294967296," + caps + "}", ""},
        {"negative", "{" + head + "\"ttl_secs\":-1," + caps + "}", ""},
        {"float", "{" + head + "\"ttl_secs\":1.5," + caps + "}", ""},
        {"empty tag", "{" + head + "\"ttl_secs\":1,\"capabilities\":{\"tags\":[\"\"],\"metadata\":{}}}", ""},
        {"subnet of 15",
         "{" + head + "\"ttl_secs\":1," + caps + ",\"allowed_subnets\":[[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]]}", ""},
        {"short cert", "{" + head + "\"ttl_secs\":1," + caps + ",\"owner_cert\":\"00\"}", ""},
        {"bad address", "{" + head + "\"ttl_secs\":1," + caps + ",\"reflex_addr\":\"nowhere\"}", ""},
        {"bad seen_at", "{" + head + "\"ttl_secs\":1," + caps + ",\"seen_at\":\"nowhere\"}",
         "seen_at: invalid socket address syntax"},
        {"seen_at number", "{" + head + "\"ttl_secs\":1," + caps + ",\"seen_at\":5}", ""},
        {"duplicate seen_at",
         "{" + head + "\"ttl_secs\":1," + caps + ",\"seen_at\":\"1.2.3.4:5\",\"seen_at\":\"1.2.3.4:5\"}",
         "duplicate field `seen_at`"},
        {"trailing text", "{" + head + "\"ttl_secs\":1," + caps + "} x", ""},
        {"short array", "[7,\"" + id + "\",3,9,60]", ""},
        {"not a document", "7", ""},
    };
    for (const auto& c : cases) {
        auto r = CapabilityAnnouncement::from_json(c.text);
        ASSERT_FALSE(r) << c.name;
        if (!c.error.empty()) {
            EXPECT_EQ(r.error().message, c.error) << c.name;
        }
    }
}

TEST(AnnouncementJson, ReservedMetadataAndHeatTags) {
    CapabilityAnnouncement a;
    for (const char* k : {"owner", "intent", "priority", "colocate-with", "colocate-with-strict", "model"})
        a.capabilities.metadata[k] = "x";
    a.strip_reserved_metadata();
    EXPECT_EQ(a.capabilities.metadata.size(), 1u);
    EXPECT_TRUE(a.capabilities.metadata.contains("model"));

    TagSet tags;
    for (const char* t : {"causal:x", "causal:y:1", "causal:z[0]", "heat:x=1", "heat:y=2", "heat:z=3", "heat:w=4",
                          "heat:xx=5", "heat:q", "nat:cone"})
        tags.insert(*Tag::parse(t));
    for (int i = 0; i < 300; ++i) tags.insert(*Tag::parse("heat:blob:" + std::to_string(i)));
    EXPECT_EQ(sanitize_heat_tags(tags), 3u + 44u);
    size_t blobs = 0;
    for (const Tag& t : tags)
        if (t.to_string().starts_with("heat:blob:")) ++blobs;
    EXPECT_EQ(blobs, 256u);
    for (const char* kept : {"heat:x=1", "heat:y=2", "heat:z=3", "causal:x", "nat:cone"})
        EXPECT_TRUE(tags.contains(*Tag::parse(kept))) << kept;
    for (const char* gone : {"heat:w=4", "heat:xx=5", "heat:q"}) EXPECT_FALSE(tags.contains(*Tag::parse(gone))) << gone;
}

}  // namespace
}  // namespace qel::zere::capability
