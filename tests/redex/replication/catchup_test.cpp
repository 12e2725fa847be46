#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "redex/file_support.hpp"
#include "redex/replication/catchup.hpp"

namespace qel::redex::replication {
namespace {

ChannelId chan(uint8_t fill) {
    ChannelId id{};
    id.fill(fill);
    return id;
}

Bytes pay(std::string_view s) { return Bytes::copy_from(s); }

SyncResponse response(uint64_t first_seq, std::vector<std::pair<uint64_t, std::string>> entries,
                      uint64_t first_retained = 0) {
    SyncResponse r;
    r.channel_id = chan(1);
    r.first_seq = first_seq;
    r.first_retained = first_retained;
    for (auto& [seq, text] : entries) r.entries.push_back({seq, pay(text)});
    return r;
}

std::shared_ptr<RedexFile> file_with(size_t n) {
    auto f = RedexFile::create_in_memory("rep/t", RedexFileConfig{});
    for (size_t i = 0; i < n; ++i) (void)f->append(test::bytes_of("e" + std::to_string(i)));
    return f;
}

// With a verified entry, what the replica holds past it is compared byte for byte: it parts at the
// first entry that differs, stops where the response ends, and gives an entry of its own it cannot
// read the leader's bytes.
TEST(ReplicationCatchup, EntriesPastTheVerifiedOneAreCompared) {
    struct Case {
        const char* name;
        SyncResponse resp;
        ApplyKind want;
        uint64_t compared_to, next_after;
        bool verified;
    };
    const std::vector<Case> cases = {
        {"all equal, then new", response(1, {{1, "e1"}, {2, "e2"}, {3, "e3"}, {4, "new"}}), ApplyKind::Applied, 4, 5,
         true},
        {"ends inside", response(1, {{1, "e1"}, {2, "e2"}}), ApplyKind::Overlap, 3, 4, false},
        {"parts at 3", response(1, {{1, "e1"}, {2, "e2"}, {3, "x"}, {4, "new"}}), ApplyKind::Diverged, 3, 4, false},
    };
    for (const auto& c : cases) {
        auto f = file_with(4);
        auto o = apply_sync_response(*f, c.resp, chan(1), 1);
        EXPECT_EQ(o.kind, c.want) << c.name;
        EXPECT_EQ(o.compared_to, c.compared_to) << c.name;
        EXPECT_EQ(o.verified, c.verified) << c.name;
        EXPECT_EQ(f->next_seq(), c.next_after) << c.name;
    }
    // Entry 2 damaged in memory: it takes the leader's bytes and the comparison goes on past it.
    auto f = file_with(4);
    const auto two = f->read_range(2, 3);
    ASSERT_EQ(two.size(), 1u);
    ASSERT_TRUE(f->flip_heap_byte_for_test(two[0].entry.offset));
    auto o = apply_sync_response(*f, response(1, {{1, "e1"}, {2, "e2"}, {3, "e3"}, {4, "new"}}), chan(1), 1);
    EXPECT_EQ(o.kind, ApplyKind::Applied);
    EXPECT_TRUE(o.verified);
    EXPECT_EQ(f->repairs(), 1u);
    std::vector<std::string> got;
    for (auto& ev : f->read_range(0, 5)) got.push_back(test::payload_text(ev));
    EXPECT_EQ(got, (std::vector<std::string>{"e0", "e1", "e2", "e3", "new"}));
}

TEST(ReplicationCatchup, OutcomesOfOneResponse) {
    struct Case {
        const char* name;
        size_t local;  // entries already held (seqs 0..local-1)
        SyncResponse resp;
        ApplyKind want;
        uint64_t next_after;
    };
    SyncResponse other = response(2, {{2, "x"}});
    other.channel_id = chan(2);
    const std::vector<Case> cases = {
        {"channel mismatch", 2, other, ApplyKind::ChannelMismatch, 2},
        {"empty at next", 2, response(2, {}), ApplyKind::Applied, 2},
        {"empty above next", 2, response(5, {}), ApplyKind::Applied, 2},
        {"empty below next", 2, response(1, {}), ApplyKind::Overlap, 2},
        {"start mismatch", 2, response(3, {{2, "a"}}), ApplyKind::StartMismatch, 2},
        {"gap", 2, response(2, {{2, "a"}, {4, "b"}}), ApplyKind::Gap, 2},
        {"overlap", 2, response(1, {{1, "a"}, {2, "b"}}), ApplyKind::Overlap, 2},
        {"behind", 2, response(4, {{4, "a"}}), ApplyKind::Behind, 2},
        {"applied", 2, response(2, {{2, "a"}, {3, "b"}}), ApplyKind::Applied, 4},
    };
    for (const auto& c : cases) {
        auto f = file_with(c.local);
        auto o = apply_sync_response(*f, c.resp, chan(1));
        EXPECT_EQ(o.kind, c.want) << c.name;
        EXPECT_EQ(f->next_seq(), c.next_after) << c.name;
        if (c.want == ApplyKind::Applied) {
            EXPECT_EQ(o.next_seq, c.next_after) << c.name;
        }
        if (c.want == ApplyKind::Behind) {
            EXPECT_EQ(o.skip_to, 4u) << c.name;
        }
    }
}

TEST(ReplicationCatchup, VerifiesTheLastLocalEntryAgainstANewLeader) {
    // Same entry: dropped, the rest applied.
    auto f = file_with(3);
    auto o = apply_sync_response(*f, response(2, {{2, "e2"}, {3, "new"}}), chan(1), 2);
    EXPECT_EQ(o.kind, ApplyKind::Applied);
    EXPECT_TRUE(o.verified);
    EXPECT_EQ(f->next_seq(), 4u);
    EXPECT_EQ(f->read_range(3, 4).front().payload.as_string_view(), "new");

    // Another entry, or none: Diverged, the log untouched.
    for (const auto& resp : {response(2, {{2, "other"}, {3, "x"}}), response(3, {}), response(2, {})}) {
        auto g = file_with(3);
        auto d = apply_sync_response(*g, resp, chan(1), 2);
        EXPECT_EQ(d.kind, ApplyKind::Diverged);
        EXPECT_EQ(d.diverged_seq, 2u);
        EXPECT_EQ(g->next_seq(), 3u);
        EXPECT_EQ(g->read_range(2, 3).front().payload.as_string_view(), "e2");
    }

    // Below the leader's first retained: not compared; the replica is behind and skips.
    auto h = file_with(3);
    auto b = apply_sync_response(*h, response(10, {{10, "z"}}, 10), chan(1), 2);
    EXPECT_EQ(b.kind, ApplyKind::Behind);
    EXPECT_TRUE(b.verified);
    ASSERT_TRUE(skip_replica_to(*h, b.skip_to));
    EXPECT_EQ(apply_sync_response(*h, response(10, {{10, "z"}}, 10), chan(1)).kind, ApplyKind::Applied);
    EXPECT_EQ(h->next_seq(), 11u);
}

TEST(ReplicationCatchup, PersistentReplicaSyncsAndSkipsAsANewGeneration) {
    test::ScratchDir dir;
    auto rt = test::small_runtime();
    RedexFileConfig cfg;
    cfg.persistent = true;
    {
        auto f = *RedexFile::open_persistent(dir.path(), "rep/p", cfg, FileContext{rt->handle(), nullptr});
        EXPECT_EQ(apply_sync_response(*f, response(0, {{0, "a"}, {1, "b"}}), chan(1)).kind, ApplyKind::Applied);
        // Behind the leader's retention: everything below goes, next_seq moves.
        auto o = apply_sync_response(*f, response(7, {{7, "h"}}, 7), chan(1));
        ASSERT_EQ(o.kind, ApplyKind::Behind);
        ASSERT_TRUE(skip_replica_to(*f, o.skip_to));
        EXPECT_EQ(f->next_seq(), 7u);
        EXPECT_EQ(f->len(), 0u);
        auto a = rt::block_on(
            *rt, apply_sync_response_async(rt->handle(), f, std::make_shared<SyncResponse>(response(7, {{7, "h"}}, 7)),
                                           chan(1)));
        ASSERT_TRUE(a);
        EXPECT_EQ(a->kind, ApplyKind::Applied);
        EXPECT_EQ(a->next_seq, 8u);
        ASSERT_TRUE(f->close());
    }
    // After a restart the file holds what was applied, synced.
    auto again = *RedexFile::open_persistent(dir.path(), "rep/p", cfg, FileContext{rt->handle(), nullptr});
    EXPECT_EQ(again->next_seq(), 8u);
    ASSERT_EQ(again->read_range(0, 100).size(), 1u);
    EXPECT_EQ(again->read_range(7, 8).front().payload.as_string_view(), "h");
}

}  // namespace
}  // namespace qel::redex::replication
