// The entry epochs file: what a reader keeps of torn, extra and out-of-order records, what survives
// a reopen, and where two logs stop agreeing by their ranges.
#include <gtest/gtest.h>

#include "redex/file_support.hpp"
#include "redex/replication/entry_epochs.hpp"
#include "support/temp_dir.hpp"

namespace qel::redex::replication {
namespace {

using Pairs = std::vector<EpochPair>;

TEST(ReplicationEntryEpochs, ReaderKeepsTheWholeAscendingPrefix) {
    const Pairs three = {{0, 1}, {4, 2}, {9, 5}};
    const auto whole = encode_entry_epochs(three);
    ASSERT_EQ(whole.size(), 3 * kEntryEpochRecordBytes);
    struct Row {
        const char* name;
        std::vector<uint8_t> bytes;
        uint64_t next_seq;
        Pairs kept;
        bool torn, out_of_order;
        size_t beyond;
        size_t corrected = 0;
        std::vector<std::pair<uint64_t, uint64_t>> unvouched = {};
    };
    auto cut = [&](size_t n) {
        return std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    };
    auto flipped = whole;
    flipped[kEntryEpochRecordBytes + 3] ^= 1;  // the second record fails its checksum
    auto with = [&](Pairs p) { return encode_entry_epochs(p); };
    auto third_flipped = whole;
    third_flipped[2 * kEntryEpochRecordBytes + 3] ^= 1;
    auto two_bits = whole;  // the second record beyond what one flipped bit explains
    two_bits[kEntryEpochRecordBytes + 3] ^= 1;
    two_bits[kEntryEpochRecordBytes + 9] ^= 4;
    auto last_two_bits = whole;
    last_two_bits[2 * kEntryEpochRecordBytes + 3] ^= 1;
    last_two_bits[2 * kEntryEpochRecordBytes + 17] ^= 1;
    const std::vector<Row> rows =
        {
            {"whole", whole, 12, three, false, false, 0},
            {"empty", {}, 12, {}, false, false, 0},
            {"torn tail", cut(2 * kEntryEpochRecordBytes + 7), 12, {{0, 1}, {4, 2}}, true, false, 0},
            {"one flipped bit", flipped, 12, three, false, false, 0, 1},
            {"damaged in the middle", two_bits, 12, {{0, 1}, {9, 5}}, false, false, 0, 0, {{1, 9}}},
            {"damaged last record", last_two_bits, 12, {{0, 1}, {4, 2}}, false, false, 0, 0, {{5, 12}}},
            {"damaged last record naming no entry", last_two_bits, 5, {{0, 1}, {4, 2}}, false, false, 0},
            {"damaged last record, then a torn one",
             [&] {
        auto b = last_two_bits;
        b.resize(b.size() + 9, 0);
        return b;
             }(),
             12,
             {{0, 1}, {4, 2}},
             true,
             false,
             0,
             0,
             {{5, 12}}},
            {"damaged only record",
             std::vector<uint8_t>(last_two_bits.end() - kEntryEpochRecordBytes, last_two_bits.end()),
             12,
             {},
             false,
             false,
             0,
             0,
             {{0, 12}}},
            {"beyond next_seq", whole, 9, {{0, 1}, {4, 2}}, false, false, 1},
            {"one flipped bit beyond next_seq", third_flipped, 4, {{0, 1}}, false, false, 2, 1},
            {"all beyond", whole, 0, {}, false, false, 3},
            {"seq out of order", with({{0, 1}, {4, 2}, {4, 3}}), 12, {{0, 1}, {4, 2}}, false, true, 0},
            {"epoch out of order", with({{0, 1}, {4, 2}, {6, 2}}), 12, {{0, 1}, {4, 2}}, false, true, 0},
    };
    for (const auto& r : rows) {
        auto got = parse_entry_epochs(r.bytes, r.next_seq);
        EXPECT_EQ(got.pairs, r.kept) << r.name;
        EXPECT_EQ(got.torn, r.torn) << r.name;
        EXPECT_EQ(got.out_of_order, r.out_of_order) << r.name;
        EXPECT_EQ(got.beyond, r.beyond) << r.name;
        EXPECT_EQ(got.corrected, r.corrected) << r.name;
        EXPECT_EQ(got.unvouched, r.unvouched) << r.name;
    }
}

TEST(ReplicationEntryEpochs, OpenRewritesWhatItDroppedAndMarksAreDurable) {
    qel::test::TempDir dir("qel-epochs");
    const auto path = dir.path / kEntryEpochsFile;
    auto bytes = encode_entry_epochs(Pairs{{0, 1}, {4, 2}, {9, 5}});
    bytes.resize(bytes.size() - 5);  // a torn last record
    test::write_file(path, bytes);
    auto e = EntryEpochs::open(path, 6);
    ASSERT_TRUE(e) << e.error().to_string();
    EXPECT_EQ(e->pairs(), (Pairs{{0, 1}, {4, 2}}));
    EXPECT_EQ(test::file_len(path), 2 * kEntryEpochRecordBytes);
    EXPECT_EQ(e->epoch_of(3), 1u);
    EXPECT_EQ(e->last_epoch(6), 2u);
    EXPECT_EQ(e->last_epoch(0), 0u);
    // Same epoch: nothing new; a later one appends; one at a seq already labelled replaces it.
    ASSERT_TRUE(e->mark(5, 2));
    ASSERT_TRUE(e->mark(6, 7));
    ASSERT_TRUE(e->mark(6, 8));
    EXPECT_FALSE(e->mark(7, 3)) << "an entry of epoch 3 after one of epoch 8";
    EXPECT_EQ(EntryEpochs::open(path, 7)->pairs(), (Pairs{{0, 1}, {4, 2}, {6, 8}}));
    ASSERT_TRUE(e->truncate(5));
    EXPECT_EQ(EntryEpochs::open(path, 7)->pairs(), (Pairs{{0, 1}, {4, 2}}));
    // In memory only: the same rules without a file.
    EntryEpochs mem;
    ASSERT_TRUE(mem.mark(0, 0));
    EXPECT_TRUE(mem.pairs().empty());
    ASSERT_TRUE(mem.mark(2, 3));
    EXPECT_EQ(mem.epoch_of(1), 0u);
    EXPECT_EQ(mem.epoch_of(2), 3u);
}

// A record damaged at rest in the middle: the entries between its neighbours are unvouched for (kept
// so across reopens), count for no agreement, and take a leader's labels once the log was verified
// against it; nothing else changes.
TEST(ReplicationEntryEpochs, DamagedRecordLeavesOnlyItsRangeUnvouched) {
    qel::test::TempDir dir("qel-epochs");
    const auto path = dir.path / kEntryEpochsFile;
    auto bytes = encode_entry_epochs(Pairs{{0, 1}, {4000, 2}, {9000, 5}, {9500, 6}});
    bytes[kEntryEpochRecordBytes + 1] ^= 0x11;
    bytes[kEntryEpochRecordBytes + 12] ^= 0x80;
    test::write_file(path, bytes);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto e = EntryEpochs::open(path, 12000);
        ASSERT_TRUE(e) << e.error().to_string();
        EXPECT_EQ(e->pairs(), (Pairs{{0, 1}, {9000, 5}, {9500, 6}}));
        EXPECT_EQ(e->unvouched(), (std::vector<std::pair<uint64_t, uint64_t>>{{1, 9000}}));
        EXPECT_EQ(e->vouched_prefix(12000), 1u);
        EXPECT_EQ(e->vouched_prefix(1), 1u);
        EXPECT_EQ(e->epoch_of(9200), 5u);
    }
    auto e = EntryEpochs::open(path, 12000);
    ASSERT_TRUE(e);
    // A new label after it survives the reopen with the gap.
    ASSERT_TRUE(e->mark(12000, 7));
    EXPECT_EQ(EntryEpochs::open(path, 12001)->unvouched().size(), 1u);
    // Verified below the gap's end only: nothing changes; past it, the leader's labels fill it.
    const Pairs leader{{0, 1}, {4000, 2}, {9000, 5}, {9500, 6}, {12000, 7}};
    ASSERT_TRUE(e->vouch(leader, 8000));
    EXPECT_EQ(e->unvouched().size(), 1u);
    ASSERT_TRUE(e->vouch(leader, 12001));
    EXPECT_TRUE(e->unvouched().empty());
    EXPECT_EQ(e->pairs(), leader);
    auto reopened = EntryEpochs::open(path, 12001);
    EXPECT_EQ(reopened->pairs(), leader);
    EXPECT_TRUE(reopened->unvouched().empty());
    EXPECT_EQ(test::file_len(path), leader.size() * kEntryEpochRecordBytes);
}

// A whole last record damaged beyond one bit is no torn append: the entries past the record before it
// are unvouched for up to the log's end (dropping it would give them that record's epoch), the check
// against a leader starts below them, and what is found equal byte for byte takes the leader's labels,
// a part at a time.
TEST(ReplicationEntryEpochs, DamagedLastRecordLeavesTheTailUnvouchedUntilCompared) {
    qel::test::TempDir dir("qel-epochs");
    const auto path = dir.path / kEntryEpochsFile;
    const Pairs leader{{0, 1}, {4000, 2}, {9000, 5}};
    auto bytes = encode_entry_epochs(leader);
    bytes[2 * kEntryEpochRecordBytes + 2] ^= 0x21;
    bytes[2 * kEntryEpochRecordBytes + 19] ^= 0x04;
    test::write_file(path, bytes);
    using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto e = EntryEpochs::open(path, 12000);
        ASSERT_TRUE(e) << e.error().to_string();
        EXPECT_EQ(e->pairs(), (Pairs{{0, 1}, {4000, 2}}));
        EXPECT_EQ(e->unvouched(), (Ranges{{4001, 12000}}));
        EXPECT_EQ(e->check_seq(12000), 4000u);
        EXPECT_TRUE(e->vouches(4000));
        EXPECT_FALSE(e->vouches(11999));
        EXPECT_EQ(e->vouched_prefix(12000), 4001u);
    }
    EXPECT_EQ(test::file_len(path), 3 * kEntryEpochRecordBytes);
    auto e = EntryEpochs::open(path, 12000);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->check_seq(4000), 3999u) << "a shorter log's last entry is vouched for";
    ASSERT_TRUE(e->vouch_compared(leader, 4000, 10000));
    EXPECT_EQ(e->unvouched(), (Ranges{{10000, 12000}}));
    EXPECT_EQ(e->pairs(), leader);
    EXPECT_EQ(e->check_seq(12000), 9999u);
    ASSERT_TRUE(e->vouch_compared(leader, 9999, 12000));
    EXPECT_TRUE(e->unvouched().empty());
    EXPECT_EQ(e->pairs(), leader);
    auto reopened = EntryEpochs::open(path, 12000);
    EXPECT_EQ(reopened->pairs(), leader);
    EXPECT_TRUE(reopened->unvouched().empty());
    // With no whole record before it, everything from seq 0 is compared.
    test::write_file(path, std::vector<uint8_t>(bytes.end() - kEntryEpochRecordBytes, bytes.end()));
    auto alone = EntryEpochs::open(path, 7);
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->unvouched(), (Ranges{{0, 7}}));
    EXPECT_EQ(alone->check_seq(7), 0u);
    EXPECT_FALSE(alone->vouches(0));
}

