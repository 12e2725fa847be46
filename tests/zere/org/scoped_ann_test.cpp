// Sealed organisation-scoped announcements: padding sizes, the record and its signed bytes, strict
// opening, the associated data, and a record opened by plain libsodium calls with hand-built inputs.

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/secure.hpp"
#include "org_fixture.hpp"
#include "zere/org/scoped_ann.hpp"

namespace qel::zere::org::test {
namespace {

struct Announcer {
    EntityKeypair org = seeded_keypair(0x01);
    EntityKeypair node = seeded_keypair(0x03);
    std::array<uint8_t, 32> key = filled(0x11);
    Id32 audience = filled(0x22);
    Id32 grant = filled(0x33);
    OwnerCert cert;
    Announcer() {
        cert.org = org.entity_id();
        cert.member = node.entity_id();
        cert.not_before = kNow - 10;
        cert.not_after = kNow + 86400;
        cert.generation = 4;
        cert.extra = 9;
        cert.signature = org.sign(cert.signed_bytes());
    }
    Result<ScopedAnnouncement, ScopedAnnError> seal(std::span<const uint8_t> body, uint64_t version = 7,
                                                    uint64_t expires = kNow + 300) const {
        return seal_scoped_announcement(node, org.entity_id(), cert, audience, grant, key, version, expires, body);
    }
    // A record sealed by hand around an arbitrary padded plaintext, signed like a real one.
    ScopedAnnouncement hand_sealed(const std::vector<uint8_t>& plain) const {
        ScopedAnnouncement r = *seal({});
        const auto ad =
            scoped_announcement_aad(r.entity_id, r.org_id, r.audience_id, r.grant_id, r.version, r.expires_at);
        r.ciphertext.assign(plain.size() + 16, 0);
        unsigned long long clen = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(r.ciphertext.data(), &clen, plain.data(), plain.size(), ad.data(),
                                                   ad.size(), nullptr, r.nonce.data(), key.data());
        r.signature = node.sign(scoped_announcement_signing_bytes(r));
        return r;
    }
};

TEST(ScopedSeal, PaddingSizes) {
    const Announcer a;
    struct Row {
        size_t body;
        size_t padded;  // 0: TooLarge
    };
    for (const Row row : {Row{0, 256}, Row{254, 256}, Row{255, 512}, Row{5630, 5632}, Row{5631, 0}}) {
        std::vector<uint8_t> body(row.body);
        for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i * 7 + 1);
        auto r = a.seal(body);
        if (row.padded == 0) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), (ScopedAnnError{ScopedAnnError::Kind::TooLarge, 5888, 5737}));
            continue;
        }
        ASSERT_TRUE(r.has_value()) << row.body;
        const size_t n = row.padded + 16;
        EXPECT_EQ(r->ciphertext.size(), n) << row.body;
        EXPECT_EQ(r->encode().size(), 391 + n);
        EXPECT_EQ(encode_scoped_event(r->encode(), 0).size(), 393 + n);
        EXPECT_EQ(scoped_announcement_signing_bytes(*r).size(), 348 + n);
        EXPECT_TRUE(verify_scoped_announcement(*r));
        auto opened = open_scoped_announcement(*r, a.key);
        ASSERT_TRUE(opened.has_value()) << row.body;
        EXPECT_EQ(*opened, body);
    }
    // The empty body's event: 665 bytes.
    EXPECT_EQ(encode_scoped_event(a.seal({})->encode(), 0).size(), 665u);
}

