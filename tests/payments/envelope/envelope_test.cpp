// Canonical JSON, object tags, hex forms, and signing and verifying a record.

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>

#include "base/json_record_text.hpp"
#include "payments/envelope/envelope.hpp"
#include "payments/envelope/tagged_hash.hpp"
#include "zere/support/seeds.hpp"

namespace qel::payments::envelope {
namespace envelope_tests {

nlohmann::json parse(std::string_view text) { return nlohmann::json::parse(text); }

TEST(CanonicalJson, SortedCompactAndEscaped) {
    EXPECT_EQ(*canonical_json(parse(R"({"b":1,"a":[true,null],"B":"x"})")), R"({"B":"x","a":[true,null],"b":1})");
    // Keys sort by UTF-8 bytes, a prefix first: "B" < "a" < "aa" < "ä".
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["\xc3\xa4"] = 1;
    o["aa"] = 2;
    o["a"] = 3;
    o["B"] = 4;
    EXPECT_EQ(*canonical_json(o), "{\"B\":4,\"a\":3,\"aa\":2,\"\xc3\xa4\":1}");
    // Tab, slash, U+0001, é: thirteen bytes with the quotes.
    const std::string s = *canonical_json(nlohmann::json("\t/\x01\xc3\xa9"));
    EXPECT_EQ(s, "\"\\t/\\u0001\xc3\xa9\"");
    EXPECT_EQ(s.size(), 13u);
    EXPECT_EQ(*canonical_json(nlohmann::json("\"\\\b\f\n\r\x1f\x7f")), "\"\\\"\\\\\\b\\f\\n\\r\\u001f\x7f\"");
    EXPECT_EQ(*canonical_json(parse("[18446744073709551615,-9223372036854775808,0,[],{}]")),
              "[18446744073709551615,-9223372036854775808,0,[],{}]");
    // The same value, whatever the member order it was built in.
    EXPECT_EQ(*canonical_json(parse(R"({"x":{"d":1,"c":2},"y":3})")),
              *canonical_json(parse(R"({"y":3,"x":{"c":2,"d":1}})")));
}

TEST(CanonicalJson, FloatsAreRefusedWhereverTheySit) {
    struct Case {
        const char* text;
        const char* printed;
    };
    const Case cases[] = {
        {R"({"a":[{"deep":[2.5]}]})", "2.5"},
        {"1.0", "1"},
        {"1e2", "100"},
        {"18446744073709551616", "18446744073709552000"},  // the shortest digits, padded
        {"-1.5", "-1.5"},
        {"1e-7", "0.0000001"},
        {"0.1", "0.1"},
    };
    for (const Case& c : cases) {
        auto r = canonical_json(parse(c.text));
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().to_string(),
                  std::string("floats are not representable in payment envelopes (got ") + c.printed + ")");
    }
    EXPECT_EQ(format_float_plain(1e21), "1000000000000000000000");
    EXPECT_EQ(format_float_plain(123.456), "123.456");
    EXPECT_EQ(*canonical_json(parse("1")), "1");
}

TEST(CanonicalJson, IllFormedUtf8IsRefusedNotReplaced) {
    auto r = canonical_json(nlohmann::json(std::string("a\xff")));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, EnvelopeError::Kind::Canonicalize);
}

TEST(ObjectTag, ParseAndCheck) {
    const std::string expected = "qel.billing.event@1";
    EXPECT_TRUE(check_object_tag(expected, expected).has_value());
    EXPECT_TRUE(check_object_tag(expected, "qel.billing.event@01").has_value());
    EXPECT_TRUE(check_object_tag(expected, "qel.billing.event@+1").has_value());
    EXPECT_EQ(check_object_tag(expected, "qel.billing.event@2").error().to_string(),
              "unsupported_version: qel.billing.event got @2, this build speaks @1");
    EXPECT_EQ(check_object_tag(expected, "qel.payment.quote@1").error().to_string(),
              "wrong_object: expected `qel.billing.event@1`, got `qel.payment.quote@1`");
    for (const char* bad : {"qel.billing.event", "@1", "x@", "x@-1", "x@4294967296", "x@1@2", "x@+", "x@++1", "x@1 "}) {
        EXPECT_EQ(check_object_tag(expected, bad).error().to_string(), std::string("malformed_tag: `") + bad + "`")
            << bad;
    }
    EXPECT_EQ(check_object_tag("broken", "x@1").error().to_string(), "malformed_tag: `broken`");
    EXPECT_EQ(parse_object_tag("x@4294967295")->version, 4294967295u);
    EXPECT_EQ(EnvelopeError::object_tag(ObjectTagError::malformed("t")).to_string(),
              "envelope object tag mismatch: malformed_tag: `t`");
}

