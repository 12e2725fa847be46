// Releasing a record that holds a daemon: nothing to do without a daemon, an immediate release without
// a runtime, and inside a runtime a detached shutdown that runs after the release returned and keeps
// the daemon alive until it completes (or until a runtime shutdown cancels it).

#include <atomic>
#include <memory>

#include "helpers.hpp"
#include "runtime/daemon_release.hpp"
#include "runtime/sync.hpp"

namespace qel::rt {
namespace {

using test::eventually;
using test::make_runtime;

struct DaemonProbe {
    std::atomic<int> shutdown_calls{0};
    std::atomic<bool> shutdown_done{false};
    std::atomic<bool> destroyed{false};
    Notify gate;  // the shutdown waits here
};

class GatedDaemon final : public Daemon {
public:
    explicit GatedDaemon(std::shared_ptr<DaemonProbe> probe) : probe_(std::move(probe)) {}
    ~GatedDaemon() override { probe_->destroyed = true; }

    Task<void> shutdown() override {
        probe_->shutdown_calls.fetch_add(1);
        co_await probe_->gate.wait();
        probe_->shutdown_done = true;
    }

private:
    std::shared_ptr<DaemonProbe> probe_;
};

TEST(DaemonRelease, WithoutDaemonOrRuntime) {
    auto handle = std::make_shared<int>(7);
    std::weak_ptr<int> weak = handle;
    {
        DaemonReleaseGuard<int> guard(std::move(handle));
        EXPECT_FALSE(weak.expired());
    }
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(release_daemon(nullptr));

    // On a thread with no runtime the daemon goes at once, unshut.
    auto probe = std::make_shared<DaemonProbe>();
    { DaemonReleaseGuard<int> guard(std::make_shared<int>(1), std::make_shared<GatedDaemon>(probe)); }
    EXPECT_TRUE(probe->destroyed.load());
    EXPECT_EQ(probe->shutdown_calls.load(), 0);
}

TEST(DaemonRelease, InsideARuntimeTheShutdownRunsAfterwards) {
    auto rt = make_runtime(2);
    auto probe = std::make_shared<DaemonProbe>();
    auto handle = std::make_shared<int>(7);
    std::weak_ptr<int> weak_handle = handle;
    std::weak_ptr<Daemon> weak_daemon;
    auto released = test::run(*rt, [&]() -> Task<bool> {
        auto daemon = std::make_shared<GatedDaemon>(probe);
        weak_daemon = daemon;
        DaemonReleaseGuard<int> guard(std::move(handle), std::move(daemon));
        guard.release();
        // The release returned without waiting; its task has not run yet on this strand's turn.
        co_return weak_handle.expired() && !probe->shutdown_done.load();
    }());
    EXPECT_TRUE(released);
    ASSERT_TRUE(eventually([&] { return probe->shutdown_calls.load() == 1; }));
    EXPECT_FALSE(weak_daemon.expired());  // held until its shutdown completes
    EXPECT_FALSE(probe->destroyed.load());
    probe->gate.notify_one();
    ASSERT_TRUE(eventually([&] { return probe->destroyed.load(); }));
    EXPECT_TRUE(probe->shutdown_done.load());
    EXPECT_EQ(probe->shutdown_calls.load(), 1);
}

TEST(DaemonRelease, RuntimeShutdownCancelsAPendingShutdown) {
    auto rt = make_runtime(1);
    auto probe = std::make_shared<DaemonProbe>();
    test::run(*rt, [&]() -> Task<void> {
        DaemonReleaseGuard<int> guard(std::make_shared<int>(1), std::make_shared<GatedDaemon>(probe));
        co_return;
    }());
    ASSERT_TRUE(eventually([&] { return probe->shutdown_calls.load() == 1; }));
    rt->shutdown();
    EXPECT_TRUE(eventually([&] { return probe->destroyed.load(); }));
    EXPECT_FALSE(probe->shutdown_done.load());
}

}  // namespace
}  // namespace qel::rt
