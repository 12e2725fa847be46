// Opening persistent channels from fixture directories built byte by byte: the generation choice,
// migration, and every repair recovery makes. Each row is checked after the first open and again
// after a second one (a repaired channel must open the same way).

#include "file_support.hpp"
#include "redex/disk/segment.hpp"
#include "runtime/node_clock.hpp"

namespace qel::redex {
namespace {

using namespace test;

constexpr uint64_t kOpenTime = 1'767'225'600'000'000'000ULL;  // the manual clock's wall time

// One record of a fixture: a payload stored in dat (or inline), with its stored timestamp.
struct Rec {
    uint64_t seq;
    std::string payload;  // inline records: exactly 8 bytes
    bool inline_ = false;
    bool bad_checksum = false;
    uint32_t offset_override = UINT32_MAX;
};

struct Files {
    std::vector<uint8_t> dat, idx, ts;
};

Files build(const std::vector<Rec>& recs, uint64_t ts0 = 1000) {
    Files f;
    for (std::size_t i = 0; i < recs.size(); ++i) {
        const Rec& r = recs[i];
        const auto bytes = bytes_of(r.payload);
        uint32_t sum = payload_checksum(bytes);
        if (r.bad_checksum) sum ^= 1;
        if (r.inline_) {
            RedexIndexEntry e{r.seq, 0, 0, sum | kInlineFlag};
            for (int b = 0; b < 4; ++b) {
                e.offset |= uint32_t(bytes[b]) << (8 * b);
                e.len |= uint32_t(bytes[4 + b]) << (8 * b);
            }
            append_to(f.idx, idx_record(e.seq, e.offset, e.len, e.checksum_word));
        } else {
            const uint32_t off = r.offset_override != UINT32_MAX ? r.offset_override : uint32_t(f.dat.size());
            append_to(f.idx, idx_record(r.seq, off, uint32_t(bytes.size()), sum));
            if (r.offset_override == UINT32_MAX) append_to(f.dat, bytes);
        }
        append_to(f.ts, le64(ts0 + i));
    }
    return f;
}

void write_gen(const fs::path& dir, const Files& f, bool with_ts = true) {
    write_file(dir / "dat", f.dat);
    write_file(dir / "idx", f.idx);
    if (with_ts) write_file(dir / "ts", f.ts);
}

struct Kept {
    uint64_t seq;
    std::string payload;
    uint64_t ts;
    friend bool operator==(const Kept&, const Kept&) = default;
};

std::ostream& operator<<(std::ostream& os, const Kept& k) {
    return os << "{" << k.seq << ", " << k.payload << ", " << k.ts << "}";
}

struct Expect {
    std::vector<Kept> kept;
    uint64_t next_seq;
    uint32_t gen;
    uint64_t dat, idx, ts;  // file lengths
};

class RedexRecovery : public ::testing::Test {
protected:
    fs::path chan() const { return dir_.path() / "chan"; }
    fs::path gen(uint32_t g) const { return chan() / disk::generation_dir_name(g); }

    Result<std::shared_ptr<RedexFile>, RedexError> open() {
        return RedexFile::open_persistent(dir_.path(), "chan", persistent_config(), {runtime_->handle(), clock_});
    }

    void check(const Expect& want) {
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "first open" : "second open");
            auto f = open();
            ASSERT_TRUE(f) << f.error().to_string();
            std::vector<Kept> got;
            const auto ts = (*f)->timestamps();
            const auto evs = (*f)->read_range(0, UINT64_MAX);
            ASSERT_EQ(evs.size(), ts.size());
            for (std::size_t i = 0; i < evs.size(); ++i) got.push_back({evs[i].seq(), payload_text(evs[i]), ts[i]});
            EXPECT_EQ(got, want.kept);
            EXPECT_EQ((*f)->next_seq(), want.next_seq);
            EXPECT_EQ(disk::read_manifest(chan()), std::optional<uint32_t>(want.gen));
            EXPECT_EQ(file_len(gen(want.gen) / "dat"), want.dat);
            EXPECT_EQ(file_len(gen(want.gen) / "idx"), want.idx);
            EXPECT_EQ(file_len(gen(want.gen) / "ts"), want.ts);
            EXPECT_FALSE(fs::exists(chan() / "manifest.tmp"));
            ASSERT_TRUE((*f)->close());
        }
    }

    ScratchDir dir_;
    std::shared_ptr<rt::Runtime> runtime_ = small_runtime();
    std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
};

