#pragma once
// Blocking jobs of a directory transfer: run on the runtime's blocking pool, counted while they run
// (so that a failed fetch removes its staging directory only once nothing writes into it), and a job
// that throws reported as an Io failure with its text.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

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
    auto rt = rt::RuntimeHandle::current();
    if (!rt) co_return std::unexpected(DirTransferError::io("no runtime drives this operation"));
    std::string failure;
    try {
        std::optional<JobTracker::Guard> guard;
        if (jobs) guard.emplace(jobs);
        // Named locals throughout: g++ 12 mis-captures coroutine parameters named in init-captures and
        // destroys temporaries of a co_await expression twice.
        F local = std::move(job);
        auto wrapped = [j = std::move(local), g = std::move(guard)]() mutable { return j(); };
        auto blocking = rt::spawn_blocking(*rt, std::move(wrapped));
        co_return co_await std::move(blocking);
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) throw;
        failure = e.what();
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    co_return std::unexpected(DirTransferError::io(failure));
}

}  // namespace qel::dataforts::dir
