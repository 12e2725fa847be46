// Signed fold records through the registry: routing by kind, every refusal with its status code, the
// canonical re-encoding rule, and what kind-1 records do to the capability index.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#include "runtime/node_clock.hpp"
#include "zere/folds/folds.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/support/seeds.hpp"

namespace qel::zere::folds {
namespace {

using Kind = FoldRecordError::Kind;

using node::test::seeded_keypair;

FoldEnvelope envelope_of(const EntityKeypair& author, uint16_t kind, uint64_t seq) {
    FoldEnvelope e;
    e.kind = kind;
    e.node_id = author.node_id();
    e.seq = seq;
    e.timestamp_us = 1'767'225'600'000'000ULL;
    return e;
}

CapabilityRecord capability(uint64_t key = 0) {
    CapabilityRecord c;
    c.key = key;
    c.tags = {"software.model.0.id=llama", "gpu"};
    c.hardware = HardwareSummary{"nvidia", 2, 64, 48};
    c.capability_class = 1;
    c.region = "eu-west";
    c.reflex_addr = RecordSocketAddr{false, {127, 0, 0, 1}, 9000};
    c.allowed_nodes = {7, 300};
    c.allowed_subnets = {std::array<uint8_t, 16>{1}};
    c.allowed_groups = {std::array<uint8_t, 32>{2}};
    c.metadata = {{"a", "1"}, {"b", "2"}};
    return c;
}

std::vector<uint8_t> with_signature(std::vector<uint8_t> signed_part, std::span<const uint8_t> sig) {
    RecordWriter w;
    w.put_bytes(sig);
    signed_part.insert(signed_part.end(), w.data().begin(), w.data().end());
    return signed_part;
}

// The signed part of a capability record whose seq is written in `seq_bytes` (possibly non-canonical).
std::vector<uint8_t> signed_part_with_seq(const FoldEnvelope& e, const CapabilityRecord& c,
                                          std::vector<uint8_t> seq_bytes) {
    RecordWriter w;
    w.put_u16(e.kind);
    w.put_u64(e.reserved);
    w.put_u64(e.node_id);
    w.put_fixed(seq_bytes);
    w.put_u64(e.timestamp_us);
    w.put_option_none();
    w.put_u8(e.flags);
    c.encode(w);
    return w.take();
}

class FoldRecordsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        rt::RuntimeOptions o;
        o.worker_threads = 1;
        o.thread_name = "qel-records-test";
        runtime_ = std::move(*rt::Runtime::create(std::move(o)));
    }
    static void TearDownTestSuite() { runtime_.reset(); }
    void SetUp() override { folds_ = build_folds(runtime_->handle(), clock_); }

    static inline std::shared_ptr<rt::Runtime> runtime_;

    FoldRecordResult dispatch(const EntityKeypair& sender, std::span<const uint8_t> bytes) {
        return folds_->records->dispatch(sender.entity_id(), bytes);
    }

    std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
    std::shared_ptr<FoldsComponent> folds_;
    EntityKeypair alice_ = seeded_keypair(1);
    EntityKeypair bob_ = seeded_keypair(2);
};

TEST_F(FoldRecordsTest, AFreshRegistryListsKinds134AtZero) {
    auto stats = folds_->records->stats();
    ASSERT_EQ(stats.size(), 3u);
    std::sort(stats.begin(), stats.end(), [](const auto& a, const auto& b) { return a.kind < b.kind; });
    const std::array<std::pair<uint16_t, const char*>, 3> want{
        {{1, "fold:cap:"}, {3, "fold:res:"}, {4, "fold:island:"}}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(stats[i].kind, want[i].first);
        EXPECT_EQ(stats[i].name, want[i].second);
        EXPECT_EQ(stats[i].live + stats[i].inserted + stats[i].updated + stats[i].ignored + stats[i].processed +
                      stats[i].expired + stats[i].purged + stats[i].further[0] + stats[i].further[1] +
                      stats[i].further[2],
                  0u);
        EXPECT_FALSE(stats[i].sink_installed);
    }
    {
        std::unique_lock lock(folds_->topology_fold->sink().mu);
        folds_->topology_fold->sink().sink = [](const FoldEvent&) {};
    }
    EXPECT_TRUE(folds_->records->handler(4)->stats().sink_installed);
    EXPECT_FALSE(folds_->records->handler(3)->stats().sink_installed);
}