TEST_F(RedexRecovery, NewChannel) {
    check({{}, 0, 1, 0, 0, 0});
    EXPECT_EQ(read_file(chan() / "manifest"),
              (std::vector<uint8_t>{0x52, 0x45, 0x44, 0x4D, 1, 1, 0, 0, 0, 0, 0, 0, 0x3E, 0xE1, 0xC1, 0x50}));
}

TEST_F(RedexRecovery, InvalidManifestFallsBackToHighestCompleteGeneration) {
    for (int variant = 0; variant < 2; ++variant) {
        SCOPED_TRACE(variant == 0 ? "one bit flipped" : "15 bytes");
        fs::remove_all(chan());
        write_gen(gen(1), build({{0, "old"}}));
        write_gen(gen(2), build({{0, "aa"}, {1, "bbb"}}));
        auto m = disk::encode_manifest(1);
        std::vector<uint8_t> bytes(m.begin(), m.end());
        if (variant == 0)
            bytes[6] ^= 0x10;
        else
            bytes.pop_back();
        write_file(chan() / "manifest", bytes);
        check({{{0, "aa", 1000}, {1, "bbb", 1001}}, 2, 2, 5, 40, 16});
        EXPECT_FALSE(fs::exists(gen(1)));
    }
}

// A generation is complete with `idx` and `dat`; a missing `ts` is rebuilt with the open time.
TEST_F(RedexRecovery, GenerationWithoutTsIsCompleteAndOlderOnesGo) {
    write_gen(gen(2), build({{0, "two"}}));
    write_gen(gen(3), build({{4, "three"}, {5, "x"}}), /*with_ts=*/false);
    check({{{4, "three", kOpenTime}, {5, "x", kOpenTime}}, 6, 3, 6, 40, 16});
    EXPECT_FALSE(fs::exists(gen(2)));
}

std::vector<uint8_t> manifest_bytes(uint32_t g) {
    const auto m = disk::encode_manifest(g);
    return {m.begin(), m.end()};
}

// Which generation an open takes, what it leaves on disk, and when it refuses rather than start an
// empty channel over data it cannot read.
TEST_F(RedexRecovery, GenerationChoiceNeverDeletesData) {
    struct Row {
        const char* what;
        std::function<void()> make;
        std::vector<Kept> kept;  // empty with `error` set: the open fails
        uint64_t next_seq;
        uint32_t gen;
        std::optional<uint32_t> manifest;  // what the manifest names afterwards
        std::vector<uint32_t> present;     // generation directories left, highest first
        std::string error;                 // the error text after "<channel dir>"
    };
    const std::vector<Row> rows =
        {
            {"newest generation without idx: the older complete one is used, the newer one stays",
             [&] {
        write_gen(gen(1), build({{0, "one"}}));
        Files f = build({{0, "one"}, {1, "lost"}});
        write_file(gen(2) / "dat", f.dat);
        write_file(gen(2) / "ts", f.ts);
        write_file(chan() / "manifest", manifest_bytes(2));
             },
             {{0, "one", 1000}},
             1,
             1,
             2,
             {2, 1},
             ""},
            {"newest generation without dat, no manifest: the older one is used, the newer one stays",
             [&] {
        write_gen(gen(3), build({{7, "seven"}}));
        write_file(gen(4) / "idx", build({{7, "seven"}, {8, "eight"}}).idx);
             },
             {{7, "seven", 1000}},
             8,
             3,
             std::nullopt,
             {4, 3},
             ""},
                           {"compaction output never switched to is removed",
                            [&] {
        write_gen(gen(2), build({{3, "a"}, {4, "b"}}));
        write_gen(gen(3), build({{4, "b"}}));
        write_file(chan() / "manifest", manifest_bytes(2));
                            },
                            {{3, "a", 1000}, {4, "b", 1001}},
                            5,
                            2,
                            2,
                            {2},
                            ""},
        {"an older generation without idx stays",
         [&] {
        write_file(gen(1) / "dat", bytes_of("orphan"));
        write_gen(gen(2), build({{3, "c"}}));
        write_file(chan() / "manifest", manifest_bytes(2));
         },
         {{3, "c", 1000}},
         4,
         2,
         2,
         {2, 1},
         ""},
        {"an empty newer generation is removed",
         [&] {
        write_gen(gen(1), build({{0, "a"}}));
        fs::create_directories(gen(2));
        write_file(gen(2) / "ts", {});
         },
         {{0, "a", 1000}},
         1,
         1,
         1,
         {1},
         ""},
        {"an empty generation named by the manifest is a new channel there",
         [&] {
        fs::create_directories(gen(5));
        write_file(chan() / "manifest", manifest_bytes(5));
         },
         {},
         0,
         5,
         5,
         {5},
         ""},
        {"only a generation without idx: refused, nothing removed",
         [&] {
        Files f = build({{0, "abc"}});
        write_file(gen(2) / "dat", f.dat);
        write_file(gen(2) / "ts", f.ts);
        write_file(chan() / "manifest", manifest_bytes(2));
         },
         {},
         0,
         0,
         2,
         {2},
         " (nothing was removed): v0000000002: no idx; has dat (3 bytes), ts (8 bytes)"},
        {"the manifest names a generation that is gone: refused",
         [&] {
        fs::create_directories(chan());
        write_file(chan() / "manifest", manifest_bytes(4));
         },
         {},
         0,
         0,
         4,
         {},
         " (nothing was removed): the manifest names v0000000004, which is missing or not a directory"},
        };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(chan());
        row.make();
        std::vector<uint8_t> dat_before;
        if (!row.error.empty() && fs::exists(gen(2) / "dat")) dat_before = read_file(gen(2) / "dat");
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "first open" : "second open");
            auto f = open();
            if (!row.error.empty()) {
                ASSERT_FALSE(f);
                EXPECT_EQ(f.error().to_string(), "io: no usable generation in " + chan().string() + row.error);
            } else {
                ASSERT_TRUE(f) << f.error().to_string();
                std::vector<Kept> got;
                const auto ts = (*f)->timestamps();
                const auto evs = (*f)->read_range(0, UINT64_MAX);
                for (std::size_t i = 0; i < evs.size(); ++i) got.push_back({evs[i].seq(), payload_text(evs[i]), ts[i]});
                EXPECT_EQ(got, row.kept);
                EXPECT_EQ((*f)->next_seq(), row.next_seq);
                EXPECT_EQ((*f)->disk_segment()->live_gen(), row.gen);
                ASSERT_TRUE((*f)->close());
            }
            EXPECT_EQ(disk::read_manifest(chan()), row.manifest);
            EXPECT_EQ(disk::list_generations(chan()).value(), row.present);
        }
        if (!dat_before.empty()) {
            EXPECT_EQ(read_file(gen(2) / "dat"), dat_before);
        }
    }
}

