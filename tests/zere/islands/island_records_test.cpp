// Island records on the wire: their published bytes, and every refusal of the kind-3 and kind-4
// handlers with its text, in the order the checks run.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/node_clock.hpp"
#include "zere/folds/registry.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/support/seeds.hpp"

namespace qel::zere::folds {
namespace {

using Kind = FoldRecordError::Kind;

using node::test::seeded_keypair;

std::vector<uint8_t> append_signature(std::vector<uint8_t> signed_part, std::span<const uint8_t> sig) {
    RecordWriter w;
    w.put_bytes(sig);
    signed_part.insert(signed_part.end(), w.data().begin(), w.data().end());
    return signed_part;
}

TEST(IslandRecordBytes, ReservationTopologyOptionAndVarintForms) {
    const auto author = seeded_keypair(9);
    FoldEnvelope e;
    e.kind = 3;
    e.node_id = 258;
    e.seq = 1;
    e.timestamp_us = 1000;
    const IslandReservation released{5, {}};
    const std::vector<uint8_t> signed_part = {0x03, 0x00, 0x82, 0x02, 0x01, 0xe8, 0x07, 0x00, 0x00, 0x05, 0x00};
    EXPECT_EQ(encode_unsigned(e, released).value(), signed_part);
    const auto wire = sign_fold_record(e, released, author);
    ASSERT_EQ(wire.size(), 11u + 1 + 64);
    EXPECT_TRUE(std::equal(signed_part.begin(), signed_part.end(), wire.begin()));
    EXPECT_EQ(wire[11], 0x40);
    EXPECT_TRUE(verify_ed25519(author.entity_id(), signed_part, std::span(wire).subspan(12)));

    RecordWriter t;
    IslandTopology{7, {1, 300}, 258, {"gpu"}, 0.5f, 1500}.encode(t);
    EXPECT_EQ(t.data(), (std::vector<uint8_t>{0x07, 0x02, 0x01, 0xac, 0x02, 0x82, 0x02, 0x01, 0x03, 0x67, 0x70, 0x75,
                                              0x00, 0x00, 0x00, 0x3f, 0xdc, 0x0b}));

    auto ttl_bytes = [](std::optional<uint32_t> ttl) {
        RecordWriter w;
        w.put_option(ttl, [](RecordWriter& o, uint32_t v) { o.put_u32(v); });
        return w.take();
    };
    EXPECT_EQ(ttl_bytes(300), (std::vector<uint8_t>{0x01, 0xac, 0x02}));
    EXPECT_EQ(ttl_bytes(std::nullopt), (std::vector<uint8_t>{0x00}));
    const std::vector<uint8_t> tag2 = {0x02, 0xac, 0x02};
    RecordReader r(tag2);
    EXPECT_EQ(r.get_option([](RecordReader& x) { return x.get_u32(); }).error().kind, RecordError::Kind::BadOptionByte);

    RecordWriter u;
    IslandReservation{1, {ReservationState::Kind::Reserved, 2, 1'700'000'000'000'000ULL}}.encode(u);
    EXPECT_EQ(u.data(), (std::vector<uint8_t>{0x01, 0x01, 0x02, 0x80, 0x80, 0xf9, 0xc0, 0xc1, 0xc4, 0x82, 0x03}));

    // A body that no receiver could decode is refused before signing.
    EXPECT_EQ(encode_unsigned(e, IslandTopology{7, {}, 258, {"\xff"}, 0.5f, 0}).error().kind,
              RecordError::Kind::BadUtf8);
}

class IslandHandlers : public ::testing::Test {
protected:
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<ReservationFold> reservations = make_island_fold<ReservationState64>(nullptr, clock, nullptr);
    std::shared_ptr<TopologyFold> topology = make_island_fold<TopologyState64>(nullptr, clock, nullptr);
    ReservationRecordHandler res_handler{reservations, "fold:res:"};
    TopologyRecordHandler topo_handler{topology, "fold:island:"};
    EntityKeypair alice = seeded_keypair(1);
    EntityKeypair bob = seeded_keypair(2);

    FoldEnvelope env(uint16_t kind, uint64_t seq = 1, uint64_t node = 0) const {
        FoldEnvelope e;
        e.kind = kind;
        e.node_id = node ? node : alice.node_id();
        e.seq = seq;
        e.timestamp_us = 1'767'225'600'000'000ULL;
        return e;
    }
    IslandTopology body4() const { return {7, {1, 300}, alice.node_id(), {"gpu"}, 0.5f, 1500}; }
    IslandReservation body3() const { return {7, {ReservationState::Kind::Reserved, alice.node_id(), 1}}; }
    const FoldRecordHandler& handler(uint16_t kind) const {
        return kind == 3 ? static_cast<const FoldRecordHandler&>(res_handler) : topo_handler;
    }
    std::vector<uint8_t> good(uint16_t kind, uint64_t seq = 1) const {
        return kind == 3 ? sign_fold_record(env(3, seq), body3(), alice)
                         : sign_fold_record(env(4, seq), body4(), alice);
    }
    std::vector<uint8_t> signed_part(uint16_t kind, const FoldEnvelope& e) const {
        return kind == 3 ? encode_signed_part(e, body3()) : encode_signed_part(e, body4());
    }
};

TEST_F(IslandHandlers, EveryRefusalWithItsTextThroughBothHandlers) {
    // S + L: the same signature with a non-canonical scalar.
    const std::array<uint8_t, 32> L = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                       0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                       0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    EntityId invalid_key;
    invalid_key.fill(0xff);
    EntityId small_order{};
    small_order[0] = 1;  // the neutral element

    for (uint16_t kind : {uint16_t{3}, uint16_t{4}}) {
        SCOPED_TRACE(kind);
        const auto g = good(kind);
        const size_t sig_at = g.size() - 64;
        std::vector<uint8_t> non_canonical = g;
        unsigned carry = 0;
        for (size_t i = 0; i < 32; ++i) {
            const unsigned s = non_canonical[sig_at + 32 + i] + L[i] + carry;
            non_canonical[sig_at + 32 + i] = static_cast<uint8_t>(s);
            carry = s >> 8;
        }
        std::vector<uint8_t> bad_varint = {static_cast<uint8_t>(kind), 0x00};
        bad_varint.insert(bad_varint.end(), 11, 0xff);
        auto sign_raw = [&](std::vector<uint8_t> part) { return append_signature(part, alice.sign(part)); };
        // The signed part with the generation written in two bytes.
        auto padded = signed_part(kind, env(kind));
        RecordWriter head;
        head.put_u16(kind);
        head.put_u64(0);
        head.put_u64(alice.node_id());
        const size_t at = head.data().size();
        ASSERT_EQ(padded[at], 0x01);
        padded[at] = 0x81;
        padded.insert(padded.begin() + static_cast<ptrdiff_t>(at) + 1, 0x00);

        struct Case {
            std::string name;
            std::vector<uint8_t> bytes;
            const EntityKeypair* sender;
            const EntityId* sender_id;
            Kind kind;
            std::string text;
        };
        std::vector<Case> cases = {
            {"truncated", std::vector<uint8_t>(g.begin(), g.end() - 5), &alice, nullptr, Kind::DecodeFailed,
             "wire decode failed: end of input"},
            {"bad varint", bad_varint, &alice, nullptr, Kind::DecodeFailed, "wire decode failed: bad varint"},
            {"63 bytes", append_signature(signed_part(kind, env(kind)), std::vector<uint8_t>(63, 1)), &alice, nullptr,
             Kind::BadSignatureLength, "signature length 63 != expected 64"},
            {"65 bytes", append_signature(signed_part(kind, env(kind)), std::vector<uint8_t>(65, 1)), &alice, nullptr,
             Kind::BadSignatureLength, "signature length 65 != expected 64"},
            {"zeros from an invalid key", append_signature(signed_part(kind, env(kind)), std::vector<uint8_t>(64, 0)),
             nullptr, &invalid_key, Kind::Unsigned, "placeholder (all-zero) signature reached the dispatch path"},
            {"invalid key", g, nullptr, &invalid_key, Kind::BadSenderKey,
             "publisher public key bytes are not a valid Ed25519 point"},
            {"small-order key", g, nullptr, &small_order, Kind::BadSenderKey,
             "publisher public key bytes are not a valid Ed25519 point"},
            {"forwarded by another peer", g, &bob, nullptr, Kind::BadSignature, "signature verification failed"},
            {"non-canonical S", non_canonical, &alice, nullptr, Kind::BadSignature, "signature verification failed"},
            {"signed over padded varints", sign_raw(padded), &alice, nullptr, Kind::BadSignature,
             "signature verification failed"},
            {"signed naming another node", sign_raw(signed_part(kind, env(kind, 1, bob.node_id()))), &alice, nullptr,
             Kind::NodeIdMismatch,
             "envelope node_id " + std::to_string(bob.node_id()) + " does not match publisher node_id " +
                 std::to_string(alice.node_id())},
            {"generation 0", good(kind, 0), &alice, nullptr, Kind::ApplyRejected,
             "apply rejected: invalid generation 0 from publisher " + std::to_string(alice.node_id())},
        };
        if (kind == 4) {
            IslandTopology bad = body4();
            bad.capabilities = {"\xc3"};
            cases.push_back({"capability not UTF-8", sign_raw(encode_signed_part(env(4), bad)), &alice, nullptr,
                             Kind::DecodeFailed, "wire decode failed: bad UTF-8"});
            cases.push_back({"a kind-3 envelope over a topology body", sign_fold_record(env(3), body4(), alice), &alice,
                             nullptr, Kind::KindMismatch, "envelope kind 0x0003 does not match expected 0x0004"});
        } else {
            RecordWriter w;
            env(3).encode(w);
            w.put_u64(7);
            w.put_variant(3);
            cases.push_back({"variant 3", sign_raw(w.take()), &alice, nullptr, Kind::DecodeFailed,
                             "wire decode failed: invalid value"});
            cases.push_back({"a kind-4 envelope over a reservation body", sign_fold_record(env(4), body3(), alice),
                             &alice, nullptr, Kind::KindMismatch,
                             "envelope kind 0x0004 does not match expected 0x0003"});
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const EntityId& sender = c.sender ? c.sender->entity_id() : *c.sender_id;
            auto r = handler(kind).handle(c.bytes, sender);
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, c.kind);
            EXPECT_EQ(r.error().to_string(), c.text);
        }
        // Nothing reached a table but the generation-0 record, counted rejected.
        const auto stats = handler(kind).stats();
        EXPECT_EQ(stats.live + stats.inserted + stats.updated, 0u);
        EXPECT_EQ(stats.ignored, 1u);

        // Padding added after signing verifies; appended bytes change nothing.
        auto sent_padded = append_signature(padded, alice.sign(signed_part(kind, env(kind))));
        EXPECT_EQ(handler(kind).handle(sent_padded, alice.entity_id()).value(), FoldApplyOutcome::Inserted);
        auto appended = good(kind, 2);
        appended.insert(appended.end(), {0x00, 0xff, 0x42});
        EXPECT_EQ(handler(kind).handle(appended, alice.entity_id()).value(), FoldApplyOutcome::Updated);
        EXPECT_EQ(handler(kind).handle(appended, alice.entity_id()).value(), FoldApplyOutcome::Ignored);
    }
    EXPECT_EQ(res_handler.stats().name, "fold:res:");
    EXPECT_EQ(topo_handler.stats().name, "fold:island:");
}

}  // namespace
}  // namespace qel::zere::folds
