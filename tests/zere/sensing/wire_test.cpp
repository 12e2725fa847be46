// Sensing interests, their digests and constraint check, the 0x0C02/0x0C03 codecs, the attestation
// digest and the forwarding gate.
#include <gtest/gtest.h>

#include <sodium.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "zere/sensing/wire.hpp"

namespace qel::zere::sensing {
namespace {

Id32 filled(uint8_t b) {
    Id32 a{};
    a.fill(b);
    return a;
}

SensingInterest sample_interest() {
    SensingInterest i;
    i.name = "air.temp";
    i.constraints = {{"room", "lab"}, {"unit", "C"}};
    i.first_duration = Duration{1, 500};
    i.scope = SensingScope::single_node(42);
    i.kind = InterestKind{1, 3};
    i.owner_root = filled(0xAB);
    return i;
}

struct Counters {
    std::atomic<uint64_t> rejects{0};
    std::atomic<uint64_t> mismatches{0};
    ConstraintCounters view() { return {rejects, mismatches}; }
};

SensingMessage interest_message(const SensingInterest& i) {
    SensingMessage m;
    m.tag = SensingMessage::Tag::Interest;
    m.interest = make_interest_arm(i, Duration::from_millis(100), Duration::from_secs(10));
    m.interest.subscriber = 7;
    return m;
}

std::string hex_of(std::span<const uint8_t> b) { return hex_encode(b); }

// Digests checked once against an independent BLAKE3 (npm @noble/hashes, derive-key with `context`).
TEST(SensingDigest, GoldenValues) {
    EXPECT_EQ(encode_constraints({}), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(encode_constraints({{"a", "bc"}}),
              (std::vector<uint8_t>{1, 0, 0, 0, 1, 0, 0, 0, 'a', 2, 0, 0, 0, 'b', 'c'}));
    EXPECT_EQ(hex_of(constraints_digest({})), "210f420c351eeef86beb4b7e6e72c13ab4ecf3a3d7939f2fdb5b89f47e70a49c");
    EXPECT_EQ(hex_of(sample_interest().digest()), "53152542a448643091e7d1eb464f94443484d1b5219aa0c580dc257bffb5781e");
    SensingRecord r;
    r.stream_id = filled(1);
    r.origin = 9;
    r.epoch = 3;
    r.stream_name = "air.temp";
    r.sample_mark = 77;
    r.status = 1;
    r.kind = RecordKind{1, 0x0102};
    r.extent = Duration{2, 5};
    r.sequence = 11;
    r.declared_period = Duration::from_millis(50);
    r.signer = filled(0xAB);
    EXPECT_EQ(hex_of(attestation_digest(r)), "bff25699154664c6ed206764010580a917ac4d705deca34abff1b2533f1e31e1");
}

TEST(SensingInterestId, CanonicalFormsShareAnId) {
    SensingInterest a = sample_interest();
    SensingInterest b = a;
    a.scope.tag = b.scope.tag = SensingScope::Tag::U64Set;
    a.scope.set = {5, 3, 5};
    b.scope.set = {3, 5};
    EXPECT_EQ(a.digest(), b.digest());
    a.scope.tag = b.scope.tag = SensingScope::Tag::Pairs;
    a.scope.pairs = {{"b", "1"}, {"a", "2"}, {"b", "1"}};
    b.scope.pairs = {{"a", "2"}, {"b", "1"}};
    EXPECT_EQ(a.digest(), b.digest());
    b.scope.pairs = {{"a", "2"}, {"b", "2"}};
    EXPECT_NE(a.digest(), b.digest());

    // Absent and zero durations differ (flag byte).
    SensingInterest c = sample_interest(), d = sample_interest();
    c.second_duration.reset();
    d.second_duration = Duration{};
    EXPECT_NE(c.digest(), d.digest());
    // The kind's value is hashed only for tags 1 and 3.
    c.kind = {2, 0};
    d = c;
    d.kind.value = 9;
    d.second_duration.reset();
    EXPECT_EQ(c.digest(), d.digest());
}

TEST(SensingConstraintCheck, BlocksAndDigests) {
    auto block = [](std::vector<std::pair<std::string, std::string>> entries, size_t extra = 0) {
        std::vector<uint8_t> b;
        auto le32 = [&](uint32_t v) {
            for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        };
        le32(static_cast<uint32_t>(entries.size()));
        for (auto& [k, v] : entries) {
            le32(static_cast<uint32_t>(k.size()));
            b.insert(b.end(), k.begin(), k.end());
            le32(static_cast<uint32_t>(v.size()));
            b.insert(b.end(), v.begin(), v.end());
        }
        b.insert(b.end(), extra, 0);
        return b;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::optional<ConstraintCheckCode> code;
        uint64_t rejects;
    };
    std::vector<uint8_t> announces_two = block({{"a", "1"}});
    announces_two[0] = 2;
    std::vector<uint8_t> bad_utf8 = block({{"k", "\xff"}});
    const std::vector<Case> cases = {
        {"empty map", {0, 0, 0, 0}, std::nullopt, 0},
        {"three bytes", {0, 0, 0}, ConstraintCheckCode::Truncated, 1},
        {"1025 bytes", std::vector<uint8_t>(1025, 0), ConstraintCheckCode::TooLong, 1},
        {"more entries than held", announces_two, ConstraintCheckCode::Truncated, 1},
        {"one trailing byte", block({{"a", "1"}}, 1), ConstraintCheckCode::TrailingBytes, 1},
        {"duplicate key", block({{"a", "1"}, {"a", "2"}}), ConstraintCheckCode::DuplicateKey, 1},
        {"out of order", block({{"b", "1"}, {"a", "2"}}), ConstraintCheckCode::OutOfOrder, 1},
        {"empty key", block({{"", "x"}, {"a", "2"}}), std::nullopt, 0},
        {"invalid utf-8", bad_utf8, ConstraintCheckCode::InvalidUtf8, 1},
    };
    for (const auto& c : cases) {
        SensingInterest base = sample_interest();
        SensingMessage m = interest_message(base);
        m.interest.constraints = c.bytes;
        // A valid block gets its digest and id fixed so only the block is under test.
        if (!c.code) {
            SensingConstraints parsed;
            for (size_t at = 4; at < c.bytes.size();) {
                auto rd = [&](size_t p) {
                    return c.bytes[p] | c.bytes[p + 1] << 8 | c.bytes[p + 2] << 16 | c.bytes[p + 3] << 24;
                };
                const size_t kl = static_cast<size_t>(rd(at));
                std::string k(c.bytes.begin() + static_cast<long>(at + 4),
                              c.bytes.begin() + static_cast<long>(at + 4 + kl));
                at += 4 + kl;
                const size_t vl = static_cast<size_t>(rd(at));
                std::string v(c.bytes.begin() + static_cast<long>(at + 4),
                              c.bytes.begin() + static_cast<long>(at + 4 + vl));
                at += 4 + vl;
                parsed[k] = v;
            }
            base.constraints = parsed;
            m = interest_message(base);
        }
        Counters n;
        auto r = check_constraints(m, n.view());
        SCOPED_TRACE(c.what);
        if (c.code) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().code, *c.code);
        } else {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(*r, base);
        }
        EXPECT_EQ(n.rejects.load(), c.rejects);
        EXPECT_EQ(n.mismatches.load(), 0u);
    }
    {
        Counters n;
        SensingMessage m = interest_message(sample_interest());
        m.interest.constraints = std::vector<uint8_t>(1025, 0);
        EXPECT_EQ(check_constraints(m, n.view()).error(), (ConstraintCheckError{ConstraintCheckCode::TooLong, 1025}));
    }
    {
        Counters n;
        SensingMessage m = interest_message(sample_interest());
        m.interest.constraints_digest[0] ^= 1;
        EXPECT_EQ(check_constraints(m, n.view()).error().code, ConstraintCheckCode::ConstraintsDigestMismatch);
        EXPECT_EQ(n.rejects.load(), 1u);
        EXPECT_EQ(n.mismatches.load(), 1u);
    }
    {
        Counters n;
        SensingMessage m = interest_message(sample_interest());
        m.interest.interest_id[5] ^= 1;
        EXPECT_EQ(check_constraints(m, n.view()).error().code, ConstraintCheckCode::InterestIdMismatch);
        EXPECT_EQ(n.rejects.load(), 0u);
        EXPECT_EQ(n.mismatches.load(), 1u);
    }
    {
        Counters n;
        SensingMessage m;
        m.tag = SensingMessage::Tag::Withdraw;
        EXPECT_EQ(check_constraints(m, n.view()).error().code, ConstraintCheckCode::NotAnInterest);
        EXPECT_EQ(n.rejects.load() + n.mismatches.load(), 0u);
    }
}

TEST(SensingWire, WithdrawBytes) {
    SensingMessage m;
    m.tag = SensingMessage::Tag::Withdraw;
    m.withdraw.interest_id = filled(0x11);
    auto b = encode_message(m);
    ASSERT_TRUE(b);
    ASSERT_EQ(b->size(), 35u);
    EXPECT_EQ((*b)[0], 2);
    EXPECT_EQ((*b)[1], 32);
    EXPECT_EQ((*b)[34], 0);
    m.withdraw.peer = 300;
    b = encode_message(m);
    ASSERT_EQ(b->size(), 37u);
    EXPECT_EQ((*b)[34], 1);
    EXPECT_EQ((*b)[35], 0xAC);  // 300 as a varint
    EXPECT_EQ((*b)[36], 0x02);
    EXPECT_EQ(decode_message(*b), m);
}

SensingRecord sample_record() {
    SensingRecord r;
    r.stream_id = filled(1);
    r.origin = 9;
    r.epoch = 3;
    r.stream_name = "t";
    r.sample_mark = 77;
    r.status = 1;
    r.kind = RecordKind{1, 0x0102};
    r.extent = Duration{2, 5};
    r.sequence = 11;
    r.declared_period = Duration::from_millis(50);
    r.signer = filled(0xAB);
    r.signature = [] {
        Sig64 s{};
        s.fill(0x5A);
        return s;
    }();
    return r;
}

TEST(SensingWire, RecordGoldenBytesAndRoundTrip) {
    const SensingRecord r = sample_record();
    auto b = encode_record(r);
    ASSERT_TRUE(b);
    std::vector<uint8_t> want = {32};
    want.insert(want.end(), 32, 1);
    const std::vector<uint8_t> mid = {9, 3, 1, 't', 77, 1, 1, 0x82, 0x02, 1, 2, 5, 11, 0, 0x80, 0xE1, 0xEB, 0x17, 32};
    want.insert(want.end(), mid.begin(), mid.end());
    want.insert(want.end(), 32, 0xAB);
    want.push_back(64);
    want.insert(want.end(), 64, 0x5A);
    EXPECT_EQ(*b, want);
    EXPECT_EQ(decode_record(*b), r);

    // A signature over the attestation digest verifies with the producer's Ed25519 key (libsodium).
    ASSERT_GE(sodium_init(), 0);
    uint8_t pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    SensingRecord signed_r = r;
    const Id32 d = attestation_digest(signed_r);
    crypto_sign_detached(signed_r.signature.data(), nullptr, d.data(), d.size(), sk);
    auto back = decode_record(*encode_record(signed_r));
    ASSERT_TRUE(back);
    const Id32 d2 = attestation_digest(*back);
    EXPECT_EQ(crypto_sign_verify_detached(back->signature.data(), d2.data(), d2.size(), pk), 0);
    back->sample_mark += 1;
    const Id32 d3 = attestation_digest(*back);
    EXPECT_NE(crypto_sign_verify_detached(back->signature.data(), d3.data(), d3.size(), pk), 0);
}

TEST(SensingWire, InterestArmsRoundTrip) {
    SensingInterest i = sample_interest();
    i.scope = SensingScope{};
    i.scope.tag = SensingScope::Tag::Pairs;
    i.scope.pairs = {{"b", "1"}, {"a", "2"}};
    for (auto tag : {SensingMessage::Tag::Interest, SensingMessage::Tag::RoutedInterest,
                     SensingMessage::Tag::OrgInterest, SensingMessage::Tag::OrgRoutedInterest}) {
        SensingMessage m = interest_message(i);
        m.tag = tag;
        if (m.is_routed()) {
            m.interest.subscriber = 0;
            m.interest.target = 123456;
        }
        if (m.is_org()) m.interest.owner_cert.fill(0x33);
        auto b = encode_message(m);
        ASSERT_TRUE(b);
        EXPECT_EQ(decode_message(*b), m);
        // The wire keeps the given order of scope entries.
        EXPECT_EQ(decode_message(*b)->interest.scope.pairs[0].first, "b");
    }
    // The Interest arm's leading bytes: tag 0, then the name as text.
    auto b = encode_message(interest_message(sample_interest()));
    EXPECT_EQ((*b)[0], 0);
    EXPECT_EQ((*b)[1], 8);
    EXPECT_EQ(std::string(b->begin() + 2, b->begin() + 10), "air.temp");
}

TEST(SensingWire, MalformedInputIsRefused) {
    const std::vector<uint8_t> good = *encode_record(sample_record());
    auto with = [&](size_t at, std::vector<uint8_t> replace, size_t erase = 0) {
        std::vector<uint8_t> b = good;
        b.erase(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + erase));
        b.insert(b.begin() + static_cast<long>(at), replace.begin(), replace.end());
        return b;
    };
    using K = SensingWireError::Kind;
    const size_t status_at = 1 + 32 + 1 + 1 + 2 + 1;
    const size_t sig_at = good.size() - 65;
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        K kind;
    };
    std::vector<uint8_t> stream31 = with(0, {31}, 2);  // length 31, one id byte dropped
    std::vector<uint8_t> stream33 = with(0, {33, 1}, 1);
    std::vector<uint8_t> sig63 = with(sig_at, {63}, 2);
    std::vector<uint8_t> trailing = good;
    trailing.push_back(0);
    const std::vector<Case> cases = {
        {"stream id of 31 bytes", stream31, K::BadLength},
        {"stream id of 33 bytes", stream33, K::BadLength},
        {"signature of 63 bytes", sig63, K::BadLength},
        {"one trailing byte", trailing, K::TrailingBytes},
        {"status 3", with(status_at, {3}, 1), K::Malformed},
        {"record kind 6", with(status_at + 1, {6}, 3), K::Malformed},
        {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 1), K::Malformed},
        {"4097 bytes", std::vector<uint8_t>(4097, 0), K::TooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = decode_record(c.bytes);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind);
    }
    EXPECT_TRUE(decode_record(good));

    // Messages: tag 5, owner tag 1, option byte 2.
    SensingMessage w;
    w.tag = SensingMessage::Tag::Withdraw;
    std::vector<uint8_t> wb = *encode_message(w);
    wb[34] = 2;
    EXPECT_EQ(decode_message(wb).error().kind, K::Malformed);
    EXPECT_EQ(decode_message(std::vector<uint8_t>{5}).error().kind, K::Malformed);
}