// A compacted channel whose `ts` is lost keeps every entry with its sequence number.
TEST_F(RedexRecovery, CompactedChannelWithoutTsKeepsItsEntries) {
    {
        auto f = open();
        ASSERT_TRUE(f) << f.error().to_string();
        for (int i = 0; i < 10; ++i) ASSERT_TRUE((*f)->append(bytes_of("e" + std::to_string(i))));
        ASSERT_TRUE((*f)->compact_to(3));
        ASSERT_TRUE((*f)->close());
    }
    ASSERT_TRUE(fs::remove(gen(2) / "ts"));
    clock_->advance(std::chrono::seconds(5));
    const uint64_t open_time = kOpenTime + 5'000'000'000ULL;
    {
        auto f = open();
        ASSERT_TRUE(f) << f.error().to_string();
        const auto evs = (*f)->read_range(0, UINT64_MAX);
        ASSERT_EQ(evs.size(), 7u);
        for (std::size_t i = 0; i < evs.size(); ++i) {
            EXPECT_EQ(evs[i].seq(), i + 3);
            EXPECT_EQ(payload_text(evs[i]), "e" + std::to_string(i + 3));
        }
        EXPECT_EQ((*f)->timestamps(), std::vector<uint64_t>(7, open_time));
        EXPECT_EQ(file_len(gen(2) / "ts"), 56u);
        ASSERT_EQ((*f)->append(bytes_of("e10")).value(), 10u);
        ASSERT_TRUE((*f)->close());
    }
    auto f = open();
    ASSERT_TRUE(f) << f.error().to_string();
    EXPECT_EQ((*f)->len(), 8u);
    EXPECT_EQ((*f)->first_retained_seq(), 3u);
    EXPECT_EQ((*f)->next_seq(), 11u);
    EXPECT_EQ(disk::list_generations(chan()).value(), std::vector<uint32_t>{2});
}

