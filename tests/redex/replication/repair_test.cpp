// A member repairs its damaged entries from the others, driven on one runtime with a recording
// transport and a manual clock: what it cannot serve it never reports as held; it asks its leader for
// the lowest damaged entry, then (the leader cannot serve it) a member that follows the leader in its
// epoch and holds it; it writes back what comes and counts it. Damage found at open (a persistent
// file with a flipped `dat` byte) and by the scrub (a heap-only file whose bytes went bad in memory).

#include <gtest/gtest.h>

#include <vector>

#include "redex/replication/driven_runtime.hpp"

namespace qel::redex::replication {
namespace {

Bytes text(const std::string& s) { return Bytes::copy_from(std::string_view(s)); }
std::string entry_text(uint64_t seq) { return "entry-" + std::to_string(seq) + "-of-the-log"; }

// Member 1 of {1, 2, 3} over `file`; member 2 leads in epoch 1.
struct Member : driven::DrivenRuntime {
    explicit Member(std::shared_ptr<RedexFile> f) : DrivenRuntime({.channel = "rep/repair", .file = std::move(f)}) {}
    Heartbeat hb(uint64_t next, uint8_t role) { return Heartbeat{id, next, role, 0, 1, 2, 1}; }
    SyncResponse response(uint64_t nonce, uint64_t first, uint64_t end, uint64_t held) {
        SyncResponse r{id, first, 0, nonce, {}};
        for (uint64_t s = first; s < end; ++s) r.entries.push_back({s, text(entry_text(s))});
        r.epochs = EpochRanges{1, held, {}};
        return r;
    }
    // Joins, hears the leader and verifies its log against it (its last entry).
    void follow(uint64_t n) {
        run(rt_->join());
        hear(2, hb(n, 0));
        tick();
        auto reqs = transport->of<SyncRequest>();
        ASSERT_FALSE(reqs.empty());
        ASSERT_EQ(reqs.back().second.from_seq, n - 1);
        hear(2, response(reqs.back().second.nonce, n - 1, n, n));
        ASSERT_TRUE(rt_->verified());
        transport->clear();
    }
    std::optional<uint64_t> reported_to_leader() {
        std::optional<uint64_t> out;
        for (auto& [to, h] : transport->of<Heartbeat>())
            if (to == 2) out = h.next_seq;
        return out;
    }
};

TEST(ReplicationRepair, DamagedEntryFoundAtOpenIsFetchedFromTheLeaderThenAMember) {
    test::ScratchDir dir;
    auto rt = test::small_runtime();
    constexpr uint64_t n = 8, bad = 3;
    {
        auto f = RedexFile::open_persistent(dir.path(), "rep/repair", test::persistent_config(), {rt->handle()});
        ASSERT_TRUE(f) << f.error().to_string();
        for (uint64_t s = 0; s < n; ++s) ASSERT_TRUE((*f)->append(test::bytes_of(entry_text(s))));
        ASSERT_TRUE((*f)->close());
    }
    // One byte of entry 3's payload flipped at rest.
    const auto gen = dir.path() / "rep" / "repair" / "v0000000001";
    auto idx = test::read_file(gen / "idx");
    auto dat = test::read_file(gen / "dat");
    const auto rec = disk::decode_idx_record(idx.data() + bad * disk::kIdxRecordBytes);
    dat[rec.offset + 2] ^= 0x40;
    test::write_file(gen / "dat", dat);
    auto f = RedexFile::open_persistent(dir.path(), "rep/repair", test::persistent_config(), {rt->handle()});
    ASSERT_TRUE(f) << f.error().to_string();
    ASSERT_EQ((*f)->unreadable_seqs(), std::vector<uint64_t>{bad});

    Member m(*f);
    m.hear(3, Heartbeat{m.id, n, 1, 0, 1, 2, 1});  // member 3 holds all of it, following 2 in epoch 1
    m.follow(n);
    // Verified, it still reports only what it can serve.
    m.tick();
    ASSERT_TRUE(m.reported_to_leader());
    EXPECT_EQ(*m.reported_to_leader(), bad);
    // It asked its leader for the damaged entry; the leader cannot serve it either.
    auto reqs = m.requests_to(2);
    ASSERT_FALSE(reqs.empty());
    const SyncRequest first = reqs.back();
    EXPECT_EQ(first.from_seq, bad);
    EXPECT_EQ(first.via_leader, 0u);
    m.transport->clear();
    m.hear(2, SyncReject{m.id, bad, RejectReason::Unservable, 0, first.nonce, "leader cannot serve seq 3: not held"});
    EXPECT_EQ(m.file->unreadable_seqs(), std::vector<uint64_t>{bad});
    // The next member in turn: 3, on behalf of the leader in its epoch.
    m.clock->advance(std::chrono::milliseconds(100));
    m.hear(2, m.hb(n, 0));
    m.hear(3, Heartbeat{m.id, n, 1, 0, 1, 2, 1});
    m.tick();
    reqs = m.requests_to(3);
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().from_seq, bad);
    EXPECT_EQ(reqs.back().via_leader, 2u);
    EXPECT_EQ(reqs.back().via_epoch, 1u);
    // Another nonce is no answer; the right one is written back (entries it does not lack stay as
    // they are) and counted.
    m.hear(3, m.response(reqs.back().nonce + 1, bad, bad + 2, n));
    EXPECT_EQ(m.file->unreadable_seqs(), std::vector<uint64_t>{bad});
    m.transport->clear();
    m.hear(3, m.response(reqs.back().nonce, bad, bad + 2, n));
    EXPECT_TRUE(m.file->unreadable_seqs().empty());
    EXPECT_EQ(m.rt_->parts().metrics->repaired_total.load(), 1u);
    auto all = m.file->read_range_checked(0, UINT64_MAX);
    ASSERT_TRUE(all) << all.error().to_string();
    ASSERT_EQ(all->size(), n);
    EXPECT_EQ(test::payload_text((*all)[bad]), entry_text(bad));
    ASSERT_TRUE(m.reported_to_leader());
    EXPECT_EQ(*m.reported_to_leader(), n);
    // Written back on disk: the next open finds nothing to repair.
    ASSERT_TRUE(m.file->close());
    auto again = RedexFile::open_persistent(dir.path(), "rep/repair", test::persistent_config(), {rt->handle()});
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_TRUE((*again)->unreadable_seqs().empty());
    auto read = (*again)->read_range_checked(0, UINT64_MAX);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->size(), n);
}

