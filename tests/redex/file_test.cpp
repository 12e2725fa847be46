// RedexFile in memory and on disk: checksums, the heap and offset ceilings, batches, reads,
// catch-up reads, tails, close, and the rollback of a failed persistent append.

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

#include "file_support.hpp"
#include "redex/disk/segment.hpp"

namespace qel::redex {
namespace {

using namespace test;

std::span<const uint8_t> sp(const std::vector<uint8_t>& v) { return v; }

TEST(RedexFileChecksum, KnownValuesAndIdxRecord) {
    EXPECT_EQ(payload_checksum({}), 0x08D394C2u);
    EXPECT_EQ(payload_checksum(sp(bytes_of("abc"))), 0x092F3950u);

    ScratchDir dir;
    auto rt = small_runtime();
    auto f = RedexFile::open_persistent(dir.path(), "a/b", persistent_config(), {rt->handle(), nullptr});
    ASSERT_TRUE(f) << f.error().to_string();
    ASSERT_EQ((*f)->append(sp(bytes_of("abc"))).value(), 0u);
    ASSERT_EQ((*f)->append({}).value(), 1u);  // empty payload: length 0 at the current end offset
    // While open, idx and ts run ahead of their records with a zero-filled reserve, which a sync
    // flushes and keeps; close cuts it.
    ASSERT_TRUE((*f)->sync());
    auto idx = read_file(dir.path() / "a/b/v0000000001/idx");
    ASSERT_GT(idx.size(), 40u);
    EXPECT_TRUE(std::all_of(idx.begin() + 40, idx.end(), [](uint8_t b) { return b == 0; }));
    ASSERT_TRUE((*f)->close());
    idx = read_file(dir.path() / "a/b/v0000000001/idx");
    ASSERT_EQ(idx.size(), 40u);
    const std::vector<uint8_t> first(idx.begin(), idx.begin() + 20);
    EXPECT_EQ(first, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0x50, 0x39, 0x2F, 0x09}));
    EXPECT_EQ(idx_record(1, 3, 0, 0x08D394C2), std::vector<uint8_t>(idx.begin() + 20, idx.end()));
    auto evs = (*f)->read_range(0, 10);
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(payload_text(evs[0]), "abc");
    EXPECT_EQ(evs[0].checksum(), 0x092F3950u);
    EXPECT_FALSE(evs[0].is_inline());
    EXPECT_TRUE(evs[1].payload.empty());
    EXPECT_EQ(read_file(dir.path() / "a/b/v0000000001/dat"), bytes_of("abc"));
    EXPECT_EQ(file_len(dir.path() / "a/b/v0000000001/ts"), 16u);
}

TEST(RedexFileCeilings, HeapOfThreeGiBAndU32Offsets) {
    struct Case {
        const char* what;
        uint64_t base, filled;
        std::vector<uint64_t> appends;  // lengths, one append each; the last is the one checked
        std::string error;              // empty: accepted
    };
    const Case cases[] = {
        {"exactly 3 GiB after the append", 0, kHeapMax - 10, {10}, ""},
        {"one byte past 3 GiB", 0, kHeapMax - 10, {10, 1}, "payload too large: 1 bytes (max 0)"},
        {"max is the room left", 0, kHeapMax - 10, {11}, "payload too large: 11 bytes (max 10)"},
        {"start at u32::MAX is accepted", 0xFFFFFFFF, 0, {5}, ""},
        {"the next start overflows",
         0xFFFFFFFF,
         0,
         {5, 1},
         "segment offset overflow: offset 4294967300 exceeds u32::MAX"},
        {"a single append checks only its start", 0xFFFFFF00, 0, {0x200}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto f = RedexFile::create_in_memory_at_for_test("edge", {}, c.base, c.filled);
        for (std::size_t i = 0; i < c.appends.size(); ++i) {
            std::vector<uint8_t> p(c.appends[i], 0x5A);
            auto r = f->append(p);
            if (i + 1 < c.appends.size() || c.error.empty()) {
                ASSERT_TRUE(r) << r.error().to_string();
                continue;
            }
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(), c.error);
            EXPECT_EQ(f->next_seq(), i) << "a refused append takes no sequence";
            EXPECT_EQ(f->len(), i);
        }
    }
    // A batch checks its end offset: ending one past u32::MAX fails whole.
    auto f = RedexFile::create_in_memory_at_for_test("edge", {}, 0xFFFFFFF0, 0);
    std::vector<Bytes> batch{Bytes::copy_from(std::string_view("12345678")),
                             Bytes::copy_from(std::string_view("123456789"))};
    auto r = f->append_batch(std::span<const Bytes>(batch));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "segment offset overflow: offset 4294967297 exceeds u32::MAX");
    EXPECT_EQ(f->next_seq(), 0u);
    batch.front() = Bytes::copy_from(std::string_view("1234567"));
    batch.back() = Bytes::copy_from(std::string_view("12345678"));  // ends exactly at u32::MAX
    EXPECT_EQ(f->append_batch(std::span<const Bytes>(batch)).value(), std::optional<uint64_t>(0));
    auto big = RedexFile::create_in_memory_at_for_test("edge", {}, 0, kHeapMax - 4);
    std::vector<Bytes> two{Bytes::copy_from(std::string_view("abc")), Bytes::copy_from(std::string_view("de"))};
    EXPECT_EQ(big->append_batch(std::span<const Bytes>(two)).error().to_string(), "payload too large: 5 bytes (max 4)");
}