TEST(ScopedSeal, OpenedByPlainLibsodium) {
    const Announcer a;
    const std::string text = "capability body";
    const std::vector<uint8_t> body(text.begin(), text.end());
    auto sealed = a.seal(body, 0x0102030405060708ULL, 0x1112131415161718ULL);
    ASSERT_TRUE(sealed.has_value());
    const auto rec = sealed->encode();
    const size_t n = size_t(rec[325]) | size_t(rec[326]) << 8;
    ASSERT_EQ(rec.size(), 391 + n);
    ASSERT_EQ(rec[0], 1);

    // The associated data, assembled from the record's own bytes at their offsets.
    std::vector<uint8_t> ad;
    ad.insert(ad.end(), rec.begin() + 1, rec.begin() + 33);     // entity id
    ad.insert(ad.end(), rec.begin() + 33, rec.begin() + 65);    // org id
    ad.insert(ad.end(), rec.begin() + 221, rec.begin() + 253);  // audience id
    ad.insert(ad.end(), rec.begin() + 253, rec.begin() + 285);  // grant id
    ad.insert(ad.end(), rec.begin() + 285, rec.begin() + 301);  // version, expires_at
    ASSERT_EQ(ad.size(), 144u);
    EXPECT_EQ(ad[128], 0x08);  // little-endian
    EXPECT_EQ(ad[136], 0x18);
    std::vector<uint8_t> plain(n - 16);
    unsigned long long plen = 0;
    ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plen, nullptr, rec.data() + 327, n, ad.data(),
                                                         ad.size(), rec.data() + 301, a.key.data()),
              0);
    ASSERT_EQ(plen, 256u);
    EXPECT_EQ(plain[0], text.size());
    EXPECT_EQ(plain[1], 0);
    EXPECT_EQ(std::string(plain.begin() + 2, plain.begin() + 2 + text.size()), text);
    EXPECT_TRUE(all_zero(std::span<const uint8_t>(plain).subspan(2 + text.size())));

    std::vector<uint8_t> signed_input(std::string_view("qel-org-scoped-ann-v1").begin(),
                                      std::string_view("qel-org-scoped-ann-v1").end());
    signed_input.insert(signed_input.end(), rec.begin(), rec.begin() + static_cast<std::ptrdiff_t>(327 + n));
    EXPECT_EQ(signed_input, scoped_announcement_signing_bytes(*sealed));
    EXPECT_EQ(crypto_sign_verify_detached(rec.data() + 327 + n, signed_input.data(), signed_input.size(),
                                          a.node.entity_id().data()),
              0);
    // The owner certificate travels whole.
    EXPECT_TRUE(std::equal(rec.begin() + 65, rec.begin() + 221, a.cert.to_bytes().begin()));
}

TEST(ScopedOpen, StrictPadding) {
    const Announcer a;
    auto plain_for = [](size_t len, size_t blocks) {
        std::vector<uint8_t> p(blocks * 256, 0);
        p[0] = uint8_t(len);
        p[1] = uint8_t(len >> 8);
        for (size_t i = 0; i < len && 2 + i < p.size(); ++i) p[2 + i] = 0x41;
        return p;
    };
    struct Row {
        const char* name;
        std::vector<uint8_t> plain;
        bool opens;
    };
    std::vector<uint8_t> dirty = plain_for(10, 1);
    dirty[255] = 1;
    std::vector<uint8_t> odd = plain_for(10, 1);
    odd.pop_back();
    const std::vector<Row> rows = {
        {"minimal", plain_for(10, 1), true},
        {"a spare block of zeros", plain_for(10, 2), false},
        {"a non-zero padding byte", dirty, false},
        {"not a whole block", odd, false},
        {"a length beyond the plaintext", plain_for(300, 1), false},
        {"254 bytes in one block", plain_for(254, 1), true},
        {"255 bytes in one block", plain_for(255, 1), false},
    };
    for (const auto& row : rows) {
        auto rec = a.hand_sealed(row.plain);
        auto opened = open_scoped_announcement(rec, a.key);
        if (row.opens) {
            EXPECT_TRUE(opened.has_value()) << row.name;
        } else {
            ASSERT_FALSE(opened.has_value()) << row.name;
            EXPECT_EQ(opened.error().kind, ScopedAnnError::Kind::Malformed) << row.name;
        }
    }
    // An empty plaintext authenticates but is no padded body.
    auto empty = a.hand_sealed({});
    EXPECT_EQ(open_scoped_announcement(empty, a.key).error().kind, ScopedAnnError::Kind::Malformed);
    auto short_ct = *a.seal({});
    short_ct.ciphertext.resize(15);
    EXPECT_EQ(open_scoped_announcement(short_ct, a.key).error().kind, ScopedAnnError::Kind::Malformed);
    auto huge = *a.seal({});
    huge.ciphertext.resize(5737 + 17);
    EXPECT_EQ(open_scoped_announcement(huge, a.key).error(),
              (ScopedAnnError{ScopedAnnError::Kind::TooLarge, 5738, 5737}));
}

