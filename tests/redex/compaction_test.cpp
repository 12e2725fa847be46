// Dropping entries from the front: retention counts, compact_to in memory and on disk (a new
// generation, the manifest switch, reopen), its refusals, skip_to, and heap-only files near the
// u32 offset ceiling that keep appending after dropping.

#include "file_support.hpp"
#include "redex/disk/segment.hpp"
#include "runtime/node_clock.hpp"

namespace qel::redex {
namespace {

using namespace test;
using namespace std::chrono_literals;

std::vector<uint64_t> seqs(const std::shared_ptr<RedexFile>& f) {
    std::vector<uint64_t> out;
    for (const auto& e : f->read_range(0, UINT64_MAX)) out.push_back(e.seq());
    return out;
}

TEST(RedexRetention, DropCountsOfEachLimit) {
    auto clock = std::make_shared<rt::ManualClock>();
    struct Case {
        const char* what;
        RedexFileConfig config;
        std::vector<uint64_t> wall_s;  // the clock's wall time (seconds) at each append
        uint64_t now_s;
        uint64_t dropped;
    };
    auto cfg = [](std::optional<uint64_t> events, std::optional<uint64_t> bytes, std::optional<uint64_t> age_ns) {
        RedexFileConfig c;
        c.retention_max_events = events;
        c.retention_max_bytes = bytes;
        c.retention_max_age_ns = age_ns;
        return c;
    };
    const Case cases[] = {
        {"no limit", cfg({}, {}, {}), {1, 2, 3, 4, 5}, 10, 0},
        {"event limit", cfg(3, {}, {}), {1, 2, 3, 4, 5}, 10, 2},
        {"event limit not reached", cfg(5, {}, {}), {1, 2, 3, 4, 5}, 10, 0},
        // 5-byte payloads cost 25: 60 keeps the two newest
        {"byte limit", cfg({}, 60, {}), {1, 2, 3, 4, 5}, 10, 3},
        {"byte limit exactly met", cfg({}, 50, {}), {1, 2, 3, 4, 5}, 10, 3},
        {"age limit", cfg({}, {}, 5'000'000'000), {1, 2, 3, 4, 5}, 8, 2},
        // the last timestamp below the cutoff counts, even behind a newer-looking one
        {"age out of order", cfg({}, {}, 5'000'000'000), {1, 9, 2, 9, 9}, 10, 3},
        {"largest count wins", cfg(4, 60, 5'000'000'000), {1, 2, 3, 4, 5}, 8, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto f = RedexFile::create_in_memory("ret", c.config, {{}, clock});
        for (std::size_t i = 0; i < c.wall_s.size(); ++i) {
            clock->set_wall_ns(c.wall_s[i] * 1'000'000'000ULL);
            ASSERT_TRUE(f->append(bytes_of("abcd" + std::to_string(i))));
        }
        clock->set_wall_ns(c.now_s * 1'000'000'000ULL);
        EXPECT_EQ(f->retention_drop_count(), c.dropped);
        EXPECT_EQ(f->apply_retention().value(), c.dropped);
        EXPECT_EQ(f->len(), 5 - c.dropped);
        EXPECT_EQ(f->next_seq(), 5u);
        EXPECT_EQ(f->apply_retention().value(), 0u) << "a second evaluation finds nothing more";
    }
}

class RedexCompaction : public ::testing::Test {
protected:
    fs::path chan() const { return dir_.path() / "log"; }
    std::shared_ptr<RedexFile> open() {
        auto f = RedexFile::open_persistent(dir_.path(), "log", cfg_, {runtime_->handle(), clock_});
        EXPECT_TRUE(f) << f.error().to_string();
        return f ? *f : nullptr;
    }
    void write_gen(uint32_t g, const std::vector<uint8_t>& dat, const std::vector<uint8_t>& idx,
                   const std::vector<uint8_t>& ts) {
        const fs::path d = chan() / disk::generation_dir_name(g);
        write_file(d / "dat", dat);
        write_file(d / "idx", idx);
        write_file(d / "ts", ts);
        auto m = disk::encode_manifest(g);
        write_file(chan() / "manifest", std::vector<uint8_t>(m.begin(), m.end()));
    }

    ScratchDir dir_;
    RedexFileConfig cfg_ = persistent_config();
    std::shared_ptr<rt::Runtime> runtime_ = small_runtime();
    std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
};

TEST_F(RedexCompaction, NewGenerationManifestAndReopen) {
    auto f = open();
    for (int i = 0; i < 5; ++i) {
        clock_->advance(1s);
        ASSERT_TRUE(f->append(bytes_of("entry-" + std::to_string(i))));
    }
    const auto ts_before = f->timestamps();
    ASSERT_TRUE(f->compact_to(0));
    EXPECT_TRUE(fs::exists(chan() / "v0000000001")) << "a count of 0 changes nothing";

    ASSERT_TRUE(f->compact_to(2));
    EXPECT_FALSE(fs::exists(chan() / "v0000000001"));
    const auto manifest = read_file(chan() / "manifest");
    ASSERT_EQ(manifest.size(), 16u);
    EXPECT_EQ(std::vector<uint8_t>(manifest.begin() + 4, manifest.end()),
              (std::vector<uint8_t>{1, 2, 0, 0, 0, 0, 0, 0, 0x7E, 0x22, 0x5A, 0x93}));
    EXPECT_EQ(read_file(chan() / "v0000000002/dat"), bytes_of("entry-2entry-3entry-4"));
    EXPECT_EQ(file_len(chan() / "v0000000002/idx"), 60u);
    EXPECT_EQ(seqs(f), (std::vector<uint64_t>{2, 3, 4}));
    EXPECT_EQ(f->first_retained_seq(), 2u);
    EXPECT_EQ(f->next_seq(), 5u);
    EXPECT_TRUE(f->read_range(0, 2).empty());

    ASSERT_EQ(f->append(bytes_of("entry-5")).value(), 5u);  // lands in the new generation at offset 21
    EXPECT_EQ(file_len(chan() / "v0000000002/dat"), 28u);
    ASSERT_TRUE(f->close());
    f.reset();

    auto again = open();
    auto evs = again->read_range(0, UINT64_MAX);
    ASSERT_EQ(evs.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(evs[i].seq(), i + 2);
        EXPECT_EQ(payload_text(evs[i]), "entry-" + std::to_string(i + 2));
    }
    const auto ts_after = again->timestamps();
    EXPECT_EQ(std::vector<uint64_t>(ts_after.begin(), ts_after.begin() + 3),
              std::vector<uint64_t>(ts_before.begin() + 2, ts_before.end()));
    EXPECT_EQ(again->next_seq(), 6u);
}

TEST_F(RedexCompaction, InlineEntriesByteLimitAndAllInline) {
    // Three inline entries (the idx fields carry the 8 payload bytes) and no dat.
    std::vector<uint8_t> idx, ts;
    for (uint64_t i = 0; i < 3; ++i) {
        const std::vector<uint8_t> p{uint8_t('a' + i), 1, 2, 3, 4, 5, 6, 7};
        const uint32_t off = p[0] | p[1] << 8 | p[2] << 16 | p[3] << 24;
        const uint32_t len = p[4] | p[5] << 8 | p[6] << 16 | uint32_t(p[7]) << 24;
        append_to(idx, idx_record(i, off, len, payload_checksum(p) | kInlineFlag));
        append_to(ts, le64(100 + i));
    }
    write_gen(1, {}, idx, ts);
    cfg_.retention_max_bytes = 40;
    auto f = open();
    ASSERT_EQ(f->len(), 3u);
    EXPECT_TRUE(f->read_range(0, 1)[0].is_inline());
    EXPECT_EQ(f->apply_retention().value(), 1u) << "inline entries cost 20 each";
    EXPECT_EQ(seqs(f), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(file_len(chan() / "v0000000002/dat"), 0u);
    EXPECT_EQ(read_file(chan() / "v0000000002/idx"), std::vector<uint8_t>(idx.begin() + 20, idx.end()));
    ASSERT_EQ(f->append(bytes_of("heap")).value(), 3u);
    auto evs = f->read_range(0, UINT64_MAX);
    EXPECT_EQ(payload_text(evs[2]), "heap");
    EXPECT_EQ(evs[2].entry.offset, 0u);
}

TEST_F(RedexCompaction, RefusalsLeaveTheFileUnchanged) {
    {
        SCOPED_TRACE("live_gen at u32::MAX");
        std::vector<uint8_t> idx = idx_record(0, 0, 1, payload_checksum(bytes_of("a")));
        append_to(idx, idx_record(1, 1, 1, payload_checksum(bytes_of("b"))));
        write_gen(UINT32_MAX, bytes_of("ab"), idx, [] {
            auto t = le64(1);
            append_to(t, le64(2));
            return t;
        }());
        auto f = open();
        ASSERT_EQ(f->len(), 2u);
        EXPECT_EQ(
            f->compact_to(1).error().to_string(),
            "io: compact_to: live_gen at u32::MAX; refusing further compactions (re-create the channel to reset)");
        EXPECT_EQ(f->len(), 2u);
        EXPECT_TRUE(fs::exists(chan() / "v4294967295/idx"));
        ASSERT_TRUE(f->close());
    }
    fs::remove_all(chan());
    {
        SCOPED_TRACE("a kept payload below dat_base");
        // Offsets 0, 10, 5: dropping the first puts dat_base at 10, above the third entry's payload.
        std::vector<uint8_t> dat = bytes_of("aaaaaccccccbbbbb");
        std::vector<uint8_t> idx = idx_record(0, 0, 5, payload_checksum(bytes_of("aaaaa")));
        append_to(idx, idx_record(1, 10, 5, payload_checksum(bytes_of("cbbbb"))));
        append_to(idx, idx_record(2, 5, 5, payload_checksum(bytes_of("ccccc"))));
        std::vector<uint8_t> ts = le64(1);
        append_to(ts, le64(2));
        append_to(ts, le64(3));
        write_gen(1, dat, idx, ts);
        auto f = open();
        ASSERT_EQ(f->len(), 3u);
        EXPECT_EQ(f->compact_to(1).error().to_string(),
                  "encode failed: compact_to: heap entry with payload_offset=5 below dat_base=10 would corrupt the new "
                  "dat layout");
        EXPECT_EQ(f->len(), 3u);
        EXPECT_FALSE(fs::exists(chan() / "v0000000002"));
    }
}

TEST(RedexSkipTo, Rows) {
    auto f = RedexFile::create_in_memory("skip", {});
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(f->append(bytes_of("e" + std::to_string(i))));
    ASSERT_TRUE(f->skip_to(2));  // at or below next_seq: nothing changes
    ASSERT_TRUE(f->skip_to(4));
    EXPECT_EQ(f->len(), 4u);
    EXPECT_EQ(f->next_seq(), 4u);
    ASSERT_TRUE(f->skip_to(10));
    EXPECT_EQ(f->len(), 0u);
    EXPECT_EQ(f->next_seq(), 10u);
    EXPECT_EQ(f->heap_bounds(), (std::pair<uint64_t, uint64_t>{0, 0}));
    ASSERT_EQ(f->append(bytes_of("x")).value(), 10u);
    EXPECT_EQ(f->read_range(0, 100)[0].entry.offset, 0u);
    ASSERT_TRUE(f->close());
    EXPECT_EQ(f->skip_to(20).error().to_string(), "file closed");

    ScratchDir dir;
    auto rt = small_runtime();
    auto p = RedexFile::open_persistent(dir.path(), "p", persistent_config(), {rt->handle(), nullptr});
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)->skip_to(5).error().to_string(), "channel error: skip_to not supported on persistent files in v1");
}

TEST(RedexHeapOnlyDrops, AppendsGoOnPastTheU32CeilingAfterCompactOrSkip) {
    std::vector<uint8_t> p80(0x80, 0xAB);
    std::vector<uint8_t> p100(0x100, 0xCD);
    {
        SCOPED_TRACE("compact_to");
        auto f = RedexFile::create_in_memory_at_for_test("c", {}, 0xFFFFFF00, 0);
        ASSERT_TRUE(f->append(p80));
        ASSERT_TRUE(f->append(p80));
        EXPECT_EQ(f->append(p100).error().kind, RedexError::Kind::SegmentOffsetOverflow);  // would start at 2^32
        ASSERT_TRUE(f->compact_to(1));
        EXPECT_EQ(f->heap_bounds(), (std::pair<uint64_t, uint64_t>{0, 0x80}));
        ASSERT_EQ(f->append(p100).value(), 2u);
        auto evs = f->read_range(0, 100);
        ASSERT_EQ(evs.size(), 2u);
        EXPECT_EQ(evs[0].payload, std::span<const uint8_t>(p80));
        EXPECT_EQ(evs[0].entry.offset, 0u);
        EXPECT_EQ(evs[1].payload, std::span<const uint8_t>(p100));
        EXPECT_EQ(evs[1].entry.offset, 0x80u);
    }
    {
        SCOPED_TRACE("skip_to");
        auto f = RedexFile::create_in_memory_at_for_test("s", {}, 0xFFFFFF00, 0);
        ASSERT_TRUE(f->append(p100));
        EXPECT_EQ(f->append(p80).error().kind, RedexError::Kind::SegmentOffsetOverflow);
        ASSERT_TRUE(f->skip_to(7));
        ASSERT_EQ(f->append(p80).value(), 7u);
        auto evs = f->read_range(0, 100);
        ASSERT_EQ(evs.size(), 1u);
        EXPECT_EQ(evs[0].payload, std::span<const uint8_t>(p80));
    }
}

}  // namespace
}  // namespace qel::redex