TEST(SensingWire, DurationCarry) {
    // Withdraw is fixed; the declared period of a record carries the duration under test.
    SensingRecord r = sample_record();
    r.declared_period = Duration{1, 0};
    std::vector<uint8_t> b = *encode_record(r);
    // Declared period sits after the sequence: secs varint 1, nanos varint 0. Replace nanos by 1.5e9.
    const size_t at = b.size() - 65 - 33 - 1;  // the nanos byte
    ASSERT_EQ(b[at], 0);
    ASSERT_EQ(b[at - 1], 1);
    const std::vector<uint8_t> n15 = {0x80, 0xDE, 0xA0, 0xCB, 0x05};  // 1,500,000,000
    b.erase(b.begin() + static_cast<long>(at));
    b.insert(b.begin() + static_cast<long>(at), n15.begin(), n15.end());
    auto d = decode_record(b);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->declared_period, (Duration{2, 500'000'000}));

    // Largest seconds with a full second of nanoseconds: the carry overflows.
    std::vector<uint8_t> o = b;
    o.erase(o.begin() + static_cast<long>(at - 1));  // drop the secs byte
    const std::vector<uint8_t> max_secs = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
    o.insert(o.begin() + static_cast<long>(at - 1), max_secs.begin(), max_secs.end());
    const size_t nat = at - 1 + max_secs.size();
    const std::vector<uint8_t> n10 = {0x80, 0x94, 0xEB, 0xDC, 0x03};  // 1,000,000,000
    o.erase(o.begin() + static_cast<long>(nat), o.begin() + static_cast<long>(nat + n15.size()));
    o.insert(o.begin() + static_cast<long>(nat), n10.begin(), n10.end());
    EXPECT_EQ(decode_record(o).error().kind, SensingWireError::Kind::DurationOverflow);
}