TEST(RedexFileBatch, EmptyListGuardAndClosed) {
    auto f = RedexFile::create_in_memory("b", {});
    std::vector<Bytes> none;
    EXPECT_EQ(f->append_batch(std::span<const Bytes>(none), 77).value(), std::nullopt)
        << "no guard check for an empty list";
    ASSERT_TRUE(f->append(sp(bytes_of("x"))));
    std::vector<Bytes> two{Bytes::copy_from(std::string_view("p")), Bytes::copy_from(std::string_view("qq"))};
    auto bad = f->append_batch(std::span<const Bytes>(two), 5);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "seq guard failed: expected next_seq 5, found 1");
    EXPECT_EQ(f->next_seq(), 1u);
    EXPECT_EQ(f->append_batch(std::span<const Bytes>(two), 1).value(), std::optional<uint64_t>(1));
    auto evs = f->read_range(0, 100);
    ASSERT_EQ(evs.size(), 3u);
    EXPECT_EQ(payload_text(evs[2]), "qq");
    EXPECT_EQ(evs[2].entry.offset, 2u);
    ASSERT_TRUE(f->close());
    EXPECT_EQ(f->append_batch(std::span<const Bytes>(none)).error().to_string(), "file closed");
}

TEST(RedexFileReads, RangesCloseAndChecksumFailures) {
    auto f = RedexFile::create_in_memory("r", {});
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(f->append(sp(bytes_of("e" + std::to_string(i)))));
    EXPECT_TRUE(f->read_range(5, 5).empty());
    EXPECT_TRUE(f->read_range(9, 3).empty());
    ASSERT_TRUE(f->compact_to(4));
    auto part = f->read_range(0, 6);
    ASSERT_EQ(part.size(), 2u) << "only the retained part of a range below the first entry";
    EXPECT_EQ(part[0].seq(), 4u);

    // Seq 6's first byte (offset 4 after the rebase of the compaction) no longer matches.
    ASSERT_TRUE(f->flip_heap_byte_for_test(4));
    auto evs = f->read_range(0, 100);
    ASSERT_EQ(evs.size(), 5u);
    for (const auto& e : evs) EXPECT_NE(e.seq(), 6u);
    EXPECT_EQ(f->checksum_skips(), 1u);

    ASSERT_TRUE(f->close());
    EXPECT_TRUE(f->close()) << "close is idempotent";
    EXPECT_EQ(f->append(sp(bytes_of("late"))).error().to_string(), "file closed");
    EXPECT_EQ(f->read_range(0, 100).size(), 5u);
    EXPECT_EQ(f->next_seq(), 10u);
}

