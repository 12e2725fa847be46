#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "compute/migration/messages.hpp"
#include "compute/migration/vocab.hpp"

namespace qel::compute::migration {
namespace {

std::vector<uint8_t> enc(const MigrationMessage& m) {
    auto b = m.to_bytes();
    EXPECT_TRUE(b) << (b ? "" : b.error().to_string());
    return b ? *b : std::vector<uint8_t>{};
}

std::string decode_error(std::span<const uint8_t> b) {
    auto m = MigrationMessage::from_bytes(b);
    if (m) return "<decoded>";
    EXPECT_EQ(m.error().kind, MigrationError::Kind::StateFailed);
    return m.error().text;
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }

TEST(MigrationMessages, FixedKindsHaveTheirSizesAndTruncationTexts) {
    const CausalLink head{1, 2, 3, 4};
    struct Case {
        MigrationMessage m;
        size_t size;
        const char* truncated;
    };
    const std::vector<Case> cases = {
        {TakeSnapshot{0x1122, 0x3344}, 17, "truncated TakeSnapshot"},
        {RestoreComplete{5, 6}, 17, "truncated RestoreComplete"},
        {ReplayComplete{5, 6, head}, 49, "truncated ReplayComplete"},
        {CutoverNotify{5, 7}, 17, "truncated CutoverNotify"},
        {CleanupComplete{5}, 9, "truncated CleanupComplete"},
        {ActivateTarget{5}, 9, "truncated ActivateTarget"},
        {ActivateAck{5, 8}, 17, "truncated ActivateAck"},
    };
    for (const auto& c : cases) {
        auto b = enc(c.m);
        ASSERT_EQ(b.size(), c.size) << c.truncated;
        EXPECT_EQ(b[0], c.m.tag());
        // Trailing bytes are ignored; the fields come back.
        auto longer = b;
        longer.push_back(0xEE);
        auto back = MigrationMessage::from_bytes(longer);
        ASSERT_TRUE(back) << c.truncated;
        EXPECT_EQ(enc(*back), b);
        b.pop_back();
        EXPECT_EQ(decode_error(b), c.truncated);
    }
    auto rc = MigrationMessage::from_bytes(enc(ReplayComplete{5, 6, head}));
    ASSERT_TRUE(rc);
    EXPECT_EQ(rc->as<ReplayComplete>()->target_head, head);
    EXPECT_EQ(decode_error({}), "empty message");
    const uint8_t unknown[] = {10, 0, 0};
    EXPECT_EQ(decode_error(unknown), "unknown message type: 10");
}

TEST(MigrationMessages, SnapshotReadyLimits) {
    auto make = [](uint32_t index, uint32_t total, size_t len) {
        return enc(SnapshotReady{9, Bytes(std::vector<uint8_t>(len, 0xAB)), 77, index, total});
    };
    auto ok = MigrationMessage::from_bytes(make(699999, 700000, 7000));
    ASSERT_TRUE(ok);
    const auto* r = ok->as<SnapshotReady>();
    EXPECT_EQ(r->chunk_index, 699999u);
    EXPECT_EQ(r->seq_through, 77u);
    EXPECT_EQ(r->snapshot_bytes.size(), 7000u);
    EXPECT_TRUE(MigrationMessage::from_bytes(make(0, 1, 0)));  // an empty chunk is the reassembler's to refuse

    EXPECT_EQ(decode_error(make(0, 0, 1)), "SnapshotReady: total_chunks must be >= 1");
    EXPECT_EQ(decode_error(make(0, 700001, 1)), "SnapshotReady: total_chunks 700001 exceeds MAX_TOTAL_CHUNKS (700000)");
    EXPECT_EQ(decode_error(make(3, 3, 1)), "SnapshotReady: chunk_index 3 out of range for total_chunks 3");
    EXPECT_EQ(decode_error(make(0, 2, 7001)), "SnapshotReady: chunk len 7001 exceeds MAX_SNAPSHOT_CHUNK_SIZE (7000)");
    auto short_payload = make(0, 2, 10);
    short_payload.pop_back();
    EXPECT_EQ(decode_error(short_payload), "truncated snapshot payload");
    auto header = make(0, 1, 0);
    header.pop_back();
    EXPECT_EQ(decode_error(header), "truncated SnapshotReady");
    // The checks run in order: a zero total wins over a bad index and a long chunk.
    auto all_bad = make(5, 0, 10);
    put32(all_bad, 25, 9000);
    EXPECT_EQ(decode_error(all_bad), "SnapshotReady: total_chunks must be >= 1");
}

TEST(MigrationMessages, FailureReasons) {
    for (uint16_t code : {0, 1, 2, 4}) {
        auto b = enc(MigrationFailed{3, make_reason(code)});
        ASSERT_EQ(b.size(), 11u);
        auto back = MigrationMessage::from_bytes(b);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->as<MigrationFailed>()->reason.code(), code);
    }
    auto timeout = enc(MigrationFailed{3, MigrationFailureReason::not_ready_timeout(200)});
    ASSERT_EQ(timeout.size(), 12u);
    EXPECT_EQ(MigrationMessage::from_bytes(timeout)->as<MigrationFailed>()->reason.attempts, 200);
    timeout.pop_back();
    EXPECT_EQ(decode_error(timeout), "truncated NotReadyTimeout attempts field");
    auto seven = enc(MigrationFailed{3, make_reason(0)});
    put16(seven, 9, 7);
    EXPECT_EQ(decode_error(seven), "unknown MigrationFailureReason code 7");
    seven.pop_back();
    EXPECT_EQ(decode_error(seven), "truncated MigrationFailed header");