TEST(ScopedOpen, EveryBoundFieldMatters) {
    const Announcer a;
    const std::vector<uint8_t> body = {1, 2, 3};
    const auto sealed = *a.seal(body);
    struct Row {
        const char* name;
        std::function<void(ScopedAnnouncement&)> change;
    };
    const std::vector<Row> rows = {
        {"entity id", [](ScopedAnnouncement& r) { r.entity_id = seeded_keypair(0x04).entity_id(); }},
        {"org id", [](ScopedAnnouncement& r) { r.org_id[5] ^= 1; }},
        {"audience id", [](ScopedAnnouncement& r) { r.audience_id[0] ^= 1; }},
        {"grant id", [](ScopedAnnouncement& r) { r.grant_id[31] ^= 1; }},
        {"version", [](ScopedAnnouncement& r) { ++r.version; }},
        {"expires_at", [](ScopedAnnouncement& r) { r.expires_at += 60; }},
        {"nonce", [](ScopedAnnouncement& r) { r.nonce[23] ^= 1; }},
        {"ciphertext", [](ScopedAnnouncement& r) { r.ciphertext[0] ^= 1; }},
    };
    for (const auto& row : rows) {
        auto r = sealed;
        row.change(r);
        auto opened = open_scoped_announcement(r, a.key);
        ASSERT_FALSE(opened.has_value()) << row.name;
        EXPECT_EQ(opened.error().kind, ScopedAnnError::Kind::Aead) << row.name;
        EXPECT_FALSE(verify_scoped_announcement(r)) << row.name;
    }
    // The certificate is signed, not encrypted over.
    auto cert_changed = sealed;
    cert_changed.owner_cert.generation++;
    EXPECT_TRUE(open_scoped_announcement(cert_changed, a.key).has_value());
    EXPECT_FALSE(verify_scoped_announcement(cert_changed));
    auto other_key = a.key;
    other_key[0] ^= 1;
    EXPECT_EQ(open_scoped_announcement(sealed, other_key).error().kind, ScopedAnnError::Kind::Aead);
}

TEST(ScopedSeal, NoncesAreFreshAndIdentityMustSign) {
    const Announcer a;
    const auto one = *a.seal({});
    const auto two = *a.seal({});
    EXPECT_NE(one.nonce, two.nonce);
    EXPECT_NE(one.ciphertext, two.ciphertext);
    const auto ro = EntityKeypair::public_only(a.node.entity_id());
    auto r = seal_scoped_announcement(ro, a.org.entity_id(), a.cert, a.audience, a.grant, a.key, 1, kNow, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ScopedAnnError::Kind::ReadOnlyIdentity);
}

TEST(ScopedRecord, DecodeAndSigningBytes) {
    const Announcer a;
    const auto sealed = *a.seal(std::vector<uint8_t>(40, 9));
    const auto bytes = sealed.encode();
    auto back = ScopedAnnouncement::decode(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, sealed);
    auto bad = [&](std::function<void(std::vector<uint8_t>&)> f) {
        auto b = bytes;
        f(b);
        auto r = ScopedAnnouncement::decode(b);
        return !r.has_value() && r.error().kind == ScopedAnnError::Kind::Malformed;
    };
    EXPECT_TRUE(bad([](auto& b) { b.pop_back(); }));
    EXPECT_TRUE(bad([](auto& b) { b.push_back(0); }));
    EXPECT_TRUE(bad([](auto& b) { b[0] = 2; }));
    EXPECT_TRUE(bad([](auto& b) { b[325] ^= 1; }));
    EXPECT_TRUE(bad([](auto& b) { b.resize(390); }));

    // A record with no ciphertext: a 348-byte signing input ending in two zero length bytes.
    ScopedAnnouncement empty = sealed;
    empty.ciphertext.clear();
    const auto s = scoped_announcement_signing_bytes(empty);
    ASSERT_EQ(s.size(), 348u);
    EXPECT_EQ(s[346], 0);
    EXPECT_EQ(s[347], 0);
    EXPECT_EQ(std::string(s.begin(), s.begin() + 21), "qel-org-scoped-ann-v1");
    EXPECT_EQ(s[21], 1);

    // The signature checked on the received bytes agrees with the check on the decoded record: for the
    // largest sealed record, one longer than any event carries, and a byte changed anywhere before
    // the signature, in it, or a key that did not sign.
    const auto largest = *a.seal(std::vector<uint8_t>(5630, 3));
    ScopedAnnouncement longer = sealed;
    longer.ciphertext.assign(7000, 0x44);
    longer.signature = a.node.sign(scoped_announcement_signing_bytes(longer));
    for (const ScopedAnnouncement* rec : std::vector<const ScopedAnnouncement*>{&sealed, &largest, &longer}) {
        const auto wire = rec->encode();
        EXPECT_TRUE(verify_scoped_announcement(*rec)) << wire.size();
        EXPECT_TRUE(verify_scoped_announcement_encoded(wire)) << wire.size();
        for (size_t at : std::vector<size_t>{0, 1, 100, 326, wire.size() - 65, wire.size() - 1}) {
            auto changed = wire;
            changed[at] ^= 0x20;
            EXPECT_FALSE(verify_scoped_announcement_encoded(changed)) << wire.size() << " at " << at;
        }
    }
    EXPECT_FALSE(verify_scoped_announcement_encoded(std::span<const uint8_t>(bytes).first(390)));
}