// Compaction numbers its generation above one that recovery kept, never writing over it.
TEST_F(RedexRecovery, CompactionSkipsAKeptGeneration) {
    write_gen(gen(1), build({{0, "a"}, {1, "b"}}));
    write_file(gen(2) / "dat", bytes_of("kept"));
    write_file(chan() / "manifest", manifest_bytes(2));
    auto f = open();
    ASSERT_TRUE(f) << f.error().to_string();
    ASSERT_TRUE((*f)->compact_to(1));
    EXPECT_EQ((*f)->disk_segment()->live_gen(), 3u);
    EXPECT_EQ(read_file(gen(2) / "dat"), bytes_of("kept"));
    EXPECT_EQ(disk::read_manifest(chan()), std::optional<uint32_t>(3));
    ASSERT_TRUE((*f)->close());
}

TEST_F(RedexRecovery, FlatLegacyFilesMoveIntoTheFirstGeneration) {
    write_gen(chan(), build({{0, "legacy"}, {1, "files"}}));
    check({{{0, "legacy", 1000}, {1, "files", 1001}}, 2, 1, 11, 40, 16});
    EXPECT_FALSE(fs::exists(chan() / "idx"));
    EXPECT_FALSE(fs::exists(chan() / "dat"));
}

TEST_F(RedexRecovery, RepairsOfTornAndInconsistentFiles) {
    struct Row {
        const char* what;
        std::function<void(const fs::path&)> make;
        Expect want;
        uint64_t checksum_failures;
    };
    const std::vector<Row> rows =
        {
            {"45-byte idx keeps two records",
             [](const fs::path& g) {
        Files f = build({{0, "ab"}, {1, "cd"}, {2, "ef"}});
        f.idx.resize(45);
        write_gen(g, f);
             },
             {{{0, "ab", 1000}, {1, "cd", 1001}}, 2, 1, 4, 40, 16},
             0},
            {"truncated dat: inline records are stepped over",
             [](const fs::path& g) {
        Files f = build({{0, "hello"}, {1, "world"}, {2, "12345678", true}});
        f.dat.resize(7);
        write_gen(g, f);
             },
             {{{0, "hello", 1000}}, 1, 1, 5, 20, 8},
             0},
                           {"a middle record past dat stays in idx and is skipped",
                            [](const fs::path& g) {
        write_gen(g, build({{0, "hello"}, {1, "ghost", false, false, 100}, {2, "world"}}));
                            },
                            {{{0, "hello", 1000}, {2, "world", 1002}}, 3, 1, 10, 60, 24},
                            1},
        {"unreferenced dat bytes are cut",
         [](const fs::path& g) {
        Files f = build({{0, "hello"}});
        append_to(f.dat, bytes_of("garbage"));
        write_gen(g, f);
         },
         {{{0, "hello", 1000}}, 1, 1, 5, 20, 8},
         0},
        {"empty idx: dat cut to 0",
         [](const fs::path& g) {
        write_gen(g, Files{bytes_of("stray"), {}, {}});
         },
         {{}, 0, 1, 0, 0, 0},
         0},
        {"bad checksum: kept in idx, not returned",
         [](const fs::path& g) {
        write_gen(g, build({{0, "a"}, {1, "b", false, true}, {2, "c"}}));
         },
         {{{0, "a", 1000}, {2, "c", 1002}}, 3, 1, 3, 60, 24},
         1},
        // Damaged records keep their numbers: appends continue above them.
        {"bad checksum on the last record: numbering goes on above it",
         [](const fs::path& g) {
        write_gen(g, build({{0, "a"}, {1, "b", false, true}, {2, "c", false, true}}));
         },
         {{{0, "a", 1000}}, 3, 1, 3, 60, 24},
         2},
        {"the only record damaged: numbering goes on above it",
         [](const fs::path& g) {
        write_gen(g, build({{7, "x", false, true}}));
         },
         {{}, 8, 1, 1, 20, 8},
         1},
        // The payload checksum does not cover a record's seq: one flipped bit there breaks the order
        // alone, and its neighbours, which agree by position, show it. It is a hole; nothing after it
        // is cut and the numbering goes on from the last record.
        {"one seq damaged upwards: a hole, the records after it kept",
         [](const fs::path& g) {
        write_gen(g, build({{0, "a"}, {1, "b"}, {2 + (1ull << 40), "c"}, {3, "d"}, {4, "e"}}));
         },
         {{{0, "a", 1000}, {1, "b", 1001}, {3, "d", 1003}, {4, "e", 1004}}, 5, 1, 5, 100, 40},
         1},
        {"one seq damaged downwards: a hole, the records after it kept",
         [](const fs::path& g) {
        write_gen(g, build({{10, "a"}, {11, "b"}, {12 - 8, "c"}, {13, "d"}, {14, "e"}}));
         },
         {{{10, "a", 1000}, {11, "b", 1001}, {13, "d", 1003}, {14, "e", 1004}}, 15, 1, 5, 100, 40},
         1},
        {"seqs 5, 6, 6, 7 keep 5 and 6",
         [](const fs::path& g) {
        write_gen(g, build({{5, "a"}, {6, "b"}, {6, "c"}, {7, "d"}}));
         },
         {{{5, "a", 1000}, {6, "b", 1001}}, 7, 1, 2, 40, 16},
         0},
        {"missing ts: the open time, written",
         [](const fs::path& g) {
        write_gen(g, build({{0, "a"}, {1, "b"}, {2, "c"}}), false);
         },
         {{{0, "a", kOpenTime}, {1, "b", kOpenTime}, {2, "c", kOpenTime}}, 3, 1, 3, 60, 24},
         0},
        {"short ts: stored values kept, the rest the open time",
         [](const fs::path& g) {
        Files f = build({{0, "a"}, {1, "b"}, {2, "c"}});
        f.ts.resize(12);  // one whole record and half of another
        write_gen(g, f);
         },
         {{{0, "a", 1000}, {1, "b", kOpenTime}, {2, "c", kOpenTime}}, 3, 1, 3, 60, 24},
         0},
        {"long ts is cut to one record per idx record",
         [](const fs::path& g) {
        Files f = build({{0, "a"}, {1, "b"}});
        append_to(f.ts, le64(77));
        append_to(f.ts, le64(78));
        write_gen(g, f);
         },
         {{{0, "a", 1000}, {1, "b", 1001}}, 2, 1, 2, 40, 16},
         0},
        // What a writer killed while open leaves: idx and ts run ahead of their records with zeros,
        // and an append it was copying has its seq (stored last) still at 0.
        {"zero-filled reserve after idx and ts is cut",
         [](const fs::path& g) {
        Files f = build({{0, "ab"}, {1, ""}, {2, "c"}});
        f.idx.resize(f.idx.size() + 65536 + 7);
        f.ts.resize(f.ts.size() + 65536);
        write_gen(g, f);
         },
         {{{0, "ab", 1000}, {1, "", 1001}, {2, "c", 1002}}, 3, 1, 3, 60, 24},
         0},
        {"a record torn before its seq: cut with its payload and timestamp",
         [](const fs::path& g) {
        Files f = build({{0, "ab"}, {1, "cd"}, {2, "torn"}});
        std::fill(f.idx.begin() + 40, f.idx.begin() + 48, 0);  // record 2 without its seq
        f.idx.resize(f.idx.size() + 4096);
        f.ts.resize(f.ts.size() + 4096);
        write_gen(g, f);
         },
         {{{0, "ab", 1000}, {1, "cd", 1001}}, 2, 1, 4, 40, 16},
         0},
        {"a record torn with only its checksum word: cut, no checksum failure",
         [](const fs::path& g) {
        Files f = build({{0, "ab"}, {1, "cd"}, {2, "torn"}});
        std::fill(f.idx.begin() + 40, f.idx.begin() + 56, 0);
        f.dat.resize(4);  // its payload never reached dat
        write_gen(g, f);
         },
         {{{0, "ab", 1000}, {1, "cd", 1001}}, 2, 1, 4, 40, 16},
         0},
        {"the first record keeps seq 0",
         [](const fs::path& g) {
        Files f = build({{0, "only"}});
        f.idx.resize(f.idx.size() + 4096);
        write_gen(g, f);
         },
         {{{0, "only", 1000}}, 1, 1, 4, 20, 8},
         0},
        };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(chan());
        row.make(gen(1));
        write_file(chan() / "manifest", [] {
            auto m = disk::encode_manifest(1);
            return std::vector<uint8_t>(m.begin(), m.end());
        }());
        check(row.want);
        auto f = open();
        ASSERT_TRUE(f);
        EXPECT_EQ((*f)->recovery_checksum_failures(), row.checksum_failures);
    }
}

