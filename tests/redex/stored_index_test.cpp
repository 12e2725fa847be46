// A persistent file reads the records it found on disk where they lie: an open holds none of them in
// memory, only what it appends afterwards (a long channel's records are mapped, a short one's read). Seeded runs of appends, batches, compactions, truncations,
// retention by age and reopens against a plain model of the retained entries, with damaged records
// (holes) among the stored ones; every read and timestamp must match the model, and after each reopen
// or compaction nothing retained is held in memory.

#include <random>

#include "file_support.hpp"
#include "redex/disk/segment.hpp"
#include "runtime/node_clock.hpp"

namespace qel::redex {
namespace {

using namespace test;
using namespace std::chrono_literals;

struct Entry {
    uint64_t seq;
    std::vector<uint8_t> payload;
    uint64_t ts;
};

std::vector<uint8_t> payload_for(std::mt19937_64& rng) {
    // Inline (8 bytes, stored in idx itself) now and then, else 0-300 bytes in dat.
    std::vector<uint8_t> p(rng() % 5 == 0 ? 8 : rng() % 301);
    for (auto& b : p) b = static_cast<uint8_t>(rng());
    return p;
}

class StoredIndex : public ::testing::Test {
protected:
    Result<std::shared_ptr<RedexFile>, RedexError> open() {
        return RedexFile::open_persistent(dir_.path(), "chan", persistent_config(), {runtime_->handle(), clock_});
    }

    void expect_matches(RedexFile& f, const std::vector<Entry>& model, uint64_t next_seq) {
        ASSERT_EQ(f.len(), model.size());
        EXPECT_EQ(f.next_seq(), next_seq);
        EXPECT_EQ(f.first_retained_seq(), model.empty() ? 0 : model.front().seq);
        const auto all = f.read_range(0, UINT64_MAX);
        ASSERT_EQ(all.size(), model.size());
        const auto ts = f.timestamps();
        ASSERT_EQ(ts.size(), model.size());
        for (std::size_t i = 0; i < model.size(); ++i) {
            ASSERT_EQ(all[i].seq(), model[i].seq) << i;
            ASSERT_TRUE(std::ranges::equal(all[i].payload.span(), model[i].payload)) << "seq " << model[i].seq;
            ASSERT_EQ(ts[i], model[i].ts) << "seq " << model[i].seq;
        }
        // Ranges that start and end anywhere, gaps (holes, truncated numbers) included.
        if (model.empty()) return;
        std::mt19937_64 rng(next_seq);
        for (int k = 0; k < 20; ++k) {
            const uint64_t a = model.front().seq + rng() % (next_seq - model.front().seq + 1);
            const uint64_t b = a + rng() % 40;
            std::vector<uint64_t> want;
            for (const auto& e : model)
                if (e.seq >= a && e.seq < b) want.push_back(e.seq);
            std::vector<uint64_t> got;
            for (const auto& ev : f.read_range(a, b)) got.push_back(ev.seq());
            ASSERT_EQ(got, want) << "[" << a << ", " << b << ")";
        }
        EXPECT_EQ(f.checksum_skips(), 0u);
    }

