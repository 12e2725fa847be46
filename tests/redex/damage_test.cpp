// Damage at rest in a closed channel: one flipped bit in any field of an `idx` record, or in a `dat`
// payload, costs at most the one entry it belongs to. Every other entry reads back at its seq with
// its bytes, the file's next_seq stays where it was, and a read that meets the damaged entry says so
// (unreadable_seqs) instead of stepping over it.

#include <fcntl.h>
#include <unistd.h>

#include <random>

#include <fmt/format.h>

#include "file_support.hpp"
#include "redex/disk/segment.hpp"
#include "runtime/node_clock.hpp"

namespace qel::redex {
namespace {

using namespace test;

std::vector<uint8_t> payload_of(uint64_t seq) {
    // 24 to 624 bytes; now and then an inline one (8 bytes).
    std::mt19937_64 rng(seq * 7919 + 1);
    std::vector<uint8_t> p(seq % 11 == 3 ? 8 : 24 + rng() % 600);
    for (auto& b : p) b = static_cast<uint8_t>(rng());
    return p;
}

class DamagedRecord : public ::testing::Test {
protected:
    Result<std::shared_ptr<RedexFile>, RedexError> open() {
        return RedexFile::open_persistent(dir_.path(), "chan", persistent_config(), {runtime_->handle(), clock_});
    }
    fs::path gen_file(const char* name) const { return dir_.path() / "chan" / "v0000000001" / name; }

    void write_entries(uint64_t n) {
        auto f = open();
        ASSERT_TRUE(f) << f.error().to_string();
        for (uint64_t s = 0; s < n; ++s) ASSERT_TRUE((*f)->append(payload_of(s)));
        ASSERT_TRUE((*f)->close());
    }

    // Reopened: every seq below `n` but `lost` reads back with its bytes; next_seq is n.
    void expect_all_but(uint64_t n, std::optional<uint64_t> lost, const std::string& what) {
        auto f = open();
        ASSERT_TRUE(f) << what << ": " << f.error().to_string();
        // A last record whose payload ends past `dat` reads as a torn append and is cut: the member
        // holds one entry less, and takes it again like any other it lacks.
        if (lost && *lost == n - 1 && (*f)->next_seq() == n - 1) {
        } else {
            EXPECT_EQ((*f)->next_seq(), n) << what;
        }
        const auto all = (*f)->read_range(0, UINT64_MAX);
        std::vector<uint64_t> missing;
        size_t at = 0;
        for (uint64_t s = 0; s < n; ++s) {
            if (at < all.size() && all[at].seq() == s) {
                EXPECT_TRUE(std::ranges::equal(all[at].payload.span(), payload_of(s))) << what << " seq " << s;
                ++at;
            } else if (!lost || s != *lost) {
                missing.push_back(s);
            }
        }
        EXPECT_EQ(at, all.size()) << what << ": entries read that were never written";
        EXPECT_TRUE(missing.empty()) << what << ": " << missing.size() << " intact entries unreadable, first "
                                     << (missing.empty() ? 0 : missing.front());
        // What cannot be served is named, never stepped over.
        // What cannot be served is named, never stepped over; written back, it reads like the others,
        // also after the next open.
        const auto bad = (*f)->unreadable_seqs();
        if (lost && all.size() + 1 == (*f)->next_seq()) {
            ASSERT_EQ(bad, std::vector<uint64_t>{*lost}) << what;
            EXPECT_EQ((*f)->servable_next_seq(), *lost) << what;
            auto checked = (*f)->read_range_checked(0, UINT64_MAX);
            ASSERT_FALSE(checked) << what;
            EXPECT_NE(checked.error().to_string().find(fmt::format("seq {} ", *lost)), std::string::npos)
                << checked.error().to_string();
            auto fixed = (*f)->repair_entry(*lost, payload_of(*lost));
            ASSERT_TRUE(fixed) << what << ": " << fixed.error().to_string();
            EXPECT_TRUE(*fixed) << what;
            EXPECT_EQ((*f)->repairs(), 1u);
            ASSERT_TRUE((*f)->close());
            f = open();
            ASSERT_TRUE(f) << what << ": " << f.error().to_string();
            auto again = (*f)->read_range_checked(0, UINT64_MAX);
            ASSERT_TRUE(again) << what << ": " << again.error().to_string();
            ASSERT_EQ(again->size(), n) << what;
            for (uint64_t s = 0; s < n; ++s) {
                ASSERT_EQ((*again)[s].seq(), s) << what;
                ASSERT_TRUE(std::ranges::equal((*again)[s].payload.span(), payload_of(s))) << what << " seq " << s;
            }
            EXPECT_EQ((*f)->servable_next_seq(), n) << what;
        } else {
            EXPECT_TRUE(bad.empty()) << what;
            EXPECT_EQ((*f)->servable_next_seq(), (*f)->next_seq()) << what;
        }
        ASSERT_TRUE((*f)->close());
    }