TEST(SensingWire, EncoderLimitIs4096) {
    SensingInterest i = sample_interest();
    SensingMessage m = interest_message(i);
    m.interest.name.clear();
    const size_t base = encode_message(m)->size();
    // Name lengths of 128 or more take a two-byte length.
    m.interest.name.assign(4096 - base - 1, 'x');
    ASSERT_GE(m.interest.name.size(), 128u);
    auto at = encode_message(m);
    ASSERT_TRUE(at);
    EXPECT_EQ(at->size(), 4096u);
    EXPECT_TRUE(decode_message(*at));
    m.interest.name.push_back('x');
    EXPECT_EQ(encode_message(m).error(), (SensingWireError{SensingWireError::Kind::TooLarge, 4097}));

    SensingRecord r = sample_record();
    r.stream_name.clear();
    const size_t rbase = encode_record(r)->size();
    r.stream_name.assign(4096 - rbase - 1, 'y');
    EXPECT_EQ(encode_record(r)->size(), 4096u);
    r.stream_name.push_back('y');
    EXPECT_EQ(encode_record(r).error().kind, SensingWireError::Kind::TooLarge);
}

TEST(SensingForwardGate, GapPerKeyAndBounds) {
    SensingForwardGate gate;
    const Id32 a = filled(1), b = filled(2);
    const uint64_t ms = 1'000'000;
    EXPECT_TRUE(gate.allow(5, a, 50 * ms, 1000 * ms));
    EXPECT_FALSE(gate.allow(5, a, 50 * ms, 1049 * ms));
    EXPECT_TRUE(gate.allow(5, b, 50 * ms, 1049 * ms));  // other stream id
    EXPECT_TRUE(gate.allow(6, a, 50 * ms, 1049 * ms));  // other node
    EXPECT_TRUE(gate.allow(5, a, 50 * ms, 1050 * ms));
    EXPECT_FALSE(gate.allow(5, a, 50 * ms, 1099 * ms));
    EXPECT_EQ(forward_gap_ns(Duration::from_secs(10)), 100 * ms);
    EXPECT_EQ(forward_gap_ns(Duration::from_millis(60)), 30 * ms);

    // Above 4096 entries, entries at least 100 ms old go.
    SensingForwardGate flood;
    for (uint64_t n = 0; n < 4096; ++n) flood.allow(n, a, 0, 0);
    EXPECT_EQ(flood.size(), 4096u);
    flood.allow(999'999, a, 0, 100 * ms);
    EXPECT_EQ(flood.size(), 1u);
    // A flood inside one 100 ms window is cut at 8192 down to the 4096 newest.
    for (uint64_t n = 0; n < 9000; ++n) flood.allow(n, b, 0, 200 * ms + n);
    EXPECT_LE(flood.size(), 8192u);
    EXPECT_GE(flood.size(), 4096u);
    // The newest key is still known: a second forward inside the gap is refused.
    EXPECT_FALSE(flood.allow(8999, b, 50 * ms, 200 * ms + 9000));
}
}  // namespace
}  // namespace qel::zere::sensing