TEST(RedexFileHeap, AppendBesideLiveReaderCopiesNoOldChunk) {
    RedexFileConfig c;
    c.heap_capacity_hint = 0;
    auto f = RedexFile::create_in_memory("h", c);
    std::vector<uint8_t> p(1000, 7);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(f->append(p));
    auto held = f->read_range(0, 100);
    const uint8_t* before = held[0].payload.data();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(f->append(p));
    auto again = f->read_range(0, 1);
    EXPECT_EQ(again[0].payload.data(), before) << "the old bytes were not moved";
    EXPECT_TRUE(again[0].payload.shares_storage_with(held[0].payload));
    EXPECT_EQ(held[99].payload, std::span<const uint8_t>(p));
}

CatchupRequest request(uint64_t from, uint32_t max_bytes, uint8_t cls = 0) {
    CatchupRequest r;
    r.channel_id.fill(1);
    r.from_seq = from;
    r.max_bytes = max_bytes;
    r.nonce = 99;
    r.budget_class = cls;
    return r;
}

TEST(RedexFileCatchup, BudgetsAndErrors) {
    ChannelId id;
    id.fill(1);
    auto f = RedexFile::create_in_memory("c", {});
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(f->append(std::vector<uint8_t>(88, uint8_t(i))));  // cost 100 each
    struct Case {
        uint64_t from;
        uint32_t max_bytes;
        std::size_t count;
    };
    for (const Case& c : {Case{0, 250, 2}, Case{0, 1, 1}, Case{0, 0, 5}, Case{2, 300, 3}, Case{1, 100, 1}}) {
        auto r = f->read_since(request(c.from, c.max_bytes), id);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->events.size(), c.count) << c.from << " " << c.max_bytes;
        EXPECT_EQ(r->first_seq, c.from);
        EXPECT_EQ(r->first_retained, 0u);
        EXPECT_EQ(r->nonce, 99u);
    }
    auto past = f->read_since(request(9, 0), id);
    ASSERT_TRUE(past);
    EXPECT_TRUE(past->events.empty());
    EXPECT_EQ(past->first_seq, 9u);

    ChannelId other{};
    auto mismatch = f->read_since(request(0, 0), other);
    ASSERT_FALSE(mismatch);
    std::string ones;
    for (int i = 0; i < 32; ++i) ones += "01";
    EXPECT_EQ(mismatch.error().message, "channel mismatch: request " + ones + " vs expected " + std::string(64, '0'));

    // An entry failing its checksum: the read stops before it, and as the first entry it is named.
    ASSERT_TRUE(f->flip_heap_byte_for_test(uint64_t{88} * 3));
    auto stop = f->read_since(request(1, 0), id);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->events.size(), 2u);
    auto first = f->read_since(request(3, 0), id);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, "decode failed: checksum mismatch at seq 3");

    auto empty = RedexFile::create_in_memory("e", {});
    ASSERT_TRUE(empty->skip_to(4));
    auto below = empty->read_since(request(1, 0), id);
    ASSERT_FALSE(below);
    EXPECT_EQ(below.error().message, "since_seq 1 below first retained event");
}

TEST(RedexFileCatchup, HardCeilingAndClassOneCap) {
    ChannelId id{};
    auto f = RedexFile::create_in_memory("big", {});
    std::vector<uint8_t> mb(1 << 20, 3);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(f->append(mb));
    auto r1 = f->read_since(
        [&] {
        auto r = request(0, 0, 1);
        r.channel_id = id;
        return r;
        }(),
        id);
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->events.size(), 3u) << "class 1 is capped at 4 MiB";
    auto r0 = f->read_since(
        [&] {
        auto r = request(0, 0, 0);
        r.channel_id = id;
        return r;
        }(),
        id);
    EXPECT_EQ(r0->events.size(), 6u);

    auto huge = RedexFile::create_in_memory("huge", {});
    ASSERT_TRUE(huge->append(std::vector<uint8_t>(kCatchupHardCeiling - 11, 1)));
    auto r = huge->read_since(
        [&] {
        auto q = request(0, 0);
        q.channel_id = id;
        return q;
        }(),
        id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "event at seq 0 exceeds hard ceiling (67108865 bytes > 67108864)");
}

std::vector<TailItem> drain(TailReceiver& rx) {
    std::vector<TailItem> out;
    while (auto item = rx.try_recv()) out.push_back(std::move(*item));
    return out;
}