    ScratchDir dir_;
    std::shared_ptr<rt::Runtime> runtime_ = small_runtime();
    std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
};

TEST_F(StoredIndex, SeededOperationsMatchAModelAcrossReopens) {
    for (uint64_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::error_code ec;
        fs::remove_all(dir_.path() / "chan", ec);
        std::mt19937_64 rng(seed);
        std::vector<Entry> model;
        uint64_t next = 0;
        auto opened = open();
        ASSERT_TRUE(opened) << opened.error().to_string();
        auto f = *opened;
        if (seed % 2 == 0) {
            // Enough records that `idx` and `ts` are mapped at the next open rather than read.
            std::vector<std::vector<uint8_t>> ps;
            for (int i = 0; i < 4000; ++i) ps.push_back(payload_for(rng));
            std::vector<std::span<const uint8_t>> spans(ps.begin(), ps.end());
            clock_->advance(1s);
            ASSERT_EQ(f->append_batch(std::span<const std::span<const uint8_t>>(spans)).value(), next);
            for (auto& p : ps) model.push_back({next++, std::move(p), clock_->wall_ns()});
            ASSERT_TRUE(f->close());
            f.reset();
            opened = open();
            ASSERT_TRUE(opened) << opened.error().to_string();
            f = *opened;
            ASSERT_NO_FATAL_FAILURE(expect_matches(*f, model, next));
        }
        for (int step = 0; step < 120; ++step) {
            clock_->advance(1s);
            const uint64_t now = clock_->wall_ns();
            const int op = static_cast<int>(rng() % 20);
            if (op < 9) {
                auto p = payload_for(rng);
                ASSERT_EQ(f->append(p).value(), next);
                model.push_back({next++, std::move(p), now});
            } else if (op < 13) {
                std::vector<std::vector<uint8_t>> ps;
                for (uint64_t i = 0, n = 1 + rng() % 30; i < n; ++i) ps.push_back(payload_for(rng));
                std::vector<std::span<const uint8_t>> spans(ps.begin(), ps.end());
                ASSERT_EQ(f->append_batch(std::span<const std::span<const uint8_t>>(spans)).value(), next);
                for (auto& p : ps) model.push_back({next++, std::move(p), now});
            } else if (op < 15) {
                const uint64_t k = model.empty() ? 0 : rng() % (model.size() / 2 + 1);
                ASSERT_TRUE(f->compact_to(k));
                model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(k));
                if (k > 0) {
                    EXPECT_EQ(f->index_residency().first, 0u) << "after a compaction";
                }
            } else if (op == 15 && !model.empty()) {
                const uint64_t from = model[model.size() - 1 - rng() % std::min<std::size_t>(model.size(), 10)].seq;
                ASSERT_TRUE(f->truncate_from(from));
                std::erase_if(model, [&](const Entry& e) { return e.seq >= from; });
                next = from;
            } else if (op == 16 && !model.empty()) {
                // Everything stamped before the middle entry goes.
                const uint64_t cutoff = model[model.size() / 2].ts;
                std::size_t drop = 0;
                while (drop < model.size() && model[drop].ts < cutoff) ++drop;
                ASSERT_TRUE(f->compact_to(drop));
                model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(drop));
            } else if (op == 17 && !model.empty()) {
                // Damage at rest: a stored payload flipped, found unreadable at the next open (a hole).
                ASSERT_TRUE(f->close());
                f.reset();
                const std::size_t victim = rng() % model.size();
                const auto cdir = dir_.path() / "chan";
                const auto g = cdir / disk::generation_dir_name(*disk::read_manifest(cdir));
                auto idx = read_file(g / "idx");
                // The victim's record: the first record carrying its seq.
                for (std::size_t at = 0; at + 20 <= idx.size(); at += 20) {
                    if (disk::decode_idx_record(idx.data() + at).seq != model[victim].seq) continue;
                    idx[at + 16] ^= 0x01;  // its checksum no longer matches its payload
                    break;
                }
                write_file(g / "idx", idx);
                model.erase(model.begin() + static_cast<std::ptrdiff_t>(victim));
                opened = open();
                ASSERT_TRUE(opened) << opened.error().to_string();
                f = *opened;
                EXPECT_GE(f->recovery_checksum_failures(), 1u);
            } else {
                ASSERT_TRUE(f->close());
                f.reset();
                opened = open();
                ASSERT_TRUE(opened) << opened.error().to_string();
                f = *opened;
                EXPECT_EQ(f->index_residency(), std::make_pair(std::size_t{0}, model.size())) << "after a reopen";
            }
            ASSERT_NO_FATAL_FAILURE(expect_matches(*f, model, next));
        }
        ASSERT_TRUE(f->close());
        f.reset();
        opened = open();
        ASSERT_TRUE(opened) << opened.error().to_string();
        ASSERT_NO_FATAL_FAILURE(expect_matches(**opened, model, next));
        ASSERT_TRUE((*opened)->close());
    }
}

// Retention by age reads the stored timestamps: a reopened file drops by the times its entries were
// written, not by the open's.
TEST_F(StoredIndex, RetentionByAgeUsesTheStoredTimestamps) {
    RedexFileConfig c = persistent_config();
    c.retention_max_age_ns = uint64_t(std::chrono::nanoseconds(30s).count());
    {
        auto f = RedexFile::open_persistent(dir_.path(), "aged", c, {runtime_->handle(), clock_});
        ASSERT_TRUE(f) << f.error().to_string();
        for (int i = 0; i < 100; ++i) {
            clock_->advance(1s);
            ASSERT_TRUE((*f)->append(bytes_of("entry " + std::to_string(i))));
        }
        ASSERT_TRUE((*f)->close());
    }
    auto f = RedexFile::open_persistent(dir_.path(), "aged", c, {runtime_->handle(), clock_});
    ASSERT_TRUE(f) << f.error().to_string();
    EXPECT_EQ((*f)->index_residency(), std::make_pair(std::size_t{0}, std::size_t{100}));
    // Entry i was stamped 1 + i s after the start and it is 100 s now: those stamped before 70 s go.
    EXPECT_EQ((*f)->apply_retention().value(), 69u);
    EXPECT_EQ((*f)->first_retained_seq(), 69u);
    EXPECT_EQ((*f)->read_range(69, 70).at(0).payload.as_string_view(), "entry 69");
    ASSERT_TRUE((*f)->close());
}

}  // namespace
}  // namespace qel::redex