TEST_F(RedexRecovery, BadChecksumWithOrderBreakThenAppendSurvivesReopen) {
    // seq 1 fails its checksum; the survivors 0, 2, 3, 1 break order after 3: idx keeps 0, 1(bad), 2,
    // 3. (The last record's seq is more than one flipped bit off the 4 its position gives it: not a
    // damaged seq field, which would make it a hole.)
    write_gen(gen(1), build({{0, "a"}, {1, "b", false, true}, {2, "c"}, {3, "x"}, {1, "d"}}));
    {
        auto f = open();
        ASSERT_TRUE(f) << f.error().to_string();
        EXPECT_EQ((*f)->next_seq(), 4u);
        EXPECT_EQ(file_len(gen(1) / "idx"), 80u);
        EXPECT_EQ(file_len(gen(1) / "ts"), 32u);
        ASSERT_EQ((*f)->append(bytes_of("e")).value(), 4u);
        ASSERT_TRUE((*f)->close());
    }
    check({{{0, "a", 1000}, {2, "c", 1002}, {3, "x", 1003}, {4, "e", kOpenTime}}, 5, 1, 5, 100, 40});
}

// Recovery reads and cuts each file through the descriptor the appends then write on: after every
// kind of repair, the next appends (one alone, then a batch) land right after the records kept, and
// a second open finds them all.
TEST_F(RedexRecovery, AppendsAfterARepairFollowTheKeptRecords) {
    struct Row {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::vector<Kept> kept;
        uint64_t next_seq;
    };
    const std::vector<Row> rows =
        {
            {"a torn idx record and a longer ts",
             [](const fs::path& g) {
        Files f = build({{0, "ab"}, {1, "cd"}, {2, "ef"}});
        f.idx.resize(45);
        write_gen(g, f);
             },
             {{0, "ab", 1000}, {1, "cd", 1001}},
             2},
            {"the zeroed reserve of a killed writer in idx and ts",
             [](const fs::path& g) {
        Files f = build({{0, "ab"}, {1, "cd"}});
        f.idx.resize(f.idx.size() + 4096);
        f.ts.resize(f.ts.size() + 4096);
        write_gen(g, f);
             },
             {{0, "ab", 1000}, {1, "cd", 1001}},
             2},
                           {"no ts at all",
                            [](const fs::path& g) {
        write_gen(g, build({{0, "ab"}, {1, "cd"}}), false);
                            },
                            {{0, "ab", kOpenTime}, {1, "cd", kOpenTime}},
                            2},
        {"a ts record short",
         [](const fs::path& g) {
        Files f = build({{0, "ab"}, {1, "cd"}});
        f.ts.resize(12);
        write_gen(g, f);
         },
         {{0, "ab", 1000}, {1, "cd", kOpenTime}},
         2},
        {"unreferenced dat bytes",
         [](const fs::path& g) {
        Files f = build({{0, "ab"}});
        append_to(f.dat, bytes_of("garbage"));
        write_gen(g, f);
         },
         {{0, "ab", 1000}},
         1},
        {"a last payload past dat",
         [](const fs::path& g) {
        Files f = build({{0, "ab"}, {1, "cd"}});
        f.dat.resize(3);
        write_gen(g, f);
         },
         {{0, "ab", 1000}},
         1},
        {"an order break cuts idx and dat",
         [](const fs::path& g) {
        write_gen(g, build({{0, "ab"}, {1, "cd"}, {5, "xy"}, {0, "zz"}}));
         },
         {{0, "ab", 1000}, {1, "cd", 1001}, {5, "xy", 1002}},
         6},
        };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(chan());
        row.make(gen(1));
        write_file(chan() / "manifest", [] {
            auto m = disk::encode_manifest(1);
            return std::vector<uint8_t>(m.begin(), m.end());
        }());
        std::vector<Kept> want = row.kept;
        uint64_t dat = 0;
        for (const Kept& k : want) dat += k.payload.size();
        {
            auto f = open();
            ASSERT_TRUE(f) << f.error().to_string();
            ASSERT_EQ((*f)->append(bytes_of("one")).value(), row.next_seq);
            const auto two = bytes_of("two"), three = bytes_of("three");
            const std::span<const uint8_t> batch[] = {two, three};
            ASSERT_EQ((*f)->append_batch(batch).value(), std::optional<uint64_t>(row.next_seq + 1));
            ASSERT_TRUE((*f)->close());
        }
        for (const char* p : {"one", "two", "three"}) {
            want.push_back({row.next_seq + (want.size() - row.kept.size()), p, kOpenTime});
            dat += std::string_view(p).size();
        }
        check({want, row.next_seq + 3, 1, dat, want.size() * 20, want.size() * 8});
    }
}

