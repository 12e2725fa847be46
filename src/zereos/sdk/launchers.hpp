#pragma once
// Launchers: how a node runs the daemons its desired state names. A launcher, registered under a
// daemon name, builds the daemon when a start_daemon action comes (its behaviour, an identity whose
// origin hash is the daemon id, and the body task that runs it). The launching dispatcher registers
// it and runs the body: a body that returns leaves as Stopped; one that throws, or calls
// `handle.fail(reason)`, leaves as Failed. A stop_daemon action (the daemon has already been told to
// shut down) arms a forced removal at the stop deadline for a body that does not react.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "compute/daemon_host.hpp"
#include "runtime/runtime.hpp"
#include "zereos/sdk/handle.hpp"
#include "zereos/sinks.hpp"

namespace qel::zereos {

struct Launch {
    std::unique_ptr<compute::ZereDaemon> behaviour;
    std::optional<zere::EntityKeypair> keypair;  // its origin hash must be the daemon id
    std::function<rt::Task<void>(std::shared_ptr<ZereOsDaemonHandle>)> body;
};

using Launcher = std::function<Result<Launch, std::string>(const DaemonKey& daemon)>;

class LaunchingDispatcher final : public ActionDispatcher {
public:
    LaunchingDispatcher(std::shared_ptr<SdkShared> sdk, rt::RuntimeHandle rt, std::shared_ptr<ActionDispatcher> inner)
        : sdk_(std::move(sdk)), rt_(std::move(rt)), inner_(std::move(inner)) {}
    ~LaunchingDispatcher() override;

    void add_launcher(std::string name, Launcher launcher);
    rt::Task<Result<void, DispatchError>> dispatch(ZereOsAction action) override;
    // Stops every body still running (the runtime is going away).
    void stop_all();
    size_t running() const;

private:
    struct Running {
        std::shared_ptr<Registration> registration;
        rt::JoinHandle<void> body;
        rt::JoinHandle<void> force_stop;  // armed by a stop action
    };

    Result<void, DispatchError> start(const act::StartDaemon& s);
    void arm_stop(const act::StopDaemon& s);
    void reap_locked();

    std::shared_ptr<SdkShared> sdk_;
    rt::RuntimeHandle rt_;
    std::shared_ptr<ActionDispatcher> inner_;
    mutable std::mutex mutex_;
    std::map<std::string, Launcher> launchers_;
    std::unordered_map<uint64_t, Running> running_;
};

}  // namespace qel::zereos