TEST_F(FoldRecordsTest, ASignedCapabilityRecordIsInsertedThenIgnoredThenUpdatedByANewerSeq) {
    const auto rec = sign_fold_record(envelope_of(alice_, 1, 1), capability(), alice_);
    auto first = dispatch(alice_, rec);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    EXPECT_EQ(*first, FoldApplyOutcome::Inserted);
    EXPECT_EQ(fold_record_status(first), 255);
    EXPECT_EQ(dispatch(alice_, rec).value(), FoldApplyOutcome::Ignored);
    EXPECT_EQ(dispatch(alice_, sign_fold_record(envelope_of(alice_, 1, 2), capability(), alice_)).value(),
              FoldApplyOutcome::Updated);

    auto cap = folds_->records->handler(1)->stats();
    EXPECT_EQ(cap.live, 1u);
    EXPECT_EQ(cap.inserted, 1u);
    EXPECT_EQ(cap.updated, 1u);
    EXPECT_EQ(cap.ignored, 1u);
    EXPECT_EQ(cap.processed, 3u);

    // The stored entry: the decoded payload, stamped with the node clock, living 60 s without ttl_secs.
    auto entries = CapabilityIndex::entries_of(*folds_->capability_index, alice_.node_id());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].content, capability());
    EXPECT_EQ(entries[0].generation, 2u);
    EXPECT_EQ(entries[0].inserted_at_ns, clock_->monotonic_ns());
    EXPECT_EQ(entries[0].expires_at_ns, clock_->monotonic_ns() + 60'000'000'000ULL);
}

TEST_F(FoldRecordsTest, SeqZeroIsApplyRejectedAndCountedIgnored) {
    auto r = dispatch(alice_, sign_fold_record(envelope_of(alice_, 1, 0), capability(), alice_));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::ApplyRejected);
    EXPECT_EQ(r.error().fold, (FoldError{FoldError::Kind::InvalidGeneration, alice_.node_id()}));
    EXPECT_EQ(r.error().to_string(),
              "apply rejected: invalid generation 0 from publisher " + std::to_string(alice_.node_id()));
    EXPECT_EQ(fold_record_status(r), 7);
    auto cap = folds_->records->handler(1)->stats();
    EXPECT_EQ(cap.ignored, 1u);
    EXPECT_EQ(cap.live + cap.inserted, 0u);
    EXPECT_EQ(folds_->capability_index->watch().value(), 0u);
}

