#include "runtime/daemon_release.hpp"

namespace qel::rt {

Task<void> daemon_release_task(std::shared_ptr<Daemon> daemon) {
    {
        Task<void> shutdown = daemon->shutdown();
        co_await std::move(shutdown);
    }
    daemon.reset();
}

bool release_daemon(std::shared_ptr<Daemon> daemon) {
    if (!daemon) return false;
    std::optional<RuntimeHandle> runtime;
    try {
        runtime = RuntimeHandle::current();
    } catch (const std::bad_weak_ptr&) {
        // The thread's runtime is already being destroyed.
        runtime.reset();
    }
    if (!runtime || !*runtime) {
        daemon.reset();
        return false;
    }
    spawn(*runtime, daemon_release_task(std::move(daemon))).detach();
    return true;
}

}  // namespace qel::rt