TEST(ScopedEvent, LengthBoundsAndType) {
    struct Row {
        size_t size;
        uint8_t type;
        bool ok;
    };
    for (const Row r :
         {Row{392, 1, false}, Row{393, 1, true}, Row{6146, 1, true}, Row{6147, 1, false}, Row{665, 2, false}}) {
        std::vector<uint8_t> ev(r.size, 0);
        ev[0] = r.type;
        ev[1] = 3;
        auto v = decode_scoped_event(ev);
        EXPECT_EQ(v.has_value(), r.ok) << r.size;
        if (v) {
            EXPECT_EQ(v->hop, 3);
            EXPECT_EQ(v->record.size(), r.size - 2);
        }
    }
}

TEST(CapabilityBody, RoundTripAndRefusals) {
    const std::vector<std::string> tags = {"qrpc:infer", "qrpc:echo"};
    const std::map<std::string, std::string> meta = {{"a", "1"}, {"b", ""}};
    const auto enc = encode_capability_body(tags, meta);
    auto dec = decode_capability_body(enc);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(dec->tags, tags);  // the set's order, not sorted
    EXPECT_EQ(dec->metadata, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", ""}}));
    EXPECT_EQ(encode_capability_body({}), (std::vector<uint8_t>{1, 0, 0}));

    // The four ways a body fails, and nothing else.
    using E = CapabilityBodyError;
    const std::vector<std::pair<std::vector<uint8_t>, E>> bad = {
        {{}, E::Truncated},
        {{2, 0, 0}, E::WrongFormat},
        {{1, 1, 0, 0}, E::UnparsableTag},        // an empty tag
        {{1, 1, 5, 'q', 'r', 0}, E::Truncated},  // a tag past the end
        {{1, 0, 1, 1, 'a'}, E::Truncated},       // a key without value
        {{1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0}, E::Truncated},  // 11-byte varint
        {{1, 1, 2, 0xc3, 0x28, 0}, E::InvalidUtf8},                                                // a tag
        {{1, 0, 1, 1, 'k', 1, 0xff}, E::InvalidUtf8},                                              // a metadata value
    };
    for (const auto& [b, e] : bad) {
        auto r = read_capability_body(b);
        ASSERT_FALSE(r.has_value()) << b.size();
        EXPECT_EQ(r.error(), e) << b.size();
        EXPECT_FALSE(decode_capability_body(b).has_value());
    }

    // Bytes after the last entry, keys out of order, repeated keys and repeated tags still read.
    struct Good {
        std::vector<uint8_t> body;
        CapabilityBody expected;
    };
    const std::vector<Good> good = {
        {{1, 0, 0, 0}, {}},
        {{1, 1, 1, 't', 0, 9, 9}, {{"t"}, {}}},
        {{1, 0, 2, 1, 'b', 0, 1, 'a', 0}, {{}, {{"a", ""}, {"b", ""}}}},
        {{1, 0, 2, 1, 'a', 1, '1', 1, 'a', 1, '2'}, {{}, {{"a", "2"}}}},
        {{1, 2, 1, 't', 1, 't', 0}, {{"t"}, {}}},
    };
    for (const auto& g : good) {
        auto r = read_capability_body(g.body);
        ASSERT_TRUE(r.has_value()) << g.body.size();
        EXPECT_EQ(*r, g.expected);
    }
}

}  // namespace
}  // namespace qel::zere::org::test
