// Member processes (member_process.hpp) on 127.0.0.1, real files, heartbeat 100 ms, every member's
// client appending (acknowledged by a majority): at a seeded moment one member is killed (SIGKILL, so
// its files are as a killed writer leaves them, the zero-filled reserve past its records included),
// the others go on acknowledging, and then one record of its files is damaged at rest: a flipped bit
// in an `idx` record near the end of the log or in the reserve after it, a flipped byte in the `dat`
// payload of an entry near the end, or flipped bits in an `entry_epochs` record. Started again, it
// must repair itself from the others with nobody's help: after the settle every acknowledged entry is
// readable on every member at its seq with its bytes, no seq holds two entries, and at the end the
// files of every member hold one log, byte for byte.
//
// One round per damage kind by default; ROUNDS=<n> runs n, MEMBERS=<n> that many members (3 unless
// set), SEED=<n> another seed. The seed, the round and the damage done are printed with any failure.

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "redex/disk/layout.hpp"
#include "redex/file.hpp"
#include "redex/file_support.hpp"
#include "redex/replication/catchup.hpp"
#include "redex/replication/entry_epochs.hpp"
#include "redex/replication/member_process.hpp"

namespace qel::redex::replication::process {
namespace {

namespace fs = std::filesystem;

enum class Damage { Idx, Dat, EntryEpochs };

const char* name_of(Damage d) {
    switch (d) {
        case Damage::Idx: return "idx";
        case Damage::Dat: return "dat";
        case Damage::EntryEpochs: return "entry_epochs";
    }
    return "?";
}

uint64_t env_or(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

fs::path live_generation(const fs::path& cdir) {
    auto gens = disk::list_generations(cdir);
    if (!gens || gens->empty()) return {};
    const uint32_t g = disk::read_manifest(cdir).value_or(gens->front());
    return disk::generation_dir(cdir, g);
}

// Records in `idx` before the reserve (the last one holding a byte that is not zero).
uint64_t records_in(const std::vector<uint8_t>& idx) {
    size_t used = idx.size();
    while (used > 0 && idx[used - 1] == 0) --used;
    return (used + disk::kIdxRecordBytes - 1) / disk::kIdxRecordBytes;
}

// Damages the stopped member's files; what was done, for the trace.
std::string damage(Damage kind, const fs::path& cdir, std::mt19937_64& rng) {
    const fs::path gen = live_generation(cdir);
    switch (kind) {
        case Damage::Idx: {
            auto idx = test::read_file(gen / "idx");
            const uint64_t n = records_in(idx);
            if (n == 0) return "idx: no records";
            const uint64_t whole = idx.size() / disk::kIdxRecordBytes;
            // A record among the last few hundred, or (a third of the time, where there is a reserve)
            // one of the zero records past them.
            uint64_t rec;
            if (whole > n && rng() % 3 == 0)
                rec = n + rng() % std::min<uint64_t>(whole - n, 400);
            else
                rec = n - 1 - rng() % std::min<uint64_t>(n, 400);
            const size_t bit = rng() % (disk::kIdxRecordBytes * 8);
            idx[rec * disk::kIdxRecordBytes + bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            test::write_file(gen / "idx", idx);
            return fmt::format("idx: record {} of {} (file {}), bit {}", rec, n, whole, bit);
        }
        case Damage::Dat: {
            const auto idx = test::read_file(gen / "idx");
            auto dat = test::read_file(gen / "dat");
            const uint64_t n = records_in(idx);
            for (int tries = 0; tries < 100 && n > 0; ++tries) {
                const uint64_t rec = n - 1 - rng() % std::min<uint64_t>(n, 400);
                const auto e = disk::decode_idx_record(idx.data() + rec * disk::kIdxRecordBytes);
                if (e.is_inline() || e.len == 0 || uint64_t(e.offset) + e.len > dat.size()) continue;
                const uint64_t at = e.offset + rng() % e.len;
                dat[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
                test::write_file(gen / "dat", dat);
                return fmt::format("dat: seq {} (record {} of {}), byte {}", e.seq, rec, n, at);
            }
            return "dat: no payload to damage";
        }
        case Damage::EntryEpochs: {
            const fs::path p = cdir / kEntryEpochsFile;
            auto bytes = test::read_file(p);
            const size_t k = bytes.size() / kEntryEpochRecordBytes;
            if (k == 0) return "entry_epochs: no records";
            const size_t rec = rng() % k;
            // One flipped bit, and now and then damage one bit cannot explain (the last record too).
            const int flips = rng() % 3 == 0 ? 3 : 1;
            std::string what = fmt::format("entry_epochs: record {} of {}, bits", rec, k);
            for (int f = 0; f < flips; ++f) {
                const size_t bit = rng() % (kEntryEpochRecordBytes * 8);
                bytes[rec * kEntryEpochRecordBytes + bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
                what += " " + std::to_string(bit);
            }
            test::write_file(p, bytes);
            return what;
        }
    }
    return "";
}

// Acknowledged entries (of `acked`) among what member `dir`'s quarantine holds: entries it moved
// there though a majority held them. A quarantine channel is named by the first and end seq of what
// it took (numbered from 0 in it).
size_t acknowledged_in_quarantine(const fs::path& cdir, const std::map<uint64_t, Written>& acked) {
    size_t found = 0;
    const fs::path root = quarantine_root(cdir);
    std::error_code ec;
    if (!fs::exists(root, ec)) return 0;
    for (const auto& e : fs::directory_iterator(root)) {
        const std::string name = e.path().filename().string();
        const uint64_t first = std::strtoull(name.c_str(), nullptr, 10);
        auto q = RedexFile::open_persistent(root, name, test::persistent_config(), {});
        if (!q) continue;
        for (auto& ev : (*q)->read_range(0, UINT64_MAX)) {
            auto it = acked.find(first + ev.seq());
            if (it != acked.end() &&
                std::ranges::equal(ev.payload.span(), member_payload(it->first, it->second.seed, it->second.salt)))
                ++found;
        }
        (void)(*q)->close();
    }
    return found;
}

class ReplicationDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(ReplicationDamage, DamagedStoppedMemberRepairsItselfFromTheOthers) {
    const Damage kind = GetParam();
    const uint64_t seed = env_or("SEED", 100 + static_cast<uint64_t>(kind));
    const uint64_t rounds = env_or("ROUNDS", 1);
    const size_t members = std::clamp<size_t>(env_or("MEMBERS", 3), 3, 7);
    SCOPED_TRACE(fmt::format("damage {}, seed {} (SEED={} ROUNDS={} MEMBERS={} reproduce it)", name_of(kind), seed,
                             seed, rounds, members));
    test::ScratchDir root;
    std::vector<Cluster::Slot> slots;
    const uint8_t base = static_cast<uint8_t>(0x31 + 8 * static_cast<int>(kind));
    for (size_t i = 0; i < members; ++i) slots.push_back({"-", "127.0.0.1:0", uint8_t(base + i)});
    Cluster c(root.path(), slots);
    ASSERT_TRUE(c.start_all());
    ASSERT_TRUE(c.set_writing(true));
    std::mt19937_64 rng(seed);
    uint64_t repaired = 0, diverged = 0, rounds_repaired = 0, quarantined_acked = 0;
    std::vector<std::string> done;
    for (uint64_t round = 0; round < rounds; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        const int li = c.settled_leader(std::chrono::seconds(10));
        ASSERT_GE(li, 0) << "no leader had a write acknowledged";
        // Seeded writing time before the kill.
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 400));
        ASSERT_TRUE(c.collect());
        // Now and then the leader, else another member.
        const size_t victim = rng() % 4 == 0 ? static_cast<size_t>(li) : rng() % members;
        c.kill(victim);
        const uint64_t killed = wall_ms();
        // The others go on: a write acknowledged after the kill.
        ASSERT_TRUE(test::eventually([&] {
            EXPECT_TRUE(c.collect());
            for (size_t i = 0; i < members; ++i)
                if (i != victim && c.first_ack_after(i, killed)) return true;
            return false;
        })) << "no acknowledged write within 10 s of the kill";
        // Seeded writing time before the damage.
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 300));
        const std::string what = damage(kind, c.channel_dir(victim), rng);
        SCOPED_TRACE(fmt::format("member {}: {}", victim, what));
        done.push_back(what);
        ASSERT_TRUE(c.restart(victim));
        ASSERT_TRUE(c.set_writing(true));
        // Writes go on past the restart before the convergence check.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(c.converge(std::chrono::seconds(20)));
        // Settled: every acknowledged entry readable everywhere (a member that still cannot read one
        // gives no log).
        ::testing::AssertionResult live = ::testing::AssertionFailure();
        ASSERT_TRUE(test::eventually([&] { return bool(live = c.check_live()); })) << live.message();
        for (size_t i = 0; i < members; ++i) {
            ASSERT_TRUE(c.check_quarantined(i, c.wrote(i), static_cast<size_t>(std::max(c.leader(), 0))))
                << "member " << i;
            c.forget_wrote(i);
        }
        // Nothing a majority held was moved aside as doubtful: damage costs only what it touched.
        const size_t doubted = acknowledged_in_quarantine(c.channel_dir(victim), c.acked());
        EXPECT_EQ(doubted, 0u) << "acknowledged entries the damaged member moved to quarantine";
        quarantined_acked += doubted;
        // What the restarted member wrote back (its counters start at its restart).
        if (auto s = state_of(c.member(victim))) {
            repaired += s->repaired_total;
            diverged += s->diverged_total;
            if (s->repaired_total > 0) ++rounds_repaired;
        }
        ASSERT_TRUE(c.set_writing(true));
    }
    ASSERT_TRUE(c.converge(std::chrono::seconds(20)));
    ::testing::AssertionResult live = ::testing::AssertionFailure();
    ASSERT_TRUE(test::eventually([&] { return bool(live = c.check_live()); })) << live.message();
    ASSERT_TRUE(c.quit_all());
    ASSERT_TRUE(c.check_files());
    EXPECT_FALSE(c.acked().empty());
    std::printf(
        "damage %s, seed %llu: %llu rounds, %zu acknowledged entries readable on all %zu members; the "
        "damaged member wrote back %llu entries from another member's copy (in %llu rounds; in the others "
        "the damage cost no entry, or only entries the member compared again or took again by catch-up); its "
        "divergences %llu, "
        "acknowledged entries it moved to quarantine %llu\n",
        name_of(kind), static_cast<unsigned long long>(seed), static_cast<unsigned long long>(rounds), c.acked().size(),
        members, static_cast<unsigned long long>(repaired), static_cast<unsigned long long>(rounds_repaired),
        static_cast<unsigned long long>(diverged), static_cast<unsigned long long>(quarantined_acked));
    if (std::getenv("QEL_DAMAGE_LOG"))
        for (const auto& d : done) std::printf("  %s\n", d.c_str());
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReplicationDamage, ::testing::Values(Damage::Idx, Damage::Dat, Damage::EntryEpochs),
                         [](const auto& info) { return std::string(name_of(info.param)); });

}  // namespace
}  // namespace qel::redex::replication::process