TEST_F(FoldRecordsTest, EachRefusalHasItsKindDataAndStatus) {
    const auto good = sign_fold_record(envelope_of(alice_, 1, 1), capability(), alice_);
    const auto sig = std::span<const uint8_t>(good).last(64);
    const auto signed_part = encode_signed_part(envelope_of(alice_, 1, 1), capability());

    std::vector<uint8_t> short_sig = with_signature(signed_part, sig.first(63));
    std::vector<uint8_t> zero_sig = with_signature(signed_part, std::array<uint8_t, 64>{});
    std::vector<uint8_t> tampered = good;
    tampered[tampered.size() - 70] ^= 1;  // inside the metadata, before the signature
    std::vector<uint8_t> cut =
        std::vector<uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(signed_part.size() - 3));
    std::vector<uint8_t> bad_option = good;
    // The ttl option tag follows kind, reserved, node_id, seq and timestamp.
    {
        RecordWriter w;
        envelope_of(alice_, 1, 1).encode(w);
        bad_option[w.size() - 2] = 2;
    }
    std::vector<uint8_t> kind2 = good;
    kind2[0] = 2;
    const auto other_node = sign_fold_record(envelope_of(alice_, 1, 1), capability(), bob_);  // bob signs alice's id
    const EntityKeypair small_order = EntityKeypair::public_only(EntityId{});                 // y = 0: order 4

    struct Case {
        const char* name;
        const EntityKeypair* sender;
        std::vector<uint8_t> bytes;
        Kind kind;
        uint8_t status;
        uint64_t a, b;
    };
    const std::vector<Case> cases = {
        {"empty", &alice_, {}, Kind::Truncated, 0, 0, 0},
        {"prefix ends after a continuation byte", &alice_, {0x81}, Kind::Truncated, 0, 0, 0},
        {"prefix ends after two continuation bytes", &alice_, {0x81, 0x80}, Kind::Truncated, 0, 0, 0},
        {"third prefix byte above 3", &alice_, {0x81, 0x80, 0x04, 0x00}, Kind::Truncated, 0, 0, 0},
        {"kind 2", &alice_, kind2, Kind::UnknownKind, 6, 2, 0},
        {"three-byte kind 49153", &alice_, {0x81, 0x80, 0x03}, Kind::UnknownKind, 6, 49153, 0},
        {"cut before the signature", &alice_, cut, Kind::DecodeFailed, 0, 0, 0},
        {"option tag 2", &alice_, bad_option, Kind::DecodeFailed, 0, 0, 0},
        {"63-byte signature", &alice_, short_sig, Kind::BadSignatureLength, 1, 63, 0},
        {"all-zero signature", &alice_, zero_sig, Kind::Unsigned, 2, alice_.node_id(), 1},
        {"tampered payload", &alice_, tampered, Kind::BadSignature, 3, 0, 0},
        {"delivered by another peer", &bob_, good, Kind::BadSignature, 3, 0, 0},
        {"sender key of small order", &small_order, good, Kind::BadSenderKey, 4, 0, 0},
        {"signed by bob naming alice", &bob_, other_node, Kind::NodeIdMismatch, 5, alice_.node_id(), bob_.node_id()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = folds_->records->dispatch(c.sender->entity_id(), c.bytes);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind) << r.error().to_string();
        EXPECT_EQ(fold_record_status(r), c.status);
        EXPECT_EQ(r.error().a, c.a);
        EXPECT_EQ(r.error().b, c.b);
    }
    auto cut_r = dispatch(alice_, cut);
    EXPECT_EQ(cut_r.error().decode.kind, RecordError::Kind::EndOfInput);
    EXPECT_EQ(dispatch(alice_, bad_option).error().decode.kind, RecordError::Kind::BadOptionByte);
    EXPECT_EQ(dispatch(bob_, other_node).error().to_string(), "envelope node_id " + std::to_string(alice_.node_id()) +
                                                                  " does not match publisher node_id " +
                                                                  std::to_string(bob_.node_id()));

    // Every strict prefix of a good record fails to decode (status 0), signature included.
    for (size_t n = 0; n < good.size(); ++n) {
        auto r = dispatch(alice_, std::span<const uint8_t>(good).first(n));
        ASSERT_FALSE(r.has_value()) << n;
        EXPECT_EQ(fold_record_status(r), 0) << n;
        EXPECT_EQ(r.error().kind, n == 0 ? Kind::Truncated : Kind::DecodeFailed) << n;
    }

    // None of the refusals reached the fold.
    auto cap = folds_->records->handler(1)->stats();
    EXPECT_EQ(cap.processed, 0u);
}

TEST_F(FoldRecordsTest, AKindOtherThanTheHandlersIsRefusedOnlyAfterTheAuthorChecks) {
    // A correctly signed record whose envelope says kind 3, handed to the kind-1 handler.
    const auto rec = sign_fold_record(envelope_of(alice_, 3, 1), capability(), alice_);
    auto handler = folds_->records->handler(1);
    auto r = handler->handle(rec, alice_.entity_id());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::KindMismatch);
    EXPECT_EQ(fold_record_status(r), 6);
    EXPECT_EQ(r.error().a, 3u);
    EXPECT_EQ(r.error().b, 1u);
    // From the wrong sender the signature check decides first.
    EXPECT_EQ(handler->handle(rec, bob_.entity_id()).error().kind, Kind::BadSignature);
}

TEST_F(FoldRecordsTest, VerificationIsOverTheCanonicalReEncoding) {
    const auto env = envelope_of(alice_, 1, 1);
    const auto cap = capability();
    const auto canonical = encode_signed_part(env, cap);
    const auto long_form = signed_part_with_seq(env, cap, {0x81, 0x00});  // seq 1 in two bytes
    ASSERT_NE(canonical, long_form);
    ASSERT_EQ(signed_part_with_seq(env, cap, {0x01}), canonical);

    // Signed over the two-byte form: it decodes, but the signature covers bytes no receiver rebuilds.
    auto signed_long = with_signature(long_form, alice_.sign(long_form));
    auto r = dispatch(alice_, signed_long);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::BadSignature);

    // Signed canonically and sent in the two-byte form: accepted.
    auto sent_long = with_signature(long_form, alice_.sign(canonical));
    auto ok = dispatch(alice_, sent_long);
    ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
    EXPECT_EQ(*ok, FoldApplyOutcome::Inserted);

    // Bytes after the signature are not examined.
    auto trailing = sign_fold_record(envelope_of(alice_, 1, 2), cap, alice_);
    trailing.insert(trailing.end(), {0xff, 0x00, 0x17});
    EXPECT_EQ(dispatch(alice_, trailing).value(), FoldApplyOutcome::Updated);
}