    ScratchDir dir_;
    std::shared_ptr<rt::Runtime> runtime_ = small_runtime();
    std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
};

// Every bit of a record near the end, and of the last record, of the first and of one in the middle:
// after the flip the file is put back, so each case starts from the same intact channel.
TEST_F(DamagedRecord, OneFlippedIdxBitCostsAtMostItsOwnEntry) {
    constexpr uint64_t n = 120;
    write_entries(n);
    const auto idx = read_file(gen_file("idx"));
    const auto dat = read_file(gen_file("dat"));
    const auto ts = read_file(gen_file("ts"));
    ASSERT_EQ(idx.size(), n * disk::kIdxRecordBytes);
    for (uint64_t rec : {n - 1, n - 2, n - 7, n - 40, n / 2, uint64_t(1), uint64_t(0)}) {
        // Every other bit of the last record; elsewhere low and high bits of each field and the inline flag.
        std::vector<size_t> bits{0, 1, 6, 33, 63, 64, 65, 75, 95, 96, 98, 110, 127, 128, 140, 155, 159};
        if (rec == n - 1)
            for (size_t b = 0; b < disk::kIdxRecordBytes * 8; b += 2) bits.push_back(b);
        for (size_t bit : bits) {
            auto damaged = idx;
            damaged[rec * disk::kIdxRecordBytes + bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            write_file(gen_file("idx"), damaged);
            expect_all_but(n, rec, fmt::format("record {} bit {}", rec, bit));
            if (HasFailure()) return;
            write_file(gen_file("idx"), idx);
            if (file_len(gen_file("dat")) != dat.size()) write_file(gen_file("dat"), dat);
            if (file_len(gen_file("ts")) != ts.size()) write_file(gen_file("ts"), ts);
        }
    }
}

// A writer killed while appending leaves the zero-filled reserve it writes its records into after
// them; one flipped bit in it is no record, and numbers nothing.
TEST_F(DamagedRecord, AFlippedBitInTheReserveIsNoRecord) {
    constexpr uint64_t n = 200;
    write_entries(n);
    const auto idx = read_file(gen_file("idx"));
    const auto ts = read_file(gen_file("ts"));
    for (uint64_t past : {uint64_t(0), uint64_t(1), uint64_t(63), uint64_t(361)}) {
        for (size_t bit : {size_t(0), size_t(37), size_t(70), size_t(100), size_t(159)}) {
            auto damaged = idx;
            damaged.resize(idx.size() + (64u << 10), 0);
            damaged[(n + past) * disk::kIdxRecordBytes + bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            auto ts_reserve = ts;
            ts_reserve.resize(ts.size() + (64u << 10), 0);
            write_file(gen_file("idx"), damaged);
            write_file(gen_file("ts"), ts_reserve);
            expect_all_but(n, std::nullopt, fmt::format("{} records past the end, bit {}", past, bit));
            if (HasFailure()) return;
            write_file(gen_file("idx"), idx);
            write_file(gen_file("ts"), ts);
        }
    }
}

TEST_F(DamagedRecord, OneFlippedDatByteCostsItsEntry) {
    constexpr uint64_t n = 300;
    write_entries(n);
    auto dat = read_file(gen_file("dat"));
    const auto idx = read_file(gen_file("idx"));
    const uint64_t seq = n - 3;
    const auto rec = disk::decode_idx_record(idx.data() + seq * disk::kIdxRecordBytes);
    ASSERT_FALSE(rec.is_inline());
    dat[rec.offset + rec.len / 2] ^= 0x10;
    write_file(gen_file("dat"), dat);
    expect_all_but(n, seq, "dat");
}

// The read of a file's first event (a blob chunk's read): the first entry that passes its checksum,
// long payloads checked on wide vectors with the same value (a clean read at and around the length
// where the wide form starts). A flipped byte anywhere in a long first payload, or in a short one,
// found by the open or by this read, costs that entry: the read gives the next one and names the
// damaged seq, and a skip this read made is counted, as a read of the whole range does. The read into
// a caller's buffer (which copies a record of the buffer's length in the pass that checks it) gives
// the same entries and bytes, whichever record fits the buffer.
TEST_F(DamagedRecord, FirstEventReadSkipsADamagedFirstEntry) {
    // The read as read_first does it (into_len 0) or into a buffer of into_len bytes: seq and bytes.
    auto read = [](RedexFile& f, size_t into_len) -> std::optional<std::pair<uint64_t, std::vector<uint8_t>>> {
        if (into_len == 0) {
            auto first = f.read_first();
            if (!first) return std::nullopt;
            return std::pair{first->seq(), std::vector<uint8_t>(first->payload.begin(), first->payload.end())};
        }
        std::vector<uint8_t> dest(into_len, 0xee);
        auto first = f.read_first_into(dest);
        if (!first) return std::nullopt;
        if (first->payload)
            return std::pair{first->entry.seq, std::vector<uint8_t>(first->payload->begin(), first->payload->end())};
        EXPECT_EQ(first->entry.len, into_len);
        return std::pair{first->entry.seq, std::move(dest)};
    };
    const std::vector<size_t> sizes = {3u << 20, (1u << 20) + 1, 5000, 4097, 4096, 4095, 100};
    for (const size_t first_len : sizes) {
        for (const size_t into_len : {size_t{0}, first_len, size_t{9000}}) {
            SCOPED_TRACE(testing::Message() << first_len << " into " << into_len);
            ScratchDir dir;
            auto opened = [&] {
                return RedexFile::open_persistent(dir.path(), "chan", persistent_config(),
                                                  {runtime_->handle(), clock_});
            };
            std::vector<std::vector<uint8_t>> payloads = {std::vector<uint8_t>(first_len), std::vector<uint8_t>(9000)};
            for (size_t k = 0; k < payloads.size(); ++k)
                for (size_t i = 0; i < payloads[k].size(); ++i)
                    payloads[k][i] = static_cast<uint8_t>(i * 131 + k * 7 + i / 251);
            {
                auto f = opened();
                ASSERT_TRUE(f) << f.error().to_string();
                for (const auto& p : payloads) ASSERT_TRUE((*f)->append(p));
                auto first = read(**f, into_len);
                ASSERT_TRUE(first);
                EXPECT_EQ(first->first, 0u);
                EXPECT_TRUE(first->second == payloads[0]);
                ASSERT_TRUE((*f)->close());
            }
            const fs::path dat = dir.path() / "chan" / "v0000000001" / "dat";
            // The byte flipped in place in the file, whose pages the open file maps.
            auto flip = [&](size_t at) {
                const int fd = ::open(dat.c_str(), O_RDWR);
                ASSERT_GE(fd, 0);
                uint8_t b = 0;
                ASSERT_EQ(::pread(fd, &b, 1, static_cast<off_t>(at)), 1);
                b ^= 0x04;
                ASSERT_EQ(::pwrite(fd, &b, 1, static_cast<off_t>(at)), 1);
                ::close(fd);
            };
            for (const size_t at : {size_t{0}, first_len / 2, first_len - 1}) {
                for (const bool while_open : {false, true}) {
                    // Only a file whose bytes the open maps sees a write after it (a small one is read in).
                    if (while_open && first_len < (size_t{1} << 20)) continue;
                    SCOPED_TRACE(testing::Message() << "byte " << at << (while_open ? ", damaged while open" : ""));
                    if (!while_open) flip(at);
                    auto f = opened();
                    ASSERT_TRUE(f) << f.error().to_string();
                    if (while_open) flip(at);
                    auto first = read(**f, into_len);
                    ASSERT_TRUE(first);
                    EXPECT_EQ(first->first, 1u);
                    EXPECT_TRUE(first->second == payloads[1]);
                    // Damage found by this read (not by the open) is counted as a read's checksum skip.
                    if (while_open) {
                        EXPECT_EQ((*f)->checksum_skips(), 1u);
                    }
                    EXPECT_EQ((*f)->unreadable_seqs(), std::vector<uint64_t>{0});
                    ASSERT_TRUE((*f)->close());
                    flip(at);
                }
            }
        }
    }
}

// A new generation (a divergent tail cut, a compaction dropping the oldest entries) keeps what it
// cannot serve as a placeholder record: still named, at its seq, written back into the new
// generation, and read at the next open.
TEST_F(DamagedRecord, AnUnreadableEntrySurvivesANewGenerationAndIsWrittenBackThere) {
    constexpr uint64_t n = 60, lost = 40;
    for (const char* how : {"truncate_from", "compact_to"}) {
        SCOPED_TRACE(how);
        fs::remove_all(dir_.path() / "chan");
        write_entries(n);
        auto dat = read_file(gen_file("dat"));
        const auto idx = read_file(gen_file("idx"));
        const auto rec = disk::decode_idx_record(idx.data() + lost * disk::kIdxRecordBytes);
        ASSERT_FALSE(rec.is_inline());
        dat[rec.offset] ^= 0x01;
        write_file(gen_file("dat"), dat);
        const bool cut = std::string_view(how) == "truncate_from";
        const uint64_t first = cut ? 0 : 10, end = cut ? 50 : n;
        {
            auto f = open();
            ASSERT_TRUE(f) << f.error().to_string();
            ASSERT_EQ((*f)->unreadable_seqs(), std::vector<uint64_t>{lost});
            if (cut)
                ASSERT_TRUE((*f)->truncate_from(end));
            else
                ASSERT_TRUE((*f)->compact_to(first));
            EXPECT_EQ((*f)->unreadable_seqs(), std::vector<uint64_t>{lost});
            EXPECT_EQ((*f)->servable_next_seq(), lost);
            EXPECT_FALSE((*f)->read_range_checked(0, UINT64_MAX));
            ASSERT_TRUE((*f)->close());
        }
        auto f = open();
        ASSERT_TRUE(f) << f.error().to_string();
        ASSERT_EQ((*f)->unreadable_seqs(), std::vector<uint64_t>{lost});
        auto fixed = (*f)->repair_entry(lost, payload_of(lost));
        ASSERT_TRUE(fixed) << fixed.error().to_string();
        EXPECT_TRUE(*fixed);
        ASSERT_TRUE((*f)->close());
        f = open();
        ASSERT_TRUE(f) << f.error().to_string();
        EXPECT_TRUE((*f)->unreadable_seqs().empty());
        EXPECT_EQ((*f)->next_seq(), end);
        auto all = (*f)->read_range_checked(0, UINT64_MAX);
        ASSERT_TRUE(all) << all.error().to_string();
        ASSERT_EQ(all->size(), end - first);
        for (uint64_t s = first; s < end; ++s) {
            ASSERT_EQ((*all)[s - first].seq(), s);
            ASSERT_TRUE(std::ranges::equal((*all)[s - first].payload.span(), payload_of(s))) << "seq " << s;
        }
        ASSERT_TRUE((*f)->close());
    }
}

}  // namespace
}  // namespace qel::redex
