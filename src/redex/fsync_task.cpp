#include "redex/fsync_task.hpp"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "redex/disk/segment.hpp"

namespace qel::redex {

using namespace boost::asio::experimental::awaitable_operators;

FsyncTaskKind fsync_task_kind(const FsyncPolicy& p) noexcept {
    switch (p.kind) {
        case FsyncPolicy::Kind::Never: return FsyncTaskKind::None;
        case FsyncPolicy::Kind::EveryN: return FsyncTaskKind::Signal;
        case FsyncPolicy::Kind::Interval: return p.period.count() > 0 ? FsyncTaskKind::Interval : FsyncTaskKind::None;
        case FsyncPolicy::Kind::IntervalOrBytes:
            if (p.period.count() > 0) return FsyncTaskKind::IntervalOrBytes;
            return p.bytes > 0 ? FsyncTaskKind::Signal : FsyncTaskKind::None;
    }
    return FsyncTaskKind::None;
}

namespace {

// What woke the task.
enum class Wake { Close, Flush };

rt::Task<Wake> wait_turn(FsyncTaskKind kind, std::chrono::nanoseconds period, const disk::DiskSegment& seg,
                         const CloseSignal& close, rt::NodeClock& clock) {
    switch (kind) {
        case FsyncTaskKind::Interval: {
            auto r = co_await (close.notify.wait() || clock.sleep(period));
            co_return r.index() == 0 ? Wake::Close : Wake::Flush;
        }
        case FsyncTaskKind::Signal: {
            auto r = co_await (close.notify.wait() || seg.flush_request().wait());
            co_return r.index() == 0 ? Wake::Close : Wake::Flush;
        }
        default: {
            auto r = co_await (close.notify.wait() || seg.flush_request().wait() || clock.sleep(period));
            co_return r.index() == 0 ? Wake::Close : Wake::Flush;
        }
    }
}

rt::Task<void> fsync_loop(FsyncTaskKind kind, std::chrono::nanoseconds period, rt::RuntimeHandle runtime,
                          std::shared_ptr<disk::DiskSegment> seg, std::shared_ptr<CloseSignal> close,
                          std::shared_ptr<rt::NodeClock> clock) {
    for (;;) {
        if (close->is_closed()) co_return;
        if (co_await wait_turn(kind, period, *seg, *close, *clock) == Wake::Close) co_return;
        if (close->is_closed()) co_return;
        // fdatasync blocks: it runs on the blocking pool so no worker thread waits on the disk. The job and its task
        // are named (see the g++ 12 note in runtime/runtime.hpp).
        auto job = [seg] { seg->background_flush(); };
        auto flushed = rt::spawn_blocking(runtime, std::move(job));
        try {
            co_await std::move(flushed);
        } catch (const boost::system::system_error&) {
            co_return;  // the runtime is shutting down
        }
    }
}

}  // namespace

bool start_fsync_task(const rt::RuntimeHandle& runtime, const FsyncPolicy& policy,
                      std::shared_ptr<disk::DiskSegment> segment, std::shared_ptr<CloseSignal> close,
                      std::shared_ptr<rt::NodeClock> clock) {
    const FsyncTaskKind kind = fsync_task_kind(policy);
    if (kind == FsyncTaskKind::None) return false;
    rt::spawn(runtime, fsync_loop(kind, policy.period, runtime, std::move(segment), std::move(close), std::move(clock)))
        .detach();
    return true;
}

}  // namespace qel::redex
