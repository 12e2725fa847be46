// Background flushes of persistent files: which task a policy gets, the counters that raise flush
// requests, flushes on the blocking pool, failures counted and reported by the next sync, and the
// task's end.

#include <cerrno>

#include "file_support.hpp"
#include "redex/disk/segment.hpp"
#include "redex/fsync_task.hpp"
#include "runtime/node_clock.hpp"

namespace qel::redex {
namespace {

using namespace test;
using namespace std::chrono_literals;

TEST(RedexFsyncPolicy, TaskKindAndDiskCounters) {
    struct Case {
        FsyncPolicy p;
        FsyncTaskKind kind;
        uint64_t every_n, bytes;
    };
    const Case cases[] = {
        {FsyncPolicy::never(), FsyncTaskKind::None, 0, 0},
        {FsyncPolicy::every_n(0), FsyncTaskKind::Signal, 1, 0},
        {FsyncPolicy::every_n(3), FsyncTaskKind::Signal, 3, 0},
        {FsyncPolicy::interval(0s), FsyncTaskKind::None, 0, 0},
        {FsyncPolicy::interval(1s), FsyncTaskKind::Interval, 0, 0},
        {FsyncPolicy::interval_or_bytes(0, 0s), FsyncTaskKind::None, 0, 0},
        {FsyncPolicy::interval_or_bytes(4096, 0s), FsyncTaskKind::Signal, 0, 4096},
        {FsyncPolicy::interval_or_bytes(4096, 1s), FsyncTaskKind::IntervalOrBytes, 0, 4096},
        {FsyncPolicy::interval_or_bytes(0, 1s), FsyncTaskKind::IntervalOrBytes, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fsync_task_kind(c.p), c.kind);
        EXPECT_EQ(c.p.disk_every_n(), c.every_n);
        EXPECT_EQ(c.p.disk_bytes(), c.bytes);
    }
    EXPECT_EQ(RedexFileConfig{}.fsync, FsyncPolicy::never());
}

TEST(RedexFsyncPolicy, FlushRequestsAtThresholds) {
    {
        disk::DiskSegment seg("/nonexistent", 1, 1, 0);  // EveryN(0) counts as 1
        for (int i = 0; i < 3; ++i) seg.count_for_fsync(1, 10);
        EXPECT_EQ(seg.flush_requests(), 3u);
    }
    {
        disk::DiskSegment seg("/nonexistent", 1, 3, 0);
        for (int i = 0; i < 7; ++i) seg.count_for_fsync(1, 10);
        EXPECT_EQ(seg.flush_requests(), 2u);
        EXPECT_EQ(seg.event_counter(), 1u);
    }
    {
        disk::DiskSegment seg("/nonexistent", 1, 0, 100);  // 22-byte payloads cost 50
        for (int i = 0; i < 5; ++i) seg.count_for_fsync(1, 50);
        EXPECT_EQ(seg.flush_requests(), 2u);
        EXPECT_EQ(seg.byte_counter(), 50u);
    }
}

class RedexFsyncTask : public ::testing::Test {
protected:
    std::shared_ptr<RedexFile> open(FsyncPolicy p, const char* name = "f") {
        auto f = RedexFile::open_persistent(dir_.path(), name, persistent_config(p), {runtime_->handle(), clock_});
        EXPECT_TRUE(f) << f.error().to_string();
        return f ? *f : nullptr;
    }
    static uint64_t datasyncs() { return platform::fault_seam_calls(platform::FaultOp::Datasync); }

