#pragma once
// Control channels of registered daemons and the router that fills them. Delivery never waits: a
// daemon that does not drain its channel loses events, counted per daemon, instead of stalling ZereOS.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/node_clock.hpp"
#include "zereos/sinks.hpp"

namespace qel::zereos {

enum class ControlKind : uint32_t {
    Shutdown = 0,
    DrainStart = 1,
    DrainFinish = 2,
    BackpressureOn = 3,
    BackpressureOff = 4,
};

// The fixed 16-byte record of a control channel.
struct ControlEvent {
    uint32_t kind = 0;
    float level = 0.0f;
    uint64_t grace_period_ms = 0;
    friend bool operator==(const ControlEvent&, const ControlEvent&) = default;
};
static_assert(sizeof(ControlEvent) == 16);

// One registration's end of the router: the sending side of its control channel (gone once the
// daemon is unregistered) and the count of events it lost.
class ControlRouterEntry {
public:
    explicit ControlRouterEntry(rt::mpsc::Sender<ControlEvent> tx) : tx_(std::move(tx)) {}
    // Non-waiting; a full or closed channel (or an unregistered daemon) counts one drop.
    void deliver(const ControlEvent& e);
    // Drops the sending side: the daemon's next_control then yields none once drained.
    void close();
    bool open() const;
    uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

private:
    mutable std::mutex mutex_;
    std::optional<rt::mpsc::Sender<ControlEvent>> tx_;
    std::atomic<uint64_t> dropped_{0};
};

class ControlRouter : public MaintenanceNotifier {
public:
    explicit ControlRouter(std::shared_ptr<rt::NodeClock> clock) : clock_(std::move(clock)) {}

    // Makes the control channel of a new registration (a capacity of 0 is a programming fault) and
    // puts its entry under the id, replacing an earlier one.
    std::pair<std::shared_ptr<ControlRouterEntry>, rt::mpsc::Receiver<ControlEvent>> add(uint64_t daemon_id,
                                                                                         size_t capacity);
    // Non-waiting delivery to one daemon; an unknown id is ignored (and counted nowhere).
    void route(uint64_t daemon_id, const ControlEvent& e) const;
    // Every registered daemon, each on its own (MaintenanceNotifier).
    void broadcast(const MaintenanceNotice& notice);
    void notify(const MaintenanceNotice& notice) override { broadcast(notice); }

    // Closes every control channel (the runtime is gone): waiting daemons see none.
    void close_all();
    // True while `entry` is the id's current registration and still open.
    bool holds(uint64_t daemon_id, const ControlRouterEntry* entry) const;
    // Events lost by every registration ever made (entries gone are folded into one sum).
    uint64_t dropped_control_events() const;
    size_t entries() const;

private:
    void fold_retired_locked();

    std::shared_ptr<rt::NodeClock> clock_;
    mutable std::shared_mutex map_mutex_;
    std::map<uint64_t, std::shared_ptr<ControlRouterEntry>> map_;
    mutable std::shared_mutex list_mutex_;
    std::vector<std::shared_ptr<ControlRouterEntry>> retired_;  // replaced entries a route may still hold
    uint64_t retired_dropped_ = 0;
};

}  // namespace qel::zereos