    // Texts up to u16::MAX bytes.
    auto max_text = enc(MigrationFailed{3, MigrationFailureReason::state_failed(std::string(65535, 'x'))});
    EXPECT_EQ(max_text.size(), 11u + 2 + 65535);
    EXPECT_EQ(MigrationMessage::from_bytes(max_text)->as<MigrationFailed>()->reason.text.size(), 65535u);
    auto too_long =
        MigrationMessage(MigrationFailed{3, MigrationFailureReason::state_failed(std::string(65536, 'x'))}).to_bytes();
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().text, "failure reason message length 65536 exceeds u16::MAX");

    auto text = enc(MigrationFailed{3, MigrationFailureReason::identity_transport_failed("héllo")});
    auto back = MigrationMessage::from_bytes(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->as<MigrationFailed>()->reason, MigrationFailureReason::identity_transport_failed("héllo"));

    struct Bad {
        std::vector<uint8_t> body;
        const char* error;
    };
    const std::vector<Bad> bad = {
        {{}, "truncated StateFailed message length prefix"},
        {{5}, "truncated StateFailed message length prefix"},
        {{3, 0, 'a', 'b'}, "truncated StateFailed message body"},
        {{2, 0, 'a', 0xFF}, "StateFailed message is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
        {{3, 0, 'a', 0xE2, 0x82},
         "StateFailed message is not valid UTF-8: incomplete utf-8 byte sequence from index 1"},
        {{3, 0, 0xE2, 0x28, 0xA1},
         "StateFailed message is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
        {{4, 0, 0xF0, 0x9F, 0x98, 0x41},
         "StateFailed message is not valid UTF-8: invalid utf-8 sequence of 3 bytes from index 0"},
        {{3, 0, 0xED, 0xA0, 0x80},
         "StateFailed message is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
    };
    for (const auto& c : bad) {
        std::vector<uint8_t> b(11 + c.body.size(), 0);
        b[0] = 6;
        b[9] = 3;
        if (!c.body.empty()) std::memcpy(b.data() + 11, c.body.data(), c.body.size());
        EXPECT_EQ(decode_error(b), c.error);
    }
    std::vector<uint8_t> identity = {6, 3, 0, 0, 0, 0, 0, 0, 0, 5, 0, 1, 0, 0xC0};
    EXPECT_EQ(decode_error(identity),
              "IdentityTransportFailed message is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
}

TEST(MigrationMessages, BufferedEventsBoundsAndRoundTrip) {
    std::vector<uint8_t> empty = {7, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    auto e = MigrationMessage::from_bytes(empty);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->as<BufferedEvents>()->events.empty());
    empty.pop_back();
    EXPECT_EQ(decode_error(empty), "truncated BufferedEvents");

    std::vector<uint8_t> one(13 + 43, 0);
    one[0] = 7;
    put32(one, 9, 1);
    EXPECT_EQ(
        decode_error(one),
        "BufferedEvents: count 1 exceeds bound (remaining=43, min_event_size=44, max_possible=0, hard_cap=1000000)");
    one.push_back(0);  // 44 bytes, P = 0
    auto d = MigrationMessage::from_bytes(one);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->as<BufferedEvents>()->events.size(), 1u);
    EXPECT_TRUE(d->as<BufferedEvents>()->events[0].payload.empty());

    // Over the hard cap even with room for them.
    std::vector<uint8_t> many(13 + 44 * 1'000'001, 0);
    many[0] = 7;
    put32(many, 9, 1'000'001);
    EXPECT_EQ(decode_error(many),
              "BufferedEvents: count 1000001 exceeds bound (remaining=44000044, min_event_size=44, "
              "max_possible=1000001, hard_cap=1000000)");

    std::vector<CausalEvent> events;
    events.push_back({CausalLink{1, 2, 3, 4}, Bytes::copy_from(std::string_view("abc")), 99});
    events.push_back({CausalLink{5, 6, 7, 8}, Bytes(std::vector<uint8_t>(7000, 1)), 100});
    auto b = enc(BufferedEvents{42, events});
    EXPECT_EQ(b.size(), 13u + 44 + 3 + 44 + 7000);
    auto back = MigrationMessage::from_bytes(b);
    ASSERT_TRUE(back);
    const auto& got = back->as<BufferedEvents>()->events;
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].link, (CausalLink{1, 2, 3, 4}));
    EXPECT_EQ(got[0].payload.as_string_view(), "abc");
    EXPECT_EQ(got[1].received_at, 100u);

    // The per-event cap and the truncations.
    auto big = enc(BufferedEvents{42, {{CausalLink{}, Bytes(std::vector<uint8_t>(7001, 1)), 0}}});
    EXPECT_EQ(decode_error(big), "buffered event payload 7001 exceeds per-event cap 7000");
    auto cut =
        enc(BufferedEvents{42, {{CausalLink{}, Bytes(std::vector<uint8_t>(40, 1)), 0}, {CausalLink{}, Bytes(), 0}}});
    cut.resize(cut.size() - 44 + 35);  // the second event's link cut short
    EXPECT_EQ(decode_error(cut), "truncated buffered event");
    auto cut_payload = enc(BufferedEvents{42, {{CausalLink{}, Bytes(std::vector<uint8_t>(100, 1)), 0}}});
    put32(cut_payload, 9 + 4 + 32, 101);
    EXPECT_EQ(decode_error(cut_payload), "truncated event payload");
}

TEST(MigrationMessages, ChunkingAtTheChunkSize) {
    auto one = chunk_snapshot(1, Bytes(std::vector<uint8_t>(7000, 1)), 5);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0].total_chunks, 1u);
    Bytes src(std::vector<uint8_t>(7001, 2));
    auto two = chunk_snapshot(1, src, 5);
    ASSERT_TRUE(two);
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[0].snapshot_bytes.size(), 7000u);
    EXPECT_EQ((*two)[1].snapshot_bytes.size(), 1u);
    for (const auto& c : *two) {
        EXPECT_EQ(c.total_chunks, 2u);
        EXPECT_EQ(c.seq_through, 5u);
        EXPECT_TRUE(c.snapshot_bytes.shares_storage_with(src));  // slices, no copy
    }
    auto empty = chunk_snapshot(1, Bytes(), 0);
    ASSERT_TRUE(empty);
    ASSERT_EQ(empty->size(), 1u);
    EXPECT_EQ(snapshot_too_large(30'064'771'065'001ULL, kMaxChunkableSnapshot).to_string(),
              "snapshot too large: 30064771065001 bytes exceeds max 30064771065000 bytes");
}