TEST_F(FoldRecordsTest, MetadataKeysOutOfOrderDecodeButDoNotVerify) {
    const auto env = envelope_of(alice_, 1, 1);
    CapabilityRecord cap = capability();
    cap.metadata = {{"a", "1"}, {"b", "2"}};
    // The same record with the map written b, a: the signature covers that order.
    auto bytes = encode_signed_part(env, cap);
    const std::vector<uint8_t> ab = {0x02, 0x01, 'a', 0x01, '1', 0x01, 'b', 0x01, '2'};
    const std::vector<uint8_t> ba = {0x02, 0x01, 'b', 0x01, '2', 0x01, 'a', 0x01, '1'};
    ASSERT_TRUE(std::equal(ab.begin(), ab.end(), bytes.end() - static_cast<std::ptrdiff_t>(ab.size())));
    std::copy(ba.begin(), ba.end(), bytes.end() - static_cast<std::ptrdiff_t>(ba.size()));
    auto r = dispatch(alice_, with_signature(bytes, alice_.sign(bytes)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::BadSignature);
}

TEST_F(FoldRecordsTest, IslandKindsApplyThroughTheirHandlers) {
    IslandTopology topo{7, {1, 300}, alice_.node_id(), {"gpu"}, 0.5f, 1500};
    const auto topo_rec = sign_fold_record(envelope_of(alice_, 4, 1), topo, alice_);
    IslandReservation res{9, {ReservationState::Kind::Reserved, alice_.node_id(), 1'700'000'000'000'000ULL}};
    const auto res_rec = sign_fold_record(envelope_of(alice_, 3, 1), res, alice_);

    EXPECT_EQ(dispatch(alice_, topo_rec).value(), FoldApplyOutcome::Inserted);
    EXPECT_EQ(dispatch(alice_, res_rec).value(), FoldApplyOutcome::Inserted);
    // The author checks still come first, and a repeated generation is refused by the table.
    EXPECT_EQ(dispatch(bob_, topo_rec).error().kind, Kind::BadSignature);
    EXPECT_EQ(dispatch(alice_, topo_rec).value(), FoldApplyOutcome::Ignored);
    EXPECT_EQ(folds_->topology_fold->size(), 1u);
    EXPECT_EQ(folds_->reservation_fold->size(), 1u);
}

TEST(FoldRecordEncoding, IslandRecordsHaveTheirPublishedBytes) {
    // A Released reservation of island 5 by node 258, generation 1, timestamp 1000.
    FoldEnvelope e;
    e.kind = 3;
    e.node_id = 258;
    e.seq = 1;
    e.timestamp_us = 1000;
    IslandReservation released{5, {}};
    EXPECT_EQ(encode_signed_part(e, released),
              (std::vector<uint8_t>{0x03, 0x00, 0x82, 0x02, 0x01, 0xe8, 0x07, 0x00, 0x00, 0x05, 0x00}));

    RecordWriter w;
    IslandTopology{7, {1, 300}, 258, {"gpu"}, 0.5f, 1500}.encode(w);
    EXPECT_EQ(w.data(), (std::vector<uint8_t>{0x07, 0x02, 0x01, 0xac, 0x02, 0x82, 0x02, 0x01, 0x03, 0x67, 0x70, 0x75,
                                              0x00, 0x00, 0x00, 0x3f, 0xdc, 0x0b}));

    // Round trips, including a ttl and the Pinned variant.
    e.ttl_secs = 300;
    FoldRecord<IslandReservation> held{e, {9, {ReservationState::Kind::Pinned, 4, 5}}, std::vector<uint8_t>(64, 7)};
    auto back = decode_fold_record<IslandReservation>(encode_fold_record(held));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->envelope, e);
    EXPECT_EQ(back->payload, held.payload);
    EXPECT_EQ(back->signature, held.signature);

    FoldRecord<CapabilityRecord> cap{e, capability(3), std::vector<uint8_t>(64, 1)};
    cap.payload.reflex_addr = RecordSocketAddr{true, {0xfe, 0x80, 1}, 443};
    auto cap_back = decode_fold_record<CapabilityRecord>(encode_fold_record(cap));
    ASSERT_TRUE(cap_back.has_value());
    EXPECT_EQ(cap_back->payload, cap.payload);

    // A class index of 4 is an unknown enumeration variant.
    RecordWriter bad;
    CapabilityRecord c;
    c.capability_class = 4;
    c.encode(bad);
    RecordReader r(bad.data());
    EXPECT_EQ(CapabilityRecord::decode(r).error().kind, RecordError::Kind::InvalidValue);
}

}  // namespace
}  // namespace qel::zere::folds
