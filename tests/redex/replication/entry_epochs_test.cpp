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
    };
    auto cut = [&](size_t n) { return std::vector<uint8_t>(whole.begin(), whole.begin() + n); };
    auto flipped = whole;
    flipped[kEntryEpochRecordBytes + 3] ^= 1;  // the second record fails its checksum
    auto with = [&](Pairs p) { return encode_entry_epochs(p); };
    auto third_flipped = whole;
    third_flipped[2 * kEntryEpochRecordBytes + 3] ^= 1;
    const std::vector<Row> rows = {
        {"whole", whole, 12, three, false, false, 0},
        {"empty", {}, 12, {}, false, false, 0},
        {"torn tail", cut(2 * kEntryEpochRecordBytes + 7), 12, {{0, 1}, {4, 2}}, true, false, 0},
        {"bad checksum", flipped, 12, {{0, 1}}, true, false, 0},
        {"beyond next_seq", whole, 9, {{0, 1}, {4, 2}}, false, false, 1},
        {"torn after one beyond next_seq", third_flipped, 4, {{0, 1}}, true, false, 1},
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
    }
}

TEST(ReplicationEntryEpochs, OpenRewritesWhatItDroppedAndMarksAreDurable) {
    qel::test::TempDir dir("qel-epochs");
    const auto path = dir.path / kEntryEpochsFile;
    auto bytes = encode_entry_epochs(Pairs{{0, 1}, {4, 2}, {9, 5}});
    bytes.resize(bytes.size() - 5);  // a torn last record
    test::write_file(path, bytes);
    auto e = EntryEpochs::open(path, 6);
    ASSERT_TRUE(e) << e.error();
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
