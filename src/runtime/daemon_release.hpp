#pragma once
// Letting go of a record that holds a daemon: a long-lived component whose shutdown is asynchronous.
// The daemon is not shut down inline (the releasing thread may be one that must not wait); it is handed
// to a detached task on the runtime of the releasing thread, which runs the daemon's shutdown to
// completion and only then lets the daemon go. On a thread without a runtime (or whose runtime context
// is already being torn down) the daemon is released at once without its shutdown. Releasing never
// waits, and nothing orders the shutdowns of daemons released one after another.

#include <memory>
#include <utility>

#include "runtime/runtime.hpp"

namespace qel::rt {

// What the release needs of a daemon: its asynchronous shutdown. The task it returns runs on the
// runtime's workers; the daemon stays alive until that task has finished (or was cancelled by a
// runtime shutdown).
class Daemon {
public:
    virtual ~Daemon() = default;
    virtual Task<void> shutdown() = 0;
};

// The task a release spawns: asks the daemon for its shutdown on its first run, awaits it, then lets
// the daemon go.
Task<void> daemon_release_task(std::shared_ptr<Daemon> daemon);

// Hands `daemon` (may be null: nothing happens) to a detached shutdown task on the calling thread's
// runtime, or releases it unshut when there is none. Returns whether a task was spawned.
bool release_daemon(std::shared_ptr<Daemon> daemon);

// A shared handle (always present) with an optional daemon. Releasing the guard (destruction or
// `release`) first hands the daemon to `release_daemon`, then lets the handle go.
template <class Handle>
class DaemonReleaseGuard {
public:
    DaemonReleaseGuard(std::shared_ptr<Handle> handle, std::shared_ptr<Daemon> daemon = nullptr)
        : handle_(std::move(handle)), daemon_(std::move(daemon)) {}
    DaemonReleaseGuard(DaemonReleaseGuard&&) noexcept = default;
    DaemonReleaseGuard& operator=(DaemonReleaseGuard&& other) noexcept {
        if (this != &other) {
            release();
            handle_ = std::move(other.handle_);
            daemon_ = std::move(other.daemon_);
        }
        return *this;
    }
    DaemonReleaseGuard(const DaemonReleaseGuard&) = delete;
    DaemonReleaseGuard& operator=(const DaemonReleaseGuard&) = delete;
    ~DaemonReleaseGuard() { release(); }

    const std::shared_ptr<Handle>& handle() const noexcept { return handle_; }
    const std::shared_ptr<Daemon>& daemon() const noexcept { return daemon_; }

    void release() {
        if (daemon_) release_daemon(std::move(daemon_));
        daemon_.reset();
        handle_.reset();
    }

private:
    std::shared_ptr<Handle> handle_;
    std::shared_ptr<Daemon> daemon_;
};

}  // namespace qel::rt
