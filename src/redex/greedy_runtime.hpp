#pragma once
// The part of the greedy placement runtime that a RedEX manager carries for data gravity: the gravity
// slot (the installed heat state, behind a reader-writer lock) and the gravity task slot (the handle of
// the running gravity task, behind its own mutex). The placement layer adds heat to the state's table
// under the table's mutex, and is told through `on_gravity_change` when a state is installed or
// cleared (it keeps its blob registry beside the heat table).
//
// The manager's greedy slot holds a `GreedyInstallation`: the placement layer's installation record,
// which the manager knows only through this interface (the placement layer sits above RedEX).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "runtime/runtime.hpp"

namespace qel::redex {

struct GravityState;

// The figure a heat state is created with, kept for the placement layer's use.
inline constexpr uint64_t kGravityFigure = 8192;

struct GreedyRuntime {
    // The gravity slot: written when gravity is enabled or disabled, read by the gravity task.
    mutable std::shared_mutex gravity_lock;
    std::shared_ptr<GravityState> gravity;

    // The gravity task slot: replaced (the old task cancelled) when gravity is enabled again.
    std::mutex task_lock;
    std::optional<rt::JoinHandle<void>> gravity_task;

    // Set by the placement layer before the runtime is installed, never changed after: called with the
    // new state after it is installed, and with null after gravity is disabled.
    std::function<void(const std::shared_ptr<GravityState>&)> on_gravity_change;

    std::shared_ptr<GravityState> gravity_state() const {
        std::shared_lock lock(gravity_lock);
        return gravity;
    }
};

class GreedyInstallation {
public:
    virtual ~GreedyInstallation() = default;
    // The runtime's gravity part.
    virtual std::shared_ptr<GreedyRuntime> gravity_runtime() const = 0;
    // Channels in the runtime's cache index.
    virtual uint64_t cached_channel_count() const = 0;
    // The runtime's metrics as Prometheus text.
    virtual std::string prometheus_text() const = 0;
};

}  // namespace qel::redex