StateSnapshot sample_snapshot(uint64_t through) {
    auto kp = zere::EntityKeypair::from_seed(std::array<uint8_t, 32>{7});
    StateSnapshot s;
    s.entity_id = kp.entity_id();
    s.through_seq = through;
    s.head = CausalLink{kp.origin_hash(), 0, through, 0};
    s.state = Bytes::copy_from(std::string_view("state"));
    return s;
}

TEST(MigrationMessages, FirstChunkCheck) {
    const StateSnapshot s = sample_snapshot(4);
    const uint64_t origin = s.head.origin_hash;
    const Bytes encoded = s.to_bytes();
    auto whole = check_first_chunk(SnapshotReady{origin, encoded, 4, 0, 1});
    ASSERT_TRUE(whole);
    ASSERT_TRUE(*whole);
    EXPECT_EQ((*whole)->through_seq, 4u);

    auto text = [](const SnapshotReady& m) {
        auto r = check_first_chunk(m);
        return r ? std::string("<ok>") : r.error().text;
    };
    EXPECT_EQ(text({origin, encoded, 5, 0, 1}),
              "SnapshotReady: wire seq_through 5 disagrees with snapshot.through_seq 4");
    const Bytes prefix = encoded.slice(0, 37);
    EXPECT_EQ(text({origin, prefix, 4, 0, 3}), "<ok>");
    EXPECT_EQ(text({origin, prefix, 4, 0, 1}), "failed to parse snapshot bytes");
    EXPECT_EQ(text({origin, encoded.slice(0, 36), 4, 0, 3}),
              "SnapshotReady chunk 0 is 36 bytes — too short for snapshot envelope (need >= 37)");
    auto v = prefix.to_vector();
    v[3] = 50;
    EXPECT_EQ(text({origin, Bytes(std::vector<uint8_t>(v)), 4, 0, 3}),
              "SnapshotReady chunk 0 has wrong magic bytes: [67, 68, 83, 50]");
    v = prefix.to_vector();
    v[4] = 3;
    EXPECT_EQ(text({origin, Bytes(std::vector<uint8_t>(v)), 4, 0, 3}),
              "SnapshotReady chunk 0 carries snapshot version 3 (expected 2)");
    EXPECT_EQ(text({origin + 1, prefix, 4, 0, 3}),
              fmt::format("SnapshotReady chunk 0 entity_id origin {:#x} does not match daemon_origin {:#x}", origin,
                          origin + 1));
}

}  // namespace
}  // namespace qel::compute::migration
