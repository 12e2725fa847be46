// Snapshot and ledger codecs, origin hashes and the error vocabularies.
#include <gtest/gtest.h>

#include <cstring>

#include "base/le_bytes.hpp"
#include "compute/errors.hpp"
#include "compute/ledger.hpp"
#include "compute/snapshot.hpp"
#include "zere/identity/entity_keypair.hpp"

namespace qel::compute {
namespace {

EntityId counting_id() {
    EntityId id{};
    for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(i);
    return id;
}

StateSnapshot sample_snapshot(std::string_view state, std::string_view bindings) {
    auto kp = zere::EntityKeypair::from_seed(std::span<const uint8_t, 32>(counting_id()));
    StateSnapshot s;
    s.entity_id = kp.entity_id();
    s.through_seq = 77;
    s.head = CausalLink{kp.origin_hash(), 0xABCDEF, 77, 0x1122334455667788};
    s.created_at_ns = 1'700'000'000'000'000'000ull;
    s.state = Bytes::copy_from(state);
    s.bindings_bytes = Bytes::copy_from(bindings);
    return s;
}

zere::IdentityEnvelope sample_envelope() {
    zere::IdentityEnvelope env;
    for (size_t i = 0; i < 32; ++i) env.target_static[i] = static_cast<uint8_t>(i + 1);
    for (size_t i = 0; i < 32; ++i) env.ephemeral[i] = static_cast<uint8_t>(i + 40);
    for (size_t i = 0; i < 48; ++i) env.sealed_seed[i] = static_cast<uint8_t>(i + 80);
    for (size_t i = 0; i < 32; ++i) env.signer[i] = static_cast<uint8_t>(i + 130);
    for (size_t i = 0; i < 64; ++i) env.signature[i] = static_cast<uint8_t>(i + 170);
    return env;
}

std::vector<uint8_t> encode(const StateSnapshot& s) { return s.to_bytes().to_vector(); }

void expect_same(const StateSnapshot& a, const StateSnapshot& b) {
    EXPECT_EQ(a.entity_id, b.entity_id);
    EXPECT_EQ(a.through_seq, b.through_seq);
    EXPECT_EQ(a.head, b.head);
    EXPECT_EQ(a.created_at_ns, b.created_at_ns);
    EXPECT_EQ(a.state, b.state);
    EXPECT_EQ(a.bindings_bytes, b.bindings_bytes);
    ASSERT_EQ(a.identity_envelope.has_value(), b.identity_envelope.has_value());
    if (a.identity_envelope) {
        EXPECT_EQ(a.identity_envelope->to_bytes(), b.identity_envelope->to_bytes());
    }
}

TEST(OriginHash, MatchesKeyedBlake2sVectors) {
    // hashlib.blake2s(id, key=b"kbc-dspvqm-t7").digest()[:8] read little-endian
    EXPECT_EQ(origin_hash_of(EntityId{}), 0x512e4757aa1ccc06ull);
    EXPECT_EQ(origin_hash_of(counting_id()), 0xd990a596b1f5a67bull);
    EntityId ff;
    ff.fill(0xFF);
    EXPECT_EQ(origin_hash_of(ff), 0x9cb762677c0760d7ull);
    // and the keypair's own derivation agrees
    auto kp = zere::EntityKeypair::from_seed(std::span<const uint8_t, 32>(counting_id()));
    EXPECT_EQ(kp.origin_hash(), origin_hash_of(kp.entity_id()));
    EXPECT_EQ(entity_id_text(counting_id()), "EntityId(0001020304050607...)");
}

TEST(SnapshotCodec, SizesAndRoundTrip) {
    auto empty = sample_snapshot("", "");
    auto bytes = encode(empty);
    EXPECT_EQ(bytes.size(), 94u);
    EXPECT_EQ(std::memcmp(bytes.data(), "CDS1", 4), 0);
    EXPECT_EQ(bytes[4], 2);
    EXPECT_EQ(bytes[93], 0);
    auto back = StateSnapshot::from_bytes(std::span<const uint8_t>(bytes));
    ASSERT_TRUE(back);
    expect_same(empty, *back);

    empty.identity_envelope = sample_envelope();
    bytes = encode(empty);
    EXPECT_EQ(bytes.size(), 303u);
    EXPECT_EQ(bytes[93], 1);
    EXPECT_EQ(bytes[94], 1);
    back = StateSnapshot::from_bytes(std::span<const uint8_t>(bytes));
    ASSERT_TRUE(back);
    expect_same(empty, *back);

    auto full = sample_snapshot("some state bytes", std::string_view("\x01\x00\x00\x00", 4));
    full.identity_envelope = sample_envelope();
    bytes = encode(full);
    EXPECT_EQ(bytes.size(), 303u + 16 + 4);
    EXPECT_EQ(le::get<uint32_t>(bytes, 85), 16u);
    back = StateSnapshot::from_bytes(std::span<const uint8_t>(bytes));
    ASSERT_TRUE(back);
    expect_same(full, *back);
    // the sharing decoder gives the same values and does not copy the state
    auto shared = Bytes(std::vector<uint8_t>(bytes));
    auto sliced = StateSnapshot::from_bytes(shared);
    ASSERT_TRUE(sliced);
    expect_same(full, *sliced);
    EXPECT_TRUE(sliced->state.shares_storage_with(shared));
    // a decoded snapshot carries no in-memory extras
    EXPECT_TRUE(back->horizon.empty());
    EXPECT_EQ(back->horizon_advances, 0u);
    EXPECT_FALSE(back->head_payload);
}

TEST(SnapshotCodec, RefusesEveryMalformedInput) {
    auto plain = encode(sample_snapshot("state", "bind"));  // 94 + 5 + 4 = 103 bytes
    auto with_env = [] {
        auto s = sample_snapshot("state", "bind");
        s.identity_envelope = sample_envelope();
        return encode(s);
    }();
    const size_t tag_at = 93 + 5 + 4;
    struct Case {
        const char* name;
        std::function<std::vector<uint8_t>()> make;
    };
    std::vector<Case> cases =
        {
            {"88 bytes of a valid header", [&] { return std::vector<uint8_t>(plain.begin(), plain.begin() + 88); }},
            {"one byte appended",
             [&] {
        auto b = plain;
        b.push_back(0);
        return b;
             }},
            {"one byte appended after the envelope",
             [&] {
        auto b = with_env;
        b.push_back(0);
        return b;
             }},
                      {"version 1",
                       [&] {
        auto b = plain;
        b[4] = 1;
        return b;
                       }},
        {"version 3",
         [&] {
        auto b = plain;
        b[4] = 3;
        return b;
         }},
        {"bad magic",
         [&] {
        auto b = plain;
        b[0] = 'X';
        return b;
         }},
        {"state length + 1",
         [&] {
        auto b = plain;
        b[85] += 1;
        return b;
         }},
        {"state length past the end",
         [&] {
        auto b = plain;
        b[88] = 0x10;
        return b;
         }},
        {"bindings length + 1",
         [&] {
        auto b = plain;
        b[89 + 5] += 1;
        return b;
         }},
        {"no envelope tag",
         [&] {
        auto b = plain;
        b.pop_back();
        return b;
         }},
        {"envelope tag 2",
         [&] {
        auto b = plain;
        b[tag_at] = 2;
        return b;
         }},
        {"tag 1 with 208 bytes",
         [&] {
        auto b = with_env;
        b.pop_back();
        return b;
         }},
        {"tag 1 with no envelope",
         [&] {
        auto b = plain;
        b[tag_at] = 1;
        return b;
         }},
        {"envelope version 0",
         [&] {
        auto b = with_env;
        b[tag_at + 1] = 0;
        return b;
         }},
        {"head.sequence changed",
         [&] {
        auto b = plain;
        b[61] ^= 1;
        return b;
         }},
        {"through_seq changed",
         [&] {
        auto b = plain;
        b[37] ^= 1;
        return b;
         }},
        {"entity id byte changed",
         [&] {
        auto b = plain;
        b[5] ^= 1;
        return b;
         }},
        {"head origin changed",
         [&] {
        auto b = plain;
        b[45] ^= 1;
        return b;
         }},
        {"empty", [] { return std::vector<uint8_t>{}; }},
        };
    ASSERT_TRUE(StateSnapshot::from_bytes(std::span<const uint8_t>(plain)));
    ASSERT_TRUE(StateSnapshot::from_bytes(std::span<const uint8_t>(with_env)));
    for (const auto& c : cases) {
        auto b = c.make();
        EXPECT_FALSE(StateSnapshot::from_bytes(std::span<const uint8_t>(b))) << c.name;
        EXPECT_FALSE(StateSnapshot::from_bytes(Bytes(std::vector<uint8_t>(b)))) << c.name;
    }
    // every truncation of a valid encoding fails
    for (size_t n = 0; n < with_env.size(); ++n)
        EXPECT_FALSE(StateSnapshot::from_bytes(std::span<const uint8_t>(with_env.data(), n))) << n;
}

TEST(SnapshotCodec, WireFormatCap) {
    const uint64_t max = 0xFFFF'FFFFull;
    EXPECT_FALSE(check_wire_lengths(max, max));
    EXPECT_EQ(check_wire_lengths(max + 1, 3), (SnapshotEncodeError{max + 1, 3}));
    EXPECT_EQ(check_wire_lengths(0, max + 1), (SnapshotEncodeError{0, max + 1}));
    EXPECT_EQ(SnapshotEncodeError(max + 1, 7).to_string(),
              "snapshot exceeds wire-format cap (state_len=4294967296, bindings_len=7, max=u32::MAX)");
    // the encoder refuses on the lengths alone, before reading a byte of the (here unbacked) state
    auto s = sample_snapshot("", "");
    static const uint8_t one = 0;
    s.state = Bytes::share(nullptr, &one, max + 1);
    auto r = s.try_to_bytes();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (SnapshotEncodeError{max + 1, 0}));
    EXPECT_DEATH((void)s.to_bytes(), "StateSnapshot::to_bytes — call try_to_bytes for fallible serialization");
}

LedgerEntry entry(uint64_t publisher, std::string_view name, std::optional<std::vector<uint8_t>> token = {}) {
    return LedgerEntry{publisher, *zere::channel::ChannelName::make(name), std::move(token)};
}

TEST(LedgerCodec, ExamplesAndRoundTrip) {
    EXPECT_EQ(encode_subscription_ledger({}), (std::vector<uint8_t>{0, 0, 0, 0}));
    std::vector<LedgerEntry> one{entry(0x0102030405060708, "abc")};
    auto b = encode_subscription_ledger(one);
    EXPECT_EQ(b, (std::vector<uint8_t>{1, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 3, 0, 'a', 'b', 'c', 0}));
    EXPECT_EQ(b.size(), 18u);
    std::vector<LedgerEntry> many{entry(5, "x/y", std::vector<uint8_t>{}), entry(1, "x/y", std::vector<uint8_t>{9, 8}),
                                  entry(5, "a")};
    b = encode_subscription_ledger(many);
    EXPECT_EQ(b.size(), 4u + (13 + 3) + (13 + 3 + 2) + (11 + 1));
    EXPECT_EQ(b[4 + 8 + 2 + 3], 1);  // an empty token: flag 1, then 00 00
    EXPECT_EQ(b[4 + 8 + 2 + 3 + 1], 0);
    EXPECT_EQ(b[4 + 8 + 2 + 3 + 2], 0);
    auto back = decode_subscription_ledger(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, many);  // order kept, both publishers of "x/y" written
    EXPECT_EQ(decode_subscription_ledger({})->size(), 0u);
    EXPECT_EQ(decode_subscription_ledger(std::vector<uint8_t>{0, 0, 0, 0})->size(), 0u);
}

TEST(LedgerCodec, RefusesMalformedBlocks) {
    auto good = encode_subscription_ledger(std::vector<LedgerEntry>{entry(7, "chan", std::vector<uint8_t>{1, 2, 3})});
    auto flag_at = 4 + 8 + 2 + 4;
    std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
        {"1 byte", {0}},
        {"3 bytes", {0, 0, 0}},
        {"count too large for the length", {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"huge count", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    auto tweak = [&](const char* name, auto fn) {
        auto b = good;
        fn(b);
        cases.emplace_back(name, b);
    };
    tweak("one byte too many", [](auto& b) { b.push_back(0); });
    tweak("one byte short", [](auto& b) { b.pop_back(); });
    tweak("token flag 2", [&](auto& b) { b[flag_at] = 2; });
    tweak("name fails validation", [](auto& b) { b[4 + 8 + 2] = 'C'; });
    tweak("name not UTF-8", [](auto& b) { b[4 + 8 + 2] = 0xFF; });
    tweak("name length runs into the flag", [](auto& b) { b[4 + 8] = 5; });
    tweak("token length past the end", [&](auto& b) { b[flag_at + 1] = 4; });
    ASSERT_TRUE(decode_subscription_ledger(good));
    for (const auto& [name, b] : cases) EXPECT_FALSE(decode_subscription_ledger(b)) << name;
}

TEST(LedgerCodec, EncoderInvariants) {
    std::vector<LedgerEntry> big{entry(1, "a", std::vector<uint8_t>(65536, 0))};
    EXPECT_DEATH((void)encode_subscription_ledger(big), "token bytes exceed u16::MAX — caller bug");
    big[0].token->resize(65535);
    EXPECT_EQ(encode_subscription_ledger(big).size(), 4u + 13 + 1 + 65535);
}

TEST(LiveLedger, KeyedByPublisherAndChannel) {
    SubscriptionLedger l;
    l.insert(entry(2, "b"));
    l.insert(entry(1, "z"));
    l.insert(entry(2, "a", std::vector<uint8_t>{1}));
    l.insert(entry(2, "a", std::vector<uint8_t>{2}));  // replaces
    EXPECT_EQ(l.size(), 3u);
    auto sorted = l.sorted_entries();
    ASSERT_EQ(sorted.size(), 3u);
    EXPECT_EQ(sorted[0], entry(1, "z"));
    EXPECT_EQ(sorted[1], entry(2, "a", std::vector<uint8_t>{2}));
    EXPECT_EQ(sorted[2], entry(2, "b"));
    EXPECT_TRUE(l.remove(2, "b"));
    EXPECT_FALSE(l.remove(2, "b"));
}

TEST(ComputeErrors, TextsAndDebugForms) {
    struct Row {
        std::string text, debug, expected_text, expected_debug;
    };
    using ME = MigrationError;
    using FR = MigrationFailureReason;
    using DE = DaemonError;
    std::vector<Row> rows = {
        {ME::daemon_not_found(0x1f).to_string(), ME::daemon_not_found(42).debug(), "daemon 0x1f not found",
         "DaemonNotFound(42)"},
        {ME::target_unavailable(0xabc).to_string(), ME::target_unavailable(7).debug(), "target node 0xabc unavailable",
         "TargetUnavailable(7)"},
        {ME::no_target_available().to_string(), ME::no_target_available().debug(),
         "no candidate node satisfies the daemon's capability requirements", "NoTargetAvailable"},
        {ME::state_failed("x").to_string(), ME::state_failed("a \"q\" \\b").debug(), "state operation failed: x",
         "StateFailed(\"a \\\"q\\\" \\\\b\")"},
        {ME::already_migrating(0x10).to_string(), ME::already_migrating(16).debug(), "daemon 0x10 already migrating",
         "AlreadyMigrating(16)"},
        {ME::wrong_phase(MigrationPhase::Snapshot, MigrationPhase::Transfer).to_string(),
         ME::wrong_phase(MigrationPhase::Snapshot, MigrationPhase::Transfer).debug(),
         "wrong migration phase: expected Snapshot, got Transfer", "WrongPhase { expected: Snapshot, got: Transfer }"},
        {ME::snapshot_too_large(30064771065001, 30064771065000).to_string(), ME::snapshot_too_large(1, 2).debug(),
         "snapshot too large: 30064771065001 bytes exceeds max 30064771065000 bytes",
         "SnapshotTooLarge { size: 1, max: 2 }"},
        {ME::buffer_full(1000000, 67108864).to_string(), ME::buffer_full(3, 4).debug(),
         "migration buffer full: 1000000 events / 67108864 bytes", "BufferFull { events: 3, bytes: 4 }"},
        {ME::wrong_peer(1, 2, 3).to_string(), ME::wrong_peer(1, 2, 3).debug(),
         "migration 0x1: peer 0x2 not the recorded principal 0x3",
         "WrongPeer { daemon_origin: 1, from: 2, expected: 3 }"},
        {FR::not_ready().to_string(), FR::not_ready().debug(), "target runtime not ready yet", "NotReady"},
        {FR::factory_not_found().to_string(), FR::factory_not_found().debug(),
         "no factory registered on target for this daemon", "FactoryNotFound"},
        {FR::compute_not_supported().to_string(), FR::compute_not_supported().debug(),
         "target does not run a compute runtime", "ComputeNotSupported"},
        {FR::state_failed("boom").to_string(), FR::state_failed("boom").debug(), "state failed: boom",
         "StateFailed(\"boom\")"},
        {FR::already_migrating().to_string(), FR::already_migrating().debug(), "daemon is already migrating",
         "AlreadyMigrating"},
        {FR::identity_transport_failed("t").to_string(), FR::identity_transport_failed("t").debug(),
         "identity envelope transport failed: t", "IdentityTransportFailed(\"t\")"},
        {FR::not_ready_timeout(255).to_string(), FR::not_ready_timeout(3).debug(),
         "source gave up after 255 NotReady retries", "NotReadyTimeout { attempts: 3 }"},
        {DE::process_failed("p").to_string(), DE::process_failed("p").debug(), "daemon process failed: p",
         "ProcessFailed(\"p\")"},
        {DE::snapshot_failed("s").to_string(), DE::snapshot_failed("s").debug(), "snapshot failed: s",
         "SnapshotFailed(\"s\")"},
        {DE::restore_failed("r").to_string(), DE::restore_failed("r").debug(), "restore failed: r",
         "RestoreFailed(\"r\")"},
        {DE::not_found(0xdead).to_string(), DE::not_found(5).debug(), "daemon not found: 0xdead", "NotFound(5)"},
        {DE::stale(0x0).to_string(), DE::stale(6).debug(),
         "daemon 0x0 was swapped or unregistered concurrently; mutation did not land", "Stale(6)"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.text, r.expected_text);
        EXPECT_EQ(r.debug, r.expected_debug);
    }
    for (uint8_t c = 0; c <= 6; ++c) EXPECT_EQ(FR{static_cast<FR::Kind>(c)}.code(), c);
    for (uint8_t p = 0; p <= 5; ++p) EXPECT_EQ(static_cast<uint8_t>(*phase_from_u8(p)), p);
    EXPECT_FALSE(phase_from_u8(6));
    EXPECT_EQ(phase_name(MigrationPhase::Cutover), "Cutover");
}

}  // namespace
}  // namespace qel::compute