TEST(ReplicationRepair, ScrubFindsDamageAfterOpenAndTheLeaderServesIt) {
    auto file = RedexFile::create_in_memory("rep/repair", RedexFileConfig{});
    constexpr uint64_t n = 6, bad = 4;
    for (uint64_t s = 0; s < n; ++s) ASSERT_TRUE(file->append(test::bytes_of(entry_text(s))));
    Member m(file);
    m.follow(n);
    // The bytes of entry 4 go bad in memory after the check; the scrub of the next tick finds it.
    ASSERT_TRUE(file->flip_heap_byte_for_test(bad * entry_text(0).size() + 1));
    m.tick();
    EXPECT_EQ(file->unreadable_seqs(), std::vector<uint64_t>{bad});
    EXPECT_EQ(m.rt_->parts().metrics->scrub_found_total.load(), 1u);
    EXPECT_FALSE(file->read_range_checked(0, n));
    m.tick();
    ASSERT_TRUE(m.reported_to_leader());
    EXPECT_EQ(*m.reported_to_leader(), bad);
    auto reqs = m.requests_to(2);
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().from_seq, bad);
    m.transport->clear();
    m.hear(2, m.response(reqs.back().nonce, bad, n, n));
    EXPECT_TRUE(file->unreadable_seqs().empty());
    EXPECT_EQ(m.rt_->parts().metrics->repaired_total.load(), 1u);
    auto all = file->read_range_checked(0, n);
    ASSERT_TRUE(all) << all.error().to_string();
    EXPECT_EQ(test::payload_text((*all)[bad]), entry_text(bad));
}

}  // namespace
}  // namespace qel::redex::replication
