#pragma once
// The daemon SDK: registration of daemons in the runtime's daemon table (a Compute DaemonRegistry),
// each with its own control channel, and the handle a daemon keeps: control events in, log lines
// and health out, and the way out (graceful shutdown, failure, or dropping the handle).
//
// Daemon status reaches the loop only through the registry's lifecycle sink (Registered -> Started,
// Unregistered -> Stopped) and the handle (Failed, Health, Saturation). A daemon that fails is
// unregistered with a Failed report in place of Stopped, which would forgive its earlier failures.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "compute/daemon_host.hpp"
#include "compute/registry.hpp"
#include "runtime/channel.hpp"
#include "runtime/node_clock.hpp"
#include "zereos/events.hpp"
#include "zereos/sdk/router.hpp"
#include "zereos/sinks.hpp"

namespace qel::zereos {

struct ZereOsError;

// The registry's lifecycle sink: every insertion and removal becomes a daemon report on the source
// channel, offered without waiting (a full channel costs the report and one count).
class DaemonEventSink final : public compute::LifecycleSink {
public:
    DaemonEventSink(SourceSender tx, std::shared_ptr<rt::NodeClock> clock)
        : reporter_(std::move(tx)), clock_(std::move(clock)) {}

    void on_event(compute::DaemonLifecycleEvent event) override;
    // The next removal of `origin` is reported as a failure with this reason.
    void mark_failing(uint64_t origin, std::string reason);
    void unmark_failing(uint64_t origin);
    // A start that never got as far as the daemon table (its launcher refused): reported as a failure,
    // so it goes through the daemon's crash back-off like a daemon that fails.
    void report_failed_start(std::string name, uint64_t origin, std::string reason);
    // The next removal of `origin` was asked for: reported as a requested stop.
    void mark_stopping(uint64_t origin);
    uint64_t undelivered() const noexcept { return reporter_.undelivered(); }
    DaemonStatusReporter& reporter() noexcept { return reporter_; }

private:
    DaemonStatusReporter reporter_;
    std::shared_ptr<rt::NodeClock> clock_;
    std::mutex mutex_;
    std::unordered_map<uint64_t, std::string> names_;    // registered origins, for a removal read while busy
    std::unordered_map<uint64_t, std::string> failing_;  // origin -> reason
    std::unordered_set<uint64_t> stopping_;              // origins whose stop was asked for
};

// What the daemon table, the router and the handles share; outlives the runtime while handles live.
struct SdkShared {
    std::shared_ptr<compute::DaemonRegistry> registry;
    std::shared_ptr<ControlRouter> router;
    std::shared_ptr<DaemonEventSink> sink;
    SourceSender tx;
    std::shared_ptr<rt::NodeClock> clock;
    size_t control_capacity = 8;
};

// One registration: unregistered at most once, by whichever comes first (graceful shutdown, failure,
// a forced stop, or the handle going away).
class Registration {
public:
    Registration(std::shared_ptr<SdkShared> sdk, uint64_t id, std::string name,
                 std::shared_ptr<ControlRouterEntry> entry)
        : sdk_(std::move(sdk)), id_(id), name_(std::move(name)), entry_(std::move(entry)) {}

    // Removes the daemon from the registry (its report: Stopped, or Failed with the reason) and closes
    // its control channel. False when it was already unregistered.
    bool unregister(std::optional<std::string> failure = std::nullopt);
    bool registered() const noexcept { return !done_.load(std::memory_order_acquire); }
    // True while the router still delivers to this registration.
    bool in_table() const { return sdk_->router->holds(id_, entry_.get()); }
    uint64_t id() const noexcept { return id_; }
    const std::string& name() const noexcept { return name_; }
    const std::shared_ptr<SdkShared>& sdk() const noexcept { return sdk_; }

private:
    std::shared_ptr<SdkShared> sdk_;
    uint64_t id_;
    std::string name_;
    std::shared_ptr<ControlRouterEntry> entry_;
    std::atomic<bool> done_{false};
};

inline constexpr uint64_t kGracefulPollNs = 50 * kNsPerMs;

struct SdkError {
    std::string kind;
    std::string message;
};

class ZereOsDaemonHandle {
public:
    ZereOsDaemonHandle(std::shared_ptr<Registration> reg, rt::mpsc::Receiver<ControlEvent> rx)
        : reg_(std::move(reg)), rx_(std::move(rx)) {}
    ~ZereOsDaemonHandle();
    ZereOsDaemonHandle(const ZereOsDaemonHandle&) = delete;
    ZereOsDaemonHandle& operator=(const ZereOsDaemonHandle&) = delete;

    uint64_t id() const noexcept { return reg_->id(); }
    const std::string& name() const noexcept { return reg_->name(); }
    const std::shared_ptr<Registration>& registration() const noexcept { return reg_; }

    // The next control event; none once the channel is closed (unregistered, or the runtime gone).
    rt::Task<std::optional<ControlEvent>> next_control() const;
    std::optional<ControlEvent> try_next_control() const;

    // Never waits: "queue_full" or "loop_closed" when the line cannot be queued.
    Result<void, SdkError> publish_log(LogLevel level, std::string_view message) const;
    void report_health(DaemonHealth health) const;
    void report_saturation(float value) const;

    // Sends Shutdown {grace}, waits (polling every 50 ms) until the daemon has left the table or the
    // grace has passed, then unregisters.
    rt::Task<void> graceful_shutdown(uint64_t grace_ns) const;
    // Unregisters with a Failed report carrying the reason.
    void fail(std::string reason) const;

private:
    std::shared_ptr<Registration> reg_;
    rt::mpsc::Receiver<ControlEvent> rx_;
};

// Registers a daemon: its host in the registry (refused: kind "register_failed" with the registry's
// text), then its control channel in the router.
Result<std::shared_ptr<ZereOsDaemonHandle>, SdkError> register_daemon(const std::shared_ptr<SdkShared>& sdk,
                                                                      std::unique_ptr<compute::ZereDaemon> daemon,
                                                                      zere::EntityKeypair keypair,
                                                                      compute::DaemonHostConfig config = {0, 10000});

}  // namespace qel::zereos