// A record damaged in place (its payload no longer matches its checksum), then an append: the new
// record is numbered above the damaged one, so the next open keeps it (numbered from 0 again, it
// would read as a record torn before its seq and be cut).
TEST_F(RedexRecovery, AppendAfterADamagedRecordSurvivesReopen) {
    for (const char* layout : {"only", "last"}) {
        SCOPED_TRACE(layout);
        fs::remove_all(chan());
        if (std::string_view(layout) == "only")
            write_gen(gen(1), build({{0, "x", false, true}}));
        else
            write_gen(gen(1), build({{0, "a"}, {1, "x", false, true}}));
        write_file(chan() / "manifest", [] {
            auto m = disk::encode_manifest(1);
            return std::vector<uint8_t>(m.begin(), m.end());
        }());
        const bool only = std::string_view(layout) == "only";
        {
            auto f = open();
            ASSERT_TRUE(f) << f.error().to_string();
            ASSERT_EQ((*f)->append(bytes_of("y")).value(), only ? 1u : 2u);
            ASSERT_TRUE((*f)->close());
        }
        if (only)
            check({{{1, "y", kOpenTime}}, 2, 1, 2, 40, 16});
        else
            check({{{0, "a", 1000}, {2, "y", kOpenTime}}, 3, 1, 3, 60, 24});
    }
}