TEST(RedexFileTail, BacklogLiveLagAndClose) {
    RedexFileConfig c;
    c.tail_buffer = 3;
    auto f = RedexFile::create_in_memory("t", c);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(f->append(sp(bytes_of(std::to_string(i)))));

    auto lagged = f->tail(0);  // backlog 4 > capacity 3
    auto items = drain(lagged);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].error().to_string(), "tail subscriber lagged; stream disconnected");
    EXPECT_EQ(lagged.try_recv().error().kind, rt::mpsc::TryRecvError::Kind::Disconnected);

    auto live = f->tail(2);
    auto ahead = f->tail(6);  // starts beyond next_seq: sees 6 on
    ASSERT_TRUE(f->append(sp(bytes_of("4"))));
    items = drain(live);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(payload_text(*items[2]), "4");
    ASSERT_TRUE(f->append(sp(bytes_of("5"))));
    ASSERT_TRUE(f->append(sp(bytes_of("6"))));
    ASSERT_TRUE(f->append(sp(bytes_of("7"))));
    ASSERT_TRUE(f->append(sp(bytes_of("8"))));  // `live` is full after 5, 6, 7: dropped at 8
    items = drain(live);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[2]->seq(), 7u);
    EXPECT_EQ(live.try_recv().error().kind, rt::mpsc::TryRecvError::Kind::Disconnected);

    items = drain(ahead);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0]->seq(), 6u);
    ASSERT_TRUE(f->close());
    items = drain(ahead);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].error().to_string(), "file closed");
    EXPECT_EQ(ahead.try_recv().error().kind, rt::mpsc::TryRecvError::Kind::Disconnected);
    auto after = f->tail(0);
    items = drain(after);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].error().to_string(), "file closed");
}

// The seqs from a cut on go to new entries: a tail that had reached the end gets them as they are
// appended, one that starts ahead of the end still starts where it asked.
TEST(RedexFileTail, ACutBelowACaughtUpTailDeliversTheSeqsGivenAgain) {
    auto f = RedexFile::create_in_memory("t", RedexFileConfig{});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(f->append(sp(bytes_of(std::to_string(i)))));
    auto caught_up = f->tail(3);
    auto ahead = f->tail(5);
    ASSERT_TRUE(f->truncate_from(1));
    ASSERT_TRUE(f->append(sp(bytes_of("again"))));
    auto items = drain(caught_up);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]->seq(), 1u);
    EXPECT_EQ(payload_text(*items[0]), "again");
    EXPECT_TRUE(drain(ahead).empty());
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(f->append(sp(bytes_of("more"))));
    items = drain(ahead);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]->seq(), 5u);
    EXPECT_EQ(drain(caught_up).size(), 4u);
}

class RedexFileRollback : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_ = small_runtime();
        auto f = RedexFile::open_persistent(dir_.path(), "roll", persistent_config(), {runtime_->handle(), nullptr});
        ASSERT_TRUE(f) << f.error().to_string();
        file_ = *f;
        // These cases fail the write() of each file: idx and ts records are written as on a file
        // system without shared mappings (RedexMappedRecords covers the mapped path).
        file_->disk_segment()->write_records_unmapped_for_test();
        ASSERT_TRUE(file_->append(sp(bytes_of("first"))));
    }
    fs::path gen(const char* name) const { return dir_.path() / "roll/v0000000001" / name; }
    void expect_lengths(uint64_t dat, uint64_t idx, uint64_t ts) {
        EXPECT_EQ(file_len(gen("dat")), dat);
        EXPECT_EQ(file_len(gen("idx")), idx);
        EXPECT_EQ(file_len(gen("ts")), ts);
    }

    SeamGuard guard_;
    ScratchDir dir_;
    std::shared_ptr<rt::Runtime> runtime_;
    std::shared_ptr<RedexFile> file_;
};

