// The write ids table: what it keeps at its cap and after a cut, and what a reopen keeps of its file
// (a torn or damaged tail, ids of entries the log no longer holds).
#include <gtest/gtest.h>

#include <fstream>

#include "redex/replication/dedup_ids.hpp"
#include "support/temp_dir.hpp"

namespace qel::redex::replication {
namespace {

DedupId id_of(uint64_t k) {
    DedupId id{};
    for (size_t i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(k >> (8 * i));
    id[15] = 0x5A;
    return id;
}

TEST(ReplicationDedupIds, KeepsTheHighestSeqsAndForgetsWhatIsCut) {
    DedupIds t;
    EXPECT_TRUE(t.record(10, id_of(1)));
    EXPECT_TRUE(t.record(20, id_of(2)));
    EXPECT_TRUE(t.record(30, id_of(1)));  // held already: keeps its first seq
    EXPECT_EQ(t.find(id_of(1)), 10u);
    EXPECT_EQ(t.between(0, 100, 10), (std::vector<DedupMark>{{10, id_of(1)}, {20, id_of(2)}}));
    EXPECT_EQ(t.between(0, 100, 1), (std::vector<DedupMark>{{20, id_of(2)}}));  // the highest first
    EXPECT_TRUE(t.between(11, 20, 10).empty());
    // Marks at or above the log's next_seq name no entry here.
    const std::vector<DedupMark> marks = {{40, id_of(3)}, {50, id_of(4)}};
    EXPECT_TRUE(t.record_all(marks, 45));
    EXPECT_EQ(t.find(id_of(3)), 40u);
    EXPECT_FALSE(t.find(id_of(4)));
    EXPECT_TRUE(t.truncate(20));
    EXPECT_EQ(t.find(id_of(1)), 10u);
    EXPECT_FALSE(t.find(id_of(2)));
    EXPECT_FALSE(t.find(id_of(3)));

    DedupIds capped;
    for (uint64_t k = 0; k < kMaxDedupIds + 5; ++k) (void)capped.record(100 + k, id_of(k));
    EXPECT_EQ(capped.size(), kMaxDedupIds);
    EXPECT_FALSE(capped.find(id_of(4)));
    EXPECT_EQ(capped.find(id_of(5)), 105u);
    (void)capped.record(1, id_of(UINT64_MAX));  // below every kept id: not kept
    EXPECT_FALSE(capped.find(id_of(UINT64_MAX)));
}

TEST(ReplicationDedupIds, ReopenKeepsWhatTheFileVouchesFor) {
    qel::test::TempDir dir("qel-dedup");
    const auto path = dir.path / kDedupIdsFile;
    {
        auto t = DedupIds::open(path, 0);
        ASSERT_TRUE(t) << t.error().to_string();
        for (uint64_t k = 0; k < 4; ++k) EXPECT_TRUE(t->record(k * 10, id_of(k)));
        EXPECT_TRUE(t->truncate(30));  // the entry of id 3 was cut
    }
    auto again = DedupIds::open(path, 100);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(again->size(), 3u);
    EXPECT_EQ(again->find(id_of(2)), 20u);
    // A log that holds fewer entries than the file names: those above are dropped.
    auto shorter = DedupIds::open(path, 15);
    ASSERT_TRUE(shorter);
    EXPECT_EQ(shorter->size(), 2u);
    // A torn and a damaged record end the list there.
    const auto whole = encode_dedup_ids(std::vector<DedupMark>{{0, id_of(0)}, {10, id_of(1)}, {20, id_of(2)}});
    struct Row {
        const char* name;
        std::vector<uint8_t> bytes;
        size_t kept;
    };
    auto flipped = whole;
    flipped[kDedupRecordBytes + 9] ^= 1;
    const std::vector<Row> rows = {
        {"whole", whole, 3},
        {"torn tail", std::vector<uint8_t>(whole.begin(), whole.end() - 5), 2},
        {"damaged second record", flipped, 1},
    };
    for (const auto& r : rows) {
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(r.bytes.data()), static_cast<std::streamsize>(r.bytes.size()));
        auto t = DedupIds::open(path, 100);
        ASSERT_TRUE(t) << r.name;
        EXPECT_EQ(t->size(), r.kept) << r.name;
        // What it kept is what the file holds now, so an append after it is read back.
        EXPECT_TRUE(t->record(90, id_of(9)));
        auto back = DedupIds::open(path, 100);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->size(), r.kept + 1) << r.name;
    }
}

}  // namespace
}  // namespace qel::redex::replication