    SeamGuard guard_;
    ScratchDir dir_;
    std::shared_ptr<rt::Runtime> runtime_ = small_runtime();
    std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
};

TEST_F(RedexFsyncTask, NoTaskFlushesOnlyOnSync) {
    for (FsyncPolicy p : {FsyncPolicy::never(), FsyncPolicy::interval(0s), FsyncPolicy::interval_or_bytes(0, 0s)}) {
        auto f = open(p, "quiet");
        const uint64_t before = datasyncs();
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(f->append(bytes_of("payload")));
        clock_->advance(10s);
        EXPECT_EQ(datasyncs(), before);
        ASSERT_TRUE(f->sync());
        EXPECT_EQ(datasyncs(), before + 3) << "dat, idx and ts";
        EXPECT_EQ(f->disk_segment()->background_flushes(), 0u);
        ASSERT_TRUE(f->close());
    }
    auto mem = RedexFile::create_in_memory("m", persistent_config(FsyncPolicy::every_n(1)));
    ASSERT_TRUE(mem->append(bytes_of("x")));
    EXPECT_TRUE(mem->sync());
}

// A flush covers what changed since the last one that succeeded: with nothing new (an open that
// only reads, a second sync) it asks nothing of the disk; after a failed one, the next flushes again.
TEST_F(RedexFsyncTask, OnlyChangesAreFlushed) {
    {
        auto f = open(FsyncPolicy::never(), "idle");
        const uint64_t before = datasyncs();
        ASSERT_TRUE(f->sync());
        EXPECT_EQ(datasyncs(), before) << "nothing written since the open";
        ASSERT_TRUE(f->append(bytes_of("x")));
        ASSERT_TRUE(f->sync());
        EXPECT_EQ(datasyncs(), before + 3);
        ASSERT_TRUE(f->sync());
        EXPECT_EQ(datasyncs(), before + 3) << "flushed already";
        ASSERT_TRUE(f->append(bytes_of("y")));
        platform::fault_seam_arm(platform::FaultOp::Datasync, 0, 1, EIO);
        EXPECT_FALSE(f->sync());
        ASSERT_TRUE(f->sync()) << "the change is flushed again";
        EXPECT_EQ(datasyncs(), before + 3 + 1 + 3);
        ASSERT_TRUE(f->close());  // cuts the reserve ahead of the records, and flushes that
    }
    const uint64_t before = datasyncs();
    auto again = open(FsyncPolicy::never(), "idle");
    EXPECT_EQ(again->next_seq(), 2u);
    ASSERT_TRUE(again->sync());
    ASSERT_TRUE(again->close());
    EXPECT_EQ(datasyncs(), before) << "an open that repairs nothing, a sync and a close: nothing changed";
}

TEST_F(RedexFsyncTask, SignalledFlushesRunOnTheBlockingPool) {
    auto f = open(FsyncPolicy::every_n(1));
    ASSERT_TRUE(f->append(bytes_of("one")));
    auto seg = f->disk_segment();
    ASSERT_TRUE(eventually([&] { return seg->background_flushes() >= 1; }));
    ASSERT_TRUE(f->append(bytes_of("two")));
    ASSERT_TRUE(eventually([&] { return seg->background_flushes() >= 2; }));
    EXPECT_EQ(seg->flushes_on_worker(), 0u);
    EXPECT_EQ(seg->fsync_failures(), 0u);
    ASSERT_TRUE(f->close());
}

TEST_F(RedexFsyncTask, IntervalFlushesFollowTheClock) {
    auto f = open(FsyncPolicy::interval(1s));
    auto seg = f->disk_segment();
    ASSERT_TRUE(f->append(bytes_of("x")));
    ASSERT_TRUE(clock_->wait_for_sleepers(1, qel::test::kEventuallyBound));
    EXPECT_EQ(seg->background_flushes(), 0u);
    clock_->advance(999ms);
    clock_->advance(1ms);
    ASSERT_TRUE(eventually([&] { return seg->background_flushes() == 1; }));
    ASSERT_TRUE(clock_->wait_for_sleepers(1, qel::test::kEventuallyBound)) << "the timer is armed anew after the flush";
    clock_->advance(1s);
    ASSERT_TRUE(eventually([&] { return seg->background_flushes() == 2; }));
    ASSERT_TRUE(f->close());
}

TEST_F(RedexFsyncTask, IntervalOrBytesFlushesOnTheByteThreshold) {
    auto f = open(FsyncPolicy::interval_or_bytes(64, 3600s));
    auto seg = f->disk_segment();
    ASSERT_TRUE(f->append(std::vector<uint8_t>(10, 1)));  // 38 bytes counted
    EXPECT_EQ(seg->flush_requests(), 0u);
    ASSERT_TRUE(f->append(std::vector<uint8_t>(10, 1)));  // 76 >= 64
    EXPECT_EQ(seg->flush_requests(), 1u);
    ASSERT_TRUE(eventually([&] { return seg->background_flushes() == 1; }));
    ASSERT_TRUE(f->close());
}

TEST_F(RedexFsyncTask, BackgroundFailureIsCountedAndReturnedByTheNextSync) {
    auto f = open(FsyncPolicy::every_n(1));
    auto seg = f->disk_segment();
    platform::fault_seam_arm(platform::FaultOp::Datasync, 0, 1, EIO);
    ASSERT_TRUE(f->append(bytes_of("lost?")));
    ASSERT_TRUE(eventually([&] { return seg->background_flushes() == 1; }));
    EXPECT_EQ(f->fsync_failures(), 1u);
    auto r = f->sync();  // its own flush succeeds: the kernel may have dropped the earlier pages
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "io: background fsync failed: Input/output error (os error 5)");
    EXPECT_TRUE(f->sync()) << "reported once";
    ASSERT_TRUE(f->append(bytes_of("again")));  // the task goes on after a failure
    ASSERT_TRUE(eventually([&] { return seg->background_flushes() == 2; }));
    EXPECT_EQ(f->fsync_failures(), 1u);

    platform::fault_seam_arm(platform::FaultOp::Datasync, 0, 1, ENOSPC);
    ASSERT_TRUE(f->append(bytes_of("third")));
    ASSERT_TRUE(eventually([&] { return seg->background_flushes() == 3; }));
    auto c = f->close();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().to_string(), "io: background fsync failed: No space left on device (os error 28)");
    EXPECT_EQ(f->fsync_failures(), 2u);
}

TEST_F(RedexFsyncTask, CloseOrLastReferenceEndsTheTask) {
    auto closed = open(FsyncPolicy::every_n(1), "closed");
    std::weak_ptr<disk::DiskSegment> seg1 = closed->disk_segment();
    ASSERT_TRUE(closed->close());
    ASSERT_TRUE(eventually([&] { return seg1.use_count() == 1; })) << "only the file holds its segment";

    auto dropped = open(FsyncPolicy::interval(1s), "dropped");
    std::weak_ptr<disk::DiskSegment> seg2 = dropped->disk_segment();
    ASSERT_TRUE(clock_->wait_for_sleepers(1, qel::test::kEventuallyBound));
    dropped.reset();
    ASSERT_TRUE(eventually([&] { return seg2.expired(); })) << "task and descriptors go with the file";
}

}  // namespace
}  // namespace qel::redex