TEST(HexForms, EntityIdAndSignature) {
    EXPECT_EQ(deserialize_entity_id_hex(std::string(63, 'a')).error().message, "Odd number of digits");
    EXPECT_EQ(deserialize_entity_id_hex(std::string(66, 'a')).error().message, "entity_id must be 32 bytes");
    EXPECT_EQ(deserialize_entity_id_hex("0g" + std::string(62, '0')).error().message,
              "Invalid character 'g' at position 1");
    auto upper = deserialize_entity_id_hex(std::string(64, 'A'));
    ASSERT_TRUE(upper.has_value());
    EXPECT_EQ(serialize_entity_id_hex(*upper), std::string(64, 'a'));
    EXPECT_EQ(deserialize_signature_hex(std::string(126, '0')).error().message, "signature must be 64 bytes");

    const std::string doc = R"({"s":null,"t":")" + std::string(128, 'F') + R"("})";
    json_record::TextReader rd(doc);
    ASSERT_TRUE(rd.begin_record("struct T").has_value());
    (void)rd.next_key();
    EXPECT_FALSE(read_signature(rd)->has_value());
    (void)rd.next_key();
    auto sig = read_signature(rd);
    ASSERT_TRUE(sig.has_value() && sig->has_value());
    EXPECT_EQ((**sig)[0], 0xff);
}

// A signed record as a record Part would declare one: known members, extra members, a signature.
struct Note {
    zere::EntityId signer{};
    std::string text;
    std::map<std::string, nlohmann::json> extra;
    std::optional<zere::Signature> signature;

    const zere::EntityId& signer_id() const { return signer; }
    nlohmann::json to_json_value() const {
        nlohmann::json v = nlohmann::json::object();
        for (const auto& [k, x] : extra) v[k] = x;
        v["object"] = "qel.test.note@1";
        v["signer"] = serialize_entity_id_hex(signer);
        v["text"] = text;
        if (signature) v["signature"] = serialize_signature_hex(*signature);
        return v;
    }
};

using zere::node::test::seeded_keypair;

TEST(Envelope, SignVerifyAndEveryRefusal) {
    const auto alice = seeded_keypair(1);
    Note n{alice.entity_id(), "hello", {{"ext", 7}}, std::nullopt};
    EXPECT_EQ(verify_envelope(n).error().to_string(), "envelope is unsigned");
    ASSERT_TRUE(sign_envelope(n, alice).has_value());
    ASSERT_TRUE(verify_envelope(n).has_value());

    // The signature covers everything but itself: re-signing gives the same bytes, any other member matters.
    Note resigned = n;
    resigned.signature->fill(0);
    EXPECT_EQ(*signing_bytes(resigned), *signing_bytes(n));
    ASSERT_TRUE(sign_envelope(resigned, alice).has_value());
    EXPECT_EQ(*resigned.signature, *n.signature);
    for (auto change : {+[](Note& x) { x.text = "hellp"; }, +[](Note& x) { x.extra["ext"] = 8; },
                        +[](Note& x) { x.extra["new"] = true; }, +[](Note& x) { (*x.signature)[63] ^= 0x40; }}) {
        Note t = n;
        change(t);
        EXPECT_EQ(verify_envelope(t).error().to_string(),
                  "envelope signature does not verify against the signer identity");
    }
    // A signer that is not a curve point, and an s at or above the group order.
    Note off_curve = n;
    off_curve.signer.fill(0xff);
    EXPECT_EQ(verify_envelope(off_curve).error().kind, EnvelopeError::Kind::BadSignature);
    Note big_s = n;
    std::fill(big_s.signature->begin() + 32, big_s.signature->end(), 0xff);
    EXPECT_EQ(verify_envelope(big_s).error().kind, EnvelopeError::Kind::BadSignature);

    // Signing: the signer check first, then the bytes, then the secret; a failure keeps the old signature.
    Note keep = n;
    EXPECT_EQ(sign_envelope(keep, seeded_keypair(2)).error().to_string(),
              "signing failed: keypair does not match the envelope's signer identity");
    EXPECT_EQ(sign_envelope(keep, zere::EntityKeypair::public_only(seeded_keypair(2).entity_id())).error().to_string(),
              "signing failed: keypair does not match the envelope's signer identity");
    EXPECT_EQ(sign_envelope(keep, zere::EntityKeypair::public_only(alice.entity_id())).error().to_string(),
              "signing failed: keypair is public-only; signing is not available");
    keep.extra["f"] = 0.5;
    EXPECT_EQ(sign_envelope(keep, zere::EntityKeypair::public_only(alice.entity_id())).error().kind,
              EnvelopeError::Kind::FloatNotRepresentable);
    EXPECT_EQ(*keep.signature, *n.signature);
    // An unsigned record that would not canonicalise is still just unsigned.
    keep.signature.reset();
    EXPECT_EQ(verify_envelope(keep).error().kind, EnvelopeError::Kind::Unsigned);

    EXPECT_EQ(signing_bytes_of(nlohmann::json::array()).error().to_string(),
              "envelope does not canonicalize: envelope must serialize to a JSON object");
}

TEST(TaggedHash, LengthPrefixesSeparateTheFields) {
    EXPECT_NE(hash_fields_hex("t", {"ab", "c"}), hash_fields_hex("t", {"a", "bc"}));
    EXPECT_EQ(hash_concat_hex("t", {"ab", "c"}), hash_concat_hex("t", {"a", "bc"}));
    EXPECT_EQ(hash_fields_hex("t", {"x"}).size(), 64u);
}

}  // namespace envelope_tests
}  // namespace qel::payments::envelope
