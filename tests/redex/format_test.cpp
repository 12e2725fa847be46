// The on-disk format of a persistent channel stays byte-identical: tests/vectors/redex_format/ holds
// the files an earlier build wrote for a fixed script of appends (single, empty, batches of both
// kinds, a compaction, appends into the new generation), with timestamps from a manual clock. This
// build must read them back whole and, running the same script, write the same bytes.
//
// Regenerating (only when the format is meant to change): QEL_REDEX_FORMAT_OUT=<dir> test_redex
// --gtest_filter=RedexFormat.* writes the script's files under <dir>.

#include <cstdlib>

#include "file_support.hpp"
#include "runtime/node_clock.hpp"

namespace qel::redex {
namespace {

using namespace test;
using namespace std::chrono_literals;

constexpr const char* kChannel = "fmt/log";
constexpr const char* kFiles[] = {"manifest", "v0000000002/dat", "v0000000002/idx", "v0000000002/ts"};
constexpr uint64_t kDropped = 3;  // entries the compaction drops

fs::path vectors_dir() { return fs::path(QEL_VECTORS_DIR) / "redex_format"; }

std::vector<uint8_t> payload(uint64_t n, std::size_t len) {
    std::vector<uint8_t> p(len);
    for (std::size_t i = 0; i < len; ++i) p[i] = static_cast<uint8_t>(n * 37 + i * 11 + (i >> 7));
    return p;
}

// The script's entries in sequence order, with the clock step (seconds) before each append call.
struct Step {
    std::vector<std::vector<uint8_t>> payloads;  // one: append; several: a batch
    bool as_bytes = false;                       // a batch of Bytes rather than of spans
};

std::vector<Step> script_before_compaction() {
    return {
        {{payload(0, 5)}},
        {{payload(1, 0)}},
        {{payload(2, 300), payload(3, 0), payload(4, 1000)}, true},
        {{payload(5, 17), payload(6, 2048)}},
        {{payload(7, 64)}},
    };
}

std::vector<Step> script_after_compaction() {
    return {
        {{payload(8, 333)}},
        {{payload(9, 1), payload(10, 4096)}, true},
        {{payload(11, 0)}},
    };
}

// Runs one step; the clock moves one second first, so every call has its own timestamp.
void run_step(RedexFile& f, rt::ManualClock& clock, const Step& s) {
    clock.advance(1s);
    if (s.payloads.size() == 1) {
        ASSERT_TRUE(f.append(s.payloads[0]));
    } else if (s.as_bytes) {
        std::vector<Bytes> b;
        for (const auto& p : s.payloads) b.push_back(Bytes::copy_from(std::span<const uint8_t>(p)));
        ASSERT_TRUE(f.append_batch(std::span<const Bytes>(b)));
    } else {
        std::vector<std::span<const uint8_t>> b(s.payloads.begin(), s.payloads.end());
        ASSERT_TRUE(f.append_batch(std::span<const std::span<const uint8_t>>(b)));
    }
}

// The entries the finished script retains, each with the timestamp its call got.
struct Entry {
    std::vector<uint8_t> payload;
    uint64_t ts;
};

std::vector<Entry> expected_entries() {
    const uint64_t start = rt::ManualClock().wall_ns();
    std::vector<Entry> all;
    uint64_t step = 0;
    for (const auto& steps : {script_before_compaction(), script_after_compaction()})
        for (const auto& s : steps) {
            ++step;
            for (const auto& p : s.payloads) all.push_back({p, start + step * 1'000'000'000ULL});
        }
    return {all.begin() + kDropped, all.end()};
}

// Writes the script's channel under `dir` and closes it.
void write_script(const fs::path& dir) {
    auto runtime = small_runtime();
    auto clock = std::make_shared<rt::ManualClock>();
    auto opened = RedexFile::open_persistent(dir, kChannel, persistent_config(), {runtime->handle(), clock});
    ASSERT_TRUE(opened) << opened.error().to_string();
    auto f = *opened;
    for (const auto& s : script_before_compaction()) ASSERT_NO_FATAL_FAILURE(run_step(*f, *clock, s));
    ASSERT_TRUE(f->compact_to(kDropped));
    for (const auto& s : script_after_compaction()) ASSERT_NO_FATAL_FAILURE(run_step(*f, *clock, s));
    ASSERT_TRUE(f->close());
}

TEST(RedexFormat, WritesTheStoredBytes) {
    if (const char* out = std::getenv("QEL_REDEX_FORMAT_OUT")) {
        write_script(out);
        GTEST_SKIP() << "wrote the format files under " << out;
    }
    ScratchDir dir;
    ASSERT_NO_FATAL_FAILURE(write_script(dir.path()));
    for (const char* name : kFiles) {
        SCOPED_TRACE(name);
        const auto stored = read_file(vectors_dir() / name);
        ASSERT_FALSE(stored.empty());
        EXPECT_EQ(read_file(dir.path() / kChannel / name), stored);
    }
    EXPECT_FALSE(fs::exists(dir.path() / kChannel / "v0000000001"));
}

TEST(RedexFormat, ReadsTheStoredFilesAndAppendsAfterThem) {
    ScratchDir dir;
    const fs::path chan = dir.path() / kChannel;
    for (const char* name : kFiles) {
        fs::create_directories((chan / name).parent_path());
        fs::copy_file(vectors_dir() / name, chan / name);
    }
    const auto want = expected_entries();
    auto runtime = small_runtime();
    auto clock = std::make_shared<rt::ManualClock>();
    {
        auto f = RedexFile::open_persistent(dir.path(), kChannel, persistent_config(), {runtime->handle(), clock});
        ASSERT_TRUE(f) << f.error().to_string();
        EXPECT_EQ((*f)->recovery_checksum_failures(), 0u);
        EXPECT_EQ((*f)->first_retained_seq(), kDropped);
        EXPECT_EQ((*f)->next_seq(), kDropped + want.size());
        const auto evs = (*f)->read_range(0, UINT64_MAX);
        const auto ts = (*f)->timestamps();
        ASSERT_EQ(evs.size(), want.size());
        ASSERT_EQ(ts.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(evs[i].seq(), kDropped + i);
            EXPECT_EQ(std::vector<uint8_t>(evs[i].payload.span().begin(), evs[i].payload.span().end()),
                      want[i].payload);
            EXPECT_EQ(ts[i], want[i].ts);
        }
        // Nothing was repaired: the files are as stored.
        for (const char* name : kFiles) EXPECT_EQ(read_file(chan / name), read_file(vectors_dir() / name)) << name;
        const auto more = payload(12, 100);
        ASSERT_EQ((*f)->append(more).value(), kDropped + want.size());
        ASSERT_TRUE((*f)->close());
    }
    auto again = RedexFile::open_persistent(dir.path(), kChannel, persistent_config(), {runtime->handle(), clock});
    ASSERT_TRUE(again) << again.error().to_string();
    const auto evs = (*again)->read_range(0, UINT64_MAX);
    ASSERT_EQ(evs.size(), want.size() + 1);
    EXPECT_EQ(evs.back().payload.size(), 100u);
    EXPECT_EQ(read_file(chan / "v0000000002/dat").size(), read_file(vectors_dir() / "v0000000002/dat").size() + 100);
}

}  // namespace
}  // namespace qel::redex
