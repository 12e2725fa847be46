#pragma once
// Blocking jobs of a directory transfer: run on the runtime's blocking pool, counted while they run
// (so that a failed fetch removes its staging directory only once nothing writes into it), and a job
// that throws reported as an Io failure with its text.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "dataforts/blocking_job.hpp"
#include "dataforts/dir/manifest.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace qel::dataforts::dir {

// Counts the blocking jobs of one operation that have been started and not yet ended.
class JobTracker {
public:
    class Guard {
    public:
        explicit Guard(std::shared_ptr<JobTracker> t) : t_(std::move(t)) { t_->running_.fetch_add(1); }
        Guard(Guard&& o) noexcept = default;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (t_ && t_->running_.fetch_sub(1) == 1) t_->idle_.notify_all();
        }

    private:
        std::shared_ptr<JobTracker> t_;
    };
    uint64_t running() const noexcept { return running_.load(); }
    rt::Task<void> wait_idle() const;

private:
    std::atomic<uint64_t> running_{0};
    rt::Notify idle_;
};

// Runs `job` (returning DirResult<T>) on the blocking pool, counted by `jobs` when given. The caller's
// own cancellation (or a runtime shutting down) goes on to the caller.
template <class T, class F>
rt::Task<DirResult<T>> run_job(std::shared_ptr<JobTracker> jobs, F job) {
    std::optional<JobTracker::Guard> guard;
    if (jobs) guard.emplace(std::move(jobs));
    auto counted = [j = std::move(job), g = std::move(guard)]() mutable { return j(); };
    return detail::run_on_blocking_pool<DirResult<T>>(std::move(counted), [](const std::string& text) {
        return DirResult<T>(std::unexpected(DirTransferError::io(text)));
    });
}

}  // namespace qel::dataforts::dir