TEST_F(RedexFileRollback, FailedWriteOfEachFileCutsBackAndReusesTheSeq) {
    for (uint64_t skip : {0, 1, 2}) {  // dat, idx, ts write fails
        SCOPED_TRACE(skip);
        platform::fault_seam_arm(platform::FaultOp::Write, skip, 1, ENOSPC);
        auto r = file_->append(sp(bytes_of("second")));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "io: No space left on device (os error 28)");
        expect_lengths(5, 20, 8);
        EXPECT_EQ(file_->next_seq(), 1u);
        EXPECT_FALSE(file_->disk_segment()->poisoned());
    }
    std::vector<Bytes> batch{Bytes::copy_from(std::string_view("b1")), Bytes::copy_from(std::string_view("b2"))};
    platform::fault_seam_arm(platform::FaultOp::Write, 2, 1, EIO);
    ASSERT_FALSE(file_->append_batch(std::span<const Bytes>(batch)));
    expect_lengths(5, 20, 8);
    EXPECT_EQ(file_->next_seq(), 1u);
    EXPECT_EQ(file_->append(sp(bytes_of("second"))).value(), 1u);
    expect_lengths(11, 40, 16);
}

TEST_F(RedexFileRollback, FailedCutPoisonsUntilReopen) {
    platform::fault_seam_arm(platform::FaultOp::Write, 1, 1, EIO);
    platform::fault_seam_arm(platform::FaultOp::Truncate, 1, 1, EIO);  // idx is cut, dat is not
    ASSERT_FALSE(file_->append(sp(bytes_of("second"))));
    ASSERT_TRUE(file_->disk_segment()->poisoned());
    const std::string poisoned = std::string("io: ") + kPoisonedText;
    EXPECT_EQ(file_->append(sp(bytes_of("third"))).error().to_string(), poisoned);
    std::vector<Bytes> batch{Bytes::copy_from(std::string_view("b"))};
    EXPECT_EQ(file_->append_batch(std::span<const Bytes>(batch)).error().to_string(), poisoned);
    EXPECT_EQ(file_->compact_to(1).error().to_string(), "io: redex segment is poisoned; refusing compact_to");
    EXPECT_EQ(file_->next_seq(), 1u);
    ASSERT_TRUE(file_->close());
    file_.reset();

    // dat kept the torn "second" bytes, idx was cut: reopening repairs both.
    auto again = RedexFile::open_persistent(dir_.path(), "roll", persistent_config(), {runtime_->handle(), nullptr});
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ((*again)->next_seq(), 1u);
    EXPECT_EQ((*again)->append(sp(bytes_of("second"))).value(), 1u);
    auto evs = (*again)->read_range(0, 10);
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(payload_text(evs[1]), "second");
}

TEST_F(RedexFileRollback, FileSizeLimitFailsTheDatWriteCleanly) {
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit lim = saved;
    lim.rlim_cur = 64;  // dat holds 5 bytes; a 100-byte payload cannot be written whole
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    auto r = file_->append(std::vector<uint8_t>(100, 1));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &old, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "io: File too large (os error 27)");
    expect_lengths(5, 20, 8);
    EXPECT_FALSE(file_->disk_segment()->poisoned());
    EXPECT_EQ(file_->append(std::vector<uint8_t>(100, 1)).value(), 1u);
}

// A batch whose payloads cross the file size limit: the first writev stops short inside the third
// payload, the next fails; dat is cut back whole and the batch can be written once the limit goes.
TEST_F(RedexFileRollback, FileSizeLimitCutsABatchBack) {
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const std::vector<std::vector<uint8_t>> payloads = {std::vector<uint8_t>(10, 1), std::vector<uint8_t>(30, 2),
                                                        std::vector<uint8_t>(40, 3)};
    std::vector<std::span<const uint8_t>> spans(payloads.begin(), payloads.end());
    struct rlimit lim = saved;
    lim.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    auto r = file_->append_batch(std::span<const std::span<const uint8_t>>(spans));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &old, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "io: File too large (os error 27)");
    expect_lengths(5, 20, 8);
    EXPECT_EQ(file_->next_seq(), 1u);

    ASSERT_EQ(file_->append_batch(std::span<const std::span<const uint8_t>>(spans)).value(),
              std::optional<uint64_t>(1));
    std::vector<uint8_t> want = bytes_of("first");
    for (const auto& p : payloads) append_to(want, p);
    EXPECT_EQ(read_file(gen("dat")), want);
    expect_lengths(85, 80, 32);
}

}  // namespace
}  // namespace qel::redex