// An unreadable record stays in idx as a hole, counted at every open, until it is written back or a
// compaction drops it with the front: compact_to(0) writes the next generation without the holes below
// the first readable entry (a record superseded by the entries after it), and every compaction keeps
// the holes above its first kept entry, still unreadable, named and repairable after a restart.
TEST_F(RedexRecovery, ACompactionDropsOnlyTheHolesInFrontOfWhatItKeeps) {
    struct Row {
        const char* what;
        std::vector<Rec> recs;
        bool append;
        uint64_t drop;
        uint64_t failures_after;  // at the next open
        uint64_t next_seq;
        std::vector<uint64_t> unreadable;  // after the next open
        std::vector<std::string> readable;
    };
    const std::vector<Row> rows = {
        {"replaced by an append", {{0, "x", false, true}}, true, 0, 0, 2, {}, {"y"}},
        {"in the middle", {{0, "a"}, {1, "x", false, true}, {2, "b"}}, false, 0, 1, 3, {1}, {"a", "b"}},
        {"at the top", {{0, "a"}, {1, "x", false, true}}, false, 0, 1, 2, {1}, {"a"}},
        {"in front and in the middle",
         {{0, "x", false, true}, {1, "a"}, {2, "z", false, true}, {3, "b"}},
         false,
         0,
         1,
         4,
         {2},
         {"a", "b"}},
        {"dropping one entry",
         {{0, "a"}, {1, "x", false, true}, {2, "b"}, {3, "z", false, true}, {4, "c"}},
         false,
         1,
         1,
         5,
         {3},
         {"b", "c"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(chan());
        write_gen(gen(1), build(row.recs));
        {
            auto f = open();
            ASSERT_TRUE(f) << f.error().to_string();
            EXPECT_GE((*f)->recovery_checksum_failures(), 1u);
            if (row.append) {
                ASSERT_TRUE((*f)->append(bytes_of("y")));
            }
            ASSERT_TRUE((*f)->compact_to(row.drop));
            EXPECT_EQ((*f)->holes_on_disk(), row.failures_after);
            ASSERT_TRUE((*f)->close());
        }
        for (int round = 0; round < 2; ++round) {
            auto f = open();
            ASSERT_TRUE(f) << f.error().to_string();
            EXPECT_EQ((*f)->recovery_checksum_failures(), row.failures_after);
            EXPECT_EQ((*f)->next_seq(), row.next_seq);
            EXPECT_EQ((*f)->unreadable_seqs(), row.unreadable);
            std::vector<std::string> got;
            for (const auto& ev : (*f)->read_range(0, row.next_seq)) got.push_back(payload_text(ev));
            EXPECT_EQ(got, row.readable);
            if (!row.unreadable.empty()) {
                auto checked = (*f)->read_range_checked(0, row.next_seq);
                ASSERT_FALSE(checked);
                EXPECT_NE(checked.error().to_string().find("seq " + std::to_string(row.unreadable.front()) + " "),
                          std::string::npos)
                    << checked.error().to_string();
            }
            ASSERT_TRUE((*f)->close());
        }
        // A kept hole is written back where it lies and reads like any entry after a restart.
        if (row.unreadable.empty()) continue;
        const uint64_t seq = row.unreadable.front();
        {
            auto f = open();
            ASSERT_TRUE(f) << f.error().to_string();
            auto repaired = (*f)->repair_entry(seq, bytes_of("fixed"));
            ASSERT_TRUE(repaired) << repaired.error().to_string();
            EXPECT_TRUE(*repaired);
            ASSERT_TRUE((*f)->close());
        }
        auto f = open();
        ASSERT_TRUE(f) << f.error().to_string();
        EXPECT_EQ((*f)->recovery_checksum_failures(), 0u);
        EXPECT_TRUE((*f)->unreadable_seqs().empty());
        auto one = (*f)->read_range(seq, seq + 1);
        ASSERT_EQ(one.size(), 1u);
        EXPECT_EQ(payload_text(one[0]), "fixed");
        ASSERT_TRUE((*f)->close());
    }
}

TEST_F(RedexRecovery, SymlinkedGenerationIsNotFollowed) {
    ScratchDir outside;
    write_gen(outside.path() / "g", build({{0, "elsewhere"}}));
    write_gen(gen(1), build({{0, "here"}}));
    fs::create_directory_symlink(outside.path() / "g", gen(2));
    auto m = disk::encode_manifest(2);
    write_file(chan() / "manifest", std::vector<uint8_t>(m.begin(), m.end()));
    check({{{0, "here", 1000}}, 1, 1, 4, 20, 8});
    EXPECT_EQ(read_file(outside.path() / "g" / "dat"), bytes_of("elsewhere"));
}

TEST_F(RedexRecovery, LinkedChannelDirectoryIsRefused) {
    ScratchDir outside;
    fs::create_directory(outside.path() / "sub");
    fs::create_directory_symlink(outside.path(), chan());
    for (const char* name : {"chan", "chan/sub"}) {  // the link itself, and a real directory behind it
        SCOPED_TRACE(name);
        auto f = RedexFile::open_persistent(dir_.path(), name, persistent_config(), {runtime_->handle(), clock_});
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().to_string(), "io: " + chan().string() + " is not a directory (os error 20)");
    }
    EXPECT_TRUE(fs::is_empty(outside.path() / "sub"));
}

TEST_F(RedexRecovery, StaleManifestTmpIsRemoved) {
    write_gen(gen(1), build({{0, "a"}}));
    auto m = disk::encode_manifest(1);
    write_file(chan() / "manifest", std::vector<uint8_t>(m.begin(), m.end()));
    write_file(chan() / "manifest.tmp", bytes_of("half"));
    check({{{0, "a", 1000}}, 1, 1, 1, 20, 8});

    // A link left as manifest.tmp while the manifest must be rewritten is replaced, not followed.
    ScratchDir outside;
    write_file(outside.path() / "victim", bytes_of("keep"));
    fs::remove(chan() / "manifest");
    fs::create_symlink(outside.path() / "victim", chan() / "manifest.tmp");
    check({{{0, "a", 1000}}, 1, 1, 1, 20, 8});
    EXPECT_EQ(read_file(outside.path() / "victim"), bytes_of("keep"));
}

TEST_F(RedexRecovery, IdxThatIsADirectoryIsRefused) {
    fs::create_directories(gen(1) / "idx");
    write_file(gen(1) / "dat", bytes_of("x"));
    auto f = open();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().to_string(), "io: no usable generation in " + chan().string() +
                                         " (nothing was removed): v0000000001: idx is not a regular file; no ts; "
                                         "has dat (1 bytes)");
    EXPECT_TRUE(fs::is_directory(gen(1) / "idx"));
}

TEST(RedexRecoveryNames, ChannelSegmentsAreCheckedAgain) {
    ScratchDir dir;
    for (const char* bad : {"../escape", "a/../../b", "a//b", "./a", "a\\b"}) {
        auto r = disk::channel_dir(dir.path(), bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind, RedexError::Kind::Channel);
    }
    EXPECT_EQ(disk::channel_dir(dir.path(), "cortex/tasks").value(), dir.path() / "cortex" / "tasks");
    EXPECT_EQ(disk::parse_generation_name("v4294967295"), std::optional<uint32_t>(UINT32_MAX));
    EXPECT_EQ(disk::parse_generation_name("v4294967296"), std::nullopt);
    EXPECT_EQ(disk::parse_generation_name("v000000001"), std::nullopt);
    EXPECT_EQ(disk::parse_generation_name("v00000000a1"), std::nullopt);
}

}  // namespace
}  // namespace qel::redex