TEST(ReplicationEntryEpochs, AgreedPrefixByRanges) {
    struct Row {
        const char* name;
        Pairs a;
        uint64_t a_next;
        Pairs b;
        uint64_t b_next;
        uint64_t known_from, want;
    };
    const std::vector<Row> rows = {
        {"same", {{0, 1}}, 5, {{0, 1}}, 5, 0, 5},
        {"b longer", {{0, 1}}, 5, {{0, 1}, {5, 2}}, 9, 0, 5},
        {"a longer", {{0, 1}, {5, 2}}, 9, {{0, 1}}, 5, 0, 5},
        {"tails of other epochs", {{0, 1}, {3, 2}}, 8, {{0, 1}, {3, 4}}, 6, 0, 3},
        {"a's tail inside b's later epoch", {{0, 1}, {6, 3}}, 8, {{0, 1}, {4, 5}}, 10, 0, 4},
        {"nothing shared", {{0, 2}}, 4, {{0, 3}}, 4, 0, 0},
        {"unlabelled logs", {}, 4, {}, 6, 0, 4},
        {"b's ranges start above the split", {{0, 1}, {3, 2}}, 8, {{5, 4}}, 9, 5, 0},
    };
    for (const auto& r : rows) EXPECT_EQ(agreed_prefix(r.a, r.a_next, r.b, r.b_next, r.known_from), r.want) << r.name;
}

}  // namespace
}  // namespace qel::redex::replication
